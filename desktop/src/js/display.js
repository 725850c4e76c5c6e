// Folvane – display: colour schemes, reading mode, full screen, recently
// opened files, the side bar (thumbnails, bookmarks) and the view modes.

import {emit} from './events.js';
import {setBookmarks, state, storeViewMode} from './state.js';
import {
  $, STORAGE_KEYS, appSettings, fileNameOf, folderOf, invoke, storageGet,
  storageRemove, storageSet,
} from './core.js';
import {setButtonTitle} from './shell.js';
import {buildPageLayout, scrollToPage} from './viewer.js';

const RECENT_FILES_MAX = 10;
const darkSchemeQuery = window.matchMedia ?
    window.matchMedia('(prefers-color-scheme: dark)') :
    null;

export function applySettings() {
  const body = document.body;
  const theme = appSettings.theme;
  let dark;
  if (theme === 'dark')
    dark = true;
  else if (theme === 'light')
    dark = false;
  else
    dark = !!(darkSchemeQuery && darkSchemeQuery.matches);
  body.classList.toggle('dark-mode', dark);
  if (appSettings.sepiaDefault === true) body.classList.add('sepia-mode');
  body.classList.toggle('invert-pdf', appSettings.invertPdf === true && dark);
}

function onSystemSchemeChange(e) {
  const body = document.body;
  body.classList.toggle('dark-mode', e.matches);
  body.classList.toggle(
      'invert-pdf', e.matches && appSettings.invertPdf === true);
}

// ---------------------------------------------------------------------------
// Full screen and reading mode
function toggleFullscreen() {
  if (document.fullscreenElement) {
    document.exitFullscreen().catch(() => {});
  } else if (document.documentElement.requestFullscreen) {
    document.documentElement.requestFullscreen().catch(
        (e) => console.warn('Vollbild nicht möglich:', e));
  }
}

function onFullscreenChange() {
  const btn = $('btn-fullscreen');
  const on = !!document.fullscreenElement;
  setButtonTitle(btn, on ? 'Vollbild beenden' : 'Vollbild');
  btn.querySelector('.fs-icon').textContent = on ? '⤡' : '⤢';
  btn.classList.toggle('active', on);
}

function setReadMode(on) {
  document.body.classList.toggle('read-mode', on);
  const btn = $('btn-read-mode');
  btn.classList.toggle('active', on);
  setButtonTitle(btn, on ? 'Lesemodus beenden' : 'Lesemodus');
  storageSet(STORAGE_KEYS.readMode, on ? 'true' : 'false');
}

function toggleReadMode() {
  setReadMode(!document.body.classList.contains('read-mode'));
}

// ---------------------------------------------------------------------------
// Recently opened
export function getRecentFiles() {
  try {
    const list = JSON.parse(storageGet(STORAGE_KEYS.recentFiles) || '[]');
    return Array.isArray(list) ? list.filter((p) => typeof p === 'string') : [];
  } catch (e) {
    return [];
  }
}

export function addRecentFile(path) {
  const list = getRecentFiles().filter((p) => p !== path);
  list.unshift(path);
  const kept = list.slice(0, RECENT_FILES_MAX);
  // The thumbnail of a path that fell out is never shown again; if it
  // stayed, every file ever opened would fill the storage until nothing fits
  // any more.
  list.slice(RECENT_FILES_MAX)
      .forEach((p) => storageRemove(STORAGE_KEYS.thumbPrefix + p));
  try {
    storageSet(STORAGE_KEYS.recentFiles, JSON.stringify(kept));
  } catch (e) {
    // A full storage costs the list entry, never the opening itself.
    console.warn('Liste zuletzt geöffneter Dateien nicht gespeichert:', e);
  }
  renderRecentFiles();
  invoke('update_jump_list', {paths: kept}).catch(() => {});
}

function validThumbnail(value) {
  return typeof value === 'string' &&
      value.startsWith('data:image/png;base64,') &&
      value.indexOf('[object') < 0;
}

