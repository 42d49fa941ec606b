#!/usr/bin/env bash
# Builds the three .deb packages, checks each one's files, dependencies and documents, installs
# them with dpkg into a scratch root (its own dpkg database; this machine's is never touched) and
# builds against that installed copy alone: a C program through pkg-config that loads the
# service and asks for its module, the example host through find_package and through the host's
# pkg-config file, each running a conference against the installed confsim. The installed wemhost
# keeps its log in the user's state folder. Then the packages are purged, leaving nothing behind,
# and the consumers are built again against a `cmake --install` prefix.
#   package_test.sh REPO_DIR BUILD_DIR CONSUMERS_DIR CMAKE CPACK CC
set -euo pipefail
repo=$1 build=$2 consumers=$3 cmake=$4 cpack=$5 cc=$6
libc=$("$cc" -print-file-name=libc.so.6)

# Outside the repository, so that any path into the source or build tree stands out.
scratch=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
run_logged() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log"; fail "$*"; }
}

run_logged "$scratch/cpack.log" "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no version in CPackConfig.cmake"
declare -A deb
for package in libwemservice1 libwemservice-dev wemservice-tools; do
  deb[$package]=$scratch/deb/${package}_${version}_amd64.deb
  [ -f "${deb[$package]}" ] || fail "no package $package: $(ls "$scratch/deb")"
done
[ "$(ls "$scratch"/deb/*.deb | wc -l)" -eq 3 ] || fail "not three packages: $(ls "$scratch/deb")"

