#!/usr/bin/env bash
# The one lint command: formatting of every C++ file, then clang-tidy over the
# driver, the access layer, the platform, tools/, bench/ and the tests, with
# the host build's compile commands, one clang-tidy per job.
#   LINT_BUILD_DIR  the build whose compile_commands.json is used (build/host)
#   LINT_JOBS       clang-tidy processes at once (every core)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${LINT_BUILD_DIR:-build/host}"
jobs="${LINT_JOBS:-$(nproc)}"

git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

folders=(driver firmware cpuarch mtrr mp microcode features info s3 hw platform tools bench tests)
for folder in "${folders[@]}"; do
  if [ ! -d "$folder" ]; then
    echo "lint: $folder/ is listed here but does not exist" >&2
    exit 1
  fi
done
# run-clang-tidy takes the C++ files of the compile database whose paths
# match (the database also holds the assembly of the bare-metal kernels).
pattern="^$(pwd)/($(
  IFS='|'
  echo "${folders[*]}"
))/.*\.cpp$"
# Only the findings are shown: not the command line of every file, nor the
# count of warnings suppressed outside the project, nor colours.
if ! run-clang-tidy -quiet -p "$build" -j "$jobs" "$pattern" 2>&1 |
  sed -E 's/\x1b\[[0-9;]*m//g' |
  { grep -Ev '^(clang-tidy(-[0-9]+)? .*-quiet |[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$)' || true; }; then
  echo "lint: clang-tidy found problems" >&2
  exit 1
fi
echo "lint: clean"
