'use strict';
// Players steering a download from the page: pause, resume and cancel, and
// a speed limit changed while it runs. Runs in Debian's Chromium against the
// real launcher (--no-open) and a release served on loopback by a range
// server whose request log tells which bytes travelled.

const fs = require('node:fs');
const path = require('node:path');
const {
  assert, MIB, SEP, tempDir, sleep, waitFor, makeRelease, rangeServer, startLauncher, openPage, screenshot, dock,
  waitForDock, waitForLabel, settle, pageTest, openSettings, setLimit, readJSON, timeline,
} = require('./support');

// A release served by the range server, and a launcher on a fresh folder.
async function rangeSetUp(t, { release = {}, rate = 0 } = {}) {
  const releaseDir = tempDir('release');
  const published = makeRelease(releaseDir, release);
  const server = await rangeServer(releaseDir, { rate });
  t.after(server.stop);
  const installDir = path.join(tempDir('install'), 'game');
  const launcher = await startLauncher({ installDir, manifest: server.url });
  t.after(launcher.stop);
  return { releaseDir, published, server, installDir, launcher };
}

// The pack's byte ranges as the server sent them, in the order asked for: [start, end).
function packRanges(server) {
  return server.log.filter((e) => e.path === '/duskharbor.pck' && (e.status === 200 || e.status === 206))
    .map((e) => [e.start, e.start + e.sent]);
}

// The bytes of ranges that the server sent more than once.
function sentTwice(ranges) {
  const sorted = [...ranges].sort((a, b) => a[0] - b[0]);
  let twice = 0;
  let end = 0;
  for (const [a, b] of sorted) {
    twice += Math.max(0, Math.min(b, end) - a);
    end = Math.max(end, b);
  }
  return twice;
}

const packSent = (server) => packRanges(server).reduce((n, [a, b]) => n + (b - a), 0);

async function status(launcher) {
  return (await launcher.api('/api/status')).json || {};
}

pageTest('pause, resume and cancel from the dock: nothing is fetched twice and the install completes', async (t) => {
  const { server, installDir, launcher, published } = await rangeSetUp(t, {
    release: { pckSize: 8 * MIB }, rate: 1 * MIB,
  });
  const { page, errors, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'KUR');
  // One connection, so that the server's log reads as one stream of the pack.
  const cfg = (await launcher.api('/api/config')).json;
  assert.equal((await launcher.api('/api/config', 'POST', { ...cfg, download_connections: 1 })).status, 200);
  await settle(page, launcher, 'KUR');
  await page.click('#btn-primary');
  await waitFor(() => packSent(server) > 1.5 * MIB, { timeout: 20000, what: 'the pack under way' });
  await waitForDock(page, () => /^\u0130ndiriliyor \u00b7 .* kald\u0131$/.test(document.getElementById('dock-status').textContent));
  let d = await dock(page);
  assert.match(d.status, /^\u0130ndiriliyor \u00b7 \d+\.\d MB \/ 8\.0 MB \u00b7 \d+\.\d MB\/s \u00b7 \d+ (sn|dk) kald\u0131$/);

  // Pause: the bytes stop within a second and stay stopped.
  await page.click('#btn-pause');
  await waitForLabel(page, 'DEVAM ET');
  const paused = await status(launcher);
  assert.equal(paused.paused, true);
  assert.equal(paused.busy, true);
  assert.equal(paused.progress.stage, 'paused');
  await sleep(1000);
  const stopped = packSent(server);
  d = await dock(page);
  assert.equal(d.status, 'Duraklat\u0131ld\u0131' + SEP + `${(paused.progress.bytes_downloaded / MIB).toFixed(1)} MB / 8.0 MB`);
  assert.equal(d.primaryDisabled, false);
  await screenshot(page, '50-paused');
  await sleep(2000);
  assert.equal(packSent(server), stopped, 'no bytes travel while paused');
  assert.ok(stopped < published.pckSize, 'paused before the end');

  // Resume goes on after the bytes already there.
  await page.click('#btn-primary');
  await waitForDock(page, () => /^\u0130ndiriliyor/.test(document.getElementById('dock-status').textContent));
  await waitFor(() => packSent(server) > stopped + 0.5 * MIB, { timeout: 20000, what: 'the download going on' });
  // Resumed after the bytes it had: the server sent none of them again.
  const resumed = packRanges(server);
  assert.equal(sentTwice(resumed), 0, `bytes fetched twice across the pause: ${JSON.stringify(resumed)}`);
  const beforeCancel = resumed.length;

  // Cancel: the operation ends, the install is untouched, what arrived is kept.
  await page.click('#btn-cancel-op');
  await waitForLabel(page, 'KUR');
  const cancelled = await status(launcher);
  assert.equal(cancelled.busy, false);
  assert.equal(cancelled.progress.stage, 'cancelled');
  assert.equal(cancelled.last_error, undefined, 'a cancel is no failure');
  d = await dock(page);
  assert.equal(d.sub, '\u0130ndirme iptal edildi; inenler bir sonraki g\u00fcncelleme i\u00e7in sakland\u0131');
  assert.doesNotMatch(d.statusClass, /is-error/);
  assert.equal(fs.existsSync(path.join(installDir, 'duskharbor.pck')), false);
  await screenshot(page, '51-cancelled');

  // INSTALL again finishes from the kept bytes.
  await page.click('#btn-primary');
  await waitForLabel(page, 'OYNA', 40000);
  assert.equal(fs.readFileSync(path.join(installDir, 'duskharbor.pck')).length, published.pckSize);
  // The server's log: the install after the cancel went on from what was
  // kept (its last, partly written block of the index fetched again at
  // most), and the pack went out in order.
  const ranges = packRanges(server);
  const after = ranges.slice(beforeCancel);
  const kept = ranges[beforeCancel - 1][1];
  assert.ok(after.length >= 1 && after[0][0] > 0 && after[0][0] <= kept && kept - after[0][0] < 64 * 1024,
    `after the cancel: ${JSON.stringify(ranges)}`);
  assert.equal(after[after.length - 1][1], published.pckSize, JSON.stringify(ranges));
  t.diagnostic(`pack ranges sent: ${JSON.stringify(ranges)}`);
  const seen = await timeline(page);
  assert.ok(!seen.some((e) => /is-error/.test(e.statusClass)), 'no failure was shown on the way');
  assert.deepEqual(errors, []);
});

