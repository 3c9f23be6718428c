'use strict';
// The launcher page for players who cannot see it well or do not use a
// mouse: names and roles (checked by axe-core), what is announced, motion
// for those who asked for less, and the contrast of every text over what is
// really drawn behind it, the artwork included.
// Runs in Debian's Chromium against the real launcher (--no-open) and a
// release served on loopback by the release tool.

const fs = require('node:fs');
const path = require('node:path');
const {
  assert, MIB, openPage, screenshot, waitForDock, waitForLabel, settle, pageTest, setUp,
  openSettings, WINDOW, axeSource, axeViolations,
} = require('./support');
const { measureContrast } = require('./contrast');

function withAxe(t) {
  if (axeSource) return true;
  t.skip('axe-core is missing from tests/ui/node_modules (scripts/install-deps installs it)');
  return false;
}

pageTest('axe finds nothing wrong with names, roles or structure, in any of the main states', async (t) => {
  if (!withAxe(t)) return;
  const { releaseDir, launcher } = await setUp(t);
  const { page, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'KUR');
  const states = {};
  states.install = await axeViolations(page);
  await openSettings(page);
  states.dialog = await axeViolations(page);
  await page.keyboard.press('Escape');
  // A failed install, its detail opened.
  const pck = path.join(releaseDir, 'duskharbor.pck');
  fs.writeFileSync(pck, Buffer.alloc(fs.statSync(pck).size, 1));
  await page.click('#btn-primary');
  await waitForDock(page, () => document.getElementById('dock-status').classList.contains('is-error'), undefined, 30000);
  await page.click('#btn-error-details');
  states.error = await axeViolations(page);
  launcher.stop();
  await waitForDock(page, () => document.getElementById('btn-primary-label').textContent === 'KAPALI', undefined, 10000);
  states.closed = await axeViolations(page);
  assert.deepEqual(states, { install: [], dialog: [], error: [], closed: [] });
});

pageTest('controls are named, the bar has a name and a value, and changes are announced', async (t) => {
  const { launcher } = await setUp(t, { release: { pckSize: 4 * MIB }, rate: 2 * MIB });
  const { page, close } = await openPage(launcher, {
    // Everything the live region says, in order.
    route: (pg) => pg.addInitScript(() => {
      window.__said = [];
      document.addEventListener('DOMContentLoaded', () => {
        const region = document.getElementById('dock-announce');
        new MutationObserver(() => window.__said.push(region.textContent)).observe(region, { childList: true, characterData: true, subtree: true });
      });
    }),
  });
  t.after(close);
  await settle(page, launcher, 'KUR');
  const roles = await page.evaluate(() => {
    const q = (id) => document.getElementById(id);
    return {
      refresh: q('btn-refresh').getAttribute('aria-label'),
      settings: q('btn-settings').getAttribute('aria-label'),
      close: q('btn-close-settings').getAttribute('aria-label'),
      bar: [q('progress-track').getAttribute('role'), q('progress-track').getAttribute('aria-label'),
        q('progress-track').getAttribute('aria-valuemin'), q('progress-track').getAttribute('aria-valuemax')],
      region: [q('dock-announce').getAttribute('role'), q('dock-announce').getAttribute('aria-live')],
      verifyLine: q('modal-verify-status').getAttribute('role'),
      dialog: [document.querySelector('.modal-panel').getAttribute('role'), document.querySelector('.modal-panel').getAttribute('aria-modal')],
    };
  });
  assert.deepEqual(roles, {
    refresh: 'G\u00fcncellemeleri kontrol et',
    settings: 'AYARLAR',
    close: 'Kapat',
    bar: ['progressbar', '\u0130lerleme', '0', '100'],
    region: ['status', 'polite'],
    verifyLine: 'status',
    dialog: ['dialog', 'true'],
  });
  await page.evaluate(() => { window.__said = []; });
  await page.click('#btn-primary');
  await waitForLabel(page, 'OYNA', 30000);
  const said = await page.evaluate(() => window.__said.filter(Boolean));
  // Once per change of meaning, not once per byte counted.
  assert.ok(said.every((s, i) => s !== said[i - 1] && !/MB/.test(s)), JSON.stringify(said));
  assert.ok(said.length <= 10, JSON.stringify(said));
  assert.equal(said[0], 'G\u00fcncellemeler kontrol ediliyor...');
  assert.ok(said.includes('\u0130ndiriliyor'), JSON.stringify(said));
  assert.equal(said[said.length - 1], 'Oynamaya haz\u0131r');
  assert.equal(await page.getAttribute('#progress-track', 'aria-valuenow'), '100');
});

