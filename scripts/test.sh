#!/usr/bin/env bash
# Sets up (scripts/setup.sh), then runs every test: C++ units with ctest, the installed package with pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
jobs="$(nproc)"
# Sources must be as .clang-format writes them (scripts/check_format.sh --fix rewrites them).
"$root/scripts/check_format.sh"
# Includes point down the component order (CORVANE_COMPONENTS, and the server's own order).
"$root/.venv/bin/python" "$root/scripts/check_includes.py"
# Benchmarks are run on demand, but every one must keep compiling.
cmake --build build/py --target corvane_benches
ctest --test-dir build/py --output-on-failure -j "$jobs" --timeout 600
status=0
"$root/.venv/bin/python" -m pytest -q -n "${PYTEST_WORKERS:-auto}" "$@" tests/py || status=$?
# C++ tests of the components that read outside input, again under AddressSanitizer and UBSan.
if [ "$status" -eq 0 ] && [ -z "${CORVANE_SKIP_SANITIZERS:-}" ]; then "$root/scripts/sanitize.sh" || status=$?; fi
# pytest's 5 means no tests were collected; treat that as a failure too.
exit "$status"
