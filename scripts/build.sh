#!/usr/bin/env bash
# Builds the library, its fault-injecting test copy and the C++ tests (cmake --preset
# default, into build/).
#   scripts/build.sh [ninja target...]
set -euo pipefail
source "$(dirname "$0")/env.sh"
for arg in "$@"; do
  case $arg in -*) usage_error "usage: scripts/build.sh [ninja target...]" ;; esac
done
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default "${targets[@]}"
