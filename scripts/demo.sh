#!/usr/bin/env bash
# Builds vorlog and runs the example host with a debugger-output viewer
# listening: the host starts tracing with HvnVorlogStart, enables its
# provider, writes events from several threads while `vorlogctl flush`, from
# another process, makes it flush; then it stops and reads its trace files
# back. Shows the host's debugger-output lines and its first events with
# `vorlogctl dump`, as text and as JSON.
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
ctl=$build/vorlogctl

# The viewer first, so that it hears the host's first line. Only one viewer
# listens at a time: when another one already does, its window shows them.
"$ctl" dbgview >"$build"/dbgview.out 2>"$build"/dbgview.err &
viewer=$!
trap 'kill "$viewer" 2>/dev/null || true' EXIT
for _ in $(seq 30); do
  [ -s "$build"/dbgview.err ] && break
  kill -0 "$viewer" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$viewer" 2>/dev/null || { viewer=; cat "$build"/dbgview.err >&2; }

echo
echo "\$ vorlog_trace_host $*"
: >"$build"/demo.out
{ "$build"/vorlog_trace_host "$@" | tee "$build"/demo.out; } &
host=$!
# Once the host writes, a flush from this other process reaches its session.
for _ in $(seq 100); do
  grep -q '^writing ' "$build"/demo.out && break
  kill -0 "$host" 2>/dev/null || break
  sleep 0.05
done
echo "\$ vorlogctl flush"
"$ctl" flush || echo "(the host had already finished)"
wait "$host"
pid=$(sed -n 's/^vorlog trace host, process \([0-9]*\)$/\1/p' "$build"/demo.out)

if [ -n "$viewer" ]; then
  sleep 0.3  # the host's last lines reach the viewer
  kill "$viewer" 2>/dev/null || true
  wait "$viewer" 2>/dev/null || true
  viewer=
  echo
  echo "\$ vorlogctl dbgview     # the host's debugger-output lines: <UTC time> <pid> <tid> LINE <n>|@Routine|message"
  # The process id is the first field, or the first after a timestamp.
  awk -v p="$pid" '$1 == p || $2 == p' "$build"/dbgview.out
fi

last=$(sed -n 's/^look at them with: vorlogctl dump \(.*\) | head$/\1/p' "$build"/demo.out)
dir=$(sed -n 's/^trace directory: \(.*\)$/\1/p' "$build"/demo.out)
if [ -n "$last" ]; then
  # sed, unlike head, reads to the end: the dump is never cut off mid-write.
  echo
  echo "\$ vorlogctl dump $last | head -n 3"
  "$ctl" dump "$last" | sed -n '1,3p'
  echo "\$ vorlogctl dump --json $last | head -n 1"
  "$ctl" dump --json "$last" | sed -n '1p'
fi
if [ -n "$dir" ] && [ -n "$pid" ]; then
  # Typed events by name, every thread and file of the run merged in time
  # order. The directory is shared with the session's other hosts, so the
  # input is this run's files only (vorlogctl expands the pattern itself).
  mine="$dir*-$pid-*.etl"
  echo "\$ vorlogctl dump --event 'work.*' '$mine' | head -n 8"
  "$build"/vorlogctl dump --event 'work.*' "$mine" | sed -n '1,8p'
  echo "\$ vorlogctl export --format=chrome '$mine' -o $build/timeline.json"
  "$build"/vorlogctl export --format=chrome "$mine" -o "$build"/timeline.json
  echo "open $build/timeline.json in https://ui.perfetto.dev, or draw it: scripts/timeline-screenshot.sh $build/timeline.json"
fi
