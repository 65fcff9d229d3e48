#!/usr/bin/env python3
"""Checks what the service manager reads: the two LaunchAgent job descriptions, standalone and
on-demand (parsed here as property lists, and linted by plutil where it exists, on macOS), what install.sh and uninstall.sh do with it
(launchctl, security and uname replaced by recorders; the certificates made by the real
quorrel-helper-tls), the systemd units, and a start-up with the socket handed over on
descriptor 3 the way the units hand it.

    packaging_test.py path/to/quorrel-helper path/to/quorrel-helper-tls
"""
import hashlib
import os
import plistlib
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
MACOS = os.path.join(REPO, "packaging", "macos")
SYSTEMD = os.path.join(REPO, "packaging", "systemd")
LAUNCHER = os.path.join(REPO, "tests", "tools", "fd3_launch.py")
LABEL = "com.quorrel.helper"
TEMPLATE = os.path.join(MACOS, LABEL + ".plist")
ON_DEMAND = os.path.join(MACOS, LABEL + ".ondemand.plist")
BINARY = None  # set from the command line
TLS_BINARY = None


def strings_in(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from strings_in(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings_in(v)


def load_job(path):
    """The job description as launchd reads it, after checking that it is well-formed XML with
    Apple's doctype (and, where plutil exists, that plutil accepts it)."""
    tree = ET.parse(path)  # raises on XML that is not well formed
    assert tree.getroot().tag == "plist" and tree.getroot().get("version") == "1.0", path
    with open(path, "rb") as f:
        head = f.read(300)
        f.seek(0)
        pl = plistlib.load(f, fmt=plistlib.FMT_XML)
    assert b'<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN"' in head, path
    if shutil.which("plutil"):
        r = subprocess.run(["plutil", "-lint", path], capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
    return pl


class LaunchAgentTemplates(unittest.TestCase):
    def check_common_keys(self, pl):
        self.assertEqual(pl["Label"], LABEL)
        self.assertEqual(pl["ProgramArguments"], ["@BINARY@"])
        self.assertEqual(pl["StandardErrorPath"], "@HOME@/Library/Logs/Quorrel/helper.log")
        self.assertEqual(pl["EnvironmentVariables"], {"HOME": "@HOME@"})
        # launchd expands neither of these; every path must come in absolute from install.sh.
        for s in strings_in(pl):
            self.assertNotIn("~", s)
            self.assertNotIn("$", s)
        # Pages wait on its replies: it must not get the throttling an unspecified type gets.
        self.assertEqual(pl["ProcessType"], "Interactive")

    def test_standalone_job_runs_from_log_in_and_binds_its_own_socket(self):
        pl = load_job(TEMPLATE)
        self.check_common_keys(pl)
        self.assertIs(pl["RunAtLoad"], True)
        self.assertIs(pl["KeepAlive"], True)
        # A declared socket would be held by launchd: the service's own bind would then fail.
        self.assertNotIn("Sockets", pl)

    def test_on_demand_job_declares_the_socket_the_service_asks_launchd_for(self):
        pl = load_job(ON_DEMAND)
        self.check_common_keys(pl)
        # The service asks for the sockets named "Listeners": the port on both loopbacks, so
        # that a client whose "localhost" is ::1 first reaches it too.
        self.assertEqual(pl["Sockets"], {"Listeners": [
            {"SockNodeName": "127.0.0.1", "SockServiceName": "47823",
             "SockType": "stream", "SockFamily": "IPv4"},
            {"SockNodeName": "::1", "SockServiceName": "47823",
             "SockType": "stream", "SockFamily": "IPv6"}]})
        # Started by a connection: neither at load nor kept alive without one.
        self.assertIsNot(pl.get("RunAtLoad", False), True)
        self.assertNotIn("KeepAlive", pl)
        self.assertNotIn("inetdCompatibility", pl)  # that would hand over each connection


class Recorder:
    """A directory of stand-ins for uname, plutil and launchctl that make install.sh believe it
    runs on macOS and record every launchctl call. The launchctl stand-in behaves as launchd
    does where it matters: a booted-out label lingers for LAUNCHCTL_LINGER more "print" polls
    (bootstrap fails with an I/O error meanwhile), and a disabled override, set by "disable",
    makes bootstrap fail until "enable", whatever was booted out or rewritten in between."""

    def __init__(self, root):
        self.bin = os.path.join(root, "fakebin")
        self.calls = os.path.join(root, "launchctl.calls")
        self.security_calls = os.path.join(root, "security.calls")
        self.trust_cancelled = False
        self.linger = 0
        self.eio = 0
        self.no_gui = False
        self.plutil_fails = False
        os.makedirs(self.bin)
        self._script("uname", 'echo Darwin\n')
        self._script("plutil", '[ -z "$PLUTIL_FAILS" ] || { echo "$2: not a property list" >&2; exit 1; }\n'
                               'echo "$2: OK"\n')
        self._script("launchctl",
                     'for a in "$@"; do printf "%s\\t" "$a"; done >> "$LAUNCHCTL_CALLS"\n'
                     'echo >> "$LAUNCHCTL_CALLS"\n'
                     'loaded=$LAUNCHCTL_CALLS.loaded linger=$LAUNCHCTL_CALLS.linger off=$LAUNCHCTL_CALLS.disabled\n'
                     'case "$1" in\n'
                     # bootout of a job that is not loaded fails, as the real one does
                     'bootout) [ -f "$loaded" ] || exit 3\n'
                     '    rm -f "$loaded"; echo "$LAUNCHCTL_LINGER" > "$linger" ;;\n'
                     # the user's GUI domain exists unless LAUNCHCTL_NO_GUI says otherwise
                     'print) case "$2" in */*/*) ;; *) [ -z "$LAUNCHCTL_NO_GUI" ] && exit 0\n'
                     '    echo "Could not find domain" >&2; exit 113 ;; esac\n'
                     '    [ -f "$loaded" ] && exit 0\n'
                     '    n=$(cat "$linger" 2>/dev/null || echo 0)\n'
                     '    [ "$n" -gt 0 ] || { echo "Could not find service" >&2; exit 113; }\n'
                     '    echo $((n - 1)) > "$linger" ;;\n'
                     'bootstrap) [ ! -f "$off" ] || { echo "Bootstrap failed: 119: Service is disabled" >&2; exit 119; }\n'
                     '    n=$(cat "$linger" 2>/dev/null || echo 0)\n'
                     '    [ "$n" -le 0 ] || { echo "Bootstrap failed: 5: Input/output error" >&2; exit 5; }\n'
                     # launchd refusing the label a moment longer than print shows it
                     '    e=$(cat "$LAUNCHCTL_CALLS.eio" 2>/dev/null || echo "${LAUNCHCTL_EIO:-0}")\n'
                     '    [ "$e" -le 0 ] || { echo $((e - 1)) > "$LAUNCHCTL_CALLS.eio"\n'
                     '        echo "Bootstrap failed: 5: Input/output error" >&2; exit 5; }\n'
                     '    touch "$loaded" ;;\n'
                     'disable) touch "$off" ;;\n'
                     'enable) rm -f "$off" ;;\n'
                     'esac\n')
        # The user's trust settings, as far as the scripts can see them: one trusted CA,
        # stored as a copy in SECURITY_CALLS.trusted. The password prompt is cancelled when
        # SECURITY_CANCEL is set.
        self._script("security",
                     'for a in "$@"; do printf "%s\\t" "$a"; done >> "$SECURITY_CALLS"\n'
                     'echo >> "$SECURITY_CALLS"\n'
                     'trusted=$SECURITY_CALLS.trusted\n'
                     'cmd=$1; shift; ca=""\n'
                     'while [ $# -gt 0 ]; do case "$1" in -c) ca=$2; shift ;; *) last=$1 ;; esac; shift; done\n'
                     'cancelled() { echo "SecTrustSettingsSetTrustSettings: The authorization was canceled by the user." >&2; exit 1; }\n'
                     'case "$cmd" in\n'
                     'verify-cert) [ -f "$trusted" ] && cmp -s "$trusted" "$ca" || exit 1 ;;\n'
                     'add-trusted-cert) [ -z "$SECURITY_CANCEL" ] || cancelled; cp "$last" "$trusted" ;;\n'
                     'remove-trusted-cert) [ -z "$SECURITY_CANCEL" ] || cancelled; rm -f "$trusted" ;;\n'
                     'delete-certificate) ;;\n'
                     '*) exit 64 ;;\n'
                     'esac\n')

    def _script(self, name, body):
        p = os.path.join(self.bin, name)
        with open(p, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(p, 0o755)

    def run(self, script, home, *args):
        env = dict(os.environ)
        env.update(HOME=home, PATH=self.bin + os.pathsep + env["PATH"],
                   LAUNCHCTL_CALLS=self.calls, LAUNCHCTL_LINGER=str(self.linger),
                   LAUNCHCTL_EIO=str(self.eio), LAUNCHCTL_NO_GUI="1" if self.no_gui else "",
                   PLUTIL_FAILS="1" if self.plutil_fails else "",
                   SECURITY_CALLS=self.security_calls,
                   SECURITY_CANCEL="1" if self.trust_cancelled else "")
        return subprocess.run([os.path.join(MACOS, script), *args], env=env,
                              capture_output=True, text=True, timeout=30)

    def take_calls(self, calls=None):
        calls = calls or self.calls
        if not os.path.exists(calls):
            return []
        with open(calls) as f:
            out = [line.rstrip("\n").rstrip("\t").split("\t") for line in f if line.strip()]
        os.remove(calls)
        return out

    def take_security_calls(self):
        return self.take_calls(self.security_calls)

    def trusted(self):
        """The CA the user's trust settings hold, as its bytes, or None."""
        try:
            with open(self.security_calls + ".trusted", "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None


class LaunchAgentScripts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qh-pkg-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # Characters that are special to XML, to sed's replacement and to the shell.
        self.home = os.path.join(self.tmp, "Jo & <Sam> | a\\b 'x'")
        os.makedirs(self.home)
        self.rec = Recorder(self.tmp)
        self.src = os.path.join(self.tmp, "quorrel-helper")
        with open(self.src, "wb") as f:
            f.write(b"#!/bin/sh\necho stand-in binary\n")
        os.chmod(self.src, 0o755)
        shutil.copy(TLS_BINARY, os.path.join(self.tmp, "quorrel-helper-tls"))
        self.uid = str(os.getuid())
        self.plist = os.path.join(self.home, "Library", "LaunchAgents", LABEL + ".plist")
        self.bin = os.path.join(self.home, "Library", "Application Support", "Quorrel", "bin",
                                "quorrel-helper")
        self.tls = os.path.join(self.home, "Library", "Application Support", "Quorrel", "TLS")
        self.ca = os.path.join(self.tls, "ca.pem")
        self.keychain = os.path.join(self.home, "Library", "Keychains", "login.keychain-db")

    def restart_calls(self, polls=1):
        """What install.sh asks launchctl, in order, when the label is gone after `polls` polls."""
        service = f"gui/{self.uid}/{LABEL}"
        return ([["print", f"gui/{self.uid}"], ["bootout", service]] + [["print", service]] * polls
                + [["enable", service], ["bootstrap", f"gui/{self.uid}", self.plist]])

    def install(self, *options):
        r = self.rec.run("install.sh", self.home, *options, self.src)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_install_writes_the_agent_with_the_users_paths_and_bootstraps_it(self):
        self.install()
        with open(self.plist, "rb") as f:
            raw = f.read()
        self.assertNotIn(b"@HOME@", raw)
        self.assertNotIn(b"@BINARY@", raw)
        pl = plistlib.loads(raw, fmt=plistlib.FMT_XML)
        self.assertEqual(pl["Label"], LABEL)
        self.assertEqual(pl["ProgramArguments"], [self.bin])
        self.assertEqual(pl["StandardErrorPath"],
                         os.path.join(self.home, "Library", "Logs", "Quorrel", "helper.log"))
        self.assertEqual(pl["EnvironmentVariables"], {"HOME": self.home})
        self.assertTrue(os.path.isdir(os.path.join(self.home, "Library", "Logs", "Quorrel")))

        with open(self.bin, "rb") as a, open(self.src, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertTrue(os.stat(self.bin).st_mode & stat.S_IXUSR)
        self.assertEqual(stat.S_IMODE(os.stat(self.plist).st_mode), 0o644)

        self.assertEqual(self.rec.take_calls(), self.restart_calls())

    def test_on_demand_install_writes_the_job_with_the_socket(self):
        self.install("--on-demand")
        with open(self.plist, "rb") as f:
            pl = plistlib.load(f, fmt=plistlib.FMT_XML)
        self.assertEqual(pl["Label"], LABEL)
        self.assertEqual(pl["ProgramArguments"], [self.bin])
        self.assertEqual(pl["EnvironmentVariables"], {"HOME": self.home})
        self.assertEqual([s["SockServiceName"] for s in pl["Sockets"]["Listeners"]], ["47823", "47823"])
        self.assertNotIn("KeepAlive", pl)
        self.assertEqual(self.rec.take_calls(), self.restart_calls())
        # Installing again without the option goes back to the standalone job.
        self.install()
        with open(self.plist, "rb") as f:
            self.assertNotIn("Sockets", plistlib.load(f, fmt=plistlib.FMT_XML))

    def test_reinstall_takes_the_running_agent_down_first(self):
        self.install()
        self.rec.take_calls()
        with open(self.src, "ab") as f:
            f.write(b"# new build\n")
        self.install()
        self.assertEqual(self.rec.take_calls(), self.restart_calls())
        with open(self.bin, "rb") as a:
            self.assertTrue(a.read().endswith(b"# new build\n"))

    def test_uninstall_boots_out_and_removes_the_agent_but_keeps_the_users_data(self):
        self.install()
        self.rec.take_calls()
        log_dir = os.path.join(self.home, "Library", "Logs", "Quorrel")
        r = self.rec.run("uninstall.sh", self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.rec.take_calls(), self.restart_calls()[1:3])
        self.assertFalse(os.path.exists(self.plist))
        self.assertFalse(os.path.exists(self.bin))
        self.assertTrue(os.path.isdir(log_dir))
        # Uninstalling what is not installed is not an error.
        r = self.rec.run("uninstall.sh", self.home)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_reinstall_waits_for_launchd_to_let_go_and_enables_a_disabled_agent(self):
        # The old agent lingers after bootout, and was switched off (Login Items) meanwhile.
        self.install()
        subprocess.run([os.path.join(self.rec.bin, "launchctl"), "disable", f"gui/{self.uid}/{LABEL}"],
                       env=dict(os.environ, LAUNCHCTL_CALLS=self.rec.calls), check=True)
        self.rec.take_calls()
        self.rec.linger = 3
        self.install()
        self.assertEqual(self.rec.take_calls(), self.restart_calls(polls=4))
        # And uninstall waits the same way before saying the agent is removed.
        r = self.rec.run("uninstall.sh", self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.rec.take_calls(), self.restart_calls(polls=4)[1:6])

    def test_bootstrap_is_retried_while_launchd_still_refuses_the_label_it_let_go(self):
        self.install()
        self.rec.take_calls()
        self.rec.eio = 2
        self.install()
        calls = self.rec.take_calls()
        bootstrap = ["bootstrap", f"gui/{self.uid}", self.plist]
        self.assertEqual(calls, self.restart_calls() + [bootstrap] * 2)

    def test_install_without_a_gui_session_says_so_and_changes_nothing(self):
        self.rec.no_gui = True
        r = self.rec.run("install.sh", self.home, self.src)
        self.assertEqual(r.returncode, 1)
        self.assertIn("SSH", r.stderr)
        self.assertEqual(self.rec.take_calls(), [["print", f"gui/{self.uid}"]])
        self.assertFalse(os.path.exists(self.plist))
        self.assertFalse(os.path.exists(self.bin))

    def test_a_job_description_that_fails_the_lint_leaves_the_running_agent_alone(self):
        self.install()
        self.rec.take_calls()
        with open(self.plist, "rb") as f:
            before = f.read()
        self.rec.plutil_fails = True
        r = self.rec.run("install.sh", self.home, self.src)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("plutil -lint", r.stderr)
        # Only the look at the session: nothing that touches the agent.
        self.assertEqual(self.rec.take_calls(), [["print", f"gui/{self.uid}"]])
        with open(self.plist, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(self.plist + ".new"))

    def test_install_without_a_binary_changes_nothing(self):
        r = self.rec.run("install.sh", self.home, os.path.join(self.tmp, "missing"))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no executable", r.stderr)
        self.assertFalse(os.path.exists(self.plist))
        self.assertEqual(self.rec.take_calls(), [])


    # HTTPS: the certificates, and the user's trust in the CA.

    def verify_call(self):
        return ["verify-cert", "-c", os.path.join(self.tls, "leaf.pem"), "-c", self.ca, "-p",
                "ssl", "-n", "localhost", "-L", "-q"]

    def trust_call(self):
        return ["add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-k", self.keychain, self.ca]

    def ca_sha1(self):
        with open(self.ca) as f:
            return hashlib.sha1(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest().upper()

    def test_install_makes_the_certificates_and_asks_for_trust_once(self):
        r = self.install()
        # The CA's path is what init prints last; the user is told a prompt follows.
        self.assertIn(self.ca + "\n", r.stdout)
        self.assertIn("password", r.stdout)
        self.assertEqual(stat.S_IMODE(os.stat(self.tls).st_mode), 0o700)
        self.assertEqual(sorted(os.listdir(self.tls)),
                         ["ca-key.pem", "ca.pem", "leaf-key.pem", "leaf.pem"])
        self.assertTrue(os.access(os.path.join(os.path.dirname(self.bin), "quorrel-helper-tls"),
                                  os.X_OK))
        self.assertEqual(self.rec.take_security_calls(), [self.verify_call(), self.trust_call()])
        with open(self.ca, "rb") as f:
            ca = f.read()
        self.assertEqual(self.rec.trusted(), ca)
        # The certificates are there before the agent starts, which reads them at start.
        self.assertEqual(self.rec.take_calls(), self.restart_calls())

        # Again: the same CA, already trusted, and nothing asked.
        r = self.install()
        self.assertIn("already trusted", r.stdout)
        self.assertEqual(self.rec.take_security_calls(), [self.verify_call()])
        with open(self.ca, "rb") as f:
            self.assertEqual(f.read(), ca)

    def test_a_cancelled_prompt_leaves_a_working_plain_install_and_says_how_to_retry(self):
        self.rec.trust_cancelled = True
        r = self.install()
        self.assertEqual(self.rec.take_calls(), self.restart_calls())
        self.assertTrue(os.path.exists(self.bin))
        self.assertIsNone(self.rec.trusted())
        self.assertEqual(self.rec.take_security_calls(), [self.verify_call(), self.trust_call()])
        # The command printed works as it stands, with this home's quotes and spaces.
        retry = [l.strip() for l in r.stderr.splitlines() if l.strip().startswith("security ")]
        self.assertEqual(len(retry), 1, r.stderr)
        self.rec.trust_cancelled = False
        env = dict(os.environ, PATH=self.rec.bin + os.pathsep + os.environ["PATH"],
                   SECURITY_CALLS=self.rec.security_calls, SECURITY_CANCEL="")
        subprocess.run(["sh", "-c", retry[0]], env=env, check=True, timeout=30)
        self.assertEqual(self.rec.take_security_calls(), [self.trust_call()])
        with open(self.ca, "rb") as f:
            self.assertEqual(self.rec.trusted(), f.read())

    def test_a_ca_init_cannot_use_is_kept_and_the_install_goes_on_plain(self):
        os.makedirs(self.tls, mode=0o700)
        with open(self.ca, "w") as f:
            f.write("not a certificate\n")
        r = self.install()
        self.assertIn("init failed", r.stderr)
        self.assertIn("to start over", r.stderr)
        self.assertEqual(self.rec.take_calls(), self.restart_calls())
        self.assertEqual(self.rec.take_security_calls(), [])
        with open(self.ca) as f:
            self.assertEqual(f.read(), "not a certificate\n")

    def test_uninstall_removes_the_trust_the_certificate_and_the_tls_folder(self):
        self.install()
        sha1 = self.ca_sha1()
        self.rec.take_calls()
        self.rec.take_security_calls()
        r = self.rec.run("uninstall.sh", self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.rec.take_security_calls(), [
            ["remove-trusted-cert", self.ca],
            ["delete-certificate", "-Z", sha1, self.keychain]])
        self.assertIsNone(self.rec.trusted())
        self.assertFalse(os.path.exists(self.tls))
        self.assertFalse(os.path.exists(os.path.dirname(self.bin)))

    def test_uninstall_keeps_the_folder_of_a_ca_still_trusted(self):
        self.install()
        self.rec.take_security_calls()
        self.rec.trust_cancelled = True
        r = self.rec.run("uninstall.sh", self.home)
        self.assertEqual(r.returncode, 1)
        self.assertIn("still trusted", r.stderr)
        self.assertTrue(os.path.exists(self.ca))
        self.assertIsNotNone(self.rec.trusted())
        self.assertFalse(os.path.exists(self.plist))
        # The command it prints finishes the job.
        finish = [l.strip() for l in r.stderr.splitlines() if l.strip().startswith("security ")]
        self.assertEqual(len(finish), 1, r.stderr)
        env = dict(os.environ, PATH=self.rec.bin + os.pathsep + os.environ["PATH"],
                   SECURITY_CALLS=self.rec.security_calls, SECURITY_CANCEL="")
        subprocess.run(["sh", "-c", finish[0]], env=env, check=True, timeout=30)
        self.assertIsNone(self.rec.trusted())
        self.assertFalse(os.path.exists(self.tls))


def parse_unit(path):
    """systemd's unit syntax: [Section] headers, Key=Value lines, # and ; comments; a key may
    repeat. Returns {section: [(key, value), ...]}."""
    sections, cur = {}, None
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                if not line.endswith("]"):
                    raise ValueError(f"{path}:{n}: bad section header")
                cur = sections.setdefault(line[1:-1], [])
                continue
            if cur is None or "=" not in line:
                raise ValueError(f"{path}:{n}: not a key=value line in a section: {line}")
            k, v = line.split("=", 1)
            cur.append((k.strip(), v.strip()))
    return sections


def values(section, key):
    return [v for k, v in section if k == key]


class SystemdUnits(unittest.TestCase):
    def setUp(self):
        self.socket = parse_unit(os.path.join(SYSTEMD, "quorrel-helper.socket"))
        self.service = parse_unit(os.path.join(SYSTEMD, "quorrel-helper.service"))

    def test_socket_listens_on_the_loopback_port_and_hands_over_the_listener(self):
        s = self.socket["Socket"]
        listens = [(k, v) for k, v in s if k.startswith("Listen")]
        # The first passed socket is descriptor 3: exactly one, and a stream.
        self.assertEqual(listens, [("ListenStream", "127.0.0.1:47823")])
        # Accept=yes would start one instance per connection with the connection on fd 3.
        self.assertIn(values(s, "Accept"), ([], ["no"], ["false"]))
        self.assertEqual(values(s, "Service"), [])  # so it starts quorrel-helper.service
        self.assertIn("sockets.target", values(self.socket["Install"], "WantedBy"))

    def test_service_runs_the_binary_without_waiting_for_a_notification(self):
        s = self.service["Service"]
        # The service never notifies or forks: notify/forking would make systemd kill it.
        self.assertIn(values(s, "Type"), ([], ["simple"], ["exec"]))
        exec_start = values(s, "ExecStart")
        self.assertEqual(len(exec_start), 1)
        prog = exec_start[0].split()[0]
        self.assertTrue(prog.startswith("/") or prog.startswith("%h/"), prog)
        self.assertTrue(prog.endswith("/quorrel-helper"), prog)
        # inetd-style stdin would put the socket on descriptor 0, not 3.
        self.assertEqual(values(s, "StandardInput"), [])
        self.assertIn("quorrel-helper.socket", values(self.service["Unit"], "Requires"))

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_systemd_accepts_every_line(self):
        tmp = tempfile.mkdtemp(prefix="qh-units-")
        self.addCleanup(shutil.rmtree, tmp, True)
        home, runtime, units = (os.path.join(tmp, d) for d in ("home", "run", "units"))
        os.makedirs(os.path.join(home, ".local", "bin"))
        os.makedirs(runtime, mode=0o700)
        shutil.copytree(SYSTEMD, units)
        shutil.copy(BINARY, os.path.join(home, ".local", "bin", "quorrel-helper"))
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime)
        r = subprocess.run(["systemd-analyze", "--user", "verify",
                            os.path.join(units, "quorrel-helper.socket"),
                            os.path.join(units, "quorrel-helper.service")],
                           env=env, capture_output=True, text=True, timeout=60)
        # verify only warns about a value it cannot parse, and goes on: read what it says.
        ours = [l for l in (r.stdout + r.stderr).splitlines() if "quorrel-helper" in l]
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(ours, [])


class SocketActivatedStart(unittest.TestCase):
    def test_service_adopts_the_socket_the_units_declare(self):
        addr = values(parse_unit(os.path.join(SYSTEMD, "quorrel-helper.socket"))["Socket"],
                      "ListenStream")[0]
        host, _ = addr.rsplit(":", 1)
        home = tempfile.mkdtemp(prefix="qh-act-")
        self.addCleanup(shutil.rmtree, home, True)
        # The declared host, on a free port: the fixed port may be in use by another copy.
        p = subprocess.Popen([sys.executable, LAUNCHER, "--host", host, "--port", "0", "--",
                              BINARY], cwd="/", env=dict(os.environ, HOME=home),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        self.addCleanup(p.stderr.close)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        first = p.stderr.readline().decode()
        m = re.match(r"\[helper\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} "
                     r"launchd-activated on (\S+):(\d+) \(build 2\.0\.0-[^)]+\)\n$", first)
        self.assertIsNotNone(m, first)
        self.assertEqual(m.group(1), host)
        with urllib.request.urlopen(f"http://{host}:{m.group(2)}/health", timeout=10) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual(r.read(), b"ok")
        self.assertIsNone(p.poll())


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: packaging_test.py path/to/quorrel-helper path/to/quorrel-helper-tls")
    BINARY = os.path.abspath(sys.argv.pop(1))
    TLS_BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
