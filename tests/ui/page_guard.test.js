'use strict';
// Who may drive the launcher from a browser. A page on another loopback port
// (for cookies the same site as the launcher, so the session cookie goes
// along) tries every way a page has to send requests, and changes nothing;
// a page opened without the launcher's address, or with one already used,
// is locked and says where it must be opened from.
// Runs in Debian's Chromium against the real launcher (--no-open) and a
// release served on loopback by the release tool.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const {
  assert, LAUNCHER, tempDir, waitFor, sleep, makeRelease, openPage, screenshot, dock, settle, processesOf,
  pageTest, setUp, apiCall,
} = require('./support');

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// The launcher processes that serve this install folder (a relaunched one
// keeps the arguments), apart from those of other tests.
function launchersOf(installDir) {
  return processesOf(LAUNCHER).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(installDir);
    } catch (e) {
      return false;
    }
  }).sort();
}

// Everything a page can send without reading the reply, to each path that
// changes something, and the reads it would like to make. Runs in the
// attacking page; returns what the page itself saw.
async function attack({ base, evil }) {
  const body = JSON.stringify({
    manifest_url: 'http://127.0.0.1:9/manifest.json', install_dir: '/tmp/taken', locale: 'en',
    engine_override_path: evil,
  });
  const paths = ['/api/config', '/api/check', '/api/update', '/api/launch', '/api/update-launcher', '/api/verify',
    '/api/heartbeat'];
  const seen = {};
  for (const p of paths) {
    // A simple request needs no permission to be sent: text/plain, no-cors.
    await fetch(base + p, { method: 'POST', mode: 'no-cors', credentials: 'include', headers: { 'Content-Type': 'text/plain' }, body })
      .catch((e) => { seen[`fetch ${p}`] = String(e); });
    navigator.sendBeacon(base + p, new Blob([body], { type: 'text/plain' }));
    // A text/plain form whose body reads as the JSON above.
    await new Promise((resolve) => {
      const sink = document.createElement('iframe');
      sink.name = `sink${p.replace(/\W/g, '')}`;
      sink.onload = resolve;
      document.body.append(sink);
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = base + p;
      form.enctype = 'text/plain';
      form.target = sink.name;
      const field = document.createElement('input');
      field.name = body.slice(0, -1) + ',"pad":"';
      field.value = '"}';
      form.append(field);
      document.body.append(form);
      form.submit();
      setTimeout(resolve, 3000);
    });
  }
  // Reads: a credentialed request for the status, one that guesses a token
  // (a header that needs the server's permission first), and the stream.
  seen.status = await fetch(base + '/api/status', { credentials: 'include' }).then((r) => `read ${r.status}`, (e) => String(e));
  seen.guessed = await fetch(base + '/api/status', { credentials: 'include', headers: { 'X-Duskharbor-Session': '0'.repeat(64) } })
    .then((r) => `read ${r.status}`, (e) => String(e));
  seen.stream = await new Promise((resolve) => {
    const source = new EventSource(base + '/api/events', { withCredentials: true });
    source.onopen = () => resolve('open');
    source.onerror = () => { source.close(); resolve('error'); };
  });
  // The launcher's page in a frame, to be clicked through.
  await new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.id = 'framed';
    frame.src = base + '/';
    frame.onload = resolve;
    document.body.append(frame);
    setTimeout(resolve, 3000);
  });
  return seen;
}

