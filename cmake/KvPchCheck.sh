#!/usr/bin/env bash
# usage: KvPchCheck.sh CLANG PCH STAMP
# Runs before every build of a precompiled header. Clang refuses a precompiled header
# whose inputs changed in any way since it was written ("has been modified since the
# precompiled header was built"), while the build tool rebuilds it only for an input
# newer than itself: a package upgrade installs headers with the package's own, older,
# times. Any input of PCH whose inode changed after PCH was written (content, time,
# replaced or removed) touches STAMP, on which PCH depends, so that it is rebuilt.
set -uo pipefail
clang=$1 pch=$2 stamp=$3
[ -f "$pch" ] || exit 0
mapfile -t inputs < <("$clang" -cc1 -module-file-info "$pch" 2>/dev/null |
  sed -n 's/^ *Input file: \(.*\)$/\1/p' | sed 's/ \[System\]$//')
if [ ${#inputs[@]} -eq 0 ] ||
   ! changed=$(find "${inputs[@]}" -maxdepth 0 -cnewer "$pch" -print -quit 2>/dev/null) ||
   [ -n "$changed" ]; then
  echo "precompiled header ${pch##*/CMakeFiles/} is rebuilt: ${changed:-an input is gone or unreadable}"
  touch "$stamp"
fi
exit 0
