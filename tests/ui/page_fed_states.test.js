'use strict';
// The page in states a launcher is hard to bring into on demand (a full
// disk, a refused release, a launcher build that cannot be fetched, no
// network), drawn from status snapshots fed to the real page: the launcher
// under test gives the page its session, and the page's reads of the status
// and its event stream are answered with the snapshot of the case. What is
// checked is what players see and hear: the plain sentence that leads each
// failure, the launcher's own text under Details (marked English, wrapped,
// whole at 800 × 600), the actions on offer, names, focus and contrast.

const ui = require('./support');
const {
  assert, MIB, SEP, WINDOW, openPage, waitForDock, pageTest, setUp, screenshot, sleep,
} = ui;
const { measureContrast } = require('./contrast');

// axe-core's verdict once the colours have eased to where they rest.
async function axeViolations(page) {
  if (!ui.axeSource) return [];
  await sleep(200);
  return ui.axeViolations(page);
}

const DIGEST = 'c'.repeat(64);

// A snapshot of an installed, current game, the launcher's own fields
// taken from the real one; each case changes what it names.
function snapshotFrom(real, extra) {
  return {
    ...real,
    pck_exists: true, executable_exists: true, local_pck_sha256: DIGEST, local_pck_size: 3 * MIB,
    local_state: { version: '1.4.0', pck_sha256: DIGEST },
    manifest: { ...(real.manifest || {}), version: '1.4.0', notes: 'Harbour lights restored' },
    check: { ...(real.check || {}), up_to_date: true, update_available: false },
    busy: false, paused: false, progress: { stage: 'idle', percent: 0, bytes_downloaded: 0, total_bytes: 0, speed_mbps: 0 },
    launcher_update_available: false,
    ...extra,
  };
}

// Serves `feed.snapshot` to the page as its status, its check's answer (409
// while it is busy, as the launcher refuses a check then) and its event
// stream; the page's pause, resume and cancel are answered with
// `feed.replies[path]` and recorded.
async function feedPage(page, feed) {
  const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) + '\n' });
  await page.route('**/api/status', (r) => r.fulfill(json(feed.snapshot)));
  await page.route('**/api/check', (r) => r.fulfill(feed.snapshot.busy
    ? json({ error: `operation already in progress: ${feed.snapshot.busy_op}` }, 409) : json(feed.snapshot)));
  await page.route('**/api/events?*', (r) => r.fulfill({
    status: 200, contentType: 'text/event-stream',
    body: `retry: 600000\nevent: status\ndata: ${JSON.stringify(feed.snapshot)}\n\n`,
  }));
  for (const what of ['pause', 'resume', 'cancel']) {
    await page.route(`**/api/${what}`, (r) => {
      feed.posted.push(what);
      feed.snapshot = feed.replies[what];
      r.fulfill(json(feed.snapshot));
    });
  }
}

// What the dock offers and says, for the cases below.
function offered(page) {
  return page.evaluate(() => {
    const q = (id) => document.getElementById(id);
    const visible = (id) => !q(id).hidden && q(id).getClientRects().length > 0;
    return {
      status: q('dock-status').textContent,
      sub: q('dock-subline').textContent,
      subLang: q('dock-subline').getAttribute('lang'),
      pill: q('dock-version').textContent,
      label: q('btn-primary-label').textContent,
      primaryEnabled: !q('btn-primary').disabled,
      side: visible('btn-side') ? q('btn-side').textContent : '',
      pause: visible('btn-pause') ? q('btn-pause').getAttribute('aria-label') : '',
      cancel: visible('btn-cancel-op') ? q('btn-cancel-op').getAttribute('aria-label') : '',
      details: visible('btn-error-details'),
    };
  });
}

