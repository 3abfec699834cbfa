# cmake -DREGINA=<program> -DADDON_DIR=<folder> -DSCRIPT=<file> -DSCENARIO=<file>
#       -DEXPECTED=<file> -DRECORD=<file> -DWORK=<folder> [-DPRELOAD=<libs>]
#       -P RunRegina.cmake
# Runs a REXX program with the interpreter's own program, the package found in
# ADDON_DIR and the simulated console scripted by SCENARIO; fails unless what
# the program said is EXPECTED and what the console received is RECORD.
# PRELOAD names the sanitizer run-times an instrumented package needs in a
# program that was built without them.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
configure_file(${SCENARIO} ${WORK}/console.scn COPYONLY)
set(env REGINA_ADDON_DIR=${ADDON_DIR} KVN_HMC_SCENARIO=${WORK}/console.scn)
if(PRELOAD)
  # The interpreter's own allocations are not ours to account for.
  list(APPEND env LD_PRELOAD=${PRELOAD} ASAN_OPTIONS=detect_leaks=0)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${REGINA} ${SCRIPT}
  WORKING_DIRECTORY ${WORK}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${REGINA} ${SCRIPT} ended with ${rc}\n${out}\n${err}")
endif()
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "The program said:\n${out}\nexpected:\n${expected}\n${err}")
endif()
file(READ ${WORK}/console.scn.record record)
file(READ ${RECORD} expectedRecord)
if(NOT record STREQUAL expectedRecord)
  message(FATAL_ERROR "The console received:\n${record}\nexpected:\n${expectedRecord}")
endif()
message(STATUS "The program said and sent what was expected")
