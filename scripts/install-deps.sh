#!/usr/bin/env bash
# Installs the packages the given stages need, only when they are missing.
set -euo pipefail
need=()
have() { command -v "$1" >/dev/null 2>&1; }
pkg() { dpkg -s "$1" >/dev/null 2>&1 || need+=("$1"); }

pkg cmake; pkg g++; pkg make; pkg googletest; pkg libbenchmark-dev
# vorlogctl, native and cross-built alike: argument parsing and JSON
# (header-only), and its man page made from its help.
pkg libcli11-dev; pkg nlohmann-json3-dev; pkg help2man
for stage in "$@"; do
  case $stage in
    wine) pkg g++-mingw-w64-i686; pkg wine; pkg wine32:i386 ;;
    install) pkg pkg-config; pkg binutils; pkg g++-mingw-w64-i686; pkg wine; pkg wine32:i386 ;;
    fuzz) pkg clang; pkg libclang-rt-14-dev ;;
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
