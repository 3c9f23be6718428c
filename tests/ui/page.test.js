'use strict';
// The launcher page in a real browser against the real launcher (--no-open)
// and a release served on loopback by the release tool. Screenshots of the
// main states at the app window's size go to tests/ui/screenshots (or
// $DH_UI_SCREENSHOTS) for people to look at.

const { test, after } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const {
  assert, MIB, LAUNCHER, LAUNCHER_HEADLESS, LAUNCHER_NOURL, tempDir, waitFor, sleep, makeRelease, serveRelease, delayingProxy,
  startLauncher, closeBrowser, openPage, screenshot, dock, waitForDock, waitForLabel, processesOf, readJSON,
  packBytes, stopChild,
} = require('./support');

after(closeBrowser);

const SEP = ' \u00b7 ';

const TR = {
  refreshTitle: 'G\u00fcncellemeleri kontrol et',
  settingsTitle: 'AYARLAR',
  closeTitle: 'Kapat',
  title: 'AYARLAR',
  labels: ['MANIFEST URL', 'SUNUCU ADRES\u0130 (\u0130STE\u011eE BA\u011eLI)', 'KURULUM KLAS\u00d6R\u00dc',
    'MOTOR \u0130K\u0130L\u0130 DOSYA YOLU (\u0130STE\u011eE BA\u011eLI)'],
  buttons: ['DOSYALARI DO\u011eRULA', '\u0130PTAL', 'KAYDET'],
  ready: 'Oynamaya haz\u0131r',
  play: 'OYNA',
};
const EN = {
  refreshTitle: 'Check for updates',
  settingsTitle: 'SETTINGS',
  closeTitle: 'Close',
  title: 'SETTINGS',
  labels: ['MANIFEST URL', 'SERVER ADDRESS (OPTIONAL)', 'INSTALL FOLDER', 'ENGINE BINARY OVERRIDE (OPTIONAL)'],
  buttons: ['VERIFY FILES', 'CANCEL', 'SAVE'],
  ready: 'Ready to play',
  play: 'PLAY',
};

// A served release and a launcher on a fresh install folder.
async function setUp(t, { release = {}, rate = 0, launcher = {}, preinstall = false } = {}) {
  const releaseDir = tempDir('release');
  const published = makeRelease(releaseDir, release);
  const server = await serveRelease(releaseDir, { rate });
  t.after(server.stop);
  const installDir = path.join(tempDir('install'), 'game');
  if (preinstall) installHeadless(installDir, server.url);
  const l = await startLauncher({ installDir, manifest: server.url, ...launcher });
  t.after(l.stop);
  return { releaseDir, published, server, installDir, launcher: l };
}

// Installs a release the way a player's first headless run would.
function installHeadless(installDir, manifestUrl) {
  const { execFileSync } = require('node:child_process');
  const home = tempDir('home');
  const env = { ...process.env, HOME: home, TMPDIR: home };
  for (const k of ['http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY']) delete env[k];
  execFileSync(LAUNCHER_HEADLESS, ['--update-only', '--skip-self-update', '--dir', installDir, '--manifest', manifestUrl],
    { env, stdio: 'pipe' });
}

async function timeline(page) {
  return page.evaluate(() => window.__dock);
}

async function openSettings(page) {
  await page.click('#btn-settings');
  await page.waitForSelector('#settings-modal:not([hidden])');
}

function modalHidden(page) {
  return page.evaluate(() => document.getElementById('settings-modal').hidden);
}

