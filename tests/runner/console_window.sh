#!/bin/bash
# A GUI build started the way a desktop starts it (here: wine from Linux, with no console
# anywhere) shows no console window for its console program. Without care, Wine's
# console host shows one titled with the program's path in the extracted folder, from
# about a second after the program started for as long as it runs; the program here runs
# three seconds, and the test looks at the screen's windows all that time.
# (A test program started by CTest cannot show this: what it starts inherits its state of
# having no console, and no console program below it gets a window either way.)
#   console_window.sh PACKED.exe   (the probe program packed with --main, as a GUI build)
set -euo pipefail
EXE=$1
source "$(dirname "$0")/../../scripts/wine-env.sh"
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no X display (scripts/run-tests.sh provides one)"; exit 1; }
TEMP_DIR=$(wine_temp_dir)
scratch=$(mktemp -d "$TEMP_DIR/console-window-test.XXXXXX")
cleanup() { case "$scratch" in "$TEMP_DIR"/console-window-test.*) rm -rf -- "$scratch" ;; esac; }
trap cleanup EXIT

(cd "$scratch" && exec "$WINE" "$EXE" --sleep 3000 </dev/null >/dev/null 2>&1) &
launcher=$!
seen=0
while kill -0 "$launcher" 2>/dev/null; do
  xwininfo -root -tree | grep -q 'probe_program\.exe": ("conhost\.exe"' && seen=1
  sleep 0.2
done
wait "$launcher" || { echo "FAIL: the packed program ended with status $?"; exit 1; }
[ "$seen" = 0 ] || { echo "FAIL: a console window showed for the program"; exit 1; }
echo "1 passed, 0 failed"
