#!/bin/bash
# Does all set-up, builds, packs examples/hello into one executable and runs it under
# Wine with a few arguments: its output, its exit status, and its temporary directory.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
bash scripts/build.sh
source scripts/wine-env.sh

EXE=$PWD/build/examples/hello.exe
APP=build/win/examples/hello/app
echo
echo "== packing $APP into one executable"
build/bin/onefile-pack "$APP" --main hello.dll -o "$EXE" --quiet \
  --product Hello --company "Zorvat Examples" --version 1.2.3 --splash examples/hello/splash.png
ls -l "$EXE"

# The program runs where a user would start it: in a folder of its own, not in this tree.
SCRATCH=$(mktemp -d /tmp/onefile-demo.XXXXXX)
end_demo() {
  wine_server_stop; virtual_display_stop
  case "$SCRATCH" in /tmp/onefile-demo.*) rm -rf -- "$SCRATCH" ;; esac
}
wine_server_stop
virtual_display_start
trap end_demo EXIT
wine_server_start
cd "$SCRATCH"
TEMP_DIR=$(wine_temp_dir)
echo
echo "== running: hello.exe \"first argument\" second --exit 7"
set +e
"$WINE" "$EXE" "first argument" second --exit 7
status=$?
set -e
echo
echo "== exit status: $status"
echo "== onefile_* entries left in %TEMP% ($TEMP_DIR):"
left=$(ls -d "$TEMP_DIR"/onefile_* 2>/dev/null || true)
echo "${left:-(none)}"
[ "$status" = 7 ] && [ -z "$left" ]
