#!/bin/sh
# The Debian symbols file lists exactly what the version script exports:
# each global name as NAME@NODE, and each node itself as NODE@NODE.
#   symbols_test.sh VERSION_SCRIPT SYMBOLS_FILE WORK_DIR
set -eu
map=$1
symbols=$2
work=$3
mkdir -p "$work"

# Comments out, then "NODE {", "global:", "name;" and "}" one per token.
expected=$(sed 's#/\*.*\*/##; /\/\*/,/\*\//d' "$map" | tr '{};' '\n\n\n' | awk '
  /^[[:space:]]*$/ { next }
  { gsub(/[[:space:]]/, "") }
  $0 == "global:" { global = 1; next }
  $0 == "local:" { global = 0; next }
  /^VELMORA_[0-9.]+$/ && !global { node = $0; print node "@" node; next }
  /^VELMORA_[0-9.]+$/ { global = 0; next }
  global && node != "" && $0 != "" && $0 != "*" { print $0 "@" node }
' | sort)
listed=$(sed -n 's/^ \([^ ]*@[^ ]*\) .*/\1/p' "$symbols" | sort)
if [ "$expected" != "$listed" ]; then
  echo "$symbols does not match $map (see DEVELOPERS.md, \"Debian packages\"):" >&2
  printf '%s\n' "$expected" >"$work/exported"
  printf '%s\n' "$listed" | diff -u "$work/exported" - >&2 || true
  exit 1
fi
echo "symbols ok"
