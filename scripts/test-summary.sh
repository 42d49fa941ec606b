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
  # The reason of each test ctest counted as skipped, from its output in LastTest.log: gtest
  # prints "FILE:LINE: Skipped" and the reason on the next line; a script that exits with its
  # skip status says why last ("SKIP: REASON").
  local names
  names=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$section")
  reasons=$(skipped_names=$names awk '
    BEGIN { n = split(ENVIRON["skipped_names"], list, "\n"); for (i = 1; i <= n; i++) want[list[i]] = 1 }
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; output = 0; next }
    /^Output:$/ { output = 1; dashes = 1; gtest = ""; next_is_reason = 0; last = ""; next }
    !output { next }
    dashes { dashes = 0; next }
    /^<end of output>$/ {
      output = 0
      if (name in want) {
        reason = gtest != "" ? gtest : last
        sub(/^SKIP(PED)?:[[:space:]]*/, "", reason)
        printf "      skipped %s: %s\n", name, reason
        delete want[name]
      }
      next
    }
    next_is_reason { gtest = $0; next_is_reason = 0 }
    /: Skipped$/ { next_is_reason = 1; next }
    NF { last = $0 }' "$build_dir/Testing/Temporary/LastTest.log" 2>/dev/null || true)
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

# Where a running stage is, from its output so far (and from stage_progress_file, a log the
# stage writes on its own, once the stage has rewritten it): "120 of 460 tests done" or
# "building, 45 %". Reads only the ends of the files, which grow while the stage runs.
stage_progress() {
  local section=$1 last file
  for file in "${stage_progress_file:-}" "$section"; do
    [ -n "$file" ] && [ -f "$file" ] && [ "$file" -nt "$section" -o "$file" = "$section" ] || continue
    last=$(tail -c 65536 "$file" | grep -oE '^ *[0-9]+/[0-9]+ Test +#' | tail -n 1 | tr -d ' ' || true)
    last=${last%%Test*}
    [ -n "$last" ] && { echo "${last%/*} of ${last#*/} tests done"; return; }
  done
  last=$(tail -c 65536 "$section" | grep -oE '^\[ *[0-9]+%\]' | tail -n 1 | tr -d '[] %' || true)
  [ -n "$last" ] && echo "building, $last %"
  return 0
}

# Shows a running stage's progress until killed: on one rewritten line every few seconds at a
# terminal, elsewhere a line at most every 30 s (WEM_PROGRESS_SECONDS sets both).
show_progress() {
  local name=$1 section=$2 start=$SECONDS tty=0 every now text said="" said_at=$SECONDS
  [ -t 1 ] && tty=1
  every=${WEM_PROGRESS_SECONDS:-$([ $tty = 1 ] && echo 3 || echo 30)}
  # sleep holds none of our descriptors: killed with us, it may outlive us by one interval.
  while sleep "$every" </dev/null >/dev/null 2>&1; do
    text=$(stage_progress "$section")
    [ -n "$text" ] || continue
    now=$((SECONDS - start))
    text=$(printf '%s: %s, %dm%02ds' "$name" "$text" $((now / 60)) $((now % 60)))
    if [ $tty = 1 ]; then
      printf '\r\033[K   %s' "$text"
    elif [ "${text%,*}" != "${said%,*}" ] && [ $((SECONDS - said_at)) -ge "$every" ]; then
      echo "   $text"
      said=$text said_at=$SECONDS
    fi
  done
}

# run_stage NAME COMMAND...: runs the command with its output in the log, then adds a summary.
run_stage() {
  local name=$1; shift
  local section start status passed failed skipped reasons
  section=$(mktemp)
  start=$SECONDS
  echo "== $name: running ($*)"
  echo "======== stage $name: $*" >>"$log"
  show_progress "$name" "$section" &
  local progress=$!
  set +e
  "$@" >"$section" 2>&1
  status=$?
  kill "$progress" 2>/dev/null
  wait "$progress" 2>/dev/null
  set -e
  if [ -t 1 ]; then printf '\r\033[K'; fi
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
