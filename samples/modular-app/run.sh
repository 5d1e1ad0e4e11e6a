#!/usr/bin/env bash
# Compiles this modular application against the jars of scripts/package.sh and runs it
# on the module path, under -Xcheck:jni, with native access granted to the framework's
# module (the one that loads the library and declares the natives):
#   java --module-path APP:FRAMEWORK:EXAMPLES:NATIVE \
#        --enable-native-access=io.ovrel.transport.kqueue -m sample.modular/sample.modular.ModularEcho
# It must load the library from the native jar (a named module) and echo; a JNI warning
# fails it.
#   samples/modular-app/run.sh [DIST_DIR]    (default: build/dist)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/env.sh"
dist=${1:-$build/dist}
framework=$(ls "$dist"/ovrel-transport-native-kqueue-java-*.jar 2>/dev/null || true)
examples=$(ls "$dist"/ovrel-transport-native-kqueue-examples-*.jar 2>/dev/null || true)
natives=$(ls "$dist"/ovrel-transport-native-kqueue-*-"$host_platform".jar 2>/dev/null || true)
if [ -z "$framework" ] || [ -z "$examples" ] || [ -z "$natives" ]; then
  echo "modular-app: no jars in $dist: run scripts/package.sh first" >&2
  exit 1
fi
out="$build/modular-app"
rm -rf "$out" && mkdir -p "$out/classes"
modules="$framework:$examples:$natives"

"$JAVA_HOME/bin/javac" -d "$out/classes" --module-path "$framework:$examples" \
  --module-source-path "$here/src" --module sample.modular
# Also on a JDK 24 or later where one is installed (it warns about a restricted call
# unless native access is granted): the flag must be all it takes.
jdks=("$JAVA_HOME")
newer=${OVREL_NATIVE_ACCESS_JDK:-/usr/lib/jvm/temurin-25-jdk-amd64}
[ -x "$newer/bin/java" ] && jdks+=("$newer")
for jdk in "${jdks[@]}"; do
  "$jdk/bin/java" -Xcheck:jni --enable-native-access=io.ovrel.transport.kqueue \
    --module-path "$out/classes:$modules" -m sample.modular/sample.modular.ModularEcho >"$out/run.out" 2>&1 \
    || { cat "$out/run.out" >&2; echo "modular-app: the run on $jdk failed" >&2; exit 1; }
  if grep -q "WARNING" "$out/run.out"; then
    cat "$out/run.out" >&2; echo "modular-app: the JVM of $jdk printed a warning" >&2; exit 1
  fi
  grep -q '^module=io.ovrel.transport.kqueue$' "$out/run.out" \
    && grep -q "^library=resource META-INF/native/$host_resource" "$out/run.out" \
    && grep -q '^echo.result=ok$' "$out/run.out" \
    || { cat "$out/run.out" >&2; echo "modular-app: not loaded from the native module, or no echo" >&2; exit 1; }
  echo "modular-app: on the module path, $("$jdk/bin/java" -version 2>&1 | head -1):" \
       "$(grep '^echo.messages=' "$out/run.out"), echo.result=ok"
done
