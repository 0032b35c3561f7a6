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
stage ctest
ctest --test-dir build/py --output-on-failure -j "$jobs" --timeout 600
stage pytest
status=0
"$root/.venv/bin/python" -m pytest -q -n "${PYTEST_WORKERS:-auto}" "$@" tests/py || status=$?
# C++ tests of the components that read outside input, again under AddressSanitizer and UBSan.
if [ "$status" -eq 0 ] && [ -z "${CORVANE_SKIP_SANITIZERS:-}" ]; then
  stage sanitizers
  "$root/scripts/sanitize.sh" || status=$?
fi
# pytest's 5 means no tests were collected; treat that as a failure too.
exit "$status"
