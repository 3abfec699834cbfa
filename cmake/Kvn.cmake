# Helpers shared by every folder's CMakeLists.txt.

# kvn_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One gtest program per folder, its cases discovered when CTest runs.
function(kvn_add_test name)
  if(NOT KVN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(props)
  if(ARG_LABELS)
    set(props PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} ${props})
endfunction()

# kvn_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
# Built when Google Benchmark is present; never run by CTest.
function(kvn_add_benchmark name)
  if(NOT KVN_TESTS OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# kvn_add_fuzz(<name> SOURCES <files...> LIBS <targets...> [RUNS <n>])
# A fuzz target defines LLVMFuzzerTestOneInput. Under clang with
# KVN_LIBFUZZER it links libFuzzer; otherwise a small driver feeds it
# seeded random inputs (and any files named on its command line), and
# CTest runs that driver under the build's sanitizers (4000 inputs by
# default, to keep CI short; run the program by hand with --runs=N for more).
option(KVN_LIBFUZZER "Link fuzz targets with libFuzzer (clang only)" OFF)
function(kvn_add_fuzz name)
  if(NOT KVN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 4000)
  endif()
  if(KVN_LIBFUZZER)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tools/fuzz/fuzz_main.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  if(NOT KVN_LIBFUZZER)
    add_test(NAME ${name} COMMAND ${name} --runs=${ARG_RUNS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz)
  endif()
endfunction()

# kvn_check_exports(<library target> <list file>)
# A test that the library's defined dynamic symbols are exactly the names in
# the list file (one a line).
function(kvn_check_exports target list)
  add_test(NAME ${target}_exports
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${target}>
            -DEXPECTED=${list}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
endfunction()
