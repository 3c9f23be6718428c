'use strict';
// The page controller's pure functions, loaded from ui/app.js under node
// (the script hands them over instead of booting when it finds `module`).

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const app = require(path.join(__dirname, '..', '..', 'ui', 'app.js'));

const MIB = 1048576;

test('formatMB', () => {
  const cases = [
    [undefined, '0 MB'],
    [null, '0 MB'],
    [0, '0 MB'],
    [-4096, '0 MB'],
    ['not a number', '0 MB'],
    [150 * MIB, '150 MB'],
    [12.34 * MIB, '12.3 MB'],
    [100 * MIB, '100 MB'],
    [123.6 * MIB, '124 MB'],
    [99.94 * MIB, '99.9 MB'],
    [MIB / 2, '0.5 MB'],
    [1, '0.0 MB'],
    [String(3 * MIB), '3.0 MB'],
    [5 * 1024 * MIB, '5120 MB'],
  ];
  for (const [bytes, want] of cases) {
    assert.equal(app.formatMB(bytes), want, `formatMB(${bytes})`);
  }
});

test('formatSpeed and shortHash', () => {
  assert.equal(app.formatSpeed(7.96), '8.0 MB/s');
  assert.equal(app.formatSpeed(0.04), '0.0 MB/s');
  assert.equal(app.formatSpeed(undefined), '0.0 MB/s');
  assert.equal(app.formatSpeed('x'), '0.0 MB/s');
  assert.equal(app.shortHash(''), '\u2014');
  assert.equal(app.shortHash(undefined), '\u2014');
  assert.equal(app.shortHash('0123456789abcdef0123'), '0123456789AB');
  assert.equal(app.shortHash('abc'), 'ABC');
});

test('parseServerInput', () => {
  const cases = [
    ['', '', 0],
    ['   ', '', 0],
    ['[::1]:7000', '::1', 7000],
    ['10.0.0.5:99999', '10.0.0.5', 0],
    ['10.0.0.5', '10.0.0.5', 0],
    ['  game.example.org:24567  ', 'game.example.org', 24567],
    ['host:1', 'host', 1],
    ['host:65535', 'host', 65535],
    ['host:65536', 'host', 0],
    ['host:0', 'host', 0],
    ['host:-5', 'host', 0],
    ['host:', 'host', 0],
    ['host:abc', 'host', 0],
    ['host:7000abc', 'host', 7000],
    ['host : 7000', 'host', 7000],
    // A colon in first place does not split: the whole text is the host.
    [':7000', ':7000', 0],
    // A colon inside the brackets of a v6 literal does not carry a port.
    ['[::1]', '::1', 0],
    ['[fe80::1]:443', 'fe80::1', 443],
    // An unbracketed v6 literal cannot carry a port either.
    ['::1', '::1', 0],
    ['fe80::1', 'fe80::1', 0],
  ];
  for (const [input, host, port] of cases) {
    assert.deepEqual(app.parseServerInput(input), { host, port }, `parseServerInput(${JSON.stringify(input)})`);
  }
});

test('the server field reads back as the host and port it was filled from', () => {
  const cases = [
    ['127.0.0.1', 24567],
    ['game.example.org', 0],
    ['::1', 7000],
    ['::1', 0],
    ['fe80::1', 443],
  ];
  for (const [host, port] of cases) {
    const text = app.formatServerAddress(host, port);
    assert.deepEqual(app.parseServerInput(text), { host, port }, `round trip of ${host} ${port} via ${text}`);
  }
  assert.equal(app.formatServerAddress('', 7000), '');
});

test('primaryActionMode', () => {
  const cfg = { manifest_url: 'http://127.0.0.1:1/manifest.json', install_dir: '/x', locale: 'tr' };
  const cases = [
    ['restarting wins over everything', { busy: false }, true, 'busy'],
    ['no snapshot yet', null, false, 'check'],
    ['busy', { busy: true, config: cfg, launcher_update_available: true }, false, 'busy'],
    ['launcher update first', { config: cfg, launcher_update_available: true, check: { update_available: true } }, false, 'update_launcher'],
    ['no config, playable', { pck_exists: true, executable_exists: true }, false, 'play'],
    ['no config, no engine', { pck_exists: true, executable_exists: false }, false, 'configure'],
    ['empty manifest url, playable', { config: { manifest_url: '' }, pck_exists: true, executable_exists: true }, false, 'play'],
    ['empty manifest url', { config: { manifest_url: '' }, pck_exists: false }, false, 'configure'],
    ['update available with a pack', { config: cfg, check: { update_available: true }, pck_exists: true }, false, 'update'],
    ['update available without a pack', { config: cfg, check: { update_available: true }, pck_exists: false }, false, 'install'],
    ['up to date', { config: cfg, check: { up_to_date: true }, pck_exists: true }, false, 'play'],
    ['no check, pack present', { config: cfg, pck_exists: true }, false, 'play'],
    ['no check, no pack', { config: cfg, pck_exists: false }, false, 'install'],
    ['a check from before the pack went missing', { config: cfg, check: { up_to_date: true }, pck_exists: false }, false, 'install'],
    ['check says neither', { config: cfg, check: { update_available: false, up_to_date: false }, pck_exists: false }, false, 'install'],
  ];
  for (const [name, snap, restarting, want] of cases) {
    assert.equal(app.primaryActionMode(snap, restarting), want, name);
  }
});

