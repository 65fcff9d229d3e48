#!/bin/sh
# Stops the quorrel-helper LaunchAgent and removes its job description and binary. The cache
# root and the log are the user's data and stay.
set -eu

label=com.quorrel.helper
[ "$(uname -s)" = "Darwin" ] || { echo "uninstall.sh: this removes a macOS LaunchAgent" >&2; exit 1; }
[ -n "${HOME:-}" ] || { echo "uninstall.sh: HOME is not set" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
. "$here/launchd_wait.sh"
service="gui/$(id -u)/$label"

# Not loaded (already removed, or never bootstrapped) is not an error. bootout returns before
# launchd has let go of the service, which may take seconds to stop.
launchctl bootout "$service" 2>/dev/null || true
gone=1
wait_until_gone "$service" || gone=0
rm -f "$HOME/Library/LaunchAgents/$label.plist"
rm -f "$HOME/Library/Application Support/Quorrel/bin/quorrel-helper"
rmdir "$HOME/Library/Application Support/Quorrel/bin" 2>/dev/null || true
if [ "$gone" = 0 ]; then
    echo "uninstall.sh: $label is still loaded after 20 s; its files are removed. Run: launchctl bootout $service" >&2
    exit 1
fi
# install.sh's "launchctl enable" leaves an override for the label in launchd's database;
# launchctl has no command that removes one, and an enabled override of a job that no longer
# exists starts nothing.
echo "removed $label"
