#!/usr/bin/env bash
# Runs the example host with its progress going into a pipe, as in a CI log or
# under the demo's tee: it must succeed (every event read back) and its
# progress lines must count up, each count once, ending at the total once.
#   check_trace_host.sh vorlog_trace_host
set -euo pipefail
host=$1
# Two batches of 500 per thread; each thread also pauses after its last batch,
# longer than the 500 ms between progress lines, so the count stands at the
# total while the threads are still running.
threads=2 events=1000
total=$((threads * events))
dir=$(mktemp -d)
ns="host$$"
trap 'rm -rf "$dir"; rm -f /dev/shm/vorlog."$(id -u)".t"$ns".*' EXIT
mkdir -p "$dir/tmp" "$dir/registry"

status=0
env -u NOLT_SETTINGS_FILE TMPDIR="$dir/tmp" VORLOG_REGISTRY_DIR="$dir/registry" VORLOG_OBJECT_NAMESPACE="$ns" \
  VORLOG_DBWIN_SOCKET="$dir/dbwin.sock" "$host" --threads $threads --events $events --pace-ms 600 \
  >"$dir/out" 2>"$dir/err" || { echo "the host failed:" >&2; cat "$dir/out" >&2; status=1; }

mapfile -t counts < <(sed -n 's|^  \([0-9]*\)/'"$total"' events$|\1|p' "$dir/err")
if [ ${#counts[@]} -eq 0 ]; then
  echo "no progress line; stderr was:" >&2; cat "$dir/err" >&2; exit 1
fi
for ((i = 1; i < ${#counts[@]}; i++)); do
  [ "${counts[i]}" -gt "${counts[i - 1]}" ] || { echo "progress does not count up: ${counts[*]}" >&2; status=1; break; }
done
[ "${counts[-1]}" -eq "$total" ] || { echo "progress ends at ${counts[-1]}, not $total" >&2; status=1; }
[ "$(grep -c . "$dir/err")" -eq ${#counts[@]} ] || { echo "unexpected lines on stderr:" >&2; cat "$dir/err" >&2; status=1; }
[ $status -eq 0 ] && echo "progress: ${counts[*]}"
exit $status
