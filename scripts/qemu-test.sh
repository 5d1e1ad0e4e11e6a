#!/usr/bin/env bash
# Builds the C++ test suite (build/tests/cpp's ovrel_cpp_tests: every
# *_test.cpp on the library's objects, with the fake JVM and the link-time
# fault injection) for arm64 Linux with zig, against glibc 2.17 as the shipped
# linux-aarch_64 library, and runs it under QEMU's user-mode emulation with
# Debian's arm64 C library. Both come from scripts/setup.sh test.
#
#   scripts/qemu-test.sh [gtest args...]     e.g. --gtest_repeat=3
#
# Builds into build/qemu-aarch_64/. The first run builds zig's C++ runtime and
# GoogleTest for arm64 (a few minutes); later runs rebuild only what changed.
set -euo pipefail
source "$(dirname "$0")/env.sh"

target=aarch64-linux-gnu.2.17
sysroot=/usr/aarch64-linux-gnu
dir="$build/qemu-aarch_64"
command -v qemu-aarch64 >/dev/null && [ -e "$sysroot/lib/ld-linux-aarch64.so.1" ] ||
  { echo "qemu-test: qemu-aarch64 or the arm64 C library is missing (scripts/setup.sh test installs them)" >&2; exit 1; }
mkdir -p "$dir/bin"

# CMake takes a compiler as one program: zig's, behind small wrappers. These
# builds keep a zig cache apart from the shipped libraries' (cross-build.sh),
# whose runtime must only ever be built from the directory that script uses.
export ZIG_GLOBAL_CACHE_DIR=${OVREL_ZIG_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ovrel-zig-tests}
for tool in cc c++ ar ranlib; do
  case $tool in cc|c++) args="$tool -target $target" ;; *) args=$tool ;; esac
  printf '#!/bin/sh\nexec python3 -m ziglang %s "$@"\n' "$args" >"$dir/bin/zig-$tool"
  chmod +x "$dir/bin/zig-$tool"
done
cat >"$dir/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER $dir/bin/zig-cc)
set(CMAKE_CXX_COMPILER $dir/bin/zig-c++)
set(CMAKE_AR $dir/bin/zig-ar)
set(CMAKE_RANLIB $dir/bin/zig-ranlib)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;$sysroot)
EOF
cmake_flags=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo)

# GoogleTest from the sources Debian ships, built for arm64 and installed where
# the project's find_package(GTest) finds it before the machine's own.
if [ ! -f "$dir/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "qemu-test: building GoogleTest for $target"
  cmake -S /usr/src/googletest -B "$dir/gtest-build" "${cmake_flags[@]}" -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$dir/gtest" >/dev/null
  cmake --build "$dir/gtest-build" -j 2 >/dev/null
  cmake --install "$dir/gtest-build" >/dev/null
fi

echo "qemu-test: building the C++ tests for $target"
cmake -S "$root" -B "$dir/project" "${cmake_flags[@]}" -DCMAKE_PREFIX_PATH="$dir/gtest" \
  -DJAVA_HOME="$JAVA_HOME" >/dev/null
cmake --build "$dir/project" -j 2 --target ovrel_cpp_tests
tests="$dir/project/tests/cpp/ovrel_cpp_tests"
readelf -h "$tests" | grep -q 'Machine: *AArch64' || { echo "qemu-test: $tests is not an arm64 program" >&2; exit 1; }

# Left out, each for a reason that is QEMU's or the test harness's, not the library's:
# - QEMU's user-mode layer does not translate these kernel interfaces, so the system call
#   fails or answers differently under it: the NETLINK_SOCK_DIAG family and TCP_INFO (the
#   count of connections waiting on a listener), SO_PEERGROUPS, IP_RECVORIGDSTADDR and its
#   control message, a truncated SCM_RIGHTS message (the descriptors that do not fit stay
#   open in the emulator), and the error of a send on a connection reset by the peer.
# - The heap sweeps count every malloc made while a window is open. Here the C++ runtime is
#   linked in statically (zig has no shared one for glibc), so the fake JVM's and GoogleTest's
#   own operator new go through the wrapped malloc too and are counted as the library's.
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
  'LoadPaths/LoadFaultSweep.*'
  'Natives/NativeFaultSweep.*'
)
filter="-$(IFS=:; echo "${skipped[*]}")"
echo "qemu-test: running $(basename "$tests") under qemu-aarch64 (${#skipped[@]} tests or sweeps left out; see this script)"
qemu-aarch64 -L "$sysroot" "$tests" --gtest_filter="$filter" "$@"
