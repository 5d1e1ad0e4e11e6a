# The library as it ships, built with zig for one platform of platforms.tsv
# (cmake/toolchains/zig-<classifier>.cmake), and the checks of what was linked
# as CMake tests (ctest --preset zig-<classifier>): its exports and needs
# (scripts/check-library.sh), and a compile-time check that has to fail. The
# platform's own compile-time checks are compiled with it; where the kqueue
# conformance tests cannot run (FreeBSD, macOS) they are compiled and linked.
#
# Writes ${CMAKE_BINARY_DIR}/<resource>, stripped, and its debug information:
# ELF <resource>.debug beside it, found through the build id and debug link;
# Mach-O: scripts/cross-build.sh makes the dSYM bundle from full/<resource>.
# Neither holds a path of the machine that built it, so checkouts at different
# paths give the same bytes.

if(NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "OVREL_SHIP builds with zig: use a zig-<classifier> preset")
endif()

# The debug information names sources relative to the checkout, and the JDK's
# and zig's headers under fixed names, so it is the same wherever the checkout,
# the JDK or zig sit; the compilation directory is "." for the same reason.
execute_process(COMMAND python3 -m ziglang env OUTPUT_VARIABLE _zig_env)
string(REGEX MATCH "\\.lib_dir = \"([^\"]*)\"" _ ${_zig_env})
set(OVREL_ZIG_LIB ${CMAKE_MATCH_1})
if(NOT OVREL_ZIG_LIB)
  message(FATAL_ERROR "cannot find zig's lib directory (python3 -m ziglang env)")
endif()
# -O2 -g are compile options, not the build type's flags, which CMake also puts
# on every link: zig builds a runtime variant per optimisation it is linked
# with, and the one cross-build.sh builds from / is the plain one.
set(OVREL_SHIP_FLAGS -O2 -g -ffunction-sections -fdata-sections
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${JAVA_HOME}=/jdk
  -ffile-prefix-map=${OVREL_ZIG_LIB}=/zig -fdebug-compilation-dir=.)
target_compile_options(ovrel_objs PRIVATE ${OVREL_SHIP_FLAGS})

if(OVREL_PLATFORM_EXTENSION STREQUAL "dylib")
  # zig's linker takes -shared, and none of the flags CMake adds for Apple's.
  set(CMAKE_SHARED_LIBRARY_CREATE_CXX_FLAGS "-shared")
  set(CMAKE_CXX_LINK_FLAGS "")
endif()

add_library(${OVREL_LIBRARY} SHARED $<TARGET_OBJECTS:ovrel_objs>)
set_target_properties(${OVREL_LIBRARY} PROPERTIES NO_SONAME ON)
set(OVREL_SHIPPED ${CMAKE_BINARY_DIR}/${OVREL_PLATFORM_RESOURCE})
set(OVREL_FULL ${CMAKE_BINARY_DIR}/full/${OVREL_PLATFORM_RESOURCE})

if(OVREL_PLATFORM_EXTENSION STREQUAL "dylib")
  # zig links its own libc++ in statically here too, so only libSystem is
  # needed. The install name is the file's own, wherever it was built. The
  # debug map of a link names the object files with their paths and times;
  # the shipped file is linked with -S, which leaves the map out (and so any
  # path of this machine) and changes nothing else but the symbol table.
  # A second link keeps the map, for dsymutil (scripts/cross-build.sh).
  target_link_options(${OVREL_LIBRARY} PRIVATE -Wl,-install_name,@rpath/${OVREL_PLATFORM_RESOURCE} -Wl,-S)
  add_library(${OVREL_LIBRARY}_full SHARED $<TARGET_OBJECTS:ovrel_objs>)
  set_target_properties(${OVREL_LIBRARY}_full PROPERTIES OUTPUT_NAME ${OVREL_LIBRARY} NO_SONAME ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/full)
  target_link_options(${OVREL_LIBRARY}_full PRIVATE -Wl,-install_name,@rpath/${OVREL_PLATFORM_RESOURCE})
  add_dependencies(${OVREL_LIBRARY} ${OVREL_LIBRARY}_full)
