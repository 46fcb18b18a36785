#!/bin/bash
# A tiny file system for the disk-full test: 256 KiB of tmpfs mounted as the folder
# reliability-small-disk of the Wine prefix's %TEMP%, which the Windows test uses as TMP/TEMP.
#   small-disk.sh mount | unmount
# Mounting needs root (as on the project's machines and CI). Where it is refused,
# reliability-small-disk.skip beside it says why and the disk-full test skips with that reason.
set -u
source "$(dirname "$0")/../../scripts/wine-env.sh"
dir="$(wine_temp_dir)/reliability-small-disk"
case ${1:-} in
  mount)
    rm -f "$dir.skip"
    mountpoint -q "$dir" 2>/dev/null && umount "$dir"
    mkdir -p "$dir"
    if [ "$(id -u)" != 0 ]; then
      echo "mounting a small file system needs root" > "$dir.skip"
    elif ! out=$(mount -t tmpfs -o size=256k,mode=0777 onefile-small-disk "$dir" 2>&1); then
      echo "mount -t tmpfs was refused: $out" > "$dir.skip"
    fi
    [ -f "$dir.skip" ] && echo "small disk not available: $(cat "$dir.skip")"
    exit 0 ;;
  unmount)
    mountpoint -q "$dir" 2>/dev/null && umount "$dir"
    rm -rf "$dir" "$dir.skip"
    exit 0 ;;
esac
echo "usage: small-disk.sh mount|unmount" >&2
exit 64
