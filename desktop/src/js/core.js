// Folvane – the page's basic pieces: commands, settings, the error log, the
// status message and the page's own dialogs.

import {emit} from './events.js';
import {setBusyState, state} from './state.js';

// Calling a backend command: a Promise of the reply, or a rejection with the
// error text.
// Commands that change the open document or write files made from it. They
// must reach the document the user sees: while another document is being
// opened they are refused (the open would replace whatever they did), and
// they go to the backend one after another, each after the previous one
// answered, so a later one always works on the result the user was shown.
// The command table marks them (document work); the build puts its list in
// place of FOLVANE_DOCUMENT_COMMANDS (tools/bundle.mjs).
const DOCUMENT_WORK_COMMANDS = new Set(FOLVANE_DOCUMENT_COMMANDS);
export const OPENING_REFUSAL =
    'Das Dokument wird gerade geöffnet – bitte warten, bis es angezeigt wird.';
// A command running longer than this shows the busy state.
const BUSY_DELAY_MS = 300;

let documentWorkChain = Promise.resolve();
let documentWorkPending = 0;
let busyTimer = null;

function isDocumentWork(command) {
  return DOCUMENT_WORK_COMMANDS.has(command);
}

// Calls sent and not yet answered, by command: a test that waits for the
// page to have handled a reply reads it (folvaneTest.unanswered). The count
// goes down before the caller's own code sees the reply.
const unanswered = new Map();

export function unansweredCalls(command) {
  return unanswered.get(command) || 0;
}

export function invoke(command, args) {
  const reply = send(command, args);
  unanswered.set(command, unansweredCalls(command) + 1);
  const answered = () => unanswered.set(command, unansweredCalls(command) - 1);
  reply.then(answered, answered);
  return reply;
}

function send(command, args) {
  if (!isDocumentWork(command))
    return window.folvane.invoke(command, args || {});
  if (state.opening) return Promise.reject(OPENING_REFUSAL);
  documentWorkPending++;
  if (documentWorkPending === 1 && busyTimer === null)
    busyTimer = setTimeout(() => {
      busyTimer = null;
      setBusy(true);
    }, BUSY_DELAY_MS);
  const reply = documentWorkChain.then(
      () => window.folvane.invoke(command, args || {}));
  const done = () => {
    documentWorkPending--;
    if (documentWorkPending === 0) {
      if (busyTimer !== null) clearTimeout(busyTimer);
      busyTimer = null;
      setBusy(false);
    }
  };
  documentWorkChain = reply.then(done, done);
  return reply;
}

// Resolves once every document command sent so far has answered (before a
// document is replaced: an edit still on its way belongs to the old one).
// True while a document-changing command is queued or running.
export function hasPendingDocumentWork() {
  return documentWorkPending > 0;
}

export function documentWorkSettled() {
  return documentWorkChain;
}

// The busy state: a line over the top of the document area and, while it
// shows, the editing controls are disabled (updateUI), so a second edit
// cannot be started against a document that is still changing.
function setBusy(on) {
  if (!setBusyState(on)) return;
  document.body.classList.toggle('busy', on);
  const el = $('busy-indicator');
  if (el) el.classList.toggle('hidden', !on);
}

// The error text of a rejection (the backend gives text, script faults
// Error objects).
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

export const IS_MAC = /mac/i.test(navigator.platform || '');

// ---------------------------------------------------------------------------
// Local storage (all values are texts). A full or locked storage must not
// stop the page.
export const STORAGE_KEYS = {
  settings: 'folvane_settings',
  readMode: 'readMode',
  sidebarHidden: 'sidebarHidden',
  recentFiles: 'recentFiles',
  thumbPrefix: 'folvane_thumb:',
  savedSignatures: 'folvane_saved_signatures',
  searchHistory: 'searchHistory',
  macDefaultPdfAsked: 'macDefaultPdfAsked',
  ocrLang: 'ocrLang',
};

export function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

export function storageSet(key, value) {
  window.localStorage.setItem(key, String(value));
}

export function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (e) {
    /* nothing to do */
  }
}

// Settings: the defaults, overlaid by the stored object.
const SETTINGS_KEY = STORAGE_KEYS.settings;
const DEFAULT_SETTINGS = {
  theme: 'auto',
  sepiaDefault: false,
  invertPdf: false,
  defaultZoom: 'fit-width',
  defaultView: 'continuous',
  autoCheckUpdates: true,
  _lastCheck: null,
};

function loadSettings() {
  let stored = null;
  try {
    const raw = storageGet(SETTINGS_KEY);
    if (raw) stored = JSON.parse(raw);
  } catch (e) {
    stored = null;
  }
  if (!stored || typeof stored !== 'object' || Array.isArray(stored))
    stored = {};
  return Object.assign({}, DEFAULT_SETTINGS, stored);
}

export let appSettings = loadSettings();

export function saveSettings() {
  storageSet(SETTINGS_KEY, JSON.stringify(appSettings));
}

// ---------------------------------------------------------------------------
// The error log
const ERROR_LOG_MAX = 500;
export const errorLog = [];

