// Folvane – opening and saving documents: the open requests and their
// order, showing an opened document, what the desktop hands over (events,
// dropped files), saving, and the question before unsaved changes are
// left behind.

import {emit, listenBackend, on} from './events.js';
import {
  activeTab, addTab, backgroundWorkAllowed, clearModified, hasUnsavedChanges, nextOpenGeneration,
  openGeneration, renameTab, resetTextLayoutCache, setActiveTabId,
  setBookmarks, setDocAnnotations, setFlattened, setFormFontSizes, setLoaded,
  setMode, setOpening, setOverlays, setPageCount, setPageDimensions,
  setPageNumber, setPermissions, setSelectedOverlay, setTextSelection,
  setZoomLevel, state,
} from './state.js';
import {
  $, STORAGE_KEYS, documentWorkSettled, errorText, fileNameOf, invoke,
  isModalOpen, showConfirmModal, showPromptModal, showToast, storageGet,
  storageSet,
} from './core.js';
import {toggleSearchBar, updateUI} from './shell.js';
import {
  cacheAllPageDimensions, clearPageLayout, finishOpeningLayout, goToNextPage,
  goToPrevPage, requestFirstPage, scrollToPage, zoomStep,
} from './viewer.js';
import {loadThumbnails} from './thumbnails.js';
import {addRecentFile, loadBookmarks, renderBookmarks} from './display.js';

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
  if (existing)
    setActiveTabId(existing.id);
  else
    addTab(path, fileNameOf(path) || 'Unbenannt');
  emit('tabs-changed');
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
      await backgroundWorkAllowed();
      if (shown !== shownDocument) return;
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

// The question before a save that does not keep every signature of the
// document, worded for the save that will be made (`r`, the record of
// check_save_signatures): an edit that takes nothing away is appended after
// the signed version, which stays valid but no longer is the whole
// document; any other edit has the file written anew, which no signature
// survives; an edit that took a signature away (a redaction over it) saves
// the file without it. Returns {title, message}.
export function signatureLossQuestion(r, file) {
  const total = r.lost;
  const whom = (k) => total === 1 ? 'die Signatur' :
      k === total ? (k === 2 ? 'beide Signaturen' : 'alle ' + k + ' Signaturen') :
      k === 1     ? 'eine der Signaturen' :
                    k + ' der Signaturen';
  const Whom = (k) => {
    const w = whom(k);
    return w.charAt(0).toUpperCase() + w.slice(1);
  };
  const sentences = [];
  const lead = () => sentences.length ?
      'Außerdem ' :
      'Beim Speichern nach „' + file + '“ ';
  if (r.outdated) {
    const k = r.outdated;
    sentences.push(
        lead() + 'werden die Änderungen an die signierte Fassung angehängt: ' +
        Whom(k) +
        (k === 1 ? ' bleibt gültig, deckt aber nur die Fassung vor den ' +
                 'Änderungen ab und wird' :
                   ' bleiben gültig, decken aber nur die Fassung vor den ' +
                 'Änderungen ab und werden') +
        ' danach mit dem Hinweis „Dokument wurde nach Signierung ' +
        'verändert“ angezeigt.');
  }
  if (r.broken) {
    const k = r.broken;
    sentences.push(
        lead() + 'wird die Datei neu geschrieben: ' + Whom(k) +
        (k === 1 ? ' ist' : ' sind') + ' danach nicht mehr gültig.');
  }
  if (r.removed) {
    const k = r.removed;
    sentences.push(
        lead() + (k === 1 ? 'ist ' : 'sind ') + whom(k) +
        ' in der Datei nicht mehr enthalten.');
  }
  const one = total === 1;
  const title = r.broken ?
      (one ? 'Signatur wird ungültig' : 'Signaturen werden ungültig') :
      r.removed ?
      (one ? 'Signatur wird entfernt' : 'Signaturen werden entfernt') :
      (one ? 'Signatur deckt nur die signierte Fassung ab' :
             'Signaturen decken nur die signierte Fassung ab');
  return {
    title,
    message: 'Das Dokument wurde seit dem Signieren geändert. ' +
        sentences.join(' ') + ' Trotzdem speichern?',
  };
}

// Asks before a save that does not keep every signature of the open
// document, whatever the target file is, with "Abbrechen" as the default.
// When the check itself fails, nothing says the signatures survive: the
// user is asked as well, never saved over silently.
async function confirmSignatureLoss(path) {
  let lost;
  try {
    // Asked of the document as every edit sent before left it.
    await documentWorkSettled();
    lost = await invoke('check_save_signatures', {path});
  } catch (e) {
    return showConfirmModal(
        'Ob die Signaturen des Dokuments beim Speichern nach „' +
            fileNameOf(path) + '“ erhalten bleiben, ließ sich nicht prüfen (' +
            errorText(e) + '). Enthält es Signaturen, werden sie danach ' +
            'möglicherweise als ungültig angezeigt. Trotzdem speichern?',
        'Signaturen nicht geprüft', 'Trotzdem speichern');
  }
  if (!lost || !lost.lost) return true;
  const q = signatureLossQuestion(lost, fileNameOf(path));
  return showConfirmModal(q.message, q.title, 'Trotzdem speichern');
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
  emit('tabs-changed');
  updateUI();
}

export function initLifecycle() {
  on('recent-file-chosen', (path) => openFile(path));
  on('document-switched', () => shownDocument++);
  $('btn-open').addEventListener('click', openViaDialog);
  $('btn-save').addEventListener('click', saveAs);
}

// A value typed into a form field is handed over as the field loses the
// focus; a document left before that (a file dropped or handed over, a tab
// closed by a middle click, the window closed) would take it along
// unasked. Hands it over now; true when something was sent.
export function commitTypedValues() {
  return emit('typed-values-commit-requested').some((sent) => sent === true);
}

// Ask before leaving a changed document: the backend holds one document
// only, so unsaved changes would otherwise be lost without a word.
export async function confirmDiscardChanges() {
  if (commitTypedValues()) await documentWorkSettled();
  if (!hasUnsavedChanges()) return true;
  return showConfirmModal(
      'Das aktuelle Dokument enthält ungespeicherte Änderungen.\n\n' +
          'Wenn Sie fortfahren, gehen diese Änderungen verloren. Trotzdem fortfahren?',
      'Ungespeicherte Änderungen');
}
