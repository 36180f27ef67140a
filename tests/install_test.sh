#!/bin/sh
# Installs the build into a staging directory (DESTDIR, prefix /usr), checks
# what lands where, and builds and runs a small consumer of the installed
# velmora_client package.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR [CONFIG] [SANITIZE]
set -eu
build=$1
consumer=$2
config=${3:-}
sanitize=${4:-}
work=$build/install-test
root=$work/root

fail() {
  echo "install test: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
if [ -n "$config" ]; then
  DESTDIR=$root cmake --install "$build" --prefix /usr --config "$config" >"$work/install.log"
else
  DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log"
fi

# Where everything goes. The library directory is lib or lib/<multiarch>,
# whichever the build was configured with.
for file in usr/sbin/vrel_cached usr/bin/vrel_client \
    usr/include/velmora/client.hpp usr/include/velmora/client.h usr/include/velmora/visibility.h \
    usr/share/doc/velmora/vrel_cached.conf usr/lib/systemd/system/vrel_cached.service \
    usr/lib/systemd/system/vrel_cached.socket; do
  [ -e "$root/$file" ] || fail "missing $file"
done
[ -x "$root/usr/sbin/vrel_cached" ] || fail "vrel_cached is not executable"
[ -x "$root/usr/bin/vrel_client" ] || fail "vrel_client is not executable"
config_file=$(find "$root/usr/lib" -path '*/cmake/velmora_client/velmora_clientConfig.cmake')
[ -n "$config_file" ] || fail "missing the velmora_client package configuration"
libdir=$(dirname "$(dirname "$(dirname "$config_file")")")
[ -f "$libdir/libvelmora_client.so.0" ] || fail "missing libvelmora_client.so.0 in $libdir"
[ -L "$libdir/libvelmora_client.so" ] || fail "missing the libvelmora_client.so link in $libdir"
if command -v readelf >/dev/null 2>&1; then
  readelf -d "$libdir/libvelmora_client.so.0" | grep -q 'SONAME.*\[libvelmora_client\.so\.0\]' ||
    fail "libvelmora_client has no SONAME libvelmora_client.so.0"
fi

# Nothing is written to /etc: the configuration is an example only.
[ ! -e "$root/etc" ] || fail "installation wrote below /etc"
grep -q '^#max_cache_size' "$root/usr/share/doc/velmora/vrel_cached.conf" || fail "example configuration lacks max_cache_size"
grep -q '^#max_cache_entries' "$root/usr/share/doc/velmora/vrel_cached.conf" || fail "example configuration lacks max_cache_entries"
grep -q '^#max_copy_age' "$root/usr/share/doc/velmora/vrel_cached.conf" || fail "example configuration lacks max_copy_age"
grep -q '^#max_connections_per_user' "$root/usr/share/doc/velmora/vrel_cached.conf" ||
  fail "example configuration lacks max_connections_per_user"
grep -qx 'ExecStart=/usr/sbin/vrel_cached' "$root/usr/lib/systemd/system/vrel_cached.service" ||
  fail "the unit does not start /usr/sbin/vrel_cached"

# A consumer finds the package through CMAKE_PREFIX_PATH and links both the
# C++ and the C interface. A sanitized library needs a sanitized program.
flags=""
[ -z "$sanitize" ] || flags="-fsanitize=$sanitize"
generator=""
command -v ninja >/dev/null 2>&1 && generator="-GNinja"
cmake -S "$consumer" -B "$work/consumer" $generator \
  -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/consumer-configure.log" || { cat "$work/consumer-configure.log" >&2; fail "consumer does not configure"; }
cmake --build "$work/consumer" >"$work/consumer-build.log" 2>&1 ||
  { cat "$work/consumer-build.log" >&2; fail "consumer does not build"; }

missing=$work/no-daemon
for program in consumer_cpp consumer_c; do
  output=$("$work/consumer/$program" "$missing" || true)
  case $program in
    consumer_cpp) expected="error: connect $missing: No such file or directory" ;;
    consumer_c) expected="error -2: connect $missing: No such file or directory" ;;
  esac
  [ "$output" = "$expected" ] || fail "$program printed '$output', expected '$expected'"
done
echo "install test: ok"
