#!/usr/bin/env python3
"""Browser end-to-end test: the real service, started with a listening socket on descriptor 3,
called with fetch by a page of another origin in headless Chromium (the system's browser,
driven over the DevTools protocol on a pipe; nothing but Python's standard library). Then the
same over HTTPS: an https page of another origin calls https://127.0.0.1:<port>, in a browser
whose HOME holds an NSS database that trusts the service's CA (made by quorrel-helper-tls
init, beside the service); and in a browser without that trust, the same call fails.

    python3 tests/browser/run.py path/to/quorrel-helper

Environment: CHROMIUM names the browser. Default: Debian's /usr/bin/chromium; on macOS an
installed Chromium or Chrome, and without one the test is skipped (exit 77), since there
scripts/deps.sh installs no browser. On Linux a missing browser is a failure.
"""
import http.server
import json
import os
import re
import select
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "docs", "example.html")
API = os.path.join(HERE, "..", "..", "docs", "API.md")
LAUNCHER = os.path.join(HERE, "..", "tools", "fd3_launch.py")
MAC_BROWSERS = ["/Applications/Chromium.app/Contents/MacOS/Chromium",
                "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"]
# A hang anywhere (browser start, a fetch that never settles) must end the run, not CI's clock.
DEADLINE = time.monotonic() + 150


def die(msg):
    print(f"browser test: {msg}", file=sys.stderr)
    sys.exit(1)


def remaining():
    left = DEADLINE - time.monotonic()
    if left <= 0:
        raise TimeoutError("gave up waiting; see the output above")
    return left


class Service:
    """The service on an ephemeral port handed over on descriptor 3; the port is learnt from
    its start-up line, which names the adopted socket's address."""

    def __init__(self, binary, home):
        self.proc = subprocess.Popen(
            [sys.executable, LAUNCHER, "--host", "127.0.0.1", "--port", "0", "--", binary],
            cwd="/", env=dict(os.environ, HOME=home),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._log = []
        self._lock = threading.Lock()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for chunk in iter(lambda: os.read(self.proc.stderr.fileno(), 65536), b""):
            with self._lock:
                self._log.append(chunk.decode("utf-8", "replace"))

    def log(self):
        with self._lock:
            return "".join(self._log)

    def port(self):
        while True:
            m = re.search(r"launchd-activated on 127\.0\.0\.1:(\d+) \(build [^)]+\)", self.log())
            if m:
                return int(m.group(1))
            if self.proc.poll() is not None:
                raise RuntimeError(f"service ended ({self.proc.returncode}) before serving:\n{self.log()}")
            remaining()
            time.sleep(0.02)

    def messages_when(self, done):
        """Log messages without the "[helper] date time " prefix, once done(messages) holds:
        a request's lines may follow its reply by a moment."""
        while True:
            msgs = [re.sub(r"^\[helper\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} ", "", line)
                    for line in self.log().split("\n") if line]
            if done(msgs) or time.monotonic() > DEADLINE - 5:
                return msgs
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def make_credentials(binary, home):
    """The service's TLS files in home, made by the companion tool; the CA's path, which it
    prints last."""
    tool = os.path.join(os.path.dirname(binary), "quorrel-helper-tls")
    out = subprocess.run([tool, "init"], env=dict(os.environ, HOME=home), capture_output=True,
                         text=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError(f"{tool} init: {out.returncode}\n{out.stderr}")
    return out.stdout.strip().splitlines()[-1]


def trusting_home(ca):
    """A HOME whose NSS database trusts the CA for servers, as Chromium on Linux reads it."""
    home = tempfile.mkdtemp(prefix="qh-browser-nss-")
    db = os.path.join(home, ".pki", "nssdb")
    os.makedirs(db)
    for args in (["-N", "--empty-password"], ["-A", "-t", "C,,", "-n", "quorrel-helper test CA", "-i", ca]):
        subprocess.run(["certutil", "-d", f"sql:{db}"] + args, check=True, timeout=60,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return home


def start_page_server(tls_files=None):
    """The pages' origin: another loopback port, so every call to the service is cross-origin.
    It serves the test's page and the example page of the API reference; over HTTPS with the
    given (chain, key) files."""
    pages = {}
    for url, path in (("/", os.path.join(HERE, "page.html")), ("/example.html", EXAMPLE)):
        with open(path, "rb") as f:
            pages[url] = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            page = pages.get(self.path)
            if page is not None:
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)
            else:
                self.send_error(404)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if tls_files:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*tls_files)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Browser:
    """Headless Chromium spoken to over --remote-debugging-pipe: it reads NUL-terminated JSON
    commands on descriptor 3 and writes replies and events on descriptor 4."""

    def __init__(self, path, profile, home=None):
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        args = [path, "--headless=new", "--remote-debugging-pipe", f"--user-data-dir={profile}",
                "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "about:blank"]

        def child_fds():
            # Copies first: either end may itself sit on 3 or 4. Python's descriptors are
            # close-on-exec, so only these two (made by dup2, inheritable) reach the browser.
            a, b = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        env = dict(os.environ, HOME=home) if home else None
        self.proc = subprocess.Popen(args, close_fds=False, preexec_fn=child_fds, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buf = b""
        self._next_id = 0
        self.events = []

    def _read_message(self):
        while b"\0" not in self._buf:
            ready, _, _ = select.select([self._from_browser], [], [], remaining())
            if not ready:
                continue
            chunk = os.read(self._from_browser, 1 << 20)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self._buf += chunk
        raw, self._buf = self._buf.split(b"\0", 1)
        return json.loads(raw)

    def send(self, method, params=None, session=None):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._to_browser, json.dumps(msg).encode() + b"\0")
        while True:
            reply = self._read_message()
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]
            self.events.append(reply)

    def wait_event(self, method, session):
        for i, e in enumerate(self.events):
            if e.get("method") == method and e.get("sessionId") == session:
                return self.events.pop(i)
        while True:
            e = self._read_message()
            if e.get("method") == method and e.get("sessionId") == session:
                return e
            self.events.append(e)

    def close(self):
        try:
            os.close(self._to_browser)
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._from_browser)


