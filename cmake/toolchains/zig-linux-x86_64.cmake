# The linux-x86_64 cross-build (see zig.cmake and platforms.tsv).
set(OVREL_PLATFORM linux-x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
