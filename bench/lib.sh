# Helpers shared by the benchmark scripts; sourced, not run.

# A free TCP port on loopback.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# True once something answers HTTP on the loopback port.
listening() { curl -s -o /dev/null "http://127.0.0.1:$1/"; }

# wait_for <seconds> <command...>: runs the command every 50 ms until it succeeds; ends the
# script when it has not within the time.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 20))); do
    "$@" && return 0
    sleep 0.05
  done
  echo "bench: timed out waiting for: $*"
  exit 1
}

# write_nginx_conf <dir> <port> <locations>: the reference server's configuration in
# <dir>/nginx.conf: 2 workers, no access log, kept-alive connections without a request limit,
# its temporary files in <dir>/tmp, the given location blocks on 127.0.0.1:<port>. Start it with
# `nginx -p <dir> -c <dir>/nginx.conf`.
write_nginx_conf() {
  mkdir -p "$1/tmp"
  cat >"$1/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $1/tmp/body;
  proxy_temp_path $1/tmp/proxy;
  fastcgi_temp_path $1/tmp/fastcgi;
  uwsgi_temp_path $1/tmp/uwsgi;
  scgi_temp_path $1/tmp/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$2;
$3
  }
}
CONF
}
