# The window reaches the engine only through its facade. Run as a script:
#   cmake -DENGINE_SRC=<engine/src> -DDIRS=<dir>,<dir> -P cmake/FacadeIncludes.cmake
# Every quoted #include in a .cpp or .hpp under DIRS that names a header of the engine
# (ENGINE_SRC/<path> exists) must be on the list below; any other fails the run with the files
# and lines. ./zz test runs it over app/src and ui/src.
cmake_minimum_required(VERSION 3.25)

set(allowed
  # The facade itself, the pending reply its slow operations answer with, and its change feed.
  engine/engine.hpp
  engine/pending.hpp
  engine/changes.hpp
  # Records the facade's operations hand out or take, each complete in a header of its own.
  engine/extras.hpp
  engine/account/views.hpp
  engine/shares/views.hpp
  engine/config/test_result.hpp
  engine/config/import.hpp
  common/events.hpp
  share/share_config.hpp
  mask/preview.hpp
  # Plain functions of plain values, with no engine state behind them: results and the log,
  # UTF-8, the wall clock, money and number texts, web addresses, digests.
  common/result.hpp
  common/log.hpp
  common/utf8.hpp
  common/clock.hpp
  util/money.hpp
  util/text.hpp
  util/web_url.hpp
  util/hex.hpp
  # What the build puts first in every translation unit; the precompiled header carries it.
  common/block_pool.hpp)
# The configuration model's records, every one of them.
set(allowed_prefixes model/)

if(NOT ENGINE_SRC OR NOT DIRS)
  message(FATAL_ERROR "FacadeIncludes.cmake needs ENGINE_SRC and DIRS")
endif()

string(REPLACE "," ";" DIRS "${DIRS}")
set(found "")
foreach(dir IN LISTS DIRS)
  file(GLOB_RECURSE sources "${dir}/*.cpp" "${dir}/*.hpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
      if(NOT EXISTS "${ENGINE_SRC}/${header}")
        continue()
      endif()
      if(header IN_LIST allowed)
        continue()
      endif()
      set(ok FALSE)
      foreach(prefix IN LISTS allowed_prefixes)
        string(FIND "${header}" "${prefix}" at)
        if(at EQUAL 0)
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        list(APPEND found "${source}: ${header}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "These reach below the engine's facade (use its operations instead):\n  ${text}")
endif()
