// Folvane – the settings dialog (general, updates, about Folvane, the error
// log), update checks with confirmation and progress, importing an update
// package. Also the small helpers that open and close the tool dialogs of
// this and the following areas.

import {listenBackend, on} from './events.js';
import {
  $, appSettings, errorLog, errorText, formatBytes, invoke, logError,
  modalClosed, modalOpened, openModalCount, saveSettings, showToast,
} from './core.js';
import {applySettings} from './display.js';
import {confirmDiscardChanges} from './lifecycle.js';

// ---------------------------------------------------------------------------
// Tool dialogs: they count as an open dialog (shortcuts rest), close on their
// backdrop and with Escape. Escape works only when no confirmation or input
// dialog lies above: those count in openModalCount as well, but not in
// openToolDialogs.
const openToolDialogs = [];  // {modal, dismiss}, the last opened last

function isToolDialogOpen(modal) {
  return openToolDialogs.some((d) => d.modal === modal);
}

export function openToolDialog(modal, dismiss) {
  if (isToolDialogOpen(modal)) return;
  openToolDialogs.push(
      {modal, dismiss: dismiss || (() => closeToolDialog(modal))});
  modalOpened();
  modal.classList.remove('hidden');
}

export function closeToolDialog(modal) {
  const i = openToolDialogs.findIndex((d) => d.modal === modal);
  if (i < 0) return;
  openToolDialogs.splice(i, 1);
  modalClosed();
  modal.classList.add('hidden');
}

// A dialog's backdrop closes it as its ✕ does.
export function dismissOnBackdrop(modal) {
  modal.addEventListener('click', (e) => {
    if (e.target !== modal) return;
    const d = openToolDialogs.find((x) => x.modal === modal);
    if (d) d.dismiss();
  });
}

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || openToolDialogs.length === 0) return;
  if (openModalCount > openToolDialogs.length) return;
  e.preventDefault();
  e.stopPropagation();
  openToolDialogs[openToolDialogs.length - 1].dismiss();
}, true);

// Saves the settings without a full or locked storage stopping the page;
// false when that failed.
function storeSettings() {
  try {
    saveSettings();
    return true;
  } catch (e) {
    logError('Einstellungen nicht gespeichert: ' + errorText(e), 'warn');
    return false;
  }
}

export function dialogPath(chosen) {
  const p = Array.isArray(chosen) ? chosen[0] : chosen;
  return typeof p === 'string' && p !== '' ? p : null;
}

// ---------------------------------------------------------------------------
// The settings dialog
const SETTINGS_TABS = ['general', 'updates', 'about', 'errorlog'];
let pendingUpdate = null;  // {version, hint} of the update found last
let licensesRequested = false;

export function openSettingsModal(tab) {
  const wanted = tab || openSettingsModal._pendingTab;
  openSettingsModal._pendingTab = null;
  $('settings-theme').value = appSettings.theme || 'auto';
  $('settings-sepia').checked = appSettings.sepiaDefault === true;
  $('settings-invert').checked = appSettings.invertPdf === true;
  $('settings-zoom').value = appSettings.defaultZoom || 'fit-width';
  $('settings-view').value = appSettings.defaultView || 'continuous';
  $('settings-auto-update').checked = appSettings.autoCheckUpdates !== false;
  $('settings-update-mode').value = appSettings.updateMode || 'dialog';
  $('settings-update-channel').value = appSettings.updateChannel || 'stable';
  // A stored value the choice does not know leaves it empty: then the
  // default holds.
  [['settings-theme', 'auto'], ['settings-zoom', 'fit-width'],
   ['settings-view', 'continuous'], ['settings-update-mode', 'dialog'],
   ['settings-update-channel', 'stable']]
      .forEach(([id, fallback]) => {
        if ($(id).selectedIndex < 0) $(id).value = fallback;
      });
  showLastCheck();
  $('settings-about-version').textContent = $('version-info').textContent;
  setUpdateResult('', '');
  $('settings-install-update').classList.add('hidden');
  showSettingsTab(SETTINGS_TABS.includes(wanted) ? wanted : 'general');
  openToolDialog($('settings-modal'), closeSettingsModal);
}
openSettingsModal._pendingTab = null;