test('first paint shows the built-in Turkish texts; Enter before any snapshot runs a check', async (t) => {
  const { launcher } = await setUp(t);
  const checks = [];
  const p = await openPage(launcher.url, {
    wait: false,
    // Hold the page's view of the launcher back: no status, no event stream.
    route: async (page) => {
      await page.route('**/api/status', (r) => r.abort());
      await page.route('**/api/events', (r) => r.abort());
      page.on('request', (req) => { if (req.url().endsWith('/api/check')) checks.push(req.method()); });
    },
  });
  t.after(p.close);
  const { page } = p;
  await page.waitForLoadState('load');
  const d = await dock(page);
  assert.equal(d.version, 'v\u2014');
  assert.equal(d.status, 'Kontrol ediliyor...');
  assert.equal(d.now, '0');
  assert.equal(d.width, '');
  assert.equal(d.label, 'G\u00dcNCELLE');
  assert.equal(d.lang, 'tr');
  assert.equal(await page.title(), 'DUSKHARBOR // FORGE');
  assert.equal(await modalHidden(page), true);
  await screenshot(page, '01-first-paint');

  // The hidden dialog catches no clicks: the primary button under it works.
  const box = await page.locator('#btn-primary').boundingBox();
  assert.ok(box && box.width > 200, 'the primary button is laid out');
  await page.locator('body').focus();
  await page.keyboard.press('Enter');
  await waitFor(() => checks.length > 0, { what: 'a check from Enter' });
  assert.deepEqual(checks, ['POST']);
  // The check's reply is the first snapshot: the page is drawn from it.
  await waitForLabel(page, 'KUR');
  assert.deepEqual(p.errors, []);
});

test('the layout fits the app window: artwork covers, dock is 94 px, long texts are cut', async (t) => {
  const { launcher } = await setUp(t);
  const { page, errors, close } = await openPage(launcher.url);
  t.after(close);
  await waitForLabel(page, 'KUR');
  const geo = await page.evaluate(() => {
    const r = (sel) => document.querySelector(sel).getBoundingClientRect();
    const art = document.querySelector('.backdrop-art');
    const s = document.getElementById('dock-status');
    s.textContent = 'x'.repeat(600);
    const sub = document.getElementById('dock-subline');
    sub.textContent = 'y'.repeat(600);
    return {
      dock: r('.dock'), art: r('.backdrop-art'), statusRow: r('.dock-status-row'), status: r('#dock-status'),
      sub: r('#dock-subline'), action: r('.dock-action'), natural: [art.naturalWidth, art.naturalHeight],
      complete: art.complete, scrollH: document.documentElement.scrollHeight, scrollW: document.documentElement.scrollWidth,
      fit: getComputedStyle(art).objectFit, pos: getComputedStyle(art).objectPosition,
      fonts: [...document.styleSheets].flatMap((s) => [...s.cssRules]).filter((r) => r.constructor.name === 'CSSFontFaceRule').length,
    };
  });
  assert.equal(geo.dock.height, 94);
  assert.equal(geo.dock.bottom, 560);
  assert.equal(geo.action.width, 232);
  assert.deepEqual(geo.natural, [1920, 1080]);
  assert.equal(geo.complete, true);
  assert.equal(geo.fit, 'cover');
  assert.equal(geo.pos, '56% 52%');
  assert.deepEqual([geo.art.width, geo.art.height], [940, 560]);
  assert.equal(geo.scrollH, 560, 'the page never scrolls');
  assert.equal(geo.scrollW, 940);
  assert.ok(geo.status.height < 24, 'a long status stays on one line');
  assert.ok(geo.sub.height < 24, 'a long sub-line stays on one line');
  assert.ok(geo.status.right <= geo.action.left, 'a long status does not push the action button');
  assert.equal(geo.fonts, 0, 'no font files');
  assert.deepEqual(errors, []);
});

test('checking: the bar stands at 18 % and the refresh icon turns', async (t) => {
  const releaseDir = tempDir('release');
  makeRelease(releaseDir);
  const server = await serveRelease(releaseDir);
  t.after(server.stop);
  const slow = await delayingProxy(server.port, '/manifest.json', 2500);
  t.after(slow.stop);
  const launcher = await startLauncher({ installDir: path.join(tempDir('install'), 'g'), manifest: slow.url });
  t.after(launcher.stop);
  const { page, close } = await openPage(launcher.url);
  t.after(close);
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'G\u00fcncellemeler kontrol ediliyor...');
  const d = await dock(page);
  assert.equal(d.now, '18');
  assert.equal(parseFloat(d.width), 18);
  assert.equal(d.label, '\u0130\u015eLEN\u0130YOR');
  assert.equal(d.primaryDisabled, true);
  assert.equal(d.refreshDisabled, true);
  assert.match(d.refreshClass, /\bis-spinning\b/);
  assert.equal(d.dot, 'status-dot warn');
  await screenshot(page, '03-checking');
  await waitForLabel(page, 'KUR');
  const after = await dock(page);
  assert.doesNotMatch(after.refreshClass, /is-spinning/);
  assert.equal(after.refreshDisabled, false);
});

