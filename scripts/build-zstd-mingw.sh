#!/bin/bash
# Builds Debian's libzstd as two static mingw libraries: the decompression part alone for
# the launcher, and the whole library with multi-threaded compression for the Windows
# packer:
#   $1/lib/libzstd.a, $1/lib/libzstd-mt.a and $1/include/{zstd.h,zstd_errors.h}
# The source comes from Debian's own source package; the result is kept between runs.
set -euo pipefail
OUT=$(realpath -m "$1")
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

CC=x86_64-w64-mingw32-gcc-posix
# archive NAME FLAGS SOURCES...: compiles the sources with the flags into $OUT/lib/NAME.
archive() {
  local name=$1 flags=$2; shift 2
  local dir=$OUT/obj/$name objs=()
  mkdir -p "$dir"
  for c in "$@"; do
    o=$dir/$(basename "${c%.c}").o
    $CC -O2 -DNDEBUG -DZSTD_LEGACY_SUPPORT=0 -DZSTD_DISABLE_ASM -DZSTD_NO_TRACE $flags -c "$c" -o "$o" &
    objs+=("$o")
    [ $(jobs -r | wc -l) -ge "$(nproc)" ] && wait -n
  done
  wait
  x86_64-w64-mingw32-ar rcs "$OUT/lib/$name.tmp" "${objs[@]}"
  mv "$OUT/lib/$name.tmp" "$OUT/lib/$name"
}
archive libzstd.a "" "$top"/lib/common/*.c "$top"/lib/decompress/*.c
archive libzstd-mt.a "-DZSTD_MULTITHREAD" "$top"/lib/common/*.c "$top"/lib/compress/*.c "$top"/lib/decompress/*.c
cp "$top"/lib/zstd.h "$top"/lib/zstd_errors.h "$OUT/include/"
rm -rf "$OUT/obj"
echo "zstd: built $OUT/lib/libzstd.a and libzstd-mt.a" >&2