test('busy status line, its heading and the bar percent by stage', () => {
  const V = 'Dosyalar do\u011frulan\u0131yor...';
  const I = 'Kuruluyor...';
  const cases = [
    [{ stage: 'checking', percent: 73 }, 'G\u00fcncellemeler kontrol ediliyor...', 18],
    [{ stage: 'verifying', percent: 50 }, V, 96],
    [{ stage: 'verifying', percent: 99.5 }, V, 99.5],
    [{ stage: 'verifying_launcher', percent: 10 }, 'Ba\u015flat\u0131c\u0131 do\u011frulan\u0131yor...', 96],
    [{ stage: 'installing', percent: 5 }, I, 99],
    // Between the engine and the pack the bar shows the bytes done (in the
    // downloads' stretch after the check, 18 to 96 %); only after the last
    // download do verifying and installing stand near the end.
    [{ stage: 'verifying', component: 'engine', percent: 25, bytes_downloaded: MIB, total_bytes: 4 * MIB }, V, 37.5],
    [{ stage: 'installing', component: 'engine', percent: 25, bytes_downloaded: MIB, total_bytes: 4 * MIB }, I, 37.5],
    [{ stage: 'verifying', component: 'pck', percent: 100, bytes_downloaded: 4 * MIB, total_bytes: 4 * MIB }, V, 100],
    [{ stage: 'installing', component: 'pck', percent: 100, bytes_downloaded: 4 * MIB, total_bytes: 4 * MIB }, I, 99],
    [{ stage: 'ready', percent: 100 }, 'Oynamaya haz\u0131r', 100],
    [{ stage: 'unheard_of', percent: 'x' }, 'Oynamaya haz\u0131r', 0],
    [
      { stage: 'downloading', component: 'engine', percent: 40, bytes_downloaded: 2 * MIB, total_bytes: 5 * MIB, speed_mbps: 8 },
      'Motor indiriliyor \u00b7 2.0 MB / 5.0 MB \u00b7 8.0 MB/s', 49.2, 'Motor indiriliyor',
    ],
    [
      { stage: 'downloading', component: 'pck', percent: 12.5, bytes_downloaded: 150 * MIB, total_bytes: 1200 * MIB, speed_mbps: 31.25 },
      '\u0130ndiriliyor \u00b7 150 MB / 1200 MB \u00b7 31.3 MB/s', 27.75, '\u0130ndiriliyor',
    ],
    // The time left follows the speed.
    [
      { stage: 'downloading', component: 'pck', percent: 50, bytes_downloaded: 2 * MIB, total_bytes: 4 * MIB, speed_mbps: 12.34, eta_seconds: 130 },
      '\u0130ndiriliyor \u00b7 2.0 MB / 4.0 MB \u00b7 12.3 MB/s \u00b7 2 dk kald\u0131', 57, '\u0130ndiriliyor',
    ],
    // Before the launcher knows any count there are none to show: no
    // "0 MB / 0 MB".
    [
      { stage: 'downloading_launcher', component: 'launcher', percent: 3 },
      'Ba\u015flat\u0131c\u0131 indiriliyor', 20.34,
    ],
    [
      { stage: 'downloading_launcher', component: 'launcher', percent: 50, bytes_downloaded: MIB, total_bytes: 2 * MIB, speed_mbps: 0, eta_seconds: 4 },
      'Ba\u015flat\u0131c\u0131 indiriliyor \u00b7 1.0 MB / 2.0 MB \u00b7 0.0 MB/s \u00b7 4 sn kald\u0131', 57, 'Ba\u015flat\u0131c\u0131 indiriliyor',
    ],
    // Paused: the bytes so far, no speed; the bar stays where it was.
    [
      { stage: 'paused', component: 'pck', percent: 50, bytes_downloaded: 2 * MIB, total_bytes: 4 * MIB, speed_mbps: 3 },
      'Duraklat\u0131ld\u0131 \u00b7 2.0 MB / 4.0 MB', 57, 'Duraklat\u0131ld\u0131',
    ],
    [
      { stage: 'paused', component: 'launcher', percent: 50, bytes_downloaded: MIB, total_bytes: 2 * MIB },
      'Duraklat\u0131ld\u0131 \u00b7 1.0 MB / 2.0 MB', 57, 'Duraklat\u0131ld\u0131',
    ],
  ];
  for (const [progress, text, percent, heading = text] of cases) {
    const got = app.busyStatus(progress);
    assert.deepEqual([got.text, got.heading], [text, heading], JSON.stringify(progress));
    assert.ok(Math.abs(got.percent - percent) < 1e-9, `${JSON.stringify(progress)}: ${got.percent}`);
  }
});

