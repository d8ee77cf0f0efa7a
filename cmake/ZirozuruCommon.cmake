# Shared build settings and the helpers every component uses to declare its libraries and tests.
include_guard(GLOBAL)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(tomlplusplus REQUIRED)

add_library(zz_common_flags INTERFACE)
add_library(zirozuru::flags ALIAS zz_common_flags)
target_compile_features(zz_common_flags INTERFACE cxx_std_20)
target_compile_options(zz_common_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=compatible-local -Wnon-virtual-dtor -Woverloaded-virtual)
# Asio's coroutine frames come from per-thread free lists; every translation unit must see that
# before any coroutine, so the header that says so is included first in each. A target with a
# precompiled header gets it first from there instead (ui/src/pch.hpp): GCC uses a precompiled
# header only when nothing comes before it, and an -include ahead of it would quietly turn it off.
# A test over the compile commands (cmake/ForcedInclude.cmake) finds a unit that misses it.
set(zz_has_pch "$<OR:$<BOOL:$<TARGET_PROPERTY:PRECOMPILE_HEADERS>>,$<BOOL:$<TARGET_PROPERTY:PRECOMPILE_HEADERS_REUSE_FROM>>>")
target_compile_options(zz_common_flags INTERFACE
  "$<$<NOT:${zz_has_pch}>:SHELL:-include ${PROJECT_SOURCE_DIR}/engine/src/common/block_pool.hpp>")
# zz_skip_precompiled_header(<source>...)
# For a source of a target with a precompiled header that must not use it: the block pool then
# comes first by -include, as in a target without one (which the generator expression above cannot
# tell, as it sees the target's properties only). Call it where the target is made.
function(zz_skip_precompiled_header)
  set_property(SOURCE ${ARGN} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
  # Two words: a source's options take no SHELL: prefix.
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
    -include "${PROJECT_SOURCE_DIR}/engine/src/common/block_pool.hpp")
endfunction()
target_compile_definitions(zz_common_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB
  SPDLOG_FMT_EXTERNAL
  ZZ_VERSION="${PROJECT_VERSION}")
if(APPLE)
  target_compile_definitions(zz_common_flags INTERFACE ZZ_PLATFORM_MAC=1)
else()
  target_compile_definitions(zz_common_flags INTERFACE ZZ_PLATFORM_LINUX=1)
endif()

if(ZZ_SANITIZE_ADDRESS AND ZZ_SANITIZE_THREAD)
  message(FATAL_ERROR "AddressSanitizer and ThreadSanitizer cannot be combined")
endif()
# The block pool hands freed blocks out again itself, where a sanitizer would see them freed and
# report their next use: every sanitizer build takes its blocks from the plain allocator instead.
# The headers read this switch and nothing else (compilers name their sanitizers differently).
if(ZZ_SANITIZE_ADDRESS OR ZZ_SANITIZE_THREAD)
  target_compile_definitions(zz_common_flags INTERFACE ZZ_BLOCK_POOL=0)
else()
  target_compile_definitions(zz_common_flags INTERFACE ZZ_BLOCK_POOL=1)
endif()
if(ZZ_SANITIZE_ADDRESS)
  target_compile_options(zz_common_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(zz_common_flags INTERFACE -fsanitize=address,undefined)
  # Clang 14 cannot emit its function-type check for coroutine code built for fuzzing ("Cannot
  # represent a difference across sections"); GCC has no such check.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(zz_common_flags INTERFACE -fno-sanitize=function)
  endif()
endif()
if(ZZ_SANITIZE_THREAD)
  target_compile_options(zz_common_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(zz_common_flags INTERFACE -fsanitize=thread)
endif()

# zz_unity_build(<target>)
# Compiles a module's sources a few at a time in one translation unit. Nearly all of an engine
# file's compile time goes to what its headers bring in (Asio's coroutine machinery, Beast, Boost.JSON,
# GoogleTest and the test helpers built on them), which is parsed, instantiated and optimised once
# per translation unit; a batch pays for it once. The price: names local to a file (anonymous
# namespaces, statics, file-scope using-directives) must not clash with those of the other files of
# the same module. A file that cannot share may opt out with the source property
# SKIP_UNITY_BUILD_INCLUSION. -DZZ_UNITY_BUILD=OFF turns batching off.
option(ZZ_UNITY_BUILD "Compile each engine module's files in batches" ON)
set(ZZ_UNITY_BATCH_SIZE 8 CACHE STRING "Files per batch of the engine modules' batched build")
function(zz_unity_build target)
  if(ZZ_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZZ_UNITY_BATCH_SIZE})
  endif()
endfunction()

# zz_library(<name> [DEPS <targets>...])
# One static library per engine module: every .cpp below the calling folder, public include root at
# the component's src/ folder, alias zirozuru::<name>.
function(zz_library name)
  cmake_parse_arguments(ARG "" "ROOT" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT ARG_ROOT)
    get_filename_component(ARG_ROOT "${CMAKE_CURRENT_SOURCE_DIR}/.." ABSOLUTE)
  endif()
  if(NOT sources)
    # A module folder that has no sources yet still configures.
    set(sources "${CMAKE_CURRENT_BINARY_DIR}/zz_${name}_empty.cpp")
    file(WRITE "${sources}" "")
  endif()
  add_library(zz_${name} STATIC ${sources})
  add_library(zirozuru::${name} ALIAS zz_${name})
  target_include_directories(zz_${name} PUBLIC "${ARG_ROOT}")
  target_link_libraries(zz_${name} PUBLIC zirozuru::flags ${ARG_DEPS})
  zz_unity_build(zz_${name})
  set_property(GLOBAL APPEND PROPERTY ZZ_ENGINE_MODULES zz_${name})
endfunction()

# zz_test(<name> [DEPS <targets>...])
# One GoogleTest executable per module's test folder, every .cpp in it.
function(zz_test name)
  if(NOT ZZ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_MAIN" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  # A folder "earlier" holds programs written against an earlier version's code, built only in a
  # checkout of that version.
  list(FILTER sources EXCLUDE REGEX "(^|/)earlier/")
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE zirozuru::flags ${ARG_DEPS} GTest::gtest GTest::gmock)
  zz_unity_build(test_${name})
  if(NOT ARG_NO_MAIN)
    target_link_libraries(test_${name} PRIVATE GTest::gtest_main)
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZZ_TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}"
               LABELS "${name}")
endfunction()
