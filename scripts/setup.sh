#!/bin/bash
# Installs every Debian package the project needs and prepares the mingw libraries.
# Idempotent: a second run does nothing that is already done. Needs root (CI and the
# project's machines run as root); elsewhere it uses sudo when it is there.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo

PACKAGES=(
  cmake ninja-build make pkg-config
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libz-mingw-w64-dev
  wine64 xvfb xauth x11-utils
  zstd libzstd-dev googletest libpng-dev time
  osslsigncode openssl
  dpkg-dev imagemagick python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian's own libzstd source, for the launcher's static decompressor.
have_deb_src() {
  grep -rqhsE '^\s*(deb-src\s|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}
if ! have_deb_src; then
  echo "setup: adding a deb-src entry for bookworm main"
  # apt refuses two entries for one archive whose Signed-By differ: take the existing one's.
  keyring=$(grep -rhsoiE '^Signed-By:\s*\S+' /etc/apt/sources.list.d/*.sources | head -1 | awk '{print $2}' || true)
  {
    echo 'Types: deb-src'
    echo 'URIs: http://deb.debian.org/debian'
    echo 'Suites: bookworm'
    echo 'Components: main'
    [ -n "$keyring" ] && echo "Signed-By: $keyring"
  } | $SUDO tee /etc/apt/sources.list.d/onefile-deb-src.sources >/dev/null
  $SUDO apt-get update -qq
fi