test('the bar of one operation only moves forward; the next starts afresh', () => {
  // An update whose engine is verified and installed before the pack comes:
  // the records' own percents, and what the bar shows for them.
  const MB = MIB;
  // The check has the first 18 %: the first bytes move the bar at once
  // instead of leaving it at 18 through the first megabytes.
  const records = [
    [{ stage: 'checking' }, 18],
    [{ stage: 'downloading', component: 'engine', percent: 1, bytes_downloaded: 0.04 * MB, total_bytes: 4 * MB }, 18.78],
    [{ stage: 'downloading', component: 'engine', percent: 10, bytes_downloaded: 0.4 * MB, total_bytes: 4 * MB }, 25.8],
    [{ stage: 'verifying', component: 'engine', percent: 25, bytes_downloaded: MB, total_bytes: 4 * MB }, 37.5],
    [{ stage: 'installing', component: 'engine', percent: 25, bytes_downloaded: MB, total_bytes: 4 * MB }, 37.5],
    [{ stage: 'downloading', component: 'pck', percent: 25, bytes_downloaded: MB, total_bytes: 4 * MB }, 37.5],
    [{ stage: 'paused', component: 'pck', percent: 60, bytes_downloaded: 2.4 * MB, total_bytes: 4 * MB }, 64.8],
    [{ stage: 'downloading', component: 'pck', percent: 100, bytes_downloaded: 4 * MB, total_bytes: 4 * MB }, 96],
    [{ stage: 'verifying', component: 'pck', percent: 100, bytes_downloaded: 4 * MB, total_bytes: 4 * MB }, 100],
    [{ stage: 'installing', component: 'pck', percent: 100, bytes_downloaded: 4 * MB, total_bytes: 4 * MB }, 100],
    [{ stage: 'ready', percent: 100 }, 100],
  ];
  let bar = { op: '', high: 0 };
  for (const [record, shown] of records) {
    bar = app.forwardBar(bar, 'update', app.busyStatus(record).percent);
    assert.ok(Math.abs(bar.high - shown) < 1e-9, `${JSON.stringify(record)}: ${bar.high}`);
  }
  bar = app.forwardBar(bar, 'verify', 96);
  assert.deepEqual(bar, { op: 'verify', high: 96 }, 'another operation starts its own bar');
  assert.deepEqual(app.forwardBar(bar, 'verify', 'x'), { op: 'verify', high: 96 });
  assert.deepEqual(app.forwardBar(null, 'check', 140), { op: 'check', high: 100 });
});

test('the error row is headed by what failed', () => {
  const cases = [
    [{ last_error_op: 'check' }, 'G\u00fcncelleme kontrol\u00fc ba\u015far\u0131s\u0131z', 'Update check failed'],
    [{ last_error_op: 'update', pck_exists: false }, 'Kurulum ba\u015far\u0131s\u0131z', 'Install failed'],
    [{ last_error_op: 'update', pck_exists: true }, 'G\u00fcncelleme ba\u015far\u0131s\u0131z', 'Update failed'],
    [{ last_error_op: 'update-launcher' }, 'Ba\u015flat\u0131c\u0131 g\u00fcncellemesi ba\u015far\u0131s\u0131z', 'Launcher update failed'],
    [{ last_error_op: 'verify' }, 'Dosya do\u011frulamas\u0131 ba\u015far\u0131s\u0131z', 'File verification failed'],
    [{ last_error_op: 'launch' }, 'Oyun ba\u015flat\u0131lamad\u0131', 'The game could not be started'],
    [{ last_error_op: 'settings' }, 'Ayarlar kaydedilemedi', 'Settings could not be saved'],
    [{}, '\u0130\u015flem ba\u015far\u0131s\u0131z', 'Operation failed'],
    [{ last_error_op: 'toString' }, '\u0130\u015flem ba\u015far\u0131s\u0131z', 'Operation failed'],
  ];
  for (const [snap, tr, en] of cases) {
    for (const [locale, want] of [['tr', tr], ['en', en]]) {
      assert.equal(app.errorHeading(snap, locale), want, `${locale} ${JSON.stringify(snap)}`);
    }
  }
  assert.equal(app.errorHeading({ last_error_op: 'launch' }), 'Oyun ba\u015flat\u0131lamad\u0131', 'the page starts in Turkish');
});

test('sub-line while busy: a download\'s message in the page\'s language, else the notes', () => {
  const reason = 'fetch pck: HTTP 503 Service Unavailable from http://127.0.0.1:9/duskharbor.pck';
  const cases = [
    [{ stage: 'downloading', component: 'pck', message: 'reusing 1013.2 MB of local data, fetching 10.9 MB in 20 ranges' },
      { text: '1013.2 MB yerelden kullan\u0131l\u0131yor, 10.9 MB indiriliyor', lang: '', raw: '' },
      { text: 'Reusing 1013.2 MB already here, fetching 10.9 MB', lang: '', raw: '' }],
    [{ stage: 'downloading', component: 'pck', message: 'reusing 0.0 MB of local data, fetching 3.0 MB' },
      { text: '0.0 MB yerelden kullan\u0131l\u0131yor, 3.0 MB indiriliyor', lang: '', raw: '' },
      { text: 'Reusing 0.0 MB already here, fetching 3.0 MB', lang: '', raw: '' }],
    // A retry says so in words; its reason stays the launcher's, for Details.
    [{ stage: 'downloading_launcher', message: `retry 2 of 3 in 2.0 s after: ${reason}` },
      { text: 'Ba\u011flant\u0131 sorunu; 2/3. deneme 2.0 sn sonra', lang: '', raw: reason },
      { text: 'Connection trouble; try 2 of 3 in 2.0 s', lang: '', raw: reason }],
    // A message the page does not know is shown as sent, marked English.
    [{ stage: 'downloading', message: 'something new' },
      { text: 'something new', lang: 'en', raw: '' }, { text: 'something new', lang: 'en', raw: '' }],
    [{ stage: 'paused', message: '' },
      { text: '\u0130nenler saklan\u0131yor; DEVAM ET kald\u0131\u011f\u0131 yerden s\u00fcrd\u00fcr\u00fcr', lang: '', raw: '' },
      { text: 'What arrived is kept; RESUME goes on from there', lang: '', raw: '' }],
    [{ stage: 'downloading', message: '' }, { text: 'notes', lang: '', raw: '' }, { text: 'notes', lang: '', raw: '' }],
    [{ stage: 'installing', message: 'ignored' }, { text: 'notes', lang: '', raw: '' }, { text: 'notes', lang: '', raw: '' }],
    [null, { text: 'notes', lang: '', raw: '' }, { text: 'notes', lang: '', raw: '' }],
  ];
  for (const [progress, tr, en] of cases) {
    assert.deepEqual(app.busySubline(progress, 'notes', 'tr'), tr, JSON.stringify(progress));
    assert.deepEqual(app.busySubline(progress, 'notes', 'en'), en, JSON.stringify(progress));
  }
});

