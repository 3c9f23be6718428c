// Controller of the launcher page: follows the launcher's state through its
// local API and event stream, draws the dock, and runs the settings dialog and
// the language switch. No libraries; every request goes to this page's origin.
//
// The API answers only the page the launcher opened: the launcher's address
// leads here with "#session=TOKEN", and every request carries that token
// (plus the cookie the launcher set with it). The token is kept in this
// origin's session storage, so a reload keeps it, and taken out of the
// address bar at once.
//
// The page also notices when the launcher has gone (its event stream drops
// and a heartbeat cannot reach it), and then says so instead of showing its
// last state for ever.
(function () {
  'use strict';

  var HEARTBEAT_MS = 2500;
  // How long an answered update waits for the status of its start.
  var PENDING_STATUS_MS = 3000;
  // How long PLAY stays locked after the game was started.
  var LAUNCH_REST_MS = 1500;
  var SESSION_HEADER = 'X-Duskharbor-Session';
  var SESSION_KEY = 'duskharbor.session';
  var DEFAULT_GAME_PORT = 24567;
  var MIB = 1048576;
  var SEP = ' \u00b7 ';
  var DIAG_SEP = '  \u00b7  ';

  var I18N = {
    tr: {
      refreshTitle: 'G\u00fcncellemeleri kontrol et',
      settingsTitle: 'AYARLAR',
      closeTitle: 'Kapat',
      cfgManifest: 'MANIFEST URL',
      cfgServer: 'SUNUCU ADRES\u0130 (\u0130STE\u011eE BA\u011eLI)',
      cfgDir: 'KURULUM KLAS\u00d6R\u00dc',
      cfgEngine: 'MOTOR \u0130K\u0130L\u0130 DOSYA YOLU (\u0130STE\u011eE BA\u011eLI)',
      verifyFiles: 'DOSYALARI DO\u011eRULA',
      cancel: '\u0130PTAL',
      save: 'KAYDET',
      statusReady: 'Oynamaya haz\u0131r',
      statusUpdateReady: 'G\u00fcncelleme haz\u0131r',
      statusInstallReady: 'Kuruluma haz\u0131r',
      statusUnconfigured: 'Ba\u015flamak i\u00e7in Ayarlar\'dan manifest adresi girin',
      statusChecking: 'G\u00fcncellemeler kontrol ediliyor...',
      statusDownloadingEngine: 'Motor indiriliyor',
      statusDownloadingPck: '\u0130ndiriliyor',
      statusVerifying: 'Dosyalar do\u011frulan\u0131yor...',
      statusInstalling: 'Kuruluyor...',
      statusLaunched: 'Oyun ba\u015flat\u0131ld\u0131',
      statusError: 'G\u00fcncelleme kontrol\u00fc ba\u015far\u0131s\u0131z',
      statusLauncherUpdate: 'Ba\u015flat\u0131c\u0131 g\u00fcncellemesi haz\u0131r',
      statusDownloadingLauncher: 'Ba\u015flat\u0131c\u0131 indiriliyor',
      statusVerifyingLauncher: 'Ba\u015flat\u0131c\u0131 do\u011frulan\u0131yor...',
      statusRestartingLauncher: 'Ba\u015flat\u0131c\u0131 yeniden ba\u015flat\u0131l\u0131yor...',
      btnPlay: 'OYNA',
      btnUpdate: 'G\u00dcNCELLE',
      btnUpdateLauncher: 'BA\u015eLATICIYI G\u00dcNCELLE',
      btnInstall: 'KUR',
      btnWorking: '\u0130\u015eLEN\u0130YOR',
      btnConfigure: 'AYARLAR',
      verifyOk: 'Do\u011fruland\u0131',
      verifyFail: 'Dosya uyu\u015fmazl\u0131\u011f\u0131',
      verifyMissing: 'Paket bulunamad\u0131',
      checkingShort: 'Do\u011frulan\u0131yor...',
      notInstalled: 'Y\u00fckl\u00fc de\u011fil',
      sessionMissing: 'Bu sayfa ba\u015flat\u0131c\u0131dan a\u00e7\u0131lmal\u0131',
      sessionMissingHint: 'Ba\u015flat\u0131c\u0131n\u0131n a\u00e7t\u0131\u011f\u0131 pencereyi ya da yazd\u0131\u011f\u0131 adresi kullan\u0131n',
      btnLocked: 'K\u0130L\u0130TL\u0130',
      statusStarting: 'Kontrol ediliyor...',
      statusErrorUpdate: 'G\u00fcncelleme ba\u015far\u0131s\u0131z',
      statusErrorInstall: 'Kurulum ba\u015far\u0131s\u0131z',
      statusErrorLauncher: 'Ba\u015flat\u0131c\u0131 g\u00fcncellemesi ba\u015far\u0131s\u0131z',
      statusErrorVerify: 'Dosya do\u011frulamas\u0131 ba\u015far\u0131s\u0131z',
      statusReleaseOutOfDate: 'S\u00fcr\u00fcm bilgileri g\u00fcncel de\u011fil',
      statusErrorLaunch: 'Oyun ba\u015flat\u0131lamad\u0131',
      statusErrorSettings: 'Ayarlar kaydedilemedi',
      statusErrorOther: '\u0130\u015flem ba\u015far\u0131s\u0131z',
      errorDetails: 'Ayr\u0131nt\u0131lar',
      errorUnreachable: 'Ba\u015flat\u0131c\u0131ya ula\u015f\u0131lamad\u0131',
      statusLauncherClosed: 'Ba\u015flat\u0131c\u0131 kapand\u0131',
      launcherClosedHint: 'G\u00fcncellemek ya da oynamak i\u00e7in ba\u015flat\u0131c\u0131y\u0131 yeniden a\u00e7\u0131n; bu pencere kapat\u0131labilir',
      restartingHint: 'Yeni s\u00fcr\u00fcm kendi penceresini a\u00e7acak; bu pencere kapat\u0131labilir',
      statusLauncherRestarted: 'Ba\u015flat\u0131c\u0131 g\u00fcncellendi',
      restartedHint: 'Yeni s\u00fcr\u00fcm kendi penceresinde \u00e7al\u0131\u015f\u0131yor; bu pencere kapat\u0131labilir',
      btnClosed: 'KAPALI',
      progressLabel: '\u0130lerleme',
      langGroup: 'Dil'
    },
    en: {
      refreshTitle: 'Check for updates',
      settingsTitle: 'SETTINGS',
      closeTitle: 'Close',
      cfgManifest: 'MANIFEST URL',
      cfgServer: 'SERVER ADDRESS (OPTIONAL)',
      cfgDir: 'INSTALL FOLDER',
      cfgEngine: 'ENGINE BINARY OVERRIDE (OPTIONAL)',
      verifyFiles: 'VERIFY FILES',
      cancel: 'CANCEL',
      save: 'SAVE',
      statusReady: 'Ready to play',
      statusUpdateReady: 'Update available',
      statusInstallReady: 'Ready to install',
      statusUnconfigured: 'Open Settings to configure a manifest URL',
      statusChecking: 'Checking for updates...',
      statusDownloadingEngine: 'Downloading engine',
      statusDownloadingPck: 'Downloading',
      statusVerifying: 'Verifying files...',
      statusInstalling: 'Installing...',
      statusLaunched: 'Game launched',
      statusError: 'Update check failed',
      statusLauncherUpdate: 'Launcher update ready',
      statusDownloadingLauncher: 'Downloading launcher',
      statusVerifyingLauncher: 'Verifying launcher...',
      statusRestartingLauncher: 'Restarting launcher...',
      btnPlay: 'PLAY',
      btnUpdate: 'UPDATE',
      btnUpdateLauncher: 'UPDATE LAUNCHER',
      btnInstall: 'INSTALL',
      btnWorking: 'WORKING',
      btnConfigure: 'SETTINGS',
      verifyOk: 'Verified',
      verifyFail: 'Checksum mismatch',
      verifyMissing: 'Pack not found',
      checkingShort: 'Verifying...',
      notInstalled: 'Not installed',
      sessionMissing: 'This page must be opened from the launcher',
      sessionMissingHint: 'Use the window the launcher opens, or the address it prints',
      btnLocked: 'LOCKED',
      statusStarting: 'Checking...',
      statusErrorUpdate: 'Update failed',
      statusErrorInstall: 'Install failed',
      statusErrorLauncher: 'Launcher update failed',
      statusErrorVerify: 'File verification failed',
      statusReleaseOutOfDate: 'Release information out of date',
      statusErrorLaunch: 'The game could not be started',
      statusErrorSettings: 'Settings could not be saved',
      statusErrorOther: 'Operation failed',
      errorDetails: 'Details',
      errorUnreachable: 'The launcher could not be reached',
      statusLauncherClosed: 'The launcher has closed',
      launcherClosedHint: 'Start the launcher again to update or play; this window can be closed',
      restartingHint: 'The new version opens its own window; this one can be closed',
      statusLauncherRestarted: 'Launcher updated',
      restartedHint: 'The new version runs in its own window; this one can be closed',
      btnClosed: 'CLOSED',
      progressLabel: 'Progress',
      langGroup: 'Language'
    }
  };

  function idleProgress() {
    return { stage: 'idle', percent: 0, bytes_downloaded: 0, total_bytes: 0, speed_mbps: 0 };
  }

  var state = {
    locale: 'tr',
    snapshot: null,
    progress: idleProgress(),
    launchNotice: '',
    restarting: false,
    // The session token; empty when this page was not opened by the
    // launcher (or the launcher no longer knows its session).
    session: '',
    sessionMissing: false,
    // The operation this page has asked for and not yet seen begin or end
    // ('' for none): its controls stay locked meanwhile, so a double click
    // asks once, and the dock shows the operation from the click on.
    pendingOp: '',
    // Until the first status has been read: the check that follows it is
    // shown from the first snapshot on, never the state before that check.
    bootCheck: true,
    // Status snapshots applied so far (tells whether one came during a request).
    statusCount: 0,
    // The event stream is open; when it is not and a heartbeat cannot reach
    // the launcher either, the launcher has gone.
    streamOpen: false,
    launcherGone: false,
    // The bar of the operation running: its name and the highest percent
    // shown for it, below which the bar never goes back.
    bar: { op: '', high: 0 },
    // How many snapshots had been applied when pendingOp was asked for, and
    // whether its answer came before the status of its start.
    pendingStatusCount: 0,
    pendingWaitsForStatus: false,
    detailsOpen: false,
    // The control that opened the settings dialog gets the focus back.
    settingsOpener: null
  };

  var el = {};

  // ---- Texts and formats (no DOM) ----

  function hasOwn(obj, key) {
    return Object.prototype.hasOwnProperty.call(obj, key);
  }

  // Text for key in the given language (the current one by default): that
  // language's dictionary (Turkish for an unknown language), then English,
  // then the key itself. An empty text counts as missing.
  function t(key, locale) {
    var lang = locale === undefined ? state.locale : locale;
    var dict = hasOwn(I18N, lang) ? I18N[lang] : I18N.tr;
    if (hasOwn(dict, key) && dict[key]) return dict[key];
    if (hasOwn(I18N.en, key) && I18N.en[key]) return I18N.en[key];
    return key;
  }

  // Byte count as MiB: whole numbers from 100 up, one decimal below, "0 MB"
  // for a missing, zero, negative or non-numeric count.
  function formatMB(bytes) {
    var n = Number(bytes);
    if (!(n > 0)) return '0 MB';
    var mb = n / MIB;
    return (mb >= 100 ? String(Math.round(mb)) : mb.toFixed(1)) + ' MB';
  }

  function formatSpeed(mbps) {
    var n = Number(mbps);
    if (!isFinite(n)) n = 0;
    return n.toFixed(1) + ' MB/s';
  }

  function shortHash(hash) {
    if (!hash) return '\u2014';
    return String(hash).slice(0, 12).toUpperCase();
  }

  // Splits the server field into host and port. "host:port" and "[v6]:port"
  // carry a port (kept only from 1 to 65535); a bare host, a bracketed v6
  // literal and an unbracketed v6 literal (several colons) carry none.
  function parseServerInput(text) {
    var s = String(text === undefined || text === null ? '' : text).trim();
    if (s === '') return { host: '', port: 0 };
    var colon = s.lastIndexOf(':');
    var bracket = s.indexOf(']');
    var unbracketedV6 = bracket === -1 && s.indexOf(':') !== colon;
    if (colon > 0 && (bracket === -1 || colon > bracket) && !unbracketedV6) {
      var host = s.slice(0, colon);
      if (host.charAt(0) === '[') host = host.slice(1);
      if (host.charAt(host.length - 1) === ']') host = host.slice(0, -1);
      var port = parseInt(s.slice(colon + 1), 10);
      if (!(port >= 1 && port <= 65535)) port = 0;
      return { host: host.trim(), port: port };
    }
    if (s.charAt(0) === '[' && s.charAt(s.length - 1) === ']' && s.length > 2) {
      return { host: s.slice(1, -1).trim(), port: 0 };
    }
    return { host: s, port: 0 };
  }

  // host[:port] as typed into the server field; a v6 literal is bracketed so
  // that the text reads back as the same host and port.
  function formatServerAddress(host, port) {
    if (!host) return '';
    var h = String(host);
    if (h.indexOf(':') !== -1) h = '[' + h + ']';
    return port ? h + ':' + port : h;
  }

  // The one action the primary button offers for a snapshot (the current one
  // by default; null means none has arrived yet).
  function primaryActionMode(snapshot, restarting) {
    var snap = snapshot === undefined ? state.snapshot : snapshot;
    var isRestarting = restarting === undefined ? state.restarting : restarting;
    if (isRestarting) return 'busy';
    if (!snap) return 'check';
    if (snap.busy === true) return 'busy';
    if (snap.launcher_update_available === true) return 'update_launcher';
    var cfg = snap.config;
    if (!cfg || !cfg.manifest_url) {
      return snap.pck_exists === true && snap.executable_exists === true ? 'play' : 'configure';
    }
    var check = snap.check;
    if (check && check.update_available === true) return snap.pck_exists === true ? 'update' : 'install';
    if (check && check.up_to_date === true) return 'play';
    if (snap.pck_exists === true) return 'play';
    return 'install';
  }

  function firstNotesLine(snap) {
    var notes = snap && snap.manifest && snap.manifest.notes;
    if (typeof notes !== 'string') return '';
    var s = notes.trim();
    var lf = s.indexOf('\n');
    if (lf !== -1) s = s.slice(0, lf);
    return s.trim();
  }

  function versionText(snap) {
    var v = (snap.manifest && snap.manifest.version) || (snap.local_state && snap.local_state.version);
    return v ? 'v' + v : 'v\u2014';
  }

  function diagnosticsText(snap) {
    var server = '\u2014';
    if (snap.server_host) {
      server = formatServerAddress(snap.server_host, Number(snap.server_port) || DEFAULT_GAME_PORT);
    }
    return [
      'Launcher v' + (snap.launcher_version || 'dev'),
      'SHA-256: ' + (snap.local_pck_sha256 ? shortHash(snap.local_pck_sha256) : t('notInstalled')),
      snap.platform || '\u2014',
      server
    ].join(DIAG_SEP);
  }

  // Where the launcher's log is, for a player asked to send it.
  function renderLogPath(snap) {
    var line = document.getElementById('diag-log');
    if (!line) return;
    var path = typeof snap.log_path === 'string' ? snap.log_path : '';
    line.hidden = path === '';
    setText(line, path === '' ? '' : 'Log: ' + path);
    line.title = path;
  }

  function progressPercent(progress) {
    var p = Number(progress && progress.percent);
    return isNaN(p) ? 0 : p;
  }

  function downloadLine(label, progress) {
    return [
      label,
      formatMB(progress.bytes_downloaded) + ' / ' + formatMB(progress.total_bytes),
      formatSpeed(progress.speed_mbps)
    ].join(SEP);
  }

  // Whether a record comes after the last byte of its operation's downloads:
  // its total is unknown, or all of it has arrived. Verifying or installing
  // the engine, with the pack still to come, is not.
  function afterLastDownload(p) {
    var total = Number(p.total_bytes);
    return !(total > 0) || Number(p.bytes_downloaded) >= total;
  }

  // Status line, its heading (the line without counters) and the bar percent
  // while an operation runs, by progress stage. Verifying and installing set
  // the bar near its end only after the operation's last download; between
  // the engine and the pack it shows the bytes done.
  function busyStatus(progress) {
    var p = progress || {};
    var percent = progressPercent(p);
    var label;
    switch (p.stage) {
      case 'checking':
        return { text: t('statusChecking'), heading: t('statusChecking'), percent: 18 };
      case 'downloading_launcher':
        label = t('statusDownloadingLauncher');
        return { text: downloadLine(label, p), heading: label, percent: percent };
      case 'verifying_launcher':
        return { text: t('statusVerifyingLauncher'), heading: t('statusVerifyingLauncher'), percent: Math.max(percent, 96) };
      case 'downloading':
        label = t(p.component === 'engine' ? 'statusDownloadingEngine' : 'statusDownloadingPck');
        return { text: downloadLine(label, p), heading: label, percent: percent };
      case 'verifying':
        return {
          text: t('statusVerifying'), heading: t('statusVerifying'),
          percent: afterLastDownload(p) ? Math.max(percent, 96) : percent
        };
      case 'installing':
        return { text: t('statusInstalling'), heading: t('statusInstalling'), percent: afterLastDownload(p) ? 99 : percent };
      default:
        return { text: t('statusReady'), heading: t('statusReady'), percent: percent };
    }
  }

  // The bar percent to show for percent during operation op, given the
  // memory of the bar so far ({op, high}); returns the new memory. Within one
  // operation the bar never moves back; a new operation starts afresh.
  function forwardBar(memory, op, percent) {
    var p = Number(percent);
    if (isNaN(p)) p = 0;
    p = Math.min(100, Math.max(0, p));
    if (!memory || memory.op !== op) return { op: op, high: p };
    return { op: op, high: Math.max(memory.high, p) };
  }

  var ERROR_HEADINGS = {
    check: 'statusError',
    'update-launcher': 'statusErrorLauncher',
    verify: 'statusErrorVerify',
    launch: 'statusErrorLaunch',
    settings: 'statusErrorSettings'
  };

  // The heading of the error row: what failed, from the operation the
  // snapshot names ("last_error_op"). A failed update of an installed game is
  // an update that failed, of a game not yet installed an install.
  // locale: the language (the current one by default).
  function errorHeading(snap, locale) {
    var op = snap && snap.last_error_op;
    if (op === 'update') return t(snap.pck_exists === true ? 'statusErrorUpdate' : 'statusErrorInstall', locale);
    return t(typeof op === 'string' && hasOwn(ERROR_HEADINGS, op) ? ERROR_HEADINGS[op] : 'statusErrorOther', locale);
  }

  // The progress record an operation starts with, shown while this page's
  // request for it has not been answered.
  function startRecord(op) {
    var p = idleProgress();
    if (op === 'check' || op === 'update') p.stage = 'checking';
    if (op === 'update-launcher') {
      p.stage = 'downloading_launcher';
      p.component = 'launcher';
    }
    if (op === 'verify') p.stage = 'verifying';
    return p;
  }

  // The sub-line while busy: what a download reuses or that it retries (the
  // launcher's own text, as sent), else the first line of the notes.
  function busySubline(progress, notes) {
    var p = progress || {};
    if (p.message && /^downloading/.test(String(p.stage))) return String(p.message);
    return notes;
  }

  // Everything the dock shows for the current state, without touching the page.
  function dockView(snap, progress, mode) {
    var notes = firstNotesLine(snap);
    var parts;
    if (state.restarting || (progress && progress.stage === 'restarting_launcher')) {
      return {
        dot: 'warn', bar: 'active', percent: 100, status: t('statusRestartingLauncher'),
        sub: t('restartingHint'), error: false, alert: true
      };
    }
    if (snap.busy === true) {
      var b = busyStatus(progress);
      return {
        dot: 'warn', bar: 'active', percent: b.percent, status: b.text, heading: b.heading, sub: busySubline(progress, notes),
        error: false, op: snap.busy_op || 'operation'
      };
    }
    if (snap.last_error) {
      return {
        dot: 'err', bar: 'error', percent: progressPercent(progress),
        status: errorHeading(snap), sub: String(snap.last_error), error: true
      };
    }
    if (state.launchNotice) {
      return { dot: 'ok', bar: 'ready', percent: 100, status: state.launchNotice, sub: notes, error: false };
    }
    if (mode === 'update_launcher') {
      parts = [t('statusLauncherUpdate')];
      if (snap.launcher_remote_version) parts.push('v' + snap.launcher_remote_version);
      if (Number(snap.launcher_download_bytes) > 0) parts.push(formatMB(snap.launcher_download_bytes));
      return { dot: 'warn', bar: 'active', percent: 0, status: parts.join(SEP), sub: notes, error: false };
    }
    if (mode === 'play') {
      return { dot: 'ok', bar: 'ready', percent: 100, status: t('statusReady'), sub: notes, error: false };
    }
    if (mode === 'update' || mode === 'install') {
      parts = [t(mode === 'update' ? 'statusUpdateReady' : 'statusInstallReady')];
      var total = snap.check && snap.check.total_download_bytes;
      if (Number(total) > 0) parts.push(formatMB(total));
      return { dot: 'warn', bar: 'active', percent: 0, status: parts.join(SEP), sub: notes, error: false };
    }
    return { dot: '', bar: 'active', percent: 0, status: t('statusUnconfigured'), sub: '', error: false };
  }

  var PRIMARY_LABELS = {
    busy: 'btnWorking',
    update_launcher: 'btnUpdateLauncher',
    play: 'btnPlay',
    update: 'btnUpdate',
    install: 'btnInstall'
  };

  function primaryLabel(mode) {
    return t(hasOwn(PRIMARY_LABELS, mode) ? PRIMARY_LABELS[mode] : 'btnConfigure');
  }

  // ---- Page ----

  var ELEMENT_IDS = [
    'btn-lang-tr', 'btn-lang-en', 'btn-refresh', 'btn-settings', 'dock-version', 'dock-dot',
    'dock-status', 'progress-track', 'progress-fill', 'dock-subline', 'btn-primary',
    'btn-primary-label', 'settings-modal', 'settings-form', 'btn-close-settings',
    'btn-cancel-settings', 'btn-save-settings', 'btn-verify-modal', 'modal-verify-status',
    'diag-summary', 'inp-manifest', 'inp-server', 'inp-dir', 'inp-engine', 'lang-switch',
    'dock-announce', 'btn-error-details', 'error-details'
  ];

  function lookUpElements() {
    ELEMENT_IDS.forEach(function (id) {
      var key = id.replace(/-([a-z])/g, function (m, c) { return c.toUpperCase(); });
      el[key] = document.getElementById(id);
    });
  }

  function setText(node, text) {
    if (node && node.textContent !== text) node.textContent = text;
  }

  function setTextById(id, text) {
    setText(document.getElementById(id), text);
  }

  // A button named by its tooltip alone is named for assistive technology too.
  function setButtonName(button, text) {
    button.title = text;
    button.setAttribute('aria-label', text);
  }

  function applyStaticStrings() {
    document.documentElement.lang = state.locale;
    document.documentElement.setAttribute('data-ready', '');
    [el.btnLangTr, el.btnLangEn].forEach(function (b) {
      var active = b.getAttribute('data-locale') === state.locale;
      b.classList.toggle('is-active', active);
      b.setAttribute('aria-pressed', active ? 'true' : 'false');
    });
    el.langSwitch.setAttribute('aria-label', t('langGroup'));
    setButtonName(el.btnRefresh, t('refreshTitle'));
    setButtonName(el.btnSettings, t('settingsTitle'));
    setButtonName(el.btnCloseSettings, t('closeTitle'));
    el.progressTrack.setAttribute('aria-label', t('progressLabel'));
    setText(el.btnErrorDetails, t('errorDetails'));
    setTextById('lbl-settings-title', t('settingsTitle'));
    setTextById('lbl-cfg-manifest', t('cfgManifest'));
    setTextById('lbl-cfg-server', t('cfgServer'));
    setTextById('lbl-cfg-dir', t('cfgDir'));
    setTextById('lbl-cfg-engine', t('cfgEngine'));
    setText(el.btnVerifyModal, t('verifyFiles'));
    setText(el.btnCancelSettings, t('cancel'));
    setText(el.btnSaveSettings, t('save'));
  }

  // Sets the bar to percent (clamped to 0..100, 0 when not a number) in mode
  // "active" (amber), "ready" (green) or "error" (red).
  function setProgressBar(percent, mode) {
    var p = Number(percent);
    if (isNaN(p)) p = 0;
    p = Math.min(100, Math.max(0, p));
    el.progressTrack.setAttribute('aria-valuenow', String(Math.round(p)));
    el.progressTrack.classList.toggle('is-ready', mode === 'ready');
    el.progressTrack.classList.toggle('is-error', mode === 'error');
    el.progressFill.style.width = p.toFixed(1) + '%';
  }

  // Draws one dock row (see dockView) and returns nothing.
  function drawDock(view) {
    el.dockDot.className = view.dot ? 'status-dot ' + view.dot : 'status-dot';
    setText(el.dockStatus, view.status);
    el.dockStatus.classList.toggle('is-error', view.error === true);
    setProgressBar(view.percent, view.bar);
    setText(el.dockSubline, view.sub);
    el.dockSubline.title = view.sub;
    el.dockSubline.classList.toggle('is-error', view.error === true);
    drawErrorDetails(view);
    // Said once per change of what the dock means, not per byte counted.
    var heading = view.heading || view.status;
    setText(el.dockAnnounce, view.error || view.alert ? heading + '. ' + view.sub : heading);
  }

  // An error too long for its two lines can be opened in full.
  function drawErrorDetails(view) {
    var sub = el.dockSubline;
    var cut = view.error === true && sub.scrollHeight > sub.clientHeight + 1;
    if (!view.error) state.detailsOpen = false;
    el.btnErrorDetails.hidden = !cut;
    el.btnErrorDetails.setAttribute('aria-expanded', cut && state.detailsOpen ? 'true' : 'false');
    setText(el.errorDetails, view.error ? view.sub : '');
    el.errorDetails.hidden = !(cut && state.detailsOpen);
  }

  function lockEverything(label) {
    [el.btnRefresh, el.btnVerifyModal, el.btnPrimary, el.btnSettings, el.btnSaveSettings].forEach(function (b) {
      b.disabled = true;
    });
    el.btnRefresh.classList.remove('is-spinning');
    setText(el.btnPrimaryLabel, label);
    fitPrimaryLabel();
  }

  // Without a session nothing can be asked of the launcher: the dock says
  // where the page must be opened from, and every action is locked.
  function renderSessionMissing() {
    drawDock({
      dot: 'err', bar: 'error', percent: 0, status: t('sessionMissing'), sub: t('sessionMissingHint'),
      alert: true
    });
    el.dockStatus.classList.add('is-error');
    lockEverything(t('btnLocked'));
  }

  // The launcher has gone: after a launcher update its new build serves a
  // window of its own; otherwise it was closed. Nothing can be asked of it;
  // the language still switches, for reading this.
  function renderLauncherGone() {
    var restarted = state.restarting || (state.progress && state.progress.stage === 'restarting_launcher');
    drawDock(restarted
      ? { dot: 'ok', bar: 'ready', percent: 100, status: t('statusLauncherRestarted'), sub: t('restartedHint'), alert: true }
      : { dot: 'err', bar: 'error', percent: 0, status: t('statusLauncherClosed'), sub: t('launcherClosedHint'), alert: true });
    el.dockStatus.classList.toggle('is-error', !restarted);
    el.btnLangTr.disabled = false;
    el.btnLangEn.disabled = false;
    lockEverything(t('btnClosed'));
  }

  // The snapshot as this page shows it: while its own request for an
  // operation is unanswered (or its first check is about to be asked for),
  // as if that operation had begun.
  function shownSnapshot(snap) {
    var op = state.pendingOp;
    if (!op && state.bootCheck && snap.config && snap.config.manifest_url) op = 'check';
    if (!op || op === 'launch' || snap.busy === true) return { snap: snap, progress: state.progress };
    var copy = {};
    Object.keys(snap).forEach(function (k) { copy[k] = snap[k]; });
    copy.busy = true;
    copy.busy_op = op;
    delete copy.last_error;
    delete copy.last_error_op;
    return { snap: copy, progress: startRecord(op) };
  }

  function render() {
    applyStaticStrings();
    if (state.sessionMissing) {
      renderSessionMissing();
      return;
    }
    if (state.launcherGone) {
      renderLauncherGone();
      return;
    }
    var shown = state.snapshot && shownSnapshot(state.snapshot);
    var snap = shown && shown.snap;
    if (!snap) {
      // Only the built-in texts, in the page's language.
      setText(el.dockStatus, t('statusStarting'));
      setText(el.btnPrimaryLabel, t('btnUpdate'));
      el.btnPrimary.disabled = state.pendingOp !== '';
      return;
    }

    var mode = primaryActionMode(snap);
    setText(el.dockVersion, versionText(snap));
    setText(el.diagSummary, diagnosticsText(snap));
    renderLogPath(snap);

    var view = dockView(snap, shown.progress, mode);
    if (view.op) {
      state.bar = forwardBar(state.bar, view.op, view.percent);
      view.percent = state.bar.high;
    } else {
      state.bar = { op: '', high: 0 };
    }
    drawDock(view);

    var busy = snap.busy === true || state.restarting;
    var locked = busy || state.pendingOp !== '';
    el.btnRefresh.disabled = locked;
    el.btnVerifyModal.disabled = locked;
    el.btnPrimary.disabled = locked;
    // Once the launcher restarts itself this page has nothing left to drive.
    [el.btnSettings, el.btnLangTr, el.btnLangEn, el.btnSaveSettings].forEach(function (b) {
      b.disabled = state.restarting;
    });
    el.btnRefresh.classList.toggle('is-spinning', snap.busy === true && snap.busy_op === 'check');
    setText(el.btnPrimaryLabel, primaryLabel(mode));
    fitPrimaryLabel();
  }

  // Where the condensed display faces are missing, a long label is set a
  // little tighter before it has to be cut.
  function fitPrimaryLabel() {
    var btn = el.btnPrimary;
    btn.classList.remove('is-tight');
    var room = btn.clientWidth - 32;
    if (room > 0 && el.btnPrimaryLabel.getBoundingClientRect().width > room) btn.classList.add('is-tight');
  }

  function applySnapshot(snap) {
    if (!snap || typeof snap !== 'object') return;
    state.snapshot = snap;
    state.statusCount += 1;
    var locale = snap.config && snap.config.locale;
    if (locale === 'tr' || locale === 'en') state.locale = locale;
    if (snap.progress && typeof snap.progress === 'object') state.progress = snap.progress;
    render();
  }

  // ---- Session ----

  // The token from the address ("#session=TOKEN", then removed from it) or
  // from this tab's session storage; empty when there is none.
  function takeSession() {
    var token = '';
    var m = /^#session=([0-9A-Za-z]+)$/.exec(window.location.hash || '');
    var storage = null;
    try {
      storage = window.sessionStorage;
    } catch (e) {
      storage = null;
    }
    if (m) {
      token = m[1];
      try {
        if (storage) storage.setItem(SESSION_KEY, token);
      } catch (e) {
        // Without storage the token lasts as long as this page.
      }
      if (window.history && window.history.replaceState) {
        window.history.replaceState(null, '', window.location.pathname + window.location.search);
      }
    } else {
      try {
        token = (storage && storage.getItem(SESSION_KEY)) || '';
      } catch (e) {
        token = '';
      }
    }
    return token;
  }

  var heartbeatTimer = null;
  var eventSource = null;

  // The launcher does not know this page (401): it stops asking.
  function loseSession() {
    if (state.sessionMissing) return;
    state.sessionMissing = true;
    if (heartbeatTimer !== null) clearInterval(heartbeatTimer);
    heartbeatTimer = null;
    if (eventSource) eventSource.close();
    eventSource = null;
    if (isSettingsOpen()) closeSettings();
    render();
  }

  // ---- Requests ----

  // fetch, but a 401 first asks the launcher to set the session cookie again
  // with the token alone (another server on this machine can replace the
  // cookie, since cookies are not kept apart by port) and then tries once
  // more; a stream the launcher refused meanwhile is opened again.
  function fetchRenewing(path, init) {
    return fetch(path, init).then(function (res) {
      if (res.status !== 401 || !state.session) return res;
      var headers = {};
      headers[SESSION_HEADER] = state.session;
      return fetch('/api/session', { method: 'POST', headers: headers }).then(function (renewed) {
        if (!renewed.ok) return res;
        if (eventSource && eventSource.readyState === 2) {
          eventSource.close();
          openEventStream();
        }
        return fetch(path, init);
      }, function () {
        return res;
      });
    });
  }

  // JSON request to this page's server. Resolves with the parsed reply (an
  // empty object when it does not parse); rejects for a non-2xx status with
  // the reply's "error" text, or "HTTP <status>" without one. When the
  // launcher cannot be reached at all the rejection says so in the page's
  // language and carries `unreachable`.
  function apiJSON(path, method, body) {
    var init = { method: method || 'GET', headers: {} };
    init.headers[SESSION_HEADER] = state.session;
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetchRenewing(path, init).then(function (res) {
      if (res.status === 401) loseSession();
      return res.text().then(function (text) {
        var data;
        try {
          data = JSON.parse(text);
        } catch (e) {
          data = null;
        }
        if (!data || typeof data !== 'object') data = {};
        if (!res.ok) {
          var message = typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status;
          var failure = new Error(message);
          failure.status = res.status;
          throw failure;
        }
        return data;
      });
    }, function () {
      // Nobody answered. Unless the event stream is up, ask a heartbeat
      // whether the launcher is still there before saying anything.
      var failure = new Error(t('errorUnreachable'));
      failure.unreachable = true;
      var alive = state.streamOpen ? Promise.resolve(true) : probeLauncher();
      return alive.then(function () { throw failure; });
    });
  }

  function errorText(err) {
    return err && err.message ? String(err.message) : String(err);
  }

  // A refusal because the very operation asked for is already running (a
  // second click, or another page asked first): nothing failed.
  function alreadyRunning(err, op) {
    return err && err.status === 409 && errorText(err) === 'operation already in progress: ' + op;
  }

  // Whether a failure is worth showing: not when the launcher has gone (the
  // dock says that) or the refusal was for the operation itself.
  function shouldShow(err, op) {
    return !state.launcherGone && !state.sessionMissing && !alreadyRunning(err, op);
  }

  function markFailed(message, op, withProgress, component) {
    var snap = state.snapshot;
    if (!snap) return;
    snap.busy = false;
    snap.busy_op = '';
    snap.last_error = message;
    snap.last_error_op = op;
    if (withProgress) {
      state.progress = {
        stage: 'error', component: component || '', percent: 0, message: message,
        bytes_downloaded: 0, total_bytes: 0, speed_mbps: 0
      };
    }
    render();
  }

  var pendingTimer = null;

  // This page asks for op: its controls lock and the dock shows op at once.
  function beginPending(op) {
    clearTimeout(pendingTimer);
    state.pendingOp = op;
    state.pendingStatusCount = state.statusCount;
    render();
  }

  // The request for op has been answered. An operation that goes on in the
  // background (the update) stays shown as begun until a status has come
  // since the request was sent: the status of its start is on its way, and
  // the state before it must not flash up in between.
  function endPending(op, waitForStatus) {
    if (state.pendingOp !== op) return;
    if (waitForStatus && state.statusCount === state.pendingStatusCount && !state.launcherGone) {
      clearTimeout(pendingTimer);
      pendingTimer = setTimeout(function () { endPending(op, false); }, PENDING_STATUS_MS);
      state.pendingWaitsForStatus = true;
      return;
    }
    clearTimeout(pendingTimer);
    state.pendingOp = '';
    state.pendingWaitsForStatus = false;
    render();
  }

  function runCheck() {
    state.launchNotice = '';
    state.bootCheck = false;
    beginPending('check');
    return apiJSON('/api/check', 'POST').then(function (snap) {
      snap.busy = false;
      snap.busy_op = '';
      state.pendingOp = '';
      applySnapshot(snap);
    }, function (err) {
      endPending('check', false);
      if (shouldShow(err, 'check')) markFailed(errorText(err), 'check', true);
    });
  }

  function runUpdate() {
    state.launchNotice = '';
    beginPending('update');
    return apiJSON('/api/update', 'POST').then(function () {
      endPending('update', true);
    }, function (err) {
      endPending('update', false);
      if (shouldShow(err, 'update')) markFailed(errorText(err), 'update', false);
    });
  }

  function runUpdateLauncher() {
    state.launchNotice = '';
    beginPending('update-launcher');
    return apiJSON('/api/update-launcher', 'POST').then(function (reply) {
      if (reply.restarting === true) {
        state.restarting = true;
        state.progress = {
          stage: 'restarting_launcher', component: 'launcher', percent: 100,
          bytes_downloaded: 0, total_bytes: 0, speed_mbps: 0
        };
      }
      endPending('update-launcher', false);
    }, function (err) {
      state.restarting = false;
      endPending('update-launcher', false);
      if (shouldShow(err, 'update-launcher')) markFailed(errorText(err), 'update-launcher', true, 'launcher');
    });
  }

  function runLaunch() {
    state.launchNotice = '';
    beginPending('launch');
    return apiJSON('/api/launch', 'POST').then(function () {
      state.launchNotice = t('statusLaunched');
      render();
      // A double click must not start the game twice: PLAY rests a moment.
      clearTimeout(pendingTimer);
      pendingTimer = setTimeout(function () { endPending('launch', false); }, LAUNCH_REST_MS);
    }, function (err) {
      endPending('launch', false);
      if (!state.snapshot || !shouldShow(err, 'launch')) return;
      state.snapshot.last_error = errorText(err);
      state.snapshot.last_error_op = 'launch';
      render();
    });
  }

  function setVerifyLine(text, cls) {
    el.modalVerifyStatus.className = cls ? 'verify-status mono ' + cls : 'verify-status mono';
    setText(el.modalVerifyStatus, text);
  }

  function showVerifyResult(result) {
    if (!result || typeof result !== 'object') return;
    if (result.valid === true) {
      setVerifyLine(t('verifyOk') + SEP + shortHash(result.local_sha256), 'ok');
    } else if (result.pck_exists === false) {
      setVerifyLine(result.error || t('verifyMissing'), 'err');
    } else {
      setVerifyLine(result.error || t('verifyFail'), 'err');
    }
  }

  function runVerify() {
    state.launchNotice = '';
    setVerifyLine(t('checkingShort'), '');
    beginPending('verify');
    return apiJSON('/api/verify', 'POST').then(function (result) {
      endPending('verify', false);
      showVerifyResult(result);
    }, function (err) {
      endPending('verify', false);
      if (state.snapshot) {
        state.snapshot.busy = false;
        state.snapshot.busy_op = '';
        render();
      }
      setVerifyLine(errorText(err), 'err');
    });
  }

  function handlePrimaryClick() {
    if (state.pendingOp || state.launcherGone || state.sessionMissing) return undefined;
    switch (primaryActionMode(state.snapshot && shownSnapshot(state.snapshot).snap)) {
      case 'update_launcher':
        return runUpdateLauncher();
      case 'play':
        return runLaunch();
      case 'update':
      case 'install':
        return runUpdate();
      case 'configure':
        return openSettings(el.btnPrimary);
      case 'check':
        return runCheck();
      default:
        return undefined;
    }
  }

  // ---- The launcher going away ----

  // Sends a heartbeat; resolves true when the launcher answered it. One that
  // finds nobody listening while the event stream is down too means the
  // launcher has gone.
  function probeLauncher() {
    var headers = {};
    headers[SESSION_HEADER] = state.session;
    var sent;
    try {
      sent = fetchRenewing('/api/heartbeat', { method: 'POST', headers: headers });
    } catch (e) {
      sent = Promise.reject(e);
    }
    return sent.then(function (res) {
      if (res.status === 401) loseSession();
      return true;
    }, function () {
      if (!state.streamOpen && !state.sessionMissing) launcherGone();
      return false;
    });
  }

  function launcherGone() {
    if (state.launcherGone) return;
    state.launcherGone = true;
    clearTimeout(pendingTimer);
    state.pendingOp = '';
    if (isSettingsOpen()) closeSettings();
    render();
  }

  // The event stream is back: the launcher was only out of reach.
  function launcherBack() {
    if (!state.launcherGone) return;
    state.launcherGone = false;
    render();
  }

  // ---- Settings dialog ----

  function isSettingsOpen() {
    return !el.settingsModal.hidden;
  }

  // What lies behind the dialog can be neither focused nor clicked while it is open.
  function setBackgroundInert(inert) {
    document.querySelectorAll('.topbar, .hero-space, .dock').forEach(function (node) {
      if (inert) node.setAttribute('inert', '');
      else node.removeAttribute('inert');
    });
  }

  function dialogFocusables() {
    return Array.prototype.filter.call(
      el.settingsModal.querySelectorAll('button, input'),
      function (node) { return !node.disabled && node.getClientRects().length > 0; });
  }

  // opener: the control to give the focus back to on close (the focused one
  // by default).
  function openSettings(opener) {
    var cfg = (state.snapshot && state.snapshot.config) || {};
    el.inpManifest.value = cfg.manifest_url || '';
    el.inpServer.value = cfg.server_host_override
      ? formatServerAddress(cfg.server_host_override, Number(cfg.server_port_override) || 0)
      : '';
    el.inpDir.value = cfg.install_dir || '';
    el.inpEngine.value = cfg.engine_override_path || '';
    var back = opener && opener.nodeType === 1 ? opener : document.activeElement;
    state.settingsOpener = back && back !== document.body ? back : null;
    el.settingsModal.hidden = false;
    setBackgroundInert(true);
    el.inpManifest.focus();
  }

  function closeSettings() {
    var focused = document.activeElement;
    el.settingsModal.hidden = true;
    setBackgroundInert(false);
    var opener = state.settingsOpener;
    state.settingsOpener = null;
    if (opener && opener.isConnected && !opener.disabled) opener.focus();
    // Focus must not stay on a field nobody sees: Enter would then go nowhere.
    if (document.activeElement === focused && focused && focused !== document.body &&
        el.settingsModal.contains(focused)) {
      focused.blur();
    }
  }

  // Tab and Shift+Tab go round the dialog's own controls.
  function trapTab(e) {
    var items = dialogFocusables();
    if (!items.length) return;
    var first = items[0];
    var last = items[items.length - 1];
    var inside = el.settingsModal.contains(document.activeElement);
    if (e.shiftKey && (document.activeElement === first || !inside)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (document.activeElement === last || !inside)) {
      e.preventDefault();
      first.focus();
    }
  }

  function saveSettings(event) {
    if (event) event.preventDefault();
    var server = parseServerInput(el.inpServer.value);
    var record = {
      manifest_url: el.inpManifest.value.trim(),
      install_dir: el.inpDir.value.trim(),
      locale: state.locale,
      server_host_override: server.host,
      server_port_override: server.port,
      engine_override_path: el.inpEngine.value.trim()
    };
    return apiJSON('/api/config', 'POST', record).then(function () {
      closeSettings();
      return runCheck();
    }, function (err) {
      if (state.launcherGone) return;
      setVerifyLine(t('statusErrorSettings') + SEP + errorText(err), 'err');
    });
  }

  // ---- Language ----

  function setLocale(locale) {
    if (locale !== 'tr' && locale !== 'en') return;
    state.locale = locale;
    render();
    var snap = state.snapshot;
    if (snap && snap.config && !state.sessionMissing && !state.launcherGone) {
      var cfg = {};
      Object.keys(snap.config).forEach(function (k) { cfg[k] = snap.config[k]; });
      cfg.locale = locale;
      apiJSON('/api/config', 'POST', cfg).catch(function () {});
    }
  }

  // ---- Wiring ----

  function bindEvents() {
    el.btnLangTr.addEventListener('click', function () { setLocale('tr'); });
    el.btnLangEn.addEventListener('click', function () { setLocale('en'); });
    el.btnRefresh.addEventListener('click', function () { runCheck(); });
    el.btnSettings.addEventListener('click', function () { openSettings(el.btnSettings); });
    el.btnCloseSettings.addEventListener('click', closeSettings);
    el.btnCancelSettings.addEventListener('click', closeSettings);
    el.settingsForm.addEventListener('submit', saveSettings);
    el.btnVerifyModal.addEventListener('click', function () { runVerify(); });
    el.btnPrimary.addEventListener('click', function () { handlePrimaryClick(); });
    el.btnErrorDetails.addEventListener('click', function () {
      state.detailsOpen = !state.detailsOpen;
      render();
    });

    // Only a click that both starts and ends on the dimmed backdrop closes the
    // dialog, so a text selection dragged out of a field does not.
    var pressedOnBackdrop = false;
    el.settingsModal.addEventListener('mousedown', function (e) {
      pressedOnBackdrop = e.target === el.settingsModal;
    });
    el.settingsModal.addEventListener('click', function (e) {
      if (e.target === el.settingsModal && pressedOnBackdrop) closeSettings();
      pressedOnBackdrop = false;
    });

    // Focus that lands behind the open dialog is brought back into it.
    document.addEventListener('focusin', function (e) {
      if (isSettingsOpen() && !el.settingsModal.contains(e.target)) {
        var items = dialogFocusables();
        if (items.length) items[0].focus();
      }
    });

    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape') {
        if (isSettingsOpen()) {
          e.preventDefault();
          closeSettings();
        } else if (state.detailsOpen) {
          e.preventDefault();
          state.detailsOpen = false;
          render();
        }
        return;
      }
      if (e.key === 'Tab' && isSettingsOpen()) {
        trapTab(e);
        return;
      }
      if (e.key !== 'Enter' || isSettingsOpen() || el.btnPrimary.disabled) return;
      var focused = document.activeElement;
      var tag = focused && focused.tagName;
      if (tag === 'BUTTON' || tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return;
      e.preventDefault();
      handlePrimaryClick();
    });
  }

  // One heartbeat; apart from telling whether the launcher is there (see
  // probeLauncher), its reply is ignored.
  function sendHeartbeat() {
    probeLauncher();
  }

  function parseEventData(event) {
    try {
      return JSON.parse(event.data);
    } catch (e) {
      return undefined;
    }
  }

  function openEventStream() {
    if (typeof EventSource === 'undefined') return;
    // An event stream cannot send headers: the token goes in its query.
    var source = new EventSource('/api/events?session=' + encodeURIComponent(state.session));
    eventSource = source;
    source.addEventListener('open', function () {
      state.streamOpen = true;
      launcherBack();
    });
    // The browser tries again by itself; a heartbeat sent now tells at once
    // whether anybody is still there.
    source.addEventListener('error', function () {
      if (!state.streamOpen) return;
      state.streamOpen = false;
      sendHeartbeat();
    });
    source.addEventListener('status', function (e) {
      var data = parseEventData(e);
      if (data && typeof data === 'object') {
        applySnapshot(data);
        if (state.pendingWaitsForStatus) endPending(state.pendingOp, false);
      }
    });
    source.addEventListener('progress', function (e) {
      var data = parseEventData(e);
      if (data && typeof data === 'object') {
        state.progress = data;
        render();
      }
    });
    source.addEventListener('verify', function (e) {
      var data = parseEventData(e);
      if (data && typeof data === 'object') showVerifyResult(data);
    });
  }

  function boot() {
    lookUpElements();
    bindEvents();
    // The launcher serves the page marked with the player's language.
    var served = document.documentElement.lang;
    if (served === 'tr' || served === 'en') state.locale = served;
    state.session = takeSession();
    if (!state.session) {
      state.sessionMissing = true;
      render();
      return;
    }
    render();
    sendHeartbeat();
    heartbeatTimer = setInterval(sendHeartbeat, HEARTBEAT_MS);
    openEventStream();
    apiJSON('/api/status').then(function (snap) {
      var check = !!(snap.config && snap.config.manifest_url);
      if (!check) state.bootCheck = false;
      applySnapshot(snap);
      if (check) return runCheck();
      return undefined;
    }).catch(function () {
      state.bootCheck = false;
      render();
    });
  }

  // Under node the pure parts are handed to the unit tests instead of booting.
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = {
      I18N: I18N,
      t: t,
      formatMB: formatMB,
      formatSpeed: formatSpeed,
      shortHash: shortHash,
      parseServerInput: parseServerInput,
      formatServerAddress: formatServerAddress,
      primaryActionMode: primaryActionMode,
      busyStatus: busyStatus,
      forwardBar: forwardBar,
      errorHeading: errorHeading,
      busySubline: busySubline,
      firstNotesLine: firstNotesLine
    };
    return;
  }

  boot();
})();
