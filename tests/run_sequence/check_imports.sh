#!/bin/bash
# Fails when the executable (or DLL) imports, or delay-loads, anything but the system's own
# libraries. Delay-loaded names are found among the file's strings.
set -euo pipefail
allowed='^(kernel32|ntdll|user32|gdi32|shell32|shlwapi|ole32|windowscodecs|msvcrt)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ {print tolower($3)}')
# A DLL names itself in its export table.
own=$(basename "$1" | tr 'A-Z' 'a-z')
named=$(strings "$1" | grep -ioE '^[a-z0-9_.-]+\.dll$' | tr 'A-Z' 'a-z' | grep -vxF "$own" | sort -u)
echo "imports: $(echo $imports)"
echo "libraries named: $(echo $named)"
bad=$(printf '%s\n%s\n' "$imports" "$named" | grep -v '^$' | grep -Ev "$allowed" || true)
[ -z "$bad" ] || { echo "unexpected libraries: $bad"; exit 1; }
echo "1 passed, 0 failed"
