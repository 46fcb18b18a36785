#!/bin/bash
# Fails when the executable imports anything but the system's own libraries.
set -euo pipefail
allowed='^(kernel32|user32|gdi32|shell32|shlwapi|ole32|windowscodecs|msvcrt)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ {print tolower($3)}')
echo "imports: $(echo $imports)"
bad=$(echo "$imports" | grep -Ev "$allowed" || true)
[ -z "$bad" ] || { echo "unexpected imports: $bad"; exit 1; }
echo "1 passed, 0 failed"
