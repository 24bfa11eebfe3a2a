# The one nginx on 127.0.0.1 that the benchmark scripts run against; sourced by them.
#
#   require_programs PROGRAM...   stops the script, naming the first program missing
#   free_port                     prints a free TCP port on 127.0.0.1
#   start_nginx DIR URL SERVERS   writes DIR/nginx.conf around the server blocks SERVERS, starts
#                                 nginx in the background (its process id in nginx_pid) and waits
#                                 until URL answers; the caller stops it
# shellcheck shell=bash

require_programs() {
  local program
  for program in "$@"; do
    command -v "$program" >/dev/null || [[ -x /usr/sbin/$program ]] ||
      { echo "$program is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

nginx_pid=
start_nginx() {
  local n=$1 url=$2 servers=$3
  mkdir -p "$n"
  cat > "$n/nginx.conf" <<CONF
daemon off; master_process on; worker_processes 2; user root;
pid $n/nginx.pid; error_log $n/error.log warn;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;
  default_type application/octet-stream;
  client_body_temp_path $n/cb; proxy_temp_path $n/p; fastcgi_temp_path $n/f;
  uwsgi_temp_path $n/u; scgi_temp_path $n/s;
$servers
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -c "$n/nginx.conf" -p "$n" &
  nginx_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "$url" && return 0; sleep 0.05; done
  echo "nginx did not answer at $url (see $n/error.log)" >&2
  return 1
}
