#!/usr/bin/env bash
# Draws a timeline export (`vorlogctl export --format=chrome`) as a picture:
# a small page of our own (scripts/timeline/index.html) shows every thread of
# the traced processes as a lane on one time axis, start/stop spans as bars
# and instant events as ticks; headless Chromium saves what it shows.
#
#   scripts/timeline-screenshot.sh [TRACE_DIR|FILE...|EXPORT.json] [-o OUT.png]
#
# An export made already (scripts/demo.sh leaves build-demo/timeline.json,
# which gives docs/timeline.png) is drawn as it is. Without inputs it runs the example host (a small run) and takes the trace
# files of that process only: the session's directory is shared with every
# other host of the login session. Default output: docs/timeline.png; a
# relative OUT is taken from the current directory. Installs Debian's chromium
# when missing (as root).
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/docs/timeline.png
inputs=()
while [ $# -gt 0 ]; do
  case $1 in
    -o) [ $# -ge 2 ] || { echo "-o needs a file name" >&2; exit 2; }
        case $2 in /*) out=$2 ;; *) out=$here/$2 ;; esac
        shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) case $1 in /*) inputs+=("$1") ;; *) inputs+=("$here/$1") ;; esac; shift ;;
  esac
done
viewer=$root/build-viewer
build=$root/build-demo
mkdir -p "$viewer"

if ! command -v chromium >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then echo "chromium is missing (apt-get install chromium as root)" >&2; exit 1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium fonts-dejavu-core
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLOG_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target vorlog_trace_host vorlogctl >/dev/null
if [ ${#inputs[@]} -eq 0 ]; then
  "$build"/vorlog_trace_host --threads 4 --events 4000 --pace-ms 2 >"$viewer/host.out" 2>/dev/null
  dir=$(sed -n 's/^trace directory: \(.*\)$/\1/p' "$viewer/host.out")
  pid=$(sed -n 's/^vorlog trace host, process \([0-9]*\)$/\1/p' "$viewer/host.out")
  [ -n "$dir" ] && [ -n "$pid" ] || { echo "the example host did not say where it wrote" >&2; cat "$viewer/host.out" >&2; exit 1; }
  inputs=("$dir*-$pid-*.etl")  # vorlogctl expands the pattern itself
fi

site=$viewer/site
rm -rf "$site" && mkdir -p "$site"
cp scripts/timeline/index.html "$site/"
if [ ${#inputs[@]} -eq 1 ] && [[ ${inputs[0]} == *.json ]]; then
  cp "${inputs[0]}" "$site/trace.json"
else
  # One export: every lane counts from the same first event.
  "$build"/vorlogctl export --format=chrome "${inputs[@]}" -o "$site/trace.json"
fi
lanes=$(python3 -c '
import json, sys
try:
    ev = json.load(open(sys.argv[1]))["traceEvents"]
except (OSError, ValueError, KeyError) as e:
    sys.exit("%s: not a timeline export: %s" % (sys.argv[1], e))
print(len({(e["pid"], e["tid"]) for e in ev if e["ph"] in ("X", "I", "i")}))' "$site/trace.json")
[ "$lanes" -gt 0 ] || { echo "no events to draw in ${inputs[*]}" >&2; exit 1; }

port=$((20000 + RANDOM % 20000))
python3 -m http.server --bind 127.0.0.1 "$port" --directory "$site" >"$viewer/http.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  python3 - "$port" 2>/dev/null <<'PY' && break
import sys, urllib.request
urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/index.html", timeout=1)
PY
  sleep 0.1
done

# Chromium's sandbox cannot run as root; anyone else keeps it.
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
mkdir -p "$(dirname "$out")"
rm -f "$out"
rc=0
chromium --headless=new "${sandbox[@]}" --disable-gpu --hide-scrollbars --no-first-run \
  --user-data-dir="$viewer/chromium-profile" --window-size=1600,$((lanes * 46 + 110)) \
  --virtual-time-budget=10000 --screenshot="$out" "http://127.0.0.1:$port/index.html" \
  >"$viewer/chromium.log" 2>&1 || rc=$?
if [ $rc -ne 0 ] || [ ! -s "$out" ]; then
  cat "$viewer/chromium.log" >&2
  echo "no screenshot written to $out (chromium exit $rc)" >&2
  exit 1
fi
echo "screenshot: $out ($lanes threads; the export is $site/trace.json)"
