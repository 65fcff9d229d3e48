#!/bin/sh
# Stops the quorrel-helper LaunchAgent and removes its job description and binary. The cache
# root and the log are the user's data and stay.
set -eu

label=com.quorrel.helper
[ "$(uname -s)" = "Darwin" ] || { echo "uninstall.sh: this removes a macOS LaunchAgent" >&2; exit 1; }
[ -n "${HOME:-}" ] || { echo "uninstall.sh: HOME is not set" >&2; exit 1; }

# Not loaded (already removed, or never bootstrapped) is not an error.
launchctl bootout "gui/$(id -u)/$label" 2>/dev/null || true
rm -f "$HOME/Library/LaunchAgents/$label.plist"
rm -f "$HOME/Library/Application Support/Quorrel/bin/quorrel-helper"
rmdir "$HOME/Library/Application Support/Quorrel/bin" 2>/dev/null || true
echo "removed $label"
