#!/usr/bin/env bash
# Configure fails, naming the part, when one of the project's own files or folders is missing:
# nothing may quietly build and test less. Works on a copy of the checkout's files.
#   missing_parts_test.sh REPO_DIR CMAKE
set -euo pipefail
repo=$1 cmake=$2
git -C "$repo" rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: skipped"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree
mkdir "$tree"
(cd "$repo" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - 2>/dev/null) | tar -xf - -C "$tree"

configure() { "$cmake" -S "$tree" -B "$scratch/build" -DWEM_BUILD_BENCH=OFF >"$scratch/log" 2>&1; }
configure || { cat "$scratch/log"; echo "FAIL: the intact copy does not configure"; exit 1; }

status=0
# A test folder, a service source, a test source from a per-file list, a platform source.
for part in tests/service_audit src/WemService/WemMgr.cpp tests/crypto/test_md5.cpp platform/HostBus.cpp; do
  mv "$tree/$part" "$scratch/aside"
  if configure; then
    echo "FAIL: configure passed without $part"
    status=1
  elif ! grep -q "${part##*/}" "$scratch/log"; then
    echo "FAIL: the error does not name $part:"; cat "$scratch/log"
    status=1
  else
    echo "ok: configure fails without $part"
  fi
  mv "$scratch/aside" "$tree/$part"
  rm -rf "$scratch/build"
done
exit $status
