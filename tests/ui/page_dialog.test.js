'use strict';
// The launcher page's settings dialog, keyboard and languages.
// Runs in Debian's Chromium against the real launcher (--no-open) and a
// release served on loopback by the release tool. Screenshots of the states
// go to tests/ui/screenshots (or $DH_UI_SCREENSHOTS) for people to look at.

const fs = require('node:fs');
const path = require('node:path');
const {
  assert, SEP, tempDir, waitFor, sleep, openPage, screenshot, dock, waitForDock, waitForLabel, settle,
  readJSON, pageTest, setUp, openSettings, modalHidden, timeline, freePort,
} = require('./support');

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

pageTest('verify in the dialog: ok, mismatch, missing', async (t) => {
  const { installDir, launcher, published } = await setUp(t, { preinstall: true });
  const { page, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'OYNA');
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

  // One byte flipped in place and the old times put back, as a process can:
  // the status already shows another digest, and the verification, which
  // reads every byte, reports the mismatch.
  const pck = path.join(installDir, 'duskharbor.pck');
  const was = fs.statSync(pck);
  const fd = fs.openSync(pck, 'r+');
  const one = Buffer.alloc(1);
  fs.readSync(fd, one, 0, 1, 12345);
  one[0] ^= 0xff;
  fs.writeSync(fd, one, 0, 1, 12345);
  fs.closeSync(fd);
  fs.utimesSync(pck, was.atime, was.mtime);
  assert.notEqual((await launcher.api('/api/status')).json.local_pck_sha256, published.pckSha256);
  v = await verify();
  assert.equal(v.cls, 'verify-status mono err');
  // Led by the page's words; the launcher's own text follows, marked English.
  const mismatch = (await launcher.api('/api/status')).json.last_error;
  assert.equal(v.text, 'Dosya uyu\u015fmazl\u0131\u011f\u0131' + (mismatch ? SEP + mismatch : ''));
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('#modal-verify-status [lang="en"]')].map((n) => n.textContent).join('')),
    mismatch);
  await screenshot(page, '14-verify-mismatch');

  fs.rmSync(pck);
  v = await verify();
  assert.equal(v.cls, 'verify-status mono err');
  const gone = (await launcher.api('/api/status')).json.last_error;
  assert.equal(v.text, 'Paket bulunamad\u0131' + (gone ? SEP + gone : ''));
  // The dock behind shows what the verification recorded.
  await page.keyboard.press('Escape');
  assert.equal(await modalHidden(page), true);
  const d = await dock(page);
  assert.equal(d.sub, 'Oyun paketi bulunamad\u0131. KUR onu yeniden indirir.');
  assert.equal(d.label, 'KUR');
  assert.equal(await page.textContent('#error-details'), gone);
});

pageTest('saving settings: the server field cases, and a save that fails', async (t) => {
  const cfgDir = path.join(tempDir('config'), 'settings');
  const { installDir, launcher, server } = await setUp(t, {
    launcher: { extraArgs: ['--config', path.join(cfgDir, 'launcher_config.json')] },
  });
  const { page, errors, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'KUR');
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

  // The page checks nothing itself: a manifest address without its scheme
  // goes to the launcher as typed, and the dialog shows the launcher's refusal.
  await openSettings(page);
  await page.fill('#inp-manifest', '127.0.0.1:9/manifest.json');
  await page.click('#btn-save-settings');
  await page.waitForFunction(() => document.getElementById('modal-verify-status').textContent ===
    'Ayarlar kaydedilemedi \u00b7 invalid manifest_url: not an http or https URL');
  assert.equal(await modalHidden(page), false);
  assert.equal((await launcher.api('/api/config')).json.manifest_url, server.url);
  await page.click('#btn-cancel-settings');

  // The settings folder turns into a file: the save fails and the dialog says
  // what failed and why, in full.
  fs.rmSync(cfgDir, { recursive: true, force: true });
  fs.writeFileSync(cfgDir, 'not a folder');
  await openSettings(page);
  await page.fill('#inp-server', 'game.example.org:1');
  await page.click('#btn-save-settings');
  await page.waitForFunction(() => /^Ayarlar kaydedilemedi \u00b7 save config: /.test(document.getElementById('modal-verify-status').textContent));
  assert.equal(await page.getAttribute('#modal-verify-status', 'class'), 'verify-status mono err');
  const line = await page.evaluate(() => {
    const s = document.getElementById('modal-verify-status');
    return { cut: s.scrollWidth > s.clientWidth + 1 || s.scrollHeight > s.clientHeight + 1, text: s.textContent };
  });
  assert.equal(line.cut, false, `the whole failure can be read: ${line.text}`);
  assert.equal(await modalHidden(page), false);
  await screenshot(page, '15-save-failed');
  assert.deepEqual(errors, []);
});

