# kv_add_test(NAME name SOURCES ... [LIBS ...] [TSAN] [LABELS ...])
# One GoogleTest binary; every test in it becomes a ctest entry.
# TSAN marks threaded tests that also run in the ThreadSanitizer build;
# in that build, tests without it are skipped.
function(kv_add_test)
  cmake_parse_arguments(T "TSAN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(KV_TSAN AND NOT T_TSAN)
    return()
  endif()
  # A hang's backstop, not a measure of speed: a test that takes half a minute of CPU
  # under the sanitizers gets a small share of two busy cores.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kvtestsupport GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  kv_test_pch(${T_NAME})
  kv_test_unity(${T_NAME})
  if(KV_TEST_PRODUCT_OPTIONS)
    kv_skip_sources_not_of_tests(${T_NAME} COMPILE_OPTIONS "${KV_TEST_PRODUCT_OPTIONS}" PRODUCT)
  endif()
endfunction()

# kv_build_optimisation(out): the optimisation option the build gives every C++ source
# (the last -O of CMAKE_CXX_FLAGS and of the build type's flags), or -O0 when it gives
# none.
function(kv_build_optimisation out)
  set(level -O0)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  string(REGEX MATCHALL "(^| )-O[^ ]*" found "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}")
  if(found)
    list(GET found -1 level)
    string(STRIP "${level}" level)
  endif()
  set(${out} ${level} PARENT_SCOPE)
endfunction()

# kv_add_python_tests(NAME name SCRIPT script [ARGS ...] [TIMEOUT seconds] [LABELS ...]
#   [OUT variable])
# A Python unittest script (run with Debian's python3, its ARGS first) whose one
# TestCase class gives each test method a test of its own, name.<method>, so that they
# run side by side, each within its own limit; a script of another shape is one test,
# name. OUT receives the names of the tests made.
function(kv_add_python_tests)
  cmake_parse_arguments(P "" "NAME;SCRIPT;TIMEOUT;OUT" "ARGS;LABELS" ${ARGN})
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${P_SCRIPT})
  file(STRINGS ${P_SCRIPT} lines REGEX "^    def test_[A-Za-z0-9_]+\\(")
  file(STRINGS ${P_SCRIPT} classes REGEX "^class [A-Za-z0-9_]+\\(unittest\\.TestCase\\)")
  list(LENGTH classes nclasses)
  set(made)
  if(NOT nclasses EQUAL 1 OR NOT lines)
    add_test(NAME ${P_NAME} COMMAND /usr/bin/python3 ${P_SCRIPT} ${P_ARGS})
    list(APPEND made ${P_NAME})
  else()
    string(REGEX REPLACE "^class ([A-Za-z0-9_]+).*" "\\1" class "${classes}")
    foreach(line ${lines})
      string(REGEX REPLACE "^    def (test_[A-Za-z0-9_]+)\\(.*" "\\1" method "${line}")
      add_test(NAME ${P_NAME}.${method} COMMAND /usr/bin/python3 ${P_SCRIPT} ${P_ARGS} ${class}.${method})
      list(APPEND made ${P_NAME}.${method})
    endforeach()
  endif()
  set_tests_properties(${made} PROPERTIES TIMEOUT ${P_TIMEOUT} LABELS "${P_LABELS}")
  if(P_OUT)
    set(${P_OUT} ${made} PARENT_SCOPE)
  endif()
endfunction()

# kv_add_product_subdirectory(source binary): add_subdirectory of a product folder from a
# test folder (the ThreadSanitizer build takes some of the product from there); it
# compiles with the product's options, not with the test code's (tests/CMakeLists.txt).
function(kv_add_product_subdirectory source binary)
  get_directory_property(options COMPILE_OPTIONS)
  set(product_options ${options})
  if(KV_TEST_COMPILE_OPTIONS)
    list(REMOVE_ITEM product_options ${KV_TEST_COMPILE_OPTIONS})
  endif()
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${product_options}")
  add_subdirectory(${source} ${binary})
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${options}")
endfunction()

