'use strict';
// The launcher page's operations: an install with live progress, launching, a refused operation, a launcher update.
// Runs in Debian's Chromium against the real launcher (--no-open) and a
// release served on loopback by the release tool. Screenshots of the states
// go to tests/ui/screenshots (or $DH_UI_SCREENSHOTS) for people to look at.

const fs = require('node:fs');
const path = require('node:path');
const {
  assert, MIB, SEP, LAUNCHER, tempDir, waitFor, sleep, openPage, screenshot, dock, waitForDock, waitForLabel,
  processesOf, pageTest, setUp, timeline, recordDock, settle,
} = require('./support');

pageTest('install from the page with live progress, then PLAY starts the client', async (t) => {
  const { installDir, launcher, published } = await setUp(t, { release: { pckSize: 6 * MIB }, rate: 3 * MIB });
  const { page, errors, close } = await openPage(launcher);
  t.after(close);
  await waitForLabel(page, 'KUR');
  let d = await dock(page);
  const totalMB = ((published.pckSize + published.engineSize) / MIB).toFixed(1);
  assert.equal(d.status, 'Kuruluma haz\u0131r' + SEP + totalMB + ' MB indirilecek');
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
  // The time left follows the speed once the launcher knows it.
  const download = /^(Motor indiriliyor|\u0130ndiriliyor) \u00b7 (\d+(?:\.\d)?) MB \/ (\d+(?:\.\d)?) MB \u00b7 \d+\.\d MB\/s(?: \u00b7 (?:\d+ sn|\d+ dk|\d+ sa(?: \d+ dk)?) kald\u0131)?$/;
  const packLines = busy.filter((e) => download.test(e.status) && e.status.startsWith('\u0130ndiriliyor'));
  const percents = [...new Set(packLines.map((e) => Number(e.now)))];
  assert.ok(percents.length >= 3, `live progress of the pack: ${JSON.stringify(percents)}`);
  assert.ok(packLines.some((e) => / kald\u0131$/.test(e.status)), 'the time left was shown');
  // One operation, one bar: from the check through the engine and the pack
  // it never moves back.
  const bar = busy.map((e) => Number(e.now));
  assert.deepEqual(bar, [...bar].sort((a, b) => a - b), `the bar only moves forward: ${JSON.stringify(bar)}`);
  assert.equal(bar[0], 18, 'the update starts with its check');
  // Past the check, the bar moves with the first bytes.
  for (const e of packLines) {
    if (!/ 0(\.0)? MB \//.test(e.status)) assert.ok(Number(e.now) > 18, JSON.stringify(e));
  }
  for (const e of packLines) {
    const [, , got, total] = download.exec(e.status);
    assert.ok(Number(got) <= Number(total), e.status);
    assert.equal(total, totalMB, e.status);
  }
  const lastDownload = busy.map((e) => download.test(e.status)).lastIndexOf(true);
  busy.forEach((e, i) => {
    if (e.status === 'G\u00fcncellemeler kontrol ediliyor...') assert.equal(e.now, '18', JSON.stringify(e));
    // After the last byte, verifying and installing stand near the end.
    if (i > lastDownload && e.status === 'Dosyalar do\u011frulan\u0131yor...') assert.ok(Number(e.now) >= 96, JSON.stringify(e));
    if (i > lastDownload && e.status === 'Kuruluyor...') assert.ok(Number(e.now) >= 99, JSON.stringify(e));
  });
  assert.ok(busy.some((e) => e.status === 'Kuruluyor...'), 'installing was shown');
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

pageTest('a refusal while another operation runs is shown as the error row', async (t) => {
  const { launcher } = await setUp(t, { release: { pckSize: 6 * MIB }, rate: 1 * MIB });
  const { page, close } = await openPage(launcher);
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
pageTest('launcher update from the page: this page and any other say the new build has its own window', async (t) => {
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
  const { page, context, close } = await openPage(launcher);
  t.after(close);
  await waitForLabel(page, 'BA\u015eLATICIYI G\u00dcNCELLE');
  let d = await dock(page);
  const size = (fs.statSync(newBuild).size / MIB);
  const sizeText = (size >= 100 ? String(Math.round(size)) : size.toFixed(1)) + ' MB';
  assert.equal(d.status, ['Ba\u015flat\u0131c\u0131 g\u00fcncellemesi haz\u0131r', 'v9.9.9', sizeText].join(SEP));
  assert.equal(d.dot, 'status-dot warn');
  await screenshot(page, '10-update-launcher');

  // A second page of the same session, as another open window.
  const other = await context.newPage();
  await other.addInitScript(recordDock);
  await other.goto(`${launcher.url}/#session=${launcher.session.token}`);
  await waitForLabel(other, 'BA\u015eLATICIYI G\u00dcNCELLE');

  const pressed = (await timeline(page)).length;
  await page.click('#btn-primary');
  const restarting = 'Ba\u015flat\u0131c\u0131 yeniden ba\u015flat\u0131l\u0131yor...';
  const restarted = 'Ba\u015flat\u0131c\u0131 g\u00fcncellendi';
  await waitForDock(page, (want) => document.getElementById('dock-status').textContent === want, restarted);
  d = await dock(page);
  // Whether a window opened or the address was printed, the page says both.
  assert.equal(d.sub, 'Yeni s\u00fcr\u00fcm \u00e7al\u0131\u015f\u0131yor: kendi penceresinde ya da ba\u015flat\u0131c\u0131n\u0131n yazd\u0131\u011f\u0131 yeni adreste; bu sayfa kapat\u0131labilir');
  assert.equal(d.now, '100');
  assert.equal(d.label, 'KAPALI');
  const locked = await page.evaluate(() =>
    ['btn-primary', 'btn-refresh', 'btn-settings', 'btn-verify-modal', 'btn-save-settings']
      .filter((id) => !document.getElementById(id).disabled));
  assert.deepEqual(locked, [], 'every action is locked');
  await screenshot(page, '11-restarted');
  // On the way it said the launcher was restarting, with every control
  // locked, and that the new build opens a window of its own.
  const seen = await timeline(page);
  const during = seen.filter((e) => e.status === restarting);
  assert.ok(during.length > 0, JSON.stringify(seen.slice(-4)));
  for (const e of during) {
    assert.equal(e.sub, 'Yeni s\u00fcr\u00fcm ba\u015fl\u0131yor; ard\u0131ndan bu sayfa kapat\u0131labilir', JSON.stringify(e));
    assert.equal(e.now, '100');
    assert.equal(e.disabled, true);
  }
  assert.ok(!seen.some((e) => /Ba\u015flat\u0131c\u0131 kapand\u0131/.test(e.status)), 'a restart is not a launcher that closed');
  // From the press to the restart: no counters the launcher did not know
  // yet, and a bar that only moves forward.
  const update = seen.slice(pressed, seen.findIndex((e) => e.status === restarted));
  assert.ok(update.every((e) => e.label === '\u0130\u015eLEN\u0130YOR' && e.disabled), JSON.stringify(update));
  assert.ok(!update.some((e) => / 0 MB \/ 0 MB/.test(e.status)), JSON.stringify(update.map((e) => e.status)));
  const bar = update.map((e) => Number(e.now));
  assert.deepEqual(bar, [...bar].sort((a, b) => a - b), `the bar only moves forward: ${JSON.stringify(update.map((e) => [e.status, e.now, e.label]))}`);

  // The other window learns it from the launcher's last words; its language
  // still switches, for reading that.
  await waitForDock(other, (want) => document.getElementById('dock-status').textContent === want, restarted);
  assert.ok((await timeline(other)).some((e) => e.status === restarting));
  await other.click('#btn-lang-en');
  d = await dock(other);
  assert.equal(d.status, 'Launcher updated');
  assert.equal(d.sub, 'The new version runs in a window of its own or at the new address the launcher printed; this page can be closed');
  assert.equal(d.label, 'CLOSED');
  await screenshot(other, '11-restarted-other-en');
  assert.ok(fs.readFileSync(exe).equals(fs.readFileSync(newBuild)), 'the published build replaced the launcher');
});

pageTest('a double click asks once: no refusal flashes up, and the game starts once', async (t) => {
  const { installDir, launcher } = await setUp(t, { release: { pckSize: 4 * MIB }, rate: 4 * MIB });
  const posts = [];
  const { page, close } = await openPage(launcher, {
    route: async (pg) => pg.on('request', (r) => {
      const p = new URL(r.url()).pathname;
      if (r.method() === 'POST' && p !== '/api/heartbeat') posts.push(p);
    }),
  });
  t.after(close);
  await settle(page, launcher, 'KUR');
  posts.length = 0;
  await page.dblclick('#btn-primary');
  await page.keyboard.press('Enter');
  await waitForLabel(page, 'OYNA', 30000);
  assert.deepEqual(posts, ['/api/update']);
  const refused = (await timeline(page)).filter((e) => /is-error/.test(e.statusClass) || /already in progress/.test(e.sub));
  assert.deepEqual(refused, [], 'no refusal was shown');

  // PLAY, double-clicked quickly and then slowly, as hands do.
  posts.length = 0;
  const box = await page.locator('#btn-primary').boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.mouse.dblclick(x, y);
  await sleep(250);
  await page.mouse.click(x, y);
  await waitForDock(page, () => document.getElementById('dock-status').textContent === 'Oyun ba\u015flat\u0131ld\u0131');
  await sleep(300);
  assert.deepEqual(posts, ['/api/launch']);
  assert.ok(fs.existsSync(path.join(installDir, 'client-ran.txt')));
});

const CLOSED = 'Ba\u015flat\u0131c\u0131 kapand\u0131';
const CLOSED_HINT = 'G\u00fcncellemek ya da oynamak i\u00e7in ba\u015flat\u0131c\u0131y\u0131 yeniden a\u00e7\u0131n; bu pencere kapat\u0131labilir';
const ACTIONS = ['btn-primary', 'btn-refresh', 'btn-settings', 'btn-verify-modal', 'btn-save-settings'];

pageTest('a launcher that goes away mid-download: the page says it closed, in both languages, with every action locked', async (t) => {
  const { launcher } = await setUp(t, { release: { pckSize: 8 * MIB }, rate: 1 * MIB });
  const { page, errors, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'KUR');
  await page.click('#btn-primary');
  await waitForDock(page, () => /^\u0130ndiriliyor \u00b7 /.test(document.getElementById('dock-status').textContent));
  launcher.child.kill('SIGKILL');
  await waitForDock(page, (want) => document.getElementById('dock-status').textContent === want, CLOSED, 10000);
  let d = await dock(page);
  assert.equal(d.sub, CLOSED_HINT);
  assert.equal(d.label, 'KAPALI');
  assert.equal(d.dot, 'status-dot err');
  assert.equal(d.now, '0');
  const open = () => page.evaluate((ids) => ids.filter((id) => !document.getElementById(id).disabled), ACTIONS);
  assert.deepEqual(await open(), [], 'every action is locked');
  await screenshot(page, '22-launcher-closed');
  // The language still switches, so that this can be read.
  await page.click('#btn-lang-en');
  d = await dock(page);
  assert.equal(d.status, 'The launcher has closed');
  assert.equal(d.sub, 'Start the launcher again to update or play; this window can be closed');
  assert.equal(d.label, 'CLOSED');
  assert.deepEqual(await open(), []);
  await screenshot(page, '23-launcher-closed-en');
  // Heartbeats keep failing; the page stays as it is.
  await sleep(3000);
  assert.equal((await dock(page)).status, 'The launcher has closed');
  assert.ok(!(await timeline(page)).some((e) => /Failed to fetch/i.test(e.status + e.sub)));
  assert.deepEqual(errors, []);
});

pageTest('an action sent after the launcher has gone says the launcher closed, never "Failed to fetch"', async (t) => {
  const { launcher } = await setUp(t, { preinstall: true });
  // Without its event stream, the page learns of the end only from what it sends.
  const { page, close } = await openPage(launcher, { route: (pg) => pg.route('**/api/events?*', (r) => r.abort()) });
  t.after(close);
  await settle(page, launcher, 'OYNA');
  launcher.child.kill('SIGTERM');
  await waitFor(() => launcher.child.exitCode !== null, { what: 'the launcher to end' });
  await page.click('#btn-primary');
  await waitForDock(page, (want) => document.getElementById('dock-status').textContent === want, CLOSED, 10000);
  const seen = await timeline(page);
  assert.ok(!seen.some((e) => /Failed to fetch|ula\u015f\u0131lamad\u0131/i.test(e.status + e.sub)), JSON.stringify(seen.slice(-3)));
  assert.ok(!seen.some((e) => /is-error/.test(e.statusClass) && e.status !== CLOSED), 'no error row on the way');
});
