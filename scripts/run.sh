#!/usr/bin/env bash
# Builds Release and runs pin-node in ./demo against the stand-in object stack (stack-sim on
# 127.0.0.1:1318) and the stand-in reporting service (report-sink on 127.0.0.1:9090), with a
# demo configuration and a mount point holding a few sample files. The node runs in the
# foreground until Ctrl-C; the stand-ins are stopped when it ends.
#
#   PIN_RUN_TLS=1        reports go over TLS: a demo CA and certificates are made in ./demo/tls
#                        (openssl), report-sink serves TLS with them and the node trusts the CA
#   PIN_RUN_TLS=mutual   the same with mutual TLS: report-sink requires the node's client
#                        certificate
#   PIN_RUN_TOKENS=1     access control: a token "demo" (scopes pin, read, delete) is made with
#                        `pin-node token add`, and the curl commands send it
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
TLS=${PIN_RUN_TLS:-0}
SINK_TLS=()
NODE_TABLE="[node]"
if [[ $TLS == 1 || $TLS == mutual ]]; then
  rm -rf "$DEMO/tls"
  ./scripts/make_tls_material.sh "$DEMO/tls"
  SINK_TLS=(--tls-cert "$DEMO/tls/server.pem" --tls-key "$DEMO/tls/server.key")
  NODE_TABLE+=$'\n'"report_tls = true"$'\n'"report_ca_file = \"$DEMO/tls/ca.pem\""
  if [[ $TLS == mutual ]]; then
    SINK_TLS+=(--tls-client-ca "$DEMO/tls/ca.pem")
    NODE_TABLE+=$'\n'"report_cert_file = \"$DEMO/tls/client.pem\""
    NODE_TABLE+=$'\n'"report_key_file = \"$DEMO/tls/client.key\""
  fi
elif [[ $TLS != 0 ]]; then
  echo "run.sh: PIN_RUN_TLS is 0, 1 or mutual" >&2
  exit 1
fi
"$BIN/report-sink" --listen 127.0.0.1:9090 --out "$DEMO/reports.jsonl" "${SINK_TLS[@]}" \
  >"$DEMO/report-sink.log" 2>&1 &
PIDS+=($!)
wait_listening report-sink 9090 "$!"

TOKENS=${PIN_RUN_TOKENS:-0}
if [[ $TOKENS != 0 && $TOKENS != 1 ]]; then
  echo "run.sh: PIN_RUN_TOKENS is 0 or 1" >&2
  exit 1
fi
if [[ $TOKENS == 1 ]]; then
  NODE_TABLE+=$'\n'"tokens_file = \"$DEMO/tokens.toml\""
fi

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
$NODE_TABLE
TOML

H=""  # the curl option that sends the token, in the commands printed below
if [[ $TOKENS == 1 ]]; then
  rm -f "$DEMO/tokens.toml"
  TOKEN=$("$BIN/pin-node" token add demo --scope pin,read,delete --config "$DEMO/config.toml")
  H="-H 'Authorization: Bearer $TOKEN' "
fi
REPORTS="plain HTTP/2"
[[ $TLS == 1 ]] && REPORTS="TLS, certificates in $DEMO/tls"
[[ $TLS == mutual ]] && REPORTS="mutual TLS, certificates in $DEMO/tls"

cat <<TEXT
stack-sim   127.0.0.1:1318  (data $DEMO/stack-data, log $DEMO/stack-sim.log)
report-sink 127.0.0.1:9090  (reports $DEMO/reports.jsonl, $REPORTS)
pin-node    http://127.0.0.1:9091, mount point $MOUNT

Try, from another terminal:
  curl ${H}-X POST 'http://127.0.0.1:9091/pin/photos?id=demo-1'
  curl ${H}-X POST 'http://127.0.0.1:9091/pin/readme.txt?id=demo-2'
  curl ${H}-X POST 'http://127.0.0.1:9091/pin/2024?id=demo-3&bucket=photos'
  curl ${H}'http://127.0.0.1:9091/pins?limit=3'
  curl 'http://127.0.0.1:9091/ping'
  tail -n 5 $DEMO/reports.jsonl
  curl ${H}-X DELETE 'http://127.0.0.1:9091/pin?file_id=<a file_id from reports.jsonl>'
Ctrl-C stops the node and the stand-ins.

TEXT

cd "$DEMO"
# Development overrides: the device description of the stand-in stack (instead of
# /cyfs/etc/desc), and info-level log lines to watch the pins go through.
PIN_NODE_DESC_DIR="$DEMO/desc" PIN_LOG=${PIN_LOG:-info} "$BIN/pin-node" || true
