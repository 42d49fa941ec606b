#!/usr/bin/env bash
# A plain configure where the test libraries are missing, as on a machine with only the demo set,
# succeeds with the tests and benchmarks off and one line saying why each is off; named ON, a
# missing library fails the configure; once the library is there, the same folder turns them on.
#   optional_parts_test.sh REPO_DIR CMAKE
set -euo pipefail
repo=$1 cmake=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { cat "$scratch/log" >&2; echo "FAIL: $*" >&2; exit 1; }
without=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
configure() { "$cmake" -S "$repo" -B "$scratch/$1" "${@:2}" >"$scratch/log" 2>&1; }
tests_line="-- WEM_BUILD_TESTS: off, GoogleTest not found (install the test set: scripts/bootstrap)"
bench_line="-- WEM_BUILD_BENCH: off, Google Benchmark not found (install the test set: scripts/bootstrap)"

configure demo "${without[@]}" || fail "a configure without the test libraries failed"
grep -qxF -- "$tests_line" "$scratch/log" || fail "no line says the tests are off"
grep -qxF -- "$bench_line" "$scratch/log" || fail "no line says the benchmarks are off"
[ -f "$scratch/demo/tools/wemhost/Makefile" ] || [ -f "$scratch/demo/build.ninja" ] || fail "the tools are not configured"
[ ! -e "$scratch/demo/tests" ] && [ ! -e "$scratch/demo/bench" ] || fail "tests or benchmarks configured without their libraries"
echo "ok: without the test libraries, the library and tools configure and the tests are off"

# Asked for by name, they are required: scripts/test must not quietly run no tests.
for pair in WEM_BUILD_TESTS:GTest WEM_BUILD_BENCH:benchmark; do
  option=${pair%:*} package=${pair#*:}
  ! configure "named-$option" "${without[@]}" "-D$option=ON" || fail "$option=ON configured without its library"
  grep -q "$package" "$scratch/log" || fail "the failure with $option=ON does not name $package"
  echo "ok: $option=ON fails without its library"
done

# The library installed later: the folder configured before now builds the tests.
configure demo -DCMAKE_DISABLE_FIND_PACKAGE_GTest=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=OFF ||
  fail "a configure with the test libraries failed"
! grep -qF -- "$tests_line" "$scratch/log" || fail "the tests stay off with GoogleTest present"
[ -d "$scratch/demo/tests" ] || fail "the tests are not configured with GoogleTest present"
echo "ok: with GoogleTest, the same folder configures the tests"
