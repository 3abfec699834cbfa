# Compiles server/typed_post_compile_test.cpp once per case (syntax only):
# case 0 must compile, cases 1 to LAST must each fail. Run by CTest:
#   cmake -DCXX=<compiler> -DROOT=<source> -DGENERATED=<dir> -DLAST=<n> -P typed_post_check.cmake
set(source ${ROOT}/server/typed_post_compile_test.cpp)
set(failed "")
foreach(case RANGE 0 ${LAST})
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -I${ROOT} -I${GENERATED} -DKVN_TYPED_CASE=${case} ${source}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(case EQUAL 0 AND NOT rc EQUAL 0)
    string(APPEND failed "case 0 (right posts) does not compile:\n${err}\n")
  elseif(case GREATER 0 AND rc EQUAL 0)
    string(APPEND failed "case ${case} (a wrong post or handler) compiles\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
message(STATUS "right posts compile; ${LAST} wrong ones do not")