test('configure, then settings saved from the dialog lead to install', async (t) => {
  const releaseDir = tempDir('release');
  const published = makeRelease(releaseDir);
  const server = await serveRelease(releaseDir);
  t.after(server.stop);
  const installDir = path.join(tempDir('install'), 'game');
  const launcher = await startLauncher({ installDir, exe: LAUNCHER_NOURL });
  t.after(launcher.stop);
  const { page, errors, close } = await openPage(launcher.url);
  t.after(close);
  await waitForLabel(page, 'AYARLAR');
  let d = await dock(page);
  assert.equal(d.status, 'Ba\u015flamak i\u00e7in Ayarlar\'dan manifest adresi girin');
  assert.equal(d.dot, 'status-dot');
  assert.equal(d.sub, '');
  assert.equal(d.now, '0');
  await screenshot(page, '02-configure');

  // The primary button opens the dialog, filled from the configuration.
  await page.click('#btn-primary');
  await page.waitForSelector('#settings-modal:not([hidden])');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'inp-manifest');
  assert.equal(await page.inputValue('#inp-manifest'), '');
  assert.equal(await page.inputValue('#inp-dir'), installDir);
  assert.equal(await page.inputValue('#inp-server'), '');
  await screenshot(page, '04-settings');

  // Enter inside a field submits the form.
  await page.fill('#inp-manifest', `  ${server.url}  `);
  await page.press('#inp-manifest', 'Enter');
  await waitForLabel(page, 'KUR');
  assert.equal(await modalHidden(page), true);
  d = await dock(page);
  assert.equal(d.status, 'Kuruluma haz\u0131r' + SEP + '3.0 MB');
  assert.equal(d.version, 'v1.4.0');
  assert.equal(d.sub, 'Harbour lights restored');
  assert.equal(d.subTitle, 'Harbour lights restored');
  const saved = readJSON(path.join(installDir, 'launcher_config.json'));
  assert.equal(saved.manifest_url, server.url);
  assert.equal(saved.locale, 'tr');
  assert.ok(published.pckSize > 0);
  assert.deepEqual(errors, []);
});

test('no manifest URL but an installed game: PLAY in English starts it', async (t) => {
  const releaseDir = tempDir('release');
  makeRelease(releaseDir);
  const server = await serveRelease(releaseDir);
  t.after(server.stop);
  const installDir = path.join(tempDir('install'), 'game');
  installHeadless(installDir, server.url);
  fs.writeFileSync(path.join(installDir, 'launcher_config.json'),
    JSON.stringify({ manifest_url: '', install_dir: installDir, locale: 'en' }));
  const launcher = await startLauncher({ installDir, exe: LAUNCHER_NOURL });
  t.after(launcher.stop);
  const { page, close } = await openPage(launcher.url);
  t.after(close);
  await waitForLabel(page, 'PLAY');
  const d = await dock(page);
  assert.equal(d.status, 'Ready to play');
  assert.equal(d.lang, 'en');
  await page.click('#btn-primary');
  await waitFor(() => fs.existsSync(path.join(installDir, 'client-ran.txt')), { what: 'the game client' });
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'Game launched');
});

