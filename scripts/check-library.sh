#!/usr/bin/env bash
# What a built library links to and exports, for the platform it is for (a
# classifier of platforms.tsv; the build's CMake tests run it):
#   - it exports exactly tests/exported-symbols.txt (Mach-O: with the leading
#     underscore);
#   - it needs nothing at run time but the system C library: on Linux glibc's
#     own libraries, and no symbol version newer than GLIBC_2.17 (--any-glibc
#     leaves that out, for a build against the build machine's glibc); on
#     FreeBSD libc.so.7, with symbol versions up to 14.0's FBSD_1.7; on macOS
#     libSystem, with a two-level namespace and, on arm64, a code signature.
#   scripts/check-library.sh [--platform CLASSIFIER] [--any-glibc] <library>
# The platform defaults to the one this machine is (scripts/env.sh).
set -euo pipefail
source "$(dirname "$0")/env.sh"

platform=$host_platform
max_glibc=2.17
while [ $# -gt 1 ]; do
  case $1 in
    --platform) platform=${2:?--platform needs a classifier}; shift 2 ;;
    --any-glibc) max_glibc=; shift ;;
    *) usage_error "unknown option $1" ;;
  esac
done
[ $# -eq 1 ] || usage_error "check-library.sh [--platform CLASSIFIER] [--any-glibc] <library>"
library=$1
platform_fields "$platform" || usage_error "unknown platform $platform"
fail() { echo "check-library: $library: $*" >&2; exit 1; }
[ -f "$library" ] || fail "no such file"

# llvm-nm reads every architecture; binutils' nm only the machine's own.
nm=$(command -v llvm-nm || command -v llvm-nm-14 || echo nm)
objdump=$(command -v llvm-objdump || command -v llvm-objdump-14 || echo objdump)
expected=$(LC_ALL=C sort "$root/tests/exported-symbols.txt")

case $platform_system in
  Linux)
    # Up to glibc 2.33 the C library came in parts: dladdr lives in libdl, the
    # read-write locks and pthread_atfork of the C++ runtime in libpthread, and
    # the thread-local storage lookup in the dynamic loader. Every glibc system
    # has all of them (later releases keep the first two as empty stubs), and the
    # JVM has them loaded already; nothing else may be needed.
    needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for lib in $needed; do
      case $lib in
        libc.so.6|libdl.so.2|libpthread.so.0|ld-linux-x86-64.so.2|ld-linux-aarch64.so.1) ;;
        *) fail "needs $lib at run time (only glibc's own libraries may be needed)" ;;
      esac
    done
    # The symbol versions the library asks of the C library: readelf lists each in
    # the version needs section as "Name: GLIBC_2.x".
    versions=$(readelf -V --wide "$library" | sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' | sort -uV)
    newest=$(tail -n1 <<<"$versions")
    if [ -n "$max_glibc" ] && [ -n "$newest" ] &&
       [ "$(printf '%s\n' "$newest" "$max_glibc" | sort -V | tail -n1)" != "$max_glibc" ]; then
      readelf -V --wide "$library" | grep -B1 -A0 "GLIBC_$newest" >&2 || true
      "$nm" -D --undefined-only "$library" | grep "GLIBC_$newest" >&2 || true
      fail "needs GLIBC_$newest, newer than GLIBC_$max_glibc"
    fi
    needs="$(echo $needed); glibc versions up to GLIBC_${newest:-none}"
    exported=$("$nm" -D --defined-only --extern-only -j "$library" | LC_ALL=C sort) ;;
  FreeBSD)
    needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    [ "$needed" = "libc.so.7 " ] || fail "needs more than libc: $needed"
    # FreeBSD 14.0 is the oldest release the library is for: its libc's
    # symbols go up to version FBSD_1.7.
    newest=$(readelf -V --wide "$library" | sed -n 's/.*Name: FBSD_1\.\([0-9]*\) .*/\1/p' | sort -n | tail -n1)
    [ "${newest:-0}" -le 7 ] || fail "needs FBSD_1.$newest, newer than FreeBSD 14.0's FBSD_1.7"
    needs="libc.so.7; symbol versions up to FBSD_1.${newest:-0}"
    exported=$("$nm" -D --defined-only --extern-only -j "$library" | LC_ALL=C sort) ;;
  Darwin)
    # Mach-O names carry a leading underscore. zig's linker also exports the
    # two symbols it defines in every image (the image header and its DSO
    # handle); they hold no code, so they are taken out before comparing.
    expected=$(sed 's/^/_/' <<<"$expected")
    exported=$("$nm" -gUj "$library" | grep -vx -e __mh_dylib_header -e ___dso_handle | LC_ALL=C sort)
    header=$("$objdump" --macho --private-headers "$library")
    needed=$(awk '/cmd LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB$/ {grab = 1; next}
                  grab && $1 == "name" {print $2; grab = 0}' <<<"$header" | tr '\n' ' ')
    [ "$needed" = "/usr/lib/libSystem.B.dylib " ] || fail "needs more than libSystem: $needed"
    # Undefined symbols are bound to the library that defines them, never
    # looked up in whatever happens to be loaded.
    grep -q ' TWOLEVEL' <<<"$header" || fail "not linked with a two-level namespace"
    # arm64 macOS loads only signed code; an ad-hoc signature is enough.
    if [ "$platform_arch" = aarch_64 ] && ! grep -q 'cmd LC_CODE_SIGNATURE' <<<"$header"; then
      fail "no code signature: arm64 macOS would refuse to load the library"
    fi
    needs="/usr/lib/libSystem.B.dylib, two-level namespace" ;;
  *) fail "no checks for $platform_system" ;;
esac
if ! diff -u <(echo "$expected") <(echo "$exported"); then
  fail "exported symbols differ from tests/exported-symbols.txt"
fi
echo "check-library: $platform: needs only: $needs; exports $(echo "$exported" | wc -l) symbols as listed"
