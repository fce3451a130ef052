#!/usr/bin/env bash
# The shapes of burst_bench on the peer tracer, LTTng-UST with per-user
# buffers at the channel's defaults, each beside the same plain buffered
# writer, so that the comparison in the README can be reproduced:
#
#   bench/peer_burst.sh [--smoke] [Google Benchmark flags]
#
# Needs Debian's lttng-tools, liblttng-ust-dev and babeltrace2 (not part of
# any CI stage); says so and exits 0 when they are missing. Starts a session
# daemon of its own and stops it by its pid. Pin it as burst_bench is pinned,
# e.g. `taskset -c 0-7 bench/peer_burst.sh`.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for pkg in lttng-tools liblttng-ust-dev babeltrace2 libbenchmark-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "peer_burst: not run: missing Debian packages: ${missing[*]} (apt-get install ${missing[*]})"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/peer-burst-XXXXXX")
sessiond=
cleanup() {
  if [ -n "$sessiond" ] && kill -0 "$sessiond" 2>/dev/null; then
    kill "$sessiond"
    # It ends its consumer daemons before it exits.
    for _ in $(seq 50); do kill -0 "$sessiond" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$sessiond" 2>/dev/null && kill -9 "$sessiond"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The client's state stays in this run's folder (and so does the daemon's
# for a user other than root, who has one system-wide daemon only).
export LTTNG_HOME="$work/home"
mkdir -p "$LTTNG_HOME"
if lttng list >/dev/null 2>&1; then
  echo "peer_burst: a session daemon already answers for this user; stop it first, so that this run is alone" >&2
  exit 1
fi

bin="$work/lttng_burst"
gcc -O2 -Ibench/peer -c -o "$work/lttng_burst_tp.o" bench/peer/lttng_burst_tp.c
g++ -std=c++20 -O2 -DNDEBUG -Ibench -Ibench/peer -o "$bin" bench/peer/lttng_burst.cpp "$work/lttng_burst_tp.o" \
  -llttng-ust -ldl -lbenchmark -lpthread

lttng-sessiond --no-kernel >"$work/sessiond.log" 2>&1 &
sessiond=$!
for _ in $(seq 100); do lttng list >/dev/null 2>&1 && break; sleep 0.1; done
if ! lttng list >/dev/null 2>&1; then
  cat "$work/sessiond.log" >&2
  echo "peer_burst: the session daemon did not come up" >&2
  exit 1
fi

"$bin" "$@"
