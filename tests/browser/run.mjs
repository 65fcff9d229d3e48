// Browser end-to-end test: the real service, started with a listening socket on descriptor 3,
// called with fetch by a page of another origin in headless Chromium (the system's browser,
// driven by playwright-core; no browser is downloaded).
//
//   node tests/browser/run.mjs path/to/quorrel-helper
//
// Environment: CHROMIUM names the browser. Default: Debian's /usr/bin/chromium; on macOS an
// installed Chromium or Chrome, and without one the test is skipped (exit 77), since there
// scripts/deps.sh installs no browser. On Linux a missing browser is a failure.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const launcher = path.join(here, '..', 'tools', 'fd3_launch.py');
const binary = process.argv[2] && path.resolve(process.argv[2]);
const macBrowsers = ['/Applications/Chromium.app/Contents/MacOS/Chromium',
  '/Applications/Google Chrome.app/Contents/MacOS/Google Chrome'];
const chromiumPath = process.env.CHROMIUM
  || (process.platform === 'darwin' ? macBrowsers.find((p) => fs.existsSync(p)) : '/usr/bin/chromium');

function die(msg) {
  console.error(`browser test: ${msg}`);
  process.exit(1);
}

if (!binary || !fs.existsSync(binary)) die(`usage: node run.mjs path/to/quorrel-helper (got ${binary})`);
if (!chromiumPath && process.platform === 'darwin') {
  console.log(`browser test skipped: no Chromium or Chrome in /Applications (set CHROMIUM to use another)`);
  process.exit(77);
}
if (!fs.existsSync(chromiumPath)) die(`no browser at ${chromiumPath}; scripts/deps.sh --browser-test installs it`);
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  die(`playwright-core is not installed (${e.message}); scripts/deps.sh --browser-test runs npm ci`);
}

const temps = [];
function tempDir(tag) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), `qh-browser-${tag}-`));
  temps.push(d);
  return d;
}

// Starts the service on an ephemeral port handed over on descriptor 3 and learns the port from
// its start-up line, which names the adopted socket's address.
function startService(home) {
  const child = spawn('python3', [launcher, '--host', '127.0.0.1', '--port', '0', '--', binary], {
    cwd: '/',
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const svc = { child, log: '', exited: null };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (s) => { svc.log += s; });
  child.on('exit', (code, sig) => { svc.exited = { code, sig }; });
  svc.port = new Promise((resolve, reject) => {
    const look = () => {
      const m = /launchd-activated on 127\.0\.0\.1:(\d+) \(build [^)]+\)/.exec(svc.log);
      if (m) return resolve(Number(m[1]));
      if (svc.exited) return reject(new Error(`service ended (${JSON.stringify(svc.exited)}) before serving:\n${svc.log}`));
      setTimeout(look, 20);
    };
    look();
  });
  return svc;
}

// The page's origin: another loopback port, so every call to the service is cross-origin.
function startPageServer() {
  const page = fs.readFileSync(path.join(here, 'page.html'));
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && (req.url === '/' || req.url === '/page.html')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': page.length });
      res.end(page);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here\n');
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Log messages without the "[helper] date time " prefix.
function logMessages(log) {
  return log.split('\n').filter(Boolean)
    .map((l) => l.replace(/^\[helper\] \d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} /, ''));
}

const results = [];
function check(name, fn) {
  try {
    fn();
    results.push({ name, ok: true });
  } catch (e) {
    results.push({ name, ok: false });
    console.error(`FAIL ${name}\n${e.message}\n`);
  }
}

// A hang anywhere (browser start, a fetch that never settles) must end the run, not CI's clock.
const guard = setTimeout(() => { console.error('browser test: gave up waiting; see the output above'); cleanup().then(() => process.exit(1)); }, 150_000);

let svc, pageServer, context;
async function cleanup() {
  if (context) await context.close().catch(() => {});
  if (pageServer) pageServer.close();
  if (svc && !svc.exited) svc.child.kill('SIGKILL');
  for (const d of temps) fs.rmSync(d, { recursive: true, force: true });
}

