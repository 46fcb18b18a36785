#!/bin/bash
# A tiny file system for the disk-full test: 256 KiB of tmpfs at DIR, which the Windows
# test reaches through Wine's Z: drive and uses as TMP/TEMP.
#   small-disk.sh mount DIR | unmount DIR
# Mounting needs root (as on the project's machines and CI). Where it is refused, DIR.skip
# says why and the disk-full test skips with that reason.
set -u
action=$1 dir=$2
case $action in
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
    rm -f "$dir.skip"
    exit 0 ;;
esac
echo "usage: small-disk.sh mount|unmount DIR" >&2
exit 64
