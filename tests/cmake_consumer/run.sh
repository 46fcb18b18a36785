#!/bin/bash
# The CMake package as a user takes it: installs the project into a prefix, configures
# tests/cmake_consumer against it (cross, with the mingw toolchain file), builds and
# packs, runs the result under Wine; then checks that a build without changes packs
# nothing, that a changed data file packs again, and that a packer error fails the build
# with the packer's line.   usage: run.sh SOURCE_DIR STAGE_DIR
set -euo pipefail
SOURCE=$1 STAGE=$2
WORK=$(mktemp -d /tmp/cmake-consumer.XXXXXX)
finish() { case "$WORK" in /tmp/cmake-consumer.*) rm -rf -- "$WORK" ;; esac; }
trap finish EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$STAGE/host" --prefix "$WORK/prefix" >/dev/null
cp -r "$SOURCE/tests/cmake_consumer" "$WORK/project"
configure() {  # build dir, extra args
  local dir=$1; shift
  cmake -S "$WORK/project" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_PREFIX_PATH="$WORK/prefix" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; fail "configure"; }
}
configure "$WORK/build"
cmake --build "$WORK/build" >"$WORK/build1.log" 2>&1 || { cat "$WORK/build1.log"; fail "first build"; }
grep -q "Packing consumer.exe" "$WORK/build1.log" || fail "the first build did not pack"

mkdir "$WORK/scratch"
set +e
out=$(cd "$WORK/scratch" && bash "$SOURCE/scripts/wine-run.sh" "$WORK/build/consumer.exe" 2>&1)
status=$?
set -e
[ "$status" = 7 ] || fail "status $status: $out"
echo "$out" | grep -q "notes.txt: notes at the top" || fail "notes.txt missing: $out"
echo "$out" | grep -q "hello from the data folder" || fail "the data folder missing: $out"
"$STAGE/bin/onefile-pack" --verify "$WORK/build/consumer.exe" >/dev/null || fail "verify"

cmake --build "$WORK/build" >"$WORK/build2.log" 2>&1 || fail "second build"
if grep -q "Packing" "$WORK/build2.log"; then fail "packed again without a change"; fi
sleep 1
echo "changed" >>"$WORK/project/data/greeting/hello.txt"
cmake --build "$WORK/build" >"$WORK/build3.log" 2>&1 || fail "third build"
grep -q "Packing consumer.exe" "$WORK/build3.log" || fail "a changed data file did not pack again"

configure "$WORK/bad" -DCONSUMER_VERSION=1.2
if cmake --build "$WORK/bad" >"$WORK/bad.log" 2>&1; then fail "a bad version built"; fi
grep -q "onefile-pack: --version takes three numbers" "$WORK/bad.log" || { cat "$WORK/bad.log"; fail "no packer line"; }
[ ! -e "$WORK/bad/consumer.exe" ] || fail "an output despite the error"
echo "cmake consumer: OK"
