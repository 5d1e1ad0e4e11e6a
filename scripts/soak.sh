#!/usr/bin/env bash
# The long soak and load run of the natives on loopback (io.ovrel.soak.EchoSoak):
# 1000 echo connections with random message sizes, half-closes and resets, every
# byte checked, then a wake-up storm; fails on any lost, garbled or duplicated byte,
# a lost wake-up, a leaked descriptor, resident memory that keeps growing, or an ending
# the server saw as something else (a reset that reads as an end of stream).
#   scripts/soak.sh                       # 10 million messages
#   scripts/soak.sh --messages 1000000 --seed 7 --storm-rounds 20000
# Builds the library first unless OVREL_NATIVE_LIBRARY names one already built.
set -euo pipefail
source "$(dirname "$0")/env.sh"

build_library_unless_named
mvn "${mvn_quiet[@]}" -f "$root/java/pom.xml" compile

echo "soak: running (10 million messages take about 9 minutes; the results come at the end)"

# A fixed, pre-touched heap: resident memory then moves only with what the run leaks.
exec "$JAVA_HOME/bin/java" -Xcheck:jni -Xms96m -Xmx96m -XX:+AlwaysPreTouch \
  --enable-native-access=ALL-UNNAMED -cp "$examples_classpath" \
  io.ovrel.soak.EchoSoak "$library" --messages 10000000 --storm-rounds 20000 "$@"
