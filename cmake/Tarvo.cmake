# Build conventions shared by every directory.

set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

add_compile_options(-Wall -Wextra -Wformat -Werror=format-security)
if(TARVO_WERROR)
  add_compile_options(-Werror)
endif()

# Debug sections are compressed and hold line tables only (reports need file
# and line; see TARVO_FULL_DEBUG_INFO below). A full test run builds four
# trees, so this keeps its disk use down.
add_compile_options(-gz)
add_link_options(-Wl,--compress-debug-sections=zlib)

# lld links a test program in about a third of the default linker's time, and
# a change to a widely included header relinks some 200 programs per tree.
option(TARVO_LLD "Link with lld where the compiler can" ON)
if(TARVO_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TARVO_HAVE_LLD)
  if(TARVO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
# The plain tree keeps line tables only too, unless asked for the build
# type's full debug information: full information takes about a third of an
# optimised object's compile time, and a test run builds the product four
# times.
option(TARVO_FULL_DEBUG_INFO "Full debug information in the plain tree" OFF)
if(TARVO_SANITIZE OR TARVO_TSAN OR TARVO_FUZZ OR NOT TARVO_FULL_DEBUG_INFO)
  add_compile_options(-g1)
endif()

if(TARVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The test programs' own sources (and their precompiled header) keep the
  # address checks, through a call into the runtime instead of inline code
  # (the same checks and reports), and leave the undefined-behaviour checks
  # to the code under test: a large test source compiles in less than half
  # the time. The code under test keeps every check inline.
  set(TARVO_TEST_SANITIZE_OPTIONS -fno-sanitize=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND TARVO_TEST_SANITIZE_OPTIONS --param=asan-instrumentation-with-call-threshold=0)
  endif()
endif()
if(TARVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Only the test programs labelled tsan are built and run here.
  add_custom_target(tsan-all)
endif()
if(TARVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TARVO_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz-all)
endif()

# Where tests and tools find the plug-ins loaded by bare name.
set(TARVO_PLUGIN_DIR ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${TARVO_PLUGIN_DIR})
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

set(TARVO_TEST_ENV
  --env LD_LIBRARY_PATH=${TARVO_PLUGIN_DIR}
  --env TARVO_BIN=${CMAKE_BINARY_DIR}/bin
  --env TARVO_SOURCE=${CMAKE_SOURCE_DIR})
set(TARVO_TEST_TIMEOUT 300 CACHE STRING "Default time limit of one test (s)")
# Under the thread sanitizer the real-time audio cases need cores of their
# own: on few cores they run alone; with cores to spare (./run turns this off
# from eight) one at a time beside the other tests, as in the other trees.
set(realtime_alone OFF)
if(TARVO_TSAN)
  set(realtime_alone ON)
endif()
option(TARVO_REALTIME_ALONE "Run the real-time audio cases alone" ${realtime_alone})
# The test programs' own sources at -Og: a quarter to a half less compile
# time than -O1, most in the sanitizer tree. The thread-sanitizer tree keeps
# -O1: its suite keeps the cores busy, and every memory access that -Og
# leaves in place is one more call into its runtime.
set(test_optimisation -Og)
if(TARVO_TSAN)
  set(test_optimisation -O1)
endif()
set(TARVO_TEST_COMPILE_OPTIONS ${test_optimisation} -g1 CACHE STRING
    "Compile options of the test programs' own sources (after the tree's)")
option(TARVO_TEST_PCH "Precompile the gtest and gmock headers of the test programs" ON)

# tarvo_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]
#                 [LIBRARY_PATH dir] [SERIAL] [FIXTURE name])
# A GoogleTest program; each test case runs as its own CTest test inside
# tarvo-isolate (private root, IPC, network, mount and PID namespaces).
# LIBRARY_PATH puts a directory before the plug-in directory in the
# library path (stand-in libraries). SERIAL marks cases that carry audio
# through the emulator in real time: they run one at a time among the tree's
# SERIAL cases, beside the other tests, starting by their cost like the rest
# (a case taking more than one of ctest's slots would wait for the end, as
# ctest fills each free slot with the next case that fits); with
# TARVO_REALTIME_ALONE they run alone. FIXTURE names a
# CTest fixture whose set-up runs once before the cases.
function(tarvo_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;LIBRARY_PATH;FIXTURE" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TARVO_FUZZ)
    return()
  endif()
  if(TARVO_TSAN AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${TARVO_TEST_TIMEOUT})
  endif()
  add_executable(${name} ${T_SOURCES})
  # The test programs' own sources (mostly expanded gtest macros) take most
  # of a tree's compile time at -O2 with full debug information; they are
  # built lighter, with line tables for the failure reports. The code under
  # test keeps the tree's flags.
  target_compile_options(${name} PRIVATE ${TARVO_TEST_COMPILE_OPTIONS} ${TARVO_TEST_SANITIZE_OPTIONS})
  if(TARVO_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM tarvo_gtest_pch)
  endif()
  if(TARVO_TSAN)
    add_dependencies(tsan-all ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarvo_testsupport
                        GTest::gmock GTest::gtest_main Threads::Threads)
  # The launcher carries the environment: discovered tests take no list
  # valued properties.
  set(env ${TARVO_TEST_ENV})
  if(T_LIBRARY_PATH)
    list(TRANSFORM env REPLACE "^LD_LIBRARY_PATH=" "LD_LIBRARY_PATH=${T_LIBRARY_PATH}:")
  endif()
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR "$<TARGET_FILE:tarvo-isolate>;${env}"
    BUILD_RPATH "${TARVO_PLUGIN_DIR}")
  add_dependencies(${name} tarvo-isolate zserver-runstate)
  # Discovered tests carry one label: the labels joined by '-' ("unit" when
  # none); select with regular expressions (ctest -L slow).
  list(JOIN T_LABELS "-" label)
  if(NOT label)
    set(label unit)
  endif()
  set(serial)
  if(T_SERIAL AND TARVO_REALTIME_ALONE)
    set(serial RUN_SERIAL TRUE)
  elseif(T_SERIAL)
    set(serial RESOURCE_LOCK tarvo_realtime_audio)
  endif()
  set(fixture)
  if(T_FIXTURE)
    set(fixture FIXTURES_REQUIRED ${T_FIXTURE})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT} ${serial} ${fixture})
endfunction()

# tarvo_add_fuzz(<name> SOURCES ... [LIBS ...])
# A libFuzzer target, run for TARVO_FUZZ_SECONDS as the test fuzz.<name>.
# Seeds are read from corpus/<name>/ beside the sources when present.
function(tarvo_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${TARVO_PLUGIN_DIR}")
  add_dependencies(fuzz-all ${name} tarvo-isolate)
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  file(MAKE_DIRECTORY ${work}/corpus)
  set(seeds)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND $<TARGET_FILE:tarvo-isolate> ${TARVO_TEST_ENV} $<TARGET_FILE:${name}>
            -max_total_time=${TARVO_FUZZ_SECONDS} -rss_limit_mb=2048
            -print_final_stats=1 -artifact_prefix=${work}/
            ${work}/corpus ${seeds}
    WORKING_DIRECTORY ${work})
  math(EXPR limit "${TARVO_FUZZ_SECONDS} + 300")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz"
    TIMEOUT ${limit})