test('first line of the release notes', () => {
  const cases = [
    [undefined, ''],
    [{}, ''],
    [{ manifest: { notes: '' } }, ''],
    [{ manifest: { notes: '  Harbour fixes  ' } }, 'Harbour fixes'],
    [{ manifest: { notes: '\n  First line \r\nsecond' } }, 'First line'],
    [{ manifest: { notes: 'one\ntwo' } }, 'one'],
  ];
  for (const [snap, want] of cases) {
    assert.equal(app.firstNotesLine(snap), want, JSON.stringify(snap));
  }
});

test('t: both dictionaries have the same keys and no empty texts', () => {
  const tr = Object.keys(app.I18N.tr).sort();
  const en = Object.keys(app.I18N.en).sort();
  assert.deepEqual(tr, en);
  for (const lang of ['tr', 'en']) {
    for (const key of tr) {
      assert.ok(app.I18N[lang][key].length > 0, `${lang}.${key}`);
      assert.equal(app.t(key, lang), app.I18N[lang][key]);
    }
  }
});

test('t: fall-backs', () => {
  const tr = app.I18N.tr;
  const saved = tr.btnPlay;
  try {
    delete tr.btnPlay;
    assert.equal(app.t('btnPlay', 'tr'), 'PLAY', 'missing Turkish text falls back to English');
    tr.btnPlay = '';
    assert.equal(app.t('btnPlay', 'tr'), 'PLAY', 'an empty text counts as missing');
  } finally {
    tr.btnPlay = saved;
  }
  assert.equal(app.t('noSuchKey', 'tr'), 'noSuchKey');
  assert.equal(app.t('noSuchKey', 'en'), 'noSuchKey');
  assert.equal(app.t('btnPlay', 'de'), 'OYNA', 'an unknown language uses the Turkish dictionary');
  assert.equal(app.t('toString', 'tr'), 'toString', 'inherited object members are not texts');
  assert.equal(app.t('btnPlay'), 'OYNA', 'the page starts in Turkish');
});

test('time left, sizes to download and the speed-limit field', () => {
  const times = [
    [undefined, '', ''],
    [null, '', ''],
    [-1, '', ''],
    ['x', '', ''],
    [0, '0 sn kald\u0131', '0 s left'],
    [45, '45 sn kald\u0131', '45 s left'],
    [59.6, '1 dk kald\u0131', '1 min left'],
    [60, '1 dk kald\u0131', '1 min left'],
    [130, '2 dk kald\u0131', '2 min left'],
    [3599, '59 dk kald\u0131', '59 min left'],
    [3600, '1 sa kald\u0131', '1 h left'],
    [3900, '1 sa 5 dk kald\u0131', '1 h 5 min left'],
    [7170, '2 sa kald\u0131', '2 h left'],
  ];
  for (const [seconds, tr, en] of times) {
    assert.equal(app.formatTimeLeft(seconds, 'tr'), tr, `tr ${seconds}`);
    assert.equal(app.formatTimeLeft(seconds, 'en'), en, `en ${seconds}`);
  }
  const sizes = [[0, '0 MB'], [1, '1 KB'], [64 * 1024, '64 KB'], [MIB - 1, '1024 KB'], [MIB, '1.0 MB'], [3.2 * MIB, '3.2 MB']];
  for (const [bytes, want] of sizes) assert.equal(app.formatSize(bytes), want, `formatSize(${bytes})`);

  // The field is in MB/s, as the page shows speeds; the launcher keeps KiB/s.
  const limits = [
    ['', 0], ['  ', 0], ['0', 0], ['2', 2048], [' 1.5 ', 1536], ['1,5', 1536], ['.5', 512], ['0.25', 256],
    ['0.0001', 1], ['9765.625', 10000000], ['9765.63', null], ['-1', null], ['abc', null], ['1e3', null], ['1.2.3', null],
  ];
  for (const [text, kib] of limits) assert.equal(app.parseLimitInput(text), kib, `parseLimitInput(${JSON.stringify(text)})`);
  // What the field shows reads back as the same limit.
  for (const kib of [1, 256, 1000, 1536, 2048, 12345, 10000000]) {
    assert.equal(app.parseLimitInput(app.formatLimit(kib)), kib, `round trip of ${kib} via ${app.formatLimit(kib)}`);
  }
  assert.equal(app.formatLimit(0), '');
  assert.equal(app.formatLimit(undefined), '');
  assert.equal(app.formatLimit(2048), '2');
});

