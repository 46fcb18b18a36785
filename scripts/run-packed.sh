#!/bin/bash
# Runs a packed executable (or any Windows program) under this project's Wine set-up, as
# the tests do: the Wine prefix build/wineprefix (made on first use, with Wine's
# "Managed"=N so that a splash window leaves the screen at once), a virtual X display when
# there is none (the splash needs one), and the program's own exit status.
#   scripts/run-packed.sh EXE [ARGUMENTS...]
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: scripts/run-packed.sh EXE [ARGUMENTS...]" >&2; exit 2; }
source "$(dirname "$0")/wine-env.sh"
wine_prefix_init
if [ -z "${DISPLAY:-}" ]; then
  virtual_display_start || exit 1
  # Wine's own processes on that display end with its server, a few seconds after the
  # program (at once when no server of another's keeps running): then the display goes.
  trap 'timeout 10 "$WINESERVER" -w; virtual_display_stop' EXIT
fi
"$WINE" "$@"
