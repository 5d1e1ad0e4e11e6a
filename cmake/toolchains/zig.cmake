# Cross-builds with zig for the platform OVREL_PLATFORM of platforms.tsv (the
# zig-<classifier>.cmake files name it): its target, against that platform's
# own headers and C library stubs.
#
# zig builds each target's C and C++ runtime once and caches it, and the debug
# information of the runtime records the directory zig ran in: scripts/cross-build.sh
# has zig build it from / before CMake runs, so that it is the same whichever
# checkout built it first. OVREL_ZIG_CACHE (default ~/.cache/ovrel-zig) is kept
# for these builds alone.
include(${CMAKE_CURRENT_LIST_DIR}/../platforms.cmake)
ovrel_platform(${OVREL_PLATFORM})

set(CMAKE_SYSTEM_NAME ${OVREL_PLATFORM_SYSTEM})
set(CMAKE_SYSTEM_PROCESSOR ${OVREL_PLATFORM_PROCESSOR})

if(NOT OVREL_ZIG_CACHE)
  if(DEFINED ENV{OVREL_ZIG_CACHE})
    set(OVREL_ZIG_CACHE $ENV{OVREL_ZIG_CACHE})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(OVREL_ZIG_CACHE $ENV{XDG_CACHE_HOME}/ovrel-zig)
  else()
    set(OVREL_ZIG_CACHE $ENV{HOME}/.cache/ovrel-zig)
  endif()
endif()
set(OVREL_ZIG_CACHE ${OVREL_ZIG_CACHE} CACHE PATH "zig's cache for these builds")
# Passed on to the compiler checks' own projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVREL_PLATFORM OVREL_ZIG_CACHE)

set(_zig ${CMAKE_CURRENT_LIST_DIR}/zig)
set(CMAKE_C_COMPILER ${_zig} ${OVREL_ZIG_CACHE} cc -target ${OVREL_PLATFORM_ZIG_TARGET})
set(CMAKE_CXX_COMPILER ${_zig} ${OVREL_ZIG_CACHE} c++ -target ${OVREL_PLATFORM_ZIG_TARGET})
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-ranlib CACHE FILEPATH "")

# An arm64 Linux program runs here under QEMU's user-mode emulation, with
# Debian's arm64 C library (scripts/setup.sh test installs both).
if(OVREL_PLATFORM STREQUAL "linux-aarch_64")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
endif()

# Nothing of the build machine's own libraries or packages belongs in these builds,
# except GoogleTest built for the target, which CMAKE_PREFIX_PATH names.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
