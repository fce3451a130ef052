#!/usr/bin/env bash
# Builds every benchmark with the README's Performance commands and runs each
# for a few iterations, so that those commands cannot break unseen. A smoke
# run measures nothing and asserts no time: it fails only when a benchmark
# does not build, does not exit cleanly, or reports a row it could not
# measure (Google Benchmark's "ERROR OCCURRED"). Where liblttng-ust-dev is
# installed the burst and latency benchmarks have LTTng-UST rows, and run them
# on a session daemon they start (and stop) when none answers.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
dir=build-bench

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVORLOG_BUILD_BENCH=ON -DVORLOG_BUILD_TESTS=OFF >/dev/null
targets=()
for src in bench/*_bench.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$dir" -j"$jobs" --target "${targets[@]}"

# The runs' trace files and named objects stay out of the user's own.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
log=$scratch/log
mkdir -m 700 "$scratch/tmp" "$scratch/runtime"
export TMPDIR=$scratch/tmp XDG_RUNTIME_DIR=$scratch/runtime
for name in "${targets[@]}"; do
  case $name in
    # Their rows are single runs of fixed size; --smoke makes them small.
    burst_bench | latency_bench) args=(--smoke) ;;
    *) args=(--benchmark_min_time=0.01) ;;
  esac
  echo "--- $name ${args[*]}"
  start=$SECONDS
  if ! "$dir/$name" "${args[@]}" >"$log" 2>&1; then
    cat "$log"
    echo "$name exited with a failure" >&2
    exit 1
  fi
  if grep -q "ERROR OCCURRED" "$log"; then
    cat "$log"
    echo "$name could not measure a row" >&2
    exit 1
  fi
  echo "$name ran in $((SECONDS - start)) s"
done
