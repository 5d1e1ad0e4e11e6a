#!/usr/bin/env bash
# Builds what a Java user takes as a dependency, into one directory:
#   ovrel-transport-native-kqueue-java-<version>.jar          the framework stand-ins
#   ovrel-transport-native-kqueue-<version>-<classifier>.jar  one native jar per platform
#     of platforms.tsv, each library built with zig (scripts/cross-build.sh) and stripped
#   ovrel-transport-native-kqueue-<version>-<classifier>-debug.jar  its debug information
#   ovrel-transport-native-kqueue-examples-<version>.jar      the demo and the soak
#   more/  the classes' sources and javadoc jars, and the suite's test support
#   <jar>.sha256 beside each jar (sha256sum's format: "sha256sum -c" checks it)
# The jars are built twice and must come out byte for byte the same, the native jars once
# more from a copy of the checkout at another path, which must give the same bytes too,
# and each jar names its module. Everything, with the POMs and the BOM
# (ovrel-transport-native-kqueue-bom), is deployed to the file repository <build dir>/repo,
# from which samples/maven-consumer resolves, and installed into the local Maven
# repository (for samples/shaded-app).
#
#   scripts/package.sh [--outdir DIR] [--build-dir DIR] [--allow-missing CLASSIFIER[,...]]
#
# --outdir         where the jars go (default: <build dir>/dist)
# --build-dir      where the libraries are built (<dir>/cross/<classifier>), staged and
#                  built again from a copy of the checkout (<dir>/repro) (default: build)
# --allow-missing  platforms whose cross-built library may be absent; they then get no
#                  jar and a line saying so. Any other missing library fails the script.
set -euo pipefail
source "$(dirname "$0")/env.sh"