export function logError(message, level) {
  errorLog.push({
    time: new Date().toISOString(),
    message: String(message),
    level: level === 'warn' ? 'warn' : 'error',
  });
  while (errorLog.length > ERROR_LOG_MAX) errorLog.shift();
}

window.addEventListener('error', (ev) => {
  const where = ' (' + (ev.filename || '') + ':' + (ev.lineno || 0) + ')';
  logError((ev.message || 'Fehler') + where);
});

window.addEventListener('unhandledrejection', (ev) => {
  const r = ev.reason;
  let text;
  if (r && typeof r.message === 'string')
    text = r.message;
  else if (r !== undefined && r !== null && r !== '')
    text = String(r);
  else
    text = 'unknown';
  logError('Unhandled Promise: ' + text);
});

// ---------------------------------------------------------------------------
// Helpers
export function formatBytes(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  if (n >= 1024) return Math.round(n / 1024) + ' KB';
  return n + ' B';
}

// A date from the backend or a document shown as users here read it:
// "12.12.2026, 18:23" in local time. Understood are ISO 8601 times
// ("2026-12-12T17:23:16Z") and PDF dates ("D:20261212172327Z",
// "D:20261212182327+01'00'"); anything else is shown as it came.
const PDF_DATE =
    /^D:(\d{4})(\d{2})?(\d{2})?(\d{2})?(\d{2})?(\d{2})?(?:([Zz])|([+-])(\d{2})'?(\d{2})?'?)?$/;
const ISO_DATE = /^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)?(?:Z|[+-]\d{2}:?\d{2})?$/i;

function parseDocumentDate(text) {
  const s = String(text || '').trim();
  const m = PDF_DATE.exec(s);
  if (m) {
    const n = (v, d) => (v === undefined ? d : Number(v));
    let t = Date.UTC(
        n(m[1]), n(m[2], 1) - 1, n(m[3], 1), n(m[4], 0), n(m[5], 0), n(m[6], 0));
    if (m[8]) {
      const offset = (n(m[9], 0) * 60 + n(m[10], 0)) * 60000;
      t += m[8] === '+' ? -offset : offset;
    } else if (!m[7]) {
      // No zone given: the time is local.
      const local = new Date(
          n(m[1]), n(m[2], 1) - 1, n(m[3], 1), n(m[4], 0), n(m[5], 0),
          n(m[6], 0));
      t = local.getTime();
    }
    return Number.isFinite(t) ? new Date(t) : null;
  }
  if (ISO_DATE.test(s)) {
    const d = new Date(s.replace(' ', 'T'));
    return Number.isFinite(d.getTime()) ? d : null;
  }
  return null;
}

export function formatGermanDate(text) {
  // A day without a time stays a day.
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || '').trim());
  if (day) return day[3] + '.' + day[2] + '.' + day[1];
  const d = parseDocumentDate(text);
  if (!d) return String(text === undefined || text === null ? '' : text);
  const two = (v) => String(v).padStart(2, '0');
  return two(d.getDate()) + '.' + two(d.getMonth() + 1) + '.' +
      d.getFullYear() + ', ' + two(d.getHours()) + ':' + two(d.getMinutes());
}

// A file name: the part after the last "/" or "\".
export function fileNameOf(path) {
  const s = String(path || '');
  const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return cut >= 0 ? s.slice(cut + 1) : s;
}

// A folder: the path without the name and without the separator before it.
export function folderOf(path) {
  const s = String(path || '');
  const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return cut >= 0 ? s.slice(0, cut) : '';
}

export function $(id) {
  return document.getElementById(id);
}

// A new element with its class and text (both optional).
export function newElement(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// A new button (type "button", so it never submits) with an id and a
// tooltip when given.
export function newButton(id, cls, text, title) {
  const b = newElement('button', cls, text);
  b.type = 'button';
  if (id) b.id = id;
  if (title) b.title = title;
  return b;
}

// ---------------------------------------------------------------------------
// The status message: exactly one; a new one replaces the one shown, timer
// included.
let toastTimer = null;
let toastHandler = null;

export function hideToast() {
  const el = $('status-toast');
  if (el) el.classList.add('hidden');
  toastHandler = null;
  if (toastTimer) {
    clearTimeout(toastTimer);
    toastTimer = null;
  }
}

export function showToast(message, type, duration, onClick) {
  type = type || 'info';
  duration = typeof duration === 'number' ? duration : 3000;
  if (type === 'error')
    logError(message, 'error');
  else if (type === 'warn')
    logError(message, 'warn');
  let handler = typeof onClick === 'function' ? onClick : null;
  if (!handler && type === 'error') handler = () => emit('error-log-requested');
  const el = $('status-toast');
  if (!el) return;
  el.textContent = String(message);
  el.className =
      'status-toast toast-' + type + (handler ? ' toast-clickable' : '');
  toastHandler = handler;
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.add('hidden');
    toastHandler = null;
  }, duration);
}

