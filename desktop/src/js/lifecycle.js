// Folvane – opening, saving and printing documents; page operations, undo
// and redo.

import {emit, listenBackend, on} from './events.js';
import {
  addTab, clearModified, hasUnsavedChanges, markModified, nextOpenGeneration,
  openGeneration, remapOverlayPages, removeTab, renameTab, resetTextLayoutCache,
  setActiveTabId, setBookmarks, setDocAnnotations, setFlattened,
  setFormFontSizes, setLoaded, setMode, setOpening, setOverlays, setPageCount,
  setPageDimensions, setPageNumber, setPermissions, setSelectedOverlay,
  setTextSelection, setZoomLevel, state,
} from './state.js';
import {
  $, STORAGE_KEYS, documentWorkSettled, errorText, fileNameOf, invoke,
  isModalOpen, modalClosed, modalOpened, showConfirmModal, showPromptModal,
  showToast, storageGet, storageSet,
} from './core.js';
import {toggleSearchBar, updateUI} from './shell.js';
import {
  cacheAllPageDimensions, clearPageLayout, finishOpeningLayout, fullReload,
  goToNextPage, goToPrevPage, pageObserver, requestFirstPage, scrollToPage,
  zoomStep,
} from './viewer.js';
import {clearThumbnails, loadThumbnails} from './thumbnails.js';
import {
  addRecentFile, loadBookmarks, renderBookmarks, renderRecentFiles,
} from './display.js';

const PASSWORD_TITLE = 'Passwortgeschütztes PDF';

// Every open gets a generation; a reply to an older open is no longer shown.
// The backend still carries out every open, in the order of the calls: it
// holds the document of the successful open with the highest generation
// (backendOpen). When the newest open fails (or its password prompt is
// cancelled), the page shows that document rather than one other than the
// backend's.
let newestFailedGen = 0;
export let backendOpen = null;  // {gen, path, info, decrypted}
export let shownOpen = null;    // the entry the page shows completely
let lastOpenError = '';  // error text of the last failed open

// Open commands go out strictly one after another (the next only after the
// reply to the previous one): so the backend carries them out in the order
// of their generations, even where the transport lets calls overtake.
let openChain = Promise.resolve();

function invokeOpen(command, args) {
  const reply = openChain.then(() => invoke(command, args));
  openChain = reply.catch(() => {});
  return reply;
}

// Another document replaced the backend's (a merge result): no earlier open
// may show its document as the backend's any more.
export function forgetOpenedDocuments() {
  nextOpenGeneration();
  backendOpen = null;
  shownOpen = null;
}

function noteBackendOpen(gen, path, info, decrypted) {
  if (!backendOpen || gen > backendOpen.gen)
    backendOpen = {gen, path, info, decrypted};
  return backendOpen;
}

export function ensurePdfExtension(path) {
  if (!path) return path || '';
  return /\.pdf$/i.test(path) ? path : path + '.pdf';
}

export function resetDocumentState(pageCount) {
  emit('document-switched');
  setMode('view');
  setLoaded(true);
  setPageCount(Number(pageCount) || 0);
  setPageNumber(1);
  setZoomLevel(100);
  clearModified();
  setOverlays([]);
  setSelectedOverlay(null);
  setPageDimensions([]);
  resetTextLayoutCache();
  setDocAnnotations(null);
  state.renderedPages.clear();
  state.visiblePages.clear();
  setFlattened(false);
  setPermissions(null);
  setTextSelection(null);
  setFormFontSizes({});
  $('btn-form').classList.remove('active');
  // The previous document's bookmarks must not be clicked while this one
  // opens: they name its pages.
  setBookmarks([]);
  renderBookmarks();
}

export function showDocumentArea() {
  $('welcome').classList.add('hidden');
  $('page-container').classList.remove('hidden');
  if (storageGet(STORAGE_KEYS.sidebarHidden) !== 'true')
    $('sidebar').classList.remove('hidden');
}

function activateTabForPath(path) {
  const existing = state.tabs.find((t) => t.path === path);
  if (existing) {
    setActiveTabId(existing.id);
    renderTabs();
  } else {
    createTab(path, fileNameOf(path));
  }
}