const CFG = { manifest_url: 'http://127.0.0.1:1/manifest.json', install_dir: '/x', locale: 'tr' };
const DIGEST = 'a'.repeat(64);
// An installed, current game; each case changes what it names.
function installed(extra) {
  return {
    config: CFG, pck_exists: true, executable_exists: true, local_pck_sha256: DIGEST,
    local_state: { version: '1.4.0', pck_sha256: DIGEST }, manifest: { version: '1.4.0', notes: 'Notes' },
    check: { up_to_date: true, update_available: false }, busy: false, launcher_update_available: false,
    ...extra,
  };
}

test('an installed game is never locked out; each state offers its action and what goes beside it', () => {
  const launcherUpdate = { launcher_update_available: true, launcher_remote_version: '9.9.9' };
  const failedLauncher = {
    ...launcherUpdate, last_error: 'fetch launcher: HTTP 404 Not Found', last_error_op: 'update-launcher', last_error_class: 'server',
  };
  const gameUpdate = { manifest: { version: '1.5.0' }, check: { update_available: true, up_to_date: false } };
  const offline = { last_error: 'fetch manifest: connect: Connection refused', last_error_op: 'check', last_error_class: 'offline' };
  const mismatch = { last_error: 'SHA-256 mismatch for pck', last_error_op: 'verify', last_error_class: 'damaged' };
  const downloading = { busy: true, busy_op: 'update', paused: false };
  const cases = [
    // [name, snapshot, progress, mode, label tr, label en, side, side label en, pause, cancel]
    ['current', installed(), null, 'play', 'OYNA', 'PLAY', '', '', false, false],
    ['a launcher update beside PLAY', installed(launcherUpdate), null, 'update_launcher', 'BA\u015eLATICIYI G\u00dcNCELLE', 'UPDATE LAUNCHER', 'play', 'PLAY', false, false],
    ['a failed launcher update keeps PLAY', installed(failedLauncher), null, 'play', 'OYNA', 'PLAY', 'update_launcher', 'UPDATE LAUNCHER', false, false],
    ['a launcher update before a game update', installed({ ...launcherUpdate, ...gameUpdate }), null, 'update_launcher', 'BA\u015eLATICIYI G\u00dcNCELLE', 'UPDATE LAUNCHER', '', '', false, false],
    ['a failed launcher update leaves the game update', installed({ ...failedLauncher, ...gameUpdate }), null, 'update', 'G\u00dcNCELLE', 'UPDATE', 'update_launcher', 'UPDATE LAUNCHER', false, false],
    ['a verification mismatch asks for REPAIR', installed(mismatch), null, 'repair', 'ONAR', 'REPAIR', '', '', false, false],
    ['a pack that is no longer what was installed', installed({ local_pck_sha256: 'b'.repeat(64) }), null, 'repair', 'ONAR', 'REPAIR', '', '', false, false],
    ['offline with the game installed: PLAY, and a retry beside it', installed(offline), null, 'play', 'OYNA', 'PLAY', 'retry', 'RETRY', false, false],
    ['offline, a launcher update known from before', installed({ ...offline, ...launcherUpdate }), null, 'play', 'OYNA', 'PLAY', 'retry', 'RETRY', false, false],
    ['expired release information: PLAY, and a retry beside it', installed({ last_error: 'release expired', last_error_op: 'check', last_error_class: 'stale' }), null, 'play', 'OYNA', 'PLAY', 'retry', 'RETRY', false, false],
    ['offline with nothing installed: RETRY', { ...installed(offline), pck_exists: false, local_state: undefined, check: undefined }, null, 'retry', 'YEN\u0130DEN DENE', 'RETRY', '', '', false, false],
    ['an update checking', installed(downloading), { stage: 'checking' }, 'busy', '\u0130\u015eLEN\u0130YOR', 'WORKING', '', '', false, true],
    ['a check', installed({ busy: true, busy_op: 'check' }), { stage: 'checking' }, 'busy', '\u0130\u015eLEN\u0130YOR', 'WORKING', '', '', false, false],
    ['a verification', installed({ busy: true, busy_op: 'verify' }), { stage: 'verifying' }, 'busy', '\u0130\u015eLEN\u0130YOR', 'WORKING', '', '', false, false],
    ['downloading', installed(downloading), { stage: 'downloading', component: 'pck' }, 'busy', '\u0130\u015eLEN\u0130YOR', 'WORKING', '', '', true, true],
    ['downloading the launcher', installed({ busy: true, busy_op: 'update-launcher', paused: false }), { stage: 'downloading_launcher' }, 'busy', '\u0130\u015eLEN\u0130YOR', 'WORKING', '', '', true, true],
    // A launcher that cannot pause does not say whether it is paused.
    ['downloading from a launcher without pause', installed({ busy: true, busy_op: 'update' }), { stage: 'downloading' }, 'busy', '\u0130\u015eLEN\u0130YOR', 'WORKING', '', '', false, false],
    ['installing', installed(downloading), { stage: 'installing' }, 'busy', '\u0130\u015eLEN\u0130YOR', 'WORKING', '', '', false, false],
    ['paused', installed({ ...downloading, paused: true }), { stage: 'paused', component: 'pck' }, 'resume', 'DEVAM ET', 'RESUME', '', '', false, true],
  ];
  for (const [name, snap, progress, mode, tr, en, side, sideEn, pause, cancel] of cases) {
    const v = app.pageView(snap, progress, 'tr');
    assert.deepEqual([v.mode, v.label, v.side, v.controls], [mode, tr, side, { pause, cancel }], name);
    const e = app.pageView(snap, progress, 'en');
    assert.deepEqual([e.label, e.sideLabel], [en, sideEn], name);
  }
});

