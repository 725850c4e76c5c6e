// Folvane – the page's frame: the buttons' enabling rules, helpers for
// shortcuts, fitting popups into the window, the side bar and the search
// bar.

import {emit, on} from './events.js';
import {state} from './state.js';
import {$, IS_MAC, STORAGE_KEYS, storageSet} from './core.js';

// Buttons that are always usable.
const ALWAYS_ENABLED =
    new Set(['btn-open', 'btn-merge', 'btn-settings', 'btn-fullscreen']);

export function clickButton(id) {
  const b = $(id);
  if (b && !b.disabled) b.click();
}

export function modKey(e) {
  return (e.ctrlKey || e.metaKey) && !e.altKey;
}

// "Strg+Umschalt+S" → "⇧⌘S" on macOS; else unchanged.
export function formatShortcut(label, mac = IS_MAC) {
  if (!label || !mac || label.indexOf('+') < 0) return label || '';
  const parts = label.split('+');
  let key = parts.pop();
  if (key === '' && parts.length) {
    // "Strg++" ends on the plus sign itself
    parts.pop();
    key = '+';
  }
  let out = '';
  if (parts.includes('Alt')) out += '⌥';
  if (parts.includes('Umschalt') || parts.includes('Shift')) out += '⇧';
  if (parts.includes('Strg')) out += '⌘';
  return out + key;
}

// Button tooltips: the button's own text, then its shortcut and a note, as
// the shortcut table (menus.js) gives them.
export const buttonShortcuts = new Map();
const buttonNotes = new Map();

export function setButtonTitle(btn, base) {
  btn.dataset.baseTitle = base;
  const sc = buttonShortcuts.get(btn.id);
  const note = buttonNotes.get(btn.id);
  btn.title = base + (sc ? ' (' + sc + ')' : '') + (note ? ' — ' + note : '');
}

export function setButtonShortcut(btn, shortcut) {
  buttonShortcuts.set(btn.id, shortcut);
  setButtonTitle(btn, btn.dataset.baseTitle || btn.title);
}

export function setButtonNote(btn, note) {
  buttonNotes.set(btn.id, note);
  setButtonTitle(btn, btn.dataset.baseTitle || btn.title);
}

// Keeps a shown popup inside the window: one that would pass the right edge
// opens leftwards (its right edge under its opener's right edge), and what
// still does not fit is moved in; one taller than the space below its top
// scrolls inside itself.
const WINDOW_MARGIN = 4;

export function fitIntoWindow(el, opener) {
  el.classList.remove('opens-left');
  el.style.transform = '';
  el.style.maxHeight = '';
  el.style.overflowY = '';
  let r = el.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) return;
  const right = window.innerWidth - WINDOW_MARGIN;
  if (r.right > right) {
    el.classList.add('opens-left');
    r = el.getBoundingClientRect();
  }
  let dx = 0;
  if (r.right > right) dx = right - r.right;
  if (r.left + dx < WINDOW_MARGIN) dx = WINDOW_MARGIN - r.left;
  if (dx !== 0) el.style.transform = 'translateX(' + Math.round(dx) + 'px)';
  const room = window.innerHeight - WINDOW_MARGIN - r.top;
  if (r.height > room && room > 0) {
    el.style.maxHeight = Math.floor(room) + 'px';
    el.style.overflowY = 'auto';
  }
}

// ---------------------------------------------------------------------------
// Enabling rules
function allCommandButtons() {
  return document.querySelectorAll('button[id^="btn-"]');
}

// Controls that only look at the document; they stay usable while a document
// is being opened or a long command runs.
const VIEWING_BUTTONS = new Set([
  'btn-search', 'btn-prev', 'btn-next', 'btn-zoom-out', 'btn-zoom-in',
  'btn-zoom-fit-width', 'btn-zoom-fit-page', 'btn-view-single',
  'btn-view-continuous', 'btn-view-double', 'btn-read-mode'
]);

export function updateUI() {
  // While a document is being opened or a command works on it, nothing may
  // start another change: it would land on a document about to be replaced
  // or still changing.
  const held = state.opening || state.busy;
  allCommandButtons().forEach((b) => {
    if (ALWAYS_ENABLED.has(b.id)) {
      b.disabled = false;
    } else {
      b.disabled = !state.loaded || (held && !VIEWING_BUTTONS.has(b.id));
    }
  });
  if (state.loaded && !held) {
    $('btn-delete-page').disabled = state.pageCount <= 1;
    $('btn-flatten-annotations').disabled = state.overlays.length === 0;
  }
  const form = $('btn-form');
  const flattenForm = $('btn-flatten-form');
  if (state.flattened && !held) {
    form.disabled = true;
    flattenForm.disabled = true;
    form.title =
        'Formularmodus nicht verfügbar – Formularfelder wurden eingebrannt';
    flattenForm.title =
        'Bereits eingebrannt – Formularfelder existieren nicht mehr';
  } else {
    form.title = 'Formularfelder ausfüllen';
    flattenForm.title = 'Formularwerte einbrennen';
  }
  $('zoom-level').textContent = state.zoom + '%';
  const info = $('page-info');
  info.classList.toggle('clickable', state.loaded);
  emit('ui-updated');
}

on('busy-changed', () => updateUI());

// ---------------------------------------------------------------------------
// Focus and bars
export function isTextField(el) {
  if (!el) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === 'TEXTAREA') return true;
  if (tag !== 'INPUT') return false;
  const t = (el.type || 'text').toLowerCase();
  return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color',
           'file']
              .includes(t);
}

export function focusOnPageBody() {
  const a = document.activeElement;
  return !a || a === document.body || a === document.documentElement;
}

export function toggleSidebar() {
  const sb = $('sidebar');
  const hide = !sb.classList.contains('hidden');
  sb.classList.toggle('hidden', hide);
  storageSet(STORAGE_KEYS.sidebarHidden, hide ? 'true' : 'false');
}

export function toggleSearchBar(forceShow) {
  const bar = $('search-bar');
  const show = forceShow === true ? true : bar.classList.contains('hidden');
  bar.classList.toggle('hidden', !show);
  if (show) $('search-input').focus();
}