// Runs in the row of open commands: a following open reaches the backend
// only afterwards, or its first page would land under this path.
function storeFirstPageThumbnail(path) {
  invokeOpen('render_page', {pageIndex: 0, width: 120})
      .then((r) => {
        try {
          storageSet(
              STORAGE_KEYS.thumbPrefix + path,
              'data:image/png;base64,' + r.png_base64);
        } catch (e) {
          /* a full storage costs only the thumbnail */
        }
      })
      .catch(() => {});
}

// Reads the file's permissions and encryption. Without a reply the lock
// shows whether opening needed a password.
function loadPermissions(gen, decrypted) {
  invoke('get_security_info')
      .then((info) => {
        if (gen !== openGeneration) return;
        setPermissions((info && info.permissions) || null);
        emit('encryption-known', !!(info && info.is_encrypted));
      })
      .catch(() => {
        if (gen === openGeneration)
          emit('encryption-known', !!decrypted);
      });
}

// The lock shows what the next save writes: undo and redo can bring a
// protection back or take it away again.
export function refreshSecurityIcon() {
  const gen = openGeneration;
  invoke('get_security_info')
      .then((info) => {
        if (gen !== openGeneration) return;
        setPermissions((info && info.permissions) || null);
        emit('encryption-known', !!(info && info.is_encrypted));
      })
      .catch(() => {});
}

async function enterFormModeIfFields(gen) {
  try {
    const fields = await invoke('get_form_fields', {pageIndex: 0});
    if (gen !== openGeneration) return;
    if (Array.isArray(fields) && fields.length > 0) {
      setMode('form');
      $('btn-form').classList.add('active');
      emit('form-mode-entered');
    }
  } catch (e) {
    /* go on without form fields */
  }
}

// Shows a document the backend opened. Returns false when a newer open
// began meanwhile.
async function showOpenedDocument(gen, entry, opts) {
  const {path, info, decrypted} = entry;
  const quiet = !!(opts && opts.quiet);
  resetDocumentState(info.page_count);
  addRecentFile(path);
  if (decrypted)
    loadPermissions(gen, true);
  else
    storeFirstPageThumbnail(path);
  showDocumentArea();
  // Tab, title and page display appear as soon as the document is open.
  activateTabForPath(path);
  updateUI();
  // The first page first: requested before all page sizes.
  clearPageLayout();
  // Keys pressed before the pages were known go to this document.
  openingPagesKnown = true;
  const keys = openingKeys;
  openingKeys = [];
  let target = 1;
  for (const key of keys) {
    if (key === 'End') target = state.pageCount;
    else if (key === 'Home') target = 1;
    else if (key === 'PageDown') target = Math.min(target + 1, state.pageCount);
    else if (key === 'PageUp') target = Math.max(target - 1, 1);
  }
  if (target > 1) scrollToPage(target);
  requestFirstPage(gen);
  await cacheAllPageDimensions();
  if (gen !== openGeneration) return false;
  if (!quiet)
    showToast(
        state.pageCount + ' Seiten geladen' +
            (decrypted ? ' (entschlüsselt)' : ''),
        'success');
  updateUI();
  // A new document starts at the top of page 1, not where the previous one
  // was – unless the user has gone somewhere else meanwhile.
  finishOpeningLayout();
  // The document is shown: edits from now on are meant for it.
  setOpeningGen(0);
  loadThumbnails();
  if (!decrypted) {
    loadPermissions(gen, false);
    await enterFormModeIfFields(gen);
    if (gen !== openGeneration) return false;
  }
  loadBookmarks();
  prefetchText();
  shownOpen = entry;
  return true;
}

// Background work belongs to the document shown when it began: every
// document-switched (another document or none is shown: an open, a tab
// switch, closing the last tab, a merge result) counts up, and a loop of
// background work ends at its next step once the count moved on.
let shownDocument = 0;
// Loops reading text in the background; true while one runs (its request
// may still be answered after its document is no longer shown).
let textReaders = 0;
export let readingText = false;

// Reads the text for searching in the background, in short runs one after
// another: page images and page sizes the user needs meanwhile wait at most
// one run. Ends once everything is read, the document is no longer shown or
// a run makes no progress (the document was changed meanwhile: the search
// then reads for itself).
async function prefetchText() {
  const shown = shownDocument;
  let known = -1;
  readingText = ++textReaders > 0;
  try {
    while (shown === shownDocument) {
      const now = await invoke('prefetch_text', {maxPages: 200});
      if (typeof now !== 'number' || now <= known || now >= state.pageCount)
        return;
      known = now;
    }
  } catch (e) {
    // The search reads for itself.
  } finally {
    readingText = --textReaders > 0;
  }
}

