#!/usr/bin/env bash
# Checks what libvorlog.so shows to the dynamic linker: exactly the functions
# that the public headers declare with VORLOG_API (nothing of the standard
# library, nothing internal), all at the version node, and a SONAME of the
# form libvorlog.so.<major> on a real file libvorlog.so.<major>.<minor>.<patch>.
#   check_exports.sh LIBRARY INCLUDE_DIR MAJOR VERSION
set -euo pipefail
lib=$1
include=$2
major=$3
version=$4

status=0
fail() { echo "$*" >&2; status=1; }

expected=$(sed -n 's/^VORLOG_API[^(]*[[:space:]*]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$include"/vorlog/*.h | sort)
[ -n "$expected" ] || fail "no VORLOG_API declaration found under $include"
# Defined dynamic symbols, without the absolute symbol of the version node.
actual=$(nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | sort)
names=$(sed "s/@.*//" <<<"$actual" | sort)
if [ "$names" != "$expected" ]; then
  fail "exported symbols differ from the public API"
  diff <(echo "$expected") <(echo "$names") >&2 || true
fi
while read -r sym; do
  [[ $sym == *@@VORLOG_$major ]] || fail "not at the version node VORLOG_$major: $sym"
done <<<"$actual"

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ "$soname" = "libvorlog.so.$major" ] || fail "SONAME is '$soname', expected libvorlog.so.$major"
real=$(basename "$(readlink -f "$lib")")
[ "$real" = "libvorlog.so.$version" ] || fail "the library's file is $real, expected libvorlog.so.$version"

[ $status -eq 0 ] && echo "$lib: $(wc -l <<<"$actual") exports, SONAME $soname, file $real"
exit $status
