# Cross-build for macOS with Zig's C/C++ toolchain, which carries the SDK's headers, libc++
# and the linker's stubs. QH_ZIG_ARCH (aarch64 or x86_64) is set by the per-architecture file,
# and QH_ZIG_MACOS (empty for macOS 11, or 13) by the one that asks for newer headers.
set(CMAKE_SYSTEM_NAME Darwin)
if(QH_ZIG_MACOS STREQUAL "13")
  set(CMAKE_SYSTEM_VERSION 22.0)  # Darwin 22 is macOS 13
else()
  set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11, the oldest release the build targets
endif()
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "Set by the compiler's -target")
if(QH_ZIG_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()

set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/${QH_ZIG_ARCH}-macos${QH_ZIG_MACOS}-cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/${QH_ZIG_ARCH}-macos${QH_ZIG_MACOS}-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/zig-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/zig-ranlib CACHE FILEPATH "Archive indexer")
# Asked for by CMake on Darwin, used only by an install step, which this build has none of.
file(GLOB _qh_install_name_tools /usr/lib/llvm-*/bin/llvm-install-name-tool)
list(APPEND _qh_install_name_tools /bin/true)
list(GET _qh_install_name_tools 0 _qh_install_name_tool)
set(CMAKE_INSTALL_NAME_TOOL ${_qh_install_name_tool} CACHE FILEPATH "Unused: nothing is installed")
# CMake would otherwise pass Apple's -arch and -isysroot, which Zig's driver neither needs nor
# takes: the target triple already says both.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "Set by the compiler's -target")
set(CMAKE_OSX_SYSROOT "" CACHE PATH "Zig's own SDK headers")

# Only the folder that holds boost/ joins the include path: the rest of /usr/include is
# glibc's, and would shadow the SDK's headers. GoogleTest is built from source alongside.
set(Boost_DIR ${CMAKE_CURRENT_LIST_DIR}/boost CACHE PATH "Boost headers only, for the cross-build")
set(QH_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built with this toolchain")

# Zig carries no framework: the Core Foundation calls the service makes are declared, and
# listed for the linker, in frameworks/ (a build on a Mac uses the SDK's own framework).
set(QH_CROSS_FRAMEWORKS ${CMAKE_CURRENT_LIST_DIR}/frameworks)
set(CMAKE_CXX_FLAGS_INIT "-F${QH_CROSS_FRAMEWORKS}")
set(QH_COREFOUNDATION ${QH_CROSS_FRAMEWORKS}/CoreFoundation.framework CACHE FILEPATH "Core Foundation to link")

# OpenSSL, built for this architecture by scripts/openssl-mac.sh and named by scripts/cross.sh
# (-DOPENSSL_ROOT_DIR=...), linked statically as on a Mac.
set(OPENSSL_USE_STATIC_LIBS ON)

# Nothing from the build machine's own libraries or headers may be found: libraries and
# headers are looked for only under these folders (a search elsewhere, Debian's libssl among
# them, is moved under them and finds nothing).
set(CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR})
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
