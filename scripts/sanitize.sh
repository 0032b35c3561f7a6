#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer run of C++ tests, in the build tree build/asan
# (same compiler cache as build/py). Needs the .venv of scripts/setup.sh: it builds the test fixtures.
#   scripts/sanitize.sh                the test binaries listed below (what CI runs)
#   scripts/sanitize.sh all            every C++ test
#   scripts/sanitize.sh NAME...        the named test binaries
# Any error a sanitizer reports fails the test that hit it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Test binaries (targets of tests/cpp/<component>/CMakeLists.txt) of the components that read
# outside input. A binary's tests carry its name as their ctest label; a new component's tests join
# the run by adding their target here.
targets=(
  template_tests                  # chat templates
  tokenizer_tests tokenizer_probe # tokenizer.json engine; the probe serves the differential test on real files
  metadata_tests                  # metadata JSON and YAML readers
  genai_tests                     # GenAI package configurations
  media_tests                     # images, WAV, URL fetches
  speculative_tests               # JSON string search, prompt lookup
  onnx_tests                      # ONNX loader and text format
  ort_tests                       # tensors, bindings, sessions over ONNX Runtime
  decode_tests                    # KV buffers, batch runners
  http_tests                      # HTTP transport
  api_tests                       # API request and response records
  routes_tests                    # route handlers
  hosting_tests                   # model registry and loading
  driver_tests                    # engine driver threads
)
if (($#)); then
  if [ "$1" = all ]; then targets=(); else targets=("$@"); fi
fi

python="$root/.venv/bin/python"
[ -x "$python" ] || { echo "sanitize: run scripts/setup.sh first (no $python)" >&2; exit 1; }

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# Room for both build trees (build/py and the sanitizer build).
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# Compiled for finding faults, not for speed: -O1 without debug information builds in about half the
# time of -O2 -g, and the reports still name functions (and, for UBSan, files and lines).
cmake -S . -B build/asan -G Ninja -DCORVANE_ASAN=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCORVANE_PYTHON="$python" >/dev/null

select=()
if ((${#targets[@]})); then
  cmake --build build/asan --target "${targets[@]}"
  select=(-L "^($(IFS='|'; echo "${targets[*]}"))\$")
else
  cmake --build build/asan
fi

source "$root/scripts/sanitizer_options.sh"
ctest --test-dir build/asan "${select[@]}" -E NOT_BUILT --output-on-failure -j "$(nproc)" --timeout 900
