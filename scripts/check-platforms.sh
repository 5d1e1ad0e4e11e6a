#!/usr/bin/env bash
# What names the platforms besides platforms.tsv must name exactly its platforms: the
# native jars' executions in packaging/native/pom.xml (a jar and a -debug jar each) with
# their manifests, the cross-build presets of CMakePresets.json and their toolchain files.
# (The loader's list: NativeLibraryLoaderPlatformTableTest.) The default build's CMake
# tests and scripts/package.sh run it.
#   scripts/check-platforms.sh
set -euo pipefail
source "$(dirname "$0")/env.sh"
[ $# -eq 0 ] || usage_error "usage: scripts/check-platforms.sh"

python3 - "$root" "${platforms[@]}" <<'PY'
import json, os, sys, xml.etree.ElementTree as ET
root, platforms = sys.argv[1], sys.argv[2:]
problems = []
def same(what, found, expected):
    if sorted(found) != sorted(expected):
        problems.append(f"{what}: {sorted(found)}, not {sorted(expected)}")

ns = {"m": "http://maven.apache.org/POM/4.0.0"}
pom = ET.parse(os.path.join(root, "packaging/native/pom.xml"))
jars = [c + suffix for c in platforms for suffix in ("", "-debug")]
executions = pom.findall(".//m:plugin[m:artifactId='maven-jar-plugin']/m:executions/m:execution", ns)
same("packaging/native/pom.xml executions", [e.findtext("m:id", namespaces=ns) for e in executions], jars)
for e in executions:
    id = e.findtext("m:id", namespaces=ns)
    conf = e.find("m:configuration", ns)
    if conf.findtext("m:classifier", namespaces=ns) != id:
        problems.append(f"packaging/native/pom.xml: execution {id} has classifier {conf.findtext('m:classifier', namespaces=ns)}")
    if conf.findtext("m:classesDirectory", namespaces=ns) != "${native.stage}/" + id:
        problems.append(f"packaging/native/pom.xml: execution {id} takes {conf.findtext('m:classesDirectory', namespaces=ns)}")
same("packaging/native/manifests", [f[:-3] for f in os.listdir(os.path.join(root, "packaging/native/manifests"))], jars)

presets = json.load(open(os.path.join(root, "CMakePresets.json")))
zig = [p for p in presets["configurePresets"] if p["name"].startswith("zig-")]
same("CMakePresets.json zig- presets", [p["name"][4:] for p in zig], platforms)
for p in zig:
    c = p["name"][4:]
    if p.get("toolchainFile") != "${sourceDir}/cmake/toolchains/zig-%s.cmake" % c or p.get("binaryDir") != "${sourceDir}/build/cross/" + c:
        problems.append(f"CMakePresets.json: {p['name']} builds with another toolchain or elsewhere")
same("cmake/toolchains", [f[4:-6] for f in os.listdir(os.path.join(root, "cmake/toolchains"))
                          if f.startswith("zig-") and f.endswith(".cmake")], platforms)
if problems:
    sys.exit("check-platforms: not as platforms.tsv says:\n  " + "\n  ".join(problems))
print(f"check-platforms: packaging, presets and toolchains name the {len(platforms)} platforms of platforms.tsv")
PY
