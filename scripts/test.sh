#!/usr/bin/env bash
# Builds and runs every test layer: the C++ tests (plain, then under
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer), the kqueue
# tests and the kqueue stress test under ThreadSanitizer, a short
# fuzzing run, the shipped Linux library (zig, glibc 2.17) and its checks, the Java suite on
# that very file in real JVMs under -Xcheck:jni, the arm64 Linux, FreeBSD and macOS builds, the
# C++ suite on arm64 Linux under QEMU, and the shipping: the native jars and their debug jars,
# the same bytes when built twice and from a copy of the checkout at another path, and the
# shaded sample application.
set -euo pipefail
source "$(dirname "$0")/env.sh"
start=$(date +%s)
# Each header says how long the run has taken so far: "(at 95 s)" is a total, not a duration.
step() { echo; echo "=== $* (at $(( $(date +%s) - start )) s)"; }

step setup
"$root/scripts/setup.sh" test

step "C++ tests"
"$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure

step "C++ tests with sanitizers"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVREL_SANITIZE=ON >/dev/null
cmake --build "$root/build-asan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure

step "kqueue tests and stress test with ThreadSanitizer"
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVREL_TSAN=ON >/dev/null
cmake --build "$root/build-tsan"
echo "running build-tsan/tests/cpp/ovrel_kqueue_tsan_tests (the stress test alone takes ${OVREL_KQUEUE_STRESS_SECONDS:-3} s)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/cpp/tsan.supp" \
  "$root/build-tsan/tests/cpp/ovrel_kqueue_tsan_tests"

step "fuzzing (short)"
"$root/scripts/fuzz.sh" --ci

step "shipped Linux library: zig for glibc 2.17, stripped, debug file beside it"
"$root/scripts/cross-build.sh" linux-x86_64 "$(dirname "$shipped_library")"
"$root/scripts/check-library.sh" "$shipped_library"
shipped_sha256=$(sha256sum <"$shipped_library")

step "Java suite (on the shipped Linux library)"
# The suite loads the shipped file itself; the fault-injecting copy it also wants beside it
# is a test build (CMake), linked in under the names the tests look for.
java_native="$build/java-native"
rm -rf "$java_native" && mkdir -p "$java_native"
ln -s "$shipped_library" "$java_native/$(basename "$shipped_library")"
ln -s "$faults_library" "$java_native/$(basename "${shipped_library%.so}")_faults.so"
ln -s "$faults_library" "$java_native/$(basename "$faults_library")"
OVREL_NATIVE_LIBRARY="$java_native/$(basename "$shipped_library")" "$root/scripts/java-test.sh"

step "cross-builds for arm64 Linux, FreeBSD and macOS (built and checked at compile time)"
for classifier in linux-aarch_64 freebsd-x86_64 freebsd-aarch_64 osx-x86_64 osx-aarch_64; do
  echo "cross-compiling $classifier with zig: library, compile-time checks, kqueue tests" \
       "(minutes on a cold zig cache, seconds once cached)"
  "$root/scripts/cross-build.sh" "$classifier" "$build/cross/$classifier"
done

step "C++ tests on arm64 Linux under QEMU (zig, glibc 2.17)"
"$root/scripts/qemu-test.sh"

step "native jars and the shaded sample application"
# Every platform's library was cross-built in the step above: a missing one fails the run.
"$root/scripts/package.sh"
# The Linux jar ships the very bytes the Java suite ran on.
python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' \
    "$(ls "$build"/dist/ovrel-transport-native-kqueue-[0-9]*-linux-x86_64.jar)" \
    "META-INF/native/$(basename "$shipped_library")" | sha256sum | grep -qx "$shipped_sha256" \
  || { echo "the linux-x86_64 jar does not hold the library the Java suite ran on" >&2; exit 1; }
"$root/samples/shaded-app/run.sh" "$build/dist"

step "all test layers passed"
