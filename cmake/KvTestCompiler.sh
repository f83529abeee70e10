#!/bin/sh
# Compiler launcher of the test programs in a GCC build (tests/CMakeLists.txt):
#   KvTestCompiler.sh TEST_COMPILER BUILD_COMPILER TESTS_SOURCE_DIR TESTS_BINARY_DIR COMMAND...
# A source of the test code (below one of the two folders) compiles with TEST_COMPILER
# instead of BUILD_COMPILER, without GCC's own options; any other source (the product's
# sources that a test program compiles in) runs COMMAND as it is. COMMAND may start with
# another launcher (ccache). A precompiled header is made by clang then too: clang would
# read the one it replaces (GCC's, or one whose inputs changed) while it makes it, so that
# one goes first.
set -eu
test_compiler=$1 build_compiler=$2 tests_source=$3 tests_binary=$4
shift 4
source= output= previous=
for arg; do
  case $previous in
    -c) source=$arg ;;
    -o) output=$arg ;;
  esac
  previous=$arg
done
case $source in
  "$tests_source"/* | "$tests_binary"/*) ;;
  *) exec "$@" ;;
esac
case $output in
  *.gch) rm -f "$output" ;;
esac
first=1
for arg; do
  if [ "$first" = 1 ]; then
    set --
    first=0
  fi
  case $arg in
    "$build_compiler") arg=$test_compiler ;;
    -fno-gnu-unique | -Wno-subobject-linkage | -Wno-restrict) continue ;;
  esac
  set -- "$@" "$arg"
done
exec "$@"