endfunction()

# tarvo_add_bench(<name> SOURCES ... [LIBS ...] [LIBRARY_PATH dir])
# A Google Benchmark program; registered as a short smoke run (label bench).
function(tarvo_add_bench name)
  cmake_parse_arguments(B "" "LIBRARY_PATH" "SOURCES;LIBS" ${ARGN})
  set(env ${TARVO_TEST_ENV})
  if(B_LIBRARY_PATH)
    list(TRANSFORM env REPLACE "^LD_LIBRARY_PATH=" "LD_LIBRARY_PATH=${B_LIBRARY_PATH}:")
  endif()
  add_executable(${name} ${B_SOURCES})
  # Its own sources keep the tree's optimisation (the figures depend on it)
  # with line tables only; the debug level leaves the code as it is.
  target_compile_options(${name} PRIVATE -g1)
  target_link_libraries(${name} PRIVATE ${B_LIBS} tarvo_testsupport
                        benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${TARVO_PLUGIN_DIR}")
  add_test(NAME bench.${name}
    COMMAND $<TARGET_FILE:tarvo-isolate> ${env} $<TARGET_FILE:${name}>
            --benchmark_min_time=0.001)
  set_tests_properties(bench.${name} PROPERTIES LABELS "bench" TIMEOUT 300)
endfunction()

# tarvo_emu_boards_test(<target>)
# A test or benchmark program that runs zboard-emu as its own process and the
# API on its boards (testenv/EmuBoards.h): the firmware and example
# directories, and the programs and data it needs built first.
function(tarvo_emu_boards_test target)
  if(NOT TARGET ${target})
    return()
  endif()
  # The USB boards' control wire (emu/ZEmuUsbWire.h).
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/emu)
  add_dependencies(${target} zva zboard-emu tarvo_firmware)
endfunction()
