#!/bin/sh
# Fetches zlib's Debian source (apt-get source, through a sources list and
# package lists of its own under WORK, so the host's apt configuration is
# neither used for the fetch nor changed) and builds it once in WORK/FLAVOUR:
#   relocs  -ffunction-sections -Wl,--emit-relocs (what a copy can randomize)
#   plain   the same without them
# Prints the built tree's path. Exits 77 with the reason where the source
# cannot be had (no registry, no dpkg-source).
#   build-zlib.sh WORK FLAVOUR
set -eu
work=$(mkdir -p "$1" && cd "$1" && pwd)
flavour=$2
case $flavour in
  relocs) cflags="-O2 -g -ffunction-sections"; ldflags="-Wl,--emit-relocs" ;;
  plain) cflags="-O2 -g"; ldflags="" ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
tree=$work/$flavour
if [ -f "$tree/.built" ]; then
  echo "$tree"
  exit 0
fi

if [ ! -f "$work/source/.fetched" ]; then
  for tool in apt-get dpkg-source; do
    if ! command -v $tool >/dev/null 2>&1; then
      echo "skipped: $tool is not installed (apt-get install dpkg-dev)" >&2
      exit 77
    fi
  done
  apt=$work/apt
  rm -rf "$apt" "$work/source"
  mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial" "$work/source"
  cat >"$apt/parts/debian-source.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  set -- -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/parts" \
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root \
    -o Debug::NoLocking=true -o Acquire::Retries=1 -o Acquire::http::Timeout=20
  if ! apt-get "$@" -qq update >"$apt/update.log" 2>&1 ||
    ! (cd "$work/source" && apt-get "$@" -qq source zlib >"$apt/source.log" 2>&1); then
    echo "skipped: zlib's Debian source could not be fetched (is deb.debian.org reachable?):" >&2
    tail -n 3 "$apt/update.log" "$apt/source.log" 2>/dev/null >&2 || true
    exit 77
  fi
  touch "$work/source/.fetched"
fi

unpacked=$(find "$work/source" -mindepth 1 -maxdepth 1 -type d -name 'zlib-*' | head -n 1)
[ -n "$unpacked" ] || { echo "apt-get source left no zlib-* directory in $work/source" >&2; exit 1; }
rm -rf "$tree"
cp -a "$unpacked" "$tree"
(
  cd "$tree"
  CFLAGS="$cflags" LDFLAGS="$ldflags" ./configure >configure.out 2>&1
  make -j2 >make.out 2>&1
) || { echo "building zlib ($flavour) failed; see $tree/make.out" >&2; exit 1; }
touch "$tree/.built"
echo "$tree"
