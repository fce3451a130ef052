#!/usr/bin/env bash
# Opens a timeline export (`vorlogctl export --format=chrome`) in speedscope, an
# offline web viewer of the Chrome trace-event format, under headless Chromium,
# and saves a screenshot as a person would see it. speedscope shows one thread
# at a time, so the page stacks one speedscope view per thread: one lane per
# thread, each with its start/stop spans in time order.
#
#   scripts/timeline-screenshot.sh [TRACE_DIR|FILE...] [-o OUT.png]
#
# Without inputs it runs the example host (a small run) and uses its trace
# directory. Default output: docs/timeline.png. Installs what it needs when
# missing: Debian's chromium (as root) and the npm package speedscope, into
# build-viewer/ (not committed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=docs/timeline.png
inputs=()
while [ $# -gt 0 ]; do
  case $1 in
    -o) out=$2; shift 2 ;;
    *) inputs+=("$1"); shift ;;
  esac
done
viewer=$root/build-viewer
build=$root/build-demo
speedscope_version=1.25.0

if ! command -v chromium >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then echo "chromium is missing (apt-get install chromium as root)" >&2; exit 1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium
fi
release=$viewer/speedscope/node_modules/speedscope/dist/release
if [ ! -f "$release/index.html" ]; then
  command -v npm >/dev/null || { echo "npm is missing (apt-get install npm)" >&2; exit 1; }
  mkdir -p "$viewer/speedscope"
  npm install --silent --no-audit --no-fund --prefix "$viewer/speedscope" "speedscope@$speedscope_version"
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLOG_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target vorlog_trace_host vorlogctl >/dev/null
if [ ${#inputs[@]} -eq 0 ]; then
  "$build"/vorlog_trace_host --threads 4 --events 4000 --pace-ms 2 >"$viewer/host.out" 2>/dev/null
  inputs=("$(sed -n 's/^trace directory: \(.*\)$/\1/p' "$viewer/host.out")")
fi

site=$viewer/site
rm -rf "$site"
cp -r "$release" "$site"
# One export per thread; speedscope draws the complete events (the spans).
tids=$("$build"/vorlogctl dump --json "${inputs[@]}" 2>/dev/null | sed -n 's/.*"thread":\([0-9]*\),.*"opcode":[12],.*/\1/p' | sort -un)
[ -n "$tids" ] || { echo "no start/stop spans in ${inputs[*]}" >&2; exit 1; }
"$build"/vorlogctl export --format=chrome "${inputs[@]}" -o "$site/trace.json"
lanes=0
{
  echo '<!doctype html><html><head><meta charset="utf-8"><title>vorlog timeline</title><style>'
  echo 'body{margin:0;font:14px sans-serif;background:#fff} h2{margin:4px 8px;font-size:14px}'
  echo 'iframe{display:block;width:100%;height:210px;border:0;border-bottom:1px solid #ccc}</style></head><body>'
  for t in $tids; do
    "$build"/vorlogctl export --format=chrome --tid "$t" "${inputs[@]}" -o "$site/thread-$t.json" 2>/dev/null
    echo "<h2>thread $t</h2><iframe src=\"index.html#profileURL=thread-$t.json&amp;title=thread%20$t\"></iframe>"
    lanes=$((lanes + 1))
  done
  echo '</body></html>'
} >"$site/lanes.html"

port=$((20000 + RANDOM % 20000))
python3 -m http.server --bind 127.0.0.1 "$port" --directory "$site" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  python3 - "$port" 2>/dev/null <<'PY' && break
import sys, urllib.request
urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/lanes.html", timeout=1)
PY
  sleep 0.1
done

# Chromium's sandbox cannot run as root; anyone else keeps it.
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
mkdir -p "$(dirname "$out")"
chromium --headless=new "${sandbox[@]}" --disable-gpu --hide-scrollbars --no-first-run \
  --user-data-dir="$viewer/chromium-profile" --window-size=1600,$((lanes * 236 + 16)) \
  --virtual-time-budget=20000 --screenshot="$root/$out" "http://127.0.0.1:$port/lanes.html" >/dev/null 2>&1
echo "screenshot: $out ($lanes threads; the export is $site/trace.json)"
