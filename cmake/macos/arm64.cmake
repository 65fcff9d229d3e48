# macOS 11 on Apple silicon: cmake --preset macos-arm64
set(QH_ZIG_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