test('install from the page with live progress, then PLAY starts the client', async (t) => {
  const { installDir, launcher, published } = await setUp(t, { release: { pckSize: 6 * MIB }, rate: 3 * MIB });
  const { page, errors, close } = await openPage(launcher.url);
  t.after(close);
  await waitForLabel(page, 'KUR');
  let d = await dock(page);
  const totalMB = ((published.pckSize + published.engineSize) / MIB).toFixed(1);
  assert.equal(d.status, 'Kuruluma haz\u0131r' + SEP + totalMB + ' MB');
  assert.equal(d.dot, 'status-dot warn');
  assert.equal(d.now, '0');
  assert.equal(d.track, 'progress-track');
  await screenshot(page, '05-install');

  await page.click('#btn-primary');
  await waitForDock(page, () => /^\u0130ndiriliyor \u00b7 /.test(document.getElementById('dock-status').textContent));
  d = await dock(page);
  assert.equal(d.label, '\u0130\u015eLEN\u0130YOR');
  assert.equal(d.primaryDisabled, true);
  assert.equal(d.refreshDisabled, true);
  assert.doesNotMatch(d.refreshClass, /is-spinning/, 'only a check turns the refresh icon');
  await sleep(600);
  await screenshot(page, '06-downloading');
  // Enter does nothing while the button is disabled.
  await page.locator('body').focus();
  await page.keyboard.press('Enter');

  await waitForLabel(page, 'OYNA', 30000);
  d = await dock(page);
  assert.equal(d.status, 'Oynamaya haz\u0131r');
  assert.equal(d.dot, 'status-dot ok');
  assert.equal(d.track, 'progress-track is-ready');
  assert.equal(d.now, '100');
  assert.equal(parseFloat(d.width), 100);
  assert.equal(d.sub, 'Harbour lights restored');
  assert.equal(d.version, 'v1.4.0');
  await screenshot(page, '07-play');

  // What the dock showed on the way.
  const seen = await timeline(page);
  const busy = seen.filter((e) => e.label === '\u0130\u015eLEN\u0130YOR');
  assert.ok(busy.every((e) => e.disabled), 'the button stays disabled while busy');
  const download = /^(Motor indiriliyor|\u0130ndiriliyor) \u00b7 (\d+(?:\.\d)?) MB \/ (\d+(?:\.\d)?) MB \u00b7 \d+\.\d MB\/s$/;
  const packLines = busy.filter((e) => download.test(e.status) && e.status.startsWith('\u0130ndiriliyor'));
  const percents = [...new Set(packLines.map((e) => Number(e.now)))];
  assert.ok(percents.length >= 3, `live progress of the pack: ${JSON.stringify(percents)}`);
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'the bar only moves forward');
  for (const e of packLines) {
    const [, , got, total] = download.exec(e.status);
    assert.ok(Number(got) <= Number(total), e.status);
    assert.equal(total, totalMB, e.status);
  }
  for (const e of busy) {
    if (e.status === 'G\u00fcncellemeler kontrol ediliyor...') assert.equal(e.now, '18', JSON.stringify(e));
    if (e.status === 'Dosyalar do\u011frulan\u0131yor...') assert.ok(Number(e.now) >= 96, JSON.stringify(e));
    if (e.status === 'Kuruluyor...') assert.equal(e.now, '99', JSON.stringify(e));
  }
  assert.ok(busy.some((e) => e.status === 'Kuruluyor...' && e.now === '99'), 'installing was shown at 99 %');
  assert.ok(busy.some((e) => e.status === 'Dosyalar do\u011frulan\u0131yor...'), 'verifying was shown');
  assert.equal(fs.readFileSync(path.join(installDir, 'duskharbor.pck')).length, published.pckSize);

  // PLAY starts the stand-in client; the notice keeps the language it was made in.
  await page.click('#btn-primary');
  const ran = path.join(installDir, 'client-ran.txt');
  await waitFor(() => fs.existsSync(ran) && fs.readFileSync(ran, 'utf8').includes('server:'), { what: 'the game client' });
  assert.match(fs.readFileSync(ran, 'utf8'), /server: 127\.0\.0\.1:24567/);
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'Oyun ba\u015flat\u0131ld\u0131');
  d = await dock(page);
  assert.equal(d.dot, 'status-dot ok');
  assert.equal(d.now, '100');
  await page.click('#btn-lang-en');
  await waitForLabel(page, 'PLAY');
  d = await dock(page);
  assert.equal(d.status, 'Oyun ba\u015flat\u0131ld\u0131');
  await screenshot(page, '08-launched-en');
  // The next action clears the notice.
  await page.click('#btn-refresh');
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'Ready to play');
  assert.deepEqual(errors, []);
});

