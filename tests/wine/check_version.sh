#!/usr/bin/env bash
# Reads the version resource of a DLL and checks it: the fixed file and
# product versions and the FileVersion/ProductVersion strings give VERSION,
# and there is a FileDescription.
#   check_version.sh OBJCOPY file.dll VERSION
set -euo pipefail
objcopy=$1
dll=$2
version=$3
IFS=. read -r major minor patch <<<"$version"

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
"$objcopy" -O binary --only-section=.rsrc "$dll" "$tmp"
[ -s "$tmp" ] || { echo "$dll has no resources" >&2; exit 1; }

status=0
fail() { echo "$*" >&2; status=1; }

# The UTF-16 strings of the resource, in order: each name is followed by its value.
mapfile -t strs < <(strings -el "$tmp")
value_of() {
  local i
  for ((i = 0; i + 1 < ${#strs[@]}; i++)); do
    [ "${strs[i]}" = "$1" ] && { echo "${strs[i + 1]}"; return; }
  done
}
for name in FileVersion ProductVersion; do
  got=$(value_of "$name")
  [ "$got" = "$version" ] || fail "$name is '$got', expected $version"
done
description=$(value_of FileDescription)
[ -n "$description" ] || fail "no FileDescription"

# VS_FIXEDFILEINFO: signature, structure version, then file and product
# version as two little-endian words each, (major<<16|minor) and (patch<<16).
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
ms=$(le32 $(((major << 16) | minor)))
ls=$(le32 $((patch << 16)))
hex=$(od -An -tx1 -v "$tmp" | tr -d ' \n')
[[ $hex == *bd04effe00000100$ms$ls$ms$ls* ]] || fail "fixed version info does not give $version"

[ $status -eq 0 ] && echo "$dll: version $version, \"$description\""
exit $status