// A reply to an overtaken open arrived: the backend now holds this document.
// If the newest open has already failed, it is shown.
function rememberStaleOpen(gen, path, info, decrypted) {
  noteBackendOpen(gen, path, info, decrypted);
  if (newestFailedGen === openGeneration) adoptBackendDocument();
}

// The newest open failed or was cancelled: if the page does not show
// (completely) the document the backend holds, that one is shown.
async function adoptBackendDocument() {
  newestFailedGen = openGeneration;
  if (!backendOpen || backendOpen === shownOpen) return;
  const gen = nextOpenGeneration();
  // Quietly: the message of the failed open stays on screen.
  await showOpenedDocument(gen, backendOpen, {quiet: true});
}

// The open under way (its generation), 0 when none: from the open request
// until its document is laid out, document commands are refused (invoke) and
// the editing controls are disabled (updateUI). What the opening does after
// the layout only reads; the user may edit by then.
let openingGen = 0;
// Navigation keys pressed while a document is being opened, before its pages
// are known (End, Home, PageDown, PageUp): carried out on it once they are,
// as a navigation during its layout is.
let openingPagesKnown = true;
let openingKeys = [];

// Keeps a navigation key for the document being opened while its pages are
// not known yet; true when the key was kept.
export function holdOpeningKey(key) {
  if (!state.opening || openingPagesKnown ||
      !['End', 'Home', 'PageDown', 'PageUp'].includes(key))
    return false;
  openingKeys.push(key);
  return true;
}

function setOpeningGen(gen) {
  openingGen = gen;
  if (gen !== 0) {
    openingPagesKnown = false;
    openingKeys = [];
  }
  const opening = openingGen !== 0;
  if (state.opening === opening) return;
  setOpening(opening);
  updateUI();
}

// Opens a file as the current document. Returns true on success.
export async function openFile(path, opts) {
  // An edit still on its way changes the document shown now; its answer
  // (and the unsaved state it brings) comes before the question below.
  await documentWorkSettled();
  // The backend holds one document only: every open, reloading the same
  // file included, discards unsaved changes – so ask first.
  if (!(opts && opts.confirmed) && !(await confirmDiscardChanges()))
    return false;
  const gen = openGeneration + 1;
  setOpeningGen(gen);
  try {
    return await openFileConfirmed(path);
  } finally {
    // A failed or cancelled open ends here; a newer one keeps its own mark.
    if (openingGen === gen) setOpeningGen(0);
  }
}

async function openFileConfirmed(path) {
  const gen = nextOpenGeneration();
  showToast('Lade Dokument…');
  let info;
  try {
    info = await invokeOpen('open_document', {path});
  } catch (e) {
    const err = errorText(e);
    if (err.indexOf('Passwort erforderlich') >= 0)
      return openWithPassword(path, gen);
    lastOpenError = err;
    if (gen !== openGeneration) return false;
    console.error('Fehler beim Öffnen:', err);
    showToast('Fehler beim Öffnen: ' + err, 'error');
    await adoptBackendDocument();
    return false;
  }
  if (gen !== openGeneration) {
    rememberStaleOpen(gen, path, info, false);
    return false;
  }
  return showOpenedDocument(gen, noteBackendOpen(gen, path, info, false));
}

async function openWithPassword(path, gen) {
  let message = 'Dieses PDF ist passwortgeschützt.\nBitte Passwort eingeben:';
  for (;;) {
    if (gen !== openGeneration) return false;
    const password =
        await showPromptModal(message, PASSWORD_TITLE, '', {password: true});
    if (gen !== openGeneration) return false;
    if (password === null) {
      await adoptBackendDocument();
      return false;
    }
    let info;
    try {
      info = await invokeOpen('open_document_with_password', {path, password});
    } catch (e) {
      const err = errorText(e);
      if (gen !== openGeneration) return false;
      const hint = err.indexOf('Falsches Passwort') >= 0 ||
              err.indexOf('WrongPassword') >= 0 ?
          'Falsches Passwort – bitte überprüfen Sie die Groß-/Kleinschreibung und Sonderzeichen.' :
          err;
      message = '❌ ' + hint + '\n\nBitte erneut eingeben:';
      continue;
    }
    if (gen !== openGeneration) {
      rememberStaleOpen(gen, path, info, true);
      return false;
    }
    return showOpenedDocument(gen, noteBackendOpen(gen, path, info, true));
  }
}