export function initToast() {
  const el = $('status-toast');
  el.addEventListener('click', () => {
    const h = toastHandler;
    if (!h) return;
    hideToast();
    h();
  });
}

// ---------------------------------------------------------------------------
// The page's own dialogs, with Promises. Title and text are set as plain
// text.
export let openModalCount = 0;

export function isModalOpen() {
  return openModalCount > 0;
}

// Every dialog of the page counts itself in while it is shown.
export function modalOpened() {
  openModalCount++;
}

export function modalClosed() {
  openModalCount = Math.max(0, openModalCount - 1);
}

// Shows a dialog and resolves once OK (positive) or Cancel/✕/backdrop/Escape
// (negative) is chosen; afterwards all listeners are removed again. Enter is
// the dialogs' own (dialog_focus.js): it presses the focused button, and in
// the prompt's input it means OK (its button is the dialog's action).
// options.safeDefault: the dialog could throw work away. The cancelling
// button takes the focus, so Enter alone never confirms; only a deliberate
// Tab or click reaches "OK".
function runModal(
    modal, okSelector, cancelSelectors, positive, negative, options) {
  const safeDefault = !!(options && options.safeDefault);
  return new Promise((resolve) => {
    const okBtn = modal.querySelector(okSelector);
    const cancelBtns =
        cancelSelectors.map((s) => modal.querySelector(s)).filter(Boolean);
    let done = false;
    const finish = (ok) => {
      if (done) return;
      done = true;
      modal.classList.add('hidden');
      modalClosed();
      okBtn.removeEventListener('click', onOk);
      cancelBtns.forEach((b) => b.removeEventListener('click', onCancel));
      modal.removeEventListener('click', onBackdrop);
      document.removeEventListener('keydown', onKey, true);
      resolve(ok ? positive() : negative);
    };
    const onOk = () => finish(true);
    const onCancel = () => finish(false);
    const onBackdrop = (e) => {
      if (e.target === modal) finish(false);
    };
    const onKey = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      finish(false);
    };
    okBtn.addEventListener('click', onOk);
    cancelBtns.forEach((b) => b.addEventListener('click', onCancel));
    modal.addEventListener('click', onBackdrop);
    document.addEventListener('keydown', onKey, true);
    modalOpened();
    modal.classList.remove('hidden');
    if (safeDefault && cancelBtns.length > 0) {
      const safe = cancelBtns.find((b) => !b.classList.contains('modal-close')) ||
          cancelBtns[0];
      safe.focus();
    }
  });
}

// A confirmation asks before something happens: "Abbrechen" is the default
// button (focused, and what Enter presses unless the user moved the focus).
// okText names what the confirming button does ("OK" when not given).
export function showConfirmModal(message, title, okText) {
  const modal = $('confirm-modal');
  modal.querySelector('.confirm-modal-title').textContent =
      title || 'Bestätigung';
  modal.querySelector('.confirm-ok-btn').textContent = okText || 'OK';
  modal.querySelector('.confirm-modal-message').textContent = String(message);
  return runModal(
      modal, '.confirm-ok-btn', ['.confirm-cancel-btn', '.confirm-cancel-x'],
      () => true, false, {safeDefault: true});
}

// options.password: the input is hidden and not trimmed – spaces at the
// edges belong to a password, which could otherwise never be entered.
export function showPromptModal(message, title, preset, options) {
  const secret = !!(options && options.password);
  const modal = $('prompt-modal');
  const input = modal.querySelector('.prompt-modal-input');
  modal.querySelector('.prompt-modal-title').textContent = title || 'Eingabe';
  modal.querySelector('.prompt-modal-message').textContent = String(message);
  input.type = secret ? 'password' : 'text';
  input.value = preset === undefined || preset === null ? '' : String(preset);
  input.placeholder = '';
  const p = runModal(
      modal, '.prompt-ok-btn',
      ['.prompt-cancel-btn', '.prompt-cancel-x'], () => {
        const v = secret ? input.value : input.value.trim();
        return v === '' ? null : v;
      }, null);
  setTimeout(() => {
    if (modal.classList.contains('hidden')) return;
    input.focus();
    input.select();
  }, 50);
  // The entered password does not stay in the field.
  return p.then((v) => {
    input.value = '';
    return v;
  });
}

// Characters that change the direction of the text around them (U+202E
// shows "https://x/\u202Egpj.exe" as "https://x/exe.jpg") are made visible
// wherever a link's target is shown or opened: each becomes its UTF-8 bytes
// percent-encoded, which is also what the address means to a browser, so
// the address shown is the address opened.
const BIDI_CONTROLS = /\p{Bidi_Control}/gu;
export function revealBidiControls(text) {
  return String(text).replace(BIDI_CONTROLS, (c) => encodeURIComponent(c));
}

export function showExternalLinkModal(link) {
  const modal = $('extlink-modal');
  if (!modal) return Promise.resolve(false);
  $('extlink-modal-url').textContent = revealBidiControls(link);
  return runModal(
      modal, '.extlink-ok-btn', ['.extlink-cancel-btn', '.extlink-cancel-x'],
      () => true, false);
}
