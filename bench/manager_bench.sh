#!/usr/bin/env bash
# Times the download manager through tdm-commands, all in one run against one nginx on 127.0.0.1:
#   1. 100 downloads of 16 MiB (4 segments, 4 connections) started at once, against
#      aria2c -j100 -x4 -s4 -k1M -i LIST on the same files: wall time until the last is complete,
#      CPU (user + sys), peak RSS and peak thread count;
#   2. get_state with 1000 downloads restored from 1000 record files: time from the start of the
#      process until all are listed, and the round trip of one call;
#   3. 100 downloads kept running (slow server): updates sent per second and the CPU that the
#      progress tickers cost (their share of perf samples times the process's CPU).
# Not a test: nothing here fails on a number.
#
#   BUILD_DIR=build-bench bench/manager_bench.sh        (scripts/bench.sh builds and calls it)
#
# BENCH_DIR chooses the work folder (default: a new one under /tmp; it needs about 2 GiB).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
commands=$build/bench/tdm-commands
[[ -x $commands ]] || { echo "tdm-commands not found at $commands (build its target)" >&2; exit 1; }
source "$here/bench/nginx_peer.sh"
require_programs nginx aria2c curl perf python3
driver="python3 $here/bench/manager_bench.py"

work=${BENCH_DIR:-$(mktemp -d /tmp/tdm-manager-bench.XXXXXX)}
mkdir -p "$work/www" "$work/nginx"
chmod 755 "$work" "$work/www"
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work/home"* "$work/aria2c" "$work/perf.data"*
}
trap cleanup EXIT

echo "== preparing 100 files of 16 MiB in $work" >&2
[[ -f $work/www/f000.bin ]] || head -c $(( 16 * 1048576 )) /dev/urandom > "$work/www/f000.bin"
for i in $(seq -w 1 99); do
  [[ -e $work/www/f0$i.bin ]] || ln "$work/www/f000.bin" "$work/www/f0$i.bin"
done
chmod 644 "$work/www/f000.bin"

plain=$(free_port); slow=$(free_port)
start_nginx "$work/nginx" "http://127.0.0.1:$plain/" "  server { listen 127.0.0.1:$plain; root $work/www; }
  server { listen 127.0.0.1:$slow; root $work/www; location / { limit_rate 128k; } }"
for i in $(seq -w 0 99); do echo "http://127.0.0.1:$plain/f0$i.bin"; done > "$work/list.txt"
for i in $(seq -w 0 99); do echo "http://127.0.0.1:$slow/f0$i.bin"; done > "$work/slow-list.txt"

declare -A r
collect() {  # PREFIX: reads "key: value" lines into r[PREFIX/key]
  while IFS=': ' read -r key value; do r[$1/$key]=$value; done
}

echo "== 1: 100 x 16 MiB, tdm-commands" >&2
rm -rf "$work/home1"; mkdir -p "$work/home1"; sync
collect tdm < <($driver downloads "$commands" "$work/home1" "$work/list.txt")
cmp -s "$work/home1/Downloads/f042.bin" "$work/www/f042.bin" ||
  echo "!! tdm: f042.bin differs from the source" >&2
rm -rf "$work/home1"; sync
echo "== 1: 100 x 16 MiB, aria2c" >&2
mkdir -p "$work/aria2c"
collect aria2c < <($driver aria2c "$work/aria2c" "$work/list.txt")
rm -rf "$work/aria2c"; sync

echo "== 2: get_state with 1000 restored downloads" >&2
rm -rf "$work/home2"; mkdir -p "$work/home2"
collect state < <($driver state "$commands" "$work/home2" 1000 "http://127.0.0.1:$plain/f000.bin")
rm -rf "$work/home2"

echo "== 3: updates with 100 running downloads" >&2
rm -rf "$work/home3"; mkdir -p "$work/home3"
collect events < <($driver events "$commands" "$work/home3" "$work/slow-list.txt" 5 \
  "$work/perf.data")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
echo
echo "Download manager benchmark ($(nproc) CPUs; nginx 127.0.0.1; through tdm-commands)"
echo
echo "1: 100 downloads of 16 MiB, 4 segments, 4 connections, started at once"
printf "  %-8s %9s %9s %9s %9s\n" tool "wall s" "cpu s" "rss MiB" threads
for tool in tdm aria2c; do
  printf "  %-8s %9s %9s %9.1f %9s\n" "$tool" "${r[$tool/wall]}" "${r[$tool/cpu]}" \
    "${r[$tool/rss_mib]}" "${r[$tool/threads]}"
done
echo "  tdm/aria2c wall $(ratio "${r[tdm/wall]}" "${r[aria2c/wall]}") (target <= 1)," \
  "cpu $(ratio "${r[tdm/cpu]}" "${r[aria2c/cpu]}") (target <= 0.8)," \
  "rss $(ratio "${r[tdm/rss_mib]}" "${r[aria2c/rss_mib]}") (target <= 1)"
echo
echo "2: get_state with 1000 downloads restored from record files"
echo "  start to all restored ${r[state/restore_seconds]} s (target < 1 s)"
echo "  one call, round trip through the pipe: median ${r[state/get_state_median_ms]} ms" \
  "(target < 5 ms), p95 ${r[state/get_state_p95_ms]} ms; reply ${r[state/reply_bytes]} bytes"
echo "  CPU of tdm-commands per call ${r[state/get_state_cpu_ms]} ms; a command with an empty" \
  "answer, same road: median ${r[state/empty_command_median_ms]} ms"
echo
echo "3: 100 downloads running (128 KiB/s per connection), 5 s windows"
echo "  updates sent ${r[events/updates_per_second]} per second" \
  "(downloads that ended meanwhile: ${r[events/ended_before_the_end]})"
echo "  process CPU ${r[events/process_cores]} cores; tickers ${r[events/ticker_share]} of the" \
  "samples = ${r[events/ticker_cores]} cores, ${r[events/ticker_us_per_update]} us per update"
