'use strict';
// Shared pieces of the browser tests: temporary folders, a release made and
// served on loopback by the release tool, the real launcher in server-only
// mode, and Debian's Chromium driven through playwright-core.

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SOURCE_DIR = path.resolve(__dirname, '..', '..');
const LAUNCHER = process.env.DH_LAUNCHER_EXE || path.join(SOURCE_DIR, 'build', 'duskharbor-launcher');
const LAUNCHER_NOURL =
  process.env.DH_LAUNCHER_NOURL_EXE || path.join(SOURCE_DIR, 'build', 'duskharbor-launcher-nourl');
const LAUNCHER_HEADLESS = process.env.DH_HEADLESS_EXE || LAUNCHER;
const RELEASE_TOOL = process.env.DH_RELEASE_EXE || path.join(SOURCE_DIR, 'build', 'duskharbor-release');
const CHROMIUM = process.env.DH_CHROMIUM || '/usr/bin/chromium';
const SCREENSHOT_DIR = process.env.DH_UI_SCREENSHOTS || path.join(__dirname, 'screenshots');
const MIB = 1048576;
const WINDOW = { width: 940, height: 560 };

// Removed at exit, whatever happens to the test that made them.
const scratch = [];
const children = new Set();

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `dh-ui-${prefix}-`));
  scratch.push(dir);
  return dir;
}

function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) {
    try {
      child.kill('SIGKILL');
    } catch (e) {
      // Already gone.
    }
  }
  children.delete(child);
}

process.on('exit', () => {
  for (const child of children) stopChild(child);
  for (const dir of scratch) fs.rmSync(dir, { recursive: true, force: true });
});
// An interrupted run (Ctrl-C, a test runner's time-out) cleans up as well.
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.once(sig, () => process.exit(128 + os.constants.signals[sig]));

