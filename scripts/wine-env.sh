# Sourced by the scripts that run Windows programs: one Wine prefix per build tree.
ONEFILE_ROOT=${ONEFILE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
ONEFILE_BUILD=${ONEFILE_BUILD:-$ONEFILE_ROOT/build}
export WINEPREFIX=${WINEPREFIX:-$ONEFILE_BUILD/wineprefix}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
export WINELOADER=$WINE

# Creates the prefix once; later calls only check that it is complete.
wine_prefix_init() {
  if [ ! -f "$WINEPREFIX/.onefile-ready" ]; then
    echo "wine: initialising $WINEPREFIX" >&2
    rm -rf "$WINEPREFIX"; mkdir -p "$(dirname "$WINEPREFIX")"
    "$WINE" wineboot -i >/dev/null 2>&1
    "$WINESERVER" -w
    touch "$WINEPREFIX/.onefile-ready"
  fi
  # Without a window manager (Xvfb) Wine waits 2 s in DestroyWindow for a managed window
  # to be withdrawn; the splash is a plain popup, so let Wine handle windows itself.
  if [ ! -f "$WINEPREFIX/.onefile-unmanaged" ]; then
    # The server keeps the value and saves it when it ends; no need to wait for that.
    "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1
    touch "$WINEPREFIX/.onefile-unmanaged"
  fi
}

# A persistent server makes each process start in a fraction of a second. Wine's own
# services (and the desktop process, when there is a display) start with the first
# program and inherit its standard handles: start them here with none, so that they
# never hold a test runner's output pipe open.
wine_server_start() {
  "$WINESERVER" -p
  "$WINE" wineboot </dev/null >/dev/null 2>&1
  # The desktop process (where there is a display) likewise, kept for the whole run: else
  # it starts with a test's first window and keeps that test's output open until it ends
  # (tests/tools/desktop_keeper.cpp). The server's end ends the keeper too.
  local keeper="$ONEFILE_BUILD/fixtures/desktop_keeper.exe"
  if [ -n "${DISPLAY:-}" ] && [ -f "$keeper" ]; then
    ("$WINE" "$keeper" </dev/null >/dev/null 2>&1 &)
  fi
}
# Waits until the server is gone, so that a server started next never races its shutdown.
wine_server_stop() {
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
}

# A virtual X display for the splash window: sets DISPLAY and VIRTUAL_DISPLAY_PID.
virtual_display_start() {
  local n
  for n in $(seq 90 150); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    VIRTUAL_DISPLAY_PID=$!
    for _ in $(seq 100); do
      [ -e "/tmp/.X11-unix/X$n" ] && { export DISPLAY=":$n"; return 0; }
      kill -0 "$VIRTUAL_DISPLAY_PID" 2>/dev/null || break
      sleep 0.05
    done
  done
  echo "error: no virtual X display could be started" >&2
  return 1
}
virtual_display_stop() { [ -n "${VIRTUAL_DISPLAY_PID:-}" ] && kill "$VIRTUAL_DISPLAY_PID" 2>/dev/null; true; }

# %TEMP% of the prefix, as a Linux path.
wine_temp_dir() { echo "$WINEPREFIX/drive_c/users/$(id -un)/Temp"; }
