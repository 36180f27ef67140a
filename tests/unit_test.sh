#!/bin/sh
# Checks the systemd units with systemd-analyze verify, the service starting
# the built daemon in place of the installed one. Exits 77 (skipped) where
# the tool is missing or cannot run here.
#   unit_test.sh SERVICE SOCKET DAEMON WORK_DIR
set -eu
service=$1
socket=$2
daemon=$3
work=$4

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
copy=$work/vrel_cached.service
sed -e "s#^ExecStart=/usr/sbin/vrel_cached\$#ExecStart=$daemon#" \
  -e "s#^ExecStartPre=/usr/sbin/vrel_cached --check-config\$#ExecStartPre=$daemon --check-config#" \
  -e "s#^ExecReload=/usr/sbin/vrel_cached --check-config\$#ExecReload=$daemon --check-config#" "$service" >"$copy"
grep -qx "ExecStart=$daemon" "$copy" || { echo "the service has no ExecStart=/usr/sbin/vrel_cached line" >&2; exit 1; }
# A broken file fails the start, before the daemon would run without limits.
starts=$(grep '^ExecStart' "$copy" | tr '\n' '|')
[ "$starts" = "ExecStartPre=$daemon --check-config|ExecStart=$daemon|" ] ||
  { echo "the service does not check the file before it starts the daemon: $starts" >&2; exit 1; }
# The memory limit holds the shipped cache limit twice over at least:
# replaced copies that clients still map stay charged to the service.
memory_max=$(sed -n 's/^MemoryMax=//p' "$copy")
cache_kib=$(sed -n 's/^max_cache_size = //p' "$(dirname "$service")/vrel_cached.conf")
awk -v max="$memory_max" -v kib="$cache_kib" 'BEGIN {
  n = max + 0; unit = substr(max, length(max))
  if (unit == "K") n *= 1024; else if (unit == "M") n *= 1024 ^ 2; else if (unit == "G") n *= 1024 ^ 3
  exit !(kib > 0 && n >= 2 * kib * 1024) }' ||
  { echo "MemoryMax=$memory_max does not hold twice max_cache_size = $cache_kib KiB" >&2; exit 1; }
# The socket unit beside it, where verify looks for the service it starts.
cp "$socket" "$work/vrel_cached.socket"
grep -qx "ListenStream=/run/vrel_cache" "$work/vrel_cached.socket" || { echo "the socket unit does not listen on /run/vrel_cache" >&2; exit 1; }
grep -qx "SocketMode=0666" "$work/vrel_cached.socket" || { echo "the socket unit has no SocketMode=0666" >&2; exit 1; }
grep -qx "Type=notify" "$copy" || { echo "the service is not Type=notify" >&2; exit 1; }
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$copy" || { echo "the service does not reload with SIGHUP" >&2; exit 1; }
# A broken file fails the reload before the signal is sent.
reloads=$(grep '^ExecReload=' "$copy" | tr '\n' '|')
[ "$reloads" = "ExecReload=$daemon --check-config|ExecReload=/bin/kill -HUP \$MAINPID|" ] ||
  { echo "the service does not check the file before it sends SIGHUP: $reloads" >&2; exit 1; }

# verify exits 0 even for unknown keys and values it cannot parse, so any
# word about either unit counts as a failure.
for unit in "$copy" "$work/vrel_cached.socket"; do
  status=0
  # The manual page named by Documentation= is not installed yet.
  output=$(systemd-analyze verify --man=no "$unit" 2>&1) || status=$?
  if printf '%s\n' "$output" | grep -q 'vrel_cached'; then
    printf '%s\n' "$output" >&2
    exit 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "skipped: systemd-analyze verify cannot run here: $output"
    exit 77
  fi
done
echo "units ok"
