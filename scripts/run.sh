#!/bin/sh
# Installs what is missing, builds, and runs the service in the foreground: standalone on
# 127.0.0.1:47823, cache root under $HOME, log on standard error. Arguments go to the service.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
TARGET=quorrel-helper scripts/build.sh
exec build/quorrel-helper "$@"
