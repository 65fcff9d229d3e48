# macOS 11 on Intel: cmake --preset macos-x86_64
set(QH_ZIG_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