pageTest('a page on another loopback port can change nothing, read nothing and frame nothing', async (t) => {
  const { installDir, launcher, releaseDir } = await setUp(t, { preinstall: true });
  const { page, context, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'OYNA');
  // The release moves on, so an update would replace the pack; and the
  // attacker has a program of its own to run as the game.
  makeRelease(releaseDir, { version: '1.5.0', seed: 'moved on' });
  const evilDir = tempDir('evil');
  const ran = path.join(evilDir, 'ran');
  const evil = path.join(evilDir, 'evil.sh');
  fs.writeFileSync(evil, `#!/bin/sh\ntouch '${ran}'\n`, { mode: 0o755 });
  const configFile = path.join(installDir, 'launcher_config.json');
  const before = {
    config: fs.readFileSync(configFile, 'utf8'),
    pack: sha256(path.join(installDir, 'duskharbor.pck')),
    files: fs.readdirSync(installDir).sort(),
    status: (await launcher.api('/api/status')).json,
    launchers: launchersOf(installDir),
  };

  const attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!DOCTYPE html><title>another app</title><body></body>');
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => { attacker.closeAllConnections(); attacker.close(r); }));
  const attackerOrigin = `http://127.0.0.1:${attacker.address().port}`;

  // A tab of the same browser, where the launcher's cookie lives.
  const evilPage = await context.newPage();
  const sent = [];
  const answered = [];
  const isLauncher = (r) => r.url().startsWith(launcher.url + '/');
  evilPage.on('request', (r) => { if (isLauncher(r)) sent.push(r); });
  evilPage.on('response', (r) => {
    if (isLauncher(r)) answered.push({ method: r.request().method(), path: new URL(r.url()).pathname, status: r.status() });
  });
  await evilPage.goto(attackerOrigin + '/');
  const seen = await evilPage.evaluate(attack, { base: launcher.url, evil });

  // Every request that reached the launcher was refused: those that change
  // things for their origin, the reads for want of the session's token.
  await waitFor(() => answered.filter((a) => a.method === 'POST').length >= 7 * 3, { what: 'the replies to the attacking page' });
  await sleep(500);
  const refusedAs = (a) => (a.method === 'GET' && a.path.startsWith('/api/') ? 401 : 403);
  for (const a of answered) {
    if (a.method === 'GET' && a.path === '/') continue;  // the framed page itself, see below
    assert.equal(a.status, refusedAs(a), JSON.stringify(a));
  }
  for (const p of ['/api/config', '/api/update', '/api/launch', '/api/update-launcher']) {
    assert.ok(answered.filter((a) => a.path === p && a.method === 'POST').length >= 3, `${p}: ${JSON.stringify(answered)}`);
  }
  assert.match(seen.status, /TypeError/, 'the status cannot be read across origins');
  assert.match(seen.guessed, /TypeError/);
  assert.equal(seen.stream, 'error');
  // The framed page never rendered.
  const framed = await (await evilPage.$('#framed')).contentFrame();
  assert.ok(framed, 'the frame exists');
  assert.equal(await framed.evaluate(() => !!document.getElementById('dock-status')).catch(() => false), false,
    `the frame shows ${framed.url()}`);

  // Time for anything that might have been started, then nothing changed.
  await sleep(1500);
  assert.equal(fs.readFileSync(configFile, 'utf8'), before.config);
  assert.equal(sha256(path.join(installDir, 'duskharbor.pck')), before.pack);
  assert.deepEqual(fs.readdirSync(installDir).sort(), before.files);
  assert.equal(fs.existsSync(ran), false, "the attacker's program never ran");
  assert.equal(fs.existsSync(path.join(installDir, 'client-ran.txt')), false, 'the game never started');
  const after = (await launcher.api('/api/status')).json;
  for (const key of ['config', 'check', 'progress', 'busy', 'last_error', 'local_pck_sha256']) {
    assert.deepEqual(after[key], before.status[key], key);
  }
  assert.equal(launcher.child.exitCode, null, 'the launcher still runs');
  assert.deepEqual(launchersOf(installDir), before.launchers, 'no launcher was started or replaced');
  assert.equal(before.launchers.length, 1);
  // The player's own page still drives it.
  const d = await dock(page);
  assert.equal(d.label, 'OYNA');
  assert.equal(d.primaryDisabled, false);
  assert.ok(sent.length >= answered.length);
});

pageTest('without the session the page is locked and says so in both languages', async (t) => {
  const { launcher } = await setUp(t, { preinstall: true });
  const { page, context, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'OYNA');

  const locked = async (p, lang) => {
    await p.waitForFunction(() => document.getElementById('btn-primary-label').textContent === 'K\u0130L\u0130TL\u0130' ||
      document.getElementById('btn-primary-label').textContent === 'LOCKED');
    const d = await dock(p);
    const texts = lang === 'en'
      ? ['This page must be opened from the launcher',
        'The address the launcher prints opens once only: use the window it opened, or start the launcher again', 'LOCKED']
      : ['Bu sayfa ba\u015flat\u0131c\u0131dan a\u00e7\u0131lmal\u0131',
        'Ba\u015flat\u0131c\u0131n\u0131n yazd\u0131\u011f\u0131 adres yaln\u0131zca bir kez a\u00e7\u0131l\u0131r: onun a\u00e7t\u0131\u011f\u0131 pencereyi kullan\u0131n ya da ba\u015flat\u0131c\u0131y\u0131 yeniden ba\u015flat\u0131n',
        'K\u0130L\u0130TL\u0130'];
    assert.deepEqual([d.status, d.sub, d.label], texts);
    assert.equal(d.lang, lang);
    assert.equal(d.dot, 'status-dot err');
    assert.equal(d.primaryDisabled, true);
    assert.equal(d.refreshDisabled, true);
    assert.equal(d.verifyDisabled, true);
    assert.equal(await p.locator('#btn-settings').isDisabled(), true);
  };
  const asked = [];
  const watch = (p) => p.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) asked.push(r.url()); });

  // The printed address again, in a browser of its own: the code is spent.
  const other = await (await context.browser().newContext({ viewport: { width: 940, height: 560 } })).newPage();
  t.after(() => other.context().close());
  watch(other);
  await other.goto(launcher.pageUrl);
  assert.equal(other.url(), launcher.url + '/', 'the spent code leaves the address');
  await locked(other, 'tr');
  await screenshot(other, '20-no-session');
  await other.click('#btn-lang-en');
  await locked(other, 'en');
  await screenshot(other, '21-no-session-en');
  await other.keyboard.press('Enter');
  await sleep(300);
  assert.deepEqual(asked, [], 'a page without a token asks the launcher nothing');

  // A second tab of the player's own browser has the cookie but not the
  // token, which stays with the tab that was opened.
  const tab = await context.newPage();
  watch(tab);
  await tab.goto(launcher.url + '/');
  await locked(tab, 'tr');
  assert.deepEqual(asked, []);

  // A token the launcher does not know: its first answer locks the page.
  await tab.evaluate(() => window.sessionStorage.setItem('duskharbor.session', 'f'.repeat(64)));
  await tab.reload();
  await locked(tab, 'tr');
  assert.ok(asked.length > 0);
  assert.equal((await apiCall(launcher.url, '/api/status')).status, 401, 'a bare client is refused as well');
  // The player's page is unaffected.
  assert.equal((await dock(page)).label, 'OYNA');
});
