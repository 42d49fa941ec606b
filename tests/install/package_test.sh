#!/usr/bin/env bash
# Builds the .deb, unpacks it into a scratch root and builds two consumers against that copy
# alone: a C program through pkg-config that loads the service and asks for its module, and the
# example host through find_package, which runs a conference against the unpacked confsim. Then
# the same against a `cmake --install` prefix.
#   package_test.sh REPO_DIR BUILD_DIR CONSUMERS_DIR CMAKE CPACK CC
set -euo pipefail
repo=$1 build=$2 consumers=$3 cmake=$4 cpack=$5 cc=$6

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
deb=$(ls "$scratch"/deb/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# shlibdeps ran: the C library and osip come from the binaries, not from a hand-written list.
[[ $depends == *libc6* && $depends == *libosip2-1* ]] || fail "dependencies not from shlibdeps"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
# Exactly the libraries, headers, package files and the two tools.
unexpected=$(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | grep -v -E \
  '^usr/bin/(wemhost|confsim)$|^usr/lib/(.*/)?lib(WemService|HostPlatform)\.so(\.[0-9.]+)?$|^usr/include/wemservice/|^usr/lib/(.*/)?cmake/WemService/|^usr/lib/(.*/)?pkgconfig/wemservice\.pc$' \
  || true)
[ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"
dynamic() { readelf -d "$1" | sed -n "s/.*($2).*\[\(.*\)\]/\1/p"; }
for file in "$root"/usr/bin/* $(find "$root/usr/lib" -type f -name 'lib*.so.*'); do
  runpath=$(dynamic "$file" RUNPATH)
  [[ $runpath == '$ORIGIN'* ]] || fail "$file: RUNPATH '$runpath' is not relative to the file"
done
for lib in WemService HostPlatform; do
  file=$(find "$root/usr/lib" -name "lib$lib.so.1")
  [ "$(dynamic "$file" SONAME)" = "lib$lib.so.1" ] || fail "SONAME of lib$lib.so.1"
done

# The unpacked wemhost finds the unpacked service by itself.
host_out=$(echo quit | timeout 20 "$root/usr/bin/wemhost" --listen 127.0.0.1:0 2>&1) || fail "wemhost: $host_out"
[[ $host_out == *"module 18"* ]] || fail "wemhost did not start its service: $host_out"

mkdir "$scratch/src"
cp -r "$consumers/c_consumer" "$consumers/host" "$scratch/src/"

# Both consumers against one installed copy, found under prefix alone; out is their build folder.
check_consumers() {
  local prefix=$1 out=$2
  mkdir -p "$out"
  echo "== consumers against ${prefix#"$scratch"/}"

  # The C consumer: flags from that copy's wemservice.pc only.
  local pc
  pc=$(find "$prefix" -name wemservice.pc)
  # shellcheck disable=SC2046
  (export PKG_CONFIG_LIBDIR=${pc%/*}; unset PKG_CONFIG_PATH
   run_logged "$out/c.log" "$cc" -std=c99 -pedantic -Wall -Wextra -Werror $(pkg-config --cflags wemservice) \
     "$scratch/src/c_consumer/c_consumer.c" -o "$out/c_consumer" -ldl
   "$out/c_consumer" "$(pkg-config --variable=service wemservice)") || fail "C consumer"

  # The C++ host: find_package against that copy.
  run_logged "$out/host-configure.log" "$cmake" -S "$scratch/src/host" -B "$out/host" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  run_logged "$out/host-build.log" "$cmake" --build "$out/host"
  if grep -rlF "$repo" "$out/host/compile_commands.json" "$out/host/CMakeFiles/example_host.dir" \
     "$out/host/CMakeCache.txt"; then
    fail "the host build reaches into the source or build tree"
  fi

  coproc SIM { exec "$prefix/bin/confsim" --listen 127.0.0.1:0 --user 800:secret --join-delay 100; }
  sim_pid=$SIM_PID
  local first
  read -r -t 10 first <&"${SIM[0]}" || fail "confsim did not start"
  (cd "$out/host" && timeout 60 ./example_host "${first#sip-listen }") || fail "example host"
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

check_consumers "$root/usr" "$scratch/deb-consumers"
# The same from a plain `cmake --install` into a prefix.
run_logged "$scratch/install.log" "$cmake" --install "$build" --prefix "$scratch/prefix"
check_consumers "$scratch/prefix" "$scratch/prefix-consumers"
