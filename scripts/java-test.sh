#!/usr/bin/env bash
# Runs the Java suite against the JNI library, both modules of java/ (the framework,
# then the examples): unit tests, child-JVM load scenarios, the short soak, and the
# check that no test JVM printed a JNI warning under -Xcheck:jni.
# Builds the library and its fault-injecting copy (the retry tests' library) first
# unless OVREL_NATIVE_LIBRARY names one already built, with the copy beside it.
#   scripts/java-test.sh [extra maven args...]
set -euo pipefail
source "$(dirname "$0")/env.sh"

if [[ -z "${OVREL_NATIVE_LIBRARY:-}" ]]; then
  build_library_unless_named "$(basename "${faults_library%.*}" | sed 's/^lib//')"
  library=$(stage_java_natives "$library" "$faults_library")
else
  library=$OVREL_NATIVE_LIBRARY
fi

exec mvn -B -ntp -Dstyle.color=never -f "$root/java/pom.xml" verify -Dovrel.native.library="$library" \
  "$@"
