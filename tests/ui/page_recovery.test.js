'use strict';
// An installed game is never locked out: a launcher build that cannot be
// fetched, no network at start, a pack damaged on disk. Each leads with what
// to do, keeps PLAY (or offers REPAIR), and leaves no stale line behind.
// Runs in Debian's Chromium against the real launcher (--no-open) and a
// release served on loopback by the release tool.

const fs = require('node:fs');
const path = require('node:path');
const {
  assert, SEP, LAUNCHER, tempDir, waitFor, sleep, makeRelease, serveRelease, freePort, startLauncher, openPage,
  screenshot, dock, waitForDock, waitForLabel, settle, pageTest, setUp, installHeadless, openSettings, timeline,
} = require('./support');

const clientRan = (installDir) => path.join(installDir, 'client-ran.txt');

// Presses a control and waits for the stand-in game client to have run.
async function playsWith(page, installDir, selector) {
  fs.rmSync(clientRan(installDir), { force: true });
  await page.click(selector);
  await waitFor(() => fs.existsSync(clientRan(installDir)), { what: `the game client started by ${selector}` });
  // PLAY rests a moment after a launch, so that a double click starts one game.
  await waitForDock(page, () => !document.getElementById('btn-primary').disabled);
}

pageTest('a launcher build that 404s: PLAY beside it, and after it fails PLAY is the action and still works', async (t) => {
  const newBuild = path.join(tempDir('new-build'), 'duskharbor-launcher-new');
  fs.writeFileSync(newBuild, Buffer.concat([fs.readFileSync(LAUNCHER), Buffer.from('\n#published build\n')]));
  const { releaseDir, installDir, launcher } = await setUp(t, {
    preinstall: true, release: { launcher: newBuild, launcherVersion: '9.9.9' },
  });
  // The publisher's upload of the build went wrong: the manifest names it, the server has none.
  const builds = fs.readdirSync(releaseDir).filter((f) => f.startsWith('duskharbor-launcher'));
  assert.ok(builds.length > 0, fs.readdirSync(releaseDir).join(' '));
  for (const f of builds) fs.rmSync(path.join(releaseDir, f));
  const { page, errors, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'BA\u015eLATICIYI G\u00dcNCELLE');
  assert.equal(await page.textContent('#btn-side'), 'OYNA');
  await playsWith(page, installDir, '#btn-side');
  await screenshot(page, '60-launcher-update-beside-play');

  await page.click('#btn-primary');
  await waitForDock(page, () => document.getElementById('dock-status').classList.contains('is-error'), undefined, 30000);
  const snap = (await launcher.api('/api/status')).json;
  assert.equal(snap.last_error_op, 'update-launcher');
  assert.equal(snap.launcher_update_available, true);
  let d = await dock(page);
  assert.equal(d.status, 'Ba\u015flat\u0131c\u0131 g\u00fcncellemesi ba\u015far\u0131s\u0131z');
  assert.equal(d.label, 'OYNA');
  assert.equal(d.primaryDisabled, false);
  assert.equal(await page.textContent('#btn-side'), 'BA\u015eLATICIYI G\u00dcNCELLE', 'the launcher update can be tried again');
  if (snap.last_error_class) {
    assert.equal(d.sub, 'G\u00fcncelleme sunucusu bir hatayla yan\u0131t verdi. Biraz sonra yeniden deneyin.');
    await page.click('#btn-error-details');
    assert.equal(await page.textContent('#error-details'), snap.last_error);
    assert.equal(await page.getAttribute('#error-details', 'lang'), 'en');
    await page.keyboard.press('Escape');
  }
  await screenshot(page, '61-launcher-update-failed');
  await playsWith(page, installDir, '#btn-primary');
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'Oyun ba\u015flat\u0131ld\u0131');
  // The launch cleared the failure: the launcher update leads again, with
  // PLAY beside it; pressed again, it fails the same way, and PLAY stays.
  assert.deepEqual([(await dock(page)).label, await page.textContent('#btn-side')], ['BA\u015eLATICIYI G\u00dcNCELLE', 'OYNA']);
  await page.click('#btn-primary');
  await waitForDock(page, () => document.getElementById('dock-status').classList.contains('is-error'), undefined, 30000);
  d = await dock(page);
  assert.equal(d.label, 'OYNA');
  await playsWith(page, installDir, '#btn-primary');
  assert.deepEqual(errors, []);
});

