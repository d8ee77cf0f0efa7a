# The block pool's switch, as each compiler sees it. Run as a script:
#   cmake -DHEADER=<common/block_pool.hpp> -DCOMPILERS=<c++>,<c++> -P cmake/BlockPoolSwitch.cmake
# Compiles the header alone with each compiler under each case below and fails the run on any
# outcome other than the expected one: a unit without the switch, or with the pool on under a
# sanitizer, must not compile, whichever way the compiler names its sanitizers.
cmake_minimum_required(VERSION 3.25)

if(NOT HEADER OR NOT COMPILERS)
  message(FATAL_ERROR "BlockPoolSwitch.cmake needs HEADER and COMPILERS")
endif()

# <flags separated by spaces>|<expected: ok, or a text the refusal must contain>
set(cases
  "-DZZ_BLOCK_POOL=1|ok"
  "-DZZ_BLOCK_POOL=0|ok"
  "-DZZ_BLOCK_POOL=0 -fsanitize=address|ok"
  "-DZZ_BLOCK_POOL=0 -fsanitize=thread|ok"
  "-fsanitize=address|ZZ_BLOCK_POOL is not defined"
  "|ZZ_BLOCK_POOL is not defined"
  "-DZZ_BLOCK_POOL=1 -fsanitize=address|the block pool is on under a sanitizer"
  "-DZZ_BLOCK_POOL=1 -fsanitize=thread|the block pool is on under a sanitizer")

string(REPLACE "," ";" COMPILERS "${COMPILERS}")
set(wrong "")
foreach(cxx IN LISTS COMPILERS)
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 flags)
    list(GET parts 1 expected)
    set(label "${cxx} ${flags}")
    separate_arguments(flags UNIX_COMMAND "${flags}")
    execute_process(
      COMMAND "${cxx}" -std=c++20 -fsyntax-only ${flags} -x c++ "${HEADER}"
      RESULT_VARIABLE status
      OUTPUT_VARIABLE out
      ERROR_VARIABLE out)
    if(expected STREQUAL "ok")
      if(NOT status EQUAL 0)
        list(APPEND wrong "${label}: refused\n${out}")
      endif()
    elseif(status EQUAL 0)
      list(APPEND wrong "${label}: compiled, expected \"${expected}\"")
    else()
      string(FIND "${out}" "${expected}" at)
      if(at EQUAL -1)
        list(APPEND wrong "${label}: refused for another reason\n${out}")
      endif()
    endif()
  endforeach()
endforeach()

if(wrong)
  list(JOIN wrong "\n  " text)
  message(FATAL_ERROR "The block pool's switch is wrong:\n  ${text}")
endif()
message(STATUS "block pool switch: every case as expected with ${COMPILERS}")
