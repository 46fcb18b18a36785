#!/bin/bash
# Builds Debian's libpng as a static mingw library for the Windows packer, over the mingw
# zlib of Debian's libz-mingw-w64-dev:
#   $1/lib/libpng.a and $1/include/{png.h,pngconf.h,pnglibconf.h}
# The same upstream version as the host's libpng-dev, so both packers encode the icon's
# PNG to the same bytes. The source comes from Debian's own source package; the result is
# kept between runs.
set -euo pipefail
OUT=$(realpath -m "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
[ -f "$OUT/lib/libpng.a" ] && [ -f "$OUT/include/png.h" ] && exit 0

SRC=$OUT/src
rm -rf "$SRC"; mkdir -p "$SRC" "$OUT/lib" "$OUT/include" "$OUT/obj"
cd "$SRC"
if ! apt-get source --download-only libpng1.6 >download.log 2>&1; then
  cat download.log >&2
  echo "error: Debian's libpng1.6 source package could not be fetched (scripts/setup.sh adds a deb-src entry)" >&2
  exit 1
fi
orig=$(ls libpng1.6_*.orig.tar.* | head -1)
[ -n "$orig" ] || { echo "error: no libpng orig tarball in $SRC" >&2; exit 1; }
tar xf "$orig"
top=$(dirname "$(find . -maxdepth 2 -name png.c | head -1)")
cp "$top/scripts/pnglibconf.h.prebuilt" "$top/pnglibconf.h"

source "$HERE/mingw-archive.sh"
sources=()
for name in png pngerror pngget pngmem pngpread pngread pngrio pngrtran pngrutil pngset pngtrans pngwio pngwrite \
            pngwtran pngwutil; do
  sources+=("$top/$name.c")
done
mingw_archive "$OUT/lib/libpng.a" "$OUT/obj" "-DPNG_ARM_NEON_OPT=0 -I$top" "${sources[@]}"
cp "$top/png.h" "$top/pngconf.h" "$top/pnglibconf.h" "$OUT/include/"
rm -rf "$OUT/obj"
echo "png: built $OUT/lib/libpng.a" >&2
