# One helper per kind of target, so that each folder's build file reads as a
# short map: what the library is, what it needs, which tests sit beside it.

set(VRL_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VRL_WARNINGS -Wshadow=local)
else()
  list(APPEND VRL_WARNINGS -Wshadow-uncaptured-local)
endif()

set(VRL_SAN_FLAGS "")
if(VRL_SANITIZE OR VRL_FUZZ)
  set(VRL_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(VRL_TSAN)
  set(VRL_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()

# With VRL_FUZZ the fuzz targets link against the very libraries the tests
# use, so the code is compiled once: the libraries (and the targets' own
# sources) carry libFuzzer's coverage instrumentation, which the sanitizer
# runtime answers with no-ops in every binary that is not a fuzzer.
set(VRL_COVERAGE_FLAGS "")
if(VRL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VRL_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  set(VRL_COVERAGE_FLAGS -fsanitize=fuzzer-no-link)
endif()

# Test programs start once per test case: a position-dependent executable
# carries none of the sanitizers' hundreds of thousands of relative
# relocations, which a PIE resolves again at every start.
set(VRL_TEST_LINK_FLAGS "")
if(VRL_SANITIZE OR VRL_FUZZ OR VRL_TSAN)
  set(VRL_TEST_LINK_FLAGS -no-pie)
endif()
# The linker of the test binaries, fuzz targets and test companion programs
# (scripts/test.sh takes lld, which links the sanitizers' large binaries in
# a fraction of GNU ld's time); the program itself keeps the default one,
# whose link map the link check reads.
set(VRL_TEST_LINKER "" CACHE STRING "Linker of the tests' binaries (-fuse-ld), empty for the default")
set(VRL_TEST_LINKER_FLAGS "")
if(VRL_TEST_LINKER)
  # The build ID in the program's own form (GNU ld's SHA-1), which the
  # program's records of its modules read.
  set(VRL_TEST_LINKER_FLAGS -fuse-ld=${VRL_TEST_LINKER} -Wl,--build-id=sha1)
  list(APPEND VRL_TEST_LINK_FLAGS ${VRL_TEST_LINKER_FLAGS})
endif()

function(vrl_apply_flags target)
  target_compile_options(${target} PRIVATE ${VRL_WARNINGS} ${VRL_SAN_FLAGS})
  target_link_options(${target} PRIVATE ${VRL_SAN_FLAGS})
endfunction()

# vrl_library(NAME SOURCES ... DEPS ...)
function(vrl_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  vrl_apply_flags(${name})
  target_compile_options(${name} PRIVATE ${VRL_COVERAGE_FLAGS})
  if(VRL_SAN_FLAGS)
    target_link_options(${name} INTERFACE ${VRL_SAN_FLAGS})
  endif()
endfunction()

# vrl_test_batches(OUT_VAR TARGET SOURCES ...)
# The test files of TARGET compiled in batches of VRL_TEST_BATCH: each batch
# is a generated file that includes its members by their path below the
# project folder (so that a compiler cache finds it again from another
# checkout). Test files in one batch share a translation unit, so their
# file-local names must differ.
set(VRL_TEST_BATCH 8)

# The longest cases of a measured run, longest first (a storm of silent
# gateways, 65,536 zip entries, 4 GiB of data through the zip readers, a root
# run racing a user's renames 20 times, 4 GiB through TLS, the silent job
# cut short by memory at each of its 180 points (in four cases), 24 whole silent runs cut
# by bursts of failing allocations): 9 to 22 s each alone on eight
# processors at load 8. Measure again when a case grows or shrinks past
# them.
set(VRL_LONG_TESTS
    netmon_root_tests.MacResolverRoot.AStormOfSilentGatewaysTakesAFewPoolWorkersAndGivesThemBack
    zip_tests.ZipTools.Accept65536EntriesWithoutTheSwitch
    zip_tests.ZipTools.HeavyEntryOver4GiBFromASparseFileOfZeros
    app_root_tests.SilentProgramAsUser.AReportFolderSwappedWithALinkIsOpenedOnce
    submission_tests.Submission.APackageOver4GiBIsAnnouncedWithItsExactLengthAndStreamedWhole
    app_tests.Sweeps/SilentJobShortOfMemory.WhereverAllocationsStartFailingTheRunEndsWithItsResultAndSaysWhy/kept0
    app_tests.Sweeps/SilentJobShortOfMemory.WhereverAllocationsStartFailingTheRunEndsWithItsResultAndSaysWhy/kept1
    app_tests.Sweeps/SilentJobShortOfMemory.WhereverAllocationsStartFailingTheRunEndsWithItsResultAndSaysWhy/moved0
    app_tests.Sweeps/SilentJobShortOfMemory.WhereverAllocationsStartFailingTheRunEndsWithItsResultAndSaysWhy/moved1
    app_root_tests.MemoryBursts.WhereverMemoryRunsShortTheRunEndsWithItsResultAndLeavesNoTemporaryFiles)
function(vrl_test_batches out target)
  set(batches "")
  set(body "")
  set(count 0)
  set(index 0)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches)
  foreach(source ${ARGN})
    get_filename_component(absolute ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${absolute})
    string(APPEND body "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL VRL_TEST_BATCH)
      file(CONFIGURE OUTPUT ${folder}/batch_${index}.cpp CONTENT "${body}" @ONLY)
      list(APPEND batches ${folder}/batch_${index}.cpp)
      set(body "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${folder}/batch_${index}.cpp CONTENT "${body}" @ONLY)
    list(APPEND batches ${folder}/batch_${index}.cpp)
  endif()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# vrl_tests(NAME SOURCES ... DEPS ... [LABELS ...])
# One test binary per group; every GoogleTest case becomes a CTest test.
# Tests that need root or a display use LABELS root / display and skip
# themselves with a message where they cannot run.
function(vrl_tests name)
  if(NOT VRL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(sources ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/testing/test_process.cpp
              ${PROJECT_SOURCE_DIR}/testing/folder_prefix.cpp)
  if(VRL_FAST_TESTS)
    vrl_test_batches(sources ${name} ${sources})
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  vrl_apply_flags(${name})
  target_link_options(${name} PRIVATE ${VRL_TEST_LINK_FLAGS})
  if(VRL_FAST_TESTS)
    # The test files themselves compile without optimisation (a third
    # faster, and they mostly wait for files and processes); the libraries
    # under test keep the build's own level. GoogleTest's headers are parsed
    # once per binary. <net/if.h> comes first so that the kernel's
    # <linux/if.h>, which another file of a batch may include, leaves out
    # what the C library's header already declared.
    target_compile_options(${name} PRIVATE -O0)
    target_precompile_headers(${name} PRIVATE <net/if.h> <gtest/gtest.h> <gmock/gmock.h> <string>
                              <vector> <memory> <functional> <map> <chrono> <thread>)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # Without its build time stamp the header can be cached by ccache
      # (with CCACHE_SLOPPINESS=pch_defines,time_macros).
      target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
    endif()
  endif()
  # Tests find their data files through VRL_SOURCE_DIR (core/testing/source_dir.h).
  set(props PROPERTIES ENVIRONMENT "VRL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if("display" IN_LIST ARG_LABELS)
    # Each test case on a private X server, so that display tests run in
    # parallel without sharing a screen or a clipboard.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
                          ${PROJECT_SOURCE_DIR}/testing/with_private_display.sh)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 ${props})
  # The long cases of VRL_LONG_TESTS start first, beside the short ones,
  # instead of last and alone (read after the discovered list, which names
  # this binary's cases in ${name}_TESTS).
  set(costs ${CMAKE_CURRENT_BINARY_DIR}/${name}_costs.cmake)
  file(CONFIGURE OUTPUT ${costs} CONTENT [=[
set(long_tests "@VRL_LONG_TESTS@")
foreach(test IN LISTS @name@_TESTS)
  list(FIND long_tests "${test}" found)
  if(NOT found EQUAL -1)
    set_tests_properties("${test}" PROPERTIES COST 1000)
  endif()
endforeach()
]=] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${costs})
  if("display" IN_LIST ARG_LABELS)
    # A display case named ".../Screen<width>x<height>" gets a private X
    # server of that size, and one named ".../FontScale<percent>" GTK's fonts
    # scaled by that much (GDK_DPI_SCALE, which GTK reads as it starts); one
    # named ".../Screen<width>x<height>_FontScale<percent>" gets both. Read
    # after the discovered list, as above.
    set(screens ${CMAKE_CURRENT_BINARY_DIR}/${name}_screens.cmake)
    file(CONFIGURE OUTPUT ${screens} CONTENT [=[
foreach(test IN LISTS @name@_TESTS)
  set(changes "")
  if(test MATCHES "/Screen([0-9]+x[0-9]+)(_| |$)")
    list(APPEND changes "VRL_SCREEN=set:${CMAKE_MATCH_1}")
  endif()
  if(test MATCHES "[/_]FontScale([0-9]*)([0-9][0-9])( |$)")
    list(APPEND changes "GDK_DPI_SCALE=set:${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
  endif()
  if(changes)
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT_MODIFICATION "${changes}")
  endif()
endforeach()
]=] @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${screens})
  endif()
endfunction()

# vrl_fuzzer(NAME SOURCE ... DEPS ...)
# With VRL_FUZZ (clang) this is a libFuzzer binary, and CTest replays its
# corpus through it. Otherwise the same entry point is linked with a small
# driver that replays the corpus, and CTest runs that, so the target keeps
# compiling and its corpus keeps passing everywhere.
function(vrl_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(VRL_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    vrl_apply_flags(${name})
    target_compile_options(${name} PRIVATE ${VRL_COVERAGE_FLAGS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer ${VRL_TEST_LINK_FLAGS})
    set_property(GLOBAL APPEND PROPERTY VRL_FUZZERS ${name})
    if(VRL_TESTS)
      add_test(NAME fuzz_replay.${name} COMMAND ${name} -runs=0 ${corpus})
    endif()
  elseif(VRL_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    vrl_apply_flags(${name}_replay)
    target_link_options(${name}_replay PRIVATE ${VRL_TEST_LINK_FLAGS})
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${corpus})
  endif()
endfunction()

# vrl_subsystem(NAME DEPS ... [PRIVATE_DEPS ...] [TEST_DEPS ...])
# The library of one folder: every .cpp below it that is not a test, and one
# test binary of its *_test.cpp files. Tests that need root go in
# *_root_test.cpp and tests that need a display in *_display_test.cpp: each
# kind gets its own binary, labelled "root" or "display".
function(vrl_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  set(tests "")
  set(root_tests "")
  set(display_tests "")
  foreach(f ${all_sources})
    set(skip FALSE)
    foreach(ex ${ARG_EXCLUDE})
      if(f MATCHES "${ex}")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
    elseif(f MATCHES "_root_test\\.cpp$")
      list(APPEND root_tests ${f})
    elseif(f MATCHES "_display_test\\.cpp$")
      list(APPEND display_tests ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  vrl_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  string(REGEX REPLACE "^vrl_" "" short ${name})
  if(tests)
    vrl_tests(${short}_tests SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
  if(root_tests)
    vrl_tests(${short}_root_tests SOURCES ${root_tests} DEPS ${name} ${ARG_TEST_DEPS} LABELS root)
  endif()
  if(display_tests)
    vrl_tests(${short}_display_tests SOURCES ${display_tests} DEPS ${name} ${ARG_TEST_DEPS}
              LABELS display)
  endif()
endfunction()

# vrl_benchmark(NAME SOURCES ... DEPS ...)
# A benchmark program; with VRL_BENCH_LINK off only its sources are
# compiled (an object library of that name), so that it keeps compiling.
function(vrl_benchmark name)
  if(NOT VRL_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  vrl_bench_program(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} benchmark::benchmark
                    benchmark::benchmark_main)
endfunction()

# vrl_bench_program(NAME SOURCES ... DEPS ...)
# A program that only the benchmarks run (a packer they time), linked or
# only compiled as VRL_BENCH_LINK says.
function(vrl_bench_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(VRL_BENCH_LINK)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_library(${name} OBJECT ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  vrl_apply_flags(${name})
endfunction()

# vrl_bench_runs(BENCHMARK PROGRAM DEFINITION)
# BENCHMARK runs PROGRAM, whose path it is given as DEFINITION (empty when
# nothing is linked).
function(vrl_bench_runs benchmark program definition)
  if(VRL_BENCH_LINK)
    target_compile_definitions(${benchmark} PRIVATE ${definition}="$<TARGET_FILE:${program}>")
    add_dependencies(${benchmark} ${program})
  else()
    target_compile_definitions(${benchmark} PRIVATE ${definition}="")
  endif()
endfunction()

# vrl_export_from_executables(LIB SYMBOLS ...)
# Every executable that links LIB exports SYMBOLS and always contains them,
# so that libraries opened into the process find them with dlsym on the
# executable. Libraries linking LIB export nothing of it.
function(vrl_export_from_executables lib)
  cmake_parse_arguments(ARG "" "" "SYMBOLS" ${ARGN})
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${lib}_exports.list)
  set(body "{\n")
  foreach(symbol ${ARG_SYMBOLS})
    string(APPEND body "  ${symbol};\n")
  endforeach()
  string(APPEND body "};\n")
  file(WRITE ${list_file} "${body}")
  set(options "-Wl,--dynamic-list=${list_file}")
  foreach(symbol ${ARG_SYMBOLS})
    list(APPEND options "-Wl,--undefined=${symbol}")
  endforeach()
  foreach(option ${options})
    target_link_options(${lib} INTERFACE
                        "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${option}>")
  endforeach()
endfunction()

# vrl_test_companion(NAME MODULE|PROGRAM SOURCES ... DEPS ... FOR TEST_TARGET)
# A binary that TEST_TARGET uses from outside its own process image; the test
# gets its path as the macro <NAME in capitals>_PATH.
#   MODULE   a shared library the test opens with dlopen, built as a separate
#            module would be: it keeps its own copy of the static libraries it
#            links (none of their symbols leave it) and exports only what it
#            marks visible.
#   PROGRAM  a small program the test runs as a child process, to watch a
#            whole process start and end. Like the test binaries it takes
#            the system folders' prefix from $VRL_FOLDER_PREFIX
#            (testing/folder_prefix.cpp), which the program never reads.
function(vrl_test_companion name)
  cmake_parse_arguments(ARG "MODULE;PROGRAM" "FOR" "SOURCES;DEPS" ${ARGN})
  if(NOT VRL_TESTS OR NOT TARGET ${ARG_FOR})
    return()
  endif()
  if(ARG_MODULE)
    add_library(${name} MODULE ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  else()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/testing/folder_prefix.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  vrl_apply_flags(${name})
  target_link_options(${name} PRIVATE ${VRL_TEST_LINKER_FLAGS})
  string(TOUPPER ${name} macro)
  target_compile_definitions(${ARG_FOR} PRIVATE ${macro}_PATH="$<TARGET_FILE:${name}>")
  add_dependencies(${ARG_FOR} ${name})
endfunction()
