#!/bin/sh
# Installs what is missing, builds, and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh --browser-test
scripts/build.sh
cd build
ctest --output-on-failure --timeout 600