export function renderRecentFiles() {
  const block = $('recent-files');
  const list = getRecentFiles();
  block.innerHTML = '';
  if (list.length === 0) {
    block.classList.add('hidden');
    return;
  }
  block.classList.remove('hidden');
  const heading = document.createElement('h3');
  heading.textContent = 'Zuletzt geöffnet';
  block.appendChild(heading);
  list.forEach((path) => {
    const btn = document.createElement('button');
    btn.className = 'recent-file-link';
    btn.title = path;
    const key = STORAGE_KEYS.thumbPrefix + path;
    const stored = storageGet(key);
    const icon = () => {
      const span = document.createElement('span');
      span.className = 'recent-file-icon';
      span.textContent = '📄';
      return span;
    };
    if (validThumbnail(stored)) {
      const img = document.createElement('img');
      img.className = 'recent-file-thumb';
      img.alt = '';
      img.addEventListener('error', () => {
        storageRemove(key);
        img.replaceWith(icon());
      });
      img.src = stored;
      btn.appendChild(img);
    } else {
      if (stored !== null) storageRemove(key);
      btn.appendChild(icon());
    }
    const text = document.createElement('span');
    text.className = 'recent-file-text';
    const name = document.createElement('span');
    name.className = 'recent-file-name';
    name.textContent = fileNameOf(path);
    const folder = document.createElement('span');
    folder.className = 'recent-file-folder';
    folder.textContent = folderOf(path);
    text.append(name, folder);
    btn.appendChild(text);
    btn.addEventListener('click', () => emit('recent-file-chosen', path));
    block.appendChild(btn);
  });
}

// ---------------------------------------------------------------------------
// Bookmarks
export async function loadBookmarks() {
  setBookmarks([]);
  renderBookmarks();
  try {
    const list = await invoke('get_bookmarks');
    setBookmarks(Array.isArray(list) ? list : []);
  } catch (e) {
    setBookmarks([]);
  }
  renderBookmarks();
}

export function renderBookmarks() {
  const panel = $('bookmarks');
  panel.innerHTML = '';
  if (!state.bookmarks.length) {
    const empty = document.createElement('div');
    empty.className = 'bookmarks-empty';
    empty.textContent = 'Keine Lesezeichen vorhanden';
    panel.appendChild(empty);
    return;
  }
  state.bookmarks.forEach((bm) => {
    const item = document.createElement('div');
    item.className = 'bookmark-item';
    item.style.paddingLeft = 8 + 16 * (Number(bm.level) || 0) + 'px';
    item.textContent = bm.title ? String(bm.title) : '(Ohne Titel)';
    if (bm.page_index !== null && bm.page_index !== undefined) {
      const n = Number(bm.page_index) + 1;
      item.title = 'Seite ' + n;
      item.classList.add('has-target');
      item.addEventListener('click', () => scrollToPage(n));
    }
    panel.appendChild(item);
  });
}

function initSidebarTabs() {
  document.querySelectorAll('.sidebar-tab').forEach((tab) => {
    tab.addEventListener('click', () => {
      document.querySelectorAll('.sidebar-tab')
          .forEach((t) => t.classList.remove('active'));
      tab.classList.add('active');
      $('sidebar-panel-thumbnails').classList.add('hidden');
      $('sidebar-panel-bookmarks').classList.add('hidden');
      if (tab.dataset.panel === 'bookmarks') {
        $('sidebar-panel-bookmarks').classList.remove('hidden');
        renderBookmarks();
      } else {
        $('sidebar-panel-thumbnails').classList.remove('hidden');
      }
    });
  });
}

// ---------------------------------------------------------------------------
// View modes
const VIEW_MODE_BUTTONS = {
  single: 'btn-view-single',
  continuous: 'btn-view-continuous',
  double: 'btn-view-double'
};

function setViewMode(mode) {
  if (!VIEW_MODE_BUTTONS[mode]) return;
  storeViewMode(mode);
  Object.keys(VIEW_MODE_BUTTONS)
      .forEach(
          (m) =>
              $(VIEW_MODE_BUTTONS[m]).classList.toggle('active', m === mode));
  if (state.loaded) {
    const page = state.currentPage;
    buildPageLayout();
    scrollToPage(page);
  }
}

// Display blocks when the script loads (before init).
export function initDisplay() {
  if (darkSchemeQuery)
    darkSchemeQuery.addEventListener('change', onSystemSchemeChange);
  $('btn-fullscreen').addEventListener('click', toggleFullscreen);
  document.addEventListener('fullscreenchange', onFullscreenChange);
  $('btn-read-mode').addEventListener('click', toggleReadMode);
  if (storageGet(STORAGE_KEYS.readMode) === 'true') setReadMode(true);
  Object.keys(VIEW_MODE_BUTTONS)
      .forEach(
          (m) => $(VIEW_MODE_BUTTONS[m])
                     .addEventListener('click', () => setViewMode(m)));
  initSidebarTabs();
}