async function openViaDialog() {
  try {
    const chosen = await window.folvane.dialog.open({
      multiple: false,
      filters: [{name: 'PDF', extensions: ['pdf']}],
    });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (path) await openFile(path);
  } catch (e) {
    showToast('Fehler beim Öffnen: ' + errorText(e), 'error');
  }
}

// ---------------------------------------------------------------------------
// What comes in: the backend's events and dropped files
// The desktop hands over several files ("Open with") as single events
// shortly after one another. Every open replaces one still running, so they
// take their turns, as with a drop: every file gets its tab, a faulty one its
// message, without holding up the others.
let openFileEvents = Promise.resolve();

function onOpenFileEvent(payload) {
  if (typeof payload !== 'string' || !/\.pdf$/i.test(payload)) return;
  openFileEvents = openFileEvents.then(() => openFile(payload))
                       .catch((e) => console.error('Fehler beim Öffnen:', e));
}

async function onFileDrop(ev) {
  const type = ev && ev.type;
  if (type === 'over') {
    document.body.classList.add('drag-over');
    return;
  }
  document.body.classList.remove('drag-over');
  if (type === 'leave') return;
  // A dialog is open (say merging, with its drop area): open nothing behind
  // it.
  if (isModalOpen()) return;
  const paths =
      (ev && Array.isArray(ev.paths) ? ev.paths : [])
          .filter(
              (p) => typeof p === 'string' && p.toLowerCase().endsWith('.pdf'));
  if (paths.length === 0) return;
  if (!(await confirmDiscardChanges())) return;
  let opened = 0;
  let lastName = '';
  const failed = [];
  for (const p of paths) {
    lastOpenError = '';
    if (await openFile(p, {confirmed: true})) {
      opened++;
      lastName = fileNameOf(p);
    } else {
      failed.push(fileNameOf(p) + (lastOpenError ? ' (' + lastOpenError + ')' : ''));
    }
  }
  // The summary replaces the message of a failed open; so it names it
  // itself.
  const summary = opened === 1 ? 'PDF geladen: ' + lastName :
      opened > 1             ? opened + ' PDFs geladen' :
                               '';
  if (summary && failed.length)
    showToast(summary + ' – nicht geöffnet: ' + failed.join(', '), 'warn');
  else if (summary)
    showToast(summary, 'success');
}

export function registerBackendListeners() {
  const listen = (name, fn) => listenBackend(name, fn).catch(
      (e) => console.error('Listener ' + name + ' nicht registriert:', e));
  try {
    listen('open-file', onOpenFileEvent);
    listen('touchbar-prev-page', () => state.loaded && goToPrevPage());
    listen('touchbar-next-page', () => state.loaded && goToNextPage());
    listen('touchbar-open-search', () => state.loaded && toggleSearchBar(true));
    listen('touchbar-zoom-out', () => state.loaded && zoomStep(-1));
    listen('touchbar-zoom-in', () => state.loaded && zoomStep(1));
  } catch (e) {
    console.error('Ereignis-Listener nicht registriert:', e);
  }
  try {
    window.folvane.onFileDrop((ev) => {
      // The shell reports a drop with paths; "over"/"leave" are optional.
      const type = ev && ev.type ? ev.type : 'drop';
      onFileDrop(Object.assign({}, ev, {type}));
    });
  } catch (e) {
    console.error('Drop-Listener nicht registriert:', e);
  }
}

// ---------------------------------------------------------------------------
// Saving
// Applies pending marks; false when that failed (then nothing is saved, so
// that no change shown is missing from the file).
export async function applyPendingOverlays() {
  if (state.overlays.length === 0) return true;
  const answers = await Promise.all(emit('pending-marks-apply-requested'));
  return answers.every((ok) => ok !== false) && state.overlays.length === 0;
}

