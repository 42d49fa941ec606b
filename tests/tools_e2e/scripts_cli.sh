#!/usr/bin/env bash
# The scripts as a person runs them: help without side effects, unknown options refused with
# status 2, a demo script's bad line named with its file and line, and bootstrap without root
# or sudo saying what to do; through sudo, how it installs and what it leaves behind.
#   scripts_cli.sh REPOSITORY BUILD_DIR
set -euo pipefail
repo=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# expect STATUS TEXT COMMAND...: the command exits with STATUS and prints a line holding TEXT.
expect() {
  local want=$1 text=$2; shift 2
  local got=0
  "$@" >"$work/out" 2>&1 || got=$?
  [ "$got" -eq "$want" ] || { cat "$work/out" >&2; fail "$* exited $got, not $want"; }
  grep -qF -- "$text" "$work/out" || { cat "$work/out" >&2; fail "$* did not say: $text"; }
}

for script in demo test bootstrap; do
  expect 0 "usage: scripts/$script" "$repo/scripts/$script" --help
  expect 0 "usage: scripts/$script" "$repo/scripts/$script" -h
  expect 2 "unknown option --bogus" "$repo/scripts/$script" --bogus
done
# Help is only help: the demo built nothing and started no server.
expect 0 "--ladder FILE" "$repo/scripts/demo" --help
! grep -q "^demo: " "$work/out" || fail "demo --help did more than print its help"
expect 0 "--torture DIR" "$repo/scripts/test" --help
expect 2 "unknown stage" "$repo/scripts/test" --stage nightly
expect 2 "cannot read" "$repo/scripts/demo" --no-build /nonexistent/script.wem

# A script line that fails is named by file and line, and fails the demo.
printf 'account 800 secret @SERVER@\nlogin\nbogus command\n' >"$work/bad.wem"
expect 1 "bad.wem:3: error unknown command bogus" env WEM_BUILD_DIR="$build" "$repo/scripts/demo" --no-build "$work/bad.wem"

# Without root and without sudo, bootstrap says what to run instead of "sudo: command not found".
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && ! command -v sudo >/dev/null; then
  mkdir "$work/bin"
  printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"   # every package looks missing
  chmod 755 "$work/bin/dpkg-query" "$work"
  expect 1 "As root, run:" setpriv --reuid=65534 --regid=65534 --clear-groups \
    env PATH="$work/bin:/usr/bin:/bin" bash "$repo/scripts/bootstrap"
  grep -q "apt-get install --no-install-recommends .*libedit-dev" "$work/out" || fail "no command to run as root"
  grep -qw "file" "$work/out" || fail "the package build's file utility is not in the line"
else
  echo "bootstrap without root and sudo not tried: needs root, setpriv and no sudo here"
fi

# Through sudo, whose env_reset drops what the caller exported, as a user whose PATH is Debian's
# default for users (no sbin folder): apt-get must still see the non-interactive frontend and a
# PATH where dpkg finds start-stop-daemon. The install starts no service (policy-rc.d says 101
# while it runs, and is gone after) and leaves none enabled that was not. The demo set leaves out
# what only the tests need.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  mkdir -p "$work/stub" "$work/root"
  state=$work/root
  printf '#!/bin/sh\nexit 1\n' >"$work/stub/dpkg-query"
  printf '#!/bin/sh\nexec env -i PATH="$PATH" "$@"\n' >"$work/stub/sudo"
  # An install that enables kamailio as its postinst does, and reports what it ran under.
  cat >"$work/stub/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$* frontend=\${DEBIAN_FRONTEND:-unset}"
[ "\$1" = install ] || exit 0
echo "install PATH=\$PATH"
if [ -x "$state/policy-rc.d" ]; then "$state/policy-rc.d" kamailio start; echo "policy-rc.d says \$?"; fi
case " \$* " in *" kamailio "*) echo kamailio.service >>"$state/enabled" ;; esac
exit "\$(cat "$state/apt-status" 2>/dev/null || echo 0)"
STUB
  cat >"$work/stub/systemctl" <<STUB
#!/bin/sh
case "\$1" in
  list-unit-files) sed 's/\$/ enabled enabled/' "$state/enabled" ;;
  disable) shift; echo "systemctl disable \$*" >>"$state/log"
           for u in "\$@"; do grep -vxF -e "\$u" "$state/enabled" >"$state/e" || true; cat "$state/e" >"$state/enabled"; done ;;
esac
STUB
  chmod 755 "$work/stub"/* "$work/stub" "$work"
  chmod 777 "$state"
  user_path="$work/stub:/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"
  as_user() {
    setpriv --reuid=65534 --regid=65534 --clear-groups \
      env PATH="$user_path" WEM_BOOTSTRAP_POLICY_RC_D="$state/policy-rc.d" "$@"
  }
  fresh() { printf 'ssh.service\n' >"$state/enabled"; : >"$state/log"; chmod 666 "$state/enabled" "$state/log"; }

  fresh
  expect 0 "apt-get update frontend=noninteractive" as_user bash "$repo/scripts/bootstrap"
  grep -q "^apt-get install -y --no-install-recommends .* file .*frontend=noninteractive$" "$work/out" ||
    fail "the test set is not installed non-interactively: $(cat "$work/out")"
  grep -qw "wine64" "$work/out" || fail "the test set lacks the Windows stage's packages"
  grep -qw "sipsak" "$work/out" || fail "the test set lacks sipsak"
  grep "^install PATH=" "$work/out" | grep -q ":/usr/sbin:" || fail "apt-get ran without /usr/sbin: $(cat "$work/out")"
  grep "^install PATH=" "$work/out" | grep -qE ":/sbin(:|$)" || fail "apt-get ran without /sbin: $(cat "$work/out")"
  grep -q "^install PATH=$work/stub:" "$work/out" || fail "the caller's PATH does not come first"
  grep -qxF "policy-rc.d says 101" "$work/out" || fail "services could start during the install: $(cat "$work/out")"
  [ ! -e "$state/policy-rc.d" ] || fail "the policy-rc.d put in place for the install is still there"
  grep -qxF "systemctl disable --quiet kamailio.service" "$state/log" || fail "kamailio stays enabled: $(cat "$state/log")"
  [ "$(cat "$state/enabled")" = ssh.service ] || fail "what was enabled before changed: $(cat "$state/enabled")"

  # A failed install is undone the same way; a policy-rc.d of the machine's own is left alone.
  fresh
  printf '#!/bin/sh\nexit 0\n' >"$state/policy-rc.d"
  chmod 755 "$state/policy-rc.d"
  echo 100 >"$state/apt-status"
  expect 100 "policy-rc.d says 0" as_user bash "$repo/scripts/bootstrap"
  [ "$(cat "$state/policy-rc.d")" = "$(printf '#!/bin/sh\nexit 0')" ] || fail "the machine's policy-rc.d was changed"
  grep -qxF "systemctl disable --quiet kamailio.service" "$state/log" || fail "a failed install left kamailio enabled"
  rm "$state/policy-rc.d" "$state/apt-status"

  fresh
  expect 0 "apt-get install -y --no-install-recommends cmake" as_user bash "$repo/scripts/bootstrap" --demo
  ! grep -qwE "chromium|wine|libgtest-dev|kamailio|sipsak" "$work/out" || fail "the demo set holds test packages: $(cat "$work/out")"
else
  echo "bootstrap through sudo not tried: needs root and setpriv"
fi
echo "scripts behave"