test('the dock of the new states, in both languages', () => {
  const MB = MIB;
  const cases = [
    ['a failed launcher update: its error, PLAY stays',
      installed({ launcher_update_available: true, last_error: 'fetch launcher: HTTP 404 Not Found', last_error_op: 'update-launcher', last_error_class: 'server' }), null,
      { dot: 'err', status: 'Ba\u015flat\u0131c\u0131 g\u00fcncellemesi ba\u015far\u0131s\u0131z', error: true, raw: 'fetch launcher: HTTP 404 Not Found' },
      { status: 'Launcher update failed', sub: 'The release server answered with an error. Try again a little later.' }],
    ['offline: no failure, the installed game can be played',
      installed({ last_error: 'fetch manifest: Could not connect to server', last_error_op: 'check', last_error_class: 'offline' }), null,
      { dot: 'warn', bar: 'ready', percent: 100, status: '\u00c7evrimd\u0131\u015f\u0131 \u00b7 y\u00fckl\u00fc oyun oynanabilir', error: false, raw: 'fetch manifest: Could not connect to server' },
      { status: 'Offline \u00b7 the installed game can be played', sub: 'The release server cannot be reached. Check your connection and try again.' }],
    ['expired release information: no failure, the installed game can be played',
      installed({ last_error: 'fetch manifest: release expired at 2026-01-01T00:00:00Z', last_error_op: 'check', last_error_class: 'stale' }), null,
      { dot: 'warn', bar: 'ready', status: 'S\u00fcr\u00fcm bilgileri g\u00fcncel de\u011fil \u00b7 y\u00fckl\u00fc oyun oynanabilir', error: false },
      { status: 'Release information out of date \u00b7 the installed game can be played' }],
    ['a verification mismatch',
      installed({ last_error: 'SHA-256 mismatch for pck: got b, want a', last_error_op: 'verify', last_error_class: 'damaged' }), null,
      { dot: 'err', status: 'Dosya do\u011frulamas\u0131 ba\u015far\u0131s\u0131z', sub: 'Y\u00fckl\u00fc dosyalar bozulmu\u015f. ONAR yaln\u0131zca bozuk par\u00e7alar\u0131 indirir.' },
      { sub: 'Installed files are damaged. REPAIR fetches only the damaged parts.' }],
    ['a repair on offer, with the size it moves',
      installed({ local_pck_sha256: 'b'.repeat(64), check: { update_available: true, total_download_bytes: 48 * MB }, download_bytes_estimate: 64 * 1024 }), null,
      { dot: 'warn', status: 'Onar\u0131m gerekli \u00b7 64 KB indirilecek' },
      { status: 'Repair needed \u00b7 64 KB to download' }],
    ['an update with the bytes that will travel',
      installed({ manifest: { version: '1.0.1', notes: 'Notes' }, check: { update_available: true, total_download_bytes: 48.1 * MB, download_bytes_estimate: 3.2 * MB } }), null,
      { status: 'G\u00fcncelleme 1.0.1 \u00b7 3.2 MB indirilecek', sub: 'Notes' },
      { status: 'Update 1.0.1 \u00b7 3.2 MB to download' }],
    ['an update whose size is only bounded',
      installed({ manifest: { version: '1.0.1' }, check: { update_available: true, total_download_bytes: 48.1 * MB }, download_bytes_estimate: 48.1 * MB, download_bytes_estimate_upper_bound: true }), null,
      { status: 'G\u00fcncelleme 1.0.1 \u00b7 en \u00e7ok 48.1 MB indirilecek' },
      { status: 'Update 1.0.1 \u00b7 up to 48.1 MB to download' }],
    ['an update from a launcher that gives no estimate',
      installed({ manifest: { version: '1.0.1' }, check: { update_available: true, total_download_bytes: 2 * MB } }), null,
      { status: 'G\u00fcncelleme 1.0.1 \u00b7 2.0 MB' }, { status: 'Update 1.0.1 \u00b7 2.0 MB' }],
    ['a cancelled update',
      installed({ manifest: { version: '1.0.1' }, check: { update_available: true, download_bytes_estimate: 2 * MB } }), { stage: 'cancelled', bytes_downloaded: MB },
      { percent: 0, sub: '\u0130ndirme iptal edildi; inenler bir sonraki g\u00fcncelleme i\u00e7in sakland\u0131' },
      { sub: 'Download cancelled; what arrived is kept for the next update' }],
    ['paused',
      installed({ busy: true, busy_op: 'update', paused: true }), { stage: 'paused', component: 'pck', percent: 25, bytes_downloaded: MB, total_bytes: 4 * MB },
      { dot: 'warn', status: 'Duraklat\u0131ld\u0131 \u00b7 1.0 MB / 4.0 MB', heading: 'Duraklat\u0131ld\u0131', percent: 37.5 },
      { status: 'Paused \u00b7 1.0 MB / 4.0 MB', sub: 'What arrived is kept; RESUME goes on from there' }],
    ['a retry while downloading: in words, its reason under Details',
      installed({ busy: true, busy_op: 'update' }), { stage: 'downloading', component: 'pck', percent: 10, bytes_downloaded: MB, total_bytes: 10 * MB, speed_mbps: 0, message: 'retry 1 of 3 in 1.0 s after: recv: Connection reset by peer' },
      { sub: 'Ba\u011flant\u0131 sorunu; 1/3. deneme 1.0 sn sonra', raw: 'recv: Connection reset by peer' },
      { status: 'Downloading \u00b7 1.0 MB / 10.0 MB \u00b7 0.0 MB/s' }],
    ['an error without a class: the launcher\'s text, marked English',
      installed({ last_error: 'fetch manifest: HTTP 404 Not Found', last_error_op: 'check' }), null,
      { dot: 'err', sub: 'fetch manifest: HTTP 404 Not Found', subLang: 'en', raw: 'fetch manifest: HTTP 404 Not Found' },
      { status: 'Update check failed', sub: 'fetch manifest: HTTP 404 Not Found', subLang: 'en' }],
  ];
  for (const [name, snap, progress, tr, en] of cases) {
    for (const [locale, want] of [['tr', tr], ['en', en]]) {
      const got = app.pageView(snap, progress, locale).dock;
      for (const key of Object.keys(want)) {
        assert.ok(Math.abs(got[key] - want[key]) < 1e-9 || got[key] === want[key],
          `${name} (${locale}) ${key}: ${JSON.stringify(got[key])}, want ${JSON.stringify(want[key])}`);
      }
    }
  }
});

