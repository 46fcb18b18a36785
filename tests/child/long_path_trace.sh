#!/bin/bash
# An application whose entries lie at paths beyond MAX_PATH and beyond 1,000 characters
# extracts, runs and (per run) is removed, and every path of MAX_PATH characters or more
# reaches the system in the \\?\ form, which a stock Windows (no long-path policy) needs.
# Wine enforces no such limit; what shows here is the form of each path, which its file
# trace prints as the program passed it.
#   long_path_trace.sh per-run|reuse LAUNCHER.exe
# (the child test application's deep tree, packed with the default spec or a reused one,
# {TEMP}\reuse\DeepApp)
set -euo pipefail
MODE=$1 EXE=$2
source "$(dirname "$0")/../../scripts/wine-env.sh"
TEMP_DIR=$(wine_temp_dir)
WIN_TEMP="C:\\users\\$(id -un)\\Temp"
REUSED=$TEMP_DIR/reuse/DeepApp

root=$(mktemp -d "$TEMP_DIR/long-path-test.XXXXXX")
target=
# Only what this test made below %TEMP% is ever removed.
remove_below_temp() {
  case "$1" in
    "$TEMP_DIR"/long-path-test.* | "$TEMP_DIR"/onefile_* | "$REUSED" | "$REUSED".onefile-*) rm -rf -- "$1" ;;
    *) echo "long_path_trace: refusing to remove '$1'" >&2 ;;
  esac
}
remove_reused_trees() {
  for tree in "$REUSED" "$REUSED".onefile-*; do
    [ -e "$tree" ] && remove_below_temp "$tree"
  done
  return 0
}
cleanup() {
  [ -n "$target" ] && [ -e "$target" ] && remove_below_temp "$target"
  [ "$MODE" = reuse ] && remove_reused_trees
  remove_below_temp "$root"
}
trap cleanup EXIT
fail() { echo "FAIL ($MODE): $*" >&2; exit 1; }

D100=$(printf 'd%.0s' $(seq 100))
E110=$(printf 'e%.0s' $(seq 110))
DEEP=$D100/$D100/$D100/deep.txt
LONGEST=$(printf "$E110/%.0s" $(seq 9))long.txt
[ "$MODE" = reuse ] && remove_reused_trees

# Starts the launcher in the scratch folder with the file trace on; waits until the
# application runs (it reports its directory), checks that the deep files are in place,
# lets the application end and waits for the launcher. $1: the run's number.
run_once() {
  local n=$1
  mkdir -p "$root/cwd$n"
  touch "$root/go$n"
  (cd "$root/cwd$n" && WINEDEBUG=trace+file "$WINE" "$EXE" --dir --wait-gone "$WIN_TEMP\\$(basename "$root")\\go$n" \
     >"$root/out$n.txt" 2>"$root/trace$n.txt"; echo $? >"$root/status$n") &
  local launcher=$!
  for _ in $(seq 600); do
    grep -q '^DIR ' "$root/out$n.txt" 2>/dev/null && break
    sleep 0.1
  done
  local target_windows
  target_windows=$(sed -n 's/^DIR //p' "$root/out$n.txt" | tr -d '\r')
  [ -n "$target_windows" ] || { rm -f "$root/go$n"; wait "$launcher"; fail "the application never reported its directory"; }
  target="$TEMP_DIR/${target_windows#"$WIN_TEMP\\"}"
  target=${target//\\//}
  [ "$(cat "$target/$DEEP")" = deep ] || { rm -f "$root/go$n"; wait "$launcher"; fail "no $target/$DEEP"; }
  [ "$(cat "$target/$LONGEST")" = long ] || { rm -f "$root/go$n"; wait "$launcher"; fail "no long.txt"; }
  [ ${#target_windows} -gt 0 ] && [ $(( ${#target_windows} + 1 + ${#LONGEST} )) -gt 1000 ] || fail "the longest path is too short"
  rm "$root/go$n"
  wait "$launcher"
  [ "$(cat "$root/status$n")" = 0 ] || fail "status $(cat "$root/status$n"): $(grep -v ':trace:' "$root/trace$n.txt" | head -5)"
}

# Every drive's or share's path in the trace that is MAX_PATH (260) characters or longer
# has the \\?\ form (\\?\UNC\ for a share). The trace shows at most a few hundred characters of a path and marks the
# cut with "...": a cut path is a long one.
check_trace() {
  python3 - "$1" <<'PY'
import re, sys
bad, long_seen = [], 0
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if ":trace:file:" not in line:
        continue
    for quoted, cut in re.findall(r'L"((?:[^"\\]|\\.)*)"(\.\.\.)?', line):
        path = re.sub(r'\\(.)', r'\1', quoted)
        # A path as a program passes it: a drive's or a share's (Wine's own functions
        # below trace the parts it makes of them, relative to a device).
        if (len(path) < 260 and not cut) or not re.match(r'[A-Za-z]:|\\\\', path):
            continue
        long_seen += 1
        if not path.startswith(("\\\\?\\", "\\\\.\\")):
            bad.append(line.strip()[:400])
if long_seen == 0:
    sys.exit("no path of 260 characters or more in the trace: nothing was checked")
if bad:
    print("%d traced paths of 260 characters or more without the \\\\?\\ prefix, the first:" % len(bad))
    print("\n".join(bad[:5]))
    sys.exit(1)
PY
}

run_once 1
check_trace "$root/trace1.txt" || fail "a long path reached the system in its plain form"
case $MODE in
  per-run)
    [ ! -e "$target" ] || fail "the target directory stayed: $target" ;;
  reuse)
    [ "$target" = "$REUSED" ] || fail "the run used $target, not the reused tree"
    # The next start checks the tree's files where they lie and runs from it.
    run_once 2
    check_trace "$root/trace2.txt" || fail "a long path reached the system in its plain form (second start)"
    [ "$target" = "$REUSED" ] || fail "the second start used $target"
    compgen -G "$REUSED.onefile-*" >/dev/null && fail "a fresh directory stayed beside the reused tree" ;;
  *) fail "unknown mode" ;;
esac
echo "long paths ($MODE): extracted, ran, every long path prefixed"
