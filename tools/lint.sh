#!/usr/bin/env bash
# The one lint command: formatting of every C++ file, then clang-tidy over the
# driver and platform sources with the host build's compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h' | grep -v '^build/')
clang-format --dry-run -Werror $files
sources=$(git ls-files 'driver/*.cpp' 'firmware/*.cpp' 'cpuarch/*.cpp' 'mtrr/*.cpp' 'mp/*.cpp' 'microcode/*.cpp' \
  'features/*.cpp' 'info/*.cpp' 's3/*.cpp' 'hw/*.cpp' 'hw/sim/*.cpp' 'platform/*.cpp')
clang-tidy -p "${LINT_BUILD_DIR:-build/host}" --quiet $sources
echo "lint: clean"
