#!/bin/bash
# A directory link inside the target directory, made from Linux while the application runs
# (Wine's CreateSymbolicLinkW makes none): the clean-up must never follow it. The folder it
# points to keeps its files, the rest of the tree goes, and the launcher's current
# directory keeps its own files.
#   directory_link.sh LAUNCHER.exe   (the child test application, packed)
set -euo pipefail
EXE=$1
source "$(dirname "$0")/../../scripts/wine-env.sh"
TEMP_DIR=$(wine_temp_dir)
WIN_TEMP="C:\\users\\$(id -un)\\Temp"

root=$(mktemp -d "$TEMP_DIR/directory-link-test.XXXXXX")
target=
# Only what this test made below %TEMP% is ever removed; rm never follows a link.
remove_below_temp() {
  case "$1" in
    "$TEMP_DIR"/directory-link-test.* | "$TEMP_DIR"/onefile_*) rm -rf -- "$1" ;;
    *) echo "directory_link: refusing to remove '$1'" >&2 ;;
  esac
}
cleanup() {
  [ -n "$target" ] && remove_below_temp "$target"
  remove_below_temp "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$root/cwd/sub" "$root/outside/inner"
echo mine >"$root/cwd/mine.txt"; echo mine >"$root/cwd/sub/also.txt"
echo keep >"$root/outside/keep.txt"; echo keep >"$root/outside/inner/deeper.txt"
touch "$root/go"
go_windows="$WIN_TEMP\\$(basename "$root")\\go"

(cd "$root/cwd" && "$WINE" "$EXE" --dir --wait-gone "$go_windows" >"$root/out.txt" 2>"$root/err.txt"
 echo $? >"$root/status") &
launcher=$!

for _ in $(seq 300); do
  grep -q '^DIR ' "$root/out.txt" 2>/dev/null && break
  sleep 0.1
done
target_windows=$(sed -n 's/^DIR //p' "$root/out.txt" | tr -d '\r')
[ -n "$target_windows" ] || { kill "$launcher" 2>/dev/null; fail "the application never reported its directory"; }
target="$TEMP_DIR/${target_windows##*\\}"
[ -d "$target/data" ] || fail "no target directory at $target"

ln -s "$root/outside" "$target/data/link"
rm "$root/go"
wait "$launcher"

status=$(cat "$root/status")
[ "$status" = 0 ] || fail "launcher status $status: $(cat "$root/err.txt")"
[ "$(cat "$root/outside/keep.txt")" = keep ] || fail "the linked folder lost keep.txt"
[ "$(cat "$root/outside/inner/deeper.txt")" = keep ] || fail "the linked folder lost inner/deeper.txt"
[ "$(cat "$root/cwd/mine.txt")" = mine ] && [ "$(cat "$root/cwd/sub/also.txt")" = mine ] ||
  fail "the current directory lost its files"
[ ! -e "$target/child_app.dll" ] && [ ! -e "$target/data/held.txt" ] || fail "the rest of the tree stayed"
if [ -L "$target/data/link" ]; then
  # Wine opens every link as its target, so no call can remove the link itself; it stays,
  # with the directories that hold it.
  [ "$(find "$target" -mindepth 1 | sort | tr '\n' ' ')" = "$target/data $target/data/link " ] ||
    fail "more than the link stayed: $(find "$target")"
  echo "PASS: linked folder untouched; the link stays (the system cannot remove it), the rest went"
else
  [ ! -e "$target" ] || fail "the target directory stayed: $(find "$target")"
  echo "PASS: linked folder untouched; the link and the tree went"
fi
