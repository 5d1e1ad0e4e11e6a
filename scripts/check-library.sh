#!/usr/bin/env bash
# A shipped Linux library loads on every distribution that runs a current JDK:
# it needs nothing at run time but the C library, no glibc symbol version newer
# than GLIBC_2.17, and exports exactly its public entry points and module
# functions.
#   scripts/check-library.sh <library.so>
set -euo pipefail
library=$1
root=$(cd "$(dirname "$0")/.." && pwd)
max_glibc=2.17

# Up to glibc 2.33 the C library came in parts: dladdr lives in libdl, the
# read-write locks and pthread_atfork of the C++ runtime in libpthread, and
# the thread-local storage lookup in the dynamic loader. Every glibc system
# has all of them (later releases keep the first two as empty stubs), and the
# JVM has them loaded already; nothing else may be needed.
needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
  case $lib in
    libc.so.6|libdl.so.2|libpthread.so.0|ld-linux-x86-64.so.2|ld-linux-aarch64.so.1) ;;
    *) echo "check-library: $library needs $lib at run time (only glibc's own libraries may be needed)" >&2; exit 1 ;;
  esac
done

# The symbol versions the library asks of the C library: readelf lists each in
# the version needs section as "Name: GLIBC_2.x".
versions=$(readelf -V --wide "$library" | sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' | sort -uV)
newest=$(tail -n1 <<<"$versions")
if [ -n "$newest" ] && [ "$(printf '%s\n' "$newest" "$max_glibc" | sort -V | tail -n1)" != "$max_glibc" ]; then
  echo "check-library: $library needs GLIBC_$newest, newer than GLIBC_$max_glibc:" >&2
  readelf -V --wide "$library" | grep -B1 -A0 "GLIBC_$newest" >&2 || true
  "$(command -v llvm-nm || command -v llvm-nm-14 || echo nm)" -D --undefined-only "$library" | grep "GLIBC_$newest" >&2 || true
  exit 1
fi

expected="$root/tests/exported-symbols.txt"
# llvm-nm reads every architecture; binutils' nm only the machine's own.
nm=$(command -v llvm-nm || command -v llvm-nm-14 || echo nm)
actual=$("$nm" -D --defined-only --extern-only -j "$library" | LC_ALL=C sort)
if ! diff -u "$expected" <(echo "$actual"); then
  echo "check-library: exported symbols differ from $expected" >&2
  exit 1
fi
echo "check-library: needs only: $(echo $needed); glibc versions up to GLIBC_${newest:-none}; exports $(echo "$actual" | wc -l) symbols as listed"