pageTest('keyboard and pointer: Escape, Enter and backdrop clicks', async (t) => {
  const { installDir, launcher } = await setUp(t, { preinstall: true });
  const launches = [];
  const { page, close } = await openPage(launcher, {
    route: async (pg) => pg.on('request', (r) => { if (r.url().endsWith('/api/launch')) launches.push(r.method()); }),
  });
  t.after(close);
  await settle(page, launcher, 'OYNA');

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
  const checked = page.waitForResponse((r) => r.url().endsWith('/api/check'));
  await page.press('#inp-dir', 'Enter');
  await saved;
  // The page closes the dialog once it has handled the reply, a moment after
  // the reply itself.
  await page.waitForSelector('#settings-modal', { state: 'hidden' });
  assert.equal(await modalHidden(page), true);
  assert.deepEqual(launches, []);

  // Closing gives the focus back to the control that opened the dialog;
  // Enter anywhere else runs the primary action (once the check after the
  // save is over and the button is enabled again).
  await checked;
  await waitForLabel(page, 'OYNA');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-settings',
    'closing the dialog gives the focus back to its opener');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Enter');
  await waitFor(() => launches.length === 1, { what: 'a launch from Enter' });
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'Oyun ba\u015flat\u0131ld\u0131');
  await waitFor(() => fs.existsSync(path.join(installDir, 'client-ran.txt')), { what: 'the game client' });
});

pageTest('the open dialog keeps the focus, nothing behind it answers, and closing gives the focus back', async (t) => {
  const { launcher } = await setUp(t, { preinstall: true });
  const actions = [];
  const { page, close } = await openPage(launcher, {
    route: async (pg) => pg.on('request', (r) => {
      const p = new URL(r.url()).pathname;
      if (r.method() === 'POST' && p !== '/api/heartbeat') actions.push(p);
    }),
  });
  t.after(close);
  await settle(page, launcher, 'OYNA');
  actions.length = 0;
  const active = () => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);

  // Opened from the keyboard.
  await page.focus('#btn-settings');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#settings-modal:not([hidden])');
  assert.equal(await active(), 'inp-manifest');
  const inDialog = ['btn-close-settings', 'inp-manifest', 'inp-server', 'inp-dir', 'inp-engine', 'inp-limit',
    'btn-verify-modal', 'btn-cancel-settings', 'btn-save-settings'];
  // Tab goes round the dialog's own controls, in both directions.
  const forward = [];
  for (let i = 0; i < inDialog.length + 2; i++) {
    await page.keyboard.press('Tab');
    forward.push(await active());
  }
  assert.deepEqual(forward, [...inDialog.slice(2), ...inDialog.slice(0, 4)]);
  const backward = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Shift+Tab');
    backward.push(await active());
  }
  assert.deepEqual(backward, ['inp-server', 'inp-manifest', 'btn-close-settings', 'btn-save-settings']);

  // Behind the dialog nothing can be focused or pressed: Enter on the dimmed
  // primary button starts nothing.
  await page.click('#lbl-settings-title');
  assert.equal(await page.evaluate(() => ['.topbar', '.dock'].every((sel) => document.querySelector(sel).inert)), true);
  await page.evaluate(() => document.getElementById('btn-primary').focus());
  assert.notEqual(await active(), 'btn-primary');
  await page.keyboard.press('Enter');
  await page.evaluate(() => document.getElementById('btn-refresh').focus());
  await page.keyboard.press('Enter');
  await sleep(400);
  assert.deepEqual(actions, [], 'nothing was asked of the launcher');
  assert.equal(await modalHidden(page), false);
  await screenshot(page, '17-dialog-focus');

  // Escape closes it and the focus goes back to the settings button; the page
  // behind answers again.
  await page.keyboard.press('Escape');
  assert.equal(await modalHidden(page), true);
  assert.equal(await active(), 'btn-settings');
  assert.equal(await page.evaluate(() => ['.topbar', '.dock'].some((sel) => document.querySelector(sel).inert)), false);

  // So does the close button for a dialog opened by a click.
  await page.click('#btn-settings');
  await page.click('#btn-close-settings');
  assert.equal(await active(), 'btn-settings');
  assert.deepEqual(actions, []);
});