# kv_skip_sources_not_of_tests(target property [value] [PRODUCT]): the test program's
# sources that are not its own C++ files under tests/ (the product's sources it compiles
# in, C files) get the property set (ON, or value); with PRODUCT only those outside tests/.
function(kv_skip_sources_not_of_tests target property)
  cmake_parse_arguments(A "PRODUCT" "" "" ${ARGN})
  set(value ON)
  if(A_UNPARSED_ARGUMENTS)
    set(value "${A_UNPARSED_ARGUMENTS}")
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(s ${sources})
    get_filename_component(s ${s} ABSOLUTE)
    string(FIND "${s}" "${CMAKE_SOURCE_DIR}/tests/" at)
    if(NOT at EQUAL 0 OR (NOT A_PRODUCT AND NOT s MATCHES "\\.cpp$"))
      set_source_files_properties(${s} PROPERTIES ${property} "${value}")
    endif()
  endforeach()
endfunction()

# kv_test_unity(target): with KV_UNITY_TESTS on, the test program's own sources (those
# under tests/) compile a few at a time as one unit each, so that GoogleTest's and the
# product's headers are read once per unit. The product's sources it compiles in stay
# units of their own.
function(kv_test_unity target)
  if(NOT KV_UNITY_TESTS)
    return()
  endif()
  kv_skip_sources_not_of_tests(${target} SKIP_UNITY_BUILD_INCLUSION)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # A fixture in a test file's anonymous namespace is the base of its tests' classes;
  # GCC warns of that in any file that the unit includes.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Precompiled headers (KV_PCH: the product's, KV_TEST_PCH: the tests'): the standard
# headers (and GoogleTest's, for the tests, and Qt Widgets', for the targets that link
# it) that most sources include are parsed once per build. A precompiled header serves
# only sources compiled alike, so there is one per kind: kvpch for the product's libraries
# (all position-independent code), kvqtpch for those of them that link Qt Widgets,
# kvtestpch for the test programs (position-independent executables) and kvtestpch_pic
# for those that link Qt Widgets, which makes its users position-independent code. Qt's
# headers go only to targets that link Qt Widgets: their keywords (emit, signals, slots)
# are macros. The hosts define no macro of their own: a user must define at least what
# its host defines.
set(KV_PCH_HEADERS <algorithm> <array> <atomic> <cerrno> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <vector>)
set(KV_TEST_PCH_HEADERS <gtest/gtest.h> ${KV_PCH_HEADERS} <random> <arpa/inet.h> <fcntl.h> <netinet/in.h>
  <poll.h> <signal.h> <sys/socket.h> <sys/stat.h> <sys/wait.h> <unistd.h>)
set(KV_QT_PCH_HEADERS <QAbstractButton> <QApplication> <QCheckBox> <QColor> <QComboBox>
  <QCoreApplication> <QDialog> <QDialogButtonBox> <QEventLoop> <QGroupBox> <QGuiApplication> <QHBoxLayout>
  <QImage> <QKeyEvent> <QLabel> <QLineEdit> <QMenu> <QMetaObject> <QObject> <QPainter> <QPixmap>
  <QProgressBar> <QPushButton> <QRadioButton> <QScreen> <QSocketNotifier> <QString> <QTabWidget> <QThread>
  <QTimer> <QTreeWidget> <QVBoxLayout> <QWidget>)