else()
  # The C++ runtime is linked in statically: the JVM's host needs nothing but
  # libc, and of that runtime only what the library calls is kept. The build
  # id (a hash of the contents) ties the library to its debug file, so a
  # debugger finds the right one for a crash. Only the listed entry points are
  # exported: the C++ runtime's operator new and delete would otherwise be, and
  # could bind other code's calls.
  file(STRINGS ${CMAKE_SOURCE_DIR}/tests/exported-symbols.txt _exports)
  set(_map "{ global:\n")
  foreach(symbol IN LISTS _exports)
    string(APPEND _map "${symbol};\n")
  endforeach()
  string(APPEND _map "local: *; };\n")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/exports.map CONTENT "${_map}")
  set_target_properties(${OVREL_LIBRARY} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/full
    LINK_DEPENDS ${CMAKE_BINARY_DIR}/exports.map)
  target_link_options(${OVREL_LIBRARY} PRIVATE -static-libstdc++ -static-libgcc
    -Wl,--version-script=${CMAKE_BINARY_DIR}/exports.map -Wl,--gc-sections -Wl,--build-id=sha1 -Wl,-z,defs)
  # The shipped file keeps only what loading needs; its debug information goes
  # to <resource>.debug, which the debug link names.
  find_program(OVREL_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)
  add_custom_command(TARGET ${OVREL_LIBRARY} POST_BUILD
    COMMAND ${OVREL_OBJCOPY} --only-keep-debug ${OVREL_FULL} ${OVREL_SHIPPED}.debug
    COMMAND ${OVREL_OBJCOPY} --strip-all --add-gnu-debuglink=${OVREL_PLATFORM_RESOURCE}.debug
      ${OVREL_FULL} ${OVREL_SHIPPED}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    BYPRODUCTS ${OVREL_SHIPPED} ${OVREL_SHIPPED}.debug
    VERBATIM)
endif()

# The platform's compile-time checks of its constants and layouts.
if(NOT OVREL_PLATFORM_CHECKS STREQUAL "-")
  add_library(ovrel_constants_check OBJECT ${CMAKE_SOURCE_DIR}/${OVREL_PLATFORM_CHECKS})
  target_include_directories(ovrel_constants_check PRIVATE ${CMAKE_SOURCE_DIR} ${OVREL_JNI_INCLUDES})
  target_compile_options(ovrel_constants_check PRIVATE ${OVREL_WARNINGS} ${OVREL_LIB_FLAGS} ${OVREL_SHIP_FLAGS})
  add_dependencies(${OVREL_LIBRARY} ovrel_constants_check)
endif()

enable_testing()
add_test(NAME library_exports_and_needs
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-library.sh --platform ${OVREL_PLATFORM} ${OVREL_SHIPPED})

# The checks must be able to fail: the other kqueue platform's value of the
# user filter (FreeBSD -11, macOS -10) has to break the build. The Linux
# stand-ins carry FreeBSD's value.
if(OVREL_PLATFORM_SYSTEM STREQUAL "Darwin")
  set(_wrong_value -11)
else()
  set(_wrong_value -10)
endif()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/wrong_check.cpp CONTENT
  "#include \"platform/event.h\"\nstatic_assert(EVFILT_USER == ${_wrong_value}, \"must fail\");\n")
add_library(ovrel_wrong_check OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/wrong_check.cpp)
target_include_directories(ovrel_wrong_check PRIVATE ${CMAKE_SOURCE_DIR} ${OVREL_JNI_INCLUDES})
target_compile_options(ovrel_wrong_check PRIVATE ${OVREL_WARNINGS} ${OVREL_LIB_FLAGS} ${OVREL_SHIP_FLAGS})
add_test(NAME wrong_compile_time_check_fails
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ovrel_wrong_check)
set_tests_properties(wrong_compile_time_check_fails PROPERTIES
  PASS_REGULAR_EXPRESSION "static assertion failed")

# The kqueue conformance tests (tests/cpp/kqueue: the kqueue interface and
# POSIX only) compile unchanged against the platform's real <sys/event.h>, and
# link with GoogleTest built for the same target (from the sources the Debian
# package ships). They cannot run here. The Linux builds run the whole C++ suite
# instead (arm64: the qemu preset).
file(GLOB _existing CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpp/kqueue/*_test.cpp)
if(NOT OVREL_PLATFORM_SYSTEM STREQUAL "Linux" AND OVREL_TESTS AND _existing)
  set(_gtest /usr/src/googletest/googletest)
  add_library(ovrel_target_gtest OBJECT ${_gtest}/src/gtest-all.cc ${_gtest}/src/gtest_main.cc)
  target_include_directories(ovrel_target_gtest SYSTEM PUBLIC ${_gtest}/include)
  target_include_directories(ovrel_target_gtest PRIVATE ${_gtest})
  target_compile_options(ovrel_target_gtest PRIVATE -O1 -g0)
  # On arm64 FreeBSD, GoogleTest's <sys/user.h> defines a struct ptrauth_key
  # that clashes with the compiler's <ptrauth.h>, which the C++ runtime's
  # headers pull in; GoogleTest needs nothing from the latter.
  if(OVREL_PLATFORM STREQUAL "freebsd-aarch_64")
    target_compile_definitions(ovrel_target_gtest PRIVATE __PTRAUTH_H)
  endif()
  foreach(test IN LISTS _existing)
    get_filename_component(name ${test} NAME_WE)
    add_executable(${name} ${test} $<TARGET_OBJECTS:ovrel_target_gtest>)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_include_directories(${name} SYSTEM PRIVATE ${_gtest}/include)
    target_compile_options(${name} PRIVATE -O1 -g0 ${OVREL_WARNINGS})
    target_link_libraries(${name} PRIVATE -lpthread)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  endforeach()
endif()
