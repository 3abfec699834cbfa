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
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # Discovery's own PROPERTIES splits a list of labels into stray
  # properties, so every label is set here, by CTest, once the program's
  # cases are known (discovery names them in <name>_TESTS).
  if(ARG_LABELS)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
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

# kvn_add_fuzz(<name> SOURCES <files...> LIBS <targets...> [RUNS <n>] [SEEDS <dir>])
# A fuzz target defines LLVMFuzzerTestOneInput. Under clang with
# KVN_LIBFUZZER it links libFuzzer; otherwise a small driver feeds it
# seeded random inputs (and any files or folders of files named on its
# command line), and CTest runs that driver under the build's sanitizers
# (4000 inputs by default, to keep CI short; run the program by hand with
# --runs=N for more). SEEDS names a folder of example inputs: the driver
# starts from them, and KVN_FUZZ_SEEDS_<name> holds it for a libFuzzer run.
option(KVN_LIBFUZZER "Link fuzz targets with libFuzzer (clang only)" OFF)
if(KVN_LIBFUZZER)
  if(NOT KVN_SANITIZE)
    message(FATAL_ERROR "KVN_LIBFUZZER needs KVN_SANITIZE=ON (libFuzzer runs under ASan and UBSan)")
  endif()
  # Every file carries coverage, so libFuzzer sees inside the libraries a
  # target links, not only the target's own file.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
# Modules may leave the sanitizer runtime's symbols to the program that loads
# them (clang links that runtime into executables only).
if(KVN_SANITIZE OR KVN_LIBFUZZER)
  set(KVN_MODULE_NO_UNDEFINED "")
else()
  set(KVN_MODULE_NO_UNDEFINED -Wl,--no-undefined)
endif()
function(kvn_add_fuzz name)
  if(NOT KVN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RUNS;SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 4000)
  endif()
  set(seeds)
  if(ARG_SEEDS)
    get_filename_component(seeds ${ARG_SEEDS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(KVN_FUZZ_SEEDS_${name} ${seeds} CACHE INTERNAL "Seed inputs of ${name}")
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
    add_test(NAME ${name} COMMAND ${name} --runs=${ARG_RUNS} ${seeds})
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

# kvn_add_fuzz_coverage_floor(<target> <floor>)
# In a libFuzzer build: a CTest check that runs the target once over its
# seeds (-runs=0) and fails when libFuzzer reports fewer covered blocks
# ("INITED cov:") than the floor.
function(kvn_add_fuzz_coverage_floor name floor)
  if(NOT KVN_TESTS OR NOT KVN_LIBFUZZER OR NOT TARGET ${name})
    return()
  endif()
  add_test(NAME ${name}_coverage
    COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> "-DSEEDS=${KVN_FUZZ_SEEDS_${name}}"
            -DFLOOR=${floor} -P ${PROJECT_SOURCE_DIR}/cmake/CheckFuzzCoverage.cmake)
  set_tests_properties(${name}_coverage PROPERTIES LABELS fuzz)
endfunction()

# kvn_help_file(<file>)
# A program's help file, copied into the help folder beside the folder the
# programs and tests of this folder are built in (<build>/<folder>/../help),
# as an installation keeps it in <base>/help beside <base>/bin.
function(kvn_help_file file)
  get_filename_component(name ${file} NAME)
  configure_file(${file} ${CMAKE_CURRENT_BINARY_DIR}/../help/${name} COPYONLY)
endfunction()