// Proxy settings of the shell must not capture loopback traffic.
function childEnv(extra) {
  const env = { ...process.env, ...extra };
  for (const k of ['http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[k];
  return env;
}

function waitFor(predicate, { timeout = 15000, interval = 25, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  return new Promise((resolve, reject) => {
    const tick = () => {
      let value;
      try {
        value = predicate();
      } catch (e) {
        value = undefined;
      }
      if (value) return resolve(value);
      if (Date.now() > end) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, interval);
    };
    tick();
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Deterministic filler so that two packs of one test differ only when asked to.
function packBytes(size, seed) {
  const out = Buffer.alloc(size);
  let block = crypto.createHash('sha256').update(String(seed)).digest();
  for (let off = 0; off < size; off += block.length) {
    block.copy(out, off);
    block = crypto.createHash('sha256').update(block).digest();
  }
  return out;
}

// The stand-in game client: records its arguments, working folder and the
// game server it was handed, then ends.
const CLIENT_SCRIPT = `#!/bin/sh
{
  echo "args: $*"
  echo "cwd: $(pwd)"
  echo "server: \${DUSKHARBOR_SERVER_HOST:-}:\${DUSKHARBOR_SERVER_PORT:-}"
} > "$(dirname "$0")/client-ran.txt"
`;

// Makes (or remakes) a release in dir with the release tool. Returns the
// digests and sizes the manifest publishes.
function makeRelease(dir, opts = {}) {
  const o = {
    version: '1.4.0',
    pckSize: 3 * MIB,
    seed: 'pack',
    notes: 'Harbour lights restored\nSecond line is not shown',
    serverHost: '127.0.0.1',
    serverPort: 24567,
    ...opts,
  };
  const src = tempDir('artifacts');
  fs.mkdirSync(dir, { recursive: true });
  const pck = path.join(src, 'duskharbor.pck');
  fs.writeFileSync(pck, packBytes(o.pckSize, o.seed));
  const client = path.join(src, 'duskharbor-client');
  fs.writeFileSync(client, CLIENT_SCRIPT, { mode: 0o755 });
  const args = [
    'manifest', '--out', path.join(dir, 'manifest.json'), '--version', o.version, '--protocol', '3',
    '--server-host', o.serverHost, '--server-port', String(o.serverPort), '--notes', o.notes,
    '--pck', pck, '--engine', client, '--executable', 'Duskharbor',
  ];
  if (o.launcher) args.push('--launcher', o.launcher, '--launcher-version', o.launcherVersion || '9.9.9');
  execFileSync(RELEASE_TOOL, args, { stdio: 'pipe' });
  const sha = (f) => crypto.createHash('sha256').update(fs.readFileSync(f)).digest('hex');
  return { pckSha256: sha(pck), pckSize: o.pckSize, engineSize: fs.statSync(client).size };
}

// Serves dir with the release tool on `port` (0: one of the system's
// choosing); rate paces file bodies (bytes per second, 0 for no limit).
async function serveRelease(dir, { rate = 0, port: wanted = 0 } = {}) {
  const work = tempDir('serve');
  const portFile = path.join(work, 'port');
  const child = spawn(RELEASE_TOOL, ['serve', '--dir', dir, '--port', String(wanted), '--rate', String(rate), '--port-file', portFile], {
    stdio: ['ignore', 'ignore', 'inherit'],
    env: childEnv(),
  });
  children.add(child);
  const port = await waitFor(() => {
    const text = fs.existsSync(portFile) ? fs.readFileSync(portFile, 'utf8').trim() : '';
    return /^\d+$/.test(text) ? Number(text) : 0;
  }, { what: 'the release server' });
  return { port, url: `http://127.0.0.1:${port}/manifest.json`, stop: () => stopChild(child) };
}

// A loopback port nobody listens on (taken from the system, then let go):
// connections to it are refused until someone listens there.
async function freePort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// A static server of dir on loopback that honours a single "Range: bytes=A-"
// or "bytes=A-B" (206 with Content-Range; If-Range against its ETag), sends
// an ETag and Last-Modified, paces bodies at `rate` bytes per second (0: as
// fast as it can; `setRate` changes it) and logs every request as
// { path, range, status, start, end, sent }, `sent` counting the body bytes
// handed to the connection so far.
async function rangeServer(dir, { rate = 0 } = {}) {
  const log = [];
  const state = { rate };
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    const file = path.join(dir, name);
    const entry = { path: '/' + name, range: req.headers.range || '', status: 0, start: 0, end: 0, sent: 0 };
    log.push(entry);
    let st;
    try {
      st = name && !name.split('/').includes('..') ? fs.statSync(file) : null;
    } catch (e) {
      st = null;
    }
    if (!st || !st.isFile()) {
      entry.status = 404;
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('Not Found\n');
      return;
    }
    const etag = `"${st.size.toString(16)}-${Math.floor(st.mtimeMs).toString(16)}"`;
    let start = 0;
    let end = st.size - 1;
    let status = 200;
    const m = /^bytes=(\d+)-(\d*)$/.exec(entry.range);
    const ifRange = req.headers['if-range'];
    if (m && (!ifRange || ifRange === etag || ifRange === st.mtime.toUTCString())) {
      start = Number(m[1]);
      if (m[2] !== '') end = Math.min(end, Number(m[2]));
      if (start > end) {
        entry.status = 416;
        res.writeHead(416, { 'Content-Range': `bytes */${st.size}` });
        res.end();
        return;
      }
      status = 206;
    }
    Object.assign(entry, { status, start, end: end + 1 });
    const headers = {
      'Content-Type': 'application/octet-stream', 'Content-Length': String(end + 1 - start), ETag: etag,
      'Last-Modified': st.mtime.toUTCString(), 'Accept-Ranges': 'bytes',
    };
    if (status === 206) headers['Content-Range'] = `bytes ${start}-${end}/${st.size}`;
    res.writeHead(status, headers);
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const fd = fs.openSync(file, 'r');
    let pos = start;
    let stopped = false;
    const close = () => {
      if (!stopped) {
        stopped = true;
        fs.closeSync(fd);
      }
    };
    res.on('close', close);
    const began = Date.now();
    const pump = () => {
      if (stopped) return;
      if (pos > end) {
        close();
        res.end();
        return;
      }
      const slice = state.rate > 0 ? Math.max(1024, Math.floor(state.rate / 20)) : 65536;
      const buf = Buffer.alloc(Math.min(slice, end + 1 - pos));
      const n = fs.readSync(fd, buf, 0, buf.length, pos);
      pos += n;
      entry.sent += n;
      const more = res.write(buf.subarray(0, n));
      const next = () => {
        if (state.rate > 0) setTimeout(pump, Math.max(0, began + ((pos - start) * 1000) / state.rate - Date.now()));
        else setImmediate(pump);
      };
      if (more) next();
      else res.once('drain', next);
    };
    pump();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    port, log, url: `http://127.0.0.1:${port}/manifest.json`,
    setRate: (r) => { state.rate = r; },
    stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

// A loopback proxy in front of a server that holds back the answer to each
// request whose path matches `slowPath` by delayMs.
async function delayingProxy(targetPort, slowPath, delayMs) {
  const server = http.createServer((req, res) => {
    const forward = () => {
      const up = http.request(
        { host: '127.0.0.1', port: targetPort, method: req.method, path: req.url, headers: req.headers },
        (upRes) => {
          res.writeHead(upRes.statusCode, upRes.headers);
          upRes.pipe(res);
        },
      );
      up.on('error', () => res.destroy());
      req.pipe(up);
    };
    if (req.url.split('?')[0] === slowPath) setTimeout(forward, delayMs);
    else forward();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    url: `http://127.0.0.1:${port}${slowPath}`,
    stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

// Starts the launcher's control server (--no-open) and waits for the line
// that names its address. `pageUrl` is the address printed (with the
// one-time code that opens the page's session), `url` the server's base.
// The test's own API calls (`api`) use the session of the page opened with
// openPage, so they come after it.
async function startLauncher({ installDir, manifest, exe = LAUNCHER, extraArgs = [], home } = {}) {
  const homeDir = home || tempDir('home');
  const args = ['--no-open', '--dir', installDir];
  if (manifest !== undefined) args.push('--manifest', manifest);
  args.push(...extraArgs);
  const child = spawn(exe, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: childEnv({ HOME: homeDir, TMPDIR: homeDir }),
  });
  children.add(child);
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const pageUrl = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`launcher printed no address; stderr: ${err}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^Duskharbor Forge Launcher UI listening at (http:\/\/127\.0\.0\.1:\d+\/\?code=[0-9a-f]{64})\n/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`launcher ended with ${code} before printing its address; stderr: ${err}`));
    });
  });
  const launcher = {
    url: new URL(pageUrl).origin,
    pageUrl,
    child,
    home: homeDir,
    session: null,
    stderr: () => err,
    stop: () => stopChild(child),
    api: (p, method = 'GET', body) => {
      if (!launcher.session) throw new Error('the test has no session before openPage');
      return apiCall(launcher.url, p, method, body, launcher.session);
    },
  };
  return launcher;
}

// A request to the launcher's API from the test itself, as the page sends
// it: the session's cookie and token, and the page's origin. Without a
// session it is a bare client's request.
async function apiCall(base, p, method = 'GET', body, session) {
  const init = { method, headers: { Origin: base } };
  if (session) {
    init.headers.Cookie = session.cookie;
    init.headers['X-Duskharbor-Session'] = session.token;
  }
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(base + p, init);
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch (e) {
    json = undefined;
  }
  return { status: res.status, json, text };
}

let browserPromise = null;

// One Chromium for the whole file: Debian's build, never a downloaded one,
// started by Playwright with a fresh profile folder of its own. Playwright
// adds --no-sandbox itself when the sandbox is off, which it must be only for
// root.
function browser() {
  if (!browserPromise) {
    const runningAsRoot = typeof process.getuid === 'function' && process.getuid() === 0;
    browserPromise = chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      chromiumSandbox: !runningAsRoot,
      args: [
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
        '--disable-quic',
      ],
    });
  }
  return browserPromise;
}

async function closeBrowser() {
  if (browserPromise) {
    const b = await browserPromise;
    browserPromise = null;
    await b.close();
  }
}

// Records every change of the dock (status, bar, label, dot) from the first
// paint on, so that short states between two events can be checked.
function recordDock() {
  window.__dock = [];
  const snap = () => {
    const q = (id) => document.getElementById(id);
    if (!q('dock-status')) return;
    const entry = {
      status: q('dock-status').textContent,
      statusClass: q('dock-status').className,
      now: q('progress-track').getAttribute('aria-valuenow'),
      track: q('progress-track').className,
      width: q('progress-fill').style.width,
      sub: q('dock-subline').textContent,
      dot: q('dock-dot').className,
      label: q('btn-primary-label').textContent,
      disabled: q('btn-primary').disabled,
    };
    const last = window.__dock[window.__dock.length - 1];
    if (!last || JSON.stringify(last) !== JSON.stringify(entry)) window.__dock.push(entry);
  };
  document.addEventListener('DOMContentLoaded', () => {
    snap();
    new MutationObserver(snap).observe(document.querySelector('.dock'), {
      subtree: true, childList: true, characterData: true, attributes: true,
    });
  });
}

// A fresh page of the launcher at the app window's size, opened through the
// address the launcher printed, as a player would. The session the page got
// becomes the launcher's `session` for the test's own API calls. Browser
// errors on the page fail the test that reads `errors`.
async function openPage(launcher, { route, wait = true } = {}) {
  const b = await browser();
  const context = await b.newContext({ viewport: WINDOW, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(recordDock);
  if (route) await route(page);
  await page.goto(launcher.pageUrl);
  // The page takes its token out of the address at once.
  await page.waitForFunction(() => window.location.hash === '' && document.readyState !== 'loading');
  assert.equal(page.url(), launcher.url + '/');
  launcher.session = await pageSession(page, launcher.url);
  if (wait) await page.waitForFunction(() => document.getElementById('dock-version').textContent !== 'v\u2014' ||
    document.getElementById('dock-status').textContent !== 'Kontrol ediliyor...');
  return { page, context, errors, close: () => context.close() };
}

// The session a page of the launcher at `base` holds: its cookie (which the
// page's script cannot read, but the browser can show) and its token.
async function pageSession(page, base) {
  const cookies = await page.context().cookies(base);
  const cookie = cookies.find((c) => c.name.startsWith('duskharbor_session_'));
  assert.ok(cookie, `no session cookie for ${base}: ${JSON.stringify(cookies)}`);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  const token = await page.evaluate(() => window.sessionStorage.getItem('duskharbor.session'));
  assert.match(token || '', /^[0-9a-f]{64}$/);
  return { cookie: `${cookie.name}=${cookie.value}`, token };
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const file = path.join(SCREENSHOT_DIR, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// What the dock shows now.
function dock(page) {
  return page.evaluate(() => {
    const q = (id) => document.getElementById(id);
    return {
      version: q('dock-version').textContent,
      status: q('dock-status').textContent,
      statusClass: q('dock-status').className,
      now: q('progress-track').getAttribute('aria-valuenow'),
      track: q('progress-track').className,
      width: q('progress-fill').style.width,
      sub: q('dock-subline').textContent,
      subTitle: q('dock-subline').title,
      subClass: q('dock-subline').className,
      dot: q('dock-dot').className,
      label: q('btn-primary-label').textContent,
      primaryDisabled: q('btn-primary').disabled,
      refreshDisabled: q('btn-refresh').disabled,
      refreshClass: q('btn-refresh').className,
      verifyDisabled: q('btn-verify-modal').disabled,
      lang: document.documentElement.lang,
    };
  });
}

async function waitForDock(page, predicate, arg, timeout = 20000) {
  try {
    await page.waitForFunction(predicate, arg, { timeout, polling: 20 });
  } catch (e) {
    const now = await dock(page).catch(() => ({}));
    throw new Error(`${e.message}\ndock now: ${JSON.stringify(now)}`);
  }
}

// Waits for the primary label. A check keeps the label it started with while
// the status line says it is checking, so a resting label is only taken once
// no check is shown running; the busy label itself is taken as it comes.
function waitForLabel(page, label, timeout) {
  return waitForDock(page, (want) => {
    if (document.getElementById('btn-primary-label').textContent !== want) return false;
    if (want === '\u0130\u015eLEN\u0130YOR' || want === 'WORKING') return true;
    const status = document.getElementById('dock-status').textContent;
    return status !== 'G\u00fcncellemeler kontrol ediliyor...' && status !== 'Checking for updates...';
  }, label, timeout);
}

// Waits until the launcher has a check result and no operation running, and
// the page shows the given primary label: the page has settled after the
// check it runs at start.
async function settle(page, launcher, label, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const snap = (await launcher.api('/api/status')).json || {};
    if (snap.check && !snap.busy) break;
    if (Date.now() > end) throw new Error(`launcher never settled: ${JSON.stringify(snap)}`);
    await sleep(50);
  }
  await waitForLabel(page, label, timeout);
}

// Whether this launcher build has its windowed mode (the control server
// behind the page); asked once, of a throwaway launcher.
let windowedProbe = null;
function windowedModeAvailable() {
  if (!windowedProbe) {
    windowedProbe = (async () => {
      try {
        const l = await startLauncher({ installDir: path.join(tempDir('probe'), 'g'), manifest: 'http://127.0.0.1:9/manifest.json' });
        l.stop();
        return true;
      } catch (e) {
        if (/windowed mode is not available/.test(e.message)) return false;
        throw e;
      }
    })();
  }
  return windowedProbe;
}

// A page test: skipped, saying so, when the launcher under test was built
// without its windowed mode.
// The browser is shared by a file's page tests and closed after the last one.
let closeBrowserRegistered = false;
function pageTest(name, fn) {
  if (!closeBrowserRegistered) {
    closeBrowserRegistered = true;
    require('node:test').after(closeBrowser);
  }
  return require('node:test').test(name, async (t) => {
    if (!(await windowedModeAvailable())) {
      t.skip('this launcher build has no windowed mode');
      return;
    }
    await fn(t);
  });
}

// The launcher processes that run the given executable file, found through
// /proc (a relaunched launcher is not our child, but it is ours to end).
function processesOf(exePath) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (cmd[0] === exePath || cmd[1] === exePath) pids.push(Number(entry));
    } catch (e) {
      // Gone meanwhile.
    }
  }
  return pids;
}

function readJSON(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// A fresh release (makeRelease's options), served until the test ends.
async function publishRelease(t, { release = {}, rate = 0 } = {}) {
  const releaseDir = tempDir('release');
  const published = makeRelease(releaseDir, release);
  const server = await serveRelease(releaseDir, { rate });
  t.after(server.stop);
  return { releaseDir, published, server };
}

// A served release and a launcher on a fresh install folder.
async function setUp(t, { release = {}, rate = 0, launcher = {}, preinstall = false } = {}) {
  const { releaseDir, published, server } = await publishRelease(t, { release, rate });
  const installDir = path.join(tempDir('install'), 'game');
  if (preinstall) installHeadless(installDir, server.url);
  const l = await startLauncher({ installDir, manifest: server.url, ...launcher });
  t.after(l.stop);
  return { releaseDir, published, server, installDir, launcher: l };
}

// Installs a release the way a player's first headless run would.
function installHeadless(installDir, manifestUrl) {
  const home = tempDir('home');
  execFileSync(LAUNCHER_HEADLESS, ['--update-only', '--skip-self-update', '--dir', installDir, '--manifest', manifestUrl],
    { env: childEnv({ HOME: home, TMPDIR: home }), stdio: 'pipe' });
}

// Every state the dock went through (see recordDock).
async function timeline(page) {
  return page.evaluate(() => window.__dock);
}

async function openSettings(page) {
  await page.click('#btn-settings');
  await page.waitForSelector('#settings-modal:not([hidden])');
}

// Sets the speed limit (MB/s as the player types it; empty for none) from
// the settings dialog and waits for the dialog to close.
async function setLimit(page, text) {
  await openSettings(page);
  await page.fill('#inp-limit', text);
  await page.click('#btn-save-settings');
  await page.waitForSelector('#settings-modal', { state: 'hidden' });
}

// axe-core's engine from the page tests' node modules; null when it is not
// installed (the tests that need it then skip or pass over it).
let axeSource = null;
try {
  axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
} catch (e) {
  axeSource = null;
}

// axe-core's verdict on the page as it is now: the violations, each with the
// elements it found; none when the engine is missing. The page's own policy
// forbids injected scripts, so the engine is evaluated from the test's side.
async function axeViolations(page) {
  if (!axeSource) return [];
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  });
}

function modalHidden(page) {
  return page.evaluate(() => document.getElementById('settings-modal').hidden);
}


// What the dock's status line puts between its parts.
const SEP = ' \u00b7 ';

module.exports = {
  assert, MIB, SEP, WINDOW, LAUNCHER, LAUNCHER_HEADLESS, LAUNCHER_NOURL, RELEASE_TOOL, SCREENSHOT_DIR,
  tempDir, waitFor, sleep, makeRelease, serveRelease, freePort, rangeServer, delayingProxy, startLauncher, apiCall, pageSession,
  browser, closeBrowser, openPage, screenshot, dock, waitForDock, waitForLabel, settle, processesOf, readJSON,
  packBytes, stopChild, pageTest, publishRelease, setUp, installHeadless, timeline, openSettings, setLimit,
  modalHidden, recordDock, axeSource, axeViolations,
};
