#!/usr/bin/env bash
# Builds the library with zig for one platform it ships for (the CMake preset
# zig-<classifier>: cmake/ship.cmake, cmake/toolchains/), against that
# platform's own headers and C library stubs (on Linux the oldest glibc the
# library supports), with the compile-time checks of its constants and
# layouts, and runs the checks of what was linked (ctest --preset
# zig-<classifier>):
#   - warnings are errors;
#   - the exported symbols are exactly tests/exported-symbols.txt, and the
#     library needs nothing at run time but the system C library (Linux: no
#     symbol version newer than GLIBC_2.17): scripts/check-library.sh;
#   - a deliberately wrong compile-time check fails, so the checks can fail;
#   - FreeBSD and macOS: the kqueue conformance tests compile and link for
#     the platform (they cannot run here). Linux runs the whole C++ suite
#     instead: the default preset on x86-64, scripts/qemu-test.sh on arm64.
#
#   scripts/cross-build.sh [--library-only] <classifier> [outdir]
#
# --library-only builds the library alone (scripts/package.sh: the test command
# has built the conformance tests already).
# classifier: a platform of platforms.tsv. Writes into outdir (default:
# build/cross/<classifier>) the stripped library under its resource name, and
# its debug information beside it: <library>.debug (ELF, found through the
# library's build id and debug link) or <library>.dSYM (Mach-O, matched by
# UUID). Neither holds a path of the machine that built it, so checkouts at
# different paths give the same bytes.
set -euo pipefail
source "$(dirname "$0")/env.sh"

usage="usage: scripts/cross-build.sh [--library-only] <classifier> [outdir] (classifiers: ${platforms[*]})"
library_only=false
[ "${1:-}" = --library-only ] && { library_only=true; shift; }
[ $# -ge 1 ] && [ $# -le 2 ] || usage_error "$usage"
classifier=$1
platform_fields "$classifier" || usage_error "$usage"
out=$(mkdir -p "${2:-$build/cross/$classifier}" && cd "${2:-$build/cross/$classifier}" && pwd)
lib="$out/$platform_resource"
say() { echo "$classifier: $*"; }

# zig builds each target's C and C++ runtime once and caches it; their debug
# information records the directory zig ran in. So the runtime is built here,
# from /, before CMake's own first compilations would build it from the build
# directory, in a cache of these builds' own (cmake/toolchains/zig.cmake): the
# runtime's share of the debug files is then the same whichever checkout built
# it first. On a warm cache this takes a second.
export OVREL_ZIG_CACHE=${OVREL_ZIG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ovrel-zig}
mkdir -p "$out/prime"
echo 'int main() { return 0; }' >"$out/prime/prime.cpp"
say "zig's runtime for $platform_zig_target (a minute or more on a cold zig cache)"
(cd / && for kind in -shared ""; do
   ZIG_GLOBAL_CACHE_DIR=$OVREL_ZIG_CACHE python3 -m ziglang c++ -target "$platform_zig_target" $kind -fPIC \
     -static-libstdc++ -o "$out/prime/prime${kind:+.$platform_extension}" "$out/prime/prime.cpp"
 done) >"$out/prime/prime.log" 2>&1 || { cat "$out/prime/prime.log" >&2; exit 1; }

say "building with cmake --preset zig-$classifier into $out"
(cd "$root" && cmake --preset "zig-$classifier" -B "$out" >"$out/configure.log") ||
  { cat "$out/configure.log" >&2; exit 1; }
targets=()
$library_only && targets=(--target "$(basename "${platform_resource%.*}" | sed 's/^lib//')")
cmake --build "$out" -j 2 "${targets[@]}" >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 1; }

if [ "$platform_extension" = dylib ]; then
  # The shipped file is linked with -S, the second link keeps its debug map:
  # dsymutil gathers the debug information the map names into a dSYM bundle.
  # -S changes nothing but the symbol table, checked here; the linker derives
  # the UUID from the whole file, so the dSYM is given the shipped file's UUID,
  # by which a debugger pairs the two.
  llvm_objdump=$(command -v llvm-objdump || command -v llvm-objdump-14) ||
    { echo "llvm-objdump is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  dsymutil=$(command -v dsymutil || command -v dsymutil-14) ||
    { echo "dsymutil is missing (scripts/setup.sh installs llvm)" >&2; exit 1; }
  full="$out/full/$platform_resource"
  for f in "$lib" "$full"; do
    "$llvm_objdump" --macho --section-headers "$f" | tail -n +2 >"$f.sections"
  done
  cmp -s "$lib.sections" "$full.sections" ||
    { say "the linked file's sections differ from those of its debug link" >&2; exit 1; }
  rm -f "$lib.sections" "$full.sections"
  rm -rf "$lib.dSYM"
  "$dsymutil" -o "$lib.dSYM" "$full"
  python3 - "$lib" "$lib.dSYM/Contents/Resources/DWARF/$platform_resource" <<'PY'
import struct, sys
def uuid_offset(data):
    magic, _, _, _, ncmds = struct.unpack_from("<IiiII", data, 0)
    assert magic == 0xfeedfacf, "not a 64-bit Mach-O file"
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, at)
        if cmd == 0x1b:  # LC_UUID
            return at + 8
        at += size
    raise SystemExit("no LC_UUID in the file")
shipped = open(sys.argv[1], "rb").read()
dwarf = bytearray(open(sys.argv[2], "rb").read())
at = uuid_offset(shipped)
dwarf[uuid_offset(dwarf):uuid_offset(dwarf) + 16] = shipped[at:at + 16]
open(sys.argv[2], "wb").write(dwarf)
PY
fi

ctest --test-dir "$out" -V >"$out/checks.log" 2>&1 || { cat "$out/checks.log" >&2; exit 1; }
say "$(sed -n 's/^[0-9]*: check-library: [^:]*: //p' "$out/checks.log" | tail -n1)"
say "compile-time checks hold, and a wrong one fails"
if ! $library_only && [ -d "$out/tests" ]; then
  for t in "$out"/tests/*; do say "compiled and linked tests/$(basename "$t") (not run: no $platform_system here)"; done
fi
say "shipped: $lib"
