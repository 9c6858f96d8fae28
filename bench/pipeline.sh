#!/usr/bin/env bash
# The whole pin pipeline on loopback: pin-node with stack-sim (stand-in object stack) and
# report-sink (stand-in reporting service), Release builds.
#
#   1. one pin of a generated tree of 10,000 small files (100 folders of 100);
#   2. 100 pins, each of its own folder of 100 small files, posted back to back;
#   3. one pin of another tree of 10,000 files while stack-sim answers each request after 1 ms
#      (a slower stack: what overlapping round trips buy);
#   4. with BENCH_QUEUED > 0, that many pins queued while the stack is down (they stay queued):
#      the node's memory (bench/memory.sh measures it in more detail; off by default).
#
# For 1 to 3 it prints the time from the first POST to the last report, the stack requests
# per object (stack-sim's /sim/stats), the node's CPU time per object and its share of the CPU
# of all three processes (from /proc/<pid>/stat), the TCP connections the node opened to the
# stack, the most stack requests in flight at once, and the node's peak RSS (VmHWM). For 4 the
# RSS before and after, per queued pin.
#
# The reference: nginx (2 workers) serving a fixed body over kept-alive connections, measured
# with wrk as bench/http.sh does, its CPU time (all its processes, from /proc) per request; the
# node's CPU per published object is printed beside it with the ratio. wrk runs at
# BENCH_NGINX_CONNS connections (default 16: the walk's requests in flight) for
# BENCH_NGINX_SECONDS (default 3), once before step 1 and once after step 3; the better run
# counts.
#
# Environment: PIN_BENCH_BUILD (Release build dir, default build-release), PIN_BENCH_NO_BUILD=1
# to use the binaries as they are, BENCH_QUEUED (pins of step 4, default 0: skipped),
# BENCH_DELAY_MS (stack-sim's delay in step 3, default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${PIN_BENCH_BUILD:-build-release}
QUEUED=${BENCH_QUEUED:-0}
DELAY_MS=${BENCH_DELAY_MS:-1}
NGINX_CONNS=${BENCH_NGINX_CONNS:-16}
NGINX_SECONDS=${BENCH_NGINX_SECONDS:-3}
PY=/usr/bin/python3

