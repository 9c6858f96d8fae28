#!/usr/bin/env bash
# What the node's memory is made of: idle, with 100,000 pins queued, and after a restart that
# finds them in the journal.
#
# One pin-node (support_cyfs = true, its stack endpoint pointing where nothing listens, so every
# pin stays queued; the journal on disk in the script's temporary folder):
#
#   1. idle, after a few requests have warmed its threads and buffers;
#   2. after BENCH_QUEUED (default 100,000) distinct pins were acknowledged (pipelined POSTs);
#   3. a second start of the node on the same journal (the pins queued again from disk).
#
# Each line prints VmRSS and its parts: anonymous memory (the node's heap, stacks and
# buffers: what the node itself costs) and file-backed pages (the code and read-only data of
# the binary and of the shared libraries it maps: clean, shared with every other process that
# maps the same files, and dropped by the kernel first when memory runs short), then PSS (the
# shared pages divided among the processes sharing them), and the journal's size on disk.
# The largest file-backed mappings of the idle node are listed too.
#
# Environment: PIN_BENCH_BUILD (Release build dir, default build-release), PIN_BENCH_NO_BUILD=1
# to use the binary as it is, BENCH_QUEUED. About 30 s with the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${PIN_BENCH_BUILD:-build-release}
QUEUED=${BENCH_QUEUED:-100000}
PY=/usr/bin/python3

command -v curl >/dev/null || { echo "bench: curl is missing (scripts/setup.sh installs it)"; exit 1; }
if [[ "${PIN_BENCH_NO_BUILD:-0}" != 1 ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD" --target pin-node >/dev/null
fi
if [[ $BUILD == /* ]]; then BIN=$BUILD/bin; else BIN=$ROOT/$BUILD/bin; fi
[[ -x $BIN/pin-node ]] || { echo "bench: $BIN/pin-node not built"; exit 1; }

WORK=$(mktemp -d /tmp/pin-bench-memory.XXXXXX)
NODE_PID=""
cleanup() {
  [[ -n $NODE_PID ]] && kill "$NODE_PID" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
source bench/lib.sh

kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/$3"; }
mib() { $PY -c "print(f'{$1 / 1024:.1f}')"; }

PORT=$(free_port)
DOWN_PORT=$(free_port)  # nothing listens there
mkdir -p "$WORK/node" "$WORK/mount"
cat >"$WORK/node/config.toml" <<TOML
device_id = "1234"
owner_id = "1234"
bind_address = "127.0.0.1:$PORT"
prox_endpoint = "127.0.0.1:$DOWN_PORT"
mount_point = "$WORK/mount"
support_cyfs = true
people_id = "5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj"
server_tls = true
timeout = 15
TOML

start_node() {
  (cd "$WORK/node" && PIN_NODE_STACK_ENDPOINT="http://127.0.0.1:$DOWN_PORT" \
    exec "$BIN/pin-node" >>out 2>>err) &
  NODE_PID=$!
  wait_for 20 listening "$PORT"
  for _ in 1 2 3; do curl -s -o /dev/null "http://127.0.0.1:$PORT/ping"; done
  sleep 1
}
stop_node() {
  kill -TERM "$NODE_PID"
  wait "$NODE_PID" 2>/dev/null || true
  NODE_PID=""
}
journal_mib() { mib "$(du -sk "$WORK/node/pin-node-state" | cut -f1)"; }

printf '%-36s %9s %9s %9s %9s %11s\n' "pin-node ($(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg))" \
  "RSS MiB" "anon MiB" "file MiB" "PSS MiB" "journal MiB"
row() {  # label
  printf '%-36s %9s %9s %9s %9s %11s\n' "$1" "$(mib "$(kib "$NODE_PID" VmRSS status)")" \
    "$(mib "$(kib "$NODE_PID" RssAnon status)")" "$(mib "$(kib "$NODE_PID" RssFile status)")" \
    "$(mib "$(kib "$NODE_PID" Pss smaps_rollup)")" "$(journal_mib)"
}

start_node
row "idle"
IDLE_ANON=$(kib "$NODE_PID" RssAnon status)
MAPS=$(awk '/^[0-9a-f]+-/ { name = $6 } /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) if (n ~ /\//) print rss[n], n }' "/proc/$NODE_PID/smaps" | sort -rn | head -6)

# 64 keep-alive connections, each with one POST in flight: acknowledgements share the journal's
# commits as they would with many clients (one connection alone waits for a flush per pin).
$PY - "$PORT" "$QUEUED" <<'PYEOF'
import asyncio, sys
port, total = int(sys.argv[1]), int(sys.argv[2])
CONNS = 64
END = b'async task queue"}'  # the end of one accepted reply

async def client(first, count):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    for i in range(first, first + count):
        writer.write(b"POST /pin/photos/2024/%d?id=queued-%d HTTP/1.1\r\nHost: b\r\n\r\n" % (i, i))
        await reader.readuntil(END)
    writer.close()

async def main():
    share = -(-total // CONNS)
    await asyncio.gather(*(client(c * share, min(share, total - c * share))
                           for c in range(CONNS) if c * share < total))

asyncio.run(main())
PYEOF
sleep 1
row "$QUEUED queued"
QUEUED_ANON=$(kib "$NODE_PID" RssAnon status)
stop_node
start_node
row "restarted, $QUEUED queued"
RESTART_ANON=$(kib "$NODE_PID" RssAnon status)
stop_node

echo "anonymous memory per queued pin: $($PY -c "print(round(($QUEUED_ANON - $IDLE_ANON) * 1024 / $QUEUED))") bytes" \
  "while accepting, $($PY -c "print(round(($RESTART_ANON - $IDLE_ANON) * 1024 / $QUEUED))") bytes after the restart"
echo "largest file-backed mappings when idle (KiB):"
echo "$MAPS" | sed 's/^/  /'
