#!/bin/bash
# Runs the safety scenarios with random seeds for a while and prints the seed of every
# failure, with the line that replays it alone.
#   tests/safety/run-random.sh [MINUTES [FEATURES [PARALLEL]]]
# MINUTES defaults to 10, FEATURES to all (as safety_test --features takes them: all,-name),
# PARALLEL (programs side by side, each with seeds of its own) to 2.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${ONEFILE_BUILD:-$ROOT/build}
source "$ROOT/scripts/wine-env.sh"
MINUTES=${1:-10}
FEATURES=${2:-all}
PARALLEL=${3:-2}
BATCH=5
HARNESS="$BUILD/win/tests/safety/safety_test.exe"
[ -f "$HARNESS" ] || { echo "no $HARNESS: build first (scripts/build.sh)" >&2; exit 2; }
mkdir -p "$BUILD/safety-logs"
LOGS=$(mktemp -d "$BUILD/safety-logs/run.XXXXXX")

wine_prefix_init
wine_server_start

random_seed() { od -An -N6 -tu8 /dev/urandom | tr -d ' '; }

# One program: BATCH random seeds; its whole output stays in the log directory.
batch() {
  local seeds="" s
  for _ in $(seq $BATCH); do s=$(random_seed); seeds="${seeds:+$seeds,}$s"; done
  local log="$LOGS/batch-$1.log"
  (cd "$LOGS" && "$WINE" "$HARNESS" --seeds "$seeds" --features "$FEATURES" >"$log" 2>&1)
  grep -h "^safety scenarios:" "$log" || echo "batch $1 ($seeds): no summary, see $log"
  grep -h "replay alone with" "$log" || true
}

end=$(( $(date +%s) + MINUTES * 60 ))
n=0
while [ "$(date +%s)" -lt "$end" ]; do
  for _ in $(seq "$PARALLEL"); do n=$((n + 1)); batch $n & done
  wait
done
echo "logs in $LOGS"
failed=$(cat "$LOGS"/batch-*.log | grep -c "^FAILED SEED" || true)
scenarios=$(cat "$LOGS"/batch-*.log | sed -n 's/^safety scenarios: \([0-9]*\) seeds.*/\1/p' | paste -sd+ | bc)
echo "$scenarios scenarios, $failed failed"
[ "$failed" -eq 0 ]
