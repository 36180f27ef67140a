# What scripts/test-systemd and scripts/test-cross share, sourced by both
# from the tree's root: the stages that work over a throwaway overlay of
# this machine's own root.
#
# Each step prints "== <step>" as it begins; the first that fails prints
# "FAIL: <step>: <why>" and exits 1; what this machine cannot run prints
# "SKIPPED: <why>" and exits 77.

step() { printf '== %s\n' "$*"; current=$*; }
fail() {
  printf 'FAIL: %s: %s\n' "$current" "$*" >&2
  exit 1
}
skip() {
  printf 'SKIPPED: %s\n' "$*"
  exit 77
}
current="set-up"

# need_overlay TOOL...: skips unless each tool is installed and the kernel
# has the overlay file system.
need_overlay() {
  for tool; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/test-all installs it)"
  done
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || true
  grep -qw overlay /proc/filesystems || skip "the kernel has no overlay file system"
}

# mount_root_overlay NAME CHANGES ROOT: a tmpfs on CHANGES, which holds
# every change, and over it an overlay of / on ROOT (both named NAME).
mount_root_overlay() {
  mount -t tmpfs -o mode=0755 "$1" "$2" || skip "cannot mount a tmpfs here"
  mkdir -p "$2/upper" "$2/work"
  mount -t overlay "$1" -o "lowerdir=/,upperdir=$2/upper,workdir=$2/work" "$3" ||
    skip "cannot mount an overlay of / here"
}

# copy_tracked DIR: the tree's tracked files as they are now, nothing
# built, into DIR.
copy_tracked() {
  mkdir -p "$1" && git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$1" ||
    fail "could not copy the tracked files"
}
