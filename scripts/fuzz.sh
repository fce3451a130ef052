#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cpp) with clang and libFuzzer and runs
# each for a bounded time. A crash fails the script; its input is left in
# build-fuzz/crashes/.
#
#   scripts/fuzz.sh [SECONDS]     default 30 per target
#   VORLOG_FUZZ_BUILD_DIR=DIR      build somewhere else than build-fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
out=${VORLOG_FUZZ_BUILD_DIR:-build-fuzz}
scripts/install-deps.sh fuzz

CC=clang CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLOG_BUILD_FUZZ=ON -DVORLOG_BUILD_TESTS=OFF >/dev/null
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "${src%.cpp}")"); done
cmake --build "$out" -j"$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"

mkdir -p "$out"/crashes
for t in "${targets[@]}"; do
  corpus=$out/corpus/$t
  mkdir -p "$corpus"
  seeds=fuzz/seeds/$t
  dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "--- $t (${seconds}s)"
  ASAN_OPTIONS=detect_leaks=1 "$out"/"$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out"/crashes/"$t"- "${dirs[@]}"
done
echo "fuzz targets passed: ${targets[*]}"
