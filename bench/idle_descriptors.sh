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
for program in nginx curl python3; do
  command -v "$program" >/dev/null || [[ -x /usr/sbin/$program ]] ||
    { echo "$program is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/tdm-idle-descriptors.XXXXXX)
mkdir -p "$work/www" "$work/nginx" "$work/home"
chmod 755 "$work" "$work/www"
nginx_pid=
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

head -c 16384 /dev/urandom > "$work/www/small.bin"
head -c $(( 8 * 1048576 )) /dev/urandom > "$work/www/big.bin"
chmod 644 "$work/www/"*.bin

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
n=$work/nginx
cat > "$n/nginx.conf" <<EOF
daemon off; master_process on; worker_processes 2; user root;
pid $n/nginx.pid; error_log $n/error.log warn;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
  access_log off; sendfile on; keepalive_requests 100000;
  default_type application/octet-stream;
  client_body_temp_path $n/cb; proxy_temp_path $n/p; fastcgi_temp_path $n/f;
  uwsgi_temp_path $n/u; scgi_temp_path $n/s;
  server {
    listen 127.0.0.1:$port; root $work/www;
    location /slow/ { alias $work/www/; limit_rate 64k; }
  }
}
EOF
"$nginx_bin" -c "$n/nginx.conf" -p "$n" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/small.bin" && break; sleep 0.05; done

python3 "$here/bench/idle_descriptors.py" "$commands" "$work/home" "http://127.0.0.1:$port" \
  "${1:-900}" "${2:-100}"
