#!/bin/sh
# The native test run's own runtime and temporary folders. Every test runs
# with XDG_RUNTIME_DIR and TMPDIR inside RUN, so whatever a test leaves of
# the library's named objects, namespace locks, sockets and trace files
# shows up here at the end of the run.
#   hygiene.sh setup RUN            fresh, empty folders
#   hygiene.sh check RUN [TREE]     lists every file that is left, and every
#                                   process left running from TREE; fails
#                                   when there is one
#   hygiene.sh processes TREE       only the processes, for a script to
#                                   check at its end: what it still runs
#                                   itself counts too
# Directories stay: the per-user folders and the trace directories are the
# user's for good, as the library never removes a directory.
#
# A process is left behind when it is ours, its executable or its working
# folder lies in TREE, and it is not part of the run that asks: neither this
# check nor a process it descends from, nor (for `check`, run by ctest)
# anything else the process that started it still runs: a test beside this
# one under ctest -j.
set -eu

# leftover_processes TREE RUNNER: RUNNER 0 when nothing the caller runs is spared.
leftover_processes() {
  tree=$(cd "$1" && pwd -P) || return 0
  found=1
  for pid in $(cat /proc/[0-9]*/status 2>/dev/null | awk -v self=$$ -v runner="$2" -v uid="$(id -u)" '
      /^Pid:/ { pid = $2 }
      /^PPid:/ { parent[pid] = $2 }
      /^Uid:/ { owner[pid] = $2 }
      END {
        for (p = self; p > 0; p = parent[p]) { run[p] = 1; if (!(p in parent)) break }
        for (p in parent) {
          if (owner[p] != uid || (p in run)) continue
          ours = 0
          for (q = p; q > 0 && (q in parent); q = parent[q]) if (q == runner) { ours = 1; break }
          if (!ours) print p
        }
      }'); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || exe=
    cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || cwd=
    case "$exe/" in "$tree"/*) ;; *) case "$cwd/" in "$tree"/*) ;; *) continue ;; esac ;; esac
    [ $found -eq 0 ] || echo "processes left running from $tree:"
    found=0
    echo "  $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) (cwd $cwd)"
  done
  return $found
}

run=${2:-}
case ${1:-} in
  setup)
    rm -rf "$run"
    mkdir -p "$run/tmp"
    mkdir -m 0700 "$run/runtime"
    ;;
  check)
    status=0
    left=$(find "$run" -mindepth 1 ! -type d)
    if [ -n "$left" ]; then
      echo "the test run left these behind:"
      echo "$left" | while read -r f; do ls -ld "$f"; done
      status=1
    else
      echo "the test run left no file in $run"
    fi
    if [ -n "${3:-}" ]; then
      if leftover_processes "$3" "$PPID"; then status=1; else echo "the test run left no process running from $3"; fi
    fi
    exit $status
    ;;
  processes)
    if leftover_processes "$run" 0; then exit 1; fi
    echo "no process left running from $run"
    ;;
  *) echo "usage: hygiene.sh setup RUN | check RUN [TREE] | processes TREE" >&2; exit 2 ;;
esac
