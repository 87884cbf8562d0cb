#!/usr/bin/env bash
# Formatting (.clang-format) and static checks (.clang-tidy) of our own sources, the latter
# with the compile commands of BUILD (make lint).
#
#   tests/lint.sh BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tests/lint.sh BUILD}
clang-format --dry-run --Werror src/*.cc src/*/*.cc src/*/*.h tests/unit/*.cc tests/unit/*.h fuzz/*.cc bench/*.c
# The Windows sources compile only in the Windows build.
find src -name '*.cc' ! -path 'src/platform/windows*' | LC_ALL=C sort |
  xargs -P2 -n4 clang-tidy -p "$build" --quiet --warnings-as-errors='*'
