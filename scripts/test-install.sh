#!/usr/bin/env bash
# Installs vorlog into fresh prefixes and uses it from tests/consumer, a
# project of its own, the ways another project would:
#   native  configure with the prefix, build, `cmake --install`; check the
#           installed tree (SONAME chain, exports, sibling, vorlog.pc); build
#           the consumer with find_package, with pkg-config in CMake, with
#           a plain `cc ... $(pkg-config --cflags --libs vorlog)`, and from
#           vorlog's sources with add_subdirectory; run each,
#           read its debugger-output lines and decode its trace files; and
#           show that the installed library finds the installed sibling.
#           Check that the installed completions load as bash-completion
#           and zsh find them, and that the installed Python reader decodes
#           the consumer's trace with the installed library.
#   deb     build the Debian packages, check them with lintian, unpack them
#           with dpkg-deb -x into a scratch root (the machine is not changed),
#           build the consumer with pkg-config against that root's /usr, run it
#           and decode its trace with the packaged vorlogctl and Python reader.
#   win32   the same install from the cross build (Release); check that the
#           DLL is stripped and carries its version resource; cross-compile
#           the consumer with find_package and with the README's g++ line;
#           run both under Wine in a fresh win32 prefix.
#
#   scripts/test-install.sh [native] [deb] [win32]     default: all three
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
work=$root/build-install
platforms=("$@")
[ ${#platforms[@]} -eq 0 ] && platforms=(native deb win32)

status=0
fail() { echo "FAILED: $*" >&2; status=1; }
expect_file() { [ -e "$1" ] || fail "not installed: $1"; }
version=$(sed -n 's/^project(vorlog VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
major=${version%%.*}
provider=3b0c5e7d-1f29-4a6b-8c3d-5e7f9a1b2c4d

# Runs a consumer with everything it touches inside $rt: its private temp
# folder, an empty registry, its own named objects and debugger-output socket.
run_isolated() {
  env -u NOLT_SETTINGS_FILE TMPDIR="$rt/tmp" VORLOG_REGISTRY_DIR="$rt/registry" \
    VORLOG_OBJECT_NAMESPACE="install$$" VORLOG_DBWIN_SOCKET="$rt/dbwin.sock" "$@"
}

# The debugger-output viewer of the consumer being checked. Started as a
# plain command, not through a function, so that $! is the viewer itself
# (env execs it) and not a subshell that a kill would leave it behind.
viewer=
stop_viewer() {
  [ -n "$viewer" ] || return 0
  kill "$viewer" 2>/dev/null || true
  wait "$viewer" 2>/dev/null || true
  if kill -0 "$viewer" 2>/dev/null; then fail "the debugger-output viewer $viewer outlived its kill"; fi
  viewer=
}
trap stop_viewer EXIT

# Builds, runs and checks one native consumer: exit 0, its start line on the
# debugger output, and every event it wrote in its decoded trace files.
check_native_consumer() {
  local name=$1 exe=$2 events=500
  echo "--- consumer ($name)"
  readelf -d "$exe" | grep -q "NEEDED.*\[libvorlog.so.$major\]" || fail "$name: does not link libvorlog.so.$major"
  rt=$work/run-$name
  rm -rf "$rt" && mkdir -p "$rt/tmp" "$rt/registry"
  env -u NOLT_SETTINGS_FILE TMPDIR="$rt/tmp" VORLOG_REGISTRY_DIR="$rt/registry" \
    VORLOG_OBJECT_NAMESPACE="install$$" VORLOG_DBWIN_SOCKET="$rt/dbwin.sock" \
    "$ctl" dbgview >"$rt/dbgview.out" 2>"$rt/dbgview.err" &
  viewer=$!
  for _ in $(seq 50); do [ -S "$rt/dbwin.sock" ] && break; sleep 0.1; done
  if ! run_isolated "$exe" "$events" >"$rt/consumer.out"; then
    fail "$name: consumer failed"
    cat "$rt/consumer.out" >&2
  fi
  sleep 0.3  # the last datagrams reach the viewer
  stop_viewer
  local pid
  pid=$(sed -n 's/^process \([0-9]*\)$/\1/p' "$rt/consumer.out")
  grep -Eq "^([^ ]+ )?$pid [0-9]+ LINE [0-9]+\|@HvnVorlogStart\|" "$rt/dbgview.out" ||
    fail "$name: no start line of process $pid on the debugger output"
  mapfile -t files < <(find "$rt/tmp" -name "*-$pid-*.etl" | sort)
  if [ ${#files[@]} -eq 0 ]; then
    fail "$name: no trace file of process $pid"
    return
  fi
  local decoded
  # Every line is one JSON event; a line that is not fails the count.
  decoded=$("$ctl" dump --json "${files[@]}" | python3 -c '
import json, sys
want = sys.argv[1].strip("{}").lower()
print(sum(1 for line in sys.stdin if json.loads(line)["provider"].strip("{}").lower() == want))' "$provider") ||
    fail "$name: the JSON of vorlogctl dump does not parse"
  [ "$decoded" = "$events" ] || fail "$name: $decoded of $events events decoded"
  echo "$name: $events events written, $decoded decoded from ${#files[@]} file(s); $(grep -c . "$rt/dbgview.out") debugger-output lines"
  if [ -n "${pythonpath:-}" ]; then
    local py
    py=$(PYTHONPATH=$pythonpath python3 -c '
import sys, vorlog
print(sum(1 for e in vorlog.events(sys.argv[2:]) if e["provider"] == sys.argv[1]))' "$provider" "${files[@]}") ||
      fail "$name: the Python reader failed"
    [ "$py" = "$events" ] || fail "$name: $py of $events events read by the Python reader"
    echo "$name: $py events read by the Python reader of $pythonpath"
  fi
}

# The completions as the shells load them on demand, from the installed tree.
check_completions() {
  local share=$1
  local bash_comp=/usr/share/bash-completion/bash_completion
  if [ -f "$bash_comp" ]; then
    local got
    got=$(XDG_DATA_DIRS="$share" bash -c "source $bash_comp; __load_completion vorlogctl && complete -p vorlogctl" 2>&1) || true
    [ "$got" = "complete -F _vorlogctl vorlogctl" ] || fail "bash-completion does not load vorlogctl's completion from $share: $got"
    got=$(XDG_DATA_DIRS="$share" bash -c "source $bash_comp; __load_completion vorlogctl; COMP_WORDS=(vorlogctl du); COMP_CWORD=1; _vorlogctl; echo \${COMPREPLY[*]}")
    [ "$got" = "dump" ] || fail "bash completion of 'vorlogctl du': $got"
  else
    fail "bash-completion is not installed"
  fi
  local zdir
  zdir=$(dirname "$(find "$share/zsh" -name _vorlogctl | head -n1)")
  [ -f "$zdir/_vorlogctl" ] || { fail "no zsh completion under $share/zsh"; return; }
  [ "$(zsh -f -c "fpath=($zdir \$fpath); autoload -U compinit && compinit -u -d $work/zcompdump && print -r -- \${_comps[vorlogctl]}")" = _vorlogctl ] ||
    fail "zsh does not bind _vorlogctl from $zdir"
  echo "completions: bash and zsh load them from $share"
}

native() {
  echo "=== install: native"
  local build=$work/native prefix=$work/prefix
  rm -rf "$build" "$prefix" "$work"/run-* "$work"/consumer-*
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORLOG_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
  cmake --install "$build" >/dev/null

  local so libdir
  so=$(find "$prefix" -name libvorlog.so | head -n1)
  [ -n "$so" ] || { fail "libvorlog.so not installed"; return; }
  libdir=$(dirname "$so")
  for f in "$libdir/libvorlog.so.$major" "$libdir/libvorlog.so.$version" \
           "$prefix/include/vorlog/vorlog.h" "$prefix/include/vorlog/provider.h" "$prefix/include/vorlog/version.h" \
           "$prefix/include/vorlog/event.h" "$prefix/include/vorlog/event.hpp" "$prefix/include/vorlog/reader.h" \
           "$libdir/cmake/vorlog/vorlogConfig.cmake" "$libdir/cmake/vorlog/vorlogConfigVersion.cmake" \
           "$libdir/pkgconfig/vorlog.pc" "$prefix/lib/vorlog/NoltClientServiceDll.dll"; do
    expect_file "$f"
  done
  [ "$(readlink "$so")" = "libvorlog.so.$major" ] || fail "libvorlog.so does not point at libvorlog.so.$major"
  [ "$(readlink "$libdir/libvorlog.so.$major")" = "libvorlog.so.$version" ] ||
    fail "libvorlog.so.$major does not point at libvorlog.so.$version"
  tests/posix/check_exports.sh "$so" "$prefix/include" "$major" "$version" || fail "exports of the installed library"
  grep -q "^#define VORLOG_VERSION_STRING \"$version\"$" "$prefix/include/vorlog/version.h" || fail "version.h does not say $version"

  export PKG_CONFIG_PATH=$libdir/pkgconfig
  [ "$(pkg-config --modversion vorlog)" = "$version" ] || fail "pkg-config --modversion vorlog is not $version"
  local cflags
  cflags=$(pkg-config --cflags vorlog)
  [ "${cflags% }" = "-I$prefix/include" ] || fail "pkg-config --cflags vorlog: $cflags"

  # Before C99 the headers that need it stop with one line that says so, and
  # nothing else; vorlog.h, the exports alone, compiles as C89.
  echo "--- headers under C89"
  local h err
  for h in provider.h event.h reader.h; do
    if err=$(printf '#include <vorlog/%s>\nint main(void) { return 0; }\n' "$h" |
               cc -std=c89 -pedantic $cflags -fsyntax-only -x c - 2>&1); then
      fail "vorlog/$h compiles as C89"
    elif [ "$(grep -c ': error:' <<<"$err")" -ne 1 ] ||
         ! grep -q "error: #error \"vorlog/$h needs C99 or later" <<<"$err"; then
      fail "vorlog/$h under C89 does not stop with its one clear error:"
      echo "$err" >&2
    fi
  done
  printf '#include <vorlog/vorlog.h>\nint main(void) { return HvnVorlogStart() < 0; }\n' |
    cc -std=c89 -pedantic -Wall -Werror $cflags -fsyntax-only -x c - || fail "vorlog/vorlog.h does not compile as C89"

  ctl=$prefix/bin/vorlogctl
  [ -x "$ctl" ] || ctl=$build/vorlogctl
  check_completions "$prefix/share"
  pythonpath=$(dirname "$(find "$prefix" -path '*/vorlog/__init__.py' | head -n1)")
  pythonpath=${pythonpath%/vorlog}
  [ -f "$pythonpath/vorlog/_installed.py" ] || fail "the Python reader is not installed"

  cmake -S tests/consumer -B "$work/consumer-config" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null &&
    cmake --build "$work/consumer-config" >/dev/null || fail "consumer with find_package does not build"
  [ -x "$work/consumer-config/vorlog_consumer" ] && check_native_consumer find_package "$work/consumer-config/vorlog_consumer"

  cmake -S tests/consumer -B "$work/consumer-pkgconfig" -DVORLOG_CONSUMER_PKGCONFIG=ON >/dev/null &&
    cmake --build "$work/consumer-pkgconfig" >/dev/null || fail "consumer with pkg-config does not build"
  [ -x "$work/consumer-pkgconfig/vorlog_consumer" ] && check_native_consumer pkg-config "$work/consumer-pkgconfig/vorlog_consumer"

  # Not installed: vorlog's sources added to the consumer's own build.
  cmake -S tests/consumer -B "$work/consumer-subdir" -DCMAKE_BUILD_TYPE=Release -DVORLOG_CONSUMER_SOURCE="$root" >/dev/null &&
    cmake --build "$work/consumer-subdir" -j"$jobs" --target vorlog_consumer >/dev/null ||
    fail "consumer with add_subdirectory does not build"
  [ -x "$work/consumer-subdir/vorlog_consumer" ] && check_native_consumer add_subdirectory "$work/consumer-subdir/vorlog_consumer"

  mkdir -p "$work/consumer-cc"
  # shellcheck disable=SC2046
  cc -o "$work/consumer-cc/vorlog_consumer" tests/consumer/consumer.c $(pkg-config --cflags --libs vorlog) \
    -Wl,-rpath,"$(pkg-config --variable=libdir vorlog)" || fail "cc with pkg-config does not build the consumer"
  [ -x "$work/consumer-cc/vorlog_consumer" ] && check_native_consumer cc "$work/consumer-cc/vorlog_consumer"

  # The installed sibling is found where it was installed: its setting
  # switches tracing off, which the registry alone would not.
  echo "--- installed sibling library"
  rt=$work/run-sibling
  rm -rf "$rt" && mkdir -p "$rt/tmp" "$rt/registry"
  printf '[Features]\nQXAConfigManagerLd=1\n[Analytics]\nvorwakeTracing=0\n' >"$rt/nolt.ini"
  local rc=0
  run_isolated NOLT_SETTINGS_FILE="$rt/nolt.ini" "$work/consumer-config/vorlog_consumer" 10 >"$rt/consumer.out" || rc=$?
  [ $rc -eq 3 ] || fail "the installed library did not take the installed sibling's setting (exit $rc)"
  [ $rc -eq 3 ] && echo "tracing disabled by the sibling's setting, as configured"
  rm -f /dev/shm/vorlog."$(id -u)".tinstall$$.*
  unset PKG_CONFIG_PATH pythonpath
}

deb() {
  echo "=== install: Debian packages"
  local out=$work/deb root=$work/debroot
  rm -rf "$out" "$root" "$work"/run-deb "$work"/consumer-deb
  scripts/make-debs.sh "$out" >"$work/deb.log" 2>&1 || { cat "$work/deb.log" >&2; fail "the packages do not build"; return; }
  local arch
  arch=$(dpkg --print-architecture)
  local pkgs=("$out/libvorlog${major}_$version-1_$arch.deb" "$out/libvorlog-dev_$version-1_$arch.deb"
              "$out/vorlog-tools_$version-1_$arch.deb")
  for p in "${pkgs[@]}"; do [ -f "$p" ] || { fail "not built: $p"; return; }; done
  # Errors fail; warnings are shown.
  local lint
  lint=$(lintian --allow-root "${pkgs[@]}" 2>&1) || true
  [ -n "$lint" ] && echo "$lint"
  if grep -q '^E: ' <<<"$lint"; then fail "lintian finds errors in the packages"; fi
  # The runtime alone holds the library; the others depend on its exact version.
  [ "$(dpkg-deb -f "${pkgs[1]}" Depends)" = "libvorlog$major (= $version-1)" ] || fail "libvorlog-dev: Depends $(dpkg-deb -f "${pkgs[1]}" Depends)"
  dpkg-deb -f "${pkgs[2]}" Depends | grep -q "libvorlog$major (= $version-1)" || fail "vorlog-tools does not depend on libvorlog$major"
  dpkg-deb -I "${pkgs[0]}" shlibs | grep -q "^libvorlog $major libvorlog$major" || fail "libvorlog$major has no shlibs entry"
  # ldconfig runs once, through the trigger, not from maintainer scripts as well.
  [ "$(dpkg-deb -I "${pkgs[0]}" triggers)" = "activate-noawait ldconfig" ] || fail "libvorlog$major does not activate the ldconfig trigger"
  for p in "${pkgs[@]}"; do
    for script in preinst postinst prerm postrm; do
      if dpkg-deb -I "$p" "$script" 2>/dev/null | grep -q ldconfig; then fail "$(basename "$p"): $script calls ldconfig"; fi
    done
  done
  # No file is in two packages: dpkg would refuse to install them together.
  local dups
  dups=$(for p in "${pkgs[@]}"; do dpkg-deb -c "$p" | awk '$1 !~ /^d/ {print $6}'; done | sort | uniq -d)
  [ -z "$dups" ] || fail "files in more than one package: $dups"

  for p in "${pkgs[@]}"; do dpkg-deb -x "$p" "$root"; done
  local multiarch
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
  local libdir=$root/usr/lib/$multiarch
  for f in "$libdir/libvorlog.so.$major" "$libdir/libvorlog.so" "$libdir/pkgconfig/vorlog.pc" "$root/usr/include/vorlog/vorlog.h" \
           "$root/usr/lib/vorlog/NoltClientServiceDll.dll" "$root/usr/bin/vorlogctl" "$root/usr/share/man/man1/vorlogctl.1.gz" \
           "$root/usr/lib/python3/dist-packages/vorlog/__init__.py"; do
    expect_file "$f"
  done
  grep -qx "prefix=/usr" "$libdir/pkgconfig/vorlog.pc" || fail "vorlog.pc of the package does not name /usr"
  man -l "$root/usr/share/man/man1/vorlogctl.1.gz" >/dev/null 2>&1 || fail "the packaged manual does not open"
  check_completions "$root/usr/share"

  # pkg-config as on a machine with the packages installed, seen through the scratch root.
  mkdir -p "$work/consumer-deb"
  # shellcheck disable=SC2046
  PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig \
    cc -o "$work/consumer-deb/vorlog_consumer" tests/consumer/consumer.c $(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags --libs vorlog) ||
    { fail "the consumer does not build with pkg-config against the packages"; return; }
  ctl=$root/usr/bin/vorlogctl
  export LD_LIBRARY_PATH=$libdir
  pythonpath=$root/usr/lib/python3/dist-packages
  # The packaged reader names /usr's library; here it is the unpacked one.
  export VORLOG_LIBRARY=$libdir/libvorlog.so.$major
  check_native_consumer deb "$work/consumer-deb/vorlog_consumer"
  unset LD_LIBRARY_PATH VORLOG_LIBRARY pythonpath
  grep -qx "LIBRARY = '/usr/lib/$multiarch/libvorlog.so.$major'" "$root/usr/lib/python3/dist-packages/vorlog/_installed.py" ||
    fail "the packaged Python reader does not load /usr's library"
  rm -f /dev/shm/vorlog."$(id -u)".tinstall$$.*
}

win32() {
  echo "=== install: win32"
  local build=$work/win32 prefix=$work/prefix-win32 toolchain=$root/cmake/i686-w64-mingw32.cmake
  rm -rf "$build" "$prefix" "$work"/win32-consumer*
  cmake -S . -B "$build" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release -DVORLOG_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
  cmake --install "$build" >/dev/null

  for f in "$prefix/bin/vorlog.dll" "$prefix/bin/NoltClientServiceDll.dll" "$prefix/lib/libvorlog.dll.a" \
           "$prefix/include/vorlog/vorlog.h" "$prefix/include/vorlog/version.h" \
           "$prefix/lib/cmake/vorlog/vorlogConfig.cmake" "$prefix/lib/pkgconfig/vorlog.pc"; do
    expect_file "$f"
  done
  [ -e "$prefix/include/vorlog/provider.h" ] && fail "provider.h (Linux only) installed for Windows"
  local dll=$prefix/bin/vorlog.dll
  if i686-w64-mingw32-objdump -h "$dll" | grep -q '\.debug'; then fail "release vorlog.dll has debug sections"; fi
  echo "vorlog.dll: $(stat -c %s "$dll") bytes, no debug sections"
  local exe=$prefix/bin/vorlogctl.exe
  expect_file "$exe"
  if i686-w64-mingw32-objdump -h "$exe" | grep -q '\.debug'; then fail "release vorlogctl.exe has debug sections"; fi
  echo "vorlogctl.exe: $(stat -c %s "$exe") bytes, no debug sections"
  tests/wine/check_exports.sh i686-w64-mingw32-objdump "$dll" || fail "exports of the installed vorlog.dll"
  tests/wine/check_version.sh i686-w64-mingw32-objcopy "$dll" "$version" || fail "version resource of vorlog.dll"

  local out=$work/win32-consumer
  cmake -S tests/consumer -B "$out" --toolchain "$toolchain" -Dvorlog_DIR="$prefix/lib/cmake/vorlog" >/dev/null &&
    cmake --build "$out" >/dev/null || fail "Windows consumer with find_package does not build"
  # The README's link line for a C++ host.
  cp tests/consumer/consumer.c "$out/host.cpp"
  (cd "$out" && i686-w64-mingw32-g++ -I"$prefix/include" host.cpp "$prefix/lib/libvorlog.dll.a" -static -o host.exe) ||
    fail "the README's g++ line does not build a host"
  cp "$prefix/bin/vorlog.dll" "$prefix/bin/NoltClientServiceDll.dll" "$out/"

  export WINEARCH=win32 WINEPREFIX=$work/wineprefix WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  local allowed='^(KERNEL32|msvcrt|vorlog)\.dll$'
  for exe in "$out/vorlog_consumer.exe" "$out/host.exe"; do
    [ -f "$exe" ] || continue
    echo "--- $(basename "$exe") under Wine"
    while read -r import; do
      [[ $import =~ $allowed ]] || fail "$(basename "$exe") imports $import: it would not start without it"
    done < <(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p')
    if ! WINEDEBUG=-all,+debugstr wine "$exe" >"$exe.out" 2>"$exe.err"; then
      fail "$(basename "$exe") failed under Wine"
      cat "$exe.out" >&2
    fi
    grep -q '^HvnVorlogStart *-> 0x00000000' "$exe.out" || fail "$(basename "$exe"): start did not succeed"
    grep -q '@HvnVorlogStart|' "$exe.err" || fail "$(basename "$exe"): no start line on the debugger output"
    echo "$(basename "$exe"): ran; $(grep -c 'LINE [0-9]*|@' "$exe.err") debugger-output lines"
  done
  wineserver -k >/dev/null 2>&1 || true
}

for p in "${platforms[@]}"; do
  case $p in
    native) native ;;
    deb) deb ;;
    win32) win32 ;;
    *) echo "unknown platform: $p" >&2; exit 2 ;;
  esac
done
# Nothing the checks started may outlive them.
tests/hygiene.sh processes "$work" || fail "processes left running"
if [ $status -eq 0 ]; then echo "install checks passed: ${platforms[*]}"; else echo "install checks FAILED" >&2; fi
exit $status