test('an update is offered when the release moves on', async (t) => {
  const releaseDir = tempDir('release');
  makeRelease(releaseDir);
  const server = await serveRelease(releaseDir);
  t.after(server.stop);
  const installDir = path.join(tempDir('install'), 'game');
  installHeadless(installDir, server.url);
  makeRelease(releaseDir, { version: '1.5.0', seed: 'pack-1.5', pckSize: 2 * MIB, notes: '  Forge doors open at dusk  \r\nmore' });
  const launcher = await startLauncher({ installDir, manifest: server.url });
  t.after(launcher.stop);
  const { page, close } = await openPage(launcher.url);
  t.after(close);
  await waitForLabel(page, 'G\u00dcNCELLE');
  const d = await dock(page);
  assert.equal(d.status, 'G\u00fcncelleme haz\u0131r' + SEP + '2.0 MB');
  assert.equal(d.version, 'v1.5.0');
  assert.equal(d.sub, 'Forge doors open at dusk');
  assert.equal(d.dot, 'status-dot warn');
  await screenshot(page, '09-update');
  await page.click('#btn-primary');
  await waitForLabel(page, 'OYNA', 30000);
});

test('launcher update from the page: restarting locks every control', async (t) => {
  const exeDir = tempDir('launcher-copy');
  const exe = path.join(exeDir, path.basename(LAUNCHER));
  fs.copyFileSync(LAUNCHER, exe);
  fs.chmodSync(exe, 0o755);
  // The published build: the same program with a few extra bytes, so its
  // digest differs and it still runs.
  const newBuild = path.join(tempDir('new-build'), 'duskharbor-launcher-new');
  fs.writeFileSync(newBuild, Buffer.concat([fs.readFileSync(LAUNCHER), Buffer.from('\n#published build\n')]));
  t.after(() => { for (const pid of processesOf(exe)) { try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ } } });
  const { launcher } = await setUp(t, {
    preinstall: true,
    release: { launcher: newBuild, launcherVersion: '9.9.9' },
    launcher: { exe },
  });
  const { page, close } = await openPage(launcher.url);
  t.after(close);
  await waitForLabel(page, 'BA\u015eLATICIYI G\u00dcNCELLE');
  let d = await dock(page);
  const size = (fs.statSync(newBuild).size / MIB);
  const sizeText = (size >= 100 ? String(Math.round(size)) : size.toFixed(1)) + ' MB';
  assert.equal(d.status, ['Ba\u015flat\u0131c\u0131 g\u00fcncellemesi haz\u0131r', 'v9.9.9', sizeText].join(SEP));
  assert.equal(d.dot, 'status-dot warn');
  await screenshot(page, '10-update-launcher');

  await page.click('#btn-primary');
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'Ba\u015flat\u0131c\u0131 yeniden ba\u015flat\u0131l\u0131yor...');
  await sleep(1500);
  d = await dock(page);
  assert.equal(d.status, 'Ba\u015flat\u0131c\u0131 yeniden ba\u015flat\u0131l\u0131yor...');
  assert.equal(d.now, '100');
  assert.equal(d.label, '\u0130\u015eLEN\u0130YOR');
  const locked = await page.evaluate(() =>
    ['btn-primary', 'btn-refresh', 'btn-settings', 'btn-lang-tr', 'btn-lang-en', 'btn-verify-modal']
      .filter((id) => !document.getElementById(id).disabled));
  assert.deepEqual(locked, [], 'every control is disabled');
  await screenshot(page, '11-restarting');
  assert.ok(fs.readFileSync(exe).equals(fs.readFileSync(newBuild)), 'the published build replaced the launcher');
});

