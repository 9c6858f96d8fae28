#!/usr/bin/env bash
# Builds Release and runs pin-node in ./demo against the stand-in object stack (stack-sim on
# 127.0.0.1:1318) and the stand-in reporting service (report-sink on 127.0.0.1:9090), with a
# demo configuration and a mount point holding a few sample files. The node runs in the
# foreground until Ctrl-C; the stand-ins are stopped when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
./scripts/setup.sh

BUILD=${PIN_RUN_BUILD_DIR:-build-release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target pin-node stack-sim report-sink -j "$(nproc)"
BIN=$ROOT/$BUILD/bin

DEMO=$ROOT/demo
MOUNT=$DEMO/mount
mkdir -p "$DEMO/stack-data" "$DEMO/desc" "$MOUNT/photos/2024" "$MOUNT/docs"
printf 'hello from the pin node demo\n' >"$MOUNT/readme.txt"
printf 'first photo\n' >"$MOUNT/photos/2024/beach.jpg"
printf 'second photo\n' >"$MOUNT/photos/2024/hills.jpg"
printf 'an older photo\n' >"$MOUNT/photos/cat.jpg"
printf 'notes\n' >"$MOUNT/docs/notes.txt"

# Fails early with a clear message when a fixed port is taken (an earlier run still going?).
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in 1318 9090 9091; do
  if ! port_free "$port"; then
    echo "run.sh: port $port on 127.0.0.1 is in use; stop what listens there first" >&2
    exit 1
  fi
done

PIDS=()
stop_stand_ins() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_stand_ins EXIT

wait_listening() {  # name port pid
  for _ in $(seq 100); do
    if ! kill -0 "$3" 2>/dev/null; then
      echo "run.sh: $1 did not start (see $DEMO/$1.log)" >&2
      exit 1
    fi
    port_free "$2" || return 0
    sleep 0.1
  done
  echo "run.sh: $1 is not listening on port $2 (see $DEMO/$1.log)" >&2
  exit 1
}

# The stack writes its device description into ./demo/desc only; the node reads it from there.
"$BIN/stack-sim" --listen 127.0.0.1:1318 --data "$DEMO/stack-data" --desc-dir "$DEMO/desc" \
  >"$DEMO/stack-sim.log" 2>&1 &
PIDS+=($!)
wait_listening stack-sim 1318 "$!"
"$BIN/report-sink" --listen 127.0.0.1:9090 --out "$DEMO/reports.jsonl" >"$DEMO/report-sink.log" 2>&1 &
PIDS+=($!)
wait_listening report-sink 9090 "$!"

cat >"$DEMO/config.toml" <<TOML
device_id = "1234"
owner_id = "1234"
bind_address = "http://127.0.0.1:9091"
prox_endpoint = "127.0.0.1:9090"
mount_point = "$MOUNT"
support_cyfs = true
people_id = "5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj"
server_tls = true
timeout = 15
TOML

cat <<TEXT
stack-sim   127.0.0.1:1318  (data $DEMO/stack-data, log $DEMO/stack-sim.log)
report-sink 127.0.0.1:9090  (reports $DEMO/reports.jsonl)
pin-node    http://127.0.0.1:9091, mount point $MOUNT

Try, from another terminal:
  curl -X POST 'http://127.0.0.1:9091/pin/photos?id=demo-1'
  curl -X POST 'http://127.0.0.1:9091/pin/readme.txt?id=demo-2'
  curl -X POST 'http://127.0.0.1:9091/pin/2024?id=demo-3&bucket=photos'
  curl 'http://127.0.0.1:9091/ping'
  tail -n 5 $DEMO/reports.jsonl
  curl -X DELETE 'http://127.0.0.1:9091/pin?file_id=<a file_id from reports.jsonl>'
Ctrl-C stops the node and the stand-ins.

TEXT

cd "$DEMO"
# Development overrides: the device description of the stand-in stack (instead of
# /cyfs/etc/desc), and info-level log lines to watch the pins go through.
PIN_NODE_DESC_DIR="$DEMO/desc" PIN_LOG=${PIN_LOG:-info} "$BIN/pin-node" || true
