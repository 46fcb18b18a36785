#!/bin/bash
# Extraction benchmark: the reference application tree (about 460 MB in about 1,280 files),
# packed at level 19, extracted under Wine. In the same run, alternating, RUNS times:
#   (a) the packed launcher, from CreateProcessW to run_code being called in the child;
#   (b) floor_decode: only decodes the same frame from the mapped resource into memory;
#   (c) floor_write: only writes the same files and directories from memory, 32 KiB writes.
# Prints the medians and (a) / ((b) + (c)) (goal <= 1.15), the parent's peak private memory
# for the reference and for a smaller application (goal: flat, about the frame's window plus
# a few MiB), and how many decompressed bytes the child role reads (goal: at most one buffer).
#
# Usage: bench/extract/run.sh   (ONEFILE_BUILD selects the build tree; RUNS, default 3)
# Not a test: it takes minutes (the level-19 packing is cached in the build tree).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
export ONEFILE_BUILD=${ONEFILE_BUILD:-$ROOT/build}
BUILD=$ONEFILE_BUILD
RUNS=${RUNS:-3}
CACHE=$ROOT/bench/cache
REFERENCE=$CACHE/reference
MAKER=$ROOT/../shared/bench/make-reference-payload.sh
WORK=$BUILD/bench/extract-work

mkdir -p "$CACHE" "$WORK"
if [ ! -f "$REFERENCE.done" ]; then
  echo "building the reference tree into $REFERENCE (log: $CACHE/reference.log)..."
  bash "$MAKER" "$REFERENCE" >"$CACHE/reference.log" 2>&1
  touch "$REFERENCE.done"
fi

cmake --build "$BUILD/host" --target onefile-pack >/dev/null
cmake --build "$BUILD/win" --target bench_extract_programs onefile_stage >/dev/null
PACK=$BUILD/bin/onefile-pack
LAUNCHER_LIB=$BUILD/lib/onefile/libonefile_launcher.a

# pack APP_SUBDIR OUT: hard links of the reference (or one of its folders) plus the
# benchmark's main module, packed at level 19 unless OUT is newer than its inputs.
pack() {
  local subdir=$1 out=$2
  if [ -f "$out" ] && [ "$out" -nt "$REFERENCE.done" ] && [ "$out" -nt "$PACK" ] && [ "$out" -nt "$LAUNCHER_LIB" ]; then
    return
  fi
  echo "packing $REFERENCE/$subdir at level 19 into $out..."
  rm -rf "$WORK/app"
  cp -al "$REFERENCE/$subdir" "$WORK/app"
  cp "$BUILD/bench/bench_app.dll" "$WORK/app/bench_app.dll"
  "$PACK" "$WORK/app" --main bench_app.dll -o "$out" --level 19 --quiet
  rm -rf "$WORK/app"
}
pack . "$WORK/reference.exe"
pack lib "$WORK/reference-lib.exe"

source "$ROOT/scripts/wine-env.sh"
wine_server_start
trap wine_server_stop EXIT
windows_path() { local p=${1//\//\\}; echo "Z:$p"; }
TIMER=$(windows_path "$BUILD/bench/extract_timer.exe")
run() { "$WINE" "$BUILD/bench/extract_timer.exe" "$@" | tr -d '\r'; }
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' | head -1; }

PACKED=$(windows_path "$WORK/reference.exe")
echo "reference: $(find "$REFERENCE" -type f | wc -l) files, $(du -sb --apparent-size "$REFERENCE" | cut -f1) bytes;" \
     "packed: $(stat -c %s "$WORK/reference.exe") bytes"
"$WINE" "$BUILD/bench/extract_timer.exe" "$PACKED" >/dev/null  # warm the page cache and the prefix
: >"$WORK/results"
for i in $(seq 1 "$RUNS"); do
  a=$(run "$PACKED")
  b=$(run "$(windows_path "$BUILD/bench/floor_decode.exe")" "$PACKED")
  c=$(run "$(windows_path "$BUILD/bench/floor_write.exe")" "$PACKED")
  for v in a b c; do
    [ "$(echo "${!v}" | field status)" = 0 ] || { echo "run $i ($v) failed:"; echo "${!v}"; exit 1; }
  done
  line="$(echo "$a" | field start_to_run_code_ms) $(echo "$b" | field start_to_run_code_ms)"
  line="$line $(echo "$c" | field start_to_run_code_ms) $(echo "$a" | field peak_private_kb)"
  echo "$line" >>"$WORK/results"
  printf 'run %d: (a) launcher %8.1f ms  (b) decode floor %8.1f ms  (c) write floor %8.1f ms  parent peak private %7.1f MiB\n' \
    "$i" $(echo "$line" | awk '{print $1, $2, $3, $4 / 1024}')
done
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ma=$(cut -d' ' -f1 "$WORK/results" | median)
mb=$(cut -d' ' -f2 "$WORK/results" | median)
mc=$(cut -d' ' -f3 "$WORK/results" | median)
mm=$(cut -d' ' -f4 "$WORK/results" | median)
printf 'median: (a) %.1f ms, (b) %.1f ms, (c) %.1f ms; (a) / ((b) + (c)) = %.3f (goal <= 1.15)\n' \
  "$ma" "$mb" "$mc" "$(awk "BEGIN {print $ma / ($mb + $mc)}")"

small=$(run "$(windows_path "$WORK/reference-lib.exe")")
printf 'parent peak private memory: reference %.1f MiB (%s bytes packed), its lib folder alone %.1f MiB (%s bytes packed)\n' \
  "$(awk "BEGIN {print $mm / 1024}")" "$(stat -c %s "$WORK/reference.exe")" \
  "$(awk "BEGIN {print $(echo "$small" | field peak_private_kb) / 1024}")" "$(stat -c %s "$WORK/reference-lib.exe")"
echo "child role: $("$WINE" "$BUILD/bench/child_read.exe" "$PACKED" | tr -d '\r') (one buffer: 131072)"
