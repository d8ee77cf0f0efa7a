# Checks that every C++ file under the given folders is laid out as .clang-format says, and lists
# the files that are not. Run as a script:
#   cmake -DCLANG_FORMAT=<path> -DROOT=<source root> -DDIRS=engine,ui,... -P Format.cmake
# clang-format reads the .clang-format nearest to each file, so a fixture folder may carry its own.
if(NOT CLANG_FORMAT OR NOT ROOT OR NOT DIRS)
  message(FATAL_ERROR "Format.cmake needs CLANG_FORMAT, ROOT and DIRS")
endif()

string(REPLACE "," ";" DIRS "${DIRS}")
set(files)
foreach(dir IN LISTS DIRS)
  file(GLOB_RECURSE found LIST_DIRECTORIES false
       "${ROOT}/${dir}/*.cpp" "${ROOT}/${dir}/*.hpp" "${ROOT}/${dir}/*.h" "${ROOT}/${dir}/*.cc")
  list(APPEND files ${found})
endforeach()
list(SORT files)
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no C++ files under ${DIRS} in ${ROOT}")
endif()

# In batches, so that no command line grows past the system's limit.
set(differing)
set(batch)
set(in_batch 0)
foreach(f IN LISTS files)
  list(APPEND batch "${f}")
  math(EXPR in_batch "${in_batch} + 1")
  if(in_batch EQUAL 200)
    execute_process(COMMAND "${CLANG_FORMAT}" --dry-run -Werror ${batch}
                    RESULT_VARIABLE rc ERROR_VARIABLE out OUTPUT_QUIET)
    string(APPEND differing "${out}")
    set(batch)
    set(in_batch 0)
  endif()
endforeach()
if(batch)
  execute_process(COMMAND "${CLANG_FORMAT}" --dry-run -Werror ${batch}
                  RESULT_VARIABLE rc ERROR_VARIABLE out OUTPUT_QUIET)
  string(APPEND differing "${out}")
endif()

# clang-format names each file once per differing place as "<file>:<line>:<col>: error:".
string(REGEX MATCHALL "[^\n]*:[0-9]+:[0-9]+: error: code should be clang-formatted" hits
       "${differing}")
set(names)
foreach(hit IN LISTS hits)
  string(REGEX REPLACE ":[0-9]+:[0-9]+: error: code should be clang-formatted$" "" name "${hit}")
  file(RELATIVE_PATH rel "${ROOT}" "${name}")
  list(APPEND names "${rel}")
endforeach()
list(REMOVE_DUPLICATES names)
list(LENGTH names bad)
if(bad GREATER 0)
  list(JOIN names "\n  " shown)
  message(FATAL_ERROR
          "${bad} of ${count} files are not laid out as .clang-format says "
          "(clang-format -i <file> lays one out):\n  ${shown}")
endif()
message(STATUS "all ${count} files laid out as .clang-format says")
