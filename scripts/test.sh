#!/usr/bin/env bash
# Builds vorlog and runs every test suite: the native build, the native build
# under AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer,
# the library and the trace tests under clang's thread-safety analysis,
# the Windows build under Wine, the installed library used by a project of its
# own (both platforms), the fuzz targets for a bounded time, and the
# benchmarks built as the README builds them and each run briefly.
# Installs what it needs on a fresh Debian machine (run as root there).
#
#   scripts/test.sh            everything
#   scripts/test.sh native     one stage: native | asan | tsan | tsa | wine | install | fuzz | bench
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(native asan tsan tsa wine install fuzz bench)

scripts/install-deps.sh "${stages[@]}"

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

for stage in "${stages[@]}"; do
  echo "=== $stage ==="
  case $stage in
    native) build_and_test build ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        build_and_test build-asan -DVORLOG_SANITIZE=address,undefined ;;
    tsan)
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        build_and_test build-tsan -DVORLOG_SANITIZE=thread ;;
    tsa)
      # A member read without its lock is a compile error here. Only what
      # the analysis needs: the library, the trace engine's tests and the
      # test of the trace file's state.
      cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" >/dev/null
      targets=(vorlog posix_test_trace_file_state)
      for src in tests/trace/test_*.cpp; do targets+=("trace_$(basename "$src" .cpp)"); done
      cmake --build build-tsa -j"$jobs" --target "${targets[@]}"
      ctest --test-dir build-tsa --output-on-failure -j"$jobs" -R '^(trace\.|posix\.test_trace_file_state$)' ;;
    wine) scripts/test-wine.sh ;;
    install) scripts/test-install.sh ;;
    fuzz) scripts/fuzz.sh ;;
    bench) scripts/bench-smoke.sh ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
echo "all stages passed: ${stages[*]}"