# Each package's files, its dependencies, and its copyright and changelog.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||'; }
check_package() {
  local package=$1 allowed=$2 depends
  local unexpected
  unexpected=$(files_of "${deb[$package]}" | grep -v -E "^usr/share/doc/$package/(copyright|changelog\.gz)$|$allowed" || true)
  [ -z "$unexpected" ] || fail "unexpected files in $package: $unexpected"
  for doc in copyright changelog.gz; do
    files_of "${deb[$package]}" | grep -qx "usr/share/doc/$package/$doc" || fail "$package has no $doc"
  done
  depends=$(dpkg-deb -f "${deb[$package]}" Depends)
  echo "$package Depends: $depends"
  printf '%s\n' "$depends"
}
# The libraries and their build files in the multiarch folder, as cross builds look for them.
lib="usr/lib/$("$cc" -print-multiarch)/"
[ "$lib" != usr/lib// ] || fail "$cc names no multiarch triplet"

depends=$(check_package libwemservice1 "^${lib}lib(WemService|HostPlatform)\.so\.1(\.[0-9.]+)?$|^usr/share/lintian/overrides/libwemservice1$" | tail -n 1)
# shlibdeps ran: the C library and osip come from the binaries, not from a hand-written list.
[[ $depends == *libc6* && $depends == *libosip2-15* && $depends != *-dev* ]] || fail "runtime dependencies: $depends"
depends=$(check_package libwemservice-dev "^usr/include/wemservice/|^${lib}cmake/WemService/|^${lib}pkgconfig/wemservice(-host)?\.pc$|^${lib}lib(WemService|HostPlatform)\.so$|^usr/share/doc/libwemservice-dev/(writing-a-host|host-interface)\.md$" | tail -n 1)
[[ $depends == *"libwemservice1 (= $version)"* && $depends == *libosip2-dev* ]] || fail "dev dependencies: $depends"
depends=$(check_package wemservice-tools '^usr/bin/(wemhost|confsim)$|^usr/share/man/man1/(wemhost|confsim)\.1\.gz$' | tail -n 1)
[[ $depends == *"libwemservice1 (= $version)"* && $depends == *libc6* ]] || fail "tools dependencies: $depends"
for tool in wemhost confsim; do
  files_of "${deb[wemservice-tools]}" | grep -qx "usr/share/man/man1/$tool.1.gz" || fail "no manual page for $tool"
done
# ldconfig runs from the trigger, never from a maintainer script; the service has a symbols file.
controls=$(dpkg-deb -I "${deb[libwemservice1]}" | awk '$1 ~ /^[0-9]+$/ && $2 == "bytes," {print $NF}' | sort | tr '\n' ' ')
[ "$controls" = "control md5sums shlibs symbols triggers " ] || fail "libwemservice1's control files: $controls"
dpkg-deb -I "${deb[libwemservice1]}" triggers | grep -qx 'activate-noawait ldconfig' || fail "no ldconfig trigger"
symbols=$(dpkg-deb -I "${deb[libwemservice1]}" symbols | sed -n 's/^ \([A-Za-z_]*\)@Base .*/\1/p' | sort | tr '\n' ' ')
[ "$symbols" = "XSCCmdCallBack XSCInformation XSCInitialize XSCNtfCallBack XSCUninitialize " ] \
  || fail "symbols file names $symbols"

# Each copyright file is machine-readable and names our licence and those of what we link.
for package in libwemservice1 libwemservice-dev wemservice-tools; do
  copyright=$(dpkg-deb --fsys-tarfile "${deb[$package]}" | tar -xOf - "./usr/share/doc/$package/copyright")
  head -n 1 <<<"$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "$package's copyright file is not in the machine-readable format"
  for license in Expat LGPL-2.1+ Apache-2.0 BSD-3-Clause; do
    grep -qxF "License: $license" <<<"$copyright" || fail "$package's copyright file has no $license paragraph"
  done
done

for package in libwemservice1 libwemservice-dev wemservice-tools; do
  dpkg-deb --fsys-tarfile "${deb[$package]}" | tar -xOf - "./usr/share/doc/$package/changelog.gz" | gzip -dc \
    | head -n 1 | grep -q "^wemservice ($version) " || fail "$package's changelog does not start with $version"
done

# Installed into a root of its own. Its database knows none of this machine's packages, and the
# libraries' ldconfig call is a stub: nothing outside the root changes.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$scratch/stub"
: >"$root/var/lib/dpkg/status"
printf '#!/bin/sh\nexit 0\n' >"$scratch/stub/ldconfig"
chmod 755 "$scratch/stub/ldconfig"
# dpkg looks for its helpers (start-stop-daemon) in PATH; a user's Debian PATH has no sbin.
in_root() {
  PATH="$scratch/stub:$PATH:/usr/local/sbin:/usr/sbin:/sbin" dpkg --root="$root" --log=/dev/null --force-depends --force-script-chrootless \
    --force-not-root "$@"
}
run_logged "$scratch/dpkg-install.log" in_root -i "${deb[@]}"
in_root -s libwemservice1 | grep -q '^Status: install ok installed' || fail "libwemservice1 is not installed"

dynamic() { readelf -d "$1" | sed -n "s/.*($2).*\[\(.*\)\]/\1/p"; }
for file in "$root"/usr/bin/* $(find "$root/usr/lib" -type f -name 'lib*.so.*'); do
  runpath=$(dynamic "$file" RUNPATH)
  [[ $runpath == '$ORIGIN'* ]] || fail "$file: RUNPATH '$runpath' is not relative to the file"
done
for name in WemService HostPlatform; do
  file=$root/${lib}lib$name.so.1
  [ -f "$file" ] || fail "no ${lib}lib$name.so.1"
  [ "$(dynamic "$file" SONAME)" = "lib$name.so.1" ] || fail "SONAME of lib$name.so.1"
done

# The packaged binaries keep Debian's hardening, stripped as they are.
run_logged "$scratch/hardening.log" "$consumers/check_hardening.sh" --fortify "$libc" "$root/usr/bin" "$root/$lib"

# The installed wemhost finds the installed service by itself and logs in the user's state
# folder, never beside itself in a system folder.
home=$scratch/home
mkdir -p "$home"
host_out=$(echo quit | env -u XDG_STATE_HOME -u WEM_SERVICE_DIR HOME="$home" timeout 20 "$root/usr/bin/wemhost" \
  --listen 127.0.0.1:0 2>&1) || fail "wemhost: $host_out"
[[ $host_out == *"module 18"* ]] || fail "wemhost did not start its service: $host_out"
[ -d "$home/.local/state/wemservice/log" ] || fail "no log folder in ~/.local/state/wemservice"
[ ! -e "$root/usr/bin/log" ] || fail "the installed wemhost made usr/bin/log"
echo quit | env -u WEM_SERVICE_DIR HOME="$home" XDG_STATE_HOME="$scratch/state" timeout 20 "$root/usr/bin/wemhost" \
  --listen 127.0.0.1:0 >/dev/null 2>&1 || fail "wemhost with XDG_STATE_HOME"
[ -d "$scratch/state/wemservice/log" ] || fail "no log folder in \$XDG_STATE_HOME/wemservice"

mkdir "$scratch/src"
cp -r "$consumers/c_consumer" "$consumers/host" "$scratch/src/"

# A conference by the example host at out against the confsim at bin; the rest are its arguments.
run_host() {
  local confsim=$1 host=$2; shift 2
  coproc SIM { exec "$confsim" --listen 127.0.0.1:0 --user 800:secret --join-delay 100; }
  sim_pid=$SIM_PID
  local first
  read -r -t 10 first <&"${SIM[0]}" || fail "confsim did not start"
  timeout 60 "$host" "${first#sip-listen }" "$@" || fail "example host $host"
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

# Both consumers against one installed copy under prefix alone; sysroot is the root that copy
# was installed into ("" for none), out the consumers' build folder.
check_consumers() {
  local prefix=$1 sysroot=$2 out=$3
  mkdir -p "$out"
  echo "== consumers against ${prefix#"$scratch"/}"
  local pcdir
  pcdir=$(dirname "$(find "$prefix" -name wemservice.pc)")
  # Only that copy's .pc files, and the system's for libosip2.
  local pkg=(env PKG_CONFIG_LIBDIR="$pcdir:$(pkg-config --variable pc_path pkg-config)" PKG_CONFIG_SYSROOT_DIR="$sysroot" pkg-config)
  local cflags
  cflags=$("${pkg[@]}" --cflags wemservice | sed 's/ *$//')
  [ "$cflags" = "-I${prefix}/include" ] || fail "wemservice.pc's include path is not plain: $cflags"
  local service
  service=$("${pkg[@]}" --variable=service wemservice)
  # pkgconf puts the sysroot before a path variable, pkg-config does not.
  [[ $service == "$sysroot"/* ]] || service=$sysroot$service
  [ -f "$service" ] || fail "the service named by wemservice.pc is not there: $service"

  # The C consumer: loads the service and asks for its module.
  # shellcheck disable=SC2046
  run_logged "$out/c.log" "$cc" -std=c99 -pedantic -Wall -Wextra -Werror $("${pkg[@]}" --cflags wemservice) \
    "$scratch/src/c_consumer/c_consumer.c" -o "$out/c_consumer" -ldl
  "$out/c_consumer" "$service" || fail "C consumer"

  # The C++ host through its own .pc file: it links the host pieces, never the service.
  # shellcheck disable=SC2046
  run_logged "$out/pc-host.log" c++ -std=c++17 -Wall -Wextra -Werror "$scratch/src/host/main.cpp" \
    -DWEM_SERVICE_LIBRARY="\"$service\"" $("${pkg[@]}" --cflags --libs wemservice-host) -pthread \
    -Wl,-rpath,"$(dirname "$service")" -o "$out/pc_host"
  run_host "$prefix/bin/confsim" "$out/pc_host"

  # The C++ host through find_package.
  run_logged "$out/host-configure.log" "$cmake" -S "$scratch/src/host" -B "$out/host" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  run_logged "$out/host-build.log" "$cmake" --build "$out/host"
  if grep -rlF "$repo" "$out/host/compile_commands.json" "$out/host/CMakeFiles/example_host.dir" \
     "$out/host/CMakeCache.txt"; then
    fail "the host build reaches into the source or build tree"
  fi
  # Installed under /usr, the path compiled in is the real one; the copy in root is passed instead.
  run_host "$prefix/bin/confsim" "$out/host/example_host" "$service"
}

check_consumers "$root/usr" "$root" "$scratch/deb-consumers"

# Purged, the packages leave nothing but the scratch database behind.
run_logged "$scratch/dpkg-purge.log" in_root -P libwemservice1 libwemservice-dev wemservice-tools
left=$(cd "$root" && find . -path ./var -prune -o ! -type d -print)
[ -z "$left" ] || fail "left after purging: $left"

# The same from a plain `cmake --install` into a prefix.
run_logged "$scratch/install.log" "$cmake" --install "$build" --prefix "$scratch/prefix"
check_consumers "$scratch/prefix" "" "$scratch/prefix-consumers"
