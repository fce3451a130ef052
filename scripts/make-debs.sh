#!/usr/bin/env bash
# Builds the Debian packages libvorlog0, libvorlog-dev and vorlog-tools
# (Release, for /usr) into OUTDIR (default build-deb/packages):
#
#   scripts/make-debs.sh [OUTDIR]
#   sudo apt install ./build-deb/packages/*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-deb
out=$(realpath -m "${1:-$build/packages}")
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORLOG_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
rm -rf "$out" && mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
