#!/usr/bin/env bash
# Builds the 32-bit vorlog.dll with mingw-w64 in build-win32 and runs the Wine
# suite on a fresh prefix of its own: the export table (objdump -p), the unit
# tests cross-compiled, and the integration tests that drive the debugger
# harness and our test host. Exits non-zero on any failure.
#
# On a fresh Debian machine (as root) it installs mingw-w64 and the 32-bit Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-win32
jobs=$(nproc 2>/dev/null || echo 2)

need=()
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-i686)
command -v wine >/dev/null 2>&1 || need+=(wine)
dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (run as root or install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# Only the 32-bit Wine is installed, hence a win32 prefix. Quiet and headless.
export WINEARCH=win32
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"

cmake -S . -B "$build" --toolchain "$root/cmake/i686-w64-mingw32.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"

# A fresh prefix once per run: the suite's processes share its registry,
# named objects and Temp folder, and must not inherit another run's.
wineserver -k >/dev/null 2>&1 || true  # a server left on this prefix would outlive its files
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w
wineserver -p >/dev/null 2>&1 </dev/null
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

status=0
step() {
  echo "--- $*"
  if ! "$@"; then
    echo "FAILED: $*" >&2
    status=1
  fi
}

step tests/wine/check_exports.sh i686-w64-mingw32-objdump "$build/vorlog.dll"
step tests/wine/check_version.sh i686-w64-mingw32-objcopy "$build/vorlog.dll" \
  "$(sed -n 's/^#define VORLOG_VERSION_STRING "\(.*\)"$/\1/p' "$build/include/vorlog/version.h")"
if [ -f "$build/vorlog_unit_tests.exe" ]; then
  step wine "$build/vorlog_unit_tests.exe"
else
  echo "FAILED: $build/vorlog_unit_tests.exe was not built" >&2
  status=1
fi
step wine "$build/vorlog_wine_tests.exe"

if [ $status -eq 0 ]; then echo "wine suite passed"; else echo "wine suite FAILED" >&2; fi
exit $status
