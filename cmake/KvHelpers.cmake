# kv_add_test(NAME name SOURCES ... [LIBS ...] [TSAN] [LABELS ...])
# One GoogleTest binary; every test in it becomes a ctest entry.
# TSAN marks threaded tests that also run in the ThreadSanitizer build;
# in that build, tests without it are skipped.
function(kv_add_test)
  cmake_parse_arguments(T "TSAN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(KV_TSAN AND NOT T_TSAN)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kvtestsupport GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# kv_add_fuzzer(NAME name SOURCES ... [LIBS ...] [CORPUS dir] [SECONDS n])
# A libFuzzer target; ctest replays its committed corpus, then fuzzes for a few seconds
# with a fixed seed, so that a run's result depends on the code, not on luck. Longer runs
# with random seeds: tests/fuzz/run-long.sh.
function(kv_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT KV_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 4)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${F_NAME})
  set(dirs ${work})
  if(F_CORPUS)
    list(APPEND dirs ${F_CORPUS})
  endif()
  add_test(NAME fuzz.${F_NAME}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      $<TARGET_FILE:${F_NAME}> -seed=1 -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -timeout=10 ${dirs})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES TIMEOUT 120 LABELS fuzz)
  file(MAKE_DIRECTORY ${work})
endfunction()

# kv_define_asan_runtime(target)
# In a sanitizer build, defines KV_ASAN_RUNTIME for the target: the sanitizer runtime
# that a program not built with it (curl, python3...) needs preloaded first.
function(kv_define_asan_runtime target)
  if(KV_SANITIZE AND TARGET ${target})
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
      OUTPUT_VARIABLE kv_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    target_compile_definitions(${target} PRIVATE KV_ASAN_RUNTIME="${kv_asan_runtime}")
  endif()
endfunction()