test('a failed check shows the error row', async (t) => {
  const releaseDir = tempDir('release');
  makeRelease(releaseDir);
  const server = await serveRelease(releaseDir);
  t.after(server.stop);
  const missing = `http://127.0.0.1:${server.port}/gone/manifest.json`;
  const launcher = await startLauncher({ installDir: path.join(tempDir('install'), 'g'), manifest: missing });
  t.after(launcher.stop);
  const { page, close } = await openPage(launcher.url);
  t.after(close);
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'G\u00fcncelleme kontrol\u00fc ba\u015far\u0131s\u0131z');
  let d = await dock(page);
  const snap = (await launcher.api('/api/status')).json;
  assert.ok(snap.last_error, 'the launcher recorded an error');
  assert.equal(d.sub, snap.last_error);
  assert.equal(d.subTitle, snap.last_error);
  assert.equal(d.statusClass, 'status-line is-error');
  assert.equal(d.subClass, 'dock-subline is-error');
  assert.equal(d.dot, 'status-dot err');
  assert.equal(d.track, 'progress-track is-error');
  assert.equal(d.primaryDisabled, false);
  await screenshot(page, '12-error');

  // An error reply without a JSON body reads "HTTP " and its status.
  await page.route('**/api/check', (r) => r.fulfill({ status: 502, contentType: 'text/plain', body: 'bad gateway' }));
  await page.click('#btn-refresh');
  await waitForDock(page, () => document.getElementById('dock-subline').textContent === 'HTTP 502');
  d = await dock(page);
  assert.equal(d.status, 'G\u00fcncelleme kontrol\u00fc ba\u015far\u0131s\u0131z');
  assert.equal(d.now, '0');
});

test('verify in the dialog: ok, mismatch, missing', async (t) => {
  const { installDir, launcher, published } = await setUp(t, { preinstall: true });
  const { page, close } = await openPage(launcher.url);
  t.after(close);
  await waitForLabel(page, 'OYNA');
  await openSettings(page);
  const diag = await page.textContent('#diag-summary');
  assert.equal(diag, ['Launcher v0.1.0', 'SHA-256: ' + published.pckSha256.slice(0, 12).toUpperCase(), 'darwin_arm64',
    '127.0.0.1:24567'].join('  \u00b7  '));

  const verify = async () => {
    await page.click('#btn-verify-modal');
    await page.waitForFunction(() => {
      const s = document.getElementById('modal-verify-status');
      return s.textContent !== '' && s.textContent !== 'Do\u011frulan\u0131yor...';
    });
    return page.evaluate(() => {
      const s = document.getElementById('modal-verify-status');
      return { text: s.textContent, cls: s.className };
    });
  };
  let v = await verify();
  assert.deepEqual(v, { text: 'Do\u011fruland\u0131' + SEP + published.pckSha256.slice(0, 12).toUpperCase(), cls: 'verify-status mono ok' });
  await screenshot(page, '13-verify-ok');

  const pck = path.join(installDir, 'duskharbor.pck');
  fs.writeFileSync(pck, packBytes(published.pckSize, 'tampered'));
  v = await verify();
  assert.equal(v.cls, 'verify-status mono err');
  const mismatch = (await launcher.api('/api/status')).json.last_error;
  assert.equal(v.text, mismatch || 'Dosya uyu\u015fmazl\u0131\u011f\u0131');
  await screenshot(page, '14-verify-mismatch');

  fs.rmSync(pck);
  v = await verify();
  assert.equal(v.cls, 'verify-status mono err');
  const gone = (await launcher.api('/api/status')).json.last_error;
  assert.equal(v.text, gone || 'Paket bulunamad\u0131');
  // The dock behind shows what the verification recorded.
  await page.keyboard.press('Escape');
  assert.equal(await modalHidden(page), true);
  const d = await dock(page);
  if (gone) assert.equal(d.sub, gone);
});

