#!/usr/bin/env bash
# Builds and runs every test layer: the C++ tests (plain, then under
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer), the kqueue
# tests and the kqueue stress test under ThreadSanitizer, a short
# fuzzing run, the Java suite in real JVMs under -Xcheck:jni, the checks of the shipped library's
# dependencies, the FreeBSD and macOS cross-builds, and the shipping: the native jars, built
# twice to the same bytes, and the samples that use them (shaded, modular, a Maven consumer).
#   scripts/test.sh                    # every step, in order
#   scripts/test.sh --only java        # chosen steps alone (names: see --help)
#   scripts/test.sh --help
set -euo pipefail
source "$(dirname "$0")/env.sh"

# The steps, in order: name, usual duration here (2 cores, warm caches), title. A step
# is a function step_<name> below; to add one, add its line here and its function.
steps=(
  "setup|seconds once installed|installing what the tests need (scripts/setup.sh test)"
  "cpp|1.5 min|C++ tests"
  "asan|1 min|C++ tests with sanitizers"
  "tsan|25 s|kqueue tests and stress test with ThreadSanitizer"
  "fuzz|30 s|fuzzing (short)"
  "library|2 s|shipped library"
  "java|1 to 1.5 min|Java suite (framework, then examples)"
  "cross|70 s (about 9.5 min on a cold zig cache)|cross-builds for FreeBSD and macOS (built and checked at compile time; not run)"
  "package|2.5 min (cross-builds cached)|native jars, the file repository and the samples that use them"
)

usage() {
  cat <<'TEXT'
usage: scripts/test.sh [--only STEP[,STEP...]] [--help]
  (no option)     every step below, in order (what CI runs; about 7 minutes here once
                  packages, Maven's plugins and zig's cache are on the machine)
  --only STEPS    only the named steps, in the order below, e.g. --only java or
                  --only cpp,asan; a step uses what earlier steps built when it is there
                  (package needs the cross-built libraries of cross) and builds the
                  library itself when it is not
  --help          prints this text
Steps (usual duration here):
TEXT
  for s in "${steps[@]}"; do
    IFS='|' read -r name duration title <<<"$s"
    printf '  %-8s %-44s %s\n' "$name" "$duration" "$title"
  done
  echo "Exit status: 0 when every chosen step passed, 64 for a bad command line."
}

names=()
for s in "${steps[@]}"; do names+=("${s%%|*}"); done
only=()
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --only) IFS=, read -r -a more <<<"${2:?--only needs a step list (try --help)}"; only+=("${more[@]}"); shift 2 ;;
    --only=*) IFS=, read -r -a more <<<"${1#--only=}"; only+=("${more[@]}"); shift ;;
    *) echo "test: unknown option $1 (try --help)" >&2; exit 64 ;;
  esac
done
for n in "${only[@]}"; do
  [[ " ${names[*]} " == *" $n "* ]] || { echo "test: unknown step $n (steps: ${names[*]})" >&2; exit 64; }
done

start=$(date +%s)
# Each header says how long the run has taken so far: "(at 95 s)" is a total, not a duration.
step() { echo; echo "=== $* (at $(( $(date +%s) - start )) s)"; }

step_setup() {
  "$root/scripts/setup.sh" test
}

step_cpp() {
  "$root/scripts/build.sh"
  ctest --test-dir "$build" --output-on-failure
}

step_asan() {
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVREL_SANITIZE=ON >/dev/null
  cmake --build "$root/build-asan"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure
}

step_tsan() {
  cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVREL_TSAN=ON >/dev/null
  cmake --build "$root/build-tsan"
  echo "running build-tsan/tests/cpp/ovrel_kqueue_tsan_tests (the stress test alone takes ${OVREL_KQUEUE_STRESS_SECONDS:-3} s)"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/cpp/tsan.supp" \
    "$root/build-tsan/tests/cpp/ovrel_kqueue_tsan_tests"
}

step_fuzz() {
  "$root/scripts/fuzz.sh" --ci
}

step_library() {
  [ -f "$library" ] || "$root/scripts/build.sh"
  "$root/scripts/check-library.sh" "$library"
}

step_java() {
  # Without a library of step cpp's build, java-test.sh builds what it needs.
  if [ -f "$library" ] && [ -f "$faults_library" ]; then
    OVREL_NATIVE_LIBRARY="$library" "$root/scripts/java-test.sh"
  else
    "$root/scripts/java-test.sh"
  fi
}

step_cross() {
  for classifier in freebsd-x86_64 freebsd-aarch_64 osx-x86_64 osx-aarch_64; do
    echo "cross-compiling $classifier with zig: library, compile-time checks, kqueue tests" \
         "(minutes on a cold zig cache, seconds once cached)"
    "$root/scripts/cross-build.sh" "$classifier" "$build/cross/$classifier"
  done
}

step_package() {
  # Every platform's library was cross-built in the step above: a missing one fails the run.
  "$root/scripts/package.sh"
  "$root/samples/shaded-app/run.sh" "$build/dist"
  "$root/samples/modular-app/run.sh" "$build/dist"
  "$root/samples/maven-consumer/run.sh" "$build/repo"
}

for s in "${steps[@]}"; do
  IFS='|' read -r name _ title <<<"$s"
  if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $name "* ]]; then
    continue
  fi
  step "$title"
  "step_$name"
done

if [ ${#only[@]} -gt 0 ]; then
  step "steps passed: ${only[*]}"
else
  step "all test layers passed"
fi