function closeSettingsModal() {
  closeToolDialog($('settings-modal'));
}

function showSettingsTab(name) {
  document.querySelectorAll('#settings-modal .settings-tab').forEach((b) => {
    const on = b.dataset.tab === name;
    b.classList.toggle('active', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  });
  SETTINGS_TABS.forEach(
      (t) => $('settings-tab-' + t).classList.toggle('hidden', t !== name));
  if (name === 'errorlog') renderErrorLog();
}

function showLastCheck() {
  const el = $('settings-last-check');
  const t = appSettings._lastCheck ? new Date(appSettings._lastCheck) : null;
  el.textContent = t && !Number.isNaN(t.getTime()) ?
      'Zuletzt geprüft: ' + t.toLocaleString('de-DE') :
      'Noch keine Prüfung durchgeführt.';
}

function saveSettingsFromDialog() {
  appSettings.theme = $('settings-theme').value;
  appSettings.sepiaDefault = $('settings-sepia').checked;
  appSettings.invertPdf = $('settings-invert').checked;
  appSettings.defaultZoom = $('settings-zoom').value;
  appSettings.defaultView = $('settings-view').value;
  appSettings.autoCheckUpdates = $('settings-auto-update').checked;
  appSettings.updateMode = $('settings-update-mode').value;
  appSettings.updateChannel = $('settings-update-channel').value;
  const stored = storeSettings();
  applySettings();
  closeSettingsModal();
  if (stored)
    showToast('Einstellungen gespeichert', 'success');
  else
    showToast(
        'Einstellungen konnten nicht dauerhaft gespeichert werden', 'error');
}

// ---------------------------------------------------------------------------
// Updates
function sizeHint(size) {
  const n = Number(size);
  return size !== null && size !== undefined && n > 0 ?
      ' (' + formatBytes(n) + ')' :
      '';
}

function setUpdateResult(text, color) {
  const el = $('settings-update-result');
  el.textContent = text;
  el.style.color = color || '';
}

async function checkUpdatesFromDialog() {
  const btn = $('settings-check-update');
  btn.disabled = true;
  btn.textContent = 'Prüfe…';
  setUpdateResult('', '');
  try {
    const r = await invoke('check_for_update');
    appSettings._lastCheck = new Date().toISOString();
    storeSettings();
    showLastCheck();
    const install = $('settings-install-update');
    if (r && r.available) {
      const hint = sizeHint(r.download_size);
      pendingUpdate = {version: String(r.version), hint};
      setUpdateResult(
          '✔ Version ' + r.version + ' ist verfügbar!' + hint, '#e8a020');
      install.classList.remove('hidden');
    } else {
      pendingUpdate = null;
      setUpdateResult('✔ Folvane ist aktuell.', '');
      install.classList.add('hidden');
    }
  } catch (e) {
    setUpdateResult('Prüfung fehlgeschlagen: ' + errorText(e), '#e05050');
  } finally {
    btn.disabled = false;
    btn.textContent = 'Nach Updates suchen';
  }
}

async function installFromDialog() {
  if (!pendingUpdate) return;
  const {version, hint} = pendingUpdate;
  if (!(await showUpdateDialog(version, hint))) return;
  closeSettingsModal();
  startUpdateDownload(version);
}

// Confirmation: a Promise of true ("Jetzt installieren") or false.
function showUpdateDialog(version, hint) {
  return new Promise((resolve) => {
    const layer = document.createElement('div');
    layer.className = 'update-dialog-layer';
    const box = document.createElement('div');
    box.className = 'update-dialog';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    box.setAttribute('aria-labelledby', 'update-dialog-heading');
    const h = document.createElement('h2');
    h.id = 'update-dialog-heading';
    h.textContent = 'Update verfügbar';
    const text = document.createElement('p');
    text.textContent = 'Folvane v' + version + ' ist bereit zum Download' +
        (hint || '') + '. Jetzt herunterladen und installieren?';
    const note = document.createElement('p');
    note.className = 'update-dialog-note';
    note.textContent =
        'Die Anwendung wird nach der Installation automatisch neu gestartet.';
    const actions = document.createElement('div');
    actions.className = 'update-dialog-actions';
    const later = document.createElement('button');
    later.className = 'btn-secondary update-later';
    later.textContent = 'Später';
    const now = document.createElement('button');
    now.className = 'btn-primary btn-update update-now';
    now.textContent = 'Jetzt installieren';
    actions.append(later, now);
    box.append(h, text, note, actions);
    layer.appendChild(box);
    let done = false;
    const finish = (answer) => {
      if (done) return;
      done = true;
      document.removeEventListener('keydown', onKey, true);
      modalClosed();
      layer.remove();
      resolve(answer);
    };
    const onKey = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      finish(false);
    };
    later.addEventListener('click', () => finish(false));
    now.addEventListener('click', () => finish(true));
    document.addEventListener('keydown', onKey, true);
    modalOpened();
    document.body.appendChild(layer);
    now.focus();
  });
}

