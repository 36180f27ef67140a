#!/bin/sh
# zlib's own tests against copies of its library: zlib is built from its
# Debian source with its relocations kept, and `make test` runs with the
# shared library replaced by each of 50 copies of different seeds. Before
# that, the run shows that the file replaced is the one the tests load: the
# loader names it, and an empty file in its place makes them fail.
# Exits 77 (skipped) with the reason where zlib's source cannot be fetched.
#   zlib_test.sh VREL_CLIENT WORK
set -eu
client=$(readlink -f "$1")
work=$(mkdir -p "$2" && cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
status=0
tree=$(sh "$here/zlib/build-zlib.sh" "$work" relocs) || status=$?
if [ $status -eq 77 ]; then exit 77; fi
[ $status -eq 0 ] || exit $status
cd "$tree"

library=$(readlink -f libz.so.1)
[ -f "$library" ] || { echo "no libz.so.1 in $tree" >&2; exit 1; }
readelf -S "$library" | grep -q '\.rela\.text' || { echo "$library kept no relocations" >&2; exit 1; }
original=$work/libz.original
[ -f "$original" ] || cp -p "$library" "$original"
restore() { cp -p "$original" "$library"; }
trap restore EXIT

# What make test's shared programs load, with their LD_LIBRARY_PATH.
loaded=$(LD_DEBUG=libs LD_LIBRARY_PATH=$tree ./examplesh "$work/probe.gz" 2>&1 >/dev/null |
  sed -n 's/.*calling init: \(.*libz\.so\.1\)$/\1/p' | head -n 1)
[ "$(readlink -f "$loaded")" = "$library" ] ||
  { echo "examplesh loads '$loaded', not $library" >&2; exit 1; }
: >"$library"
touch -r "$original" "$library"
if make test >"$work/empty.log" 2>&1; then
  echo "make test passed with an empty $library: it does not load that file" >&2
  exit 1
fi

i=0
kinds=
sums=
while [ $i -lt 50 ]; do
  i=$((i + 1))
  seed=$((i * 7919))
  rm -f "$library"
  line=$("$client" prepare --seed $seed "$original" --output "$library") ||
    { echo "seed $seed: vrel_client prepare failed" >&2; exit 1; }
  # The copy's time is the original's, so that make rebuilds nothing
  # against it.
  touch -r "$original" "$library"
  if ! make test >"$work/test.log" 2>&1 || ! grep -q '\*\*\* zlib shared test OK \*\*\*' "$work/test.log"; then
    echo "seed $seed: make test failed with the copy ($line):" >&2
    tail -n 20 "$work/test.log" >&2
    exit 1
  fi
  case $line in
    *": randomized, "*) kinds="$kinds randomized" ;;
    *": plain copy ("*) kinds="$kinds plain" ;;
    *) echo "seed $seed: unexpected line: $line" >&2; exit 1 ;;
  esac
  sums="$sums
$(sha256sum <"$library" | cut -d' ' -f1)"
done

# zlib is built with its relocations kept (checked above): every copy must
# have a fresh order, or make test has only run plain copies.
randomized=$(echo $kinds | tr ' ' '\n' | grep -c '^randomized$' || true)
distinct=$(echo "$sums" | sed '/^$/d' | sort -u | wc -l)
original_sum=$(sha256sum <"$original" | cut -d' ' -f1)
[ "$randomized" -eq 50 ] || { echo "only $randomized of 50 copies were randomized (last: $line)" >&2; exit 1; }
[ "$distinct" -eq 50 ] || { echo "50 seeds gave only $distinct different copies" >&2; exit 1; }
if echo "$sums" | grep -qx "$original_sum"; then
  echo "a randomized copy is the library byte for byte" >&2
  exit 1
fi
echo "make test passed with each of 50 copies ($randomized randomized, $distinct different; last: $line)"
