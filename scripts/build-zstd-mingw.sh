#!/bin/bash
# Builds Debian's libzstd as two static mingw libraries: the decompression part alone for
# the launcher, and the whole library with multi-threaded compression for the Windows
# packer:
#   $1/lib/libzstd.a, $1/lib/libzstd-mt.a and $1/include/{zstd.h,zstd_errors.h}
# The source comes from Debian's own source package; the result is kept between runs.
set -euo pipefail
OUT=$(realpath -m "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
[ -f "$OUT/lib/libzstd.a" ] && [ -f "$OUT/lib/libzstd-mt.a" ] && [ -f "$OUT/include/zstd.h" ] && exit 0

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

source "$HERE/mingw-archive.sh"
flags="-DZSTD_LEGACY_SUPPORT=0 -DZSTD_DISABLE_ASM -DZSTD_NO_TRACE"
mingw_archive "$OUT/lib/libzstd.a" "$OUT/obj/decoder" "$flags" "$top"/lib/common/*.c "$top"/lib/decompress/*.c
mingw_archive "$OUT/lib/libzstd-mt.a" "$OUT/obj/mt" "$flags -DZSTD_MULTITHREAD" \
  "$top"/lib/common/*.c "$top"/lib/compress/*.c "$top"/lib/decompress/*.c
cp "$top"/lib/zstd.h "$top"/lib/zstd_errors.h "$OUT/include/"
rm -rf "$OUT/obj"
echo "zstd: built $OUT/lib/libzstd.a and libzstd-mt.a" >&2