async function listenQuietly(name, handler) {
  try {
    return await listenBackend(name, handler);
  } catch (e) {
    return null;  // go on without progress
  }
}

// By the time the installation asks the server again it may offer another
// version than the one the user agreed to: the backend then installs
// nothing, and the user is asked about the version offered now. True when
// that question was asked.
async function askAgainIfChanged(confirmed) {
  let r;
  try {
    r = await invoke('check_for_update');
  } catch (e) {
    return false;
  }
  if (!r || !r.available || String(r.version) === confirmed) return false;
  const version = String(r.version);
  if (await showUpdateDialog(version, sizeHint(r.download_size)))
    startUpdateDownload(version);
  return true;
}

// After installing, the program restarts: unsaved changes would be lost on
// the way, so the user is asked first. `version`: the one the user agreed
// to; no other is installed.
async function startUpdateDownload(version) {
  if (!(await confirmDiscardChanges())) return;
  let box = $('update-progress-box');
  if (!box) {
    box = document.createElement('div');
    box.id = 'update-progress-box';
    box.className = 'update-progress-box';
    const text = document.createElement('div');
    text.className = 'update-progress-text';
    const bar = document.createElement('progress');
    bar.className = 'update-progress-bar';
    bar.max = 100;
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'btn-secondary update-cancel';
    cancel.textContent = 'Abbrechen';
    box.append(text, bar, cancel);
    document.body.appendChild(box);
  }
  const text = box.querySelector('.update-progress-text');
  const bar = box.querySelector('.update-progress-bar');
  const cancel = box.querySelector('.update-cancel');
  text.textContent = 'Update wird heruntergeladen…';
  bar.value = 0;
  cancel.disabled = false;
  let cancelled = false;
  // The download stops at its next piece, its check before the program is
  // replaced; the backend removes what it had received and leaves the
  // program as it was. Once the program is being replaced a cancel comes
  // too late, and the backend says so.
  cancel.onclick = async () => {
    cancelled = true;
    cancel.disabled = true;
    text.textContent = 'Wird abgebrochen…';
    let inTime = true;
    try {
      inTime = (await invoke('cancel_update')) !== false;
    } catch (e) {
      /* the installation's own reply tells how it ended */
    }
    if (!inTime) {
      cancelled = false;
      text.textContent = 'Das Update wird bereits installiert…';
    }
  };
  let rolledBack = false;
  const unlisten = [];
  unlisten.push(await listenQuietly('update-progress', (p) => {
    if (cancelled) return;
    const got = Number(p && p.downloaded) || 0;
    const total = Number(p && p.total) || 0;
    if (total > 0) bar.value = Math.round((got / total) * 100);
    text.textContent = 'Herunterladen… ' + formatBytes(got) +
        (total > 0 ? ' / ' + formatBytes(total) : '');
  }));
  unlisten.push(await listenQuietly('update-rollback', (p) => {
    rolledBack = true;
    if (p && p.success === true)
      showToast(
          'Update fehlgeschlagen. Vorherige Version wurde wiederhergestellt.',
          'warn');
    else
      showToast(
          'Update fehlgeschlagen. Rollback nicht möglich: ' +
              String((p && p.error) || ''),
          'error');
  }));
  const stop = () => unlisten.forEach((u) => u && u());
  try {
    await invoke('install_update', {version});
    // The backend restarts the program now.
  } catch (e) {
    if (cancelled) {
      box.remove();
      stop();
      showToast('Update abgebrochen', 'info');
      return;
    }
    // The roll-back report is an event sent before the reply, but it travels
    // another way: wait for it briefly, so that it stands before the error
    // message.
    for (let i = 0; i < 10 && !rolledBack; i++)
      await new Promise((r) => setTimeout(r, 50));
    box.remove();
    stop();
    if (!rolledBack && (await askAgainIfChanged(version))) return;
    showToast('Update fehlgeschlagen: ' + errorText(e), 'error');
  }
}

