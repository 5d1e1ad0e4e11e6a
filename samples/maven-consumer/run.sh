#!/usr/bin/env bash
# Builds and runs this consumer project against the file repository scripts/package.sh
# deployed to, with a Maven local repository of its own under the build directory: the
# transport's artifacts can only come from that file repository (plugins still come from
# Maven Central). The run must load the library from the native jar os-maven-plugin
# chose, echo, and print no JNI warning.
#   samples/maven-consumer/run.sh [REPOSITORY_DIR]    (default: build/repo)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/env.sh"
repo=${1:-$build/repo}
case $repo in /*) ;; *) repo="$PWD/$repo" ;; esac
if [ ! -f "$repo/io/ovrel/ovrel-transport-native-kqueue-bom/maven-metadata.xml" ] \
   && ! ls "$repo"/io/ovrel/ovrel-transport-native-kqueue-bom/*/ >/dev/null 2>&1; then
  echo "maven-consumer: no repository at $repo: run scripts/package.sh first" >&2
  exit 1
fi
local_repo="$build/maven-consumer-m2"
# The transport's own artifacts are fetched afresh each run; Central's plugins stay cached.
rm -rf "$local_repo/io/ovrel"
out="$build/maven-consumer.out"
echo "maven-consumer: resolving from $repo (local repository $local_repo)"
mvn "${mvn_quiet[@]}" -f "$here/pom.xml" -Dmaven.repo.local="$local_repo" \
  -Dovrel.repository="file://$repo" package exec:exec >"$out" 2>&1 \
  || { cat "$out" >&2; echo "maven-consumer: the build or the run failed" >&2; exit 1; }
if grep -q "WARNING in native method" "$out"; then
  cat "$out" >&2; echo "maven-consumer: -Xcheck:jni reported a warning" >&2; exit 1
fi
grep -q "^library=resource META-INF/native/$host_resource" "$out" \
  && grep -q '^echo.result=ok$' "$out" \
  || { cat "$out" >&2; echo "maven-consumer: not loaded from the native jar, or no echo" >&2; exit 1; }
echo "maven-consumer: $(grep '^echo.messages=' "$out"), echo.result=ok"
