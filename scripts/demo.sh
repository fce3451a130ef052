#!/usr/bin/env bash
# Builds vorlog and runs the example host: it starts tracing with
# HvnVorlogStart, enables its provider, writes events from several threads,
# flushes, stops, and reads its trace files back. Then shows the first events
# with `vorlogctl dump`.
#
# On a fresh Debian machine run it as root: it installs cmake, g++ and make
# when they are missing (after apt-get update).
#
#   scripts/demo.sh [host options]   e.g. --threads 8 --events 50000
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for p in cmake g++ make; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root or install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=build-demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLOG_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target vorlog_trace_host vorlogctl

echo
"$build"/vorlog_trace_host "$@" | tee "$build"/demo.out
last=$(sed -n 's/^look at them with: vorlogctl dump \(.*\) | head$/\1/p' "$build"/demo.out)
dir=$(sed -n 's/^trace directory: \(.*\)$/\1/p' "$build"/demo.out)
if [ -n "$last" ]; then
  echo
  echo "\$ vorlogctl dump $last | head -n 3"
  "$build"/vorlogctl dump "$last" 2>/dev/null | head -n 3
  echo "\$ vorlogctl dump --json $last | head -n 1"
  "$build"/vorlogctl dump --json "$last" 2>/dev/null | head -n 1
fi
if [ -n "$dir" ]; then
  # Typed events by name, every thread and file of the run merged in time order.
  echo "\$ vorlogctl dump --event 'work.*' $dir | head -n 8"
  "$build"/vorlogctl dump --event 'work.*' "$dir" 2>/dev/null | head -n 8
  echo "\$ vorlogctl export --format=chrome $dir -o $build/timeline.json"
  "$build"/vorlogctl export --format=chrome "$dir" -o "$build"/timeline.json
  echo "open $build/timeline.json in https://ui.perfetto.dev or speedscope (scripts/timeline-screenshot.sh)"
fi