pageTest('TR and EN switch every text in one render, and the choice is saved', async (t) => {
  const { installDir, launcher } = await setUp(t, { preinstall: true });
  const { page, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'OYNA');
  const clickAndRead = (id) => page.evaluate((btn) => {
    document.getElementById(btn).click();
    const q = (i) => document.getElementById(i);
    return {
      lang: document.documentElement.lang,
      active: [...document.querySelectorAll('.lang-btn.is-active')].map((b) => b.id),
      refreshTitle: q('btn-refresh').title,
      settingsTitle: q('btn-settings').title,
      closeTitle: q('btn-close-settings').title,
      // What assistive technology is told: the same names, which language
      // button is pressed, and the language of each.
      names: ['btn-refresh', 'btn-settings', 'btn-close-settings'].map((i) => q(i).getAttribute('aria-label')),
      pressed: ['btn-lang-tr', 'btn-lang-en'].map((i) => q(i).getAttribute('aria-pressed')),
      langs: ['btn-lang-tr', 'btn-lang-en'].map((i) => q(i).lang),
      group: q('lang-switch').getAttribute('aria-label'),
      bar: q('progress-track').getAttribute('aria-label'),
      title: q('lbl-settings-title').textContent,
      labels: ['lbl-cfg-manifest', 'lbl-cfg-server', 'lbl-cfg-dir', 'lbl-cfg-engine'].map((i) => q(i).textContent),
      buttons: ['btn-verify-modal', 'btn-cancel-settings', 'btn-save-settings'].map((i) => q(i).textContent),
      ready: q('dock-status').textContent,
      play: q('btn-primary-label').textContent,
    };
  }, id);
  const en = await clickAndRead('btn-lang-en');
  assert.deepEqual(en, {
    lang: 'en', active: ['btn-lang-en'], names: [EN.refreshTitle, EN.settingsTitle, EN.closeTitle],
    pressed: ['false', 'true'], langs: ['tr', 'en'], group: 'Language', bar: 'Progress', ...EN,
  });
  await waitFor(() => readJSON(path.join(installDir, 'launcher_config.json')).locale === 'en', { what: 'the saved language' });
  await openSettings(page);
  await screenshot(page, '16-settings-en');
  await page.keyboard.press('Escape');
  const tr = await clickAndRead('btn-lang-tr');
  assert.deepEqual(tr, {
    lang: 'tr', active: ['btn-lang-tr'], names: [TR.refreshTitle, TR.settingsTitle, TR.closeTitle],
    pressed: ['true', 'false'], langs: ['tr', 'en'], group: 'Dil', bar: '\u0130lerleme', ...TR,
  });
  await waitFor(() => readJSON(path.join(installDir, 'launcher_config.json')).locale === 'tr', { what: 'the saved language' });
});

pageTest('a snapshot in English wins over a Turkish choice that could not be saved', async (t) => {
  const { launcher } = await setUp(t, { preinstall: true });
  const { page, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'OYNA');
  const cfg = (await launcher.api('/api/config')).json;
  assert.equal((await launcher.api('/api/config', 'POST', { ...cfg, locale: 'en' })).status, 200);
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

pageTest('a verification asked for elsewhere reaches the open dialog as an event', async (t) => {
  const { launcher, published } = await setUp(t, { preinstall: true });
  const { page, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'OYNA');
  await openSettings(page);
  assert.equal(await page.textContent('#modal-verify-status'), '');
  assert.equal((await launcher.api('/api/verify', 'POST')).status, 200);
  await page.waitForFunction(() => document.getElementById('modal-verify-status').textContent !== '');
  assert.equal(await page.textContent('#modal-verify-status'),
    'Do\u011fruland\u0131' + SEP + published.pckSha256.slice(0, 12).toUpperCase());
  assert.equal(await page.getAttribute('#modal-verify-status', 'class'), 'verify-status mono ok');
});

pageTest('a save whose check then fails goes from the dialog to the failure, never through "ready"', async (t) => {
  const { launcher } = await setUp(t, { preinstall: true });
  const { page, errors, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'OYNA');
  // Twice: the second save starts from the failure of the first, which the
  // save itself clears before its check fails again.
  let after;
  for (let i = 0; i < 2; i++) {
    await openSettings(page);
    await page.fill('#inp-manifest', `http://127.0.0.1:${await freePort()}/manifest.json`);
    const saved = (await timeline(page)).length;
    await page.click('#btn-save-settings');
    await waitForDock(page, () => document.getElementById('dock-dot').classList.contains('warn') &&
      document.getElementById('dock-status').textContent !== 'G\u00fcncellemeler kontrol ediliyor...' &&
      !document.getElementById('btn-primary').disabled || document.getElementById('dock-status').classList.contains('is-error'));
    await sleep(300);
    after = (await timeline(page)).slice(saved);
  }
  assert.ok(!after.some((e) => e.status === 'Oynamaya haz\u0131r'), JSON.stringify(after.map((e) => e.status)));
  assert.equal(after[0].status, 'G\u00fcncellemeler kontrol ediliyor...', 'the check is shown from the press on');
  assert.deepEqual(errors, []);
});
