#!/usr/bin/env bash
# Times the program's file digest against coreutils' sha256sum on the same 1 GiB file.
# Usage: bench/sha256_bench.sh [BUILD_DIR]   (prints best-of-3 wall times and the ratio)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-${BUILD_DIR:-$root/build}}"
tool="$build/bench/sha256-bench"
[ -x "$tool" ] || cmake --build "$build" --target sha256-bench >/dev/null

work="${BENCH_DIR:-/tmp/tdm-bench}"
mkdir -p "$work"
file="$work/digest-1g.bin"
if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne 1073741824 ]; then
  head -c 1073741824 /dev/urandom >"$file"
fi
cat "$file" >/dev/null  # both runs read from the page cache

best() {  # best wall time in seconds of three runs of "$@"
  local best_time=""
  for _ in 1 2 3; do
    local start end t
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best_time" ] || [ "$(echo "$t < $best_time" | bc -l)" = 1 ]; then best_time=$t; fi
  done
  echo "$best_time"
}

[ "$("$tool" "$file" | cut -d' ' -f1)" = "$(sha256sum "$file" | cut -d' ' -f1)" ] || {
  echo "digest mismatch" >&2
  exit 1
}
ours=$(best "$tool" "$file")
peer=$(best sha256sum "$file")
printf 'sha256 of 1 GiB   ours %.3f s   sha256sum %.3f s   ratio %.2f\n' \
  "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"