// A save that does not keep the signed bytes of the open document (an edit
// or a compression after signing rewrites the file whole) leaves its
// signatures covering nothing: the user is asked first, whatever the target
// file is, with "Abbrechen" as the default.
async function confirmSignatureLoss(path) {
  let lost = 0;
  try {
    // Asked of the document as every edit sent before left it.
    await documentWorkSettled();
    lost = await invoke('check_save_signatures', {path});
  } catch (e) {
    lost = 0;  // the save itself reports what is wrong with the file
  }
  if (!lost) return true;
  const what = lost === 1 ? 'eine Signatur' : lost + ' Signaturen';
  return showConfirmModal(
      'Das Dokument enthält ' + what + ', die beim Speichern nach „' +
          fileNameOf(path) + '“ nicht erhalten ' +
          (lost === 1 ? 'bleibt' : 'bleiben') + ': Seit dem Signieren ' +
          'wurde es geändert, und die Datei wird neu geschrieben; ' +
          (lost === 1 ? 'die Signatur wird' : 'die Signaturen werden') +
          ' danach als ungültig angezeigt. Trotzdem speichern?',
      'Signatur wird ungültig', 'Trotzdem speichern');
}

async function saveToPath(path, successText) {
  if (!(await applyPendingOverlays())) return false;
  if (!(await confirmSignatureLoss(path))) return false;
  try {
    await invoke('save_document', {path});
  } catch (e) {
    showToast('Speichern fehlgeschlagen: ' + errorText(e), 'error');
    return false;
  }
  clearModified();
  showToast(successText, 'success');
  updateUI();
  return true;
}

export async function saveDirectToSource() {
  if (!state.loaded) return;
  const tab = activeTab();
  if (!tab || !tab.path) return saveAs();
  return saveToPath(tab.path, 'Gespeichert');
}

