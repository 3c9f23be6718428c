'use strict';
// The windowed part of scripts/demo where no display is at hand: the
// launcher's page in Debian's Chromium, headless, at the app window's size,
// driven as a player would: first paint, INSTALL with its progress, a pause
// and RESUME, PLAY, then the page in English and the settings dialog.
// A screenshot of each step is saved (in $DH_UI_SCREENSHOTS) and its path
// printed.
//
// usage: node scripts/demo-window.js LAUNCHER MANIFEST_URL INSTALL_DIR
// (the node modules are the page tests', installed by scripts/install-deps)

const fs = require('node:fs');
const path = require('node:path');
const ui = require('../tests/ui/support.js');

const [launcherExe, manifest, installDir] = process.argv.slice(2);
const PLAY_LABELS = ['OYNA', 'PLAY'];
const INSTALL_LABELS = ['KUR', 'INSTALL'];
const RESUME_LABELS = ['DEVAM ET', 'RESUME'];

function label(page) {
  return page.evaluate(() => document.getElementById('btn-primary-label').textContent);
}

// Waits for an asynchronous condition (support.js's waitFor takes plain ones).
async function waitUntil(predicate, timeout, what) {
  const end = Date.now() + timeout;
  while (!(await predicate())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await ui.sleep(20);
  }
}

async function waitForLabelIn(page, labels, what) {
  const end = Date.now() + 30000;
  for (;;) {
    const now = await label(page);
    const snap = await page.evaluate(() => document.getElementById('dock-status').textContent);
    if (labels.includes(now) && !/kontrol|Checking/.test(snap)) return now;
    if (Date.now() > end) throw new Error(`the page never showed ${what}; it shows ${now}: ${snap}`);
    await ui.sleep(50);
  }
}

async function main() {
  const shot = async (page, name, what) => {
    console.log(`  ${what}: ${await ui.screenshot(page, name)}`);
  };

  const launcher = await ui.startLauncher({ installDir, manifest, exe: launcherExe });
  console.log(`launcher serving the page at ${launcher.url}`);
  const { page, close } = await ui.openPage(launcher);
  await waitForLabelIn(page, INSTALL_LABELS, 'INSTALL');
  await shot(page, 'demo-1-first-paint', 'first paint, nothing installed yet');

  // A speed limit of 2 MB/s from the settings, so the download can be
  // watched, paused and resumed.
  await ui.setLimit(page, '2');
  await waitForLabelIn(page, INSTALL_LABELS, 'INSTALL');
  await page.click('#btn-primary');
  // The pack download, well under way.
  await waitUntil(async () => {
    const s = (await launcher.api('/api/status')).json || {};
    const p = s.progress || {};
    return p.stage === 'downloading' && p.component === 'pck' && p.bytes_downloaded > 3 * ui.MIB;
  }, 30000, 'the pack download');
  await shot(page, 'demo-2-installing', 'installing, with its progress and the time left');

  // Paused from the dock: what arrived is kept, and RESUME goes on from there.
  let paused = false;
  if (await page.isVisible('#btn-pause')) {
    await page.click('#btn-pause');
    paused = await waitUntil(async () => RESUME_LABELS.includes(await label(page)), 5000, 'the pause')
      .then(() => true, () => false);
  }
  if (paused) {
    const kept = ((await launcher.api('/api/status')).json.progress || {}).bytes_downloaded || 0;
    await ui.sleep(1500);
    await shot(page, 'demo-3-paused', `paused with ${(kept / ui.MIB).toFixed(1)} MB kept`);
    await page.click('#btn-primary');
    console.log('  resumed');
    // The limit lifted while the download runs: it speeds up at once.
    await ui.setLimit(page, '');
    console.log('  speed limit lifted mid-download');
  } else {
    console.log('  (the download could not be paused: it was over, or this launcher cannot pause)');
  }

  await waitForLabelIn(page, PLAY_LABELS, 'PLAY');
  await shot(page, 'demo-4-ready', 'installed, ready to play');

  await page.click('#btn-primary');
  const clientLog = path.join(installDir, 'demo-client.log');
  await waitUntil(async () => fs.existsSync(clientLog) && fs.statSync(clientLog).size > 0,
    15000, 'the demo game client');
  await ui.sleep(300);
  await shot(page, 'demo-5-played', 'PLAY pressed, the game started');

  // The same page in English, as a player who chose it sees it.
  await page.click('#btn-lang-en');
  await page.click('#btn-refresh');
  await waitForLabelIn(page, ['PLAY'], 'PLAY in English');
  await shot(page, 'demo-6-english', 'the page in English');
  await ui.openSettings(page);
  await shot(page, 'demo-7-settings', 'the settings in English, with the speed limit and the path of the activity log');
  console.log('-- the demo game client reported:');
  process.stdout.write(fs.readFileSync(clientLog, 'utf8'));

  await close();
  await ui.closeBrowser();
  launcher.child.kill('SIGTERM');
  await new Promise((resolve) => launcher.child.once('exit', resolve));
}

main().catch((e) => {
  console.error(`demo: ${e.stack || e}`);
  process.exit(1);
});
