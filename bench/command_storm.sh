#!/usr/bin/env bash
# A command storm: random bursts of start/pause/resume/cancel/remove/clear against one nginx on
# 127.0.0.1 through tdm-commands for SECONDS (default 60), then checks every completed file byte
# for byte against its source and every record and sidecar on disk against get_state, before and
# after a restart (bench/command_storm.py tells the details). Prints what it found and exits 1
# when anything was found. Not a test, and not run by scripts/bench.sh.
#
#   BUILD_DIR=build bench/command_storm.sh [SECONDS] [SEED]
#   BUILD_DIR=build bench/command_storm.sh 300            five minutes
#
# STORM_DIR chooses the work folder (default: a new one under /tmp, removed at the end unless
# something was found; it takes about 2 GiB a minute). Every finding in full goes to findings.txt
# there.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
commands=$build/bench/tdm-commands
[[ -x $commands ]] || { echo "tdm-commands not found at $commands (build its target)" >&2; exit 1; }
source "$here/bench/nginx_peer.sh"
require_programs nginx curl python3
seconds=${1:-60}
seed=${2:-$RANDOM}

work=${STORM_DIR:-$(mktemp -d /tmp/tdm-command-storm.XXXXXX)}
mkdir -p "$work/www/a" "$work/www/b" "$work/www/c" "$work/nginx" "$work/home"
chmod 755 "$work" "$work/www" "$work/www/a" "$work/www/b" "$work/www/c"
status=1
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  if [[ $status -eq 0 && -z ${STORM_DIR:-} ]]; then rm -rf "$work"; else echo "work folder: $work" >&2; fi
}
trap cleanup EXIT

# The same name with different bytes in three folders, so that automatic names collide.
make_file() { [[ -f $1 ]] || head -c "$2" /dev/urandom > "$1"; chmod 644 "$1"; }
make_file "$work/www/a/data.bin" $(( 3 * 1048576 ))
make_file "$work/www/b/data.bin" $(( 5 * 1048576 + 123 ))
make_file "$work/www/c/data.bin" 65536
make_file "$work/www/big.bin" $(( 12 * 1048576 ))
make_file "$work/www/small.bin" 262144
make_file "$work/www/empty.bin" 0

port=$(free_port)
start_nginx "$work/nginx" "http://127.0.0.1:$port/small.bin" "  server {
    listen 127.0.0.1:$port; root $work/www;
    location /slow/ { alias $work/www/; limit_rate 1m; }
  }"

set +e
python3 "$here/bench/command_storm.py" "$commands" "$work/home" "$work/www" \
  "http://127.0.0.1:$port" "$seconds" "$seed"
status=$?
set -e
exit $status
