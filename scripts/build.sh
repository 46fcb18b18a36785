#!/bin/bash
# Builds everything into build/: the static mingw libzstd, the host tools (build/host),
# then the launcher, the example and the Windows tests (build/win), and the Wine prefix.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${ONEFILE_BUILD:-$ROOT/build}
JOBS=${JOBS:-$(nproc)}

bash "$ROOT/scripts/build-zstd-mingw.sh" "$BUILD/deps/zstd-mingw"
bash "$ROOT/scripts/build-png-mingw.sh" "$BUILD/deps/png-mingw"

configure() {  # dir, extra args...
  local dir=$1; shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONEFILE_STAGE="$BUILD" "$@" >/dev/null
  fi
}
configure "$BUILD/host"
cmake --build "$BUILD/host" -j "$JOBS"
configure "$BUILD/win" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake"
cmake --build "$BUILD/win" -j "$JOBS"

source "$ROOT/scripts/wine-env.sh"
wine_prefix_init
