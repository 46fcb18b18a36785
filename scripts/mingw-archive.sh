# Sourced by the scripts that build static mingw libraries from Debian's source packages.
# mingw_archive LIBRARY OBJECT_DIR FLAGS SOURCES...: compiles the C sources with -O2
# -DNDEBUG and FLAGS, as many at once as there are cores, into LIBRARY (written whole or
# not at all).
mingw_archive() {
  local library=$1 dir=$2 flags=$3; shift 3
  local objs=() c o
  mkdir -p "$dir"
  for c in "$@"; do
    o=$dir/$(basename "${c%.c}").o
    x86_64-w64-mingw32-gcc-posix -O2 -DNDEBUG $flags -c "$c" -o "$o" &
    objs+=("$o")
    [ $(jobs -r | wc -l) -ge "$(nproc)" ] && wait -n
  done
  wait
  x86_64-w64-mingw32-ar rcs "$library.tmp" "${objs[@]}"
  mv "$library.tmp" "$library"
}
