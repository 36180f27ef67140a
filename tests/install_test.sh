#!/bin/sh
# Installs the build into a staging directory (DESTDIR, the prefix it was
# configured with), checks what lands where and what the client library
# exposes, and builds and runs consumers of the installed library: through
# its CMake package (C99 and C++17), through pkg-config, and one that loads
# and unloads it at run time.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR [CONFIG] [SANITIZE]
set -eu
build=$(cd "$1" && pwd)
consumer=$(cd "$2" && pwd)
config=${3:-}
sanitize=${4:-}
work=$build/install-test
root=$work/root

fail() {
  echo "install test: $*" >&2
  exit 1
}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

rm -rf "$work"
mkdir -p "$work"
if [ -n "$config" ]; then
  DESTDIR=$root cmake --install "$build" --config "$config" >"$work/install.log"
else
  DESTDIR=$root cmake --install "$build" >"$work/install.log"
fi

prefix=$(cached CMAKE_INSTALL_PREFIX)
libdir_name=$(cached CMAKE_INSTALL_LIBDIR)
[ -n "$prefix" ] && [ -n "$libdir_name" ] || fail "cannot read the prefix and library directory from $build"
case $libdir_name in
  /*) libdir=$root$libdir_name ;;
  *) libdir=$root$prefix/$libdir_name ;;
esac
usr=$root$prefix
# The units' place: below the prefix unless configured as an absolute path
# (Debian's /lib/systemd/system).
unitdir_name=$(cached VELMORA_SYSTEMD_UNIT_DIR)
case $unitdir_name in
  /*) unitdir=$root$unitdir_name ;;
  *) unitdir=$usr/$unitdir_name ;;
esac
for unit in vrel_cached.service vrel_cached.socket; do
  [ -f "$unitdir/$unit" ] || fail "missing $unit in $unitdir_name"
done

# Where everything goes.
for file in sbin/vrel_cached bin/vrel_client \
    include/velmora/client.hpp include/velmora/client.h include/velmora/visibility.h \
    share/doc/velmora/vrel_cached.conf \
    share/man/man8/vrel_cached.8 share/man/man1/vrel_client.1 share/man/man3/velmora_client.3 \
    share/man/man3/velmora_dlopen.3 share/man/man3/velmora_dlopen_copy.3 \
    share/man/man7/velmora_preparer.7; do
  [ -e "$usr/$file" ] || fail "missing $prefix/$file"
done
for file in cmake/velmora_client/velmora_clientConfig.cmake pkgconfig/velmora_client.pc; do
  [ -e "$libdir/$file" ] || fail "missing $file in $libdir"
done
[ -x "$usr/sbin/vrel_cached" ] || fail "vrel_cached is not executable"
[ -x "$usr/libexec/velmora/vrel_prepare_worker" ] || fail "missing the preparation worker $prefix/libexec/velmora/vrel_prepare_worker"
[ -x "$usr/bin/vrel_client" ] || fail "vrel_client is not executable"
library=$libdir/libvelmora_client.so.1
[ -f "$library" ] || fail "missing libvelmora_client.so.1 in $libdir"
[ -L "$libdir/libvelmora_client.so" ] || fail "missing the libvelmora_client.so link in $libdir"
# The audit module, where it is built for this architecture: in a directory
# of its own (nothing links it, and the loader is given its path), its
# soname only, no link to build against, and nothing it needs (not even
# libc), and its page; where it is not, neither.
audit=$libdir/velmora/libvelmora_audit.so.1
audit_page=man7/velmora_audit.7
if [ "$(cached VELMORA_BUILD_AUDIT)" = ON ]; then
  [ -f "$audit" ] || fail "missing libvelmora_audit.so.1 in $libdir/velmora"
  for file in "$libdir/libvelmora_audit.so.1" "$libdir/libvelmora_audit.so" "$libdir/velmora/libvelmora_audit.so"; do
    [ ! -e "$file" ] || fail "$file is installed, but nothing links to the module"
  done
  readelf -d "$audit" | grep -q NEEDED && fail "libvelmora_audit.so.1 needs: $(readelf -d "$audit" | grep NEEDED)"
  [ -e "$usr/share/man/$audit_page" ] || fail "missing $prefix/share/man/$audit_page"
else
  [ ! -e "$audit" ] || fail "libvelmora_audit.so.1 is installed where it is not built"
  [ ! -e "$usr/share/man/$audit_page" ] || fail "$audit_page is installed without the module"
  audit_page=""
fi

# Installed for /usr, the library lies in the multiarch directory, which the
# loader searches, so no installed program carries a RUNPATH.
if [ "$prefix" = /usr ]; then
  multiarch=$(cc -print-multiarch 2>/dev/null || true)
  if [ -n "$multiarch" ]; then
    [ "$libdir_name" = "lib/$multiarch" ] || fail "the library directory for /usr is $libdir_name, not lib/$multiarch"
  fi
  for program in sbin/vrel_cached libexec/velmora/vrel_prepare_worker bin/vrel_client; do
    if readelf -d "$usr/$program" | grep -E '\((RPATH|RUNPATH)\)'; then
      fail "$prefix/$program carries a RUNPATH"
    fi
  done
fi

# The library: its soname, exactly the velmora_* symbols of its version
# nodes (which nm lists as symbols of their own), and no C++ runtime.
# velmora_dlopen@@VELMORA_1 is what programs built against 1.0, dlsym and
# a program's own declaration bind; the header's velmora_dlopen_inline is
# inline code over velmora_dlopen_copy.
readelf -d "$library" | grep -q 'SONAME.*\[libvelmora_client\.so\.1\]' ||
  fail "libvelmora_client has no SONAME libvelmora_client.so.1"
nm -D --defined-only "$library" | awk '{ print $NF }' | LC_ALL=C sort >"$work/symbols"
LC_ALL=C sort >"$work/expected-symbols" <<'END'
VELMORA_1
VELMORA_1.1
velmora_dlopen@@VELMORA_1
velmora_dlopen_copy@@VELMORA_1.1
velmora_last_error@@VELMORA_1
velmora_release@@VELMORA_1
velmora_report_failure@@VELMORA_1
velmora_report_success@@VELMORA_1
velmora_request@@VELMORA_1
velmora_strerror@@VELMORA_1
velmora_version@@VELMORA_1
END
diff "$work/expected-symbols" "$work/symbols" >&2 || fail "the library exports other symbols than those above"
# Every function the header declares is exported, under its node.
for name in $(sed -n 's/.*VELMORA_CLIENT_API [^(]*[ *]\(velmora_[a-z0-9_]*\)(.*/\1/p' "$usr/include/velmora/client.h"); do
  grep -qE "^$name@@VELMORA_1(\.1)?\$" "$work/symbols" || fail "$name is not exported under a version node"
