#!/bin/bash
# Runs both test suites with a persistent wineserver and a virtual display.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${ONEFILE_BUILD:-$ROOT/build}
source "$ROOT/scripts/wine-env.sh"

wine_server_stop
virtual_display_start
trap 'wine_server_stop; virtual_display_stop' EXIT
wine_server_start

status=0
ctest --test-dir "$BUILD/host" --output-on-failure -j "$(nproc)" "$@" || status=1
ctest --test-dir "$BUILD/win" --output-on-failure -j "$(nproc)" "$@" || status=1
exit $status
