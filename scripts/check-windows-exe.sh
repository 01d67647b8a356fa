#!/bin/sh
# Checks a Windows executable: PE32+ for x86-64, GUI subsystem (2), and no imported DLL
# other than the system's own. Prints the imports.
set -eu
exe=$1
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
echo "$headers" | grep -q '^Magic[[:space:]]*020b' || { echo "$exe: not PE32+" >&2; exit 1; }
echo "$headers" | grep -q '^Subsystem[[:space:]]*00000002' ||
  { echo "$exe: not a GUI-subsystem program" >&2; exit 1; }
# DLLs that every Windows installation has.
system='^(kernel32|user32|advapi32|ws2_32|mswsock|crypt32|bcrypt|iphlpapi|secur32|shell32|ole32|msvcrt|ucrtbase|gdi32|shlwapi|rpcrt4|ntdll|userenv|dbghelp|api-ms-win-[a-z0-9-]+)\.dll$'
dlls=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "$exe imports: $(echo $dlls)"
foreign=$(echo "$dlls" | grep -Ev "$system" || true)
if [ -n "$foreign" ]; then
  echo "$exe: imports non-system DLLs: $foreign" >&2
  exit 1
fi