export async function saveAs() {
  if (!state.loaded) return;
  const tab = activeTab();
  let chosen;
  try {
    chosen = await window.folvane.dialog.save({
      defaultPath: tab && tab.path ? tab.path : undefined,
      filters: [{name: 'PDF', extensions: ['pdf']}],
    });
  } catch (e) {
    showToast('Speichern fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  if (!chosen) return;
  const path = ensurePdfExtension(chosen);
  const saved = await saveToPath(path, 'Gespeichert: ' + fileNameOf(path));
  // From now on the tab is the copy: Strg+S writes there and a tab switch
  // reopens it, so the file the user kept as it was stays untouched.
  if (saved) followSavedCopy(tab, path);
  return saved;
}

function followSavedCopy(tab, path) {
  if (tab) renameTab(tab.id, path, fileNameOf(path));
  if (backendOpen) backendOpen.path = path;
  if (shownOpen && shownOpen !== backendOpen) shownOpen.path = path;
  addRecentFile(path);
  renderTabs();
  updateUI();
}

// ---------------------------------------------------------------------------
// Printing
const PRINT_PREVIEW_MAX = 20;
let printModalBusy = false;

// A page selection as text, pages from 1: "1-3, 5". Parts are split at
// commas, each trimmed. A part with "-" is a range of its first two pieces
// (each the whole number at the start of the piece) and is taken only as a
// whole; any other part is a page number, taken within 1..maxPage. The
// result is ascending, without duplicates.
export function parsePageRange(input, maxPage) {
  const pages = new Set();
  String(input || '').split(',').map((s) => s.trim()).forEach((part) => {
    if (part.indexOf('-') >= 0) {
      const pieces = part.split('-');
      const a = parseInt(pieces[0], 10);
      const b = parseInt(pieces[1], 10);
      if (!Number.isNaN(a) && !Number.isNaN(b) && a >= 1 && b <= maxPage &&
          a <= b)
        for (let n = a; n <= b; n++) pages.add(n);
      return;
    }
    const n = parseInt(part, 10);
    if (n >= 1 && n <= maxPage) pages.add(n);
  });
  return Array.from(pages).sort((x, y) => x - y);
}

function selectedPrintRange() {
  const r = document.querySelector('input[name="print-range"]:checked');
  return r ? r.value : 'all';
}

function updatePrintRangeInput() {
  const input = $('print-range-input');
  const custom = selectedPrintRange() === 'custom';
  input.disabled = !custom;
  input.value = '';
  if (custom) input.focus();
}

async function loadPrintPreview(preview) {
  preview.textContent = 'Vorschau wird geladen…';
  const count = Math.min(PRINT_PREVIEW_MAX, state.pageCount);
  const requests = [];
  for (let i = 0; i < count; i++)
    requests.push(invoke('render_page', {pageIndex: i, width: 120}));
  try {
    const replies = await Promise.all(requests);
    preview.innerHTML = '';
    replies.forEach((r, i) => {
      const img = document.createElement('img');
      img.className = 'print-preview-img';
      img.src = 'data:image/png;base64,' + r.png_base64;
      img.title = 'Seite ' + (i + 1);
      preview.appendChild(img);
    });
    if (state.pageCount > PRINT_PREVIEW_MAX) {
      const more = document.createElement('div');
      more.className = 'print-preview-more';
      more.textContent =
          '… und ' + (state.pageCount - PRINT_PREVIEW_MAX) + ' weitere Seiten';
      preview.appendChild(more);
    }
  } catch (e) {
    preview.textContent = 'Vorschau konnte nicht geladen werden.';
  }
}

async function openPrintModal() {
  if (!state.loaded || printModalBusy) return;
  if (printJob) {
    showToast('Es läuft bereits ein Druckauftrag', 'warn');
    return;
  }
  printModalBusy = true;
  const modal = $('print-modal');
  document.querySelector('input[name="print-range"][value="all"]').checked =
      true;
  $('print-current-label').textContent =
      'Aktuelle Seite (' + state.currentPage + ')';
  const input = $('print-range-input');
  input.value = '';
  input.disabled = true;
  modal.classList.remove('hidden');
  modalOpened();
  const radios = modal.querySelectorAll('input[name="print-range"]');
  radios.forEach((r) => r.addEventListener('change', updatePrintRangeInput));
  // The focus goes into the dialog: the arrow keys choose the range.
  radios[0].focus();
  await loadPrintPreview($('print-preview'));

  // Buttons, backdrop and keys work only once the preview is there.
  const pages = await new Promise((resolve) => {
    const okBtn = modal.querySelector('.print-ok-btn');
    const cancels = [
      modal.querySelector('.print-cancel-btn'),
      modal.querySelector('.print-cancel-x')
    ];
    const cleanup = () => {
      okBtn.removeEventListener('click', onOk);
      cancels.forEach((b) => b.removeEventListener('click', onCancel));
      modal.removeEventListener('click', onBackdrop);
      document.removeEventListener('keydown', onKey, true);
    };
    const onOk = () => {
      const choice = selectedPrintRange();
      let list;
      if (choice === 'current')
        list = [state.currentPage];
      else if (choice === 'custom')
        list = parsePageRange(input.value, state.pageCount);
      else
        list = Array.from({length: state.pageCount}, (_, i) => i + 1);
      if (list.length === 0) {
        showToast('Ungültiger Seitenbereich', 'error');
        return;
      }
      cleanup();
      resolve(list.map((n) => n - 1));
    };
    const onCancel = () => {
      cleanup();
      resolve(null);
    };
    const onBackdrop = (e) => {
      if (e.target === modal) onCancel();
    };
    const onKey = (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        e.stopPropagation();
        onOk();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        onCancel();
      }
    };
    okBtn.addEventListener('click', onOk);
    cancels.forEach((b) => b.addEventListener('click', onCancel));
    modal.addEventListener('click', onBackdrop);
    document.addEventListener('keydown', onKey, true);
  });
  radios.forEach((r) => r.removeEventListener('change', updatePrintRangeInput));
  modal.classList.add('hidden');
  modalClosed();
  printModalBusy = false;
  if (pages) await executePrint(pages);
}

// The running print job (at most one). The shell prints a copy of the
// document as it was at the job through the system's print dialog; the
// engine renders the pages at the printer's resolution.
let printJob = null;

export async function executePrint(pageIndices) {
  if (printJob) {
    showToast('Es läuft bereits ein Druckauftrag', 'warn');
    return;
  }
  const job = {};
  printJob = job;
  updateUI();
  showToast('Druck-Dialog wird geöffnet…');
  const active = state.tabs.find((t) => t.id === state.activeTabId);
  try {
    const printed = await window.folvane.print(
        pageIndices, {title: active ? active.label : ''});
    if (printed) {
      showToast(
          pageIndices.length === 1 ? '1 Seite gedruckt' :
                                     pageIndices.length + ' Seiten gedruckt',
          'success');
    } else {
      showToast('Drucken abgebrochen', 'info');
    }
  } catch (e) {
    const text = errorText(e);
    showToast(
        text.startsWith('Drucken fehlgeschlagen') ?
            text :
            'Drucken fehlgeschlagen: ' + text,
        'error');
  } finally {
    if (printJob === job) printJob = null;
    updateUI();
  }
}

// ---------------------------------------------------------------------------
// Page operations. Pending marks are moved or discarded only once the
// backend has confirmed the change.
async function rotateCurrentPage(degrees) {
  if (!state.loaded) return;
  try {
    const count = await invoke(
        'rotate_page', {pageIndex: state.currentPage - 1, degrees});
    setPageCount(Number(count));
    markModified();
    showToast(
        degrees === 270 ? 'Seite nach links gedreht' :
                          'Seite nach rechts gedreht',
        'success');
    await fullReload();
  } catch (e) {
    showToast('Drehen fehlgeschlagen: ' + errorText(e), 'error');
  }
}

function shiftOverlaysAfterDelete(pageIndex) {
  remapOverlayPages((p) => (p === pageIndex ? -1 : p > pageIndex ? p - 1 : p));
}

export async function deleteCurrentPage() {
  if (!state.loaded || state.pageCount <= 1) return;
  const n = state.currentPage;
  let ok;
  try {
    ok = await window.folvane.dialog.confirm(
        'Seite ' + n + ' wirklich löschen?', {
          title: 'Seite löschen',
          kind: 'warning',
        });
  } catch (e) {
    ok = false;
  }
  if (!ok) return;
  try {
    const count = await invoke('delete_page', {pageIndex: n - 1});
    shiftOverlaysAfterDelete(n - 1);
    setPageCount(Number(count));
    markModified();
    if (state.currentPage > state.pageCount)
      setPageNumber(state.pageCount);
    showToast('Seite gelöscht', 'success');
    updateUI();
    await fullReload();
  } catch (e) {
    showToast('Löschen fehlgeschlagen: ' + errorText(e), 'error');
  }
}

async function insertBlankPage() {
  if (!state.loaded) return;
  const at = state.currentPage;
  try {
    const count = await invoke('insert_blank_page', {atIndex: at});
    remapOverlayPages((p) => (p >= at ? p + 1 : p));
    setPageCount(Number(count));
    markModified();
    setPageNumber(at + 1);
    showToast('Leere Seite eingefügt', 'success');
    updateUI();
    await fullReload();
    scrollToPage(at + 1);
  } catch (e) {
    showToast('Einfügen fehlgeschlagen: ' + errorText(e), 'error');
  }
}

async function undoRedo(command) {
  if (!state.loaded) return;
  try {
    const count = await invoke(command);
    setPageCount(Number(count));
    markModified();
    if (state.currentPage > state.pageCount)
      setPageNumber(state.pageCount);
    showToast(
        command === 'undo' ? 'Rückgängig gemacht' : 'Wiederhergestellt',
        'success');
    updateUI();
    refreshSecurityIcon();
    await fullReload();
  } catch (e) {
    showToast(
        command === 'undo' ? 'Nichts zum Rückgängig machen' :
                             'Nichts zum Wiederherstellen',
        'info');
  }
}

export function initLifecycle() {
  on('recent-file-chosen', (path) => openFile(path));
  on('document-switched', () => shownDocument++);
  $('btn-open').addEventListener('click', openViaDialog);
  $('btn-save').addEventListener('click', saveAs);
  $('btn-print').addEventListener('click', openPrintModal);
  $('btn-rotate-left').addEventListener('click', () => rotateCurrentPage(270));
  $('btn-rotate-right').addEventListener('click', () => rotateCurrentPage(90));
  $('btn-delete-page').addEventListener('click', deleteCurrentPage);
  $('btn-add-page').addEventListener('click', insertBlankPage);
  $('btn-undo').addEventListener('click', () => undoRedo('undo'));
  $('btn-redo').addEventListener('click', () => undoRedo('redo'));
}

// ---------------------------------------------------------------------------
// Document tabs. The backend holds one document only: a tab is a path and is
// opened again from disk when it becomes active.
export function activeTab() {
  return state.tabs.find((t) => t.id === state.activeTabId) || null;
}

export function createTab(path, label) {
  const tab =
      addTab(path, label || (path ? fileNameOf(path) : '') || 'Unbenannt');
  renderTabs();
  return tab;
}

// Ask before leaving a changed document: the backend holds one document
// only, so unsaved changes would otherwise be lost without a word.
export async function confirmDiscardChanges() {
  if (!hasUnsavedChanges()) return true;
  return showConfirmModal(
      'Das aktuelle Dokument enthält ungespeicherte Änderungen.\n\n' +
          'Wenn Sie fortfahren, gehen diese Änderungen verloren. Trotzdem fortfahren?',
      'Ungespeicherte Änderungen');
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