pageTest('less motion for players who asked for it: nothing turns or slides', async (t) => {
  const { launcher } = await setUp(t);
  const { page, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'KUR');
  const motion = () => page.evaluate(() => {
    document.getElementById('btn-refresh').classList.add('is-spinning');
    const icon = getComputedStyle(document.querySelector('#btn-refresh svg'));
    const out = {
      spin: icon.animationName,
      fill: getComputedStyle(document.getElementById('progress-fill')).transitionDuration,
      button: getComputedStyle(document.getElementById('btn-primary')).transitionDuration,
    };
    document.getElementById('btn-refresh').classList.remove('is-spinning');
    return out;
  });
  assert.deepEqual(await motion(), { spin: 'icon-spin', fill: '0.11s, 0.14s', button: '0.09s, 0.09s, 0.09s, 0.06s' });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.deepEqual(await motion(), { spin: 'none', fill: '0s', button: '0s' });
});

// The window sizes the contrast is measured at: the app window, and others
// whose shapes put other parts of the artwork behind the top bar and the dock.
const SIZES = [[WINDOW.width, WINDOW.height], [1280, 720], [2560, 1080], [800, 600], [1900, 560], [700, 900]];

pageTest('every text keeps a contrast of at least 4.5:1 over whatever is behind it', async (t) => {
  const { installDir, launcher } = await setUp(t, { preinstall: true });
  const { page, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'OYNA');
  const worst = [];
  const measure = async (state) => {
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      const results = await measureContrast(page);
      assert.ok(results.length > 3, `${state}: texts found`);
      worst.push({ state, size: `${width}x${height}`, ...results[0] });
      for (const r of results) {
        assert.ok(r.ratio >= 4.5, `${state} at ${width}x${height}: ${r.label} is ${r.ratio.toFixed(2)}:1 (${r.text} on ${r.behind})`);
      }
    }
    await page.setViewportSize(WINDOW);
  };
  await measure('play');
  await page.click('#btn-lang-en');
  await waitForLabel(page, 'PLAY');
  await measure('play, English');
  await openSettings(page);
  await page.click('#btn-verify-modal');
  await page.waitForFunction(() => /\bok\b/.test(document.getElementById('modal-verify-status').className));
  await measure('settings');
  // A verification that fails, in red, in the dialog and in the dock.
  fs.writeFileSync(path.join(installDir, 'duskharbor.pck'), 'changed');
  await page.click('#btn-verify-modal');
  await page.waitForFunction(() => /\berr\b/.test(document.getElementById('modal-verify-status').className));
  await measure('settings, failed verification');
  await page.keyboard.press('Escape');
  await waitForDock(page, () => document.getElementById('dock-status').classList.contains('is-error'));
  await measure('error');
  await screenshot(page, '24-verify-failed-en');
  launcher.stop();
  await waitForDock(page, () => document.getElementById('btn-primary-label').textContent === 'CLOSED', undefined, 10000);
  await measure('launcher closed');
  worst.sort((a, b) => a.ratio - b.ratio);
  t.diagnostic(`lowest contrasts: ${worst.slice(0, 4).map((w) => `${w.ratio.toFixed(2)}:1 ${w.label} (${w.state}, ${w.size})`).join('; ')}`);
});
