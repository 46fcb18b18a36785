#!/bin/bash
# The CMake package as a user takes it: installs the project into a prefix, configures
# tests/cmake_consumer against it (cross, with the toolchain file installed with the
# package), builds and packs, runs the result under Wine; then checks that a build without
# changes packs nothing, that a changed, added, renamed or removed data file packs again
# (also one that comes with an older time, one whose time is put back, and whatever its
# name holds), that links out of APP_DIR, link loops and two inputs for one name fail the
# build with the packer's line, that a mistyped
# APP_DIR fails the configuration and a packer error the build, each with its one line,
# that CONSOLE packs a console program, that WINDOWED excludes it, and that MAIN may
# name a program's target.
#   usage: run.sh SOURCE_DIR STAGE_DIR
set -euo pipefail
SOURCE=$1 STAGE=$2
WORK=$(mktemp -d /tmp/cmake-consumer.XXXXXX)
finish() { case "$WORK" in /tmp/cmake-consumer.*) rm -rf -- "$WORK" ;; esac; }
trap finish EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$STAGE/host" --prefix "$WORK/prefix" >/dev/null
cp -r "$SOURCE/tests/cmake_consumer" "$WORK/project"
configure_project() {  # build dir, extra args; the output goes to DIR.configure.log
  local dir=$1; shift
  cmake -S "$WORK/project" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$WORK/prefix/lib/cmake/ZorvatOnefile/mingw-w64-x86_64.cmake" \
    -DCMAKE_PREFIX_PATH="$WORK/prefix" "$@" >"$dir.configure.log" 2>&1
}
configure() { configure_project "$@" || { cat "$1.configure.log"; fail "configure"; }; }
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
"$STAGE/bin/onefile-pack" --verify "$WORK/build/consumer.exe" | grep -q ": OK: a GUI program," || fail "verify"
# TARGET_DIR with its backslash quoted as CMake needs it, as the README shows.
python3 -c 'import sys; sys.exit(r"{TEMP}\{PRODUCT}_{PID}_{TIME}".encode("utf-16-le") not in open(sys.argv[1], "rb").read())' \
  "$WORK/build/consumer.exe" || fail "the target directory spec did not arrive as written"
python3 -c 'import sys; sys.exit("© Zorvat Tests".encode("utf-16-le") not in open(sys.argv[1], "rb").read())' \
  "$WORK/build/consumer.exe" || fail "COPYRIGHT did not reach the version block"

cmake --build "$WORK/build" >"$WORK/build2.log" 2>&1 || fail "second build"
if grep -q "Packing" "$WORK/build2.log"; then fail "packed again without a change"; fi
sleep 1
echo "changed" >>"$WORK/project/data/greeting/hello.txt"
cmake --build "$WORK/build" >"$WORK/build3.log" 2>&1 || fail "third build"
grep -q "Packing consumer.exe" "$WORK/build3.log" || fail "a changed data file did not pack again"

# Files that arrive with an older time than the executable's, as cp -p and mv leave them.
listed() { "$STAGE/bin/onefile-pack" --list "$WORK/build/consumer.exe"; }
repacks() {  # what changed: the build must pack again
  cmake --build "$WORK/build" >"$WORK/change.log" 2>&1 || { cat "$WORK/change.log"; fail "build after: $1"; }
  grep -q "Packing consumer.exe" "$WORK/change.log" || fail "not packed again after: $1"
}
echo "added" >"$WORK/project/data/added.txt"
touch -d "2001-01-01" "$WORK/project/data/added.txt"
repacks "a file added"
listed | grep -q "added.txt" || fail "the added file is not packed"
mv "$WORK/project/data/added.txt" "$WORK/project/data/renamed.txt"
repacks "a file renamed"
listed | grep -q "renamed.txt" || fail "the renamed file is not packed"
if listed | grep -q "added.txt"; then fail "the file's old name is still packed"; fi
rm "$WORK/project/data/renamed.txt"
repacks "a file removed"
if listed | grep -q "renamed.txt"; then fail "the removed file is still packed"; fi
# A file, of APP_DIR or of FILES, replaced by a copy with other content and an older time.
for file in data/greeting/hello.txt notes.txt; do
  echo "an old copy of $file" >"$WORK/old.txt"
  touch -d "2001-01-01" "$WORK/old.txt"
  cp -p "$WORK/old.txt" "$WORK/project/$file"
  repacks "$file replaced by an older copy"
  listed | grep "${file##*/}\$" | grep -q "^ *$(stat -c %s "$WORK/old.txt") " || fail "the new content of $file is not packed"
