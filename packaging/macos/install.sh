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
#
# HTTPS: quorrel-helper-tls, built beside the binary and installed with it, makes the user's
# local CA and the server certificate in ~/Library/Application Support/Quorrel/TLS (or renews
# what is due), and the CA is then trusted for SSL in the user's own trust settings, which asks
# for their password once. Without that trust (a cancelled prompt) the agent still serves plain
# HTTP to every client; the command to trust it later is printed.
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
tls_src=$(dirname "$src")/quorrel-helper-tls
[ -x "$tls_src" ] || { echo "install.sh: no executable at $tls_src (build it first: scripts/build.sh)" >&2; exit 1; }

bindir="$HOME/Library/Application Support/Quorrel/bin"
bin="$bindir/quorrel-helper"
tls_bin="$bindir/quorrel-helper-tls"
keychain="$HOME/Library/Keychains/login.keychain-db"
agents="$HOME/Library/LaunchAgents"
plist="$agents/$label.plist"
domain="gui/$(id -u)"

# A per-user agent lives in the user's GUI session, which exists only while they are logged in
# at the Mac itself (or by Screen Sharing); a session opened over SSH alone has none.
if ! launchctl print "$domain" >/dev/null 2>&1; then
    echo "install.sh: launchd has no GUI session $domain for this user (an SSH-only session has none)." >&2
    echo "  Run this from the user's own login: Terminal on the Mac, or over Screen Sharing." >&2
    exit 1
fi

mkdir -p "$bindir" "$agents" "$HOME/Library/Logs/Quorrel"

# The new job description is written and checked before the running agent is touched: a
# description launchd would refuse must not cost the user the agent they have.
# The values go into XML text and through sed: escape for both, in that order.
xml_escape() { printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'; }
sed_escape() { printf '%s' "$1" | sed -e 's/[\\|&]/\\&/g'; }
home_v=$(sed_escape "$(xml_escape "$HOME")")
bin_v=$(sed_escape "$(xml_escape "$bin")")
sed -e "s|@HOME@|$home_v|g" -e "s|@BINARY@|$bin_v|g" "$here/$template" > "$plist.new"
chmod 644 "$plist.new"
if command -v plutil >/dev/null && ! plutil -lint "$plist.new" >&2; then
    rm -f "$plist.new"
    echo "install.sh: the job description does not pass plutil -lint; the installed agent is left as it was" >&2
    exit 1
fi

# A loaded agent keeps the old binary running and bootstrap refuses a label that is already
# loaded: take it down first. Not loaded is fine. bootout returns before launchd has let go
# of the label (a service may take seconds to stop), and a bootstrap in that window fails.
. "$here/launchd_wait.sh"
launchctl bootout "$domain/$label" 2>/dev/null || true
if ! wait_until_gone "$domain/$label"; then
    rm -f "$plist.new"
    echo "install.sh: $label is still loaded after 20 s; the installed files are left as they were." >&2
    echo "  Try again, or run: launchctl bootout $domain/$label && $0 $*" >&2
    exit 1
fi

# Copy beside the target and rename, so a binary that is starting never sees a half-written file.
put_binary() {
    cp "$1" "$2.new"
    chmod 755 "$2.new"
    mv -f "$2.new" "$2"
}
put_binary "$src" "$bin"
put_binary "$tls_src" "$tls_bin"
mv -f "$plist.new" "$plist"

# The certificates before the agent starts, which reads them once, at start. A failure here
# costs HTTPS, never the install.
ca=""
if made=$("$tls_bin" init); then
    printf '%s\n' "$made"
    ca=$(printf '%s\n' "$made" | tail -n 1)
else
    echo "install.sh: quorrel-helper-tls init failed (above); plain HTTP works, HTTPS only while" >&2
    echo "  the certificate already there is valid; nothing is asked of the keychain" >&2
fi

# A disabled override (launchctl disable, or the Login Items switch) outlives a bootout and a
# rewritten job description, and makes bootstrap fail: installing means wanting it enabled.
launchctl enable "$domain/$label"
# launchd may go on refusing the label with "5: Input/output error" for a moment after print
# has stopped finding it; that passes, any other refusal does not.
bootstrapped=0
for attempt in 1 2 3 4 5; do
    if out=$(launchctl bootstrap "$domain" "$plist" 2>&1); then
        bootstrapped=1
        break
    fi
    case "$out" in
        *"5: Input/output error"*) [ "$attempt" = 5 ] || sleep 1 ;;
        *) break ;;
    esac
done
if [ "$bootstrapped" = 0 ]; then
    printf '%s\n' "$out" >&2
    echo "install.sh: launchctl bootstrap failed; the files are installed. To start the agent, run:" >&2
    echo "  launchctl enable $domain/$label && launchctl bootstrap $domain '$plist'" >&2
    exit 1
fi
echo "installed $label: $bin"
echo "log: $HOME/Library/Logs/Quorrel/helper.log"

# Trust: the user's own trust domain, for SSL only, and as a root (-r trustRoot). Not -s:
# Firefox reads a policy string on a root as distrust. Asked only when the system does not
# already accept the server certificate for localhost: a second install asks nothing.
[ -n "$ca" ] || exit 0
leaf="$(dirname "$ca")/leaf.pem"
if security verify-cert -c "$leaf" -c "$ca" -p ssl -n localhost -L -q >/dev/null 2>&1; then
    echo "HTTPS: the local CA is already trusted"
    exit 0
fi
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
echo "HTTPS: macOS now asks for your password to trust the local CA (once), so that pages"
echo "  can call https://127.0.0.1:47823 from Safari."
if security add-trusted-cert -r trustRoot -p ssl -k "$keychain" "$ca"; then
    echo "HTTPS: the local CA is trusted; restart Firefox for it to take the CA too"
else
    echo "install.sh: the local CA is not trusted: HTTPS pages cannot call the agent until it is;" >&2
    echo "  plain HTTP works as before. To trust it later, run (in the user's own login):" >&2
    # printf, not echo: a shell's echo may read a backslash in the path as an escape.
    printf '  security add-trusted-cert -r trustRoot -p ssl -k %s %s\n' "$(quote "$keychain")" "$(quote "$ca")" >&2
fi