try {
  const home = tempDir('home');
  svc = startService(home);
  const svcPort = await svc.port;
  pageServer = await startPageServer();
  const pagePort = pageServer.address().port;
  assert.notEqual(pagePort, svcPort);

  context = await chromium.launchPersistentContext(tempDir('profile'), {
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox: false,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || await context.newPage();

  // The browser's own record of its requests: a preflight shows up as a request of its own
  // (Chromium files it under the type "Other" or "Preflight", depending on the version).
  const requests = [];
  const cdp = await context.newCDPSession(page);
  cdp.on('Network.requestWillBeSent', (e) => requests.push({ type: e.type, method: e.request.method, url: e.request.url, headers: e.request.headers }));
  await cdp.send('Network.enable');

  const pageOrigin = `http://127.0.0.1:${pagePort}`;
  const base = `http://127.0.0.1:${svcPort}`;
  await page.goto(`${pageOrigin}/`);
  assert.equal(await page.evaluate(() => location.origin), pageOrigin);

  // Every byte value, twice, so a text decoding anywhere on the way would show.
  const payload = [...Array(512).keys()].map((i) => i % 256);
  const seen = await page.evaluate(([b, p]) => runChecks(b, p), [base, payload]);
  const root = fs.realpathSync(path.join(home, 'Library', 'Application Support', 'Quorrel', 'Cache'));
  const dir = `${root}/browser/sub`;
  const file = `${dir}/blob.bin`;

  check('GET /health is readable cross-origin', () => {
    assert.deepEqual(seen.health, { ok: true, status: 200, contentType: 'text/plain', body: 'ok' });
  });
  check('GET /root names the resolved cache root', () => {
    assert.deepEqual(seen.root, { ok: true, status: 200, contentType: 'application/json', body: JSON.stringify({ root }) });
  });
  check('POST /ensure-dir creates the directory and names it', () => {
    assert.deepEqual(seen.ensureDir, { ok: true, status: 200, contentType: 'application/json', body: JSON.stringify({ path: dir }) });
    assert.ok(fs.statSync(dir).isDirectory());
  });
  check('POST /write with a custom header passes the preflight and stores the bytes', () => {
    assert.deepEqual(seen.write, { ok: true, status: 200, contentType: 'application/json', body: JSON.stringify({ bytes: payload.length, path: file }) });
    assert.deepEqual([...fs.readFileSync(file)], payload);
  });
  check('GET /file returns the written bytes unchanged', () => {
    assert.equal(seen.file.ok, true, JSON.stringify(seen.file));
    assert.equal(seen.file.status, 200);
    assert.equal(seen.file.contentType, 'application/octet-stream');
    assert.deepEqual(seen.file.bytes, payload);
  });
  check('a JSON refusal is readable cross-origin', () => {
    assert.deepEqual(seen.outside, { ok: true, status: 403, contentType: 'application/json', body: '{"error":"path not in whitelist"}' });
  });
  check('a text error reply is withheld from the page', () => {
    assert.equal(seen.notFound.ok, false, `the page could read the 404: ${JSON.stringify(seen.notFound)}`);
    assert.equal(seen.notFound.errorName, 'TypeError');
  });

  check('the browser sent a preflight for the write, and only for it', () => {
    const preflights = requests.filter((r) => r.method === 'OPTIONS');
    assert.equal(preflights.length, 1, JSON.stringify(requests, null, 1));
    const p = preflights[0];
    assert.equal(p.method, 'OPTIONS');
    assert.ok(p.url.startsWith(`${base}/write?path=`), p.url);
    const lower = Object.fromEntries(Object.entries(p.headers).map(([k, v]) => [k.toLowerCase(), v]));
    assert.equal(lower['access-control-request-method'], 'POST');
    assert.match(lower['access-control-request-headers'] || '', /x-quorrel-test/);
    assert.equal(lower.origin, pageOrigin);
    const writes = requests.filter((r) => r.method !== 'OPTIONS' && r.url.startsWith(`${base}/write`));
    assert.equal(writes.length, 1);
    assert.equal(writes[0].method, 'POST');
  });

  check('the service logged each request but the preflight, in order', () => {
    const msgs = logMessages(svc.log);
    const requestLines = msgs.filter((m) => /^[A-Z]+ \//.test(m));
    assert.deepEqual(requestLines, ['GET /health', 'GET /root', 'POST /ensure-dir', 'POST /write', 'GET /file', 'POST /ensure-dir', 'GET /nope']);
    assert.ok(msgs.includes(`ensure-dir ok: ${dir}`), svc.log);
    assert.ok(msgs.includes(`write ok: ${file} (${payload.length} bytes)`), svc.log);
    assert.ok(msgs.includes(`200 served ${payload.length} bytes from ${file}`), svc.log);
    assert.ok(msgs.includes('403 ensure-dir not in whitelist: "/etc/quorrel-outside"'), svc.log);
  });
} catch (e) {
  console.error(`browser test: ${e.stack || e}`);
  if (svc) console.error(`service log:\n${svc.log}`);
  results.push({ name: 'setup', ok: false });
} finally {
  clearTimeout(guard);
  await cleanup();
}

for (const r of results) console.log(`${r.ok ? 'ok  ' : 'FAIL'} ${r.name}`);
const failed = results.filter((r) => !r.ok).length;
console.log(`browser: ${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
