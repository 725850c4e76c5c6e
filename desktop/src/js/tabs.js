// Folvane – the document tabs. The backend holds one document only: a tab
// is a path and is opened again from disk when it becomes active; closing
// the last one shows no document.

import {emit, on} from './events.js';
import {
  addTab, clearModified, removeTab, setActiveTabId, setLoaded, setMode,
  setOverlays, setSelectedOverlay, state,
} from './state.js';
import {$, documentWorkSettled, fileNameOf} from './core.js';
import {updateUI} from './shell.js';
import {pageObserver} from './viewer.js';
import {clearThumbnails} from './thumbnails.js';
import {renderRecentFiles} from './display.js';
import {confirmDiscardChanges, openFile} from './lifecycle.js';

// A new tab, made active (a merge result has no path).
export function createTab(path, label) {
  const tab =
      addTab(path, label || (path ? fileNameOf(path) : '') || 'Unbenannt');
  renderTabs();
  return tab;
}

export async function switchTab(tabId, opts) {
  if (tabId === state.activeTabId) return;
  const tab = state.tabs.find((t) => t.id === tabId);
  if (!tab) return;
  await documentWorkSettled();
  if (!(opts && opts.confirmed) && !(await confirmDiscardChanges())) return;
  const previous = state.activeTabId;
  setActiveTabId(tab.id);
  renderTabs();
  if (tab.path) {
    const ok = await openFile(tab.path, {confirmed: true});
    // If the open fails, the shown document – and its tab – stays active.
    if (!ok && state.tabs.some((t) => t.id === previous)) {
      setActiveTabId(previous);
      renderTabs();
    }
  }
}

function showNoDocument() {
  emit('document-switched');
  setActiveTabId(null);
  setLoaded(false);
  setMode('view');
  clearModified();
  setOverlays([]);
  setSelectedOverlay(null);
  if (pageObserver) pageObserver.disconnect();
  $('welcome').classList.remove('hidden');
  const pc = $('page-container');
  pc.classList.add('hidden');
  pc.innerHTML = '';
  clearThumbnails();
  $('sidebar').classList.add('hidden');
  renderTabs();
  renderRecentFiles();
  updateUI();
}

export async function closeTab(tabId) {
  const idx = state.tabs.findIndex((t) => t.id === tabId);
  if (idx < 0) return;
  const wasActive = tabId === state.activeTabId;
  if (wasActive) await documentWorkSettled();
  if (wasActive && !(await confirmDiscardChanges())) return;
  removeTab(tabId);
  emit('object-editing-end-requested');
  if (state.tabs.length === 0) {
    showNoDocument();
    return;
  }
  renderTabs();
  if (wasActive) {
    const next = state.tabs[Math.min(idx, state.tabs.length - 1)];
    setActiveTabId(null);
    if (next.path) {
      clearModified();
      const ok = await openFile(next.path, {confirmed: true});
      if (!ok) {
        // The shown document belongs to no tab any more.
        showNoDocument();
        return;
      }
    } else {
      setActiveTabId(next.id);
    }
    renderTabs();
  }
}

function renderTabs() {
  const bar = $('tab-bar');
  const list = $('tab-list');
  list.innerHTML = '';
  bar.classList.toggle('hidden', state.tabs.length === 0);
  state.tabs.forEach((tab) => {
    const el = document.createElement('div');
    el.className = 'tab' + (tab.id === state.activeTabId ? ' active' : '');
    el.dataset.tabId = String(tab.id);
    el.title = tab.path || tab.label;
    const label = document.createElement('span');
    label.className = 'tab-label';
    label.textContent = tab.label;
    const close = document.createElement('button');
    close.className = 'tab-close';
    close.textContent = '✕';
    close.title = 'Tab schließen';
    close.addEventListener('click', (e) => {
      e.stopPropagation();
      closeTab(tab.id);
    });
    el.addEventListener('click', () => switchTab(tab.id));
    el.addEventListener('mousedown', (e) => {
      if (e.button === 1) e.preventDefault();
    });
    el.addEventListener('auxclick', (e) => {
      if (e.button === 1) {
        e.preventDefault();
        closeTab(tab.id);
      }
    });
    el.append(label, close);
    list.appendChild(el);
  });
  const active = list.querySelector('.tab.active');
  if (active) active.scrollIntoView({block: 'nearest', inline: 'nearest'});
}

export function initTabs() {
  // Opening and saving change the tabs as well.
  on('tabs-changed', renderTabs);
}