done
# Only the C library (and the loader, for thread-local storage) is needed
# (a sanitized library needs its runtime too), and nothing is searched for.
if [ -z "$sanitize" ]; then
  readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >"$work/needed-names"
  if grep -vxE 'libc\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+' "$work/needed-names"; then
    fail "the library needs the libraries above"
  fi
fi
if readelf -d "$library" | grep -E '\((RPATH|RUNPATH)\)'; then fail "the library carries a RUNPATH"; fi
# A UNIQUE symbol (what C++ inline variables and templates make) would keep
# dlclose from ever unloading it.
if readelf --dyn-syms -W "$library" | grep -w UNIQUE; then fail "the library has UNIQUE symbols"; fi
if [ -z "$sanitize" ]; then
  ldd "$library" >"$work/ldd"
  if grep -E 'libstdc\+\+|libgcc_s' "$work/ldd"; then fail "the library needs a C++ or compiler runtime"; fi
else
  # A sanitizer's runtime brings its own (UBSan's needs libstdc++): only
  # what the library itself asks for counts.
  readelf -d "$library" | grep NEEDED >"$work/needed"
  if grep -E 'libstdc\+\+|libgcc_s' "$work/needed"; then fail "the library needs a C++ or compiler runtime"; fi
fi

# Nothing is written to /etc: the configuration is an example only.
[ ! -e "$root/etc" ] || fail "installation wrote below /etc"
# The example names every setting, set or commented out.
for setting in max_cache_size max_cache_entries max_copy_age max_connections_per_user; do
  grep -Eq "^#?$setting = " "$usr/share/doc/velmora/vrel_cached.conf" || fail "example configuration lacks $setting"
done
grep -qx "ExecStart=$prefix/sbin/vrel_cached" "$unitdir/vrel_cached.service" ||
  fail "the unit does not start $prefix/sbin/vrel_cached"

