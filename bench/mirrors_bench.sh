#!/usr/bin/env bash
# Mirrors of one file behind a round-robin balancer (tdm-balancer hands each connection to the
# next mirror, as haproxy or an nginx upstream does): tdm-fetch --segments 8 --connections 8
# against aria2c -x8 -s8 on the same set-up in the same run. Prints, per set-up and program,
# whether the result equals the source (cmp), the wall time, whether tdm-fetch kept its segments
# or went on as one stream, and our time as a ratio of aria2c's. Not a test: nothing here fails
# on a number.
#
#   BUILD_DIR=build bench/mirrors_bench.sh   (MIB=64: file size; RATE=4000000: bytes/s per
#                                              connection in the limited round)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
fetch=$build/bench/tdm-fetch
balancer=$build/bench/tdm-balancer
for tool in "$fetch" "$balancer"; do
  [[ -x $tool ]] || { echo "$tool not found (build the tdm-fetch and tdm-balancer targets)" >&2; exit 1; }
done
for program in busybox aria2c cmp; do
  command -v "$program" >/dev/null || { echo "$program is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
mib=${MIB:-64}

work=$(mktemp -d /tmp/tdm-mirrors.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return; sleep 0.05; done; return 1; }

head -c $(( mib * 1048576 )) /dev/urandom > "$work/source.bin"
# Two mirrors of the same bytes; $1 and $2 are their modification times.
mirrors() {
  mkdir -p "$work/m1" "$work/m2"
  chmod 755 "$work/m1" "$work/m2"
  cp "$work/source.bin" "$work/m1/f.bin"; cp "$work/source.bin" "$work/m2/f.bin"
  chmod 644 "$work/m1/f.bin" "$work/m2/f.bin"
  touch -d "$1" "$work/m1/f.bin"; touch -d "$2" "$work/m2/f.bin"
}
# Each starter leaves the new server's port in $port (a server started inside $(...) would keep
# the substitution open).
start_busybox() {  # folder
  port=$(free_port)
  busybox httpd -f -p "127.0.0.1:$port" -h "$1" >/dev/null 2>&1 & pids+=($!)
  wait_port "$port"
}
start_nginx() {  # folder, extra directives
  local dir; port=$(free_port); dir=$(mktemp -d "$work/nginx.XXXXXX")
  cat > "$dir/nginx.conf" <<CONF
daemon off; master_process off; user root; pid $dir/nginx.pid; error_log $dir/error.log warn;
events { worker_connections 256; }
http { access_log off; server { listen 127.0.0.1:$port; root $1; $2 } }
CONF
  "$nginx_bin" -c "$dir/nginx.conf" -p "$dir" >/dev/null 2>&1 & pids+=($!)
  wait_port "$port"
}
start_balancer() {  # backend ports; $rate (bytes/s per connection) when set
  port=$(free_port)
  "$balancer" ${rate:+--rate "$rate"} "$port" "$@" >/dev/null 2>&1 & pids+=($!)
  wait_port "$port"
}
now() { date +%s.%N; }

printf '%-66s %-8s %-6s %9s %-11s %s\n' set-up program cmp seconds layout ratio
measure() {  # name, url
  local out=$work/out t0 t1 ours theirs layout same
  rm -rf "$out"; mkdir -p "$out"
  t0=$(now)
  "$fetch" "$2" "$out/tdm.bin" --segments 8 --connections 8 >"$out/tdm.result" 2>"$out/tdm.log" || true
  t1=$(now)
  ours=$(echo "$t1 - $t0" | bc)
  layout=$(grep -q '^one-stream: yes' "$out/tdm.log" && echo one-stream || echo segmented)
  same=$(cmp -s "$out/tdm.bin" "$work/source.bin" && echo same || echo DIFF:$(head -c 80 "$out/tdm.result"))
  printf '%-66s %-8s %-6s %9.2f %-11s\n' "$1" tdm-fetch "$same" "$ours" "$layout"
  t0=$(now)
  aria2c -q -x8 -s8 -k1M --allow-overwrite=true --auto-file-renaming=false -d "$out" -o aria.bin "$2" || true
  t1=$(now)
  theirs=$(echo "$t1 - $t0" | bc)
  same=$(cmp -s "$out/aria.bin" "$work/source.bin" && echo same || echo DIFF)
  printf '%-66s %-8s %-6s %9.2f %-11s %.2f\n' "$1" aria2c "$same" "$theirs" "" "$(echo "$ours / $theirs" | bc -l)"
}

mirrors "2024-01-01 00:00:00" "2024-06-01 00:00:00"
start_busybox "$work/m1"; b1=$port
start_busybox "$work/m2"; b2=$port
start_nginx "$work/m1" "etag off;"; n1=$port
start_nginx "$work/m2" "etag off;"; n2=$port
start_nginx "$work/m1" ""; n3=$port
start_nginx "$work/m2" ""; n4=$port
# Unlimited on loopback, then with each connection held to RATE bytes/s (default 4 MB/s), where
# one stream instead of eight connections shows.
for rate in "" "${RATE:-4000000}"; do
  suffix=${rate:+", $((rate / 1000000)) MB/s per connection"}
  touch -d "2024-06-01 00:00:00" "$work/m2/f.bin"
  start_balancer "$b1" "$b2"; lb=$port
  measure "busybox x2, ETag and Last-Modified differ$suffix" "http://127.0.0.1:$lb/f.bin"
  # The same mtime to the second gives both mirrors the same validators: the plain case.
  touch -d "2024-01-01 00:00:00" "$work/m2/f.bin"
  measure "busybox x2, same validators$suffix" "http://127.0.0.1:$lb/f.bin"
  touch -d "2024-06-01 00:00:00" "$work/m2/f.bin"
  # nginx without ETag: only Last-Modified differs (nginx answers a stale If-Range with 200).
  start_balancer "$n1" "$n2"; lb=$port
  measure "nginx x2, only Last-Modified differs$suffix" "http://127.0.0.1:$lb/f.bin"
  start_balancer "$n3" "$n4"; lb=$port
  measure "nginx x2, ETag and Last-Modified differ$suffix" "http://127.0.0.1:$lb/f.bin"
done
