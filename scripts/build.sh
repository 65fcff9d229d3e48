#!/bin/sh
# Configures (Release by default) and builds into ./build, or into $BUILD_DIR.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "$@" >/dev/null
fi
cmake --build "$BUILD_DIR" ${TARGET:+--target "$TARGET"}
