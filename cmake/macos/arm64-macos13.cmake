# The service against the macOS 13 headers Zig carries, on Apple silicon: cmake --preset
# macos13-arm64. A current SDK declares what macOS 11's lacks (O_SEARCH among them), so code
# that asks the headers what the system has is compiled here the way a build on a Mac takes it.
set(QH_ZIG_ARCH aarch64)
set(QH_ZIG_MACOS 13)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
