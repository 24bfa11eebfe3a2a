#!/usr/bin/env bash
# Times the HTTP engine (tdm-fetch) against aria2c, axel and curl, all in one run against one
# nginx on 127.0.0.1, and prints wall time, time to last byte, CPU time (user + sys) and peak RSS
# with our ratios to each peer. Not a test: nothing here fails on a number.
#
#   BUILD_DIR=build-bench bench/http_bench.sh        (scripts/bench.sh builds and calls it)
#
# BENCH_DIR chooses the work folder (default: a new one under /tmp; it needs about 4 GiB).
# Time to last byte: for tdm-fetch the moment the last body byte was written to its part file
# (before the merge and the final flush); the peers write straight into the final file, so for
# them it is their wall time.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
fetch=$build/bench/tdm-fetch
[[ -x $fetch ]] || { echo "tdm-fetch not found at $fetch (build the tdm-fetch target)" >&2; exit 1; }
source "$here/bench/nginx_peer.sh"
require_programs nginx aria2c axel curl openssl
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (Debian package: time)" >&2; exit 1; }

work=${BENCH_DIR:-$(mktemp -d /tmp/tdm-bench.XXXXXX)}
mkdir -p "$work/www" "$work/out"
chmod 755 "$work" "$work/www"
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work/out"
}
trap cleanup EXIT

echo "== preparing files in $work" >&2
make_file() {  # name, MiB
  [[ -f $work/www/$1 && $(stat -c %s "$work/www/$1") == $(( $2 * 1048576 )) ]] && return
  head -c $(( $2 * 1048576 )) /dev/urandom > "$work/www/$1"
}
make_file 1g.bin 1024
make_file 256m.bin 256
chmod 644 "$work/www/"*.bin

