// Folvane – the start: wiring the buttons, inserting the styles, init().

import {hasUnsavedChanges, state} from './state.js';
import {
  $, IS_MAC, STORAGE_KEYS, hasPendingDocumentWork, initToast, invoke,
  showConfirmModal, showPromptModal, showToast, storageGet, storageSet,
} from './core.js';
import {initDialogFocus} from './dialog_focus.js';
import {toggleSearchBar, updateUI} from './shell.js';
import {initViewer, scrollToPage} from './viewer.js';
import {initThumbnails} from './thumbnails.js';
import {applySettings, initDisplay, renderRecentFiles} from './display.js';
import {
  commitTypedValues, initLifecycle, registerBackendListeners,
} from './lifecycle.js';
import {initPrinting} from './printing.js';
import {initTabs} from './tabs.js';
import {initPageOperations} from './page_operations.js';
import {
  initSettingsArea, openSettingsModal, startUpdateChecks,
} from './settings.js';
import {initSecurityArea} from './security.js';
import {initDocToolsArea} from './doctools.js';
import {setupContextMenu} from './contextmenus.js';
import {initModes} from './modes.js';
import {
  applySingleOverlay, deleteOverlay, deselectAllOverlays, initOverlays,
} from './overlays.js';
import {initDrawingTools} from './drawing.js';
import {initAnnotations} from './annotations.js';
import {initSignaturePad} from './signature_pad.js';
import {initForms, repositionFormFields} from './forms.js';
import {initMerge} from './merge.js';
import {initSplit} from './split.js';
import {initCompress} from './compress.js';
import {initTextLayer} from './textlayer.js';
import {initSearch} from './search.js';
import {initEditMode} from './objedit.js';
import {handleKeydown, initMenuBar} from './menus.js';

// Styles the script needs for the elements it makes.
const PAGE_STYLES = `
.page-wrapper { position: relative; margin: 0 auto; background: transparent; flex: 0 0 auto; }
.page-preview { position: relative; margin: 0 auto; }
.page-placeholder { background: #e8ecf0; color: var(--text-muted); font-size: 14px; display: flex; align-items: center; justify-content: center; border-radius: 2px; }
.link-overlay { position: absolute; z-index: 2; cursor: pointer; background: transparent; }
.link-overlay:hover { background: rgba(25, 64, 147, 0.08); border-bottom: 1px solid var(--color-accent); }
body.tool-mode .link-overlay { pointer-events: none; }
.pending-overlay { position: absolute; z-index: 5; }
.pending-overlay.selected { outline: 2px solid var(--color-accent); box-shadow: 0 0 8px rgba(25, 64, 147, 0.35); }
.context-menu { position: fixed; z-index: 3000; min-width: 140px; }
.thumbnail-wrapper.drag-over-above { box-shadow: 0 -3px 0 var(--color-accent); }
.thumbnail-wrapper.drag-over-below { box-shadow: 0 3px 0 var(--color-accent); }
.thumbnail-wrapper.dragging { opacity: 0.4; }
.thumbnail-ghost { position: fixed; z-index: 4000; opacity: 0.85; border: 2px solid var(--color-accent); box-shadow: 0 6px 18px rgba(33, 38, 78, 0.3); pointer-events: none; background: var(--bg-sidebar); }
body.drag-over::after { content: ''; position: fixed; inset: 0; border: 3px dashed var(--color-accent); pointer-events: none; z-index: 5000; }
`;

function insertPageStyles() {
  const style = document.createElement('style');
  style.textContent = PAGE_STYLES;
  document.head.appendChild(style);
}

function initShellHandlers() {
  initToast();
  initDialogFocus();
  document.addEventListener('keydown', handleKeydown);
  $('btn-search').addEventListener('click', () => toggleSearchBar());
  $('btn-settings')
      .addEventListener('click', () => openSettingsModal());
  $('search-close')
      .addEventListener('click', () => $('search-bar').classList.add('hidden'));
  // The browser must never put a dropped file in the page's place; files
  // come through the web view's drop event.
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());
  $('viewer').addEventListener('click', (e) => {
    if (!e.target.closest || !e.target.closest('.pending-overlay'))
      deselectAllOverlays();
  });
}

async function askPageNumber() {
  if (!state.loaded) return;
  const answer = await showPromptModal(
      'Seitennummer eingeben (1–' + state.pageCount + '):', 'Gehe zu Seite');
  if (answer === null) return;
  const n = /^\d+$/.test(answer) ? Number(answer) : NaN;
  if (!(n >= 1 && n <= state.pageCount)) {
    showToast('Ungültige Seitennummer', 'error');
    return;
  }
  scrollToPage(n);
}

async function init() {
  applySettings();
  updateUI();
  try {
    const version = await invoke('get_version');
    $('version-info').textContent = 'Folvane Core v' + version;
  } catch (e) {
    $('version-info').textContent = 'Folvane';
  }
  registerBackendListeners();
  initMenuBar();
  setupContextMenu({remove: deleteOverlay, apply: applySingleOverlay});
  renderRecentFiles();
  startUpdateChecks();
  if (IS_MAC && storageGet(STORAGE_KEYS.macDefaultPdfAsked) === null) {
    setTimeout(async () => {
      const ok = await showConfirmModal(
          'Möchten Sie Folvane als Standard-Viewer für PDF-Dateien festlegen?\n\n' +
              'Sie können dies jederzeit in den macOS Systemeinstellungen ändern.',
          'Standard-PDF-Viewer');
      storageSet(STORAGE_KEYS.macDefaultPdfAsked, 'true');
      if (ok) {
        showToast(
            'Bitte öffnen Sie eine beliebige .pdf-Datei im Finder → Rechtsklick → Informationen → „Öffnen mit" → Folvane → „Alle ändern"',
            'info', 20000);
      }
    }, 5000);
  }
  // Marks drawn but not yet applied are unsaved as well.
  window.addEventListener('beforeunload', (e) => {
    if (hasUnsavedChanges()) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  // Closing the window asks this check through the bridge.
  // An edit still on its way to the backend counts as well.
  window.folvane.setUnsavedCheck(() => {
    commitTypedValues();
    return hasUnsavedChanges() || hasPendingDocumentWork();
  });
  if (storageGet(STORAGE_KEYS.sidebarHidden) === 'true')
    $('sidebar').classList.add('hidden');
  const info = $('page-info');
  info.title = 'Klicken um zu einer Seite zu springen';
  info.addEventListener('click', askPageNumber);
  let resizeTimer = null;
  window.addEventListener('resize', () => {
    if (resizeTimer) clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      if (state.mode === 'form') repositionFormFields();
    }, 150);
  });
  updateUI();
}

insertPageStyles();
initShellHandlers();
initViewer();
  initThumbnails();
initLifecycle();
initPrinting();
initTabs();
initPageOperations();
initDisplay();
initSettingsArea();
initSecurityArea();
initDocToolsArea();
initModes();
initOverlays();
initDrawingTools();
initAnnotations();
initSignaturePad();
initForms();
initMerge();
initSplit();
initCompress();
initTextLayer();
initSearch();
initEditMode();
init();
