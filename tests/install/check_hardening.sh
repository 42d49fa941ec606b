#!/usr/bin/env bash
# Reads the hardening of built ELF files from the files themselves: BIND_NOW, a GNU_RELRO
# segment, the stack protector's __stack_chk_fail, executables as PIE, and with --fortify the
# _FORTIFY_SOURCE checks. Folders are searched for ELF executables and shared libraries (CMake's
# own probes under CMakeFiles/ left out). Fails naming every file and what it lacks.
#   check_hardening.sh [--fortify] LIBC FILE|FOLDER ...
set -euo pipefail
fortify=no
if [ "$1" = --fortify ]; then fortify=yes; shift; fi
libc=$1; shift

# Every function the C library has a checking variant of (__memcpy_chk for memcpy, ...).
fortifiable=$(nm -D --defined-only "$libc" | awk '{print $NF}' | sed -n 's/^__\(.*\)_chk@.*/\1/p' | sort -u)
# Fortification swaps these for their checking variant at every call. The rest are swapped only
# where the compiler knows the destination's size, and a file whose buffers are all sized at
# run time (std::vector, std::string) rightly keeps the plain memcpy or read.
always='^(printf|fprintf|vprintf|vfprintf|dprintf|vdprintf|asprintf|vasprintf|syslog|vsyslog|wprintf|fwprintf|vwprintf|vfwprintf|longjmp|siglongjmp)$'

is_elf() { [ -f "$1" ] && [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }
files=()
for arg in "$@"; do
  if [ -d "$arg" ]; then
    while IFS= read -r file; do
      is_elf "$file" && files+=("$file")
    done < <(find "$arg" -name CMakeFiles -prune -o -type f \( -perm -u+x -o -name '*.so*' \) -print | sort)
  else
    is_elf "$arg" || { echo "FAIL: $arg is not an ELF file"; exit 1; }
    files+=("$arg")
  fi
done
[ ${#files[@]} -gt 0 ] || { echo "FAIL: no ELF file in $*"; exit 1; }

failed=0
for file in "${files[@]}"; do
  lacks=()
  dynamic=$(readelf -dW "$file")
  segments=$(readelf -lW "$file")
  undefined=$(nm -D --undefined-only "$file" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || lacks+=("BIND_NOW (-z now)")
  grep -q GNU_RELRO <<<"$segments" || lacks+=("GNU_RELRO (-z relro)")
  grep -qx __stack_chk_fail <<<"$undefined" || lacks+=("__stack_chk_fail (-fstack-protector-strong)")
  # An executable has a program interpreter; as PIE it is of type DYN.
  if grep -q INTERP <<<"$segments"; then
    readelf -hW "$file" | grep -Eq 'Type:[[:space:]]+DYN' || lacks+=("PIE (type DYN)")
  fi
  if [ $fortify = yes ]; then
    plain=$(comm -12 <(printf '%s\n' "$undefined") <(printf '%s\n' "$fortifiable") | grep -E "$always" || true)
    [ -z "$plain" ] || lacks+=("_FORTIFY_SOURCE: calls $(tr "\n" " " <<<"$plain")unchecked")
  fi
  if [ ${#lacks[@]} -gt 0 ]; then
    failed=1
    printf 'FAIL: %s lacks %s\n' "$file" "$(IFS=';'; echo "${lacks[*]}")"
  fi
done
echo "${#files[@]} files checked"
exit $failed
