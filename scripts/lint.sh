#!/usr/bin/env bash
# Style and static checks over the tree: clang-format on every C++ file git tracks, clang-tidy
# (.clang-tidy) on the program's sources with the compile commands of a configured tree.
#   scripts/lint.sh [BUILD_DIR]    (default build/release, configured beforehand)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
[[ -f $build/compile_commands.json ]] || { echo "lint: configure $build first" >&2; exit 2; }

git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "clang-format: clean"
# GCC-only warning flags in the compile commands are not clang-tidy's business.
git ls-files -z 'src/*.cpp' |
  xargs -0 -P"$(nproc)" -n4 clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option \
    2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2)
echo "clang-tidy: clean"
