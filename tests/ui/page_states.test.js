'use strict';
// The launcher page's states: first paint, layout, each primary mode, the error row.
// Runs in Debian's Chromium against the real launcher (--no-open) and a
// release served on loopback by the release tool. Screenshots of the states
// go to tests/ui/screenshots (or $DH_UI_SCREENSHOTS) for people to look at.

const fs = require('node:fs');
const path = require('node:path');
const {
  assert, MIB, SEP, LAUNCHER_NOURL, tempDir, waitFor, makeRelease, delayingProxy, startLauncher, openPage, screenshot,
  dock, waitForDock, waitForLabel, settle, readJSON, pageTest, publishRelease, setUp, installHeadless,
  modalHidden, timeline, sleep,
} = require('./support');

pageTest('first paint shows the built-in Turkish texts; Enter before any snapshot runs a check', async (t) => {
  const { launcher } = await setUp(t);
  const checks = [];
  const p = await openPage(launcher, {
    wait: false,
    // Hold the page's view of the launcher back: no status, no event stream.
    route: async (page) => {
      await page.route('**/api/status', (r) => r.abort());
      await page.route('**/api/events?*', (r) => r.abort());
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

pageTest('the layout fits the app window: artwork covers, dock is 94 px, long texts are cut', async (t) => {
  const { launcher } = await setUp(t);
  const { page, errors, close } = await openPage(launcher);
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

pageTest('checking: the bar stands at 18 % and the refresh icon turns', async (t) => {
  const { server } = await publishRelease(t);
  const slow = await delayingProxy(server.port, '/manifest.json', 2500);
  t.after(slow.stop);
  const launcher = await startLauncher({ installDir: path.join(tempDir('install'), 'g'), manifest: slow.url });
  t.after(launcher.stop);
  const { page, close } = await openPage(launcher);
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

pageTest('configure, then settings saved from the dialog lead to install', async (t) => {
  const { published, server } = await publishRelease(t);
  const installDir = path.join(tempDir('install'), 'game');
  const launcher = await startLauncher({ installDir, exe: LAUNCHER_NOURL });
  t.after(launcher.stop);
  const { page, errors, close } = await openPage(launcher);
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
  // Escape gives the focus back to the button that opened it; it opens again.
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-primary');
  await page.click('#btn-primary');
  await page.waitForSelector('#settings-modal:not([hidden])');

  // Enter inside a field submits the form.
  await page.fill('#inp-manifest', `  ${server.url}  `);
  await page.press('#inp-manifest', 'Enter');
  await waitForLabel(page, 'KUR');
  // The saved settings can reach the page before the check that follows the
  // save has started: the resting state is the one with that check's result.
  await waitForDock(page, (want) => document.getElementById('dock-status').textContent === want,
    'Kuruluma haz\u0131r' + SEP + '3.0 MB indirilecek');
  assert.equal(await modalHidden(page), true);
  d = await dock(page);
  assert.equal(d.status, 'Kuruluma haz\u0131r' + SEP + '3.0 MB indirilecek');
  assert.equal(d.version, 'v1.4.0');
  assert.equal(d.sub, 'Harbour lights restored');
  assert.equal(d.subTitle, 'Harbour lights restored');
  const saved = readJSON(path.join(installDir, 'launcher_config.json'));
  assert.equal(saved.manifest_url, server.url);
  assert.equal(saved.locale, 'tr');
  assert.ok(published.pckSize > 0);
  assert.deepEqual(errors, []);
});

pageTest('no manifest URL but an installed game: PLAY in English starts it', async (t) => {
  const { server } = await publishRelease(t);
  const installDir = path.join(tempDir('install'), 'game');
  installHeadless(installDir, server.url);
  fs.writeFileSync(path.join(installDir, 'launcher_config.json'),
    JSON.stringify({ manifest_url: '', install_dir: installDir, locale: 'en' }));
  const launcher = await startLauncher({ installDir, exe: LAUNCHER_NOURL });
  t.after(launcher.stop);
  const { page, close } = await openPage(launcher);
  t.after(close);
  await waitForLabel(page, 'PLAY');
  const d = await dock(page);
  assert.equal(d.status, 'Ready to play');
  assert.equal(d.lang, 'en');
  await page.click('#btn-primary');
  await waitFor(() => fs.existsSync(path.join(installDir, 'client-ran.txt')), { what: 'the game client' });
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'Game launched');
});

pageTest('an update is offered when the release moves on', async (t) => {
  const { releaseDir, server } = await publishRelease(t);
  const installDir = path.join(tempDir('install'), 'game');
  installHeadless(installDir, server.url);
  makeRelease(releaseDir, { version: '1.5.0', seed: 'pack-1.5', pckSize: 2 * MIB, notes: '  Forge doors open at dusk  \r\nmore' });
  const launcher = await startLauncher({ installDir, manifest: server.url });
  t.after(launcher.stop);
  const { page, close } = await openPage(launcher);
  t.after(close);
  await waitForLabel(page, 'G\u00dcNCELLE');
  const d = await dock(page);
  assert.equal(d.status, 'G\u00fcncelleme 1.5.0' + SEP + '2.0 MB indirilecek');
  assert.equal(d.version, 'v1.4.0 \u2192 v1.5.0', 'the pill shows what is installed and what is offered');
  assert.equal(d.sub, 'Forge doors open at dusk');
  assert.equal(d.dot, 'status-dot warn');
  await screenshot(page, '09-update');
  await page.click('#btn-primary');
  await waitForLabel(page, 'OYNA', 30000);
});

pageTest('a failed check shows the error row', async (t) => {
  const { server } = await publishRelease(t);
  const missing = `http://127.0.0.1:${server.port}/gone/manifest.json`;
  const launcher = await startLauncher({ installDir: path.join(tempDir('install'), 'g'), manifest: missing });
  t.after(launcher.stop);
  const { page, close } = await openPage(launcher);
  t.after(close);
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'G\u00fcncelleme kontrol\u00fc ba\u015far\u0131s\u0131z');
  let d = await dock(page);
  const snap = (await launcher.api('/api/status')).json;
  assert.ok(snap.last_error, 'the launcher recorded an error');
  // What happened and what to do, in Turkish; the launcher's text under Details.
  assert.equal(snap.last_error_class, 'server');
  assert.equal(d.sub, 'G\u00fcncelleme sunucusu bir hatayla yan\u0131t verdi. Biraz sonra yeniden deneyin.');
  assert.equal(d.subTitle, d.sub);
  await page.click('#btn-error-details');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('error-details').textContent,
    document.getElementById('error-details').lang]), [snap.last_error, 'en']);
  await page.keyboard.press('Escape');
  assert.equal(d.statusClass, 'status-line is-error');
  assert.equal(d.subClass, 'dock-subline is-error is-wrapped');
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

pageTest('heartbeats: one at once, then one every 2.5 s, bodiless; one event stream', async (t) => {
  const { launcher } = await setUp(t);
  const beats = [];
  const streams = [];
  const { page, close } = await openPage(launcher, {
    route: async (pg) => pg.on('request', (r) => {
      if (r.url().endsWith('/api/heartbeat')) beats.push({ at: Date.now(), method: r.method(), body: r.postData() });
      if (new URL(r.url()).pathname === '/api/events') streams.push(r.method());
    }),
  });
  t.after(close);
  await waitFor(() => beats.length >= 3, { timeout: 9000, what: 'three heartbeats' });
  assert.ok(beats.every((b) => b.method === 'POST' && !b.body), JSON.stringify(beats));
  const gaps = beats.slice(1).map((b, i) => b.at - beats[i].at);
  for (const gap of gaps.slice(0, 2)) assert.ok(gap > 2000 && gap < 3200, `heartbeat gap ${gap} ms`);
  assert.deepEqual(streams, ['GET']);
  await settle(page, launcher, 'KUR');
});

pageTest('an English player sees no Turkish: the page is English from its first paint on', async (t) => {
  const { server } = await publishRelease(t);
  const installDir = path.join(tempDir('install'), 'game');
  installHeadless(installDir, server.url);
  fs.writeFileSync(path.join(installDir, 'launcher_config.json'),
    JSON.stringify({ manifest_url: server.url, install_dir: installDir, locale: 'en' }));
  const launcher = await startLauncher({ installDir });
  t.after(launcher.stop);
  const { page, errors, close } = await openPage(launcher, { wait: false });
  t.after(close);
  await settle(page, launcher, 'PLAY');
  const seen = await timeline(page);
  // The first entry is the dock as the script left it before the first paint.
  assert.deepEqual([seen[0].status, seen[0].label], ['Checking...', 'UPDATE']);
  const turkish = /[\u00e7\u011f\u0131\u00f6\u015f\u00fc\u0130]|Kontrol|G\u00dcNCELLE|OYNA|\u0130\u015eLEN\u0130YOR/;
  for (const e of seen) assert.doesNotMatch(`${e.status} ${e.label}`, turkish, JSON.stringify(e));
  assert.equal((await dock(page)).lang, 'en');
  assert.deepEqual(errors, []);

  // The browser may paint before the script has run: the page as it is then
  // (here, the script held back) is marked English and shows none of its
  // built-in Turkish texts.
  await page.route('**/app.js', (r) => r.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
  await page.reload();
  const before = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    shown: ['dock-status', 'btn-primary-label'].filter((id) => getComputedStyle(document.getElementById(id)).visibility !== 'hidden'),
  }));
  assert.deepEqual(before, { lang: 'en', shown: [] });
});

pageTest('with an update pending, PLAY is never offered before the first check', async (t) => {
  const { releaseDir, server } = await publishRelease(t);
  const installDir = path.join(tempDir('install'), 'game');
  installHeadless(installDir, server.url);
  makeRelease(releaseDir, { version: '1.5.0', seed: 'pack-1.5' });
  // The first check takes a while: a PLAY drawn from the state before it
  // would stand long enough to be clicked.
  const slow = await delayingProxy(server.port, '/manifest.json', 600);
  t.after(slow.stop);
  fs.writeFileSync(path.join(installDir, 'launcher_config.json'),
    JSON.stringify({ manifest_url: slow.url, install_dir: installDir, locale: 'tr' }));
  const launcher = await startLauncher({ installDir });
  t.after(launcher.stop);
  const { page, close } = await openPage(launcher, { wait: false });
  t.after(close);
  await waitForLabel(page, 'G\u00dcNCELLE', 20000);
  const seen = await timeline(page);
  assert.ok(!seen.some((e) => e.label === 'OYNA'), JSON.stringify(seen.map((e) => [e.status, e.label])));
  // From the first snapshot on the dock shows the check.
  const drawn = seen.filter((e) => e.status !== 'Kontrol ediliyor...');
  assert.equal(drawn[0].status, 'G\u00fcncellemeler kontrol ediliyor...', JSON.stringify(drawn[0]));
});

pageTest('a failed install is headed as one, its detail can be read in full, and a language switch keeps it', async (t) => {
  const { releaseDir, launcher } = await setUp(t);
  const { page, errors, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'KUR');
  // The published pack no longer matches its digest.
  const pck = path.join(releaseDir, 'duskharbor.pck');
  fs.writeFileSync(pck, Buffer.alloc(fs.statSync(pck).size, 7));
  await page.click('#btn-primary');
  await waitForDock(page, () => document.getElementById('dock-status').classList.contains('is-error'), undefined, 30000);
  let d = await dock(page);
  const snap = (await launcher.api('/api/status')).json;
  assert.equal(snap.last_error_op, 'update');
  assert.match(snap.last_error, /^pack update failed: SHA-256 mismatch for pck: got [0-9a-f]{64}, want [0-9a-f]{64}$/);
  assert.equal(d.status, 'Kurulum ba\u015far\u0131s\u0131z');
  assert.equal(snap.last_error_class, 'damaged');
  const damaged = '\u0130ndirilen bir dosya bozuk geldi. Yeniden deneyin; yaln\u0131zca eksik k\u0131s\u0131m indirilir.';
  assert.equal(d.sub, damaged);
  assert.equal(d.dot, 'status-dot err');
  // What to do is read whole in the dock; the launcher's text is one click
  // away, all without hovering.
  const shown = await page.evaluate(() => {
    const sub = document.getElementById('dock-subline');
    return { cut: sub.scrollHeight > sub.clientHeight + 1, dock: document.querySelector('.dock').getBoundingClientRect().height };
  });
  assert.deepEqual(shown, { cut: false, dock: 94 });
  await screenshot(page, '26-install-failed');
  const details = page.locator('#btn-error-details');
  assert.equal(await details.isVisible(), true, 'a cut error can be opened');
  assert.equal(await details.getAttribute('aria-expanded'), 'false');
  await details.click();
  assert.equal(await details.getAttribute('aria-expanded'), 'true');
  assert.equal(await page.textContent('#error-details'), snap.last_error);
  const panel = await page.evaluate(() => {
    const p = document.getElementById('error-details');
    return { cut: p.scrollHeight > p.clientHeight + 1 || p.scrollWidth > p.clientWidth + 1, selectable: getComputedStyle(p).userSelect };
  });
  assert.deepEqual(panel, { cut: false, selectable: 'text' });
  await screenshot(page, '27-error-details');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#error-details'), false);

  // Switching the language saves the language only: the error stays, headed
  // in English, and INSTALL is not offered as if nothing had happened.
  await page.click('#btn-lang-en');
  await waitFor(async () => (await launcher.api('/api/config')).json.locale === 'en', { what: 'the saved language' });
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'Install failed');
  await sleep(300);
  d = await dock(page);
  assert.equal(d.status, 'Install failed');
  assert.equal(d.sub, 'A downloaded file arrived damaged. Try again; only what is missing is fetched.');
  assert.equal((await launcher.api('/api/status')).json.last_error, snap.last_error);
  await screenshot(page, '28-install-failed-en');
  assert.deepEqual(errors, []);
});

pageTest('each failure is headed by what failed: launch, verification', async (t) => {
  const { installDir, launcher } = await setUp(t, { preinstall: true });
  const { page, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'OYNA');
  // The engine went missing: PLAY fails, and says the game could not start.
  fs.rmSync(path.join(installDir, 'Duskharbor'));
  await page.click('#btn-primary');
  await waitForDock(page, () => document.getElementById('dock-status').classList.contains('is-error'));
  let d = await dock(page);
  assert.equal(d.status, 'Oyun ba\u015flat\u0131lamad\u0131');
  assert.equal(d.sub, 'Oyun, dosyalar\u0131ndan ba\u015flat\u0131lamad\u0131. Ayarlar\'da DOSYALARI DO\u011eRULA\'y\u0131 deneyin ya da motor yolunu denetleyin.');
  assert.equal(await page.textContent('#error-details'), (await launcher.api('/api/status')).json.last_error);
  await screenshot(page, '25-launch-failed');
  // A verification that finds the pack changed says so in the dock too.
  fs.writeFileSync(path.join(installDir, 'duskharbor.pck'), 'changed');
  assert.equal((await launcher.api('/api/verify', 'POST')).status, 200);
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'Dosya do\u011frulamas\u0131 ba\u015far\u0131s\u0131z');
  d = await dock(page);
  assert.equal(d.sub, 'Y\u00fckl\u00fc dosyalar bozulmu\u015f. ONAR yaln\u0131zca bozuk par\u00e7alar\u0131 indirir.');
  assert.equal(d.label, 'ONAR');
  assert.equal(await page.textContent('#error-details'), (await launcher.api('/api/status')).json.last_error);
});