for tool in curl wrk nginx; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
if [[ "${PIN_BENCH_NO_BUILD:-0}" != 1 ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD" --target pin-node stack-sim report-sink >/dev/null
fi
if [[ $BUILD == /* ]]; then BIN=$BUILD/bin; else BIN=$ROOT/$BUILD/bin; fi
for b in pin-node stack-sim report-sink; do
  [[ -x $BIN/$b ]] || { echo "bench: $BIN/$b not built"; exit 1; }
done

WORK=$(mktemp -d /tmp/pin_pipeline_bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ "${PIN_BENCH_KEEP:-0}" == 1 ]]; then echo "bench: kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
source bench/lib.sh

TICK=$(getconf CLK_TCK)
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# User + system CPU time of a process, in ms.
cpu_ms() { awk -v t="$TICK" '{ sub(/^.*\) /, ""); print int(($12 + $13) * 1000 / t) }' "/proc/$1/stat"; }
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# "<requests> <connections>" of stack-sim. Each call is itself one connection to it.
sim_stats() { curl -s "http://127.0.0.1:$SIM_PORT/sim/stats" | $PY -c "import json,sys; s=json.load(sys.stdin); print(s['requests'], s['connections'], s.get('max_in_flight', '-'))"; }
sim_control() { curl -s -o /dev/null -X POST -d "$1" "http://127.0.0.1:$SIM_PORT/sim/control"; }
lines() { if [[ -f $1 ]]; then wc -l <"$1"; else echo 0; fi; }
reports_at_least() { [[ $(lines "$REPORTS") -ge $1 ]]; }
ratio() { $PY -c "print(f'{$1 / max($2, 1):.${3:-2}f}')"; }

# --- the trees -----------------------------------------------------------------------------
MOUNT=$WORK/mount
$PY - "$MOUNT" <<'PYEOF'
import os, sys
root = sys.argv[1]
def tree(path, folders, files):
    for d in range(folders):
        folder = os.path.join(path, f"d{d:03}")
        os.makedirs(folder)
        for f in range(files):
            with open(os.path.join(folder, f"f{f:03}.txt"), "w") as out:
                out.write(f"{path} {d} {f}\n" * 4)
tree(os.path.join(root, "big"), 100, 100)   # 10,000 files in 100 folders
tree(os.path.join(root, "many"), 100, 100)  # 100 folders to pin one by one
tree(os.path.join(root, "slow"), 100, 100)  # 10,000 more, pinned while the stack is slow
PYEOF

# --- nginx: the reference cost of one HTTP request ----------------------------------------
# A fixed JSON body of the size of a small stack reply, as bench/http.sh serves the node's
# replies.
NGINX_PORT=$(free_port)
write_nginx_conf "$WORK/nginx" "$NGINX_PORT" \
  "    location = /ping { default_type application/json; return 200 '{\"ood_status\":{\"count\":0,\"storage_size\":0},\"pong\":true,\"cause\":\"cyfs not support\",\"cyfs\":false,\"version\":\"1.0.1\",\"date\":\"1765893600000\"}'; }"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_for 20 listening "$NGINX_PORT"
# CPU time (user + system, ms) of nginx's master and workers.
nginx_cpu_ms() {
  local total=0 pid
  for pid in "$NGINX_PID" $(pgrep -P "$NGINX_PID"); do total=$((total + $(cpu_ms "$pid"))); done
  echo "$total"
}
NGINX_BEST=""  # the lowest CPU per request (µs) of the runs so far
measure_nginx() {
  local before after rps us
  before=$(nginx_cpu_ms)
  rps=$(wrk -t2 -c"$NGINX_CONNS" -d"${NGINX_SECONDS}s" "http://127.0.0.1:$NGINX_PORT/ping" |
    awk '$1 == "Requests/sec:" { print $2 }')
  after=$(nginx_cpu_ms)
  us=$($PY -c "print(f'{($after - $before) * 1000 / max($rps * $NGINX_SECONDS, 1):.1f}')")
  echo "nginx: ${rps} req/s at $NGINX_CONNS connections, ${us} us CPU per request"
  if [[ -z $NGINX_BEST ]] || $PY -c "import sys; sys.exit(0 if $us < $NGINX_BEST else 1)"; then
    NGINX_BEST=$us
  fi
}

# --- the stand-ins and the node ------------------------------------------------------------
SIM_PORT=$(free_port)
mkdir -p "$WORK/sim" "$WORK/sink" "$WORK/node"
"$BIN/stack-sim" --listen "127.0.0.1:$SIM_PORT" --data "$WORK/sim/data" \
  --desc-dir "$WORK/sim/desc" >"$WORK/sim/out" 2>"$WORK/sim/err" &
SIM_PID=$!
PIDS+=("$SIM_PID")
wait_for 20 listening "$SIM_PORT"

SINK_PORT=$(free_port)
REPORTS=$WORK/sink/reports.jsonl
"$BIN/report-sink" --listen "127.0.0.1:$SINK_PORT" --out "$REPORTS" >"$WORK/sink/out" 2>"$WORK/sink/err" &
SINK_PID=$!
PIDS+=("$SINK_PID")
wait_for 20 grep -q "listening" "$WORK/sink/out"

write_config() {  # dir node-port
  cat >"$1/config.toml" <<TOML
device_id = "1234"
owner_id = "1234"
bind_address = "127.0.0.1:$2"
prox_endpoint = "127.0.0.1:$SINK_PORT"
mount_point = "$MOUNT"
support_cyfs = true
people_id = "5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj"
server_tls = true
timeout = 15
TOML
}

NODE_PORT=$(free_port)
write_config "$WORK/node" "$NODE_PORT"
(cd "$WORK/node" && PIN_NODE_STACK_ENDPOINT="http://127.0.0.1:$SIM_PORT" \
  PIN_NODE_DESC_DIR="$WORK/sim/desc" exec "$BIN/pin-node" >out 2>err) &
NODE_PID=$!
PIDS+=("$NODE_PID")
wait_for 20 listening "$NODE_PORT"
sleep 0.5  # the worker's first open of the stack

echo "pin pipeline on loopback: pin-node + stack-sim + report-sink ($(nproc) CPUs)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
measure_nginx
printf '%-34s %10s %10s %10s %10s %10s %10s %10s %10s\n' scenario "wall ms" "objects" "req/obj" \
  "node us/o" "node CPU%" "conns" "conn/pin" "in flight"
NODE_US=()  # CPU per object of each step, for the comparison with nginx

# run_scenario name objects pins expected-reports post-command...
run_scenario() {
  local name=$1 objects=$2 pins=$3 expect=$4
  shift 4
  local before_reports req0 conn0 node0 sim0 sink0 t0 t1
  before_reports=$(lines "$REPORTS")
  read -r req0 conn0 _ < <(sim_stats)
  node0=$(cpu_ms "$NODE_PID")
  sim0=$(cpu_ms "$SIM_PID")
  sink0=$(cpu_ms "$SINK_PID")
  t0=$(now_ms)
  "$@"
  wait_for 600 reports_at_least $((before_reports + expect))
  t1=$(now_ms)
  local req1 conn1 most reqs conns node sim sink
  read -r req1 conn1 most < <(sim_stats)
  reqs=$((req1 - req0))
  conns=$((conn1 - conn0 - 1))  # not the stats call's own connection
  node=$(($(cpu_ms "$NODE_PID") - node0))
  sim=$(($(cpu_ms "$SIM_PID") - sim0))
  sink=$(($(cpu_ms "$SINK_PID") - sink0))
  printf '%-34s %10d %10d %10s %10s %10s %10d %10s %10s\n' "$name" $((t1 - t0)) "$objects" \
    "$(ratio "$reqs" "$objects" 1)" "$(ratio "$node * 1000" "$objects" 1)" \
    "$(ratio "100 * $node" "$node + $sim + $sink" 1)" "$conns" "$(ratio "$conns" "$pins" 2)" \
    "$most"
  echo "  (node ${node} ms, stack-sim ${sim} ms, report-sink ${sink} ms CPU; ${reqs} stack requests)"
  NODE_US+=("$(ratio "$node * 1000" "$objects" 1)")
}

post_big() { curl -s -o /dev/null -X POST "http://127.0.0.1:$NODE_PORT/pin/big?id=big"; }
post_many() {
  local urls=()
  for d in $(seq -f 'd%03g' 0 99); do urls+=("http://127.0.0.1:$NODE_PORT/pin/$d?id=many-$d&bucket=many"); done
  curl -s -X POST "${urls[@]}" >/dev/null
}
post_slow() { curl -s -o /dev/null -X POST "http://127.0.0.1:$NODE_PORT/pin/slow?id=slow"; }
# Objects of a pin: every file and folder below the pinned folder, and the folder itself.
run_scenario "1 pin of 10,000 files" $((10000 + 100 + 1)) 1 1 post_big
run_scenario "100 pins of 100 files" $((100 * 101)) 100 100 post_many
sim_control "{\"delay_ms\": $DELAY_MS}"
run_scenario "1 pin of 10,000, stack +${DELAY_MS} ms" $((10000 + 100 + 1)) 1 1 post_slow
sim_control '{"reset": true}'
echo "node peak RSS (VmHWM): $(($(status_kib "$NODE_PID" VmHWM) / 1024)) MiB"
# Connections stack-sim accepted in all: the start-up probe, the 7 stats calls and the 2
# control calls are ours.
read -r _ CONNS _ < <(sim_stats)
echo "stack connections the node opened since its start: $((CONNS - 1 - 7 - 2))"
measure_nginx
echo "node CPU per object against nginx's CPU per request ($NGINX_BEST us, the better run):"
for i in 0 1 2; do
  printf '  step %d: %s us per object, %s x nginx\n' $((i + 1)) "${NODE_US[$i]}" \
    "$(ratio "${NODE_US[$i]}" "$NGINX_BEST" 2)"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- queued pins while the stack is down ---------------------------------------------------
if [[ $QUEUED -le 0 ]]; then
  echo "queued pins: skipped (BENCH_QUEUED=0; bench/memory.sh measures the memory of queued pins)"
  exit 0
fi
DOWN_PORT=$(free_port)  # nothing listens there
Q_PORT=$(free_port)
mkdir -p "$WORK/queued"
write_config "$WORK/queued" "$Q_PORT"
(cd "$WORK/queued" && PIN_NODE_STACK_ENDPOINT="http://127.0.0.1:$DOWN_PORT" \
  exec "$BIN/pin-node" >out 2>err) &
Q_PID=$!
PIDS+=("$Q_PID")
wait_for 20 listening "$Q_PORT"
# Warm up the server's buffers and threads before the first reading.
for _ in 1 2 3; do curl -s -o /dev/null "http://127.0.0.1:$Q_PORT/ping?x"; done
sleep 0.5
RSS0=$(status_kib "$Q_PID" VmRSS)
T0=$(now_ms)
# Pipelined POSTs in batches over one keep-alive connection: exact count, little client cost.
SENT=$($PY - "$Q_PORT" "$QUEUED" <<'PYEOF'
import socket, sys
port, total = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
done, batch, buf = 0, 1000, b""
while done < total:
    n = min(batch, total - done)
    s.sendall(b"".join(b"POST /pin/photos/2024/%d?id=queued-%d HTTP/1.1\r\nHost: b\r\n\r\n"
                       % (done + i, done + i) for i in range(n)))
    seen = 0
    while seen < n:
        chunk = s.recv(1 << 20)
        if not chunk:
            sys.exit("connection closed")
        buf += chunk
        end = b'async task queue"}'  # the end of one accepted reply
        seen += buf.count(end)
        if end in buf:
            buf = buf[buf.rfind(end) + len(end):]
    done += n
print(done)
PYEOF
)
T1=$(now_ms)
sleep 0.5
RSS1=$(status_kib "$Q_PID" VmRSS)
echo "queued pins (stack down): $SENT POSTs in $((T1 - T0)) ms; RSS $((RSS0 / 1024)) MiB -> $((RSS1 / 1024)) MiB," \
  "+$(((RSS1 - RSS0) / 1024)) MiB, $(ratio "($RSS1 - $RSS0) * 1024" "$SENT" 0) bytes per queued pin"