# A CA of our own and a certificate for localhost, for HTTPS with HTTP/2.
ca=$work/ca.pem
if [[ ! -f $work/server.pem ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
    -out "$ca" -days 2 -subj "/CN=Tovrin bench CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" \
    -out "$work/server.csr" -subj /CN=localhost 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$work/ext.cnf"
  openssl x509 -req -in "$work/server.csr" -CA "$ca" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/server.pem" -days 2 -extfile "$work/ext.cnf" 2>/dev/null
fi
export SSL_CERT_FILE=$ca

plain=$(free_port); limited=$(free_port); tls=$(free_port)
start_nginx "$work/nginx" "http://127.0.0.1:$plain/" "
  server { listen 127.0.0.1:$plain; root $work/www; }
  server { listen 127.0.0.1:$limited; root $work/www; location / { limit_rate 4m; } }
  server { listen 127.0.0.1:$tls ssl http2; root $work/www;
           ssl_certificate $work/server.pem; ssl_certificate_key $work/server.key; }"

# run LABEL OUTFILE COMMAND... -> result[LABEL]="wall ttlb cpu rss" of the median run (by wall
# time) of $repeat runs; the output is removed and the disk synced before each run.
declare -A result
repeat=1
run() {
  local key=$1 out=$2; shift 2
  local log=$work/run.log samples=()
  for _ in $(seq "$repeat"); do
    rm -f "$out" "$out".part* "$out".tovrin.json "$out".aria2 "$out".st
    sync
    if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$log" 2>&1; then
      echo "!! $key failed:" >&2; tail -5 "$log" >&2; result[$key]="- - - -"; return
    fi
    read -r wall user sys rss < "$work/time.txt"
    local ttlb=$wall
    if grep -q '^last-byte-seconds:' "$log"; then
      ttlb=$(awk '/^last-byte-seconds:/ {print $2}' "$log")
    fi
    samples+=("$wall $ttlb $(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}') $(( rss / 1024 ))")
  done
  result[$key]=$(printf '%s\n' "${samples[@]}" | sort -n | sed -n "$(( (${#samples[@]} + 1) / 2 ))p")
  read -r wall ttlb cpu rss <<< "${result[$key]}"
  echo "   $key: wall $wall s, last byte $ttlb s, cpu $cpu s, rss $rss MiB" >&2
}
check() {  # LABEL OUT SOURCE: our output must be the source, byte for byte
  cmp -s "$2" "$3" || echo "!! $1: output differs from the source" >&2
}

scenario() {  # NAME URL SOURCE SEGMENTS CONNECTIONS
  local name=$1 url=$2 source=$3 segments=$4 connections=$5 out=$work/out/file
  echo "== $name" >&2
  run "$name/tdm" "$out" "$fetch" "$url" "$out" --segments "$segments" --connections "$connections"
  check "$name/tdm" "$out" "$source"
  # The peers get the same connections and pieces as we do.
  run "$name/aria2c" "$out" aria2c -x"$connections" -s"$segments" -k1M --dir="$work/out" --out=file \
    --allow-overwrite=true --auto-file-renaming=false --console-log-level=error \
    --summary-interval=0 --ca-certificate="$ca" "$url"
  # axel cannot be given a CA file and refuses the test certificate's host name: for HTTPS it
  # runs without verification.
  local insecure=(); [[ $url == https:* ]] && insecure=(--insecure)
  run "$name/axel" "$out" axel -n "$connections" -q "${insecure[@]}" -o "$out" "$url"
  run "$name/curl" "$out" curl -sS --cacert "$ca" -o "$out" "$url"
}

# The unlimited 1 GiB runs are short and noisy (disk write-back): median of three.
repeat=3
scenario "1: 1 GiB, 16 segments, 16 connections" "http://127.0.0.1:$plain/1g.bin" \
  "$work/www/1g.bin" 16 16
repeat=1
scenario "2: 256 MiB, limit 4m per connection, 16/16" "http://127.0.0.1:$limited/256m.bin" \
  "$work/www/256m.bin" 16 16
scenario "3: 256 MiB, limit 4m per connection, 16 segments/4 connections" \
  "http://127.0.0.1:$limited/256m.bin" "$work/www/256m.bin" 16 4
repeat=3
scenario "4: 1 GiB over HTTPS with HTTP/2, 16/16" "https://localhost:$tls/1g.bin" \
  "$work/www/1g.bin" 16 16

# The merge against cat on the same 16 parts of 64 MiB, both flushed to disk at the end.
echo "== merge of 16 parts of 1 GiB against cat" >&2
parts=$work/out/merge.bin
for i in $(seq 0 15); do
  dd if="$work/www/1g.bin" of="$parts.part$i" bs=1M skip=$(( i * 64 )) count=64 status=none
done
sync
start=$(date +%s.%N)
cat $(for i in $(seq 0 15); do echo "$parts.part$i"; done) > "$work/out/cat.bin"
sync "$work/out/cat.bin"
cat_seconds=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.3f", e - s}')
rm -f "$work/out/cat.bin"; sync
/usr/bin/time -f "%U %S" -o "$work/time.txt" "$fetch" --merge "$parts" 16 > /dev/null 2> "$work/merge.log"
merge_seconds=$(awk '/^merge-seconds:/ {print $2}' "$work/merge.log")
merge_cpu=$(awk '{printf "%.2f", $1 + $2}' "$work/time.txt")
check merge "$parts" "$work/www/1g.bin"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
echo
echo "HTTP engine benchmark ($(nproc) CPUs; nginx 127.0.0.1; 1 GiB runs: median of 3)"
for name in "1: 1 GiB, 16 segments, 16 connections" "2: 256 MiB, limit 4m per connection, 16/16" \
    "3: 256 MiB, limit 4m per connection, 16 segments/4 connections" \
    "4: 1 GiB over HTTPS with HTTP/2, 16/16"; do
  echo
  echo "Scenario $name"
  printf "  %-8s %9s %11s %9s %9s\n" tool "wall s" "last byte s" "cpu s" "rss MiB"
  for tool in tdm aria2c axel curl; do
    read -r w t c r <<< "${result[$name/$tool]}"
    printf "  %-8s %9s %11s %9s %9s\n" "$tool" "$w" "$t" "$c" "$r"
  done
  read -r w t c r <<< "${result[$name/tdm]}"
  for tool in aria2c axel curl; do
    read -r pw pt pc pr <<< "${result[$name/$tool]}"
    printf "  tdm/%-6s wall %s, last byte %s, cpu %s, rss %s\n" "$tool" "$(ratio "$w" "$pw")" \
      "$(ratio "$t" "$pt")" "$(ratio "$c" "$pc")" "$(ratio "$r" "$pr")"
  done
  if [[ $name == 2:* ]]; then
    ideal=$(awk 'BEGIN {printf "%.2f", 268435456 / (16 * 4194304)}')
    echo "  ideal (size / (16 x 4 MiB/s)) $ideal s; tdm wall / ideal $(ratio "$w" "$ideal")"
  fi
done
echo
echo "Merge of 16 x 64 MiB: tdm $merge_seconds s, cat + sync $cat_seconds s," \
  "ratio $(ratio "$merge_seconds" "$cat_seconds"); the merge with its flush used $merge_cpu s CPU"
