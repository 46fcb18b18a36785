#!/bin/bash
# Packs the reference application tree (about 460 MB in about 1,280 files) with onefile-pack
# and, over the same bytes, with `tar | zstd -19 --long=27 -T0`; prints time, size and peak
# memory of both and the packer's ratios to zstd. Goal: time <= 1.1 x zstd's, size within 1 %.
#
# Usage: bench/pack_bench.sh        (ONEFILE_BUILD selects the build tree, default build/)
# The reference tree is built once into bench/cache/reference (needs the npm registry and
# Debian's packages; see make-reference-payload.sh) and reused afterwards.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${ONEFILE_BUILD:-$ROOT/build}
CACHE=$ROOT/bench/cache
REFERENCE=$CACHE/reference
MAKER=$ROOT/../shared/bench/make-reference-payload.sh
PACK=$BUILD/bin/onefile-pack
MAIN_DLL=$BUILD/win/examples/hello/app/hello.dll

[ -x "$PACK" ] && [ -f "$MAIN_DLL" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
mkdir -p "$CACHE"
if [ ! -f "$REFERENCE.done" ]; then
  echo "building the reference tree into $REFERENCE (log: $CACHE/reference.log)..."
  bash "$MAKER" "$REFERENCE" >"$CACHE/reference.log" 2>&1
  touch "$REFERENCE.done"
fi

# The packer needs a main module at the top: hard links of the reference plus the example's DLL.
WORK=$CACHE/pack-bench
rm -rf "$WORK"
mkdir -p "$WORK"
cp -al "$REFERENCE" "$WORK/app"
cp "$MAIN_DLL" "$WORK/app/bench_main.dll"
trap 'rm -rf "$WORK"' EXIT

measure() {  # label, output file, command...
  local label=$1 out=$2; shift 2
  /usr/bin/time -v -o "$WORK/$label.time" "$@"
  local seconds rss
  seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$WORK/$label.time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/$label.time")
  cpu=$(awk -F': ' '/(User|System) time \(seconds\)/ {s += $2} END {print s}' "$WORK/$label.time")
  printf '%-12s %8.1f s wall %8.1f s CPU  %12d bytes  peak %7.1f MiB\n' "$label" "$seconds" "$cpu" \
    "$(stat -c %s "$out")" "$(awk "BEGIN {print $rss / 1024}")"
  echo "$seconds $(stat -c %s "$out") $rss $cpu" >"$WORK/$label.result"
}

bytes=$(du -sb --apparent-size "$WORK/app" | cut -f1)
files=$(find "$WORK/app" -type f | wc -l)
echo "input: $files files, $bytes bytes, $(nproc) cores"
measure zstd "$WORK/reference.tar.zst" \
  bash -c "tar -C '$WORK/app' --sort=name -cf - . | zstd -q -19 --long=27 -T0 -o '$WORK/reference.tar.zst'"
measure onefile-pack "$WORK/reference.exe" \
  "$PACK" "$WORK/app" --main bench_main.dll -o "$WORK/reference.exe" --quiet
"$PACK" --verify "$WORK/reference.exe"

read -r zt zs _ zc <"$WORK/zstd.result"
read -r pt ps _ pc <"$WORK/onefile-pack.result"
printf 'onefile-pack / zstd: wall time %.3f (goal <= 1.1), CPU time %.3f, size %.4f (goal within 1 %%)\n' \
  "$(awk "BEGIN {print $pt / $zt}")" "$(awk "BEGIN {print $pc / $zc}")" "$(awk "BEGIN {print $ps / $zs}")"
echo "load average now: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared: compare CPU times when it is busy)"
