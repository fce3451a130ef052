#!/usr/bin/env bash
# Installs the packages the given stages need, only when they are missing.
set -euo pipefail
need=()
have() { command -v "$1" >/dev/null 2>&1; }
pkg() { dpkg -s "$1" >/dev/null 2>&1 || need+=("$1"); }

pkg cmake; pkg g++; pkg make; pkg googletest; pkg libbenchmark-dev
# vorlogctl, native and cross-built alike: argument parsing and JSON
# (header-only); its manual is made from its help by a Python script.
pkg libcli11-dev; pkg nlohmann-json3-dev; pkg python3
for stage in "$@"; do
  case $stage in
    # The tests read the manual as man shows it and load the zsh completion.
    native|asan|tsan) pkg groff-base; pkg man-db; pkg bsdextrautils; pkg zsh ;;
    wine) pkg g++-mingw-w64-i686; pkg wine; pkg wine32:i386 ;;
    # The packages are built with dpkg-deb, checked with lintian, and the
    # installed completion is loaded through bash-completion.
    install) pkg pkg-config; pkg binutils; pkg dpkg-dev; pkg fakeroot; pkg lintian; pkg file; pkg bash-completion; pkg zsh; pkg g++-mingw-w64-i686; pkg wine; pkg wine32:i386 ;;
    tsa) pkg clang ;;
    # The sanitizer and fuzzer runtimes of the default clang, whichever version it is.
    fuzz) pkg clang; pkg libclang-rt-dev ;;
  esac
done
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${need[*]} (run as root or install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
for p in "${need[@]}"; do
  case $p in *:i386) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;; esac
done
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}"
