#!/usr/bin/env bash
# Builds the three .deb packages and holds them to lintian: no error and no warning. Info-level
# tags are printed, not failed (the reasons for those that stay are in docs/writing-a-host.md).
#   lintian_test.sh BUILD_DIR CPACK
set -euo pipefail
build=$1 cpack=$2
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed (apt-get install lintian)"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
debs=("$scratch"/*.deb)
[ ${#debs[@]} -eq 3 ] || { echo "FAIL: not three packages: ${debs[*]}"; exit 1; }

# Fails on an error or warning tag, and on lintian failing to run at all.
status=0
report=$(lintian --fail-on error,warning --display-info --no-tag-display-limit "${debs[@]}" 2>&1) || status=$?
printf '%s\n' "$report"
if [ $status -ne 0 ] || grep -qE '^[EW]: ' <<<"$report"; then
  echo "FAIL: lintian (status $status) reports errors or warnings, above"
  exit 1
fi
echo "no lintian error or warning on ${#debs[@]} packages"
