#!/bin/sh
# Checks the systemd unit with systemd-analyze verify, starting the built
# daemon in place of the installed one. Exits 77 (skipped) where the tool is
# missing or cannot run here.
#   unit_test.sh UNIT DAEMON WORK_DIR
set -eu
unit=$1
daemon=$2
work=$3

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed"
  exit 77
fi
mkdir -p "$work"
copy=$work/vrel_cached.service
sed "s#^ExecStart=/usr/sbin/vrel_cached\$#ExecStart=$daemon#" "$unit" >"$copy"
grep -qx "ExecStart=$daemon" "$copy" || { echo "the unit has no ExecStart=/usr/sbin/vrel_cached line" >&2; exit 1; }

# verify exits 0 even for unknown keys and values it cannot parse, so any
# word about the unit counts as a failure.
status=0
output=$(systemd-analyze verify "$copy" 2>&1) || status=$?
if printf '%s\n' "$output" | grep -q 'vrel_cached'; then
  printf '%s\n' "$output" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "skipped: systemd-analyze verify cannot run here: $output"
  exit 77
fi
echo "unit ok"
