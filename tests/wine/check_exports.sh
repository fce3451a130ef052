#!/usr/bin/env bash
# Reads vorlog.dll's export and import tables with objdump -p and checks them:
# exactly the five undecorated names at ordinals 1 to 5, and no import beyond
# the system's own DLLs (the C and C++ runtimes and winpthread are linked in).
#   check_exports.sh OBJDUMP vorlog.dll
set -euo pipefail
objdump=$1
dll=$2
dump=$("$objdump" -p "$dll")

base=$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\)$/\1/p' <<<"$dump" | head -n1)
[ -n "$base" ] || { echo "no export table in $dll" >&2; exit 1; }

# Lines "\t[   i] Name" of the name table: ordinal = base + i.
actual=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\(.*\)$/\1 \2/p' |
  while read -r index name; do echo "$((base + index)) $name"; done | sort -n)
expected=$'1 HvnVorlogEnableProvider\n2 HvnVorlogFlush\n3 HvnVorlogStart\n4 HvnVorlogStart2\n5 HvnVorlogStop'
count=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-fA-F]*\)$/\1/p' <<<"$dump" | head -n1)

status=0
if [ "$actual" != "$expected" ]; then
  echo "export table differs; expected:" >&2; echo "$expected" >&2
  echo "actual:" >&2; echo "$actual" >&2
  status=1
fi
if [ "$((16#${count:-0}))" -ne 5 ]; then
  echo "export address table has $count entries, expected 5" >&2
  status=1
fi

allowed='^(ADVAPI32|KERNEL32|msvcrt|SHELL32|SHLWAPI|USER32|ntdll)\.dll$'
while read -r import; do
  if ! [[ $import =~ $allowed ]]; then
    echo "unexpected import: $import" >&2
    status=1
  fi
done < <(sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' <<<"$dump")

[ $status -eq 0 ] && echo "export table and imports of $dll as expected"
exit $status
