#!/bin/sh
# Installs quorrel-helper as a per-user LaunchAgent and starts it.
#
#   packaging/macos/install.sh [--on-demand] [path/to/quorrel-helper]
#                                            (default binary: build/quorrel-helper)
#
# By default the agent runs the service from log-in on, binding 127.0.0.1:47823 itself.
# --on-demand installs com.quorrel.helper.ondemand.plist instead: launchd holds the port and
# starts the service at the first connection, handing it the socket.
#
# The binary goes to ~/Library/Application Support/Quorrel/bin, the job description to
# ~/Library/LaunchAgents/com.quorrel.helper.plist, the log to ~/Library/Logs/Quorrel/helper.log.
# Running it again replaces the binary and restarts the agent.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
label=com.quorrel.helper
template=$label.plist
if [ "${1:-}" = "--on-demand" ]; then
    template=$label.ondemand.plist
    shift
fi
src=${1:-$here/../../build/quorrel-helper}

[ "$(uname -s)" = "Darwin" ] || { echo "install.sh: this installs a macOS LaunchAgent" >&2; exit 1; }
[ -n "${HOME:-}" ] || { echo "install.sh: HOME is not set" >&2; exit 1; }
[ -x "$src" ] || { echo "install.sh: no executable at $src (build it first: scripts/build.sh)" >&2; exit 1; }

bindir="$HOME/Library/Application Support/Quorrel/bin"
bin="$bindir/quorrel-helper"
agents="$HOME/Library/LaunchAgents"
plist="$agents/$label.plist"
domain="gui/$(id -u)"

mkdir -p "$bindir" "$agents" "$HOME/Library/Logs/Quorrel"

# A loaded agent keeps the old binary running and bootstrap refuses a label that is already
# loaded: take it down first. Not loaded is fine.
launchctl bootout "$domain/$label" 2>/dev/null || true

# Copy beside the target and rename, so a binary that is starting never sees a half-written file.
cp "$src" "$bin.new"
chmod 755 "$bin.new"
mv -f "$bin.new" "$bin"

# The values go into XML text and through sed: escape for both, in that order.
xml_escape() { printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'; }
sed_escape() { printf '%s' "$1" | sed -e 's/[\\|&]/\\&/g'; }
home_v=$(sed_escape "$(xml_escape "$HOME")")
bin_v=$(sed_escape "$(xml_escape "$bin")")
sed -e "s|@HOME@|$home_v|g" -e "s|@BINARY@|$bin_v|g" "$here/$template" > "$plist.new"
chmod 644 "$plist.new"
mv -f "$plist.new" "$plist"

if command -v plutil >/dev/null; then
    plutil -lint "$plist" >/dev/null
fi

launchctl bootstrap "$domain" "$plist"
echo "installed $label: $bin"
echo "log: $HOME/Library/Logs/Quorrel/helper.log"
