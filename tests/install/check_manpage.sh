#!/usr/bin/env bash
# A tool's manual page renders without a warning from groff, and describes, as an item of its
# own, every option and every command that the tool's --help lists.
#   check_manpage.sh TOOL PAGE
set -euo pipefail
tool=$1 page=$2
fail() { echo "FAIL: $*"; exit 1; }
command -v groff >/dev/null || { echo "SKIP: groff is not installed (apt-get install groff-base)"; exit 77; }

# One line per paragraph, so that no word is broken; no bold or underline codes.
warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns about $page: $warnings"
text=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -rLL=1000n -P-cbou "$page")
grep -q "^NAME" <<<"$text" || fail "$page renders no NAME section"

help=$("$tool" --help)
# Options: every -x and --name on the lines that start with a dash. Commands: the first word of
# each line in the sections whose heading ends "commands:" or "(stdin, ...):".
options=$(grep -E '^ +-' <<<"$help" | grep -oE '(^|[ ,])--?[a-z0-9][a-z0-9-]*' | tr -d ' ,' | sort -u)
commands=$(awk '/^[a-z].*:$/ {in_list = ($0 ~ /^commands:$/ || $0 ~ /^control input/); next}
                /^$/ {in_list = 0}
                in_list && /^  [a-z]/ {print $1}' <<<"$help" | sort -u)
[ -n "$options" ] || fail "no option in $tool --help"
[ -n "$commands" ] || fail "no command in $tool --help"

missing=()
for item in $options $commands; do
  # An item of its own: a tagged paragraph, "-h, --help" included.
  grep -Eq -- "^ {7}([^ ]+, )?${item}([ ,:]|$)" <<<"$text" || missing+=("$item")
done
[ ${#missing[@]} -eq 0 ] || fail "$page does not describe: ${missing[*]}"
echo "$(wc -w <<<"$options") options and $(wc -w <<<"$commands") commands described"
