#!/usr/bin/env bash
# HTTP throughput and latency of pin-node against nginx serving the same bytes.
#
# Runs pin-node (support_cyfs false) and nginx (2 workers) side by side on loopback, then wrk
# (at 64 connections by default) on GET /ping and POST /pin/photos/2024?id=7, alternating node and
# nginx runs. Prints req/s, p50 and p99 for both, the server's CPU time per request (user +
# system; steadier than req/s on a shared machine) and the node/nginx ratios.
#
# Then acknowledged durable pins: a node with support_cyfs true, no object stack behind it (so
# every pin stays queued) and its journal on disk with the default sync ("full": each commit
# flushed to the disk before its pins are acknowledged) takes POSTs of distinct pins, against
# nginx answering the same bytes; and a node with sync = "normal" (each commit written, the flush
# left to SQLite's checkpoints). The time one flush
# of the disk takes is measured and printed first: with "full", one commit (of every pin that
# arrived while the previous one was flushed) per flush bounds the rate at about
# connections / flush time.
#
# Then the same durable POSTs beside a flood of GET /pins?before=...&limit=1000 on
# BENCH_FLOOD_CONNS (default 16) more connections, against the same POSTs alone.
#
# Then access control: a node with a tokens file of one token (and protect_probes, so that
# GET /ping is checked too) against the node without one, the same requests (carrying the token)
# to both, in alternating runs; BENCH_AUTH=0 skips it.
#
# Each figure is the median of BENCH_ROUNDS alternating pairs of runs (node, nginx, node, ...),
# taken column by column, so that one run that met a burst of other load on the machine moves
# neither side.
#
# Environment: BENCH_SECONDS (per run, default 3), BENCH_ROUNDS (alternating pairs, default 5),
# BENCH_CONNS (connection counts, default "64"; "1 64 256" for the whole table, about three times
# as long), PIN_BENCH_BUILD (Release build dir, default
# build-release), PIN_BENCH_NO_BUILD=1 to use the binary as it is, PIN_BENCH_OTHER_NODE (path of
# a second pin-node binary, for example another build of a change: it runs in the same rounds,
# under the same load, and gets rows of its own marked "other").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_PER_RUN=${BENCH_SECONDS:-3}
ROUNDS=${BENCH_ROUNDS:-5}
CONNS=${BENCH_CONNS:-64}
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
AUTH_PID=""
DURABLE_PID=""
NORMAL_PID=""
OTHER_PID=""
NGINX_PID=""
cleanup() {
  [[ -n $NODE_PID ]] && kill "$NODE_PID" 2>/dev/null || true
  [[ -n $DURABLE_PID ]] && kill "$DURABLE_PID" 2>/dev/null || true
  [[ -n $NORMAL_PID ]] && kill "$NORMAL_PID" 2>/dev/null || true
  [[ -n $OTHER_PID ]] && kill "$OTHER_PID" 2>/dev/null || true
  [[ -n $AUTH_PID ]] && kill "$AUTH_PID" 2>/dev/null || true
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
source bench/lib.sh

# --- pin-node -----------------------------------------------------------------------------
# start_node <dir> <port> <binary> [support_cyfs] [[node] table]: starts a node in the
# background; its pid is in $!. Its journal is in <dir>/pin-node-state (the default state_dir),
# on disk.
start_node() {
  mkdir -p "$1"
  cat >"$1/config.toml" <<TOML
device_id = "1234"
owner_id = "1234"
bind_address = "127.0.0.1:$2"
prox_endpoint = "127.0.0.1:9090"
mount_point = "/tmp/ppp"
support_cyfs = ${4:-false}
people_id = "5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj"
server_tls = true
timeout = 15
${5:-}
TOML
  # No object stack listens on port 1: the worker's opens fail, so every pin stays queued.
  (cd "$1" && PIN_NODE_STACK_ENDPOINT=http://127.0.0.1:1 exec "$3" >stdout 2>stderr) &
}
NODE_PORT=$(free_port)
start_node "$WORK/node" "$NODE_PORT" "$NODE_BIN"
NODE_PID=$!
wait_for 10 listening "$NODE_PORT"
DURABLE_PORT=$(free_port)
# No limit on queued pins that the rounds could reach: a refused pin (503) costs far less than
# an accepted one and would count as a request all the same.
start_node "$WORK/durable" "$DURABLE_PORT" "$NODE_BIN" true $'[node]\nmax_queued = 1000000000'
DURABLE_PID=$!
wait_for 10 listening "$DURABLE_PORT"
NORMAL_PORT=$(free_port)
start_node "$WORK/normal" "$NORMAL_PORT" "$NODE_BIN" true $'[node]\nsync = "normal"\nmax_queued = 1000000000'
NORMAL_PID=$!
wait_for 10 listening "$NORMAL_PORT"
AUTH=${BENCH_AUTH:-1}
if [[ $AUTH == 1 ]]; then
  # The token is made by the node's own command, into the file the node will read.
  mkdir -p "$WORK/auth"
  printf '[node]\ntokens_file = "%s"\n' "$WORK/auth/tokens.toml" >"$WORK/auth-cli.toml"
  TOKEN=$("$NODE_BIN" token add bench --scope pin,read --config "$WORK/auth-cli.toml" 2>/dev/null)
  AUTH_PORT=$(free_port)
  start_node "$WORK/auth" "$AUTH_PORT" "$NODE_BIN" false \
    "$(printf '[node]\ntokens_file = "%s"\nprotect_probes = true' "$WORK/auth/tokens.toml")"
  AUTH_PID=$!
  wait_for 10 listening "$AUTH_PORT"
fi
if [[ -n $OTHER_BIN ]]; then
  OTHER_PORT=$(free_port)
  start_node "$WORK/other" "$OTHER_PORT" "$OTHER_BIN"
  OTHER_PID=$!
  wait_for 10 listening "$OTHER_PORT"
fi

# --- nginx with the node's replies as fixed bodies ----------------------------------------
PING_BODY=$(curl -s "http://127.0.0.1:$NODE_PORT/ping")
PIN_BODY=$(curl -s -X POST "http://127.0.0.1:$NODE_PORT/pin/photos/2024?id=7")
DURABLE_BODY=$(curl -s -X POST "http://127.0.0.1:$DURABLE_PORT/pin/d/photos?id=first")
[[ $DURABLE_BODY == *"now add pin into async task queue"* ]] ||
  { echo "bench: the durable node did not accept a pin: $DURABLE_BODY"; exit 1; }
NGINX_PORT=$(free_port)
write_nginx_conf "$WORK/nginx" "$NGINX_PORT" "\
    location = /ping { default_type application/json; return 200 '$PING_BODY'; }
    location /pin/ { default_type json; return 200 '$PIN_BODY'; }
    location /pin/d/ {
      default_type json;
      add_header location /pins/0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a;
      return 200 '$DURABLE_BODY';
    }"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
wait_for 10 listening "$NGINX_PORT"

cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
LUA
# A distinct pin per request (an identical one would only find the queued pin again): the id is
# made of a random prefix per thread and run, and a counter.
cat >"$WORK/distinct.lua" <<'LUA'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
function init(args)
  math.randomseed(os.time() + tid * 1000003)
  prefix = tid .. "-" .. math.random(1, 1000000000) .. "-"
  n = 0
end
function request()
  n = n + 1
  return wrk.format("POST", "/pin/d/photos?id=" .. prefix .. n)
end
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

# Header options of every wrk run (-H "Name: value").
WRK_HEADERS=()

# Prints "req_per_s p50_us p99_us cpu_us_per_req" for one wrk run against the server whose
# processes are listed after the script.
measure() {
  local port=$1 path=$2 conns=$3 script=$4
  shift 4
  local threads=2
  ((conns < 2)) && threads=1
  local args=(-t"$threads" -c"$conns" -d"${SECONDS_PER_RUN}s" --latency "${WRK_HEADERS[@]}")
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

# median_of "<rps p50 p99 cpu>"...: the median of each column.
median_of() {
  printf '%s\n' "$@" | /usr/bin/python3 -c '
import statistics, sys
rows = [[float(v) for v in line.split()] for line in sys.stdin if line.strip()]
cols = [statistics.median(c) for c in zip(*rows)]
print("%.0f %.0f %.0f %.1f" % tuple(cols))'
}

# run_pairs <label> <conns> <path> <script> <node port> <node pid> [other port, other pid]:
# ROUNDS alternating runs of the node (and the other node) and nginx, one row each.
run_pairs() {
  local label=$1 conns=$2 path=$3 script=$4 port=$5 pid=$6 other_port=${7:-} other_pid=${8:-}
  local node_runs=() other_runs=() nginx_runs=() round
  for ((round = 0; round < ROUNDS; round++)); do
    node_runs+=("$(measure "$port" "$path" "$conns" "$script" "$pid")")
    if [[ -n $other_port ]]; then
      other_runs+=("$(measure "$other_port" "$path" "$conns" "$script" "$other_pid")")
    fi
    nginx_runs+=("$(measure "$NGINX_PORT" "$path" "$conns" "$script" "${NGINX_PIDS[@]}")")
  done
  local nginx_median
  nginx_median=$(median_of "${nginx_runs[@]}")
  print_row "$label" "$conns" "$(median_of "${node_runs[@]}")" "$nginx_median"
  if [[ -n $other_port ]]; then
    print_row "$label (other)" "$conns" "$(median_of "${other_runs[@]}")" "$nginx_median"
  fi
}

echo "pin-node vs nginx (2 workers), ${SECONDS_PER_RUN}s per run, medians of $ROUNDS alternating pairs"
if [[ -n $OTHER_BIN ]]; then echo "other: $OTHER_BIN (measured in the same rounds)"; fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# The flush time of the disk under the journals: write a page and fdatasync it, 100 times.
/usr/bin/python3 - "$WORK/durable" <<'PY'
import os, sys, time
path = os.path.join(sys.argv[1], "flush-probe")
fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
times = []
for i in range(100):
    os.pwrite(fd, b"x" * 4096, (i % 16) * 4096)
    start = time.perf_counter()
    os.fdatasync(fd)
    times.append(time.perf_counter() - start)
os.close(fd)
os.unlink(path)
times.sort()
print("disk flush (fdatasync of one page): p50 %.2f ms, p90 %.2f ms" % (times[50] * 1e3, times[90] * 1e3))
PY
NGINX_PIDS=("$NGINX_PID" $(pgrep -P "$NGINX_PID"))
printf "%-36s %5s | %9s %7s %7s %6s | %9s %7s %7s %6s | %6s %6s %6s\n" endpoint conns \
  "node rps" "p50 us" "p99 us" "cpu us" "nginx rps" "p50 us" "p99 us" "cpu us" \
  "rps x" "p99 x" "cpu x"
OTHER_ARGS=()
[[ -n $OTHER_BIN ]] && OTHER_ARGS=("$OTHER_PORT" "$OTHER_PID")
for endpoint in "GET /ping" "POST /pin/photos/2024?id=7"; do
  path=${endpoint#* }
  script=""
  [[ $endpoint == POST* ]] && script=$WORK/post.lua
  for conns in $CONNS; do
    run_pairs "$endpoint" "$conns" "$path" "$script" "$NODE_PORT" "$NODE_PID" "${OTHER_ARGS[@]}"
  done
done
# Acknowledged durable pins: each 200 is written after the pin's commit.
for conns in $CONNS; do
  run_pairs "POST /pin/… durable, sync full" "$conns" /pin/d/photos "$WORK/distinct.lua" \
    "$DURABLE_PORT" "$DURABLE_PID"
done
for conns in $CONNS; do
  [[ $conns == 64 ]] || continue  # the level's effect shows at one count
  run_pairs "POST /pin/… durable, sync normal" "$conns" /pin/d/photos "$WORK/distinct.lua" \
    "$NORMAL_PORT" "$NORMAL_PID"
done
# --- access control on and off --------------------------------------------------------------
# The same requests, carrying the token, to the node without access control and to the one with
# it, alternating; ratios on/off.
if [[ $AUTH == 1 ]]; then
  WRK_HEADERS=(-H "Authorization: Bearer $TOKEN")
  echo "access control (one token, protect_probes) on vs off, the same requests with the token:"
  printf "%-36s %5s | %9s %7s %7s %6s | %9s %7s %7s %6s | %6s %6s %6s\n" endpoint conns \
    "on rps" "p50 us" "p99 us" "cpu us" "off rps" "p50 us" "p99 us" "cpu us" \
    "rps x" "p99 x" "cpu x"
  for endpoint in "GET /ping" "POST /pin/photos/2024?id=7"; do
    path=${endpoint#* }
    script=""
    [[ $endpoint == POST* ]] && script=$WORK/post.lua
    for conns in $CONNS; do
      on_runs=()
      off_runs=()
      for ((round = 0; round < ROUNDS; round++)); do
        off_runs+=("$(measure "$NODE_PORT" "$path" "$conns" "$script" "$NODE_PID")")
        on_runs+=("$(measure "$AUTH_PORT" "$path" "$conns" "$script" "$AUTH_PID")")
      done
      print_row "$endpoint" "$conns" "$(median_of "${on_runs[@]}")" "$(median_of "${off_runs[@]}")"
    done
  done
  refused=$(curl -s -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$AUTH_PORT/metrics" |
    awk '/^pin_node_http_auth_failures_total/ { n += $2 } END { print n + 0 }')
  echo "  requests the node with access control refused: $refused (expected 0)"
  WRK_HEADERS=()
fi
# --- acknowledged pins under a flood of status reads ----------------------------------------
# The durable node (sync full) takes distinct POSTs at 64 connections, alone and while wrk sends
# GET /pins?before=<a far time>&limit=1000 (a full page of 1000 pins and a count over the whole
# journal, which by now holds every pin of the rows above) on FLOOD_CONNS more connections in the
# same seconds. Alternating pairs, medians; the flood's own answered and refused (503) rates
# beside.
flood_run() {
  local out=$WORK/flood.out
  wrk -t1 -c"$FLOOD_CONNS" -d"$((SECONDS_PER_RUN + 2))s" "http://127.0.0.1:$DURABLE_PORT$FLOOD_PATH" >"$out" &
  local flood=$!
  sleep 1
  measure "$DURABLE_PORT" /pin/d/photos 64 "$WORK/distinct.lua" "$DURABLE_PID"
  wait "$flood"
  awk '
    / requests in / { total = $1; secs = $4; sub(/s,$/, "", secs) }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%.0f %.0f\n", (total - bad) / secs, bad / secs }' "$out"
}
FLOOD_CONNS=${BENCH_FLOOD_CONNS:-16}
FLOOD_PATH="/pins?before=2100-01-01T00:00:00Z&limit=1000"
alone_runs=()
flooded_runs=()
flood_rates=()
for ((round = 0; round < ROUNDS; round++)); do
  alone_runs+=("$(measure "$DURABLE_PORT" /pin/d/photos 64 "$WORK/distinct.lua" "$DURABLE_PID")")
  both=$(flood_run)
  flooded_runs+=("$(head -1 <<<"$both")")
  flood_rates+=("$(tail -1 <<<"$both") 0 0")
done
read -r alone_rps _ alone_p99 _ <<<"$(median_of "${alone_runs[@]}")"
read -r flooded_rps _ flooded_p99 _ <<<"$(median_of "${flooded_runs[@]}")"
read -r flood_ok flood_refused _ <<<"$(median_of "${flood_rates[@]}")"
echo "durable POSTs (sync full, 64 connections) beside GET $FLOOD_PATH on $FLOOD_CONNS connections:"
awk -v a="$alone_rps" -v ap="$alone_p99" -v f="$flooded_rps" -v fp="$flooded_p99" \
  -v ok="$flood_ok" -v no="$flood_refused" 'BEGIN {
    printf "  POSTs alone %d req/s (p99 %d us), under the flood %d req/s (p99 %d us): %.2f x (target >= 0.5)\n", a, ap, f, fp, a ? f / a : 0
    printf "  the flood: %d reads/s answered, %d reads/s refused (503, too many waiting)\n", ok, no
  }'
for port in "$DURABLE_PORT" "$NORMAL_PORT"; do
  queued=$(curl -s "http://127.0.0.1:$port/pins?status=queued&limit=1" |
    sed -n 's/^{"count":\([0-9]*\).*/\1/p')
  echo "durable node on port $port: $queued pins queued in its journal"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
