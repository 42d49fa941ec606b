#!/usr/bin/env bash
# scripts/test's accounts of its stages, from the code it runs them with, on stand-in stages: a
# small ctest suite with one test passing, one failing, one skipping the way gtest skips and one
# the way a script test does, and
# a stage that breaks before any test runs. Nothing of the real suite is built or run.
#   scripts_summary.sh REPOSITORY
set -euo pipefail
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

mkdir "$work/src"
cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(stand_in NONE)
enable_testing()
add_test(NAME Fake.Passes COMMAND sh -c "echo '[       OK ] Fake.Passes'")
add_test(NAME Fake.Fails COMMAND sh -c "echo 'x.cpp:3: Failure'; echo 'boom, as planned'; exit 1")
add_test(NAME Fake.Skips COMMAND sh -c "echo 'x.cpp:9: Skipped'; echo 'no torture messages at nowhere'; echo '[  SKIPPED ] Fake.Skips (0 ms)'")
# How gtest_discover_tests marks a skipped gtest case.
set_tests_properties(Fake.Skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
# A shell-script test that skips with its own status, saying why last.
add_test(NAME Script.Skips COMMAND sh -c "echo 'trying a private mount'; echo 'SKIP: unshare -m is not permitted here'; exit 77")
set_tests_properties(Script.Skips PROPERTIES SKIP_RETURN_CODE 77)
CMAKE

# The stages as scripts/test runs them, in a shell of their own since the summary exits.
run_stages() {
  bash -c '
    set -euo pipefail
    cd "$1"
    log=$2 src=$3 suite=$4
    . scripts/test-summary.sh
    stand_in() { cmake -S "$src" -B "$suite" && ctest --test-dir "$suite" --output-on-failure; }
    broken() { echo "[ 50%] Building x.o"; echo "x.cpp:1:2: error: the build broke"; echo "make: *** [x.o] Error 1"; return 2; }
    unconfigured() { printf "CMake Error at deps.cmake:15 (message):\n  No SHA256SUMS in deps\n\n-- Configuring incomplete\n"; return 1; }
    stage_build_dir=$suite run_stage fake stand_in
    run_stage broken broken
    run_stage unconfigured unconfigured
    skip_stage windows "not here"
    end_with_summary' run_stages "$repo" "$work/test.log" "$work/src" "$work/suite" </dev/null
}

status=0
CI='' run_stages >"$work/out" 2>&1 || status=$?
out=$work/out
show() { cat "$out" >&2; fail "$*"; }
[ "$status" -eq 1 ] || show "exited $status, not 1, with failed stages"
grep -qE '^fake +1 passed, 1 failed, 2 skipped  0m[0-9]{2}s  FAILED \(exit status 8\)$' "$out" \
  || show "the stand-in stage's line is wrong"
grep -qxF '      skipped Fake.Skips: no torture messages at nowhere' "$out" || show "no reason for the skipped test"
grep -qxF '      skipped Script.Skips: unshare -m is not permitted here' "$out" || show "no reason for the skipped script"
[ "$(grep -c '^      skipped ' "$out")" -eq 2 ] || show "not one reason per skipped test"
grep -qE '^      failed [0-9]+ - Fake.Fails \(Failed\)$' "$out" || show "the failed test is not named"
grep -qE '^broken +0 passed, 1 failed, 0 skipped  0m[0-9]{2}s  FAILED \(exit status 2\)$' "$out" \
  || show "a stage broken before its tests is not one failure"
grep -A1 '^broken ' "$out" | grep -qxF '      reason: x.cpp:1:2: error: the build broke' || show "no reason for the broken build"
grep -A1 '^unconfigured ' "$out" | grep -qxF '      reason: No SHA256SUMS in deps' || show "no reason for the failed configure"
! grep -A1 '^fake ' "$out" | grep -q 'reason:' || show "a stage whose tests ran has a break reason"
grep -qxF 'windows  skipped: not here' "$out" || show "the stage that cannot run is not named"
grep -qxF "== summary (full output in $work/test.log)" "$out" || show "the summary does not name the log"
[ "$(tail -n 1 "$out")" = "total: 1 passed, 3 failed, 2 skipped" ] || show "the last line is not the total"
! grep -q '^== full log' "$out" || show "the full log is printed outside CI"
grep -q '^======== stage fake: stand_in' "$work/test.log" && grep -q 'boom, as planned' "$work/test.log" \
  && grep -q 'error: the build broke' "$work/test.log" || { cat "$work/test.log" >&2; fail "the log misses a stage"; }

# On CI nobody opens the log: it follows the summary, and the total stays the last line.
rm -rf "$work/suite"
status=0
CI=true run_stages >"$out" 2>&1 || status=$?
[ "$status" -eq 1 ] || show "exited $status on CI, not 1"
sed -n '/^== full log$/,$p' "$out" | grep -q 'boom, as planned' || show "no full log on CI"
[ "$(tail -n 1 "$out")" = "total: 1 passed, 3 failed, 2 skipped" ] || show "the last line on CI is not the total"
# Only passing stages: status 0 and no FAILED, so a green suite is not reported red.
status=0
bash -c 'set -euo pipefail; cd "$1"; log=$2; . scripts/test-summary.sh; run_stage quiet true; end_with_summary' \
  run_stages "$repo" "$work/test.log" >"$out" 2>&1 </dev/null || status=$?
[ "$status" -eq 0 ] || show "exited $status with every stage passing"
! grep -q 'FAILED' "$out" || show "a passing stage is reported failed"
[ "$(tail -n 1 "$out")" = "total: 0 passed, 0 failed, 0 skipped" ] || show "the last line of a green run is not the total"
# Progress while a stage runs, outside a terminal: a line when it moved and the interval passed,
# and nothing of it in the summary.
mkdir "$work/slow"
cat >"$work/slow/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(slow NONE)
enable_testing()
foreach(n 1 2 3)
  add_test(NAME Slow.${n} COMMAND sleep 1.2)
endforeach()
CMAKE
status=0
WEM_PROGRESS_SECONDS=1 bash -c 'set -euo pipefail; cd "$1"; log=$2; . scripts/test-summary.sh
  slow() { cmake -S "$1" -B "$2" >/dev/null && ctest --test-dir "$2"; }
  stage_build_dir=$4 run_stage slow slow "$3" "$4"; end_with_summary' \
  run_stages "$repo" "$work/test.log" "$work/slow" "$work/slow-build" >"$out" 2>&1 </dev/null || status=$?
[ "$status" -eq 0 ] || show "the slow stage failed"
grep -qE '^   slow: [12] of 3 tests done, 0m0[0-9]s$' "$out" || show "no progress line while the tests ran"
[ "$(grep -c '^   slow: ' "$out")" -le 4 ] || show "a progress line that did not move was repeated"
grep -qE '^slow +3 passed, 0 failed, 0 skipped  0m0[0-9]s$' "$out" || show "the summary changed with progress"
echo "stage summaries counted, skipped and failed tests named, log named, status 1"
