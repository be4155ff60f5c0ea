#!/usr/bin/env bash
# The key rule's instructions per byte of the text it judges, on each shape of bench_key_rule at
# 16 KiB and 256 KiB (the configuration reads up to 256 KiB ahead), under callgrind, which counts
# the instructions of may_be_key_material and what it calls alone: a rule linear in its text
# costs about as much a byte at both lengths, so that the last column stays near 1.
#
#   tools/key_rule_cost.sh [BUILD ...]    (default: build; each a folder that holds bin/bench_key_rule)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
command -v valgrind >/dev/null || { echo "[ERROR] tools/key_rule_cost.sh needs valgrind (apt-get install valgrind)" >&2; exit 1; }
[ $# -gt 0 ] || set -- build
for build in "$@"; do
  [ -x "$build/bin/bench_key_rule" ] || { echo "[ERROR] $build/bin/bench_key_rule is not built" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sizes=(16384 262144)
# The instructions of one judgement of SHAPE at BYTES by BUILD.
rule_instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg" --toggle-collect='velkor::may_be_key_material*' \
    "$1/bin/bench_key_rule" "$2" "$3" >/dev/null 2>"$work/log" || { echo failed; return; }
  sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/cg" | head -1
}
printf '%-18s %-24s %12s %12s %10s\n' shape build "16 KiB" "256 KiB" "256 / 16"
for shape in $("${1}/bin/bench_key_rule" --list | cut -d' ' -f1); do
  for build in "$@"; do
    per_byte=()
    for bytes in "${sizes[@]}"; do
      ir=$(rule_instructions "$build" "$shape" "$bytes")
      [ "$ir" = failed ] && per_byte+=(failed) || per_byte+=("$(awk -v i="$ir" -v b="$bytes" 'BEGIN { printf "%.1f", i / b }')")
    done
    ratio=-
    [ "${per_byte[0]}" != failed ] && [ "${per_byte[1]}" != failed ] && ratio=$(awk -v a="${per_byte[0]}" -v b="${per_byte[1]}" 'BEGIN { printf "%.2f", b / a }')
    printf '%-18s %-24s %12s %12s %10s\n' "$shape" "$build" "${per_byte[0]} /B" "${per_byte[1]} /B" "$ratio"
  done
done