# kv_pch_check(host): host's precompiled header (clang) is rebuilt whenever one of its
# inputs changed after it was written, also to an older time, as a package upgrade
# leaves them (cmake/KvPchCheck.sh runs before each build of it); else clang would
# refuse it in every compile that uses it. In a GCC build, the tests' headers are clang's
# too where KV_TEST_CXX_COMPILER compiles the test code (tests/CMakeLists.txt); they keep
# the name CMake gives GCC's.
function(kv_pch_check host)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(clang ${CMAKE_CXX_COMPILER})
    set(pch cmake_pch.hxx.pch)
  elseif(KV_TEST_CXX_COMPILER)
    set(clang ${KV_TEST_CXX_COMPILER})
    set(pch cmake_pch.hxx.gch)
  else()
    return()
  endif()
  get_target_property(dir ${host} BINARY_DIR)
  get_target_property(source_dir ${host} SOURCE_DIR)
  set(pch_dir ${dir}/CMakeFiles/${host}.dir)
  set(stamp ${pch_dir}/cmake_pch.inputs)
  if(NOT EXISTS ${stamp})
    file(MAKE_DIRECTORY ${pch_dir})
    file(TOUCH ${stamp})
  endif()
  add_custom_target(${host}_pch_check
    COMMAND bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/KvPchCheck.sh ${clang} ${pch_dir}/${pch} ${stamp}
    BYPRODUCTS ${stamp} COMMENT "Checking the inputs of ${host}'s precompiled header" VERBATIM)
  add_dependencies(${host} ${host}_pch_check)
  set_source_files_properties(${pch_dir}/cmake_pch.hxx.cxx DIRECTORY ${source_dir}
    PROPERTIES OBJECT_DEPENDS ${stamp})
endfunction()

# kv_pch_host(name EXECUTABLE|STATIC [LIBS ...] HEADERS ...): a target that owns a
# precompiled header of the headers given, for its users to reuse; built only when one
# of them is.
function(kv_pch_host name kind)
  cmake_parse_arguments(H "" "" "LIBS;HEADERS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}_host.cpp)
  if(kind STREQUAL "EXECUTABLE")
    file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
    add_executable(${name} EXCLUDE_FROM_ALL ${source})
  else()
    file(CONFIGURE OUTPUT ${source} CONTENT "void ${name}_anchor() {}\n")
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${source})
  endif()
  target_link_libraries(${name} PRIVATE ${H_LIBS})
  target_precompile_headers(${name} PRIVATE ${H_HEADERS})
  kv_pch_check(${name})
endfunction()

# kv_test_pch_hosts(): the targets that own the tests' precompiled headers; call where
# the tests' compile options and definitions are set. Built only when a test uses them.
function(kv_test_pch_hosts)
  if(NOT KV_TEST_PCH)
    return()
  endif()
  kv_pch_host(kvtestpch EXECUTABLE LIBS GTest::gtest Threads::Threads HEADERS ${KV_TEST_PCH_HEADERS})
  find_package(Qt6 QUIET COMPONENTS Widgets)
  if(TARGET Qt6::Widgets)
    kv_pch_host(kvtestpch_pic EXECUTABLE LIBS GTest::gtest Qt6::Widgets Threads::Threads
      HEADERS ${KV_TEST_PCH_HEADERS} ${KV_QT_PCH_HEADERS})
  endif()
endfunction()

# kv_links_qt(out target): out is "widgets" when target links Qt Widgets (directly or
# through other targets), "other" when it links only other Qt modules, else empty.
function(kv_links_qt out target)
  set(seen)
  set(queue ${target})
  set(found)
  while(queue)
    list(POP_FRONT queue t)
    if(t STREQUAL "Qt6::Widgets")
      set(${out} widgets PARENT_SCOPE)
      return()
    elseif(t MATCHES "^Qt6::")
      set(found other)
    endif()
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(libs)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT t MATCHES "::")
      get_target_property(libs ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l ${libs} ${ilibs})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(l AND NOT l MATCHES "-NOTFOUND$" AND NOT l MATCHES "^\\$<")
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kv_test_pch(target): the test program takes the tests' precompiled header. The
# product's sources that it compiles in keep their own includes.
function(kv_test_pch target)
  if(NOT KV_TEST_PCH)
    return()
  endif()
  kv_links_qt(qt ${target})
  if(qt STREQUAL "widgets")
    set(host kvtestpch_pic)
  elseif(NOT qt)
    set(host kvtestpch)
  else()
    return()
  endif()
  if(NOT TARGET ${host})
    return()
  endif()
  kv_skip_sources_not_of_tests(${target} SKIP_PRECOMPILE_HEADERS)
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# kv_product_targets(out): the targets that compile the product's own sources (every
# folder but tests/): libraries and programs.
function(kv_product_targets out)
  set(found)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    string(FIND "${dir}/" "${CMAKE_SOURCE_DIR}/tests/" at)
    if(at EQUAL 0)
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$|^EXECUTABLE$")
        list(APPEND found ${t})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kv_source_in(out source list...): out is true when source (absolute) is one of the
