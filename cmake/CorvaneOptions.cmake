# Compiler settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # Precompiled headers are cacheable only when ccache may ignore their macro and time stamps.
  set(_ccache ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# Asio in every target: inline templates must be configured alike in all translation units.
# g++ 12 can hand a coroutine frame's sized operator delete another size than it allocated;
# Asio's frame recycling trusts that size, so awaitable frames use plain new/delete.
add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING BOOST_ASIO_NO_DEPRECATED
                        BOOST_ASIO_DISABLE_BOOST_COROUTINE)

add_library(corvane_warnings INTERFACE)
# GCC 12 reports maybe-uninitialized falsely through std::optional, std::variant and std::span at -O2.
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers -Wno-maybe-uninitialized)
if(CORVANE_WERROR)
  target_compile_options(corvane_warnings INTERFACE -Werror)
endif()

# Headers nearly every translation unit parses are precompiled (parsing them is a third to a half of
# a file's compile time). g++ takes a precompiled header only where the macros it saw and the
# optimisation level are the same, so each kind of target (tests; libraries at the build's level or at
# -O0; uninstrumented benches) shares one, built once by an empty target of its own.
# g++ 12 loses the system-header status of precompiled headers at -O2, so libstdc++'s false
# -Warray-bounds alarms reach the build: the optimised libraries compile without (setup.sh turns
# them on for the sanitizer build, optimised at most to -O1; tests build at -O0).
option(CORVANE_PCH "Precompile the common headers for the tests" ON)
option(CORVANE_PCH_LIBRARIES "Precompile the common headers for the libraries and benches too" OFF)
set(CORVANE_PCH_HEADERS
  <algorithm> <array> <chrono> <cmath> <condition_variable> <cstddef> <cstdint> <cstring> <deque> <expected>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
  <string_view> <unordered_map> <unordered_set> <utility> <variant> <vector> <fmt/format.h>
  <nlohmann/json.hpp> <boost/asio/awaitable.hpp>)

# The target holding the precompiled header of one kind of target: its compile options, extra headers
# and the libraries whose definitions those headers see.
function(_corvane_pch_owner owner options headers libraries)
  if(TARGET ${owner})
    return()
  endif()
  set(_source ${CMAKE_BINARY_DIR}/pch/${owner}.cpp)
  if(NOT EXISTS ${_source})
    file(WRITE ${_source} "")
  endif()
  add_library(${owner} OBJECT ${_source})
  find_package(Boost 1.81 CONFIG REQUIRED)
  target_link_libraries(${owner} PRIVATE corvane_warnings fmt::fmt nlohmann_json::nlohmann_json Boost::headers ${libraries})
  target_compile_options(${owner} PRIVATE ${options})
  if("-fPIE" IN_LIST options)
    # Executables compile position-independent for an executable, not a shared library.
    set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  endif()
  target_precompile_headers(${owner} PRIVATE ${CORVANE_PCH_HEADERS} ${headers})
endfunction()

# corvane_precompile(target KIND): the target reuses the precompiled header of its kind: TEST (-O0,
# GoogleTest), LIBRARY (the build's level, or -O0 for CORVANE_O0_COMPONENTS), BENCH (the sanitizer
# build's uninstrumented -O0). A source with compile options of its own sets SKIP_PRECOMPILE_HEADERS.
function(corvane_precompile target kind)
  if(NOT CORVANE_PCH OR (NOT kind STREQUAL "TEST" AND NOT CORVANE_PCH_LIBRARIES))
    return()
  endif()
  if(kind STREQUAL "TEST")
    _corvane_pch_owner(corvane_pch_test "${CORVANE_TEST_OPTIONS};-fPIE" "<gtest/gtest.h>" GTest::gtest)
    set(_owner corvane_pch_test)
  elseif(kind STREQUAL "LIBRARY_O0")
    _corvane_pch_owner(corvane_pch_library_o0 "-O0" "" "")
    set(_owner corvane_pch_library_o0)
  elseif(kind STREQUAL "LIBRARY")
    _corvane_pch_owner(corvane_pch_library "" "" "")
    set(_owner corvane_pch_library)
  elseif(kind STREQUAL "BENCH")
    _corvane_pch_owner(corvane_pch_bench "-O0;-fno-sanitize=all;-fPIE" "" "")
    set(_owner corvane_pch_bench)
  else()
    message(FATAL_ERROR "corvane_precompile: unknown kind ${kind}")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${_owner})
endfunction()

# Components compiled at -O0 whatever the build type: the sanitizer build of CI lists the ones whose
# speed no test depends on (instrumented optimisation is most of that build's compile time).
set(CORVANE_O0_COMPONENTS "" CACHE STRING "Components (corvane_<name> without the prefix) built at -O0")

# Optimisation of the numeric kernels that set their own (-O3): the sanitizer build compiles them at
# -O1, where instrumenting them costs a third of the time.
if(CORVANE_ASAN)
  set(CORVANE_KERNEL_OPT -O1)
else()
  set(CORVANE_KERNEL_OPT -O3)
endif()

if(CORVANE_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Test code is compiled at -O0 (it does little work itself; optimising it was a third of the tests'
# compile time) and, in a sanitizer build, uninstrumented: the libraries under test are instrumented
# where they are compiled, and instrumenting the test code as well made it compile 1.7 times slower.
set(CORVANE_TEST_OPTIONS -O0)
if(CORVANE_ASAN)
  list(APPEND CORVANE_TEST_OPTIONS -fno-sanitize=all)
endif()
if(CORVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
endif()

# corvane_fuzz_target(name source... LIBS lib...): a libFuzzer binary, only with CORVANE_FUZZ.
function(corvane_fuzz_target name)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

# corvane_component(name SOURCES ... DEPS ... PRIVATE_DEPS ...): a static library target corvane_<name>
# whose public headers live under src/ (included as "<component>/header.hpp").
function(corvane_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${C_SOURCES})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name} PUBLIC ${C_DEPS} PRIVATE corvane_warnings ${C_PRIVATE_DEPS})
  list(LENGTH C_SOURCES _count)
  if(name IN_LIST CORVANE_O0_COMPONENTS)
    target_compile_options(corvane_${name} PRIVATE -O0)
    set(_pch LIBRARY_O0)
  else()
    set(_pch LIBRARY)
  endif()
  if(_count GREATER 2)
    corvane_precompile(corvane_${name} ${_pch})
  endif()
endfunction()
