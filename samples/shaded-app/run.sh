#!/usr/bin/env bash
# Builds this sample three times with the real shade plugin, under three package
# prefixes (com.mylib.shaded has "lib" inside it), and runs it under -Xcheck:jni:
#   1. java -jar on the app.shaded uber-jar: the loader finds the renamed library inside
#      the jar, extracts it and the echo runs;
#   2. the same on JDK 25 when /usr/lib/jvm/temurin-25-jdk-amd64 is there: the jar's
#      Enable-Native-Access manifest entry keeps the restricted-method warning away;
#   3. one JVM with four copies side by side (the unshaded jars and the three uber-jars),
#      each loading its own library file, echoing at the same time.
# Needs the jars of scripts/package.sh (installed in the local Maven repository too).
#   samples/shaded-app/run.sh [DIST_DIR]    (default: build/dist)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/env.sh"
dist=${1:-$build/dist}
java="$JAVA_HOME/bin/java"
# The native jar of this machine's platform (platforms.tsv), whatever the POM's default.
mvn_flags=("${mvn_quiet[@]}" -f "$here/pom.xml" -Dnative.classifier="$host_platform")
warning="WARNING in native method"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

stand_ins=$(ls "$dist"/ovrel-transport-native-kqueue-java-*.jar 2>/dev/null || true)
examples=$(ls "$dist"/ovrel-transport-native-kqueue-examples-*.jar 2>/dev/null || true)
native_jar=$(ls "$dist"/ovrel-transport-native-kqueue-*-"$host_platform".jar 2>/dev/null || true)
if [ -z "$stand_ins" ] || [ -z "$native_jar" ]; then
  echo "shaded-app: no jars in $dist: run scripts/package.sh first" >&2
  exit 1
fi

echo "shaded-app: building the app.shaded, other.copy and com.mylib.shaded uber-jars with maven-shade-plugin"
mvn "${mvn_flags[@]}" package -Dshade.prefix=app.shaded -Dshade.filePrefix=app_shaded
mvn "${mvn_flags[@]}" package -Dshade.prefix=other.copy -Dshade.filePrefix=other_copy
mvn "${mvn_flags[@]}" package -Dshade.prefix=com.mylib.shaded -Dshade.filePrefix=com_mylib_shaded
jar_a="$here/target/shaded-app-app_shaded.jar"
jar_b="$here/target/shaded-app-other_copy.jar"
jar_c="$here/target/shaded-app-com_mylib_shaded.jar"

check_output() {  # name, file: fails on a JNI warning
  if grep -q "$warning" "$2"; then
    cat "$2" >&2
    echo "shaded-app: $1: -Xcheck:jni reported a warning" >&2
    exit 1
  fi
}

# A plain `java -jar`, from a directory that holds nothing else: everything comes from the jar.
(cd "$work" && "$java" -Xcheck:jni -jar "$jar_a") >"$work/jar.out" 2>&1 || {
  cat "$work/jar.out" >&2; echo "shaded-app: java -jar failed" >&2; exit 1; }
check_output "java -jar" "$work/jar.out"
grep -q "^library=resource META-INF/native/libapp_shaded_${host_resource#lib}" "$work/jar.out" \
  && grep -q '^echo.result=ok$' "$work/jar.out" || {
  cat "$work/jar.out" >&2; echo "shaded-app: the uber-jar did not load its renamed library and echo" >&2; exit 1; }
echo "shaded-app: java -jar $(basename "$jar_a"): $(grep '^echo.messages=' "$work/jar.out"), echo.result=ok"

# JDK 24 and later print a restricted-method warning for System.load unless native access
# was granted; the manifest grants it, no flag is passed.
jdk25=/usr/lib/jvm/temurin-25-jdk-amd64
if [ -x "$jdk25/bin/java" ]; then
  (cd "$work" && "$jdk25/bin/java" -Xcheck:jni -jar "$jar_a") >"$work/jar25.out" 2>&1 || {
    cat "$work/jar25.out" >&2; echo "shaded-app: java -jar on JDK 25 failed" >&2; exit 1; }
  check_output "java -jar on JDK 25" "$work/jar25.out"
  if grep -q "WARNING: A restricted method" "$work/jar25.out" || ! grep -q '^echo.result=ok$' "$work/jar25.out"; then
    cat "$work/jar25.out" >&2
    echo "shaded-app: JDK 25: the manifest's Enable-Native-Access did not keep the warning away" >&2
    exit 1
  fi
  echo "shaded-app: java -jar on JDK 25: no restricted-method warning (Enable-Native-Access in the manifest)"
else
  echo "shaded-app: $jdk25 is not installed: the JDK 25 run is skipped"
fi

"$java" -Xcheck:jni -cp "$here/target/classes" sample.SideBySide \
  --copy unshaded lib io.ovrel.demo.Demo "$stand_ins:$examples:$native_jar" \
  --copy app.shaded libapp_shaded_ sample.EchoApp "$jar_a" \
  --copy other.copy libother_copy_ sample.EchoApp "$jar_b" \
  --copy com.mylib.shaded libcom_mylib_shaded_ sample.EchoApp "$jar_c" >"$work/side.out" 2>&1 || {
  cat "$work/side.out" >&2; echo "shaded-app: the copies side by side failed" >&2; exit 1; }
check_output "side by side" "$work/side.out"
sed 's/^/shaded-app: /' "$work/side.out"