pageTest('fed states: each failure leads with what to do, PLAY stays reachable, and the raw text waits under Details', async (t) => {
  const { launcher } = await setUp(t, { preinstall: true });
  const feed = { snapshot: null, posted: [], replies: {} };
  const { page, errors, close } = await openPage(launcher, { route: (pg) => feedPage(pg, feed) });
  t.after(close);
  // The session is the page's; the fields the launcher fills come from the real one.
  const real = (await launcher.api('/api/status')).json;
  const refusedText = 'fetch manifest: release signature: does not verify against any trusted key ' +
    '(key id 3f9a1c, expected one of 77ab02, 91cd44); the manifest was not used and nothing was downloaded';
  const cases = [
    {
      name: 'a launcher build that 404s',
      snap: { launcher_update_available: true, launcher_remote_version: '9.9.9', last_error_op: 'update-launcher',
        last_error: 'fetch launcher: HTTP 404 Not Found', last_error_class: 'server' },
      tr: { status: 'Ba\u015flat\u0131c\u0131 g\u00fcncellemesi ba\u015far\u0131s\u0131z', sub: 'G\u00fcncelleme sunucusu bir hatayla yan\u0131t verdi. Biraz sonra yeniden deneyin.',
        label: 'OYNA', side: 'BA\u015eLATICIYI G\u00dcNCELLE', details: true },
      en: { status: 'Launcher update failed', label: 'PLAY', side: 'UPDATE LAUNCHER' },
    },
    {
      name: 'offline',
      snap: { last_error_op: 'check', last_error: 'fetch manifest: Could not connect to server: Connection refused', last_error_class: 'offline' },
      tr: { status: '\u00c7evrimd\u0131\u015f\u0131' + SEP + 'y\u00fckl\u00fc oyun oynanabilir', label: 'OYNA', side: 'YEN\u0130DEN DENE', details: true },
      en: { status: 'Offline' + SEP + 'the installed game can be played', sub: 'The release server cannot be reached. Check your connection and try again.',
        label: 'PLAY', side: 'RETRY' },
    },
    {
      name: 'a full disk',
      snap: { manifest: { version: '1.5.0' }, check: { update_available: true, total_download_bytes: 4096 * MIB },
        last_error_op: 'update', last_error_class: 'disk_space', last_error_needed_bytes: 4096 * MIB, last_error_free_bytes: 1200.5 * MIB,
        last_error: 'pack update failed: not enough disk space in /home/player/Duskharbor: 4,096.0 MB needed, 1,200.5 MB free' },
      tr: { status: 'G\u00fcncelleme ba\u015far\u0131s\u0131z', sub: 'Disk alan\u0131 yetmiyor: 4096 MB gerekli, 1201 MB bo\u015f. Yer a\u00e7\u0131p yeniden deneyin.',
        label: 'G\u00dcNCELLE', pill: 'v1.4.0 \u2192 v1.5.0', details: true },
      en: { sub: 'There is not enough disk space: 4096 MB needed, 1201 MB free. Free some space and try again.', label: 'UPDATE' },
    },
    {
      name: 'a refused release',
      snap: { last_error_op: 'check', last_error: refusedText, last_error_class: 'refused' },
      tr: { status: 'G\u00fcncelleme kontrol\u00fc ba\u015far\u0131s\u0131z', label: 'OYNA', details: true },
      en: { sub: 'The release was refused: its signature, date or version order cannot be trusted. Nothing was installed; wait for a corrected release.',
        label: 'PLAY' },
    },
    {
      name: 'a verification mismatch',
      snap: { local_pck_sha256: 'd'.repeat(64), last_error_op: 'verify', last_error_class: 'damaged',
        last_error: `SHA-256 mismatch: local ${'d'.repeat(12)} != expected ${'c'.repeat(12)}` },
      tr: { status: 'Dosya do\u011frulamas\u0131 ba\u015far\u0131s\u0131z', sub: 'Y\u00fckl\u00fc dosyalar bozulmu\u015f. ONAR yaln\u0131zca bozuk par\u00e7alar\u0131 indirir.', label: 'ONAR', side: '' },
      en: { label: 'REPAIR' },
    },
  ];
  const sizes = [[WINDOW.width, WINDOW.height], [800, 600]];
  for (const c of cases) {
    feed.snapshot = snapshotFrom(real, c.snap);
    for (const locale of ['tr', 'en']) {
      feed.snapshot.config = { ...feed.snapshot.config, locale };
      await page.reload();
      const want = c[locale];
      await waitForDock(page, (label) => document.getElementById('btn-primary-label').textContent === label, want.label);
      const got = await offered(page);
      for (const key of Object.keys(want)) assert.equal(got[key], want[key], `${c.name} (${locale}): ${key}`);
      assert.equal(got.primaryEnabled, true, `${c.name}: the primary action can be taken`);
      assert.equal(got.subLang, null, `${c.name}: the sentence is in the page's language`);
      // The launcher's text, whole and marked English, one press away, at
      // both sizes.
      await page.click('#btn-error-details');
      for (const [width, height] of sizes) {
        await page.setViewportSize({ width, height });
        const panel = await page.evaluate(() => {
          const p = document.getElementById('error-details');
          const sub = document.getElementById('dock-subline');
          return {
            text: p.textContent, lang: p.getAttribute('lang'), shown: !p.hidden,
            cut: p.scrollHeight > p.clientHeight + 1 || p.scrollWidth > p.clientWidth + 1,
            subCut: sub.scrollHeight > sub.clientHeight + 1, dock: document.querySelector('.dock').getBoundingClientRect().height,
            headingCut: (() => { const h = document.getElementById('dock-status'); return h.scrollWidth > h.clientWidth + 1; })(),
          };
        });
        assert.deepEqual(panel, { text: c.snap.last_error, lang: 'en', shown: true, cut: false, subCut: false, dock: 94, headingCut: false },
          `${c.name} (${locale}) at ${width}x${height}`);
        for (const r of await measureContrast(page)) {
          assert.ok(r.ratio >= 4.5, `${c.name} (${locale}) at ${width}x${height}: ${r.label} is ${r.ratio.toFixed(2)}:1`);
        }
      }
      await screenshot(page, `40-fed-${c.name.replace(/\W+/g, '-')}-${locale}-800x600`);
      await page.setViewportSize(WINDOW);
      assert.deepEqual(await axeViolations(page), [], `${c.name} (${locale})`);
      await page.keyboard.press('Escape');
    }
  }
  assert.deepEqual(errors, []);
});