test('each failure leads with a plain sentence of what happened and what to do', () => {
  const base = { last_error: 'raw text', last_error_op: 'update' };
  const cases = [
    ['offline', {}, 'G\u00fcncelleme sunucusuna ula\u015f\u0131lam\u0131yor. Ba\u011flant\u0131n\u0131z\u0131 denetleyip yeniden deneyin.',
      'The release server cannot be reached. Check your connection and try again.'],
    ['server', {}, 'G\u00fcncelleme sunucusu bir hatayla yan\u0131t verdi. Biraz sonra yeniden deneyin.',
      'The release server answered with an error. Try again a little later.'],
    ['refused', {}, 'S\u00fcr\u00fcm reddedildi: imzas\u0131, tarihi ya da s\u00fcr\u00fcm s\u0131ras\u0131 g\u00fcvenilir de\u011fil. Hi\u00e7bir \u015fey kurulmad\u0131; d\u00fczeltilmi\u015f bir s\u00fcr\u00fcm\u00fc bekleyin.',
      'The release was refused: its signature, date or version order cannot be trusted. Nothing was installed; wait for a corrected release.'],
    ['stale', {}, 'Sunucunun s\u00fcr\u00fcm bilgilerinin s\u00fcresi dolmu\u015f; eski bir s\u00fcr\u00fcm sunuyor olabilir. Biraz sonra yeniden deneyin.',
      'The server\'s release information has expired, so it may be serving an old release. Try again later.'],
    ['disk_space', { last_error_needed_bytes: 4096 * MIB, last_error_free_bytes: 1200.5 * MIB },
      'Disk alan\u0131 yetmiyor: 4096 MB gerekli, 1201 MB bo\u015f. Yer a\u00e7\u0131p yeniden deneyin.',
      'There is not enough disk space: 4096 MB needed, 1201 MB free. Free some space and try again.'],
    ['disk_space', { last_error_needed_bytes: 50 * MIB, last_error_free_bytes: 0 },
      'Disk alan\u0131 yetmiyor: 50.0 MB gerekli, 0 MB bo\u015f. Yer a\u00e7\u0131p yeniden deneyin.',
      'There is not enough disk space: 50.0 MB needed, 0 MB free. Free some space and try again.'],
    ['disk_space', {}, 'Disk alan\u0131 yetmiyor. Yer a\u00e7\u0131p yeniden deneyin.', 'There is not enough disk space. Free some space and try again.'],
    ['permission', {}, 'Kurulum klas\u00f6r\u00fcne yazma izni yok. Ayarlar\'dan ba\u015fka bir klas\u00f6r se\u00e7in ya da izinleri d\u00fczeltin.',
      'The launcher may not write to the install folder. Choose another folder in Settings or fix its permissions.'],
    ['damaged', {}, '\u0130ndirilen bir dosya bozuk geldi. Yeniden deneyin; yaln\u0131zca eksik k\u0131s\u0131m indirilir.',
      'A downloaded file arrived damaged. Try again; only what is missing is fetched.'],
    ['damaged', { last_error_op: 'verify' }, 'Y\u00fckl\u00fc dosyalar bozulmu\u015f. ONAR yaln\u0131zca bozuk par\u00e7alar\u0131 indirir.',
      'Installed files are damaged. REPAIR fetches only the damaged parts.'],
    ['damaged', { last_error_op: 'verify', pck_exists: false }, 'Oyun paketi bulunamad\u0131. KUR onu yeniden indirir.',
      'The game pack is missing. INSTALL fetches it again.'],
    ['other', {}, 'Bir \u015feyler ters gitti; ne oldu\u011fu Ayr\u0131nt\u0131lar\'da yaz\u0131yor. Yeniden deneyin.', 'Something went wrong; Details say what. Try again.'],
    ['other', { last_error_op: 'launch' },
      'Oyun, dosyalar\u0131ndan ba\u015flat\u0131lamad\u0131. Ayarlar\'da DOSYALARI DO\u011eRULA\'y\u0131 deneyin ya da motor yolunu denetleyin.',
      'The game could not be started from its files. Try VERIFY FILES in Settings, or check the engine path there.'],
    ['a class not known yet', {}, 'Bir \u015feyler ters gitti; ne oldu\u011fu Ayr\u0131nt\u0131lar\'da yaz\u0131yor. Yeniden deneyin.', 'Something went wrong; Details say what. Try again.'],
  ];
  for (const [cls, extra, tr, en] of cases) {
    const snap = { ...base, last_error_class: cls, ...extra };
    assert.equal(app.errorSentence(snap, 'tr'), tr, `tr ${cls} ${JSON.stringify(extra)}`);
    assert.equal(app.errorSentence(snap, 'en'), en, `en ${cls} ${JSON.stringify(extra)}`);
    // In the dock the sentence leads; the launcher's text waits under Details.
    const d = app.pageView(installed(snap), null, 'en').dock;
    if (cls !== 'offline') assert.deepEqual([d.sub, d.subLang, d.raw], [en, '', 'raw text'], cls);
  }
  assert.equal(app.errorSentence({ last_error: 'x' }, 'en'), '', 'without a class the launcher\'s text is all there is');
  assert.equal(app.errorSentence({ last_error_class: 'server' }, 'en'), '', 'no sentence without an error');
});

