#!/usr/bin/env bash
# Builds the library with zig for one platform it ships for, against that
# platform's own headers and C library stubs (on Linux the oldest glibc the
# library supports), with the compile-time checks of its constants and
# layouts, and checks what was linked:
#   - warnings are errors;
#   - the exported symbols are exactly tests/exported-symbols.txt (Mach-O:
#     with its leading underscore);
#   - the library needs nothing at run time but the system C library (Linux:
#     no symbol version newer than GLIBC_2.17);
#   - a deliberately wrong compile-time check fails, so the checks can fail;
#   - FreeBSD and macOS: the kqueue conformance tests compile and link for
#     the platform (they cannot run here). Linux runs the whole C++ suite
#     instead: CMake's build on x86-64, scripts/qemu-test.sh on arm64.
#
#   scripts/cross-build.sh [--library-only] <classifier> [outdir]
#
# --library-only leaves out the conformance tests (scripts/package.sh: the
# test command has built them already).
# classifier: linux-x86_64, linux-aarch_64, freebsd-x86_64, freebsd-aarch_64,
# osx-x86_64 or osx-aarch_64. Writes into outdir (default:
# build/cross/<classifier>) the stripped library under the name it ships
# with, libovrel_transport_native_kqueue_[linux_]<arch>.<so|dylib>, and its
# debug information beside it: <library>.debug (ELF, found through the
# library's build id and debug link) or <library>.dSYM (Mach-O, matched by
# UUID). Neither holds a path of the machine that built it, so checkouts at
# different paths give the same bytes. The Linux stand-ins (compat/linux) are
# part of the Linux builds only; the Darwin adapter (compat/darwin) of macOS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: $0 [--library-only] linux-x86_64|linux-aarch_64|freebsd-x86_64|freebsd-aarch_64|osx-x86_64|osx-aarch_64 [outdir]" >&2; }
library_only=false
[ "${1:-}" = --library-only ] && { library_only=true; shift; }
[ $# -ge 1 ] && [ $# -le 2 ] || { usage; exit 2; }
classifier=$1
# macOS 11 is the oldest release on both architectures that current JDKs
# support; zig would otherwise stamp its own, newer default into the library.
# glibc 2.17 is the oldest C library of the Linux distributions that run
# current JDKs; linked against the build machine's own, the library would need
# whatever that glibc last added.
case $classifier in
  linux-x86_64)     target=x86_64-linux-gnu.2.17;  arch=x86_64;   os=linux ;;
  linux-aarch_64)   target=aarch64-linux-gnu.2.17; arch=aarch_64; os=linux ;;
  freebsd-x86_64)   target=x86_64-freebsd;     arch=x86_64;   os=freebsd ;;
  freebsd-aarch_64) target=aarch64-freebsd;    arch=aarch_64; os=freebsd ;;
  osx-x86_64)       target=x86_64-macos.11.0;  arch=x86_64;   os=osx ;;
  osx-aarch_64)     target=aarch64-macos.11.0; arch=aarch_64; os=osx ;;
  *) usage; exit 2 ;;
esac
out=$(mkdir -p "${2:-$root/build/cross/$classifier}" && cd "${2:-$root/build/cross/$classifier}" && pwd)
mkdir -p "$out/obj" "$out/include" "$out/tests"
say() { echo "$classifier: $*"; }

