#!/usr/bin/env bash
# Fails when a C++ source differs from what .clang-format makes of it. With --fix, rewrites them instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
tool="$(command -v clang-format-14 || command -v clang-format || true)"
if [ -z "$tool" ]; then echo "check_format: clang-format-14 is not installed (scripts/setup.sh installs it)" >&2; exit 1; fi
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = "--fix" ]; then "$tool" -i "${files[@]}"; exit 0; fi
"$tool" --dry-run --Werror "${files[@]}"
