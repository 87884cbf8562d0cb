#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build (preset fuzz: clang, ASan + UBSan) for a bounded
# time on its seed corpus. New inputs go to a scratch directory, not the checked-in seeds;
# a crash leaves its input in BUILD/artifacts/.
#
#   fuzz/run.sh BUILD [SECONDS per target, default 60]      (make fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: fuzz/run.sh BUILD [SECONDS]}
seconds=${2:-60}
mkdir -p "$build/artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in "$build"/fuzz/fuzz_*; do
  name=$(basename "$target")
  seeds="fuzz/corpus/${name#fuzz_}"
  mkdir -p "$scratch/$name"
  echo "== $name (${seconds}s)"
  "$target" "$scratch/$name" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$build/artifacts/" 2>&1 | tail -n 3
done
