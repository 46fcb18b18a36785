#!/bin/bash
# Builds the decompression part of Debian's libzstd as a static mingw library:
#   $1/lib/libzstd.a and $1/include/{zstd.h,zstd_errors.h}
# The source comes from Debian's own source package; the result is kept between runs.
set -euo pipefail
OUT=$(realpath -m "$1")
[ -f "$OUT/lib/libzstd.a" ] && [ -f "$OUT/include/zstd.h" ] && exit 0

SRC=$OUT/src
rm -rf "$SRC"; mkdir -p "$SRC" "$OUT/lib" "$OUT/include" "$OUT/obj"
cd "$SRC"
if ! apt-get source --download-only libzstd >download.log 2>&1; then
  cat download.log >&2
  echo "error: Debian's libzstd source package could not be fetched (is there a deb-src entry for bookworm main? scripts/setup.sh adds one)" >&2
  exit 1
fi
orig=$(ls libzstd_*.orig.tar.* | head -1)
[ -n "$orig" ] || { echo "error: no libzstd orig tarball in $SRC" >&2; exit 1; }
tar xf "$orig"
top=$(find . -maxdepth 2 -type d -path '*/lib' | head -1)
top=${top%/lib}

CC=x86_64-w64-mingw32-gcc-posix
objs=()
for c in "$top"/lib/common/*.c "$top"/lib/decompress/*.c; do
  o=$OUT/obj/$(basename "${c%.c}").o
  $CC -O2 -DNDEBUG -DZSTD_LEGACY_SUPPORT=0 -DZSTD_DISABLE_ASM -DZSTD_NO_TRACE -c "$c" -o "$o" &
  objs+=("$o")
  [ $(jobs -r | wc -l) -ge "$(nproc)" ] && wait -n
done
wait
x86_64-w64-mingw32-ar rcs "$OUT/lib/libzstd.a.tmp" "${objs[@]}"
mv "$OUT/lib/libzstd.a.tmp" "$OUT/lib/libzstd.a"
cp "$top"/lib/zstd.h "$top"/lib/zstd_errors.h "$OUT/include/"
rm -rf "$OUT/obj"
echo "zstd: built $OUT/lib/libzstd.a" >&2
