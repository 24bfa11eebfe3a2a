#!/usr/bin/env bash
# The descriptors tdm-commands holds with idle downloads listed, each in a folder of its own
# (bench/idle_descriptors.py tells the steps): with none listed, with COMPLETED completed and
# PAUSED paused ones listed (1,000 by default), and after a restart with them listed. Counted in
# /proc/PID/fd, against one nginx on 127.0.0.1. Not a test: nothing here fails on a number.
#
#   BUILD_DIR=build bench/idle_descriptors.sh [COMPLETED [PAUSED]]    (default 900 100)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
commands=$build/bench/tdm-commands
[[ -x $commands ]] || { echo "tdm-commands not found at $commands (build its target)" >&2; exit 1; }
source "$here/bench/nginx_peer.sh"
require_programs nginx curl python3

work=$(mktemp -d /tmp/tdm-idle-descriptors.XXXXXX)
mkdir -p "$work/www" "$work/nginx" "$work/home"
chmod 755 "$work" "$work/www"
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

head -c 16384 /dev/urandom > "$work/www/small.bin"
head -c $(( 8 * 1048576 )) /dev/urandom > "$work/www/big.bin"
chmod 644 "$work/www/"*.bin

port=$(free_port)
start_nginx "$work/nginx" "http://127.0.0.1:$port/small.bin" "  server {
    listen 127.0.0.1:$port; root $work/www;
    location /slow/ { alias $work/www/; limit_rate 64k; }
  }"

python3 "$here/bench/idle_descriptors.py" "$commands" "$work/home" "http://127.0.0.1:$port" \
  "${1:-900}" "${2:-100}"
