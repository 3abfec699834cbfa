# cmake -DLIBRARY=<file> -DEXPECTED=<list file> -P CheckExports.cmake
# Fails unless the library's defined dynamic symbols are exactly the names in
# the list (one a line).
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(actual)
foreach(line IN LISTS lines)
  # Not entries of ours: the type information of function types (_ZTIF...,
  # _ZTSF...) that clang's function-type check leaves, and the bounds of the
  # coverage sections of a libFuzzer build (__start___sancov_...).
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]+)$")
    set(name ${CMAKE_MATCH_1})
    if(NOT name MATCHES "^_ZT[IS]F" AND NOT name MATCHES "^__(start|stop)___sancov_")
      list(APPEND actual ${name})
    endif()
  endif()
endforeach()
list(SORT actual)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "Exports of ${LIBRARY}:\n  ${actual}\nexpected:\n  ${expected}")
endif()
message(STATUS "Exports match: ${actual}")