java_home=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
# zig builds each target's C and C++ runtime once and caches it; their debug
# information records the directory zig ran in. So these builds always run zig
# from / and keep a cache of their own, which nothing run from elsewhere
# fills: the runtime's share of the debug files is then the same whichever
# checkout built it first.
export ZIG_GLOBAL_CACHE_DIR=${OVREL_ZIG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ovrel-zig}
cd /
zig_lib=$(python3 -m ziglang env | sed -n 's/^ *\.lib_dir = "\(.*\)",$/\1/p')
[ -n "$zig_lib" ] || { say "cannot find zig's lib directory (python3 -m ziglang env)" >&2; exit 1; }
zigcxx=(python3 -m ziglang c++ -target "$target")
# jni_md.h of the Linux JDK is plain C with GCC-style attributes and LP64
# types: the same as the BSD and macOS JDKs' own.
# The debug information names sources relative to the checkout, and the JDK's
# and zig's headers under fixed names, so it is the same wherever the checkout,
# the JDK or zig sit; the compilation directory is "." for the same reason.
flags=(-std=c++17 -O2 -g -fPIC -ffunction-sections -fdata-sections -Wall -Wextra -Wno-unused-parameter -Werror
       -fvisibility=hidden -fvisibility-inlines-hidden -fno-exceptions -fno-rtti
       -ffile-prefix-map="$root/"= -ffile-prefix-map="$java_home"=/jdk -ffile-prefix-map="$zig_lib"=/zig
       -fdebug-compilation-dir=.
       -I"$root" -I"$java_home/include" -I"$java_home/include/linux")
llvm_tool() { command -v "llvm-$1" || command -v "llvm-$1-14" || { echo "llvm-$1 is missing (scripts/setup.sh installs it)" >&2; exit 1; }; }
llvm_nm=$(llvm_tool nm)
llvm_objdump=$(llvm_tool objdump)
llvm_objcopy=$(llvm_tool objcopy)
dsymutil=$(command -v dsymutil || command -v dsymutil-14 || { echo "dsymutil is missing (scripts/setup.sh installs llvm)" >&2; exit 1; })

