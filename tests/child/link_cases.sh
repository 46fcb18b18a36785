#!/bin/bash
# Links inside the target directory, made from Linux (Wine's CreateSymbolicLinkW makes
# none, and Wine follows Unix links whatever the flags say): the clean-up must never
# delete what lies behind one. A victim folder outside the tree, with a read-only file,
# and the launcher's current directory must come through untouched.
#   link_cases.sh CASE LAUNCHER.exe   (the child test application with its s* folders, packed)
# CASE:
#   dir-before   a link to the victim folder, made while the application runs
#   file-before  a link to the victim's read-only file, made while the application runs
#   dir-swap     while the walk empties a big folder, every folder it has yet to reach
#                is renamed away and a link to the victim put in its place
#   file-swap    the same, with each such folder's file replaced by a link to the victim's file
set -euo pipefail
CASE=$1 EXE=$2
source "$(dirname "$0")/../../scripts/wine-env.sh"
TEMP_DIR=$(wine_temp_dir)
WIN_TEMP="C:\\users\\$(id -un)\\Temp"
BIG_FILES=3000

root=$(mktemp -d "$TEMP_DIR/link-test.XXXXXX")
target=
# Only what this test made below %TEMP% is ever removed; rm never follows a link.
remove_below_temp() {
  case "$1" in
    "$TEMP_DIR"/link-test.* | "$TEMP_DIR"/onefile_*) rm -rf -- "$1" ;;
    *) echo "link_cases: refusing to remove '$1'" >&2 ;;
  esac
}
cleanup() {
  [ -n "$target" ] && remove_below_temp "$target"
  remove_below_temp "$root"
}
trap cleanup EXIT
fail() { echo "FAIL ($CASE): $*" >&2; exit 1; }

victim=$root/victim
mkdir -p "$root/cwd/sub" "$victim/inner"
echo mine >"$root/cwd/mine.txt"; echo mine >"$root/cwd/sub/also.txt"
echo keep >"$victim/a.txt"; echo keep >"$victim/inner/deeper.txt"
chmod 444 "$victim/a.txt"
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
[ -n "$target_windows" ] || { kill "$launcher" 2>/dev/null || true; fail "the application never reported its directory"; }
target="$TEMP_DIR/${target_windows##*\\}"
[ -d "$target/s00" ] || fail "no target directory at $target"

# The s* folders in the order in which the walk lists them (the file system's own), the
# first of them made big: the walk is inside it while every later one waits its turn.
mapfile -t folders < <(ls -f "$target" | grep '^s[0-9][0-9]$')
big=${folders[0]}
later=("${folders[@]:1}")
python3 -c "
import sys
for i in range($BIG_FILES): open('%s/f%05d.txt' % (sys.argv[1], i), 'w').write('x')" "$target/$big"

case $CASE in
  dir-before) ln -s "$victim" "$target/$big/link" ;;
  file-before) ln -s "$victim/a.txt" "$target/flink" ;;
  dir-swap | file-swap) ;;
  *) fail "unknown case" ;;
esac
[ "$CASE" = dir-swap ] || [ "$CASE" = file-swap ] || rm "$root/go"

swapped=0
if [ "$CASE" = dir-swap ] || [ "$CASE" = file-swap ]; then
  # One process lets the application end, waits until the walk has begun to empty the
  # big folder and then swaps at once every folder that the walk has yet to reach; it
  # prints how many it swapped, or nothing when the walk was through the big folder by
  # then (no race was tried).
  swapped=$(python3 - "$CASE" "$target" "$big" "$victim" $BIG_FILES "$root/go" "${later[@]}" <<'PY'
import os, sys, time
case, target, big, victim, big_files, go, later = (sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4],
                                                   int(sys.argv[5]), sys.argv[6], sys.argv[7:])
big_path = os.path.join(target, big)
os.unlink(go)
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    try:
        if len(os.listdir(big_path)) < big_files:
            break
    except FileNotFoundError:
        break
    time.sleep(0.002)
swapped = 0
for name in later:
    folder = os.path.join(target, name)
    try:
        if case == "dir-swap":
            os.rename(folder, folder + "-real")
            os.symlink(victim, folder)
        else:
            os.unlink(os.path.join(folder, "f.txt"))
            os.symlink(os.path.join(victim, "a.txt"), os.path.join(folder, "f.txt"))
        swapped += 1
    except OSError:
        pass
print("race: big there:", os.path.isdir(big_path), "swapped:", swapped, "left in big:", len(os.listdir(big_path)) if os.path.isdir(big_path) else 0, file=sys.stderr)
if os.path.isdir(big_path) and swapped:
    print(swapped)
PY
)
  [ -n "$swapped" ] || fail "the walk was through the big folder before the swap: no race was tried"
fi
wait "$launcher"

status=$(cat "$root/status")
[ "$status" = 0 ] || fail "launcher status $status: $(cat "$root/err.txt")"
[ "$(cat "$victim/a.txt" 2>/dev/null)" = keep ] || fail "the victim lost a.txt"
[ "$(stat -c %a "$victim/a.txt")" = 444 ] || fail "the victim's read-only file was made writable"
[ "$(cat "$victim/inner/deeper.txt" 2>/dev/null)" = keep ] || fail "the victim lost inner/deeper.txt"
[ "$(cat "$root/cwd/mine.txt")" = mine ] && [ "$(cat "$root/cwd/sub/also.txt")" = mine ] ||
  fail "the current directory lost its files"
[ ! -e "$target/child_app.dll" ] || fail "the tree's own files stayed"
# Wine opens every link as its target, so no call can remove a link itself: links stay,
# with the folders that hold them; nothing else of the tree does.
left=$(find "$target" -mindepth 1 ! -type l ! -type d 2>/dev/null | grep -v -- '-real/' || true)
[ -z "$left" ] || fail "files of the tree stayed: $left"
echo "PASS ($CASE): the victim and the current directory are untouched; swapped: $swapped"