def write_wav(path, seconds=0.5, rate=8000):
    """A small valid media file made here, with no download: 8-bit mono PCM of a 440 Hz tone,
    which Chromium plays, reading it with range requests."""
    import math
    frames = bytes(128 + int(100 * math.sin(2 * math.pi * 440 * i / rate)) for i in range(int(seconds * rate)))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(rate)
        w.writeframes(frames)
    return os.path.getsize(path)


def endpoint_checks(seen, root, payload):
    """What runChecks saw of each endpoint, as (name, check) pairs, for either scheme."""
    d = f"{root}/browser/sub"
    file = f"{d}/blob.bin"

    def c_health():
        assert seen["health"] == {"ok": True, "status": 200, "contentType": "text/plain", "body": "ok"}, seen["health"]

    def c_root():
        want = {"ok": True, "status": 200, "contentType": "application/json", "body": json.dumps({"root": root}, separators=(",", ":"))}
        assert seen["root"] == want, (seen["root"], want)

    def c_ensure():
        want = {"ok": True, "status": 200, "contentType": "application/json", "body": json.dumps({"path": d}, separators=(",", ":"))}
        assert seen["ensureDir"] == want, (seen["ensureDir"], want)
        assert os.path.isdir(d)

    def c_write():
        want = {"ok": True, "status": 200, "contentType": "application/json",
                "body": json.dumps({"bytes": len(payload), "path": file}, separators=(",", ":"))}
        assert seen["write"] == want, (seen["write"], want)
        with open(file, "rb") as f:
            assert list(f.read()) == payload

    def c_file():
        f = seen["file"]
        assert f["ok"] is True, f
        assert f["status"] == 200, f
        assert f["contentType"] == "application/octet-stream", f
        assert f["bytes"] == payload

    def c_refusal():
        want = {"ok": True, "status": 403, "contentType": "application/json", "body": '{"error":"path not in whitelist"}'}
        assert seen["outside"] == want, seen["outside"]

    def c_text_refusals():
        text = "text/plain; charset=utf-8"
        want = {"ok": True, "status": 404, "contentType": text, "body": "404 page not found\n"}
        assert seen["notFound"] == want, seen["notFound"]
        want = {"ok": True, "status": 404, "contentType": text, "body": "not a file\n"}
        assert seen["missingFile"] == want, seen["missingFile"]

    return [("GET /health is readable cross-origin", c_health),
            ("GET /root names the resolved cache root", c_root),
            ("POST /ensure-dir creates the directory and names it", c_ensure),
            ("POST /write with a custom header passes the preflight and stores the bytes", c_write),
            ("GET /file returns the written bytes unchanged", c_file),
            ("a JSON refusal is readable cross-origin", c_refusal),
            ("text refusals (a route's 404, a /file 404) are readable cross-origin", c_text_refusals)]


