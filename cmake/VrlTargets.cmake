# One helper per kind of target, so that each folder's build file reads as a
# short map: what the library is, what it needs, which tests sit beside it.

set(VRL_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VRL_WARNINGS -Wshadow=local)
else()
  list(APPEND VRL_WARNINGS -Wshadow-uncaptured-local)
endif()

set(VRL_SAN_FLAGS "")
if(VRL_SANITIZE)
  set(VRL_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(VRL_TSAN)
  set(VRL_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(VRL_FUZZ)
  list(APPEND VRL_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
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
  if(VRL_SAN_FLAGS)
    target_link_options(${name} INTERFACE ${VRL_SAN_FLAGS})
  endif()
endfunction()

# vrl_tests(NAME SOURCES ... DEPS ... [LABELS ...])
# One test binary per group; every GoogleTest case becomes a CTest test.
# Tests that need root or a display use LABELS root / display and skip
# themselves with a message where they cannot run.
function(vrl_tests name)
  if(NOT VRL_TESTS OR VRL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  vrl_apply_flags(${name})
  set(props "")
  if(ARG_LABELS)
    set(props PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# vrl_fuzzer(NAME SOURCE ... DEPS ...)
# With VRL_FUZZ (clang) this is a libFuzzer binary. Otherwise the same entry
# point is linked with a small driver that replays the corpus, and CTest runs
# it, so the target keeps compiling and its corpus keeps passing everywhere.
function(vrl_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(VRL_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    vrl_apply_flags(${name})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY VRL_FUZZERS ${name})
  elseif(VRL_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    vrl_apply_flags(${name}_replay)
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${corpus})
  endif()
endfunction()

# vrl_benchmark(NAME SOURCES ... DEPS ...)
function(vrl_benchmark name)
  if(NOT VRL_BENCH OR VRL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  vrl_apply_flags(${name})
endfunction()
