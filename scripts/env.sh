# Sourced by every script: what they share.
#   root, build            the checkout and its build directory
#   platforms              every classifier of platforms.tsv, in its order
#   platform_fields C      sets platform_<field> for the classifier C from platforms.tsv
#                          (classifier zig_target system processor arch extension
#                          resource compat checks); fails for an unknown one
#   host_platform          the classifier of this machine
#   library, faults_library  the library CMake builds here (cmake --preset default), and
#                          its fault-injecting copy
#   shipped_library        the library as it ships for this machine (scripts/cross-build.sh)
#   mvn_quiet              Maven's flags for a quiet, colourless, non-interactive run
#   step TITLE             a header that says how long the script has run so far
#   usage_error MESSAGE    the message on stderr, then exit 64 (a bad command line)
#   build_library_unless_named [TARGET...]
#                          sets library to OVREL_NATIVE_LIBRARY when that names one, else
#                          builds it (and the targets given) with CMake
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export JAVA_HOME=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
build="$root/build"
platform_table="$root/platforms.tsv"

mapfile -t platforms < <(grep -v '^#' "$platform_table" | cut -f1)

platform_fields() {
  local line
  line=$(awk -F'\t' -v c="$1" '!/^#/ && $1 == c' "$platform_table")
  [ -n "$line" ] || return 1
  IFS=$'\t' read -r platform_classifier platform_zig_target platform_system platform_processor \
    platform_arch platform_extension platform_resource platform_compat platform_checks <<<"$line"
}

host_platform=$(awk -F'\t' -v s="$(uname -s)" -v p="$(uname -m | sed 's/^amd64$/x86_64/; s/^arm64$/aarch64/')" \
  '!/^#/ && $3 == s && $4 == p {print $1}' "$platform_table")
if [ -n "$host_platform" ]; then
  platform_fields "$host_platform"
  host_resource=$platform_resource
  # CMake names the library after the platform (CMakeLists.txt): the resource name.
  library="$build/$host_resource"
  library_target=${host_resource%."$platform_extension"}
  library_target=${library_target#lib}
  faults_library="$build/${host_resource%."$platform_extension"}_faults.$platform_extension"
  # The library that ships (scripts/cross-build.sh: zig, oldest C library, stripped).
  shipped_library="$build/cross/$host_platform/$host_resource"
fi

# The Java modules: what ships, and the demo and soak built on it.
java_framework="$root/java/framework"
java_examples="$root/java/examples"
# Runs a class of the examples with the classes Maven compiled (no jars needed).
examples_classpath="$java_examples/target/classes:$java_framework/target/classes"

mvn_quiet=(-B -q -ntp -Dstyle.color=never)

script_start=$(date +%s)
step() { echo; echo "=== $* (at $(( $(date +%s) - script_start )) s)"; }

usage_error() {
  echo "$(basename "$0" .sh): $*" >&2
  exit 64
}

build_library_unless_named() {
  if [[ -n "${OVREL_NATIVE_LIBRARY:-}" ]]; then
    library="$OVREL_NATIVE_LIBRARY"
    return
  fi
  [ -n "$host_platform" ] || { echo "no platform of platforms.tsv is $(uname -sm): name a library in OVREL_NATIVE_LIBRARY" >&2; exit 1; }
  local targets=(--target "$library_target")
  for t in "$@"; do targets+=(--target "$t"); done
  (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default "${targets[@]}")
}

# The Java suite loads the library named to it, and finds its fault-injecting copy
# beside it under two names: the library's own with _faults, and the x86-64 name an
# older test still spells out. A directory of links gives it all three.
stage_java_natives() {  # library, fault-injecting copy; prints the path to hand the suite
  local dir="$build/java-native" name
  name=$(basename "$1")
  rm -rf "$dir" && mkdir -p "$dir"
  ln -s "$1" "$dir/$name"
  ln -s "$2" "$dir/${name%.*}_faults.${name##*.}"
  [ -e "$dir/libovrel_transport_native_kqueue_x86_64_faults.so" ] ||
    ln -s "$2" "$dir/libovrel_transport_native_kqueue_x86_64_faults.so"
  echo "$dir/$name"
}
