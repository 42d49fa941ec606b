#!/usr/bin/env bash
# check_hardening.sh against a program built without any hardening, which it must refuse for each
# missing piece, and the same program built with Debian's flags, which it must pass.
#   hardening_selftest.sh CC LIBC
set -euo pipefail
cc=$1 libc=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cc" -O2 -U_FORTIFY_SOURCE -fno-stack-protector -fno-pie -no-pie -Wl,-z,norelro -Wl,-z,lazy \
  "$here/hardening_fixture.c" -o "$scratch/plain"
"$cc" -O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fPIE -pie \
  -Wl,-z,relro -Wl,-z,now "$here/hardening_fixture.c" -o "$scratch/hardened"

if out=$("$here/check_hardening.sh" --fortify "$libc" "$scratch/plain"); then
  fail "an unhardened program passed: $out"
fi
for lack in BIND_NOW GNU_RELRO __stack_chk_fail PIE _FORTIFY_SOURCE; do
  [[ $out == *"$lack"* ]] || fail "no complaint about $lack: $out"
done
out=$("$here/check_hardening.sh" --fortify "$libc" "$scratch/hardened") || fail "the hardened program: $out"
echo "ok"
