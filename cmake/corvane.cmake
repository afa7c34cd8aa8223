# corvane_library(NAME DEPS dep...)
# Builds every .cc in the folder except *_test.cc, *_bench.cc and *_fuzz.cc into a static
# library NAME. *_test.cc files form NAME_test (a ctest entry per test, label "unit" unless
# LABELS says otherwise); *_bench.cc form NAME_bench when Google Benchmark is present;
# each *_fuzz.cc is a libFuzzer target in fuzz builds (which build the tests too) and a seeded
# random-input test otherwise; either way ctest runs it over a fixed number of inputs.
# TEST_FIXTURES names ctest fixtures the tests need; "pki" is the test PKI, made once per run
# (tests/CMakeLists.txt) and named to the tests by CORVANE_TEST_PKI. TEST_PROGRAMS names the
# programs the tests start, so they are built with the tests.
#
# Aggregate targets, so each CI step compiles only what it runs:
#   test_programs  every program a ctest run starts (all executables but benchmarks);
#   tsan_tests     the test programs labelled "tsan" and the programs they start;
#   fuzz_targets   the libFuzzer programs of a fuzz build.

function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;LABELS;TEST_FIXTURES;TEST_PROGRAMS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cc)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  list(REMOVE_ITEM srcs ${tests} ${benches} ${fuzzers} "")
  if(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Programs may be defined after this folder; the edges are added once all are known.
    foreach(p IN LISTS ARG_TEST_PROGRAMS)
      set_property(GLOBAL APPEND PROPERTY CORVANE_TEST_PROGRAM_EDGES "${name}_test>${p}")
    endforeach()
    if("tsan" IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY CORVANE_TSAN_TESTS ${name}_test)
    endif()
    gtest_discover_tests(${name}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    # Discovery flattens list-valued PROPERTIES (a second label or variable would become a
    # property name), so labels and environment are set on the discovered tests afterwards.
    set(test_env "CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANE_BINARY_DIR=${PROJECT_BINARY_DIR}")
    set(fixtures "")
    if(ARG_TEST_FIXTURES)
      string(REPLACE ";" "\\;" fixtures "${ARG_TEST_FIXTURES}")
      set(fixtures "    FIXTURES_REQUIRED \"${fixtures}\"\n")
    endif()
    if("pki" IN_LIST ARG_TEST_FIXTURES)
      string(APPEND test_env ";CORVANE_TEST_PKI=${PROJECT_BINARY_DIR}/test-pki")
    endif()
    set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_props.cmake)
    file(WRITE ${props_file}
      "if(${name}_test_TESTS)
"
      "  set_tests_properties(\${${name}_test_TESTS} PROPERTIES
"
      "    LABELS \"${ARG_LABELS}\"
"
      "    ENVIRONMENT \"${test_env}\"
"
      "${fixtures}"
      "  )
"
      "endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
  endif()
  # Figures from a sanitizer build mean nothing, so benchmarks are built only without one.
  if(benches AND benchmark_FOUND AND NOT CORVANE_FUZZ AND NOT CORVANE_SANITIZE)
    add_executable(${name}_bench ${benches})
    target_link_libraries(${name}_bench PRIVATE ${name} ${ARG_TEST_DEPS} benchmark::benchmark_main)
  endif()
  foreach(f IN LISTS fuzzers)
    get_filename_component(fname ${f} NAME_WE)
    if(CORVANE_FUZZ)
      add_executable(${fname} ${f})
      target_link_libraries(${fname} PRIVATE ${name} ${ARG_TEST_DEPS})
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_TARGETS ${fname})
      # libFuzzer soon learns the inputs that expand into deep nesting or large datagrams, whose
      # runs are slow under the sanitizers: the time bound keeps such a target to its share.
      add_test(NAME ${fname} COMMAND ${fname} -runs=20000 -seed=1 -max_len=4096 -max_total_time=20)
    else()
      add_executable(${fname} ${f} ${PROJECT_SOURCE_DIR}/tests/fuzz_driver.cc)
      target_link_libraries(${fname} PRIVATE ${name} ${ARG_TEST_DEPS})
      add_test(NAME ${fname} COMMAND ${fname} 20000)
    endif()
    set_tests_properties(${fname} PROPERTIES LABELS "unit;fuzz")
  endforeach()
endfunction()

function(corvane_executables_in_ dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    corvane_executables_in_(${d} sub)
    list(APPEND found ${sub})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Libraries, tools and test programs compile in batches (unity builds; test files of a program
# in batches of CORVANE_TEST_UNITY_BATCH, so their file-local helpers need names of their own);
# benchmark and fuzz programs do not. The test programs also share one precompiled GoogleTest
# header (one per program would cost more than it saves: most programs have a few batches).
if(CORVANE_TEST_PCH)
  add_library(corvane_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/test_pch.cc)
  target_link_libraries(corvane_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_include_directories(corvane_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_precompile_headers(corvane_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endif()
function(corvane_test_pch_flags_ t)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Through a precompiled header gcc 12 no longer treats inlined library code as a system
    # header's, and reports its known false bounds warnings on std::string concatenation.
    target_compile_options(${t} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                           -Wno-stringop-overread -Wno-restrict)
  endif()
endfunction()
if(CORVANE_TEST_PCH)
  corvane_test_pch_flags_(corvane_test_pch)
endif()

function(corvane_test_build_settings_ executables)
  foreach(t IN LISTS executables)
    if(t MATCHES "_test$" AND CORVANE_TEST_UNITY)
      set_target_properties(${t} PROPERTIES UNITY_BUILD_BATCH_SIZE ${CORVANE_TEST_UNITY_BATCH})
    elseif(t MATCHES "(_test|_bench|_fuzz)$")
      set_target_properties(${t} PROPERTIES UNITY_BUILD OFF)
    endif()
    if(t MATCHES "_test$" AND CORVANE_TEST_PCH)
      target_precompile_headers(${t} REUSE_FROM corvane_test_pch)
      corvane_test_pch_flags_(${t})
    endif()
  endforeach()
endfunction()

function(corvane_aggregate_ name)
  add_custom_target(${name})
  if(ARGN)
    add_dependencies(${name} ${ARGN})
  endif()
endfunction()

function(corvane_aggregate_targets_)
  get_property(edges GLOBAL PROPERTY CORVANE_TEST_PROGRAM_EDGES)
  get_property(tsan GLOBAL PROPERTY CORVANE_TSAN_TESTS)
  foreach(edge IN LISTS edges)
    string(REPLACE ">" ";" pair "${edge}")
    list(GET pair 0 test)
    list(GET pair 1 program)
    if(TARGET ${program})
      add_dependencies(${test} ${program})
      if(test IN_LIST tsan)
        list(APPEND tsan ${program})
      endif()
    endif()
  endforeach()
  corvane_executables_in_(${PROJECT_SOURCE_DIR} all)
  corvane_test_build_settings_("${all}")
  list(FILTER all EXCLUDE REGEX "[-_]bench$")
  get_property(fuzz GLOBAL PROPERTY CORVANE_FUZZ_TARGETS)
  corvane_aggregate_(test_programs ${all})
  corvane_aggregate_(tsan_tests ${tsan})
  corvane_aggregate_(fuzz_targets ${fuzz})
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL corvane_aggregate_targets_)