pageTest('fed states: pause and resume from the dock, with names, focus and the time left', async (t) => {
  const { launcher } = await setUp(t, { preinstall: true });
  const feed = { snapshot: null, posted: [], replies: {} };
  const { page, errors, close } = await openPage(launcher, { route: (pg) => feedPage(pg, feed) });
  t.after(close);
  const real = (await launcher.api('/api/status')).json;
  const busy = { busy: true, busy_op: 'update', manifest: { version: '1.5.0' }, check: { update_available: true } };
  const moving = snapshotFrom(real, {
    ...busy, progress: { stage: 'downloading', component: 'pck', percent: 25, bytes_downloaded: 2 * MIB, total_bytes: 8 * MIB, speed_mbps: 12.34, eta_seconds: 130 },
  });
  const paused = snapshotFrom(real, {
    ...busy, paused: true, progress: { stage: 'paused', component: 'pck', percent: 25, bytes_downloaded: 2 * MIB, total_bytes: 8 * MIB, speed_mbps: 0 },
  });
  feed.replies = { pause: paused, resume: moving };
  feed.snapshot = moving;
  await page.reload();
  await waitForDock(page, () => /^\u0130ndiriliyor/.test(document.getElementById('dock-status').textContent));
  let got = await offered(page);
  assert.deepEqual([got.status, got.label, got.primaryEnabled, got.pause, got.cancel], [
    '\u0130ndiriliyor' + SEP + '2.0 MB / 8.0 MB' + SEP + '12.3 MB/s' + SEP + '2 dk kald\u0131', '\u0130\u015eLEN\u0130YOR', false,
    'Duraklat', '\u0130ndirmeyi iptal et']);
  assert.equal(got.pill, 'v1.4.0 \u2192 v1.5.0');
  assert.deepEqual(await axeViolations(page), []);
  for (const r of await measureContrast(page)) assert.ok(r.ratio >= 4.5, `downloading: ${r.label} is ${r.ratio.toFixed(2)}:1`);
  await screenshot(page, '41-fed-downloading');

  // Pause from the keyboard: the focus goes to RESUME, which Enter presses.
  await page.focus('#btn-pause');
  await page.keyboard.press('Enter');
  await waitForDock(page, () => document.getElementById('btn-primary-label').textContent === 'DEVAM ET');
  got = await offered(page);
  assert.deepEqual([got.status, got.sub, got.primaryEnabled, got.pause, got.cancel], [
    'Duraklat\u0131ld\u0131' + SEP + '2.0 MB / 8.0 MB', '\u0130nenler saklan\u0131yor; DEVAM ET kald\u0131\u011f\u0131 yerden s\u00fcrd\u00fcr\u00fcr', true, '',
    '\u0130ndirmeyi iptal et']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-primary');
  assert.equal(await page.getAttribute('#progress-track', 'aria-valuenow'), '38', 'the bar stays where the download was');
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, '42-fed-paused');
  await page.click('#btn-lang-en');
  // The launcher's next snapshots carry the language saved.
  for (const snap of [moving, paused]) snap.config = { ...snap.config, locale: 'en' };
  got = await offered(page);
  assert.deepEqual([got.status, got.label, got.cancel], ['Paused' + SEP + '2.0 MB / 8.0 MB', 'RESUME', 'Cancel the download']);
  await page.focus('#btn-primary');
  await page.keyboard.press('Enter');
  await waitForDock(page, () => /^Downloading/.test(document.getElementById('dock-status').textContent));
  assert.equal((await offered(page)).status, 'Downloading' + SEP + '2.0 MB / 8.0 MB' + SEP + '12.3 MB/s' + SEP + '2 min left');
  assert.deepEqual(feed.posted, ['pause', 'resume']);
  assert.deepEqual(errors, []);
});
