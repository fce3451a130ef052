#!/bin/sh
# The native test run's own runtime and temporary folders. Every test runs
# with XDG_RUNTIME_DIR and TMPDIR inside RUN, so whatever a test leaves of
# the library's named objects, namespace locks, sockets and trace files
# shows up here at the end of the run.
#   hygiene.sh setup RUN   fresh, empty folders
#   hygiene.sh check RUN   lists every file that is left; fails when there is one
# Directories stay: the per-user folders and the trace directories are the
# user's for good, as the library never removes a directory.
set -eu
run=$2
case $1 in
  setup)
    rm -rf "$run"
    mkdir -p "$run/tmp"
    mkdir -m 0700 "$run/runtime"
    ;;
  check)
    left=$(find "$run" -mindepth 1 ! -type d)
    if [ -n "$left" ]; then
      echo "the test run left these behind:"
      echo "$left" | while read -r f; do ls -ld "$f"; done
      exit 1
    fi
    echo "the test run left no file in $run"
    ;;
  *) echo "usage: hygiene.sh setup|check RUN" >&2; exit 2 ;;
esac
