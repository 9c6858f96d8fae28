#!/usr/bin/env bash
# systemd-analyze verify on the node's unit, with ExecStart pointing at the built binary (the
# check wants the program to exist). Any complaint about the unit fails the test.
# Usage: unit_verify_test.sh UNIT_FILE PIN_NODE_BINARY
set -euo pipefail
unit=$1
binary=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (package systemd); the unit was not checked"
  exit 77
fi
work=$(mktemp -d /tmp/unit_verify_XXXXXX)
trap 'rm -rf "$work"' EXIT
sed "s#^ExecStart=/usr/bin/pin-node #ExecStart=$binary #" "$unit" >"$work/pin-node.service"
grep -q "^ExecStart=$binary " "$work/pin-node.service" || { echo "FAIL: no ExecStart to rewrite"; exit 1; }
set +e
output=$(systemd-analyze verify --man=no "$work/pin-node.service" 2>&1)
status=$?
set -e
# Unknown keys and bad values are only warnings to systemd: any line naming the unit fails.
if [[ $status -ne 0 ]] || grep -q "pin-node.service" <<<"$output"; then
  echo "FAIL: systemd-analyze verify (status $status):"
  echo "$output"
  exit 1
fi
echo "unit ok"
