# Runs a libFuzzer target once over its seeds and compares the covered blocks
# it reports at start ("INITED cov: N") with a floor.
# cmake -DFUZZER=<program> -DSEEDS=<folder> -DFLOOR=<n> -P CheckFuzzCoverage.cmake
execute_process(COMMAND ${FUZZER} -runs=0 ${SEEDS}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}):\n${all}")
endif()
string(REGEX MATCH "INITED cov: ([0-9]+)" found "${all}")
if(NOT found)
  message(FATAL_ERROR "no INITED coverage figure in the output of ${FUZZER}:\n${all}")
endif()
set(cov ${CMAKE_MATCH_1})
if(cov LESS FLOOR)
  message(FATAL_ERROR "${FUZZER} covers ${cov} blocks on its seeds, below the floor of ${FLOOR}")
endif()
message(STATUS "${FUZZER} covers ${cov} blocks on its seeds (floor ${FLOOR})")