done
# Names that CMake's own lists would split or group.
echo "semicolon" >"$WORK/project/data/a;b.txt"
echo "bracket" >"$WORK/project/data/x[y.txt"
repacks "names with ';' and '['"
listed | grep -q " a;b.txt$" || fail "a;b.txt is not packed"
listed | grep -q " x\[y.txt$" || fail "x[y.txt is not packed"
# A same-size edit whose time is put back, as touch -r leaves it.
cp -p "$WORK/project/data/greeting/hello.txt" "$WORK/times.txt"
tr 'a-z' 'A-Z' <"$WORK/times.txt" >"$WORK/project/data/greeting/hello.txt"
touch -r "$WORK/times.txt" "$WORK/project/data/greeting/hello.txt"
repacks "a same-size edit with its time put back"
# What the packer refuses in APP_DIR, and two inputs for one name, fail the build with the
# packer's own line and leave no output.
refused() {  # what, message: the build must fail with the packer's line
  if cmake --build "$WORK/build" >"$WORK/refused.log" 2>&1; then fail "built despite $1"; fi
  grep -q "^onefile-pack: $2" "$WORK/refused.log" || { cat "$WORK/refused.log"; fail "no packer line for $1"; }
  cmp -s "$WORK/build/consumer.exe" "$WORK/good.exe" || fail "the output changed despite $1"
}
cp "$WORK/build/consumer.exe" "$WORK/good.exe"
ln -s /etc/hostname "$WORK/project/data/outside.txt"
refused "a link out of APP_DIR" "symbolic link pointing outside the application directory: .*/outside.txt"
rm "$WORK/project/data/outside.txt"
ln -s . "$WORK/project/data/loop"
refused "a link loop" "symbolic link loop: .*/loop"
rm "$WORK/project/data/loop"
for name in notes.txt NOTES.txt; do
  echo "clash" >"$WORK/project/data/$name"
  refused "APP_DIR's $name beside FILES' notes.txt" "two inputs for one name in the application, $name: "
  rm "$WORK/project/data/$name"
done
echo "clash" >"$WORK/project/data/consumer_app.dll"
refused "APP_DIR's file of the main module's name" "two inputs for one name in the application, consumer_app.dll: "
rm "$WORK/project/data/consumer_app.dll"
repacks "the refused inputs gone"
cmake --build "$WORK/build" >"$WORK/build4.log" 2>&1 || fail "build without a change"
if grep -q "Packing" "$WORK/build4.log"; then fail "packed again without a change"; fi

# CONSOLE packs a console program; MAIN may name an executable's target, which the ready
# runner starts.
configure "$WORK/console" -DCONSUMER_KIND=CONSOLE -DCONSUMER_MAIN=consumer_tool
cmake --build "$WORK/console" >"$WORK/console.log" 2>&1 || { cat "$WORK/console.log"; fail "console build"; }
"$STAGE/bin/onefile-pack" --verify "$WORK/console/consumer.exe" | grep -q ": OK: a console program," ||
  fail "CONSOLE did not make a console program"
"$STAGE/bin/onefile-pack" --list "$WORK/console/consumer.exe" | grep -q "^main module: *consumer_tool.exe (a program" ||
  fail "MAIN did not pack the program"
set +e
out=$(cd "$WORK/scratch" && bash "$SOURCE/scripts/wine-run.sh" "$WORK/console/consumer.exe" 2>&1)
status=$?
set -e
[ "$status" = 9 ] && echo "$out" | grep -q "the tool ran" || fail "the packed program: status $status: $out"

if configure_project "$WORK/both" "-DCONSUMER_KIND=CONSOLE;WINDOWED"; then fail "CONSOLE with WINDOWED configured"; fi
grep -q "CONSOLE and WINDOWED exclude each other" "$WORK/both.configure.log" ||
  { cat "$WORK/both.configure.log"; fail "no line for CONSOLE with WINDOWED"; }

if configure_project "$WORK/mistyped" -DCONSUMER_DATA=dta; then fail "a mistyped APP_DIR configured"; fi
grep -q "APP_DIR dta is no directory" "$WORK/mistyped.configure.log" ||
  { cat "$WORK/mistyped.configure.log"; fail "no line for a mistyped APP_DIR"; }

configure "$WORK/bad" -DCONSUMER_VERSION=1.2
if cmake --build "$WORK/bad" >"$WORK/bad.log" 2>&1; then fail "a bad version built"; fi
grep -q "onefile-pack: --version takes three numbers" "$WORK/bad.log" || { cat "$WORK/bad.log"; fail "no packer line"; }
[ ! -e "$WORK/bad/consumer.exe" ] || fail "an output despite the error"
echo "cmake consumer: OK"