pageTest('an offline start: the installed game plays, RETRY checks again, and the release comes back', async (t) => {
  const releaseDir = tempDir('release');
  makeRelease(releaseDir);
  const first = await serveRelease(releaseDir);
  const installDir = path.join(tempDir('install'), 'game');
  installHeadless(installDir, first.url);
  first.stop();
  // The release server is gone: its port refuses, as with no network.
  const port = await freePort();
  const manifest = `http://127.0.0.1:${port}/manifest.json`;
  const launcher = await startLauncher({ installDir, manifest });
  t.after(launcher.stop);
  const { page, errors, close } = await openPage(launcher);
  t.after(close);
  await waitForDock(page, () => document.getElementById('dock-status').textContent.startsWith('\u00c7evrimd\u0131\u015f\u0131'), undefined, 30000);
  let d = await dock(page);
  assert.equal(d.status, '\u00c7evrimd\u0131\u015f\u0131' + SEP + 'y\u00fckl\u00fc oyun oynanabilir');
  assert.equal(d.sub, 'G\u00fcncelleme sunucusuna ula\u015f\u0131lam\u0131yor. Ba\u011flant\u0131n\u0131z\u0131 denetleyip yeniden deneyin.');
  assert.doesNotMatch(d.statusClass, /is-error/, 'offline is no failure');
  assert.equal(d.dot, 'status-dot warn');
  assert.equal(d.label, 'OYNA');
  assert.equal(await page.textContent('#btn-side'), 'YEN\u0130DEN DENE');
  await screenshot(page, '62-offline');
  await page.click('#btn-lang-en');
  d = await dock(page);
  assert.equal(d.status, 'Offline' + SEP + 'the installed game can be played');
  assert.equal(await page.textContent('#btn-side'), 'RETRY');
  await screenshot(page, '63-offline-en');

  // RETRY while still offline: the same state, no failure.
  const checks = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/check')) checks.push(r.method()); });
  await page.click('#btn-side');
  await waitFor(() => checks.length === 1, { what: 'the check RETRY asks for' });
  await waitForLabel(page, 'PLAY');
  d = await dock(page);
  assert.equal(d.status, 'Offline' + SEP + 'the installed game can be played');
  await playsWith(page, installDir, '#btn-primary');
  // The release server is back on its port: a check finds the game current.
  const back = await serveRelease(releaseDir, { port });
  t.after(back.stop);
  await page.click('#btn-refresh');
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'Ready to play', undefined, 20000);
  assert.equal(await page.isVisible('#btn-side'), false);
  assert.ok(!(await timeline(page)).some((e) => /is-error/.test(e.statusClass)), 'no failure was shown');
  assert.deepEqual(errors, []);
});

pageTest('a damaged pack: REPAIR after the verification, then no stale line in either language', async (t) => {
  const { installDir, launcher, published } = await setUp(t, { preinstall: true });
  const { page, errors, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'OYNA');
  // A few bytes go bad in place.
  const pck = path.join(installDir, 'duskharbor.pck');
  const fd = fs.openSync(pck, 'r+');
  fs.writeSync(fd, Buffer.alloc(64, 0x5a), 0, 64, 100000);
  fs.closeSync(fd);
  await openSettings(page);
  await page.click('#btn-verify-modal');
  await page.waitForFunction(() => /\berr\b/.test(document.getElementById('modal-verify-status').className));
  assert.match(await page.textContent('#modal-verify-status'), /^Dosya uyu\u015fmazl\u0131\u011f\u0131 \u00b7 /);
  await page.keyboard.press('Escape');
  await waitForLabel(page, 'ONAR');
  let d = await dock(page);
  assert.equal(d.status, 'Dosya do\u011frulamas\u0131 ba\u015far\u0131s\u0131z');
  const snap = (await launcher.api('/api/status')).json;
  if (snap.last_error_class) assert.equal(d.sub, 'Y\u00fckl\u00fc dosyalar bozulmu\u015f. ONAR yaln\u0131zca bozuk par\u00e7alar\u0131 indirir.');
  await screenshot(page, '64-repair');

  await page.click('#btn-primary');
  await waitForLabel(page, 'OYNA', 30000);
  d = await dock(page);
  assert.equal(d.status, 'Oynamaya haz\u0131r');
  assert.equal((await launcher.api('/api/status')).json.local_pck_sha256, published.pckSha256, 'the pack is mended');
  // The dialog no longer says the files are damaged.
  await openSettings(page);
  assert.equal(await page.textContent('#modal-verify-status'), '');
  await page.click('#btn-verify-modal');
  await page.waitForFunction(() => /\bok\b/.test(document.getElementById('modal-verify-status').className));
  assert.equal(await page.textContent('#modal-verify-status'), 'Do\u011fruland\u0131' + SEP + published.pckSha256.slice(0, 12).toUpperCase());
  // A verdict shown follows the language.
  await page.evaluate(() => document.getElementById('btn-lang-en').click());
  assert.equal(await page.textContent('#modal-verify-status'), 'Verified' + SEP + published.pckSha256.slice(0, 12).toUpperCase());
  await sleep(200);
  await screenshot(page, '65-repaired-en');
  assert.deepEqual(errors, []);
});
