#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded
# time on its seed corpus. New inputs go to a scratch directory, not the checked-in
# seeds. Usage: scripts/run-fuzzers.sh [seconds per target, default 60]; CMAKE_FLAGS
# in the environment adds CMake options (CI: -DDNS_HELPER_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
WITH_EXTRAS="clang libclang-rt-14-dev" scripts/install-deps.sh
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDNS_HELPER_FUZZ=ON -DDNS_HELPER_TESTS=OFF \
  ${CMAKE_FLAGS:-} >/dev/null
ninja -C build-fuzz
mkdir -p build-fuzz/artifacts
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in build-fuzz/fuzz/fuzz_*; do
  name=$(basename "$target")
  seeds="fuzz/corpus/${name#fuzz_}"
  mkdir -p "$scratch/$name"
  echo "== $name (${seconds}s)"
  "$target" "$scratch/$name" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix=build-fuzz/artifacts/ 2>&1 | tail -n 3
done
