#!/bin/bash
# Line and branch coverage of the tests: builds everything instrumented for gcov into its
# own tree (build/coverage: the normal build in build/ is left alone), runs both suites
# and prints the figures per source file and in total (scripts/coverage_report.py).
#   scripts/coverage.sh [CTEST ARGUMENTS...]      e.g. -j 4, or -R REGEX for some tests
#   COVERAGE_REPORT_ONLY=1 scripts/coverage.sh    the figures of the last run again
# The launcher and the runner run under Wine and write their counts when the process
# ends through exit() (returning from the entry point or a reported failure); see
# docs/coverage.md for the ends that write nothing.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export ONEFILE_BUILD=${ONEFILE_COVERAGE_BUILD:-$ROOT/build/coverage}
COV=$ONEFILE_BUILD
JOBS=${JOBS:-$(nproc)}

build() {
  bash "$ROOT/scripts/build-zstd-mingw.sh" "$COV/deps/zstd-mingw" || return 1
  bash "$ROOT/scripts/build-png-mingw.sh" "$COV/deps/png-mingw" || return 1
  local instrument=(-DCMAKE_BUILD_TYPE=Release -DONEFILE_STAGE="$COV"
    -DCMAKE_CXX_COMPILER_LAUNCHER="$ROOT/scripts/coverage-compile.sh"
    -DCMAKE_C_COMPILER_LAUNCHER="$ROOT/scripts/coverage-compile.sh"
    -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage)
  [ -f "$COV/host/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$COV/host" -G Ninja "${instrument[@]}" >/dev/null || return 1
  cmake --build "$COV/host" -j "$JOBS" || return 1
  [ -f "$COV/win/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$COV/win" -G Ninja "${instrument[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >/dev/null || return 1
  cmake --build "$COV/win" -j "$JOBS" || return 1
  source "$ROOT/scripts/wine-env.sh"
  wine_prefix_init
}

# libgcov's own complaints (counts of an older build of a module merged into a newer one)
# go to a file, not to the standard error of the programs that the tests read.
export GCOV_ERROR_FILE=$COV/gcov-errors.log

status=0
if [ -z "${COVERAGE_REPORT_ONLY:-}" ]; then
  rm -f "$GCOV_ERROR_FILE"
  build || { echo "coverage: the instrumented build failed" >&2; exit 1; }
  # Only the tests count, not the packing of fixtures during the build.
  find "$COV/host" "$COV/win" -name '*.gcda' -delete
  bash "$ROOT/scripts/run-tests.sh" "$@" || status=1
  [ $status = 0 ] || echo "coverage: some tests failed; the figures below count what ran" >&2
fi
python3 "$ROOT/scripts/coverage_report.py" "$ROOT" "$COV" || status=1
[ -s "$GCOV_ERROR_FILE" ] && echo "coverage: $(wc -l <"$GCOV_ERROR_FILE") complaints of libgcov in $GCOV_ERROR_FILE" >&2
exit $status