test('saving settings: the server field cases, and a save that fails', async (t) => {
  const cfgDir = path.join(tempDir('config'), 'settings');
  const { installDir, launcher, server } = await setUp(t, {
    launcher: { extraArgs: ['--config', path.join(cfgDir, 'launcher_config.json')] },
  });
  const { page, errors, close } = await openPage(launcher.url);
  t.after(close);
  await waitForLabel(page, 'KUR');
  const cases = [
    ['[::1]:7000', '::1', 7000],
    ['10.0.0.5:99999', '10.0.0.5', 0],
    ['10.0.0.5', '10.0.0.5', 0],
    [' game.example.org:24600 ', 'game.example.org', 24600],
    ['', '', 0],
  ];
  for (const [input, host, port] of cases) {
    await openSettings(page);
    await page.fill('#inp-server', input);
    await page.fill('#inp-engine', '  /opt/engine/bin  ');
    const checked = page.waitForResponse((r) => r.url().endsWith('/api/check'));
    await page.click('#btn-save-settings');
    await checked;
    assert.equal(await modalHidden(page), true, input);
    const cfg = (await launcher.api('/api/config')).json;
    assert.equal(cfg.server_host_override || '', host, input);
    assert.equal(cfg.server_port_override || 0, port, input);
    assert.equal(cfg.engine_override_path, '/opt/engine/bin', input);
    assert.equal(cfg.manifest_url, server.url, input);
    assert.equal(cfg.install_dir, installDir, input);
    // The field reads back what was saved.
    await openSettings(page);
    const shown = await page.inputValue('#inp-server');
    await page.click('#btn-cancel-settings');
    const expected = host ? (host.includes(':') ? `[${host}]` : host) + (port ? `:${port}` : '') : '';
    assert.equal(shown, expected, input);
  }

  // Cancel and the close button leave the settings as they were.
  await openSettings(page);
  await page.fill('#inp-manifest', 'http://127.0.0.1:9/elsewhere.json');
  await page.click('#btn-close-settings');
  assert.equal((await launcher.api('/api/config')).json.manifest_url, server.url);

  // The settings folder turns into a file: the save fails and the dialog says why.
  fs.rmSync(cfgDir, { recursive: true, force: true });
  fs.writeFileSync(cfgDir, 'not a folder');
  await openSettings(page);
  await page.fill('#inp-server', 'game.example.org:1');
  await page.click('#btn-save-settings');
  await page.waitForFunction(() => /^save config: /.test(document.getElementById('modal-verify-status').textContent));
  assert.equal(await page.getAttribute('#modal-verify-status', 'class'), 'verify-status mono err');
  assert.equal(await modalHidden(page), false);
  await screenshot(page, '15-save-failed');
  assert.deepEqual(errors, []);
});

test('keyboard and pointer: Escape, Enter and backdrop clicks', async (t) => {
  const { installDir, launcher } = await setUp(t, { preinstall: true });
  const launches = [];
  const { page, close } = await openPage(launcher.url, {
    route: async (pg) => pg.on('request', (r) => { if (r.url().endsWith('/api/launch')) launches.push(r.method()); }),
  });
  t.after(close);
  await waitForLabel(page, 'OYNA');

  await openSettings(page);
  await page.keyboard.press('Escape');
  assert.equal(await modalHidden(page), true, 'Escape closes');

  await openSettings(page);
  await page.click('#lbl-settings-title');
  await page.click('.diag-box');
  assert.equal(await modalHidden(page), false, 'a click inside the panel keeps it open');
  await page.mouse.click(8, 8);
  assert.equal(await modalHidden(page), true, 'a click on the dimmed backdrop closes');

  // Enter on a focused button is that button's own; no launch.
  await page.focus('#btn-lang-tr');
  await page.keyboard.press('Enter');
  await sleep(300);
  assert.deepEqual(launches, []);

  // Enter in a dialog field saves rather than launching.
  await openSettings(page);
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/config') && r.request().method() === 'POST');
  await page.press('#inp-dir', 'Enter');
  await saved;
  await waitFor(async () => modalHidden(page), { what: 'the dialog to close' });
  assert.deepEqual(launches, []);

  // Enter anywhere else runs the primary action.
  await waitForLabel(page, 'OYNA');
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true,
    'closing the dialog leaves no hidden field focused');
  await page.keyboard.press('Enter');
  await waitFor(() => launches.length === 1, { what: 'a launch from Enter' });
  await waitFor(() => fs.existsSync(path.join(installDir, 'client-ran.txt')), { what: 'the game client' });
});

