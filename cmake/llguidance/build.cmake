# Builds the llguidance static library with cargo (run with cmake -P).
#   CARGO      cargo executable
#   SOURCE_DIR this directory (Cargo.toml, Cargo.lock, src/lib.rs)
#   CACHE_DIR  where cargo builds, shared by every build tree and checkout on the machine
#   OUT_DIR    receives libcorvane_llguidance.a and include/llguidance.h
#
# The crate sources are copied to a directory named by a hash of their contents, so every checkout
# builds the same package path and cargo's fingerprints stay valid across checkouts; a file lock
# serialises builds that share that directory.
cmake_minimum_required(VERSION 3.25)
foreach(var CARGO SOURCE_DIR CACHE_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "llguidance build: ${var} is not set")
  endif()
endforeach()

set(files Cargo.toml Cargo.lock src/lib.rs)
set(key_text "")
foreach(f IN LISTS files)
  file(READ "${SOURCE_DIR}/${f}" content)
  string(APPEND key_text "${f}\n${content}\n")
endforeach()
string(SHA256 key "${key_text}")
string(SUBSTRING "${key}" 0 16 key)
set(work "${CACHE_DIR}/${key}")

file(MAKE_DIRECTORY "${work}/src")
file(LOCK "${work}/.lock" GUARD PROCESS TIMEOUT 3600 RESULT_VARIABLE lock_rc)
if(NOT lock_rc EQUAL 0)
  message(FATAL_ERROR "llguidance build: cannot lock ${work}: ${lock_rc}")
endif()
foreach(f IN LISTS files)
  file(COPY_FILE "${SOURCE_DIR}/${f}" "${work}/${f}" ONLY_IF_DIFFERENT)
endforeach()

# rustup's proxies need their own directory on PATH to find rustc.
get_filename_component(cargo_dir "${CARGO}" DIRECTORY)
set(ENV{PATH} "${cargo_dir}:$ENV{PATH}")
set(ENV{CARGO_TARGET_DIR} "${work}/target")
execute_process(
  COMMAND "${CARGO}" build --release --locked --quiet --manifest-path "${work}/Cargo.toml"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llguidance build: cargo build failed (${rc})")
endif()

# The C header ships inside the llguidance crate; find the crate through cargo's metadata, limited to
# the host so that no other platform's crates need downloading.
execute_process(COMMAND rustc -vV OUTPUT_VARIABLE rustc_info RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT rustc_info MATCHES "host: ([^\n]+)")
  message(FATAL_ERROR "llguidance build: cannot read the host triple from rustc -vV")
endif()
set(host "${CMAKE_MATCH_1}")
execute_process(
  COMMAND "${CARGO}" metadata --format-version 1 --locked --offline --filter-platform "${host}"
          --manifest-path "${work}/Cargo.toml"
  OUTPUT_VARIABLE metadata RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llguidance build: cargo metadata failed (${rc})")
endif()
string(JSON n_packages LENGTH "${metadata}" packages)
math(EXPR last "${n_packages} - 1")
set(header "")
foreach(i RANGE ${last})
  string(JSON name GET "${metadata}" packages ${i} name)
  if(name STREQUAL "llguidance")
    string(JSON manifest GET "${metadata}" packages ${i} manifest_path)
    get_filename_component(crate_dir "${manifest}" DIRECTORY)
    set(header "${crate_dir}/llguidance.h")
  endif()
endforeach()
if(NOT EXISTS "${header}")
  message(FATAL_ERROR "llguidance build: llguidance.h not found in the llguidance crate")
endif()

file(MAKE_DIRECTORY "${OUT_DIR}/include")
file(COPY_FILE "${work}/target/release/libcorvane_llguidance.a" "${OUT_DIR}/libcorvane_llguidance.a")
file(COPY_FILE "${header}" "${OUT_DIR}/include/llguidance.h")
file(TOUCH "${OUT_DIR}/libcorvane_llguidance.a" "${OUT_DIR}/include/llguidance.h")
