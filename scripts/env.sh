# Sourced by the scripts: one place for the paths they share.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export JAVA_HOME=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
build="$root/build"
library="$build/libovrel_transport_native_kqueue_x86_64.so"
faults_library="$build/libovrel_transport_native_kqueue_x86_64_faults.so"
# The Java modules: what ships, and the demo and soak built on it.
java_framework="$root/java/framework"
java_examples="$root/java/examples"
# Runs a class of the examples with the classes Maven compiled (no jars needed).
examples_classpath="$java_examples/target/classes:$java_framework/target/classes"
# The Linux library that ships (scripts/cross-build.sh linux-x86_64: zig, glibc 2.17, stripped).
shipped_library="$build/cross/linux-x86_64/libovrel_transport_native_kqueue_linux_x86_64.so"