test('TR and EN switch every text in one render, and the choice is saved', async (t) => {
  const { installDir, launcher } = await setUp(t, { preinstall: true });
  const { page, close } = await openPage(launcher.url);
  t.after(close);
  await waitForLabel(page, 'OYNA');
  const clickAndRead = (id) => page.evaluate((btn) => {
    document.getElementById(btn).click();
    const q = (i) => document.getElementById(i);
    return {
      lang: document.documentElement.lang,
      active: [...document.querySelectorAll('.lang-btn.is-active')].map((b) => b.id),
      refreshTitle: q('btn-refresh').title,
      settingsTitle: q('btn-settings').title,
      closeTitle: q('btn-close-settings').title,
      title: q('lbl-settings-title').textContent,
      labels: ['lbl-cfg-manifest', 'lbl-cfg-server', 'lbl-cfg-dir', 'lbl-cfg-engine'].map((i) => q(i).textContent),
      buttons: ['btn-verify-modal', 'btn-cancel-settings', 'btn-save-settings'].map((i) => q(i).textContent),
      ready: q('dock-status').textContent,
      play: q('btn-primary-label').textContent,
    };
  }, id);
  const en = await clickAndRead('btn-lang-en');
  assert.deepEqual(en, { lang: 'en', active: ['btn-lang-en'], ...EN });
  await waitFor(() => readJSON(path.join(installDir, 'launcher_config.json')).locale === 'en', { what: 'the saved language' });
  await openSettings(page);
  await screenshot(page, '16-settings-en');
  await page.keyboard.press('Escape');
  const tr = await clickAndRead('btn-lang-tr');
  assert.deepEqual(tr, { lang: 'tr', active: ['btn-lang-tr'], ...TR });
  await waitFor(() => readJSON(path.join(installDir, 'launcher_config.json')).locale === 'tr', { what: 'the saved language' });
});

test('a snapshot in English wins over a Turkish choice that could not be saved', async (t) => {
  const { launcher } = await setUp(t, { preinstall: true });
  const cfg = (await launcher.api('/api/config')).json;
  assert.equal((await launcher.api('/api/config', 'POST', { ...cfg, locale: 'en' })).status, 200);
  const { page, close } = await openPage(launcher.url);
  t.after(close);
  await waitForLabel(page, 'PLAY');
  await page.route('**/api/config', (r) => (r.request().method() === 'POST' ? r.abort() : r.continue()));
  await page.click('#btn-lang-tr');
  let d = await dock(page);
  assert.equal(d.label, 'OYNA');
  assert.equal(d.lang, 'tr');
  // Any new snapshot carries the saved language, and the page follows it.
  assert.equal((await launcher.api('/api/check', 'POST')).status, 200);
  await waitForLabel(page, 'PLAY');
  d = await dock(page);
  assert.equal(d.lang, 'en');
  assert.equal(d.status, 'Ready to play');
});

test('a refusal while another operation runs is shown as the error row', async (t) => {
  const { launcher } = await setUp(t, { release: { pckSize: 6 * MIB }, rate: 1 * MIB });
  const { page, close } = await openPage(launcher.url);
  t.after(close);
  await waitForLabel(page, 'KUR');
  // Another page starts the update; this page sees it begin.
  assert.equal((await launcher.api('/api/update', 'POST')).status, 202);
  await waitForLabel(page, '\u0130\u015eLEN\u0130YOR');
  assert.equal((await dock(page)).primaryDisabled, true);
  // A check asked for all the same (as a page with a stale view would) is refused.
  await page.evaluate(() => {
    const refresh = document.getElementById('btn-refresh');
    refresh.disabled = false;
    refresh.click();
  });
  await waitForDock(page, () => document.getElementById('dock-subline').textContent === 'operation already in progress: update');
  const d = await dock(page);
  assert.equal(d.status, 'G\u00fcncelleme kontrol\u00fc ba\u015far\u0131s\u0131z');
  assert.equal(d.dot, 'status-dot err');
  // The update goes on and its end redraws the page.
  await waitForLabel(page, 'OYNA', 30000);
});