# list's files or inside one of its folders (names ending in "/"), relative to the
# source tree.
function(kv_source_in out source)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
  foreach(entry ${ARGN})
    string(FIND "${rel}" "${entry}" at)
    if(rel STREQUAL entry OR (entry MATCHES "/$" AND at EQUAL 0))
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Sources of targets that link Qt Widgets that use a name Qt defines as a macro ("emit"):
# they take neither Qt's precompiled header nor a unity batch.
set(KV_QT_KEYWORD_USERS KvrSetup/RtfText.cpp)

# kv_product_pch_all(): every C++ library of the product outside tests/ takes kvpch, or
# kvqtpch when it links Qt Widgets. Left out: the preloaded Winsock stand-in and its
# catalog (they stand in for libc's calls) and sources with options of their own.
# Targets compiled with options of their own (kvtuner: -pthread from gio) take a copy of
# kvpch (gio's headers name a member "signals", which Qt defines as a macro).
set(KV_PCH_OWN kvtuner)
function(kv_product_pch_all)
  if(NOT KV_PCH)
    return()
  endif()
  kv_pch_host(kvpch STATIC HEADERS ${KV_PCH_HEADERS})
  find_package(Qt6 QUIET COMPONENTS Widgets)
  if(TARGET Qt6::Widgets)
    kv_pch_host(kvqtpch STATIC LIBS Qt6::Widgets HEADERS ${KV_PCH_HEADERS} ${KV_QT_PCH_HEADERS})
  endif()
  kv_product_targets(targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED|MODULE)_LIBRARY$" OR t MATCHES "^(kvpch|kvqtpch|kvws2|kvws2core|kvws2solo|WinsockCatalog)$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    if(NOT sources MATCHES "\\.cpp")
      continue()
    endif()
    foreach(s ${sources})
      get_filename_component(s ${s} ABSOLUTE BASE_DIR ${dir})
      get_source_file_property(options ${s} DIRECTORY ${dir} COMPILE_OPTIONS)
      kv_source_in(keywords ${s} ${KV_QT_KEYWORD_USERS})
      if(options OR NOT s MATCHES "\\.cpp$" OR keywords)
        set_source_files_properties(${s} DIRECTORY ${dir} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    kv_links_qt(qt ${t})
    if(t IN_LIST KV_PCH_OWN)
      target_precompile_headers(${t} PRIVATE ${KV_PCH_HEADERS})
      kv_pch_check(${t})
    elseif(qt STREQUAL "widgets" AND TARGET kvqtpch)
      target_precompile_headers(${t} REUSE_FROM kvqtpch)
    else()
      target_precompile_headers(${t} REUSE_FROM kvpch)
    endif()
  endforeach()
endfunction()

# kv_product_unity_all(): with KV_UNITY on, the product's libraries and programs compile
# their sources a few at a time as one unit, so that the headers and templates they share
# are compiled once per unit. The sources of KV_UNITY_ALONE (files, or folders ending in
# "/") stay units of their own: each has a name at file scope (a helper in an anonymous
# namespace, a static, an alias) that another source of its target also defines, or a
# class with a member of a type of its anonymous namespace (GCC's -Wsubobject-linkage,
# which it gives for such a class in any included file).
set(KV_UNITY_ALONE
  platform/
  common/CIniFile.cpp common/NextBootOperations.cpp common/NoFollowPath.cpp common/PControlStore.cpp
  common/PromptAnswers.cpp
  kvrclnt/ScriptHost.cpp
  KvClient/adrules/AdRules.cpp KvClient/conversion/ASliceConverter.cpp KvClient/filters/FilterStreamed.cpp
  KvClient/http/HttpHeader.cpp KvClient/transaction/ChunkWalker.cpp
  KvClient/converters/j2k/jd_tile_state.cpp KvClient/converters/j2k/siz_params.cpp
  KvClient/converters/j2k/j2k_codestream.cpp KvClient/converters/pwc/PwcRowCodec.cpp
  Kvlsp/mail/CPop3Relay.cpp
  Kvlsp/mail/mime/CMimeBody.cpp Kvlsp/mail/mime/CMimeCode.cpp Kvlsp/mail/mime/CMimeDecoder.cpp
  Kvlsp/mail/mime/CMimeHeader.cpp
  KvUi/shell/CMaintenance.cpp KvUi/shell/DownloadedUpdate.cpp
  KvUi/settings/ModelActions.cpp KvUi/settings/InstallActions.cpp
  KvUi/settings/tuner/CIEHandler.cpp KvUi/settings/tuner/CTunerGroup.cpp
  KvUi/spyware/CSpywarePage.cpp
  KvrlnBrsrCtrl/DebugTrace.cpp)
function(kv_product_unity_all)
  if(NOT KV_UNITY)
    return()
  endif()
  kv_product_targets(targets)
  foreach(t ${targets})
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    foreach(s ${sources})
      get_filename_component(s ${s} ABSOLUTE BASE_DIR ${dir})
      kv_source_in(alone ${s} ${KV_UNITY_ALONE} ${KV_QT_KEYWORD_USERS})
      if(alone)
        set_source_files_properties(${s} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KV_UNITY_BATCH_SIZE})
  endforeach()