test('the version pill: what is installed, and what an update offers', () => {
  const cases = [
    [installed(), 'v1.4.0', ''],
    [installed({ manifest: { version: '1.5.0' }, check: { update_available: true } }), 'v1.4.0 \u2192 v1.5.0', 'Installed 1.4.0, offered 1.5.0'],
    // A repair of the same version, or a newer manifest not offered (yet).
    [installed({ check: { update_available: true } }), 'v1.4.0', ''],
    [installed({ manifest: { version: '1.5.0' }, check: undefined }), 'v1.4.0', ''],
    [{ pck_exists: false, manifest: { version: '1.5.0' }, check: { update_available: true } }, 'v1.5.0', ''],
    [{ pck_exists: true, local_state: { version: '1.4.0' } }, 'v1.4.0', ''],
    [{}, 'v\u2014', ''],
  ];
  for (const [snap, text, title] of cases) {
    assert.equal(app.versionText(snap), text, JSON.stringify(snap));
    assert.equal(app.versionTitle(snap, 'en'), title, JSON.stringify(snap));
  }
  assert.equal(app.versionTitle(cases[1][0], 'tr'), 'Y\u00fckl\u00fc 1.4.0, sunulan 1.5.0');
});

test('the dialog line is drawn from what happened, in the language of the moment', () => {
  const digest = '0123456789abcdef'.repeat(4);
  const cases = [
    [null, [], [], ''],
    [{ kind: 'checking' }, [{ text: 'Do\u011frulan\u0131yor...' }], [{ text: 'Verifying...' }], ''],
    [{ kind: 'verify', result: { valid: true, local_sha256: digest } },
      [{ text: 'Do\u011fruland\u0131 \u00b7 0123456789AB' }], [{ text: 'Verified \u00b7 0123456789AB' }], 'ok'],
    [{ kind: 'verify', result: { valid: false, pck_exists: true, error: 'SHA-256 mismatch' } },
      [{ text: 'Dosya uyu\u015fmazl\u0131\u011f\u0131' }, { text: ' \u00b7 ' }, { text: 'SHA-256 mismatch', lang: 'en' }],
      [{ text: 'Checksum mismatch' }, { text: ' \u00b7 ' }, { text: 'SHA-256 mismatch', lang: 'en' }], 'err'],
    [{ kind: 'verify', result: { valid: false, pck_exists: false } }, [{ text: 'Paket bulunamad\u0131' }], [{ text: 'Pack not found' }], 'err'],
    [{ kind: 'failed', lead: 'statusErrorSettings', message: 'save config: read-only' },
      [{ text: 'Ayarlar kaydedilemedi' }, { text: ' \u00b7 ' }, { text: 'save config: read-only', lang: 'en' }],
      [{ text: 'Settings could not be saved' }, { text: ' \u00b7 ' }, { text: 'save config: read-only', lang: 'en' }], 'err'],
    // The page's own words about an unreachable launcher are not English.
    [{ kind: 'failed', lead: 'statusErrorSettings', message: 'Ba\u015flat\u0131c\u0131ya ula\u015f\u0131lamad\u0131', english: false },
      [{ text: 'Ayarlar kaydedilemedi' }, { text: ' \u00b7 ' }, { text: 'Ba\u015flat\u0131c\u0131ya ula\u015f\u0131lamad\u0131', lang: '' }],
      [{ text: 'Settings could not be saved' }, { text: ' \u00b7 ' }, { text: 'Ba\u015flat\u0131c\u0131ya ula\u015f\u0131lamad\u0131', lang: '' }], 'err'],
    [{ kind: 'failed', lead: 'limitInvalid', message: '' },
      [{ text: 'H\u0131z s\u0131n\u0131r\u0131 MB/s cinsinden bir say\u0131 olmal\u0131 (s\u0131n\u0131rs\u0131z i\u00e7in bo\u015f b\u0131rak\u0131n)' }],
      [{ text: 'The speed limit must be a number of MB/s (leave it empty for none)' }], 'err'],
  ];
  for (const [line, tr, en, cls] of cases) {
    assert.deepEqual(app.dialogLineView(line, 'tr'), { parts: tr, cls }, JSON.stringify(line));
    assert.deepEqual(app.dialogLineView(line, 'en'), { parts: en, cls }, JSON.stringify(line));
  }
});
