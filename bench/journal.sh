#!/usr/bin/env bash
# Durable accepts per second of the pin journal (group commit) with each sync level, and the
# memory that 100,000 queued pins cost, then the time to open a journal of BENCH_OPEN_PINS
# queued pins (default 1,000,000; 0: skipped) and the share of its quick_check. Builds Release
# into build-release and runs journal_bench with its state folder under the build folder (the
# disk the node would use).
#
# Environment: BENCH_SECONDS (per row, default 3), BENCH_ROUNDS (alternating passes, default 2),
# PIN_BENCH_BUILD (Release build dir, default build-release), PIN_BENCH_NO_BUILD=1 to use the
# binary as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${PIN_BENCH_BUILD:-build-release}
if [[ "${PIN_BENCH_NO_BUILD:-0}" != 1 ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$BUILD" --target journal_bench >/dev/null
fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$BUILD/bin/journal_bench" --dir "$BUILD/journal-bench-state" --seconds "${BENCH_SECONDS:-3}" \
  --rounds "${BENCH_ROUNDS:-2}" --open-pins "${BENCH_OPEN_PINS:-1000000}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
