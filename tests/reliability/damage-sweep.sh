#!/bin/bash
# The whole damage sweep: every planned variant of the sweep executable's resource 27 runs
# under Wine, and the counts come out at the end (a sample of them runs with the tests).
#   tests/reliability/damage-sweep.sh [--sample N]
# Builds what it needs in $ONEFILE_BUILD (default build/), which scripts/build.sh has set up.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${ONEFILE_BUILD:-$ROOT/build}
cmake --build "$BUILD/win" --target damage_runner >/dev/null

source "$ROOT/scripts/wine-env.sh"
wine_prefix_init
# A persistent server for the many short processes; one already running is used as it is.
if "$WINESERVER" -p 2>/dev/null; then
  "$WINE" wineboot </dev/null >/dev/null 2>&1
  trap 'wine_server_stop' EXIT
fi

win() { echo "Z:$1" | tr / '\\'; }
report="$BUILD/damage-sweep-report.tsv"
"$WINE" "$BUILD/bin/damage_runner.exe" "$(win "$BUILD/fixtures/sweep-plan.tsv")" \
  "$(win "$BUILD/fixtures/sweep.exe")" reliability-damage-sweep \
  --report "$(win "$report")" "$@" && status=0 || status=$?
echo "per-variant report: $report"
exit $status
