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
add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)

add_library(corvane_warnings INTERFACE)
# GCC 12 reports maybe-uninitialized falsely through std::optional, std::variant and std::span at -O2.
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers -Wno-maybe-uninitialized)
if(CORVANE_WERROR)
  target_compile_options(corvane_warnings INTERFACE -Werror)
endif()

# Headers nearly every translation unit parses: each target with several sources precompiles them once
# (parsing them is a third to a half of a file's compile time).
# g++ 12 loses the system-header status of precompiled headers at -O2, so libstdc++'s false
# -Warray-bounds alarms reach the build: the optimised libraries compile without (setup.sh turns
# them on for the sanitizer build, optimised at most to -O1; tests build at -O0).
option(CORVANE_PCH "Precompile the common headers per test binary" ON)
option(CORVANE_PCH_LIBRARIES "Precompile the common headers per library too" OFF)
set(CORVANE_PCH_HEADERS
  <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <sstream> <string> <string_view> <unordered_map> <utility> <variant>
  <vector> <fmt/format.h>)
# corvane_precompile(target [header...]): the common headers plus the target's own. A source with
# compile options of its own sets SKIP_PRECOMPILE_HEADERS: g++ refuses a header precompiled at
# another optimisation level.
function(corvane_precompile target)
  get_target_property(_type ${target} TYPE)
  if(CORVANE_PCH AND (CORVANE_PCH_LIBRARIES OR NOT _type STREQUAL "STATIC_LIBRARY"))
    target_precompile_headers(${target} PRIVATE ${CORVANE_PCH_HEADERS} ${ARGN})
  endif()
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
  if(_count GREATER 2)
    corvane_precompile(corvane_${name})
  endif()
  if(name IN_LIST CORVANE_O0_COMPONENTS)
    target_compile_options(corvane_${name} PRIVATE -O0)
  endif()
endfunction()
