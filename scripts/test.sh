#!/usr/bin/env bash
# Builds and runs every test layer: the C++ layout (clang-format), the C++ tests (plain, then under
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer), the kqueue
# tests and the kqueue stress test under ThreadSanitizer, a short
# fuzzing run, the shipped Linux library (zig, glibc 2.17) and its checks, the Java suite on
# that very file in real JVMs under -Xcheck:jni, the arm64 Linux, FreeBSD and macOS builds, the
# C++ suite on arm64 Linux under QEMU, and the shipping: the native jars and their debug jars,
# the same bytes when built twice and from a copy of the checkout at another path, and the
# samples that use them (shaded, modular, a Maven consumer).
#   scripts/test.sh                    # every step, in order
#   scripts/test.sh --only java        # chosen steps alone (names: see --help)
#   scripts/test.sh --help
set -euo pipefail
source "$(dirname "$0")/env.sh"

# The steps, in order: name, usual duration here (2 cores, warm caches), title. A step
# is a function step_<name> below; to add one, add its line here and its function.
steps=(
  "setup|seconds once installed|installing what the tests need (scripts/setup.sh test)"
  "format|5 s|C++ layout: every tracked .cpp and .h against .clang-format"
  "cpp|1.5 min|C++ tests"
  "asan|1 min|C++ tests with sanitizers"
  "tsan|25 s|kqueue tests and stress test with ThreadSanitizer"
  "fuzz|30 s|fuzzing (short)"
  "library|15 s (minutes on a cold zig cache)|shipped Linux library: zig for glibc 2.17, stripped, debug file beside it"
  "java|1 to 1.5 min|Java suite on the shipped Linux library (framework, then examples)"
  "cross|90 s (about 12 min on a cold zig cache)|cross-builds for arm64 Linux, FreeBSD and macOS (built and checked at compile time)"
  "qemu|30 s (about 13 min on a cold zig cache)|C++ tests on arm64 Linux under QEMU (zig, glibc 2.17)"
  "package|3 min (cross-builds cached)|native and debug jars, the file repository and the samples that use them"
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
    *) usage_error "unknown option $1 (try --help)" ;;
  esac
done
for n in "${only[@]}"; do
  [[ " ${names[*]} " == *" $n "* ]] || usage_error "unknown step $n (steps: ${names[*]})"
done
# Each header (step, scripts/env.sh) says how long the run has taken so far: "(at 95 s)"
# is a total, not a duration.

step_setup() {
  "$root/scripts/setup.sh" test
}

# Each CMake build is a preset of CMakePresets.json: configure, build, then its CMake tests.
preset() {  # name
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
  ctest --preset "$1"
}

# clang-format's own verdict, file by file: a difference fails the step and shows where.
step_format() {
  command -v clang-format >/dev/null ||
    { echo "format: clang-format is missing (scripts/setup.sh test installs it)" >&2; exit 1; }
  (cd "$root" && git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror)
}

step_cpp() {
  preset default
}

step_asan() {
  preset asan
}

step_tsan() {
  echo "the kqueue tests under ThreadSanitizer (the stress test alone takes ${OVREL_KQUEUE_STRESS_SECONDS:-3} s)"
  preset tsan
}

step_fuzz() {
  "$root/scripts/fuzz.sh" --ci
}

step_library() {
  "$root/scripts/cross-build.sh" "$host_platform"
}

step_java() {
  [ -f "$shipped_library" ] || "$root/scripts/cross-build.sh" --library-only "$host_platform"
  [ -f "$faults_library" ] || "$root/scripts/build.sh" "$(basename "${faults_library%.*}" | sed 's/^lib//')"
  # The suite loads the shipped file itself; the fault-injecting copy it also wants beside
  # it is a test build (CMake), linked in under the names the tests look for.
  OVREL_NATIVE_LIBRARY=$(stage_java_natives "$shipped_library" "$faults_library") "$root/scripts/java-test.sh"
}

step_cross() {
  for classifier in "${platforms[@]}"; do
    [ "$classifier" != "$host_platform" ] || continue
    echo "cross-compiling $classifier with zig: library, compile-time checks, kqueue tests" \
         "(minutes on a cold zig cache, seconds once cached)"
    "$root/scripts/cross-build.sh" "$classifier"
  done
}

step_qemu() {
  "$root/scripts/qemu-test.sh"
}

step_package() {
  local tested=
  [ -f "$shipped_library" ] && tested=$(sha256sum <"$shipped_library")
  "$root/scripts/package.sh"
  # The Linux jar ships the very bytes the Java suite ran on.
  if [ -n "$tested" ]; then
    python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' \
        "$(ls "$build"/dist/ovrel-transport-native-kqueue-[0-9]*-"$host_platform".jar)" \
        "META-INF/native/$(basename "$shipped_library")" | sha256sum | grep -qx "$tested" \
      || { echo "the $host_platform jar does not hold the library the Java suite ran on" >&2; exit 1; }
  fi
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
