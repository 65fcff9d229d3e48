#!/bin/sh
# Stops the quorrel-helper LaunchAgent and removes its job description and binaries, the trust
# install.sh gave its local CA, that certificate in the login keychain, and the TLS folder with
# the CA's key. The cache root and the log are the user's data and stay.
set -eu

label=com.quorrel.helper
[ "$(uname -s)" = "Darwin" ] || { echo "uninstall.sh: this removes a macOS LaunchAgent" >&2; exit 1; }
[ -n "${HOME:-}" ] || { echo "uninstall.sh: HOME is not set" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
. "$here/launchd_wait.sh"
service="gui/$(id -u)/$label"
bindir="$HOME/Library/Application Support/Quorrel/bin"
tls="$HOME/Library/Application Support/Quorrel/TLS"
keychain="$HOME/Library/Keychains/login.keychain-db"
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
# The CA's fingerprint names it in the keychain; read while the companion is still installed.
sha1=""
if [ -f "$tls/ca.pem" ] && [ -x "$bindir/quorrel-helper-tls" ]; then
    sha1=$("$bindir/quorrel-helper-tls" fingerprint 2>/dev/null) || sha1=""
fi

# Not loaded (already removed, or never bootstrapped) is not an error. bootout returns before
# launchd has let go of the service, which may take seconds to stop.
launchctl bootout "$service" 2>/dev/null || true
gone=1
wait_until_gone "$service" || gone=0
rm -f "$HOME/Library/LaunchAgents/$label.plist"
rm -f "$bindir/quorrel-helper" "$bindir/quorrel-helper-tls"
rmdir "$bindir" 2>/dev/null || true

if [ "$gone" = 0 ]; then
    echo "uninstall.sh: $label is still loaded after 20 s; its files are removed. Run: launchctl bootout $service" >&2
    exit 1
fi

# The trust is removed before the folder, whose CA certificate names it. Removing it asks for
# the user's password, as adding it did; if that is cancelled while the CA is still trusted,
# the folder stays so that it can be done later.
if [ -f "$tls/ca.pem" ]; then
    if ! security remove-trusted-cert "$tls/ca.pem" 2>/dev/null &&
        security verify-cert -c "$tls/leaf.pem" -c "$tls/ca.pem" -p ssl -n localhost -L -q >/dev/null 2>&1; then
        echo "uninstall.sh: the local CA is still trusted; its folder is kept. To finish, run:" >&2
        # printf, not echo: a shell's echo may read a backslash in the path as an escape.
        printf '  security remove-trusted-cert %s && rm -rf %s\n' "$(quote "$tls/ca.pem")" "$(quote "$tls")" >&2
        exit 1
    fi
    # Not there (never added, or removed by hand) is fine.
    [ -z "$sha1" ] || security delete-certificate -Z "$sha1" "$keychain" >/dev/null 2>&1 || true
fi
rm -rf "$tls"
# install.sh's "launchctl enable" leaves an override for the label in launchd's database;
# launchctl has no command that removes one, and an enabled override of a job that no longer
# exists starts nothing.
echo "removed $label"
