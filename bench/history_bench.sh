#!/usr/bin/env bash
# Times the start-up read of a 100 000-entry "history.json" (about 58 MB) and prints the best of
# three runs with its peak memory, against the target of 0.3 s; then get_history's answer for that
# list (best of three, with its CPU time), against the target of 0.4 s. Not a test: nothing here
# fails on a number.
#
#   BUILD_DIR=build-bench bench/history_bench.sh [ENTRIES]   (scripts/bench.sh builds and calls it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
tool=$build/bench/history-bench
[[ -x $tool ]] || { echo "history-bench not found at $tool (build the history-bench target)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (Debian package: time)" >&2; exit 1; }
entries=${1:-100000}

work=$(mktemp -d /tmp/tdm-history-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$tool" write "$work/data" "$entries"

best_seconds= best_line= best_rss=
for _ in 1 2 3; do
  line=$(/usr/bin/time -f '%M' -o "$work/rss" "$tool" read "$work/data")
  seconds=$(awk '{print $5}' <<<"$line")
  if [[ -z $best_seconds ]] || (( $(echo "$seconds < $best_seconds" | bc -l) )); then
    best_seconds=$seconds best_line=$line best_rss=$(cat "$work/rss")
  fi
done
verdict=$( (( $(echo "$best_seconds < 0.3" | bc -l) )) && echo "within" || echo "OVER")
printf 'history read   %s   peak RSS %.0f MB   (%s the 0.3 s target)\n' \
  "$best_line" "$(echo "$best_rss / 1024" | bc -l)" "$verdict"

answer=$("$tool" answer "$work/data")
answer_seconds=$(awk '{print $6}' <<<"$answer")
verdict=$( (( $(echo "$answer_seconds < 0.4" | bc -l) )) && echo "within" || echo "OVER")
printf 'history answer %s   (%s the 0.4 s target)\n' "$answer" "$verdict"
