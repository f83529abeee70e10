#!/usr/bin/env bash
# usage: pch_header_upgrade.sh SOURCE_DIR CLANG NINJA
# A scratch project takes its precompiled header the way the product's targets do
# (a host, a user by REUSE_FROM, kv_pch_check), from a header in a system include
# folder of its own. The header is then replaced as a package upgrade replaces it:
# new content with a time older than the build's. The next build must rebuild the
# precompiled header and the program must see the new header; a build with nothing
# changed must leave the precompiled header alone.
set -euo pipefail
source_dir=$1 clang=$2 ninja=$3
# A compiler cache would hand back a precompiled header that records the old times.
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/sys"
cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(pchscratch CXX)
include($source_dir/cmake/KvHelpers.cmake)
add_library(host STATIC EXCLUDE_FROM_ALL anchor.cpp)
target_include_directories(host SYSTEM PUBLIC \${CMAKE_SOURCE_DIR}/sys)
target_precompile_headers(host PRIVATE <vector> <release.h>)
kv_pch_check(host)
add_executable(user main.cpp)
target_include_directories(user SYSTEM PRIVATE \${CMAKE_SOURCE_DIR}/sys)
target_precompile_headers(user REUSE_FROM host)
CMAKE
echo 'void anchor() {}' >"$work/src/anchor.cpp"
printf '#include <cstdio>\nint main() { std::printf("%%d\\n", std::vector<int>{kRelease}.front()); }\n' \
  >"$work/src/main.cpp"
header=$work/src/sys/release.h
echo 'constexpr int kRelease = 1;' >"$header"

build() { "$ninja" -C "$work/b" >"$work/log" 2>&1 || { cat "$work/log"; echo "FAIL: $1" >&2; exit 1; }; }
expect() {  # what the program prints, why
  local got
  got=$("$work/b/user")
  [ "$got" = "$1" ] || { echo "FAIL: $2: the program says $got, not $1" >&2; exit 1; }
}
pch=$work/b/CMakeFiles/host.dir/cmake_pch.hxx.pch

cmake -S "$work/src" -B "$work/b" -G Ninja -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_MAKE_PROGRAM="$ninja" \
  >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
build "first build"
expect 1 "first build"

# Nothing changed: the precompiled header stays as it is.
before=$(stat -c %y "$pch")
build "build with nothing changed"
[ "$(stat -c %y "$pch")" = "$before" ] || { echo "FAIL: rebuilt with nothing changed" >&2; exit 1; }

# The upgrade: new content, the package's older time.
echo 'constexpr int kRelease = 2;' >"$header.new"
touch -d '2001-02-03 04:05:06' "$header.new"
mv "$header.new" "$header"
build "build after the header's upgrade"
expect 2 "after the header's upgrade"

# Only the time goes back, and the program is edited: its compile takes the
# precompiled header again.
touch -d '2000-01-01 00:00:00' "$header"
touch "$work/src/main.cpp"
build "build after the header's time went back"
expect 2 "after the header's time went back"
echo "pch_header_upgrade: the precompiled header was rebuilt after each change of its input"