# Every manual page renders without a warning, the function names' pages
# lead to the library's.
for page in man8/vrel_cached.8 man1/vrel_client.1 man3/velmora_client.3 man3/velmora_dlopen.3 $audit_page \
    man7/velmora_preparer.7 \
    man3/velmora_dlopen_copy.3 man3/velmora_request.3; do
  (cd "$usr/share/man" && LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page") >"$work/page" 2>"$work/page-warnings" ||
    fail "man -l $page failed: $(cat "$work/page-warnings")"
  [ ! -s "$work/page-warnings" ] || fail "man -l $page warns: $(cat "$work/page-warnings")"
  grep -q '^NAME' "$work/page" || fail "man -l $page shows no NAME section"
  # Words that an alternating macro (.RB, .BR, ...) ran together, such as
  # ".RB ( X= ); it reads" shown as "(X=);itreads".
  ! grep -nE ';[[:alpha:]]' "$work/page" >"$work/run-together" ||
    fail "man -l $page runs words together: $(cat "$work/run-together")"
done

# The header is clean C from C89 and C++ from C++98, the wrapper C++ from
# C++17, each to the end of what the compiler knows, also under
# -Wold-style-cast.
printf '#include <velmora/client.h>\nint main(void) { struct velmora_reply reply = VELMORA_REPLY_INIT; return reply.kind == VELMORA_FOUND; }\n' >"$work/header.c"
printf '#include <velmora/client.hpp>\nint main() { velmora_reply reply = VELMORA_REPLY_INIT; return reply.kind == VELMORA_FOUND; }\n' >"$work/wrapper.cpp"
for std in c89 c99 c11 c17 c2x; do
  cc -std=$std -pedantic-errors -Wall -Wextra -Werror -I"$usr/include" -fsyntax-only "$work/header.c" 2>"$work/header.log" ||
    { cat "$work/header.log" >&2; fail "<velmora/client.h> is not clean $std"; }
done
for std in c++98 c++11 c++14 c++17 c++20 c++23; do
  c++ -x c++ -std=$std -pedantic-errors -Wall -Wextra -Wold-style-cast -Werror -I"$usr/include" -fsyntax-only \
    "$work/header.c" 2>"$work/header.log" || { cat "$work/header.log" >&2; fail "<velmora/client.h> is not clean $std"; }
done
for std in c++17 c++20 c++23; do
  c++ -std=$std -pedantic-errors -Wall -Wextra -Wold-style-cast -Werror -I"$usr/include" -fsyntax-only \
    "$work/wrapper.cpp" 2>"$work/header.log" || { cat "$work/header.log" >&2; fail "<velmora/client.hpp> is not clean $std"; }
done

# Consumers. A sanitized library needs a sanitized program.
flags=""
[ -z "$sanitize" ] || flags="-fsanitize=$sanitize"
generator=""
command -v ninja >/dev/null 2>&1 && generator="-GNinja"
cmake -S "$consumer" -B "$work/consumer" $generator \
  -DCMAKE_PREFIX_PATH="$usr" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/consumer-configure.log" || { cat "$work/consumer-configure.log" >&2; fail "consumer does not configure"; }
cmake --build "$work/consumer" >"$work/consumer-build.log" 2>&1 ||
  { cat "$work/consumer-build.log" >&2; fail "consumer does not build"; }

# pkg-config, as a distribution's build would use it, with the staging
# directory as the system root.
PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root \
  PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
  pkg-config --cflags --libs velmora_client >"$work/pkg-config" ||
  fail "pkg-config does not find velmora_client"
[ "$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --modversion velmora_client)" = 1.1.0 ] ||
  fail "pkg-config gives another version than 1.1.0"
# shellcheck disable=SC2046
cc -std=c99 -pedantic-errors -Wall -Wextra -Werror $flags "$consumer/consumer.c" $(cat "$work/pkg-config") \
  -o "$work/consumer_pc" 2>"$work/consumer-pc.log" || { cat "$work/consumer-pc.log" >&2; fail "the pkg-config consumer does not build"; }

missing=$work/no-daemon
for program in consumer/consumer_cpp consumer/consumer_c consumer_pc; do
  output=$(LD_LIBRARY_PATH=$libdir "$work/$program" "$missing" "$library" || true)
  case $program in
    */consumer_cpp) expected="error: connect $missing: No such file or directory" ;;
    # The library is loaded already (the program links it): that object is
    # the answer, without asking: the file (2) to the library's
    # velmora_dlopen, which reports only 1.0's values, and
    # VELMORA_SOURCE_LOADED (5) to the header's velmora_dlopen_inline.
    *) expected="error -2: connect $missing: No such file or directory
velmora_dlopen: loaded, source 2
velmora_dlopen_inline: loaded, source 5" ;;
  esac
  [ "$output" = "$expected" ] || fail "$program printed '$output', expected '$expected'"
done
# velmora_dlopen written after the header is the library's function: no
# macro stands over the name.
nm -D --undefined-only "$work/consumer/consumer_c" | grep -q ' velmora_dlopen@VELMORA_1$' ||
  fail "consumer_c does not call velmora_dlopen@VELMORA_1"

# A program built against 1.0 (or declaring the function itself) binds
# velmora_dlopen@VELMORA_1, which loads and reports only 1.0's values: the
# library, loaded already, is the file (2), not 1.1's "loaded" (5).
readelf -V "$work/consumer/consumer_1_0" | grep -q 'Name: VELMORA_1 ' ||
  fail "consumer_1_0 does not ask for VELMORA_1"
nm -D --undefined-only "$work/consumer/consumer_1_0" | grep -q ' velmora_dlopen@VELMORA_1$' ||
  fail "consumer_1_0 does not call velmora_dlopen@VELMORA_1"
output=$(LD_LIBRARY_PATH=$libdir "$work/consumer/consumer_1_0" "$missing" "$library" || true)
[ "$output" = "dlsym binds; velmora_dlopen: loaded, source 2" ] || fail "consumer_1_0 printed '$output'"

output=$(LD_LIBRARY_PATH=$libdir "$work/consumer/unload" "$library" || true)
[ "$output" = "version 1.1.0
unloaded" ] || fail "loading and unloading the library: $output"
echo "install test: ok"