case $os in
  linux) ext=so; checks=(); adapter=("$root"/compat/linux/*.cpp "$root"/compat/linux/kqueue/*.cpp) ;;
  freebsd) ext=so; checks=("$root"/tests/freebsd/constants_check.cpp); adapter=() ;;
  osx) ext=dylib; checks=("$root"/tests/macos/constants_check.cpp); adapter=("$root"/compat/darwin/*.cpp) ;;
esac
# The Linux file says "linux" in its name so that it never shadows the FreeBSD
# one on a class path; this is the name the native jar ships it under.
case $os in
  linux) lib="$out/libovrel_transport_native_kqueue_linux_$arch.$ext" ;;
  *) lib="$out/libovrel_transport_native_kqueue_$arch.$ext" ;;
esac
# The unstripped link goes beside the objects, under the library's own name,
# which the dSYM bundle takes over.
full="$out/obj/full/$(basename "$lib")"
rm -rf "$lib" "$lib.debug" "$lib.dSYM" "$full"
mkdir -p "$out/obj/full"

# A cold zig cache builds the C++ runtime for the target first.
say "compiling the library for $target (a minute or more on a cold zig cache)"
objects=()
for src in "$root"/unix/*.cpp "$root"/kqueue/*.cpp "${adapter[@]}"; do
  rel=${src#"$root"/}; obj="$out/obj/${rel//\//_}"; obj=${obj%.cpp}.o
  "${zigcxx[@]}" "${flags[@]}" -c -o "$obj" "$src"
  objects+=("$obj")
done
for check in "${checks[@]}"; do
  "${zigcxx[@]}" "${flags[@]}" -c -o "$out/obj/constants_check.o" "$check"
done

say "linking $(basename "$lib")"
case $os in
  linux|freebsd)
    # The C++ runtime is linked in statically: the JVM's host needs nothing
    # but libc, and of that runtime only what the library calls is kept. The
    # build id (a hash of the contents) ties the library to its debug file,
    # so a debugger finds the right one for a crash.
    # Only the listed entry points are exported: the C++ runtime's operator
    # new and delete would otherwise be, and could bind other code's calls.
    { echo "{ global:"; sed 's/$/;/' "$root/tests/exported-symbols.txt"; echo "local: *; };"; } >"$out/obj/exports.map"
    "${zigcxx[@]}" -shared -fPIC -o "$full" "${objects[@]}" -static-libstdc++ -static-libgcc \
      -Wl,--version-script="$out/obj/exports.map" -Wl,--gc-sections -Wl,--build-id=sha1 -Wl,-z,defs
    # The shipped file keeps only what loading needs; its debug information
    # goes to <library>.debug, which the debug link names.
    "$llvm_objcopy" --only-keep-debug "$full" "$lib.debug"
    (cd "$out" && "$llvm_objcopy" --strip-all --add-gnu-debuglink="$(basename "$lib").debug" "$full" "$lib") ;;
  osx)
    # zig links its own libc++ in statically here too, so only libSystem is
    # needed. The install name is the file's own, wherever it was built. The
    # debug map of the first link names the object files with their paths
    # and times; dsymutil gathers their debug information into a dSYM bundle.
    # The shipped file is linked again with -S, which leaves the map out (and
    # so any path of this machine) and changes nothing else but the symbol
    # table, checked below; the linker derives the UUID from the whole file,
    # so the dSYM is given the shipped file's UUID, by which a debugger pairs
    # the two.
    link=("${zigcxx[@]}" -shared -fPIC "${objects[@]}" -Wl,-install_name,"@rpath/$(basename "$lib")")
    "${link[@]}" -o "$full"
    "${link[@]}" -o "$lib" -Wl,-S
    for f in "$lib" "$full"; do
      "$llvm_objdump" --macho --section-headers "$f" | tail -n +2 >"$f.sections"
    done
    cmp -s "$lib.sections" "$full.sections" ||
      { say "the linked file's sections differ from those of its debug link" >&2; exit 1; }
    rm -f "$lib.sections" "$full.sections"
    "$dsymutil" -o "$lib.dSYM" "$full"
    python3 - "$lib" "$lib.dSYM/Contents/Resources/DWARF/$(basename "$lib")" <<'PY'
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
    ;;
esac

expected=$(LC_ALL=C sort "$root/tests/exported-symbols.txt")
case $os in
  linux)
    # The same checks as the shipped library's: libc only, GLIBC_2.17 at most.
    "$root/scripts/check-library.sh" "$lib" >"$out/check-library.log" ||
      { cat "$out/check-library.log" >&2; exit 1; }
    exported=$("$llvm_nm" -D --defined-only --extern-only -j "$lib" | LC_ALL=C sort)
    needed="$(sed -n 's/^check-library: needs only: \([^;]*\);.*/\1/p' "$out/check-library.log") " ;;
  freebsd)
    exported=$("$llvm_nm" -D --defined-only --extern-only -j "$lib" | LC_ALL=C sort)
    needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    [ "$needed" = "libc.so.7 " ] || { say "the library needs more than libc: $needed" >&2; exit 1; }
    # FreeBSD 14.0 is the oldest release the library is for: its libc's
    # symbols go up to version FBSD_1.7.
    newest=$(readelf -V --wide "$lib" | sed -n 's/.*Name: FBSD_1\.\([0-9]*\) .*/\1/p' | sort -n | tail -n1)
    [ "${newest:-0}" -le 7 ] ||
      { say "the library needs FBSD_1.$newest, newer than FreeBSD 14.0's FBSD_1.7" >&2; exit 1; }
    needed="$needed(symbol versions up to FBSD_1.${newest:-0}) " ;;
  osx)
    # Mach-O names carry a leading underscore. zig's linker also exports the
    # two symbols it defines in every image (the image header and its DSO
    # handle); they hold no code, so they are taken out before comparing.
    expected=$(sed 's/^/_/' <<<"$expected")
    exported=$("$llvm_nm" -gUj "$lib" | grep -vx -e __mh_dylib_header -e ___dso_handle | LC_ALL=C sort)
    needed=$("$llvm_objdump" --macho --private-headers "$lib" |
             awk '/cmd LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB$/ {grab = 1; next}
                  grab && $1 == "name" {print $2; grab = 0}' | tr '\n' ' ')
    [ "$needed" = "/usr/lib/libSystem.B.dylib " ] ||
      { say "the library needs more than libSystem: $needed" >&2; exit 1; }
    header=$("$llvm_objdump" --macho --private-headers "$lib")
    # Undefined symbols are bound to the library that defines them, never
    # looked up in whatever happens to be loaded.
    grep -q ' TWOLEVEL' <<<"$header" || { say "not linked with a two-level namespace" >&2; exit 1; }
    # arm64 macOS loads only signed code; an ad-hoc signature is enough.
    if [ "$arch" = aarch_64 ] && ! grep -q 'cmd LC_CODE_SIGNATURE' <<<"$header"; then
      say "no code signature: arm64 macOS would refuse to load the library" >&2; exit 1
    fi ;;
esac
if ! diff -u <(echo "$expected") <(echo "$exported"); then
  say "exported symbols differ from tests/exported-symbols.txt" >&2
  exit 1
fi
say "linked $lib: exports as listed, needs only $needed"

# The checks must be able to fail: the other kqueue platform's value of the
# user filter (FreeBSD -11, macOS -10) has to break the build.
# The Linux stand-ins carry FreeBSD's value.
case $os in linux|freebsd) wrong_value=-10 ;; osx) wrong_value=-11 ;; esac
wrong="$out/wrong_check.cpp"
printf '#include "platform/event.h"\nstatic_assert(EVFILT_USER == %s, "must fail");\n' "$wrong_value" > "$wrong"
if "${zigcxx[@]}" "${flags[@]}" -c -o "$out/obj/wrong_check.o" "$wrong" 2>"$out/wrong_check.log"; then
  say "a wrong compile-time check compiled; the checks prove nothing" >&2
  exit 1
