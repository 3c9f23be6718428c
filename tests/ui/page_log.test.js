'use strict';
// The settings dialog tells a player where the launcher's activity log is,
// so that it can be sent with a report. Runs in Debian's Chromium against the
// real launcher (--no-open), whose log goes below its own HOME.

const fs = require('node:fs');
const path = require('node:path');
const { assert, openPage, screenshot, settle, pageTest, setUp, openSettings } = require('./support');

pageTest('the diagnostics name the activity log, which records what the page did', async (t) => {
  const { launcher } = await setUp(t, { preinstall: true });
  const { page, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'OYNA');

  const logPath = path.join(launcher.home, '.local', 'state', 'duskharbor', 'launcher.log');
  const snap = (await launcher.api('/api/status')).json;
  assert.equal(snap.log_path, logPath);
  await openSettings(page);
  const line = await page.evaluate(() => {
    const l = document.getElementById('diag-log');
    return { text: l.textContent, title: l.title, hidden: l.hidden, height: l.getBoundingClientRect().height };
  });
  assert.deepEqual({ ...line, height: line.height > 0 }, { text: 'Log: ' + logPath, title: logPath, hidden: false, height: true });
  await screenshot(page, '30-settings-log-path');

  const log = fs.readFileSync(logPath, 'utf8');
  assert.match(log, /\] windowed: serving at http:\/\/127\.0\.0\.1:\d+\n/);
  assert.match(log, /\] check: up to date, version 1\.4\.0\n/);
  // The page's session never reaches the log.
  assert.equal(log.includes(launcher.session.token), false);
  assert.equal(log.includes(launcher.session.cookie.split('=')[1]), false);
  assert.equal(log.includes(new URL(launcher.pageUrl).searchParams.get('code')), false);
});

pageTest('a page load asks for nothing the launcher lacks: its icon is one of the page files', async (t) => {
  const { launcher } = await setUp(t, { preinstall: true });
  const failed = [];
  const consoleErrors = [];
  const watch = async (page) => {
    page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
    page.on('requestfailed', (r) => failed.push(`failed ${r.url()}`));
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  };
  const { page, errors, close } = await openPage(launcher, { route: watch });
  t.after(close);
  await settle(page, launcher, 'OYNA');

  const icon = await page.evaluate(async () => {
    const link = document.querySelector('link[rel="icon"]');
    const r = await fetch(link.href);
    return { href: link.getAttribute('href'), status: r.status, type: r.headers.get('Content-Type') };
  });
  assert.deepEqual(icon, { href: 'icon.svg', status: 200, type: 'image/svg+xml' });
  assert.deepEqual({ failed, consoleErrors, errors }, { failed: [], consoleErrors: [], errors: [] });
});
