#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, with the libFuzzer targets), runs every test, then runs the threaded tests
# again under ThreadSanitizer, then builds what run.sh ships (gcc, Release) with its
# tests and runs them all again there. The ThreadSanitizer and Release builds compile at
# the lowest priority while the first tests run, on the processor time those leave
# while they wait on their peers and timers. A test that fails gets one retry; the
# summary of each stage lists the tests that needed it. Each stage prints how long it
# took and the CPU time (user+sys) that its processes used.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
# Tests spend part of their time waiting on their peers and timers: one more runs
# beside them than there are processors.
test_jobs=$((jobs + 1))
# children_cpu_ms: user+sys CPU milliseconds of this shell's finished children (each with
# its own waited-for children), from the kernel's account of the shell ($$ is the shell
# itself also inside a command substitution).
clk_tck=$(getconf CLK_TCK)
children_cpu_ms() {
  local stat
  stat=$(</proc/$$/stat)
  # Fields after the command's name: state is the 3rd, cutime the 16th, cstime the 17th.
  set -- ${stat##*) }
  echo $(((${14} + ${15}) * 1000 / clk_tck))
}
# mmss SECONDS
mmss() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
started=$SECONDS
stage_started=$SECONDS
stage_cpu=$(children_cpu_ms)
stage() {
  local now=$SECONDS cpu
  cpu=$(children_cpu_ms)
  [ -n "${stage_name:-}" ] && printf 'test.sh: stage "%s" took %s, CPU %s (user+sys)\n' "$stage_name" \
    "$(mmss $((now - stage_started)))" "$(mmss $(((cpu - stage_cpu) / 1000)))"
  stage_name=$1
  stage_started=$now
  stage_cpu=$cpu
  [ -n "$stage_name" ] && printf 'test.sh: stage "%s"\n' "$stage_name"
  return 0
}
retried=()
# run_tests BUILD [ENV=VALUE...]: every test once; the failed ones once more.
run_tests() {
  local build=$1
  shift
  if env "$@" ctest --test-dir "$build" --output-on-failure -j"$test_jobs" --timeout 600; then return 0; fi
  local failed
  failed=$(sed 's/^[0-9]*://' "$build/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')
  echo "test.sh: retrying once: $failed"
  env "$@" ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 --rerun-failed
  retried+=("$build: $failed")
  echo "test.sh: passed only on retry in $build: $failed"
}

stage "install packages"
scripts/install-deps
# The leak checker misreads glibc's dynamic TLS blocks of libraries loaded and unloaded
# at run time (it crashed at exit in tests that pass); it still scans static TLS.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The product's own fetches and the tests never go through an environment proxy.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# The JPEG 2000 peer corpus is made once, by the first build's tests, for both builds.
j2k_corpus=(-DKV_J2K_CORPUS_DIR="$PWD/build-j2k-corpus")

stage "ASan+UBSan build"
cmake -S . -B build-test -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DKV_SANITIZE=ON -DKV_FUZZ=ON "${j2k_corpus[@]}"
cmake --build build-test -j"$jobs"

# The two later builds, at the lowest processor and disk priority, beside the tests.
later_log=$PWD/build-later.log
later_builds() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" -DKV_TSAN=ON
  cmake --build build-tsan -j"$jobs"
  # The configuration users run: run.sh's compiler and flags, with the tests.
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=ON "${j2k_corpus[@]}"
  cmake --build build-release -j"$jobs"
}
# A process group of their own (job control on for this one start), so that whatever
# ends this script ends the compilers too.
set -m
(
  renice -n 19 -p "$BASHPID" >/dev/null
  ionice -c 3 -p "$BASHPID" 2>/dev/null || true
  later_builds
) >"$later_log" 2>&1 &
later_pid=$!
set +m
trap 'kill -- -"$later_pid" 2>/dev/null || true' EXIT

stage "ASan+UBSan tests (the later builds beside them)"
run_tests build-test

stage "TSan and Release builds (what is left of them)"
if ! wait "$later_pid"; then
  tail -n 60 "$later_log"
  echo "test.sh: the TSan or Release build failed (whole log: $later_log)"
  exit 1
fi
trap - EXIT
grep -E '^\[[0-9]+/[0-9]+\]' "$later_log" | tail -n 1 || true

stage "TSan tests"
run_tests build-tsan TSAN_OPTIONS=halt_on_error=1

stage "Release tests"
run_tests build-release
stage ""

printf 'test.sh: all stages passed in %s, CPU %s (user+sys)\n' "$(mmss $((SECONDS - started)))" "$(mmss $(($(children_cpu_ms) / 1000)))"
if [ ${#retried[@]} -gt 0 ]; then
  echo "test.sh: tests that passed only on their retry (flaky, to be mended):"
  printf '  %s\n' "${retried[@]}"
fi