fi
grep -q 'static assertion failed' "$out/wrong_check.log" ||
  { say "the wrong check failed for another reason:" >&2; cat "$out/wrong_check.log" >&2; exit 1; }
say "compile-time checks hold, and a wrong one fails"

# The kqueue conformance tests compile unchanged against the platform's real
# <sys/event.h>, and link with GoogleTest built for the same target (from the
# sources the Debian package ships). They cannot run here. On Linux the whole
# C++ suite is built and run instead (arm64: scripts/qemu-test.sh).
if [ "$os" = linux ] || $library_only; then exit 0; fi
gtest_src=/usr/src/googletest/googletest
test_flags=(-std=c++17 -O1 -Wall -Wextra -Werror -I"$root" -isystem "$gtest_src/include")
tests=()
for test in "$root"/tests/cpp/kevent_test.cpp "$root"/tests/cpp/kqueue_threads_test.cpp; do
  [ -f "$test" ] && tests+=("$test")
done
if [ ${#tests[@]} -gt 0 ]; then
  say "building GoogleTest and the kqueue conformance tests for $target"
  gtest_flags=(-std=c++17 -O1 -isystem "$gtest_src/include" -I"$gtest_src")
  # On arm64 FreeBSD, GoogleTest's <sys/user.h> defines a struct ptrauth_key
  # that clashes with the compiler's <ptrauth.h>, which the C++ runtime's
  # headers pull in; GoogleTest needs nothing from the latter.
  [ "$target" = aarch64-freebsd ] && gtest_flags+=(-D__PTRAUTH_H)
  gtest_objects=()
  for src in gtest-all gtest_main; do
    obj="$out/obj/$src.o"
    "${zigcxx[@]}" "${gtest_flags[@]}" -c -o "$obj" "$gtest_src/src/$src.cc"
    gtest_objects+=("$obj")
  done
  for test in "${tests[@]}"; do
    name=$(basename "${test%.cpp}")
    "${zigcxx[@]}" "${test_flags[@]}" -c -o "$out/tests/$name.o" "$test"
    "${zigcxx[@]}" -o "$out/tests/$name" "$out/tests/$name.o" "${gtest_objects[@]}" -lpthread
    say "compiled and linked tests/$name (not run: no $os here)"
  done
fi