// The rate the pack arrives at over `ms` from now, in MiB/s, by the
// launcher's own count (the server's counts bytes still in the sockets'
// buffers).
async function measuredRate(launcher, ms) {
  const got = async () => ((await status(launcher)).progress || {}).bytes_downloaded || 0;
  const before = await got();
  const at = Date.now();
  await sleep(ms);
  return ((await got()) - before) / MIB / ((Date.now() - at) / 1000);
}

pageTest('a speed limit set in the dialog, then changed mid-download, shows in the rate', async (t) => {
  const { server, installDir, launcher } = await rangeSetUp(t, { release: { pckSize: 40 * MIB } });
  const { page, errors, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'KUR');
  await setLimit(page, '1,5');
  await waitFor(() => readJSON(path.join(installDir, 'launcher_config.json')).download_limit_kib_s === 1536,
    { what: 'the saved limit' });
  await openSettings(page);
  assert.equal(await page.inputValue('#inp-limit'), '1.5', 'the field reads back what was saved');
  await page.keyboard.press('Escape');

  await page.click('#btn-primary');
  await waitFor(() => packSent(server) > 0, { timeout: 20000, what: 'the pack download' });
  await sleep(1500);
  const slow = await measuredRate(launcher, 3000);
  assert.ok(slow > 1.1 && slow < 1.9, `limited to 1.5 MB/s: ${slow.toFixed(2)} MB/s`);
  const shown = Number(/ (\d+\.\d) MB\/s/.exec((await dock(page)).status)[1]);
  assert.ok(shown > 1.0 && shown < 2.0, `the page shows about 1.5 MB/s: ${shown}`);

  // Raised while the download runs: no restart, no check, no failure.
  const checks = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/check')) checks.push(r.url()); });
  await setLimit(page, '4');
  await sleep(2500);
  const fast = await measuredRate(launcher, 3000);
  assert.ok(fast > 3.0 && fast < 5.0, `raised to 4 MB/s: ${fast.toFixed(2)} MB/s`);
  const shownFast = Number(/ (\d+\.\d) MB\/s/.exec((await dock(page)).status)[1]);
  assert.ok(shownFast > 3.0 && shownFast < 5.0, `the page shows about 4 MB/s: ${shownFast}`);
  assert.deepEqual(checks, [], 'a save during a download asks for no check');
  const ranges = packRanges(server);
  assert.equal(sentTwice(ranges), 0, `not restarted: ${JSON.stringify(ranges)}`);
  await setLimit(page, '');
  await waitForLabel(page, 'OYNA', 40000);
  assert.equal(readJSON(path.join(installDir, 'launcher_config.json')).download_limit_kib_s, undefined, 'no limit is not written');
  assert.ok(!(await timeline(page)).some((e) => /is-error/.test(e.statusClass)), 'no failure was shown');
  assert.deepEqual(errors, []);
});

pageTest('a limit the page cannot read is refused in the dialog, in the page\'s language, and nothing is saved', async (t) => {
  const { installDir, launcher } = await rangeSetUp(t);
  const { page, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'KUR');
  // A setting the dialog has no field for, which its saves must keep.
  const cfg = (await launcher.api('/api/config')).json;
  assert.equal((await launcher.api('/api/config', 'POST', { ...cfg, download_connections: 2 })).status, 200);
  await settle(page, launcher, 'KUR');
  const posts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/config') && r.method() === 'POST') posts.push(r.postData()); });
  await openSettings(page);
  const refused = {
    tr: 'H\u0131z s\u0131n\u0131r\u0131 MB/s cinsinden bir say\u0131 olmal\u0131 (s\u0131n\u0131rs\u0131z i\u00e7in bo\u015f b\u0131rak\u0131n)',
    en: 'The speed limit must be a number of MB/s (leave it empty for none)',
  };
  for (const [text, locale] of [['fast', 'tr'], ['-2', 'tr'], ['99999', 'tr'], ['1e3', 'tr']]) {
    await page.fill('#inp-limit', text);
    await page.click('#btn-save-settings');
    assert.equal(await page.textContent('#modal-verify-status'), refused[locale], text);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'inp-limit', 'the field that needs fixing has the focus');
  }
  // The line follows a language switch (the switch itself saves only the language).
  await page.evaluate(() => document.getElementById('btn-lang-en').click());
  assert.equal(await page.textContent('#modal-verify-status'), refused.en);
  await page.evaluate(() => document.getElementById('btn-lang-tr').click());
  assert.ok(posts.every((body) => !/download_limit_kib_s/.test(body)), JSON.stringify(posts));
  assert.equal(readJSON(path.join(installDir, 'launcher_config.json')).download_limit_kib_s, undefined);
  // A save that works clears the line, and the dialog opens clean.
  await page.fill('#inp-limit', '');
  await page.click('#btn-save-settings');
  await page.waitForSelector('#settings-modal', { state: 'hidden' });
  await openSettings(page);
  assert.equal(await page.textContent('#modal-verify-status'), '');
  assert.equal(readJSON(path.join(installDir, 'launcher_config.json')).download_connections, 2, 'the save kept what it has no field for');
});
