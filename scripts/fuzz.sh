#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan + UBSan, coverage in every library) and runs each
# for SECONDS (default 60) on a copy of its seeds, at low priority, PIN_FUZZ_PARALLEL targets at a
# time (default 2). Prints one line of figures per target and ends non-zero when a target found
# something; what it found stays in <build>/fuzz-run/<target>/findings/.
#
#   scripts/fuzz.sh [SECONDS]              every target
#   PIN_FUZZ_TARGETS="cid query" scripts/fuzz.sh 30   only these
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-60}
if ! [[ $SECONDS_PER_TARGET =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
BUILD=${PIN_FUZZ_BUILD_DIR:-build-fuzz}
PARALLEL=${PIN_FUZZ_PARALLEL:-2}
RUN="$BUILD/fuzz-run"

PIN_SETUP_FUZZ=1 ./scripts/setup.sh

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O1 keeps the targets fast without losing the assertions of a debug build.
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DPIN_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" "${launcher[@]}" >/dev/null
nice -n 19 cmake --build "$BUILD" --target fuzzers

if [[ -n ${PIN_FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$PIN_FUZZ_TARGETS"
else
  targets=()
  for exe in "$BUILD"/fuzz/fuzz_*; do targets+=("${exe##*/fuzz_}"); done
fi
mkdir -p "$RUN"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Scratch files of the targets (the stand-in stack's store of each input) go to memory when
# possible: they are created and removed thousands of times a second.
TMP_BASE=$([[ -d /dev/shm && -w /dev/shm ]] && echo /dev/shm || echo "$PWD/$RUN")

# Runs one target in a fresh folder: corpus/ (the seeds, then what libFuzzer adds), findings/
# and log.
run_target() {
  local name=$1 seeds work tmp
  seeds=$(ls -d ./*/fuzz/corpus/"$name" 2>/dev/null | head -n 1)
  work="$RUN/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  if [[ -z $seeds || ! -x $BUILD/fuzz/fuzz_$name ]]; then
    echo "no target or no seeds" >"$work/log"
    return
  fi
  cp "$seeds"/* "$work/corpus/"
  tmp=$(mktemp -d "$TMP_BASE/pin-fuzz-$name.XXXXXX")
  TMPDIR=$tmp nice -n 19 "$BUILD/fuzz/fuzz_$name" -max_total_time="$SECONDS_PER_TARGET" \
    -timeout=30 -print_final_stats=1 -artifact_prefix="$work/findings/" "$work/corpus" \
    >"$work/log" 2>&1 || true
  rm -rf "$tmp"
}

# "<runs> <cov> <ft>" from a target's log.
figures() {
  local log=$1 runs cov ft
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  echo "${runs:--} ${cov:--} ${ft:--}"
}

running=0
for name in "${targets[@]}"; do
  if ((running >= PARALLEL)); then
    wait -n
    running=$((running - 1))
  fi
  echo "fuzz: $name for ${SECONDS_PER_TARGET}s"
  run_target "$name" &
  running=$((running + 1))
done
wait

found=0
printf '\n%-28s %12s %8s %8s  %s\n' target runs cov ft result
for name in "${targets[@]}"; do
  work="$RUN/$name"
  read -r runs cov ft < <(figures "$work/log")
  findings=$(ls "$work/findings" 2>/dev/null | tr '\n' ' ')
  if [[ -n $findings ]]; then
    result="FOUND $findings(replay: $BUILD/fuzz/fuzz_$name $work/findings/<file>; log: $work/log)"
    found=1
  elif grep -q '^Done [0-9]* runs' "$work/log"; then
    result=clean
  else
    result="did not finish: see $work/log"
    found=1
  fi
  printf '%-28s %12s %8s %8s  %s\n' "fuzz_$name" "$runs" "$cov" "$ft" "$result"
done
exit $found