endfunction()

# kv_fuzzer_program(name SOURCES ... [LIBS ...]): the libFuzzer program of a fuzz target
# (build/fuzz/name), without its test.
function(kv_fuzzer_program name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  # Fuzzers compile as the product does, not as the other test code (tests/CMakeLists.txt).
  if(KV_TEST_COMPILE_OPTIONS)
    get_target_property(options ${name} COMPILE_OPTIONS)
    list(REMOVE_ITEM options ${KV_TEST_COMPILE_OPTIONS})
    set_target_properties(${name} PROPERTIES COMPILE_OPTIONS "${options}")
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# kv_add_fuzzer(NAME name SOURCES ... [LIBS ...] [CORPUS dir] [RUNS n] [MAX_LEN bytes])
# A libFuzzer target. ctest replays its committed corpus, then runs a fixed number of
# mutated inputs (RUNS, default 2000; slower targets name fewer, a few seconds' worth
# on an 8-core machine under the sanitizers) from a fixed seed in a scratch folder emptied
# first, so that a run's result depends on the code alone, not on luck or on how fast
# the machine is. MAX_LEN caps the inputs the fuzzer makes where an input's size buys its
# work; the committed ones are replayed whole first (tests/fuzz/fuzz-test.sh), then cut to
# it for the mutations. The per-input limit catches a hang: every input within the
# targets' bounds runs in a few seconds at most under the sanitizers. Longer runs
# with random seeds: tests/fuzz/run-long.sh.
function(kv_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;RUNS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT KV_FUZZ)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 2000)
  endif()
  kv_fuzzer_program(${F_NAME} SOURCES ${F_SOURCES} LIBS ${F_LIBS})
  # -reload=0: the fuzzer would otherwise reread its scratch folder by the clock.
  set(options -seed=1 -runs=${F_RUNS} -reload=0 -rss_limit_mb=2048 -timeout=30)
  if(F_MAX_LEN)
    list(APPEND options -max_len=${F_MAX_LEN})
  endif()
  add_test(NAME fuzz.${F_NAME}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      bash ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz-test.sh ${CMAKE_BINARY_DIR}/fuzz-work/${F_NAME}
      $<TARGET_FILE:${F_NAME}> ${options} ${F_CORPUS})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES TIMEOUT 300 LABELS fuzz)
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
