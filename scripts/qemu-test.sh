#!/usr/bin/env bash
# Builds the C++ tests (tests/cpp: one program per layer, ovrel_<layer>_tests,
# each on the library's objects, with the fake JVM and the link-time fault
# injection) for arm64 Linux with zig, against glibc 2.17 as the shipped
# linux-aarch_64 library, and runs it under QEMU's user-mode emulation with
# Debian's arm64 C library. Both come from scripts/setup.sh test.
#
#   scripts/qemu-test.sh [gtest args...]     e.g. --gtest_repeat=3
#
# Builds into build/qemu-aarch_64/ (GoogleTest, then the project: cmake --preset
# qemu). The first run builds zig's C++ runtime and GoogleTest for arm64 (a few
# minutes); later runs rebuild only what changed.
set -euo pipefail
source "$(dirname "$0")/env.sh"

platform_fields linux-aarch_64
sysroot=/usr/aarch64-linux-gnu
dir="$build/qemu-aarch_64"
command -v qemu-aarch64 >/dev/null && [ -e "$sysroot/lib/ld-linux-aarch64.so.1" ] ||
  { echo "qemu-test: qemu-aarch64 or the arm64 C library is missing (scripts/setup.sh test installs them)" >&2; exit 1; }
mkdir -p "$dir"

# zig through the toolchain file of the arm64 Linux cross-build
# (cmake/toolchains/zig-linux-aarch_64.cmake), which also runs the programs under
# QEMU. These builds keep a zig cache apart from the shipped libraries'
# (cross-build.sh), whose runtime must only ever be built from the directory that
# script uses.
zig_cache=${OVREL_ZIG_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ovrel-zig-tests}

# GoogleTest from the sources Debian ships, built for arm64 and installed where
# the project's find_package(GTest) finds it before the machine's own.
if [ ! -f "$dir/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "qemu-test: building GoogleTest for $platform_zig_target"
  cmake -S /usr/src/googletest -B "$dir/gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/zig-linux-aarch_64.cmake" -DOVREL_ZIG_CACHE="$zig_cache" \
    -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$dir/gtest" >/dev/null
  cmake --build "$dir/gtest-build" -j 2 >/dev/null
  cmake --install "$dir/gtest-build" >/dev/null
fi

echo "qemu-test: building the C++ tests for $platform_zig_target (cmake --preset qemu)"
(cd "$root" && cmake --preset qemu -DOVREL_ZIG_CACHE="$zig_cache" >/dev/null)
targets=(ovrel_kqueue_tests ovrel_linux_tests ovrel_natives_tests ovrel_faults_tests)
(cd "$root" && cmake --build --preset qemu --target "${targets[@]}")

# Left out, each for a reason that is QEMU's or the test harness's, not the library's:
# - QEMU's user-mode layer does not translate these kernel interfaces, so the system call
#   fails or answers differently under it: the NETLINK_SOCK_DIAG family and TCP_INFO (the
#   count of connections waiting on a listener, and whether a refused connection ever
#   started, which decides sendfile's EPIPE), SO_DOMAIN and SO_PROTOCOL (which the accept
#   filters ask of a listener), SO_PEERGROUPS, IP_RECVORIGDSTADDR and its
#   control message, a truncated SCM_RIGHTS message (the descriptors that do not fit stay
#   open in the emulator), and the error of a send on a connection reset by the peer.
# - The heap sweeps count every malloc made while a window is open. Here the C++ runtime is
#   linked in statically (zig has no shared one for glibc), so the fake JVM's and GoogleTest's
#   own operator new go through the wrapped malloc too and are counted as the library's.
# - QEMU 7.2 has no epoll_pwait2 (the layer falls back to epoll_pwait), so the tests that
#   hold a sleeper just before or after that call never see it arrive.
skipped=(
  'KeventTest.ListeningSocketReportsHowManyConnectionsWait'
  'KqueueLinux.UnixDomainListenerReportsHowManyConnectionsWait'
  'LocalPeerCred.ManyGroupsAreCutAtSixteenAndARepeatedEffectiveGroupStays'
  'SocketNatives.InterruptedCallsAreRetriedUntilTheyComplete'
  'SocketNatives.RecvFromWithDestinationReportingRetriesRecvmsg'
  'SocketNatives.DestinationAddressFollowsOtherControlMessages'
  'SocketNatives.FailedOptionQueryLeavesTheDatagramQueued'
  'SocketNatives.AddressObjectsThatCannotBeBuiltGiveNull'
  'DescriptorPassing.MessagesWithoutASingleDescriptorLeaveNothingOpen'
  'BsdSendfile.GoneConnectionIsEpipe'
  'BsdSendfile.Failures'
  'AcceptFilter.KnownFiltersInstallAndReadBackWithoutTheirArgument'
  'AcceptFilter.UnixDomainListenerHandsOverAtOnce'
  'AcceptFilter.OnlyANullRecordRemovesAndNothingInstallsOverAFilter'
  'AcceptFilter.NoCapAndNothingKeptByTheProcess'
  'AcceptFilter.ListenerInheritedAcrossExecKeepsItsFilter'
  'KqueueLinux.EdgeTakenByASleeperOfTheNumbersOldQueueReachesTheNewOwner'
  'KqueueLinux.EventOfADescriptorClosedBeforeItIsHandedOutIsDropped'
  'LoadPaths/LoadFaultSweep.*'
  'Natives/NativeFaultSweep.*'
)
# One list for the four programs: gtest ignores the names a program does not have.
filter="-$(IFS=:; echo "${skipped[*]}")"
echo "qemu-test: ${#skipped[@]} tests or sweeps left out (see this script)"
for target in "${targets[@]}"; do
  tests="$dir/project/tests/cpp/$target"
  readelf -h "$tests" | grep -q 'Machine: *AArch64' || { echo "qemu-test: $tests is not an arm64 program" >&2; exit 1; }
  echo "qemu-test: running $target under qemu-aarch64"
  qemu-aarch64 -L "$sysroot" "$tests" --gtest_filter="$filter" "$@"
done