usage() { sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"; }

build_dir=$build
outdir=
allowed=()
while [ $# -gt 0 ]; do
  case $1 in
    --outdir) outdir=${2:?--outdir needs a directory}; shift 2 ;;
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift 2 ;;
    --allow-missing) IFS=, read -r -a more <<<"${2:?--allow-missing needs a classifier list}"
                     allowed+=("${more[@]}"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage_error "unknown option $1 (try --help)" ;;
  esac
done
case $build_dir in /*) ;; *) build_dir="$PWD/$build_dir" ;; esac
outdir=${outdir:-$build_dir/dist}
case $outdir in /*) ;; *) outdir="$PWD/$outdir" ;; esac

classifiers=("${platforms[@]}")
for c in "${allowed[@]}"; do
  [[ " ${classifiers[*]} " == *" $c "* ]] || usage_error "--allow-missing: unknown classifier $c"
done
# The native jars' build writes out one execution per jar: it must build the table's.
"$root/scripts/check-platforms.sh"
is_allowed() { [[ " ${allowed[*]} " == *" $1 "* ]]; }

mvn_flags=("${mvn_quiet[@]}")
stage="$build_dir/native-stage"
rm -rf "$stage"
mkdir -p "$stage" "$outdir"
rm -f "$outdir"/*.jar "$outdir"/*.jar.sha256
rm -rf "$outdir/more"

# The file name inside each jar (platforms.tsv): the loader looks for exactly this one, and
# cross-build.sh gives the library that name.
resource_name() {
  platform_fields "$1" && echo "$platform_resource"
}

# Builds every platform's library from the checkout $1 into $2/cross/<classifier> and
# stages it in $3/<classifier>/META-INF/native/, its debug information (ELF: <name>.debug;
# Mach-O: the <name>.dSYM bundle) in $3/<classifier>-debug/META-INF/native/.
# Fills "missing" with the allowed classifiers that failed to build.
build_natives() {  # checkout, build directory, stage directory
  local checkout=$1 dir=$2 stage_dir=$3 c out lib name
  rm -rf "$stage_dir" && mkdir -p "$stage_dir"
  missing=()
  for c in "${classifiers[@]}"; do
    out="$dir/cross/$c"
    name=$(resource_name "$c")
    lib="$out/$name"
    echo "package: building $c with zig in $checkout (a cold zig cache takes minutes)"
    if ! bash "$checkout/scripts/cross-build.sh" --library-only "$c" "$out" >"$dir/cross-$c.log" 2>&1; then
      is_allowed "$c" || { cat "$dir/cross-$c.log" >&2; echo "package: cross-build of $c failed" >&2; exit 1; }
      # A library left by a build that failed its checks is not shipped.
      echo "package: cross-build of $c failed (log: $dir/cross-$c.log)"
      rm -rf "$lib" "$lib.debug" "$lib.dSYM"
    fi
    if [ -f "$lib" ]; then
      mkdir -p "$stage_dir/$c/META-INF/native" "$stage_dir/$c-debug/META-INF/native"
      cp "$lib" "$stage_dir/$c/META-INF/native/"
      if [ -d "$lib.dSYM" ]; then cp -R "$lib.dSYM" "$stage_dir/$c-debug/META-INF/native/"
      else cp "$lib.debug" "$stage_dir/$c-debug/META-INF/native/"; fi
    elif is_allowed "$c"; then
      echo "package: $c: no library built; allowed by --allow-missing, so no jar for it"
      missing+=("$c")
    else
      echo "package: $c: no library at $lib (pass --allow-missing $c to package without it)" >&2
      exit 1
    fi
  done
}

build_natives "$root" "$build_dir" "$stage"

# Both builds write their jars fresh; the copies in $outdir are the first build's. The
# first also deploys everything to the file repository $repo (and, through the install
# phase, the local Maven repository): the parent POM, the classes jar with its sources
# and javadoc, the examples, the native jars and the BOM.
# The Java modules build in a directory of their own: java/*/target belongs to the test runs.
repo="$build_dir/repo"
java_target="$build_dir/java-package"
build_jars() {  # destination directory, goal (deploy or package)
  local goal=$2 deploy_to=()
  [ "$goal" = deploy ] && deploy_to=(-DaltDeploymentRepository="build::file://$repo")
  rm -rf "$java_target"
  mvn "${mvn_flags[@]}" -f "$root/java/pom.xml" "$goal" -DskipTests -Dovrel.build.root="$java_target" "${deploy_to[@]}"
  # Only the main jars go to $outdir; sources and javadoc are compared there beside them.
  mkdir -p "$1/more"
  for jar in "$java_target"/*/ovrel-transport-native-kqueue-*.jar; do
    case $jar in
      *-relocated.jar) ;;
      *-tests.jar|*-sources.jar|*-javadoc.jar) cp "$jar" "$1/more/" ;;
      *) cp "$jar" "$1/" ;;
    esac
  done
  rm -rf "$root/packaging/native/target"
  mvn "${mvn_flags[@]}" -f "$root/packaging/native/pom.xml" "$goal" -Dnative.stage="$stage" "${deploy_to[@]}"
  cp "$root"/packaging/native/target/ovrel-transport-native-kqueue-*-*.jar "$1/"
  mvn "${mvn_flags[@]}" -f "$root/packaging/bom/pom.xml" "$goal" "${deploy_to[@]}"
}

# Every jar a user can get names its module, so that it works on the module path.
check_module_names() {  # directory of jars
  for jar in "$1"/*.jar "$1"/more/*.jar; do
    case $jar in *-sources.jar|*-javadoc.jar|*-tests.jar) continue ;; esac
    "$JAVA_HOME/bin/jar" --describe-module --file "$jar" >"$build_dir/describe-module.txt" 2>&1 \
      && grep -q '^io\.ovrel\.transport\.kqueue[a-z0-9_.]*@' "$build_dir/describe-module.txt" \
      || { cat "$build_dir/describe-module.txt" >&2
           echo "package: $(basename "$jar") has no usable module name" >&2; exit 1; }
  done
}

echo "package: building the jars, deploying them to $repo"
rm -rf "$repo"
build_jars "$outdir" deploy
echo "package: building them again, to check they come out the same"
again="$build_dir/dist-again"
rm -rf "$again" && mkdir -p "$again"
build_jars "$again" package
for jar in "$outdir"/*.jar "$outdir"/more/*.jar; do
  if ! cmp -s "$jar" "$again/${jar#"$outdir"/}"; then
    echo "package: ${jar#"$outdir"/} differs between two builds of the same inputs" >&2
    exit 1
  fi
done
[ "$(cd "$again" && find . -name '*.jar' | sort)" = "$(cd "$outdir" && find . -name '*.jar' | sort)" ] \
  || { echo "package: the second build made a different set of jars" >&2; exit 1; }
rm -rf "$again"
check_module_names "$outdir"

# The native jars once more, from a copy of the checkout at another path: no byte of them
# may depend on where the sources were. The copy holds the files git knows of, as they are
# in the work tree, so uncommitted changes are in both builds.
shipped_missing=("${missing[@]}")
repro="$build_dir/repro"
copy="$repro/checkout-at-another-path"
echo "package: building the native jars again from a copy of the checkout ($copy)"
rm -rf "$repro" && mkdir -p "$copy"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
     tar --null -T - -cf -) | tar -C "$copy" -xf -
else
  (cd "$root" && tar --exclude='./build*' --exclude='*/target' -cf - .) | tar -C "$copy" -xf -
fi
build_natives "$copy" "$repro" "$repro/stage"
[ "${missing[*]}" = "${shipped_missing[*]}" ] \
  || { echo "package: the copy built a different set of platforms (missing: ${missing[*]})" >&2; exit 1; }
mvn "${mvn_flags[@]}" -f "$copy/packaging/native/pom.xml" package -Dnative.stage="$repro/stage"
copied=("$copy"/packaging/native/target/ovrel-transport-native-kqueue-*-*.jar)
for jar in "${copied[@]}"; do
  name=$(basename "$jar")
  if ! cmp -s "$jar" "$outdir/$name"; then
    echo "package: $name differs when built from $copy instead of $root" >&2
    exit 1
  fi
done
[ ${#copied[@]} = "$(ls "$outdir"/ovrel-transport-native-kqueue-[0-9]*-*.jar | wc -l)" ] \
  || { echo "package: the copy made a different set of native jars" >&2; exit 1; }
# Nor may a byte of them name either checkout or a zig cache (zig's own, or the one
# cross-build.sh keeps).
python3 - "$root" "$copy" "${XDG_CACHE_HOME:-$HOME/.cache}" "$outdir"/ovrel-transport-native-kqueue-[0-9]*-*.jar <<'PY'
import sys, zipfile
root, copy, cache = sys.argv[1:4]
paths = [p.encode() for p in (root, copy, cache + "/zig", cache + "/ovrel-zig")]
bad = [f"{jar.rsplit('/', 1)[-1]}: {name} holds {p.decode()}"
       for jar in sys.argv[4:] for name in zipfile.ZipFile(jar).namelist()
       for p in paths if p in zipfile.ZipFile(jar).read(name)]
if bad:
    sys.exit("package: a build path in a native jar:\n  " + "\n  ".join(bad))
PY
rm -rf "$repro"

# Each native jar holds its platform's library under the name the loader looks for, and nothing
# else of ours; its debug jar the debug information under the library's name.
for dir in "$stage"/*/; do
  c=$(basename "$dir")
  jar=$(ls "$outdir"/ovrel-transport-native-kqueue-*-"$c".jar)
  listed=$("$JAVA_HOME/bin/jar" tf "$jar" | grep '^META-INF/native/.' | grep -v '/$' || true)
  case $c in
    *-debug) name=$(resource_name "${c%-debug}")
             case $name in
               *.dylib) expected="META-INF/native/$name.dSYM/Contents/Info.plist
META-INF/native/$name.dSYM/Contents/Resources/DWARF/$name" ;;
               *) expected="META-INF/native/$name.debug" ;;
             esac ;;
    *) expected="META-INF/native/$(resource_name "$c")" ;;
  esac
  [ "$(LC_ALL=C sort <<<"$listed")" = "$expected" ] \
    || { echo "package: $(basename "$jar") holds '$listed', not $expected" >&2; exit 1; }
done

(cd "$outdir" && for jar in *.jar more/*.jar; do sha256sum "$jar" >"$jar.sha256"; done)
echo "package: reproducible; in $outdir:"
(cd "$outdir" && for jar in *.jar more/*.jar; do echo "  $jar  $(cut -c1-16 "$jar.sha256")..."; done)
echo "package: deployed to $repo"
[ ${#missing[@]} -eq 0 ] || echo "package: no jar for ${missing[*]} (allowed)"