def open_page(browser, url, record_requests=False):
    """A new tab at url, loaded; its session and a function that evaluates an expression in it
    (awaiting a promise) and returns the value."""
    target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    if record_requests:
        # The browser's own record of its requests: a preflight shows up as a request of its
        # own (Chromium files it under the type "Other" or "Preflight", depending on the version).
        browser.send("Network.enable", session=session)
    browser.send("Page.enable", session=session)
    browser.send("Page.navigate", {"url": url}, session=session)
    browser.wait_event("Page.loadEventFired", session)

    def evaluate(expression):
        r = browser.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                              "returnByValue": True}, session=session)
        if "exceptionDetails" in r:
            raise RuntimeError(f"page script failed: {r['exceptionDetails']}")
        return r["result"].get("value")

    return session, evaluate


def api_snippet(start):
    """The JavaScript block of docs/API.md that begins with `start`, as the reader copies it."""
    with open(API) as f:
        blocks = re.findall(r"```js\n(.*?)```", f.read(), re.S)
    found = [b for b in blocks if b.startswith(start)]
    if len(found) != 1:
        raise RuntimeError(f"docs/API.md has {len(found)} js blocks starting {start!r}")
    return found[0]


def chromium_path():
    if os.environ.get("CHROMIUM"):
        return os.environ["CHROMIUM"]
    if sys.platform == "darwin":
        found = [p for p in MAC_BROWSERS if os.path.exists(p)]
        if not found:
            print("browser test skipped: no Chromium or Chrome in /Applications (set CHROMIUM to use another)")
            sys.exit(77)
        return found[0]
    return "/usr/bin/chromium"