// The check 3 seconds after the start: regardless of autoCheckUpdates,
// errors stay silent (working offline).
async function runStartupUpdateCheck() {
  let r;
  try {
    r = await invoke('check_for_update');
  } catch (e) {
    return;
  }
  if (!r || !r.available) return;
  const version = String(r.version);
  showToast(
      'Neue Version verfügbar: v' + version + ' — Klicken zum Installieren',
      'info', 10000, async () => {
        if (!(await confirmDiscardChanges())) return;
        showToast('Update wird heruntergeladen…');
        try {
          await invoke('install_update', {version});
        } catch (e) {
          if (await askAgainIfChanged(version)) return;
          showToast('Update fehlgeschlagen: ' + errorText(e), 'error');
        }
      });
}

// The check every 6 hours.
export async function runPeriodicUpdateCheck() {
  if (appSettings.autoCheckUpdates === false) return;
  let r;
  try {
    r = await invoke('check_for_update');
  } catch (e) {
    return;
  }
  appSettings._lastCheck = new Date().toISOString();
  storeSettings();
  if (!r || !r.available) return;
  const version = String(r.version);
  const hint = sizeHint(r.download_size);
  const ask = async () => {
    if (await showUpdateDialog(version, hint)) startUpdateDownload(version);
  };
  const mode = appSettings.updateMode || 'dialog';
  if (mode === 'dialog') {
    await ask();
  } else {
    showToast(
        'Update verfügbar: v' + version + hint + ' — Klicken zum Installieren',
        'info', 10000, ask);
  }
}

const UPDATE_INTERVAL_MS = 6 * 60 * 60 * 1000;

// Started once by the page's start-up: the check shortly after the start and
// the periodic one.
export function startUpdateChecks() {
  setTimeout(runStartupUpdateCheck, 3000);
  setInterval(runPeriodicUpdateCheck, UPDATE_INTERVAL_MS);
}

