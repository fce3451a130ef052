#!/usr/bin/env bash
# Builds the typed host of the README's "On Linux" section as it stands there,
# runs it, and finds its events in the trace; the same host without its
# HvnVorlogEnableProvider call records none, so the README must show the call.
#   check_readme_host.sh README.md INCLUDE_DIR LIBVORLOG_DIR VORLOGCTL [CC]
set -euo pipefail
readme=$1 include=$2 libdir=$3 ctl=$4 cc=${5:-cc}
dir=$(mktemp -d)
ns="readme$$"
trap 'rm -rf "$dir"; rm -f /dev/shm/vorlog."$(id -u)".t"$ns".*' EXIT

# The fenced block that starts with the file's name, without its fences.
awk '/^```c$/ { block = 1; n = 0; next } /^```$/ { block = 0; taking = 0; next }
     block && n++ == 0 && /^\/\* typed_host\.c/ { taking = 1 } taking { print }' "$readme" >"$dir/typed_host.c"
[ -s "$dir/typed_host.c" ] || { echo "no typed_host.c block in $readme" >&2; exit 1; }
grep -q 'HvnVorlogEnableProvider(' "$dir/typed_host.c" || { echo "the README's host never enables its provider" >&2; exit 1; }
grep -v 'HvnVorlogEnableProvider(' "$dir/typed_host.c" >"$dir/not_enabled.c"

status=0
run() {  # run NAME: builds and runs NAME.c; prints the trace's typed events, one name a line
  local name=$1 rt=$dir/$1
  mkdir -p "$rt/tmp" "$rt/registry"
  "$cc" -std=c11 -Wall -Wextra -pedantic -Werror -I"$include" "$dir/$name.c" -o "$rt/host" -L"$libdir" -lvorlog \
    -Wl,-rpath,"$libdir" || { echo "$name: does not build" >&2; return 1; }
  env -u NOLT_SETTINGS_FILE TMPDIR="$rt/tmp" VORLOG_REGISTRY_DIR="$rt/registry" VORLOG_OBJECT_NAMESPACE="$ns" \
    VORLOG_DBWIN_SOCKET="$rt/dbwin.sock" "$rt/host" || { echo "$name: exit $?" >&2; return 1; }
  # With no input, dump reads the login session's directory, as the README says.
  env TMPDIR="$rt/tmp" "$ctl" dump --json 2>"$rt/dump.err" | sed -n 's/.*"name":"\([^"]*\)".*/\1/p' || true
}

names=$(run typed_host) || status=1
expected=$'work.batch\nwork.done\nwork.done\nwork.done\nwork.batch'
if [ "$names" != "$expected" ]; then
  echo "the README's host recorded:" >&2; echo "${names:-nothing}" >&2; status=1
fi
names=$(run not_enabled) || status=1
[ -z "$names" ] || { echo "without HvnVorlogEnableProvider the host still recorded: $names" >&2; status=1; }
[ $status -eq 0 ] && echo "the README's host records its 5 events; without the enable call, none"
exit $status
