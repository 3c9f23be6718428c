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
  var SEP = ' · ';
  var DIAG_SEP = '  ·  ';

  var I18N = {
    tr: {
      refreshTitle: 'Güncellemeleri kontrol et',
      settingsTitle: 'AYARLAR',
      closeTitle: 'Kapat',
      cfgManifest: 'MANIFEST URL',
      cfgServer: 'SUNUCU ADRESİ (İSTEĞE BAĞLI)',
      cfgDir: 'KURULUM KLASÖRÜ',
      cfgEngine: 'MOTOR İKİLİ DOSYA YOLU (İSTEĞE BAĞLI)',
      verifyFiles: 'DOSYALARI DOĞRULA',
      cancel: 'İPTAL',
      save: 'KAYDET',
      statusReady: 'Oynamaya hazır',
      statusUpdateReady: 'Güncelleme hazır',
      statusInstallReady: 'Kuruluma hazır',
      statusUnconfigured: 'Başlamak için Ayarlar\'dan manifest adresi girin',
      statusChecking: 'Güncellemeler kontrol ediliyor...',
      statusDownloadingEngine: 'Motor indiriliyor',
      statusDownloadingPck: 'İndiriliyor',
      statusVerifying: 'Dosyalar doğrulanıyor...',
      statusInstalling: 'Kuruluyor...',
      statusLaunched: 'Oyun başlatıldı',
      statusError: 'Güncelleme kontrolü başarısız',
      statusLauncherUpdate: 'Başlatıcı güncellemesi hazır',
      statusDownloadingLauncher: 'Başlatıcı indiriliyor',
      statusVerifyingLauncher: 'Başlatıcı doğrulanıyor...',
      statusRestartingLauncher: 'Başlatıcı yeniden başlatılıyor...',
      btnPlay: 'OYNA',
      btnUpdate: 'GÜNCELLE',
      btnUpdateLauncher: 'BAŞLATICIYI GÜNCELLE',
      btnInstall: 'KUR',
      btnWorking: 'İŞLENİYOR',
      btnConfigure: 'AYARLAR',
      verifyOk: 'Doğrulandı',
      verifyFail: 'Dosya uyuşmazlığı',
      verifyMissing: 'Paket bulunamadı',
      checkingShort: 'Doğrulanıyor...',
      notInstalled: 'Yüklü değil',
      sessionMissing: 'Bu sayfa başlatıcıdan açılmalı',
      sessionMissingHint: 'Başlatıcının yazdığı adres yalnızca bir kez açılır: onun açtığı pencereyi kullanın ya da başlatıcıyı yeniden başlatın',
      btnLocked: 'KİLİTLİ',
      statusStarting: 'Kontrol ediliyor...',
      statusErrorUpdate: 'Güncelleme başarısız',
      statusErrorInstall: 'Kurulum başarısız',
      statusErrorLauncher: 'Başlatıcı güncellemesi başarısız',
      statusErrorVerify: 'Dosya doğrulaması başarısız',
      statusReleaseOutOfDate: 'Sürüm bilgileri güncel değil',
      statusErrorLaunch: 'Oyun başlatılamadı',
      statusErrorSettings: 'Ayarlar kaydedilemedi',
      statusErrorOther: 'İşlem başarısız',
      errorDetails: 'Ayrıntılar',
      errorUnreachable: 'Başlatıcıya ulaşılamadı',
      statusLauncherClosed: 'Başlatıcı kapandı',
      launcherClosedHint: 'Güncellemek ya da oynamak için başlatıcıyı yeniden açın; bu pencere kapatılabilir',
      restartingHint: 'Yeni sürüm başlıyor; ardından bu sayfa kapatılabilir',
      statusLauncherRestarted: 'Başlatıcı güncellendi',
      restartedHint: 'Yeni sürüm çalışıyor: kendi penceresinde ya da başlatıcının yazdığı yeni adreste; bu sayfa kapatılabilir',
      btnClosed: 'KAPALI',
      cfgLimit: 'HIZ SINIRI (MB/s)',
      limitPlaceholder: 'sınırsız',
      limitInvalid: 'Hız sınırı MB/s cinsinden bir sayı olmalı (sınırsız için boş bırakın)',
      btnPause: 'Duraklat',
      btnResume: 'DEVAM ET',
      cancelDownload: 'İndirmeyi iptal et',
      btnRepair: 'ONAR',
      btnRetry: 'YENİDEN DENE',
      statusPaused: 'Duraklatıldı',
      pausedHint: 'İnenler saklanıyor; DEVAM ET kaldığı yerden sürdürür',
      cancelledHint: 'İndirme iptal edildi; inenler bir sonraki güncelleme için saklandı',
      statusUpdateTo: 'Güncelleme {version}',
      statusRepair: 'Onarım gerekli',
      repairHint: 'Yüklü dosyalar kayıtlı hâllerinden farklı; ONAR yalnızca bozuk parçaları indirir',
      sizeToDownload: '{size} indirilecek',
      sizeUpTo: 'en çok {size} indirilecek',
      timeLeft: '{time} kaldı',
      unitSeconds: '{n} sn',
      unitMinutes: '{n} dk',
      unitHours: '{h} sa',
      unitHoursMinutes: '{h} sa {m} dk',
      statusOffline: 'Çevrimdışı',
      offlinePlayable: 'yüklü oyun oynanabilir',
      versionInstalledOffered: 'Yüklü {installed}, sunulan {offered}',
      errOffline: 'Güncelleme sunucusuna ulaşılamıyor. Bağlantınızı denetleyip yeniden deneyin.',
      errServer: 'Güncelleme sunucusu bir hatayla yanıt verdi. Biraz sonra yeniden deneyin.',
      errRefused: 'Sürüm reddedildi: imzası, tarihi ya da sürüm sırası güvenilir değil. Hiçbir şey kurulmadı; düzeltilmiş bir sürümü bekleyin.',
      errDiskSpace: 'Disk alanı yetmiyor. Yer açıp yeniden deneyin.',
      errDiskSpaceFigures: 'Disk alanı yetmiyor: {needed} gerekli, {free} boş. Yer açıp yeniden deneyin.',
      errPermission: 'Kurulum klasörüne yazma izni yok. Ayarlar\'dan başka bir klasör seçin ya da izinleri düzeltin.',
      errDamaged: 'İndirilen bir dosya bozuk geldi. Yeniden deneyin; yalnızca eksik kısım indirilir.',
      errDamagedInstalled: 'Yüklü dosyalar bozulmuş. ONAR yalnızca bozuk parçaları indirir.',
      errStale: 'Sunucunun sürüm bilgilerinin süresi dolmuş; eski bir sürüm sunuyor olabilir. Biraz sonra yeniden deneyin.',
      errPackMissing: 'Oyun paketi bulunamadı. KUR onu yeniden indirir.',
      errLaunch: 'Oyun, dosyalarından başlatılamadı. Ayarlar\'da DOSYALARI DOĞRULA\'yı deneyin ya da motor yolunu denetleyin.',
      errOther: 'Bir şeyler ters gitti; ne olduğu Ayrıntılar\'da yazıyor. Yeniden deneyin.',
      retryingIn: 'Bağlantı sorunu; {n}/{m}. deneme {s} sn sonra',
      reusingLocal: '{reused} yerelden kullanılıyor, {fetched} indiriliyor',
      progressLabel: 'İlerleme',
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
      sessionMissingHint: 'The address the launcher prints opens once only: use the window it opened, or start the launcher again',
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
      restartingHint: 'The new version is starting; this page can be closed then',
      statusLauncherRestarted: 'Launcher updated',
      restartedHint: 'The new version runs in a window of its own or at the new address the launcher printed; this page can be closed',
      btnClosed: 'CLOSED',
      cfgLimit: 'SPEED LIMIT (MB/s)',
      limitPlaceholder: 'unlimited',
      limitInvalid: 'The speed limit must be a number of MB/s (leave it empty for none)',
      btnPause: 'Pause',
      btnResume: 'RESUME',
      cancelDownload: 'Cancel the download',
      btnRepair: 'REPAIR',
      btnRetry: 'RETRY',
      statusPaused: 'Paused',
      pausedHint: 'What arrived is kept; RESUME goes on from there',
      cancelledHint: 'Download cancelled; what arrived is kept for the next update',
      statusUpdateTo: 'Update {version}',
      statusRepair: 'Repair needed',
      repairHint: 'Installed files differ from what was installed; REPAIR fetches only the damaged parts',
      sizeToDownload: '{size} to download',
      sizeUpTo: 'up to {size} to download',
      timeLeft: '{time} left',
      unitSeconds: '{n} s',
      unitMinutes: '{n} min',
      unitHours: '{h} h',
      unitHoursMinutes: '{h} h {m} min',
      statusOffline: 'Offline',
      offlinePlayable: 'the installed game can be played',
      versionInstalledOffered: 'Installed {installed}, offered {offered}',
      errOffline: 'The release server cannot be reached. Check your connection and try again.',
      errServer: 'The release server answered with an error. Try again a little later.',
      errRefused: 'The release was refused: its signature, date or version order cannot be trusted. Nothing was installed; wait for a corrected release.',
      errDiskSpace: 'There is not enough disk space. Free some space and try again.',
      errDiskSpaceFigures: 'There is not enough disk space: {needed} needed, {free} free. Free some space and try again.',
      errPermission: 'The launcher may not write to the install folder. Choose another folder in Settings or fix its permissions.',
      errDamaged: 'A downloaded file arrived damaged. Try again; only what is missing is fetched.',
      errDamagedInstalled: 'Installed files are damaged. REPAIR fetches only the damaged parts.',
      errStale: 'The server\'s release information has expired, so it may be serving an old release. Try again later.',
      errPackMissing: 'The game pack is missing. INSTALL fetches it again.',
      errLaunch: 'The game could not be started from its files. Try VERIFY FILES in Settings, or check the engine path there.',
      errOther: 'Something went wrong; Details say what. Try again.',
      retryingIn: 'Connection trouble; try {n} of {m} in {s} s',
      reusingLocal: 'Reusing {reused} already here, fetching {fetched}',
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
    // A settings save is on its way.
    saving: false,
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
    // A pause, resume or cancel asked for and not yet answered.
    controlPending: false,
    // The operation this page asked to cancel: its end is no failure.
    cancelAsked: '',
    // The settings dialog's line: null, {kind: 'checking'}, {kind: 'verify',
    // result} or {kind: 'failed', lead: key, message}. Drawn at every render,
    // so it follows the language.
    dialogLine: null,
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

  // Text for key with its {name} places filled from values.
  function tf(key, values, locale) {
    return t(key, locale).replace(/\{(\w+)\}/g, function (m, name) {
      return hasOwn(values, name) ? String(values[name]) : m;
    });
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

  // The size a download will move: KB below one MiB (a repair of a few
  // blocks), else as formatMB.
  function formatSize(bytes) {
    var n = Number(bytes);
    if (!(n > 0)) return '0 MB';
    if (n < MIB) return Math.ceil(n / 1024) + ' KB';
    return formatMB(n);
  }

  // Time left, from whole seconds: "45 s", "2 min", "1 h 5 min" and the
  // Turkish forms; empty when unknown.
  function formatTimeLeft(seconds, locale) {
    var n = Number(seconds);
    if (!isFinite(n) || n < 0 || seconds === null || seconds === undefined || seconds === '') return '';
    n = Math.round(n);
    var time;
    if (n < 60) {
      time = tf('unitSeconds', { n: n }, locale);
    } else if (n < 3600) {
      time = tf('unitMinutes', { n: Math.min(59, Math.max(1, Math.round(n / 60))) }, locale);
    } else {
      var h = Math.floor(n / 3600);
      var m = Math.round((n - h * 3600) / 60);
      if (m === 60) {
        h += 1;
        m = 0;
      }
      time = m ? tf('unitHoursMinutes', { h: h, m: m }, locale) : tf('unitHours', { h: h }, locale);
    }
    return tf('timeLeft', { time: time }, locale);
  }

  // Highest speed limit the launcher takes, in KiB/s.
  var MAX_LIMIT_KIB = 10000000;

  // The speed-limit field (MB/s as the page shows speeds, a decimal point or
  // comma) as KiB/s: empty or 0 is no limit (0). Returns null for a text
  // that is not such a number or lies above the launcher's highest limit.
  function parseLimitInput(text) {
    var s = String(text === undefined || text === null ? '' : text).trim().replace(',', '.');
    if (s === '') return 0;
    if (!/^(\d+(\.\d*)?|\.\d+)$/.test(s)) return null;
    var kib = Math.round(parseFloat(s) * 1024);
    if (kib === 0 && parseFloat(s) > 0) kib = 1;
    return kib > MAX_LIMIT_KIB ? null : kib;
  }

  // KiB/s as the field shows it: MB/s with up to four decimals (so that it
  // reads back as the same KiB), empty for no limit.
  function formatLimit(kib) {
    var n = Number(kib);
    if (!(n > 0)) return '';
    return String(Number((n / 1024).toFixed(4)));
  }

  function shortHash(hash) {
    if (!hash) return '—';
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

  // The installed pack is there but is no longer what was installed (its
  // digest differs from the recorded one), or a verification found it
  // damaged: an update mends it.
  function needsRepair(snap) {
    if (snap.pck_exists !== true) return false;
    var recorded = snap.local_state && snap.local_state.pck_sha256;
    if (recorded && snap.local_pck_sha256 && recorded !== snap.local_pck_sha256) return true;
    return snap.last_error_op === 'verify' && !!snap.last_error &&
      (snap.last_error_class === 'damaged' || snap.last_error_class === undefined);
  }

  // The installed game can be started: its pack and engine are there and the
  // pack is what was installed.
  function playable(snap) {
    return snap.pck_exists === true && snap.executable_exists !== false && !needsRepair(snap);
  }

  // The last check failed for want of a network, or found the signed
  // release information expired (the host may serve an old release): no
  // failure of the player's installation, which stays playable.
  function offlineCheck(snap) {
    return !!snap.last_error && snap.last_error_op === 'check' &&
      (snap.last_error_class === 'offline' || snap.last_error_class === 'stale');
  }

  // What the game needs, leaving any launcher update aside.
  function gameMode(snap) {
    var cfg = snap.config;
    if (!cfg || !cfg.manifest_url) {
      return snap.pck_exists === true && snap.executable_exists === true ? 'play' : 'configure';
    }
    if (needsRepair(snap)) return 'repair';
    if (offlineCheck(snap)) return playable(snap) ? 'play' : 'retry';
    var check = snap.check;
    if (check && check.update_available === true) return snap.pck_exists === true ? 'update' : 'install';
    // A check from before the pack went missing does not make it playable.
    if (check && check.up_to_date === true) return snap.pck_exists === true ? 'play' : 'install';
    if (snap.pck_exists === true) return 'play';
    return 'install';
  }

  // A launcher update on offer that has not just failed is the primary
  // action; one that failed (or cannot be reached) gives way to what the game
  // needs, so an installed game can always be played.
  function launcherUpdateFirst(snap) {
    return snap.launcher_update_available === true && snap.last_error_op !== 'update-launcher' && !offlineCheck(snap);
  }

  // The one action the primary button offers for a snapshot (the current one
  // by default; null means none has arrived yet).
  function primaryActionMode(snapshot, restarting) {
    var snap = snapshot === undefined ? state.snapshot : snapshot;
    var isRestarting = restarting === undefined ? state.restarting : restarting;
    if (isRestarting) return 'busy';
    if (!snap) return 'check';
    if (snap.busy === true) return snap.paused === true ? 'resume' : 'busy';
    // The launcher has installed its new build and is about to restart.
    if (snap.progress && snap.progress.stage === 'restarting_launcher') return 'busy';
    if (launcherUpdateFirst(snap)) return 'update_launcher';
    return gameMode(snap);
  }

  // The action offered beside the primary one ('' for none): PLAY beside a
  // launcher update, the launcher update again beside what the game needs
  // after it failed, and a new check beside PLAY while offline.
  function sideActionMode(snap, mode) {
    if (!snap || snap.busy === true || mode === 'busy' || mode === 'check') return '';
    if (mode === 'update_launcher') return gameMode(snap) === 'play' ? 'play' : '';
    if (offlineCheck(snap)) return mode === 'play' ? 'retry' : '';
    if (snap.launcher_update_available === true) return 'update_launcher';
    return '';
  }

  // Which of pause and cancel a running operation offers: an update or a
  // launcher update can be paused while it fetches, and cancelled while it
  // checks, fetches or is paused (not in its last steps, which are short and
  // leave nothing to keep).
  function transferControls(snap, progress) {
    var none = { pause: false, cancel: false };
    if (!snap || snap.busy !== true || (snap.busy_op !== 'update' && snap.busy_op !== 'update-launcher')) return none;
    // A launcher that can pause says whether it is paused in every status.
    if (typeof snap.paused !== 'boolean') return none;
    if (snap.paused === true) return { pause: false, cancel: true };
    var stage = progress && progress.stage;
    var moving = stage === 'downloading' || stage === 'downloading_launcher';
    return { pause: moving, cancel: moving || stage === 'checking' };
  }

  function firstNotesLine(snap) {
    var notes = snap && snap.manifest && snap.manifest.notes;
    if (typeof notes !== 'string') return '';
    var s = notes.trim();
    var lf = s.indexOf('\n');
    if (lf !== -1) s = s.slice(0, lf);
    return s.trim();
  }

  // The version pill: what is installed, and where an update offers another
  // version, that one after an arrow; without an installed game, what would
  // be installed.
  function versionText(snap) {
    var pair = versionPair(snap);
    if (pair) return 'v' + pair.installed + ' → v' + pair.offered;
    var installed = snap.pck_exists === true && snap.local_state && snap.local_state.version;
    var offered = snap.manifest && snap.manifest.version;
    var v = installed || offered || (snap.local_state && snap.local_state.version);
    return v ? 'v' + v : 'v—';
  }

  // The installed version and the one an update offers instead, or null when
  // no update offers another version.
  function versionPair(snap) {
    var installed = snap.pck_exists === true && snap.local_state && snap.local_state.version;
    var offered = snap.manifest && snap.manifest.version;
    if (installed && offered && installed !== offered && snap.check && snap.check.update_available === true) {
      return { installed: installed, offered: offered };
    }
    return null;
  }

  // The pill's tooltip: the same in words.
  function versionTitle(snap, locale) {
    var pair = versionPair(snap);
    return pair ? tf('versionInstalledOffered', pair, locale) : '';
  }

  function diagnosticsText(snap) {
    var server = '—';
    if (snap.server_host) {
      server = formatServerAddress(snap.server_host, Number(snap.server_port) || DEFAULT_GAME_PORT);
    }
    return [
      'Launcher v' + (snap.launcher_version || 'dev'),
      'SHA-256: ' + (snap.local_pck_sha256 ? shortHash(snap.local_pck_sha256) : t('notInstalled')),
      snap.platform || '—',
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

  // A download's line: label, the bytes so far of the total, the speed and
  // the time left. Counters the launcher does not know yet (a total of 0)
  // are left out rather than shown as "0 MB / 0 MB"; a paused download has
  // no speed.
  function downloadLine(label, progress, paused) {
    var parts = [label];
    if (Number(progress.total_bytes) > 0) {
      parts.push(formatMB(progress.bytes_downloaded) + ' / ' + formatMB(progress.total_bytes));
    } else if (Number(progress.bytes_downloaded) > 0) {
      parts.push(formatMB(progress.bytes_downloaded));
    }
    if (paused) return parts.join(SEP);
    if (parts.length > 1 || Number(progress.speed_mbps) > 0) parts.push(formatSpeed(progress.speed_mbps));
    var left = formatTimeLeft(progress.eta_seconds);
    if (left && parts.length > 1) parts.push(left);
    return parts.join(SEP);
  }

  // Whether a record comes after the last byte of its operation's downloads:
  // its total is unknown, or all of it has arrived. Verifying or installing
  // the engine, with the pack still to come, is not.
  function afterLastDownload(p) {
    var total = Number(p.total_bytes);
    return !(total > 0) || Number(p.bytes_downloaded) >= total;
  }

  // Where the bar of an update (of the game or the launcher) stands: its
  // check takes the first 18 %, its downloads the stretch up to 96,
  // verifying and installing the rest.
  var CHECK_SHARE = 18;
  var DOWNLOAD_END = 96;
  function downloadShare(percent) {
    var p = Math.min(100, Math.max(0, percent));
    return CHECK_SHARE + (p * (DOWNLOAD_END - CHECK_SHARE)) / 100;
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
        return { text: t('statusChecking'), heading: t('statusChecking'), percent: CHECK_SHARE };
      case 'downloading_launcher':
        label = t('statusDownloadingLauncher');
        return { text: downloadLine(label, p), heading: label, percent: downloadShare(percent) };
      case 'verifying_launcher':
        return { text: t('statusVerifyingLauncher'), heading: t('statusVerifyingLauncher'), percent: Math.max(percent, DOWNLOAD_END) };
      case 'downloading':
        label = t(p.component === 'engine' ? 'statusDownloadingEngine' : 'statusDownloadingPck');
        return { text: downloadLine(label, p), heading: label, percent: downloadShare(percent) };
      case 'paused':
        label = t('statusPaused');
        return { text: downloadLine(label, p, true), heading: label, percent: downloadShare(percent) };
      case 'verifying':
        return {
          text: t('statusVerifying'), heading: t('statusVerifying'),
          percent: afterLastDownload(p) ? Math.max(percent, DOWNLOAD_END) : downloadShare(percent)
        };
      case 'installing':
        return { text: t('statusInstalling'), heading: t('statusInstalling'), percent: afterLastDownload(p) ? 99 : downloadShare(percent) };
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

  // The plain sentence that leads a failure: what happened and what to do,
  // by the class the launcher gives it; empty without a class (the
  // launcher's own text is then all there is).
  function errorSentence(snap, locale) {
    switch (snap && snap.last_error ? snap.last_error_class : undefined) {
      case 'offline':
        return t('errOffline', locale);
      case 'server':
        return t('errServer', locale);
      case 'refused':
        return t('errRefused', locale);
      case 'stale':
        return t('errStale', locale);
      case 'disk_space':
        if (Number(snap.last_error_needed_bytes) > 0 && snap.last_error_free_bytes !== undefined) {
          return tf('errDiskSpaceFigures', {
            needed: formatMB(snap.last_error_needed_bytes), free: formatMB(snap.last_error_free_bytes)
          }, locale);
        }
        return t('errDiskSpace', locale);
      case 'permission':
        return t('errPermission', locale);
      case 'damaged':
        if (snap.last_error_op !== 'verify') return t('errDamaged', locale);
        return t(snap.pck_exists === false ? 'errPackMissing' : 'errDamagedInstalled', locale);
      case undefined:
      case null:
      case '':
        return '';
      default:
        return t(snap.last_error_op === 'launch' ? 'errLaunch' : 'errOther', locale);
    }
  }

  // The launcher's progress messages (English, as sent) said in the page's
  // language: a retry (its reason kept as the raw text for Details), the
  // blocks a download reuses; anything else as sent, marked English.
  var RETRY_MESSAGE = /^retry (\d+) of (\d+) in ([0-9.]+) s after: ([\s\S]*)$/;
  var REUSE_MESSAGE = /^reusing ([0-9.]+ MB) of local data, fetching ([0-9.]+ MB)(?: in \d+ ranges?)?$/;
  function progressMessage(message, locale) {
    var text = String(message);
    var m = RETRY_MESSAGE.exec(text);
    if (m) return { text: tf('retryingIn', { n: m[1], m: m[2], s: m[3] }, locale), lang: '', raw: m[4] };
    m = REUSE_MESSAGE.exec(text);
    if (m) return { text: tf('reusingLocal', { reused: m[1], fetched: m[2] }, locale), lang: '', raw: '' };
    return { text: text, lang: 'en', raw: '' };
  }

  // The progress record an operation starts with, shown while this page's
  // request for it has not been answered.
  function startRecord(op) {
    var p = idleProgress();
    // A launcher update, too, checks first.
    if (op === 'check' || op === 'update' || op === 'update-launcher') p.stage = 'checking';
    if (op === 'update-launcher') p.component = 'launcher';
    if (op === 'verify') p.stage = 'verifying';
    return p;
  }

  // The sub-line while busy: what a download reuses or that it retries (the
  // launcher's own text, as sent), else the first line of the notes.
  function busySubline(progress, notes, locale) {
    var p = progress || {};
    if (p.message && /^downloading/.test(String(p.stage))) return progressMessage(p.message, locale);
    if (p.stage === 'paused') return { text: t('pausedHint', locale), lang: '', raw: '' };
    return { text: notes, lang: '', raw: '' };
  }

  // The status line of an update or install on offer: the version offered
  // and the bytes it will move (at most that many when the launcher can only
  // bound them), or the size of what it fetches when the launcher gives no
  // such figure.
  function offerLine(heading, snap) {
    var parts = [heading];
    var check = snap.check || {};
    var estimate = snap.download_bytes_estimate !== undefined ? snap.download_bytes_estimate : check.download_bytes_estimate;
    var bound = snap.download_bytes_estimate !== undefined
      ? snap.download_bytes_estimate_upper_bound === true
      : check.download_bytes_estimate_upper_bound === true;
    if (Number(estimate) > 0) {
      parts.push(tf(bound ? 'sizeUpTo' : 'sizeToDownload', { size: formatSize(estimate) }));
    } else if (Number(check.total_download_bytes) > 0) {
      parts.push(formatMB(check.total_download_bytes));
    }
    return parts.join(SEP);
  }

  // Everything the dock shows for the current state, without touching the
  // page. `sub` is the sub-line, `subLang` its language when it is the
  // launcher's own English text, `raw` the launcher's text that Details
  // opens in full.
  function dockView(snap, progress, mode) {
    var notes = firstNotesLine(snap);
    var heading;
    if (state.restarting || (progress && progress.stage === 'restarting_launcher')) {
      return {
        dot: 'warn', bar: 'active', percent: 100, status: t('statusRestartingLauncher'),
        sub: t('restartingHint'), error: false, alert: true
      };
    }
    if (snap.busy === true) {
      var b = busyStatus(progress);
      var line = busySubline(progress, notes);
      return {
        dot: 'warn', bar: 'active', percent: b.percent, status: b.text, heading: b.heading, sub: line.text,
        subLang: line.lang, raw: line.raw, error: false, op: snap.busy_op || 'operation'
      };
    }
    if (offlineCheck(snap)) {
      var canPlay = mode === 'play';
      heading = t(snap.last_error_class === 'stale' ? 'statusReleaseOutOfDate' : 'statusOffline');
      return {
        dot: 'warn', bar: canPlay ? 'ready' : 'active', percent: canPlay ? 100 : 0,
        status: canPlay ? heading + SEP + t('offlinePlayable') : heading,
        sub: errorSentence(snap), raw: String(snap.last_error), error: false, alert: true
      };
    }
    if (snap.last_error) {
      var sentence = errorSentence(snap);
      return {
        dot: 'err', bar: 'error', percent: progressPercent(progress), status: errorHeading(snap),
        sub: sentence || String(snap.last_error), subLang: sentence ? '' : 'en', raw: String(snap.last_error),
        error: true
      };
    }
    if (state.launchNotice) {
      return { dot: 'ok', bar: 'ready', percent: 100, status: state.launchNotice, sub: notes, error: false };
    }
    if (mode === 'update_launcher') {
      var parts = [t('statusLauncherUpdate')];
      if (snap.launcher_remote_version) parts.push('v' + snap.launcher_remote_version);
      if (Number(snap.launcher_download_bytes) > 0) parts.push(formatMB(snap.launcher_download_bytes));
      return { dot: 'warn', bar: 'active', percent: 0, status: parts.join(SEP), sub: notes, error: false };
    }
    if (mode === 'play') {
      return { dot: 'ok', bar: 'ready', percent: 100, status: t('statusReady'), sub: notes, error: false };
    }
    var cancelled = progress && progress.stage === 'cancelled';
    if (mode === 'repair') {
      return {
        dot: 'warn', bar: 'active', percent: 0, status: offerLine(t('statusRepair'), snap),
        sub: cancelled ? t('cancelledHint') : t('repairHint'), error: false
      };
    }
    if (mode === 'update' || mode === 'install') {
      var version = snap.manifest && snap.manifest.version;
      heading = mode === 'install' ? t('statusInstallReady')
        : version ? tf('statusUpdateTo', { version: version }) : t('statusUpdateReady');
      return {
        dot: 'warn', bar: 'active', percent: 0, status: offerLine(heading, snap),
        sub: cancelled ? t('cancelledHint') : notes, error: false
      };
    }
    return { dot: '', bar: 'active', percent: 0, status: t('statusUnconfigured'), sub: '', error: false };
  }

  var PRIMARY_LABELS = {
    busy: 'btnWorking',
    resume: 'btnResume',
    update_launcher: 'btnUpdateLauncher',
    play: 'btnPlay',
    update: 'btnUpdate',
    install: 'btnInstall',
    repair: 'btnRepair',
    retry: 'btnRetry'
  };

  function primaryLabel(mode) {
    return t(hasOwn(PRIMARY_LABELS, mode) ? PRIMARY_LABELS[mode] : 'btnConfigure');
  }

  // What the page shows for a snapshot and a progress record, in a
  // language: the modes, the labels and the dock (for the unit tests; the
  // page itself draws the same through render).
  function pageView(snap, progress, locale) {
    var saved = state.locale;
    if (locale) state.locale = locale;
    try {
      var mode = primaryActionMode(snap, false);
      var side = sideActionMode(snap, mode);
      return {
        mode: mode, label: primaryLabel(mode), side: side, sideLabel: side ? primaryLabel(side) : '',
        controls: transferControls(snap, progress), pill: versionText(snap), dock: dockView(snap, progress, mode)
      };
    } finally {
      state.locale = saved;
    }
  }

  // ---- Page ----

  var ELEMENT_IDS = [
    'btn-lang-tr', 'btn-lang-en', 'btn-refresh', 'btn-settings', 'dock-version', 'dock-dot',
    'dock-status', 'progress-track', 'progress-fill', 'dock-subline', 'btn-primary',
    'btn-primary-label', 'settings-modal', 'settings-form', 'btn-close-settings',
    'btn-cancel-settings', 'btn-save-settings', 'btn-verify-modal', 'modal-verify-status',
    'diag-summary', 'inp-manifest', 'inp-server', 'inp-dir', 'inp-engine', 'lang-switch',
    'dock-announce', 'btn-error-details', 'error-details', 'dock-side', 'btn-pause', 'btn-cancel-op', 'btn-side',
    'inp-limit'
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

  // A button named by its tooltip alone is named for assistive technology too.
  function setButtonName(button, text) {
    button.title = text;
    button.setAttribute('aria-label', text);
  }

  // The page's fixed texts: the element, the key of its text, and where the
  // text goes ('text' its content, 'name' its tooltip and accessible name,
  // else the attribute named). index.html carries their Turkish forms as its
  // defaults, so the page reads right before this script has run.
  var STATIC_TEXTS = [
    { id: 'lang-switch', key: 'langGroup', to: 'aria-label' },
    { id: 'btn-refresh', key: 'refreshTitle', to: 'name' },
    { id: 'btn-settings', key: 'settingsTitle', to: 'name' },
    { id: 'btn-close-settings', key: 'closeTitle', to: 'name' },
    { id: 'progress-track', key: 'progressLabel', to: 'aria-label' },
    { id: 'btn-error-details', key: 'errorDetails', to: 'text' },
    { id: 'lbl-settings-title', key: 'settingsTitle', to: 'text' },
    { id: 'lbl-cfg-manifest', key: 'cfgManifest', to: 'text' },
    { id: 'lbl-cfg-server', key: 'cfgServer', to: 'text' },
    { id: 'lbl-cfg-dir', key: 'cfgDir', to: 'text' },
    { id: 'lbl-cfg-engine', key: 'cfgEngine', to: 'text' },
    { id: 'lbl-cfg-limit', key: 'cfgLimit', to: 'text' },
    { id: 'inp-limit', key: 'limitPlaceholder', to: 'placeholder' },
    { id: 'btn-pause', key: 'btnPause', to: 'name' },
    { id: 'btn-cancel-op', key: 'cancelDownload', to: 'name' },
    { id: 'btn-verify-modal', key: 'verifyFiles', to: 'text' },
    { id: 'btn-cancel-settings', key: 'cancel', to: 'text' },
    { id: 'btn-save-settings', key: 'save', to: 'text' }
  ];

  // What the dock shows before the first status has been read (index.html's
  // defaults too).
  var STARTING_TEXTS = [
    { id: 'dock-status', key: 'statusStarting', to: 'text' },
    { id: 'btn-primary-label', key: 'btnUpdate', to: 'text' }
  ];

  function applyTexts(entries) {
    entries.forEach(function (entry) {
      var node = document.getElementById(entry.id);
      var text = t(entry.key);
      if (!node) return;
      if (entry.to === 'text') setText(node, text);
      else if (entry.to === 'name') setButtonName(node, text);
      else node.setAttribute(entry.to, text);
    });
  }

  function applyStaticStrings() {
    document.documentElement.lang = state.locale;
    document.documentElement.setAttribute('data-ready', '');
    [el.btnLangTr, el.btnLangEn].forEach(function (b) {
      var active = b.getAttribute('data-locale') === state.locale;
      b.classList.toggle('is-active', active);
      b.setAttribute('aria-pressed', active ? 'true' : 'false');
    });
    applyTexts(STATIC_TEXTS);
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

  function setLang(node, lang) {
    if (lang) node.setAttribute('lang', lang);
    else node.removeAttribute('lang');
  }

  // Draws one dock row (see dockView) and returns nothing.
  function drawDock(view) {
    el.dockDot.className = view.dot ? 'status-dot ' + view.dot : 'status-dot';
    setText(el.dockStatus, view.status);
    el.dockStatus.classList.toggle('is-error', view.error === true);
    setProgressBar(view.percent, view.bar);
    setText(el.dockSubline, view.sub);
    setLang(el.dockSubline, view.subLang);
    el.dockSubline.title = view.sub;
    el.dockSubline.classList.toggle('is-error', view.error === true);
    // A failure or a retry reads over two lines.
    el.dockSubline.classList.toggle('is-wrapped', view.error === true || !!view.raw);
    drawErrorDetails(view);
    // Said once per change of what the dock means, not per byte counted.
    var heading = view.heading || view.status;
    setText(el.dockAnnounce, view.error || view.alert ? heading + '. ' + view.sub : heading);
  }

  // The launcher's own text behind a line can be opened in full: always when
  // the line says it in other words, else when the line had to cut it.
  function drawErrorDetails(view) {
    var sub = el.dockSubline;
    var raw = view.raw || '';
    var shown = raw !== '' && (raw !== view.sub || sub.scrollHeight > sub.clientHeight + 1);
    if (!shown) state.detailsOpen = false;
    el.btnErrorDetails.hidden = !shown;
    el.btnErrorDetails.setAttribute('aria-expanded', shown && state.detailsOpen ? 'true' : 'false');
    setText(el.errorDetails, shown ? raw : '');
    el.errorDetails.hidden = !(shown && state.detailsOpen);
  }

  function lockEverything(label) {
    [el.btnRefresh, el.btnVerifyModal, el.btnPrimary, el.btnSettings, el.btnSaveSettings].forEach(function (b) {
      b.disabled = true;
    });
    drawSide('', { pause: false, cancel: false });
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
    // Once the launcher restarts itself the operation is over, whether or
    // not its answer has come.
    var over = state.progress && state.progress.stage === 'restarting_launcher';
    if (!op || op === 'launch' || snap.busy === true || over) return { snap: snap, progress: state.progress };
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
      applyTexts(STARTING_TEXTS);
      el.btnPrimary.disabled = state.pendingOp !== '';
      return;
    }

    var focused = document.activeElement;
    var mode = primaryActionMode(snap);
    setText(el.dockVersion, versionText(snap));
    el.dockVersion.title = versionTitle(snap);
    setText(el.diagSummary, diagnosticsText(snap));
    renderLogPath(snap);
    // A verification's verdict is old news once an update has run.
    if (snap.busy === true && (snap.busy_op === 'update' || snap.busy_op === 'update-launcher') &&
        state.dialogLine && state.dialogLine.kind === 'verify') {
      state.dialogLine = null;
    }
    drawDialogLine();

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
    // RESUME is pressed while the operation is busy; nothing else is.
    if (mode === 'resume') el.btnPrimary.disabled = state.pendingOp !== '' || state.controlPending;
    setText(el.btnPrimaryLabel, primaryLabel(mode));
    fitPrimaryLabel();
    var controls = transferControls(snap, shown.progress);
    if (state.restarting || state.pendingOp !== '') controls = { pause: false, cancel: false };
    drawSide(locked || state.restarting ? '' : sideActionMode(snap, mode), controls);
    keepFocus(focused);
  }

  // The controls beside the primary button: pause and cancel for a
  // transfer, and the side action (see sideActionMode).
  function drawSide(side, controls) {
    el.btnPause.hidden = !controls.pause;
    el.btnCancelOp.hidden = !controls.cancel;
    el.btnPause.disabled = state.controlPending;
    el.btnCancelOp.disabled = state.controlPending;
    el.btnSide.hidden = side === '';
    el.btnSide.setAttribute('data-mode', side);
    setText(el.btnSide, side ? primaryLabel(side) : '');
    el.dockSide.hidden = !controls.pause && !controls.cancel && side === '';
  }

  // A control of the dock that was focused and is now hidden (pause, once
  // the download is paused) hands the keyboard to the primary button, which
  // then offers what comes next (RESUME).
  function keepFocus(focused) {
    if (!focused || focused === document.body || !el.dockSide.contains(focused)) return;
    if (focused.getClientRects().length > 0 && !focused.disabled) return;
    focusDockControl();
  }

  // The first control of the dock that can be pressed now: the primary
  // button, else pause, cancel or the side action.
  function focusDockControl() {
    var next = [el.btnPrimary, el.btnPause, el.btnCancelOp, el.btnSide].filter(function (b) {
      return !b.disabled && b.getClientRects().length > 0;
    })[0];
    if (next) next.focus();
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
    if (snap.busy !== true && state.cancelAsked !== 'update-launcher') state.cancelAsked = '';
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

  // Records a failure the page met in its snapshot. The launcher's status
  // of the same failure may have come first, with its class; a failure the
  // launcher did not record (a refusal, a reply without a body) has none, and
  // the class of an earlier failure must not lead it.
  function recordFailure(snap, message, op) {
    var same = snap.last_error === message && snap.last_error_op === op;
    snap.last_error = message;
    snap.last_error_op = op;
    if (same) return;
    delete snap.last_error_class;
    delete snap.last_error_needed_bytes;
    delete snap.last_error_free_bytes;
  }

  function markFailed(message, op, withProgress, component) {
    var snap = state.snapshot;
    if (!snap) return;
    snap.busy = false;
    snap.busy_op = '';
    recordFailure(snap, message, op);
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
      // Cancelled from this page: the status says how it ended.
      if (state.cancelAsked === 'update-launcher') {
        state.cancelAsked = '';
        render();
        return;
      }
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
      recordFailure(state.snapshot, errorText(err), 'launch');
      render();
    });
  }

  // The dialog's line as parts ({text, lang}) and its class (see
  // state.dialogLine): a lead in the page's language, then the launcher's
  // own text, marked English.
  function dialogLineView(line, locale) {
    if (!line) return { parts: [], cls: '' };
    if (line.kind === 'checking') return { parts: [{ text: t('checkingShort', locale) }], cls: '' };
    var lead;
    var message;
    if (line.kind === 'verify') {
      var r = line.result;
      if (r.valid === true) return { parts: [{ text: t('verifyOk', locale) + SEP + shortHash(r.local_sha256) }], cls: 'ok' };
      lead = r.pck_exists === false ? 'verifyMissing' : 'verifyFail';
      message = r.error;
    } else {
      lead = line.lead;
      message = line.message;
    }
    var parts = [{ text: t(lead, locale) }];
    if (message) parts.push({ text: SEP }, { text: String(message), lang: line.english === false ? '' : 'en' });
    return { parts: parts, cls: 'err' };
  }

  function drawDialogLine() {
    var view = dialogLineView(state.dialogLine);
    var node = el.modalVerifyStatus;
    node.className = view.cls ? 'verify-status mono ' + view.cls : 'verify-status mono';
    var key = JSON.stringify(view.parts);
    if (node.getAttribute('data-parts') === key) return;
    node.setAttribute('data-parts', key);
    node.textContent = '';
    view.parts.forEach(function (part) {
      if (!part.lang) {
        node.appendChild(document.createTextNode(part.text));
        return;
      }
      var span = document.createElement('span');
      span.lang = part.lang;
      span.textContent = part.text;
      node.appendChild(span);
    });
  }

  function setDialogLine(line) {
    state.dialogLine = line;
    drawDialogLine();
  }

  function showVerifyResult(result) {
    if (!result || typeof result !== 'object') return;
    setDialogLine({ kind: 'verify', result: result });
  }

  function runVerify() {
    state.launchNotice = '';
    setDialogLine({ kind: 'checking' });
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
      setDialogLine({ kind: 'failed', lead: 'statusErrorVerify', message: errorText(err), english: !err.unreachable });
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
      case 'repair':
        return runUpdate();
      case 'resume':
        return runTransferControl('resume');
      case 'configure':
        return openSettings(el.btnPrimary);
      case 'check':
      case 'retry':
        return runCheck();
      default:
        return undefined;
    }
  }

  function handleSideClick() {
    if (state.pendingOp || state.launcherGone || state.sessionMissing) return undefined;
    switch (el.btnSide.getAttribute('data-mode')) {
      case 'play':
        return runLaunch();
      case 'update_launcher':
        return runUpdateLauncher();
      case 'retry':
        return runCheck();
      default:
        return undefined;
    }
  }

  // Pause, resume or cancel the running transfer. The reply is the status
  // at once; a refusal because nothing is transferring (it ended
  // meanwhile) changes nothing. The controls stay locked until the reply,
  // so a double click does not pause and resume.
  function runTransferControl(what) {
    if (state.controlPending) return undefined;
    // The keyboard stays in the dock: the locked control loses the focus,
    // and the one that offers what comes next gets it once answered.
    var focused = document.activeElement;
    var keyboard = !!focused && (focused === el.btnPrimary || el.dockSide.contains(focused));
    state.controlPending = true;
    if (what === 'cancel') state.cancelAsked = state.snapshot ? state.snapshot.busy_op || '' : '';
    render();
    var answered = function (snap) {
      state.controlPending = false;
      if (snap && typeof snap.busy === 'boolean') applySnapshot(snap);
      else render();
      if (keyboard && (!document.activeElement || document.activeElement === document.body)) focusDockControl();
    };
    return apiJSON('/api/' + what, 'POST').then(answered, function () {
      if (what === 'cancel') state.cancelAsked = '';
      answered(null);
    });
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
    el.inpLimit.value = formatLimit(cfg.download_limit_kib_s);
    // A save that failed before is not this dialog's news.
    if (state.dialogLine && state.dialogLine.kind === 'failed' && state.dialogLine.lead !== 'statusErrorVerify') {
      setDialogLine(null);
    }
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

  // Saves the dialog. Without an operation running, a check of the new
  // settings follows, and the dock shows it from the press on: the state in
  // between (the new settings, no check yet) never shows. While a download
  // runs the save only changes what it keeps to (the speed limit).
  function saveSettings(event) {
    if (event) event.preventDefault();
    if (state.saving) return undefined;
    var limit = parseLimitInput(el.inpLimit.value);
    if (limit === null) {
      setDialogLine({ kind: 'failed', lead: 'limitInvalid', message: '' });
      el.inpLimit.focus();
      return undefined;
    }
    var server = parseServerInput(el.inpServer.value);
    // A save replaces the whole configuration: the settings this dialog has
    // no field for are sent as they are.
    var record = {};
    var cfg = (state.snapshot && state.snapshot.config) || {};
    Object.keys(cfg).forEach(function (k) { record[k] = cfg[k]; });
    record.manifest_url = el.inpManifest.value.trim();
    record.install_dir = el.inpDir.value.trim();
    record.locale = state.locale;
    record.server_host_override = server.host;
    record.server_port_override = server.port;
    record.engine_override_path = el.inpEngine.value.trim();
    record.download_limit_kib_s = limit;
    var idle = !(state.snapshot && state.snapshot.busy === true) && state.pendingOp === '';
    state.saving = true;
    if (idle) beginPending('check');
    return apiJSON('/api/config', 'POST', record).then(function () {
      state.saving = false;
      if (state.dialogLine && state.dialogLine.kind === 'failed') setDialogLine(null);
      closeSettings();
      if (idle) return runCheck();
      return undefined;
    }, function (err) {
      state.saving = false;
      if (idle) endPending('check', false);
      if (state.launcherGone) return;
      setDialogLine({ kind: 'failed', lead: 'statusErrorSettings', message: errorText(err), english: !err.unreachable });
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
    el.btnSide.addEventListener('click', function () { handleSideClick(); });
    el.btnPause.addEventListener('click', function () { runTransferControl('pause'); });
    el.btnCancelOp.addEventListener('click', function () { runTransferControl('cancel'); });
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
      // A page opened while an operation runs follows it; a check asked for
      // then would only be refused.
      var check = !!(snap.config && snap.config.manifest_url) && snap.busy !== true;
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
      STATIC_TEXTS: STATIC_TEXTS,
      STARTING_TEXTS: STARTING_TEXTS,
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
      firstNotesLine: firstNotesLine,
      tf: tf,
      formatSize: formatSize,
      formatTimeLeft: formatTimeLeft,
      parseLimitInput: parseLimitInput,
      formatLimit: formatLimit,
      sideActionMode: sideActionMode,
      transferControls: transferControls,
      versionText: versionText,
      versionTitle: versionTitle,
      errorSentence: errorSentence,
      progressMessage: progressMessage,
      dialogLineView: dialogLineView,
      pageView: pageView
    };
    return;
  }

  boot();
})();
