# Sourced by install.sh and uninstall.sh.
# wait_until_gone SERVICE: waits, at most about 20 s, until launchd no longer knows the
# service (gui/UID/LABEL) that a bootout asked it to remove; false if it is still there.
wait_until_gone() {
    tries=0
    while launchctl print "$1" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -le 80 ] || return 1
        sleep 0.25
    done
    return 0
}
