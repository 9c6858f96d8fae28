#!/usr/bin/env bash
# HTTP throughput and latency of pin-node against nginx serving the same bytes.
#
# Runs pin-node (support_cyfs false) and nginx (2 workers) side by side on loopback, then wrk at
# 1, 64 and 256 connections on GET /ping and POST /pin/photos/2024?id=7, alternating node and
# nginx runs. Prints req/s, p50 and p99 for both, the server's CPU time per request (user +
# system; steadier than req/s on a shared machine) and the node/nginx ratios.
#
# Environment: BENCH_SECONDS (per run, default 3), BENCH_ROUNDS (alternating pairs, default 2;
# the best req/s of each side is kept), PIN_BENCH_BUILD (Release build dir, default
# build-release), PIN_BENCH_NO_BUILD=1 to use the binary as it is, PIN_BENCH_OTHER_NODE (path of
# a second pin-node binary, for example another build of a change: it runs in the same rounds,
# under the same load, and gets rows of its own marked "other").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_PER_RUN=${BENCH_SECONDS:-3}
ROUNDS=${BENCH_ROUNDS:-2}
BUILD=${PIN_BENCH_BUILD:-build-release}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

if [[ "${PIN_BENCH_NO_BUILD:-0}" != 1 ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD" --target pin-node >/dev/null
fi
NODE_BIN=$ROOT/$BUILD/bin/pin-node
[[ -x $NODE_BIN ]] || { echo "bench: $NODE_BIN not built"; exit 1; }

OTHER_BIN=${PIN_BENCH_OTHER_NODE:-}
[[ -z $OTHER_BIN || -x $OTHER_BIN ]] || { echo "bench: $OTHER_BIN is not executable"; exit 1; }

WORK=$(mktemp -d /tmp/pin_bench.XXXXXX)
NODE_PID=""
OTHER_PID=""
NGINX_PID=""
cleanup() {
  [[ -n $NODE_PID ]] && kill "$NODE_PID" 2>/dev/null || true
  [[ -n $OTHER_PID ]] && kill "$OTHER_PID" 2>/dev/null || true
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "bench: nothing listens on port $1"
  exit 1
}

# --- pin-node -----------------------------------------------------------------------------
# start_node <dir> <port> <binary>: starts a node in the background; its pid is in $!.
start_node() {
  mkdir -p "$1"
  cat >"$1/config.toml" <<TOML
device_id = "1234"
owner_id = "1234"
bind_address = "127.0.0.1:$2"
prox_endpoint = "127.0.0.1:9090"
mount_point = "/tmp/ppp"
support_cyfs = false
people_id = "5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj"
server_tls = true
timeout = 15
TOML
  (cd "$1" && exec "$3" >stdout 2>stderr) &
}
NODE_PORT=$(free_port)
start_node "$WORK/node" "$NODE_PORT" "$NODE_BIN"
NODE_PID=$!
wait_port "$NODE_PORT"
if [[ -n $OTHER_BIN ]]; then
  OTHER_PORT=$(free_port)
  start_node "$WORK/other" "$OTHER_PORT" "$OTHER_BIN"
  OTHER_PID=$!
  wait_port "$OTHER_PORT"
fi

# --- nginx with the node's replies as fixed bodies ----------------------------------------
PING_BODY=$(curl -s "http://127.0.0.1:$NODE_PORT/ping")
PIN_BODY=$(curl -s -X POST "http://127.0.0.1:$NODE_PORT/pin/photos/2024?id=7")
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/tmp"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /ping { default_type application/json; return 200 '$PING_BODY'; }
    location /pin/ { default_type json; return 200 '$PIN_BODY'; }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
wait_port "$NGINX_PORT"

cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
LUA

# --- measurements -------------------------------------------------------------------------
# CPU time (user + system, in clock ticks) used so far by the given processes.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
TICKS=$(getconf CLK_TCK)

# Prints "req_per_s p50_us p99_us cpu_us_per_req" for one wrk run against the server whose
# processes are listed after the script.
measure() {
  local port=$1 path=$2 conns=$3 script=$4
  shift 4
  local threads=2
  ((conns < 2)) && threads=1
  local args=(-t"$threads" -c"$conns" -d"${SECONDS_PER_RUN}s" --latency)
  [[ -n $script ]] && args+=(-s "$script")
  local before after
  before=$(cpu_ticks "$@")
  local out
  out=$(wrk "${args[@]}" "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$@")
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$TICKS" -v secs="$SECONDS_PER_RUN" '
    function us(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v + 0 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v * 1000 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000000 }
      return v + 0
    }
    $1 == "50%" { p50 = us($2) }
    $1 == "99%" { p99 = us($2) }
    $1 == "Requests/sec:" { rps = $2 }
    END {
      cpu = rps > 0 ? ticks / hz * 1000000 / (rps * secs) : 0
      printf "%.0f %.0f %.0f %.1f\n", rps, p50, p99, cpu
    }'
}

# print_row <label> <conns> "<node figures>" "<nginx figures>": one table row with the ratios.
print_row() {
  local ratios rps_x p99_x cpu_x
  ratios=$(awk -v n="$3" -v g="$4" 'BEGIN {
    split(n, a, " "); split(g, b, " ")
    printf "%.2f %.2f %.2f", b[1] ? a[1] / b[1] : 0, b[3] ? a[3] / b[3] : 0, b[4] ? a[4] / b[4] : 0
  }')
  read -r rps_x p99_x cpu_x <<<"$ratios"
  # shellcheck disable=SC2086 # the figures are words on purpose
  printf "%-36s %5d | %9d %7d %7d %6s | %9d %7d %7d %6s | %6s %6s %6s\n" "$1" "$2" \
    $3 $4 "$rps_x" "$p99_x" "$cpu_x"
}

echo "pin-node vs nginx (2 workers), ${SECONDS_PER_RUN}s per run, best of $ROUNDS alternating pairs"
if [[ -n $OTHER_BIN ]]; then echo "other: $OTHER_BIN (measured in the same rounds)"; fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
NGINX_PIDS=("$NGINX_PID" $(pgrep -P "$NGINX_PID"))
printf "%-36s %5s | %9s %7s %7s %6s | %9s %7s %7s %6s | %6s %6s %6s\n" endpoint conns \
  "node rps" "p50 us" "p99 us" "cpu us" "nginx rps" "p50 us" "p99 us" "cpu us" \
  "rps x" "p99 x" "cpu x"
for endpoint in "GET /ping" "POST /pin/photos/2024?id=7"; do
  path=${endpoint#* }
  script=""
  [[ $endpoint == POST* ]] && script=$WORK/post.lua
  for conns in 1 64 256; do
    best_node=(0 0 0 0)
    best_other=(0 0 0 0)
    best_nginx=(0 0 0 0)
    for ((round = 0; round < ROUNDS; round++)); do
      read -r -a n < <(measure "$NODE_PORT" "$path" "$conns" "$script" "$NODE_PID")
      if [[ -n $OTHER_BIN ]]; then
        read -r -a o < <(measure "$OTHER_PORT" "$path" "$conns" "$script" "$OTHER_PID")
        ((o[0] > best_other[0])) && best_other=("${o[@]}")
      fi
      read -r -a g < <(measure "$NGINX_PORT" "$path" "$conns" "$script" "${NGINX_PIDS[@]}")
      ((n[0] > best_node[0])) && best_node=("${n[@]}")
      ((g[0] > best_nginx[0])) && best_nginx=("${g[@]}")
    done
    print_row "$endpoint" "$conns" "${best_node[*]}" "${best_nginx[*]}"
    if [[ -n $OTHER_BIN ]]; then
      print_row "$endpoint (other)" "$conns" "${best_other[*]}" "${best_nginx[*]}"
    fi
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