def main():
    binary = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
    if not binary or not os.path.exists(binary):
        die(f"usage: run.py path/to/quorrel-helper (got {binary})")
    browser_path = chromium_path()
    if not os.path.exists(browser_path):
        die(f"no browser at {browser_path}; scripts/deps.sh --browser-test installs it")

    temps = [tempfile.mkdtemp(prefix="qh-browser-home-"), tempfile.mkdtemp(prefix="qh-browser-profile-")]
    home, profile = temps
    results = []
    svc = None
    browsers, servers = [], []

    def check(name, fn):
        try:
            fn()
            results.append((name, True))
        except AssertionError as e:
            results.append((name, False))
            print(f"FAIL {name}\n{e}\n", file=sys.stderr)

    try:
        ca = make_credentials(binary, home)
        svc = Service(binary, home)
        svc_port = svc.port()
        page_server = start_page_server()
        servers.append(page_server)
        page_port = page_server.server_address[1]
        assert page_port != svc_port

        browser = Browser(browser_path, profile)
        browsers.append(browser)
        page_origin = f"http://127.0.0.1:{page_port}"
        base = f"http://127.0.0.1:{svc_port}"
        session, evaluate = open_page(browser, f"{page_origin}/", record_requests=True)

        assert evaluate("location.origin") == page_origin
        # Every byte value, twice, so a text decoding anywhere on the way would show.
        payload = [i % 256 for i in range(512)]
        seen = evaluate(f"runChecks({json.dumps(base)}, {json.dumps(payload)})")
        root = os.path.realpath(os.path.join(home, "Library", "Application Support", "Quorrel", "Cache"))
        d = f"{root}/browser/sub"
        file = f"{d}/blob.bin"
        for name, fn in endpoint_checks(seen, root, payload):
            check(name, fn)

        requests = [e["params"]["request"] | {"type": e["params"].get("type")}
                    for e in browser.events
                    if e.get("method") == "Network.requestWillBeSent" and e.get("sessionId") == session]

        def c_preflight():
            preflights = [r for r in requests if r["method"] == "OPTIONS"]
            assert len(preflights) == 1, json.dumps(requests, indent=1)
            p = preflights[0]
            assert p["url"].startswith(f"{base}/write?path="), p["url"]
            lower = {k.lower(): v for k, v in p["headers"].items()}
            assert lower.get("access-control-request-method") == "POST", lower
            assert "x-quorrel-test" in lower.get("access-control-request-headers", ""), lower
            assert lower.get("origin") == page_origin, lower
            writes = [r for r in requests if r["method"] != "OPTIONS" and r["url"].startswith(f"{base}/write")]
            assert len(writes) == 1 and writes[0]["method"] == "POST", writes

        def c_logged():
            want_lines = [f"ensure-dir ok: {d}", f"write ok: {file} ({len(payload)} bytes)",
                          f"200 served {len(payload)} bytes from {file}",
                          '403 ensure-dir not in whitelist: "/etc/quorrel-outside"',
                          f'404 not a file: "{d}/not-cached.png"']
            msgs = svc.messages_when(lambda m: all(w in m for w in want_lines) and "GET /nope" in m)
            request_lines = [m for m in msgs if re.match(r"^[A-Z]+ /", m)]
            assert request_lines[:8] == ["GET /health", "GET /root", "POST /ensure-dir", "POST /write",
                                         "GET /file", "POST /ensure-dir", "GET /nope", "GET /file"], request_lines
            for w in want_lines:
                assert w in msgs, f"{w!r} not logged:\n{svc.log()}"

        check("the browser sent a preflight for the write, and only for it", c_preflight)
        check("the service logged each request but the preflight, in order", c_logged)

        def c_revalidated():
            a = seen["again"]
            assert a["ok"] is True and a["status"] == 200 and a["bytes"] == payload, a
            msgs = svc.messages_when(lambda m: f"304 not modified: {file}" in m)
            assert f"304 not modified: {file}" in msgs, f"no 304 logged:\n{svc.log()}"

        def c_range():
            r = seen["range"]
            assert r.get("status") == 206, r
            assert r["contentRange"] == f"bytes 0-9/{len(payload)}", r
            assert r["bytes"] == payload[:10], r
            assert r["etag"] and r["etag"].startswith('"'), r
            want = f"206 served bytes 0-9/{len(payload)} from {file}"
            msgs = svc.messages_when(lambda m: want in m)
            assert want in msgs, f"{want!r} not logged:\n{svc.log()}"

        check("a second fetch with cache: no-cache revalidates: 304 on the wire, the bytes from the cache",
              c_revalidated)
        check("a fetch with Range: bytes=0-9 reads 10 bytes and Content-Range", c_range)

        # A media element reads a file through /file with ranges of its own.
        wav = f"{root}/browser/tone.wav"
        wav_size = write_wav(wav)
        media = evaluate(f"loadMedia({json.dumps(base + '/file?path=' + urllib.parse.quote(wav, safe=''))})")

        def c_media():
            assert media.get("loaded") is True, media
            assert abs(media["duration"] - 0.5) < 0.01, media
            served = re.compile(rf"^206 served bytes (\d+)-(\d+)/{wav_size} from {re.escape(wav)}$")
            msgs = svc.messages_when(lambda m: any(served.match(x) for x in m))
            assert any(served.match(x) for x in msgs), f"no range of {wav} served:\n{svc.log()}"

        check("an <audio> element loads a WAV through /file, with a Range request on the wire", c_media)

        # The API reference's example page, from the same other origin, through its own code.
        browser.send("Page.navigate", {"url": f"{page_origin}/example.html"}, session=session)
        browser.wait_event("Page.loadEventFired", session)
        tour = evaluate(f"tour({json.dumps(base)})")
        ex_dir = f"{root}/example"

        def c_example():
            assert tour["service"]["state"] == "running", tour["service"]
            assert tour["root"] == {"status": 200, "body": {"root": root}}, tour["root"]
            assert tour["ensureDir"] == {"status": 200, "body": {"path": ex_dir}}, tour["ensureDir"]
            text = f"hello from {page_origin}\n"
            assert tour["write"]["status"] == 200, tour["write"]
            f = tour["file"]
            assert f["status"] == 200 and f["text"] == text and f["acceptRanges"] == "bytes", f
            assert f["etag"] and f["lastModified"], f
            assert tour["revalidated"] == {"status": 200, "text": text}, tour["revalidated"]
            assert tour["range"] == {"status": 206, "text": text[:5],
                                     "contentRange": f"bytes 0-4/{len(text)}"}, tour["range"]
            assert tour["writeSound"]["status"] == 200, tour["writeSound"]
            assert tour["media"].get("loaded") is True, tour["media"]
            assert tour["reflect"] == {"status": 200, "body": {"ok": True}}, tour["reflect"]
            assert tour["outside"] == {"status": 403, "body": {"error": "path not in whitelist"}}, tour["outside"]
            assert tour["missing"] == {"status": 404, "text": "not a file\n"}, tour["missing"]
            with open(f"{ex_dir}/hello.txt") as g:
                assert g.read() == text
            # The page's range may come from the browser's cache after a 304 (the browser holds
            # the whole file), so the wire need not show a 206 for it; the sound's does.
            want = [f"304 not modified: {ex_dir}/hello.txt",
                    "/reflect content-type=\"text/plain\" bytes=17 head=" + b"diagnostic upload".hex()]
            msgs = svc.messages_when(lambda m: all(w in m for w in want))
            for w in want:
                assert w in msgs, f"{w!r} not logged:\n{svc.log()}"
            assert any(m.startswith("206 served bytes 0-") and m.endswith(f" from {ex_dir}/beep.wav") for m in msgs), \
                f"no range of the sound served:\n{svc.log()}"

        check("docs/example.html uses every endpoint from another origin", c_example)

        # HTTPS: an https page of another origin (the page server uses the service's own leaf,
        # which names localhost) calls https://127.0.0.1:<port>, in a browser that trusts the
        # service's CA through its HOME's NSS database.
        tls_dir = os.path.dirname(ca)
        secure_pages = start_page_server((os.path.join(tls_dir, "leaf.pem"), os.path.join(tls_dir, "leaf-key.pem")))
        servers.append(secure_pages)
        secure_origin = f"https://localhost:{secure_pages.server_address[1]}"
        secure_base = f"https://127.0.0.1:{svc_port}"
        nss_home = trusting_home(ca)
        temps.append(nss_home)
        temps.append(tempfile.mkdtemp(prefix="qh-browser-profile-"))
        trusting = Browser(browser_path, temps[-1], nss_home)
        browsers.append(trusting)
        _, secure_evaluate = open_page(trusting, f"{secure_origin}/")
        assert secure_evaluate("location.origin") == secure_origin
        secure_seen = secure_evaluate(f"runChecks({json.dumps(secure_base)}, {json.dumps(payload)})")
        for name, fn in endpoint_checks(secure_seen, root, payload):
            check(f"over https from an https page: {name}", fn)

        def c_secure_file_again():
            assert secure_seen["again"]["ok"] is True and secure_seen["again"]["bytes"] == payload, secure_seen["again"]
            assert secure_seen["range"].get("status") == 206 and secure_seen["range"]["bytes"] == payload[:10], secure_seen["range"]

        check("over https from an https page: a revalidated /file and a range", c_secure_file_again)

        # Without that trust, the same call fails as a service that is not running would, and
        # the service logs the refused handshake.
        temps.append(tempfile.mkdtemp(prefix="qh-browser-untrusting-"))
        untrusting = Browser(browser_path, os.path.join(temps[-1], "profile"), temps[-1])
        browsers.append(untrusting)
        _, plain_evaluate = open_page(untrusting, f"{page_origin}/")
        refused = plain_evaluate(f"observe(fetch({json.dumps(secure_base + '/health')}))")

        def c_untrusted():
            assert refused == {"ok": False, "errorName": "TypeError", "errorMessage": refused.get("errorMessage")}, refused
            msgs = svc.messages_when(lambda m: any(x.startswith("tls: handshake failed: ") for x in m))
            assert any(x.startswith("tls: handshake failed: ") for x in msgs), f"no refused handshake logged:\n{svc.log()}"

        check("without trust in the CA, the https call fails and the service logs the handshake", c_untrusted)

        # What a page learns of the service's state, from the API reference's own snippet and
        # from the example page, while it runs and once it has stopped. The page's origin is on
        # the loopback, which the browser never asks about, whatever the permission reads.
        snippet = api_snippet("async function serviceState")
        state = f"(async () => {{ {snippet}\n return await serviceState({json.dumps(base)}); }})()"
        example_state = f"serviceState({json.dumps(base)})"
        running = (evaluate(state), evaluate(example_state))
        svc.stop()
        stopped = (evaluate(state), evaluate(example_state))
        permission = evaluate("navigator.permissions.query({name: 'loopback-network'})"
                              ".then(p => p.state, e => 'none')")
        print(f"loopback-network reads {permission!r} to a page of {page_origin}")

        def c_state():
            assert running == ("running", {"state": "running"}), running
            assert stopped == ("not running", {"state": "not running"}), stopped

        check("the documented serviceState() tells a running service from a stopped one", c_state)
    except Exception as e:  # noqa: BLE001 -- any set-up failure is reported with the log
        print(f"browser test: {type(e).__name__}: {e}", file=sys.stderr)
        if svc:
            print(f"service log:\n{svc.log()}", file=sys.stderr)
        results.append(("setup", False))
    finally:
        for b in browsers:
            b.close()
        for s in servers:
            s.shutdown()
        if svc:
            svc.stop()
        for t in temps:
            shutil.rmtree(t, ignore_errors=True)

    for name, ok in results:
        print(f"{'ok  ' if ok else 'FAIL'} {name}")
    failed = sum(1 for _, ok in results if not ok)
    print(f"browser: {len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
