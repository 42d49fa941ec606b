# shellcheck shell=bash disable=SC2154  # log and stage_build_dir are the caller's
# The stages' accounts for scripts/test, sourced by it and by the test of these accounts:
# run_stage runs one stage with its output in $log and keeps its summary line; end_with_summary
# prints them all and exits non-zero when a stage failed. $log must be set first.

summaries=()
total_passed=0 total_failed=0 total_skipped=0
any_failed=0

# Reads a ctest run's closing lines from the log section of one stage and its LastTest.log:
# sets passed, failed, skipped, and reasons (why each skipped test skipped).
count_ctest() {
  local section=$1 build_dir=$2
  local total
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$section" | tail -n 1)
  failed=${total% *}; total=${total#* }
  [ -n "$failed" ] || { failed=0; total=0; }
  skipped=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$section" || true)
  passed=$((total - failed - skipped))
  [ "$skipped" -eq 0 ] && return 0
  # gtest prints "FILE:LINE: Skipped" and the reason on the next line.
  reasons=$(awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
                 skip { printf "      skipped %s: %s\n", name, $0; skip = 0 }
                 /: Skipped$/ { skip = 1 }' "$build_dir/Testing/Temporary/LastTest.log" 2>/dev/null || true)
}

# Why a stage broke before any test ran, in one line: a CMake error's message, else the first
# compiler error, else the stage's last line.
break_reason() {
  awk 'cmake && NF { sub(/^ +/, ""); print; found = 1; exit }
       /^CMake Error/ { cmake = 1; next }
       !first && /error:/ { first = $0 }
       NF { last = $0 }
       END { if (!found) print (first != "" ? first : last) }' "$1"
}

# run_stage NAME COMMAND...: runs the command with its output in the log, then adds a summary.
run_stage() {
  local name=$1; shift
  local section start status passed failed skipped reasons
  section=$(mktemp)
  start=$SECONDS
  echo "== $name: running ($*)"
  echo "======== stage $name: $*" >>"$log"
  set +e
  "$@" >"$section" 2>&1
  status=$?
  set -e
  cat "$section" >>"$log"
  passed=0 failed=0 skipped=0 reasons=""
  if grep -q 'tests passed, ' "$section"; then
    count_ctest "$section" "${stage_build_dir:-}"
  fi
  # A stage that broke before its tests ran (a build error) counts as one failure.
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  local seconds=$((SECONDS - start))
  local line
  line=$(printf '%-8s %s passed, %s failed, %s skipped  %dm%02ds' "$name" "$passed" "$failed" "$skipped" \
    $((seconds / 60)) $((seconds % 60)))
  [ "$status" -ne 0 ] && line+="  FAILED (exit status $status)"
  summaries+=("$line")
  [ -n "$reasons" ] && summaries+=("$reasons")
  if [ "$status" -ne 0 ] && ! grep -q 'tests passed, ' "$section"; then
    summaries+=("      reason: $(break_reason "$section")")
  fi
  if [ "$status" -ne 0 ]; then
    any_failed=1
    local failed_lines
    failed_lines=$(grep -E '^[[:space:]]*[0-9]+ - .* \((Failed|Timeout|Not Run|SEGFAULT|Subprocess aborted|Exception)\)' \
                     "$section" | sed 's/^[[:space:]]*/      failed /' || true)
    [ -n "$failed_lines" ] && summaries+=("$failed_lines")
  fi
  total_passed=$((total_passed + passed)); total_failed=$((total_failed + failed)); total_skipped=$((total_skipped + skipped))
  echo "   $line"
  rm -f "$section"
}

# skip_stage NAME REASON: a stage that cannot run here, named in the summary.
skip_stage() {
  summaries+=("$(printf '%-8s skipped: %s' "$1" "$2")")
  echo "   ${summaries[-1]}"
}

end_with_summary() {
  echo
  echo "== summary (full output in $log)"
  printf '%s\n' "${summaries[@]}"
  if [ "$any_failed" -ne 0 ] && [ "${CI:-}" = true ]; then
    # Nobody opens a file on a CI machine: the whole log is the only account of the failure.
    echo "== full log"
    cat "$log"
  fi
  echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
  exit "$any_failed"
}