async function importUpdatePackage() {
  setUpdateResult('', '');
  let pkg;
  let sig;
  try {
    pkg = dialogPath(await window.folvane.dialog.open({
      multiple: false,
      title: 'Update-Paket auswählen',
      filters: [{name: 'Installer', extensions: ['msi', 'exe', 'deb', 'rpm']}],
    }));
    if (!pkg) return;
    sig = dialogPath(await window.folvane.dialog.open({
      multiple: false,
      title: 'Signatur-Datei auswählen (.sig)',
      filters: [{name: 'Signatur', extensions: ['sig']}],
    }));
    if (!sig) return;
  } catch (e) {
    showToast('Dateiauswahl fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  setUpdateResult('Wird importiert…', '');
  try {
    await invoke(
        'import_update_package', {packagePath: pkg, signaturePath: sig});
    setUpdateResult(
        'Update erfolgreich installiert. Bitte Anwendung neu starten.',
        '#27ae60');
    showToast('Update installiert – bitte neu starten.', 'success');
  } catch (e) {
    const err = errorText(e);
    setUpdateResult(err, '#c0392b');
    showToast('Update-Import fehlgeschlagen: ' + err, 'error');
  }
}

// ---------------------------------------------------------------------------
// About Folvane: third-party licences (loaded once)
function safeLink(url) {
  const text = String(url || '');
  let ok = false;
  try {
    const u = new URL(text);
    ok = u.protocol === 'https:' || u.protocol === 'http:';
  } catch (e) {
    ok = false;
  }
  if (!ok) {
    const span = document.createElement('span');
    span.className = 'license-url';
    span.textContent = text;
    return span;
  }
  const a = document.createElement('a');
  a.className = 'license-url';
  a.href = text;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  a.textContent = text;
  return a;
}

async function loadLicenses(list) {
  list.textContent = 'Lade…';
  try {
    const entries = await invoke('get_third_party_licenses');
    list.textContent = '';
    (Array.isArray(entries) ? entries : []).forEach((e) => {
      const row = document.createElement('div');
      row.className = 'license-entry';
      const head = document.createElement('div');
      head.className = 'license-head';
      const name = document.createElement('strong');
      name.textContent = String(e.name || '');
      const version = document.createElement('span');
      version.className = 'license-version';
      version.textContent = String(e.version || '');
      const lic = document.createElement('span');
      lic.className = 'license-kind';
      lic.textContent = String(e.license || '');
      head.append(name, version, lic);
      const desc = document.createElement('em');
      desc.className = 'license-desc';
      desc.textContent = String(e.description || '');
      row.append(head, safeLink(e.url), desc);
      list.appendChild(row);
    });
  } catch (e) {
    list.textContent = '';
    const err = document.createElement('div');
    err.className = 'text-error';
    err.textContent = 'Fehler: ' + errorText(e);
    list.appendChild(err);
  }
}

function toggleLicenses() {
  const list = $('settings-licenses');
  const open = list.classList.contains('hidden');
  list.classList.toggle('hidden', !open);
  $('settings-licenses-toggle').classList.toggle('open', open);
  if (open && !licensesRequested) {
    licensesRequested = true;
    loadLicenses(list);
  }
}

// ---------------------------------------------------------------------------
// The error log
function renderErrorLog() {
  const list = $('settings-errorlog-list');
  list.textContent = '';
  if (errorLog.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'errorlog-empty';
    empty.textContent = 'Keine Einträge.';
    list.appendChild(empty);
    return;
  }
  errorLog.slice().reverse().forEach((entry) => {
    const row = document.createElement('div');
    row.className = 'errorlog-entry errorlog-' + entry.level;
    const time = document.createElement('span');
    time.className = 'errorlog-time';
    time.textContent = String(entry.time).slice(0, 19).replace('T', ' ');
    const msg = document.createElement('span');
    msg.className = 'errorlog-message';
    msg.textContent =
        (entry.level === 'warn' ? '[WARNUNG] ' : '[FEHLER] ') + entry.message;
    const copy = document.createElement('button');
    copy.className = 'errorlog-copy';
    copy.title = 'Kopieren';
    copy.textContent = '⎘';
    copy.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(entry.message);
      } catch (e) {
        showToast('Kopieren fehlgeschlagen', 'error');
        return;
      }
      copy.textContent = '✓';
      setTimeout(() => (copy.textContent = '⎘'), 1200);
    });
    row.append(time, document.createTextNode(' '), msg, copy);
    list.appendChild(row);
  });
}

function clearErrorLog() {
  errorLog.length = 0;
  renderErrorLog();
}

function openErrorLog() {
  openSettingsModal._pendingTab = 'errorlog';
  if (isToolDialogOpen($('settings-modal'))) {
    openSettingsModal._pendingTab = null;
    showSettingsTab('errorlog');
    return;
  }
  openSettingsModal();
}

export function initSettingsArea() {
  const modal = $('settings-modal');
  dismissOnBackdrop(modal);
  $('settings-close').addEventListener('click', closeSettingsModal);
  $('settings-cancel').addEventListener('click', closeSettingsModal);
  $('settings-save').addEventListener('click', saveSettingsFromDialog);
  modal.querySelectorAll('.settings-tab')
      .forEach(
          (b) => b.addEventListener(
              'click', () => showSettingsTab(b.dataset.tab)));
  $('settings-check-update').addEventListener('click', checkUpdatesFromDialog);
  $('settings-install-update').addEventListener('click', installFromDialog);
  $('settings-import-update').addEventListener('click', importUpdatePackage);
  $('settings-licenses-toggle').addEventListener('click', toggleLicenses);
  $('settings-errorlog-clear').addEventListener('click', clearErrorLog);
  on('error-log-requested', openErrorLog);
}
