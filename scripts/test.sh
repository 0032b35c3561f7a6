#!/usr/bin/env bash
# Sets up (scripts/setup.sh), then runs every test: C++ units with ctest, the installed package with pytest.
# Prints how long each stage took when it ends, passed or not.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

stages=()
stage_start=$SECONDS
stage_name=""
# Closes the running stage (if any) and opens the next one.
stage() {
  [ -n "$stage_name" ] && stages+=("$(printf '%-12s %5d s' "$stage_name" $((SECONDS - stage_start)))")
  stage_name="$1"
  stage_start=$SECONDS
}
report() {
  local status=$?
  stage ""
  echo "test.sh: stage times (total $SECONDS s):"
  printf '  %s\n' "${stages[@]}"
  return $status
}
trap report EXIT

# CORVANE_SANITIZED_BUILD=1 (CI's default): one tree, instrumented (scripts/setup.sh), and every test
# runs under the sanitizers; =0: the optimised tree, then scripts/sanitize.sh's tree for the C++ tests
# of the components that read outside input.
export CORVANE_SANITIZED_BUILD="${CORVANE_SANITIZED_BUILD:-${CI:+1}}"
sanitized="${CORVANE_SANITIZED_BUILD:-0}"
stage setup
"$root/scripts/setup.sh"
stage checks
# Sources must be as .clang-format writes them (scripts/check_format.sh --fix rewrites them).
"$root/scripts/check_format.sh"
# Includes point down the component order (CORVANE_COMPONENTS, and the server's own order).
"$root/.venv/bin/python" "$root/scripts/check_includes.py"
stage benches
# Benchmarks are run on demand, but every one must keep compiling.
cmake --build build/py --target corvane_benches
source "$root/scripts/sanitizer_options.sh"
stage ctest
ctest --test-dir build/py --output-on-failure -j "$jobs" --timeout 900
stage pytest
status=0
pytest_env=()
if [ "$sanitized" = 1 ]; then
  # Python is not instrumented: the sanitizer runtime must be loaded before the module, and the C++
  # runtime with it (the sanitizer finds the exception functions it wraps only in libraries already loaded).
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  # Leaks are not checked where Python is the host. The resident-memory bounds of the server tests
  # stay meaningful with a smaller quarantine handed back to the system sooner, and without the
  # per-thread fake stacks of stack-use-after-return detection (the C++ tests keep those; they also
  # slow the interpreter-heavy tests by a third).
  asan="$ASAN_OPTIONS:detect_leaks=0:detect_stack_use_after_return=0"
  asan+=":quarantine_size_mb=32:allocator_release_to_os_interval_ms=500"
  pytest_env=(env "LD_PRELOAD=$preload" "ASAN_OPTIONS=$asan")
fi
"${pytest_env[@]}" "$root/.venv/bin/python" -m pytest -q -n "${PYTEST_WORKERS:-auto}" "$@" tests/py || status=$?
# Without a sanitized tree, the C++ tests of the components that read outside input run again under
# AddressSanitizer and UBSan in a tree of their own.
if [ "$status" -eq 0 ] && [ "$sanitized" != 1 ] && [ -z "${CORVANE_SKIP_SANITIZERS:-}" ]; then
  stage sanitizers
  "$root/scripts/sanitize.sh" || status=$?
fi
# pytest's 5 means no tests were collected; treat that as a failure too.
exit "$status"
