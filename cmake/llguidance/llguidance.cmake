# The llguidance grammar library, built by cargo as a static library: imported target corvane::llguidance.
include_guard(GLOBAL)

find_program(CORVANE_CARGO cargo HINTS "$ENV{CARGO_HOME}/bin" "$ENV{HOME}/.cargo/bin")
if(NOT CORVANE_CARGO)
  message(FATAL_ERROR "cargo is required to build the llguidance grammar library: install Rust (1.87 or newer) with rustup")
endif()

if(DEFINED ENV{CORVANE_CACHE_DIR})
  set(_llg_cache_default "$ENV{CORVANE_CACHE_DIR}/llguidance")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_llg_cache_default "$ENV{XDG_CACHE_HOME}/corvane/llguidance")
else()
  set(_llg_cache_default "$ENV{HOME}/.cache/corvane/llguidance")
endif()
set(CORVANE_LLGUIDANCE_CACHE_DIR "${_llg_cache_default}" CACHE PATH "Where cargo builds llguidance (shared across build trees)")

set(_llg_src "${CMAKE_CURRENT_LIST_DIR}")
set(_llg_out "${CMAKE_BINARY_DIR}/llguidance")
set(_llg_lib "${_llg_out}/libcorvane_llguidance.a")
set(_llg_header "${_llg_out}/include/llguidance.h")
file(MAKE_DIRECTORY "${_llg_out}/include")

add_custom_command(
  OUTPUT "${_llg_lib}" "${_llg_header}"
  COMMAND "${CMAKE_COMMAND}" "-DCARGO=${CORVANE_CARGO}" "-DSOURCE_DIR=${_llg_src}"
          "-DCACHE_DIR=${CORVANE_LLGUIDANCE_CACHE_DIR}" "-DOUT_DIR=${_llg_out}" -P "${_llg_src}/build.cmake"
  DEPENDS "${_llg_src}/Cargo.toml" "${_llg_src}/Cargo.lock" "${_llg_src}/src/lib.rs" "${_llg_src}/build.cmake"
  COMMENT "Building llguidance with cargo"
  USES_TERMINAL
  VERBATIM)
add_custom_target(corvane_llguidance_build DEPENDS "${_llg_lib}" "${_llg_header}")

add_library(corvane::llguidance STATIC IMPORTED GLOBAL)
set_target_properties(corvane::llguidance PROPERTIES
  IMPORTED_LOCATION "${_llg_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${_llg_out}/include"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};m;rt")
add_dependencies(corvane::llguidance corvane_llguidance_build)
