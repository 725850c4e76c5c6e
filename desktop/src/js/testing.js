// Folvane – the interface the browser tests use (window.folvaneTest).
//
// The tests look at the page as a user would (current page, mode, unsaved
// changes, open tabs, pending marks) through this one object instead of the
// page's internals, so those can change without breaking them. It only reads,
// except for the few set-ups a test cannot reach by clicking (marked below).
// The program ships it too: it changes nothing unless a test calls it.

import {eventListeners, on, setEventTrace} from './events.js';
import {
  activeTab, clearModified, genOverlayId, markModified, resetTextLayoutCache,
  setMode, setOverlays, setPermissions, setSelectedOverlay, setSigImageData,
  state,
} from './state.js';
import {
  $, appSettings, errorLog, formatBytes, formatGermanDate, hideToast, invoke,
  isModalOpen, logError, showConfirmModal, showPromptModal, showToast,
  unansweredCalls,
} from './core.js';
import {formatShortcut, toggleSearchBar, updateUI} from './shell.js';
import {
  renderQueue, renderRafId, scrollToPage, setZoom, wrapperFor,
} from './viewer.js';
import {getRecentFiles} from './display.js';
import {openFile, readingText, saveAs} from './lifecycle.js';
import {executePrint, parsePageRange} from './printing.js';
import {deleteCurrentPage} from './page_operations.js';
import {runPeriodicUpdateCheck} from './settings.js';
import {
  lastOcrPages, ocrUnlisten, renderOcrResults, setLastOcrPages,
} from './doctools.js';
import {
  addOverlay, applyAllOverlays, applySingleOverlay, deleteOverlay,
} from './overlays.js';
import {activeImageStampPath} from './drawing.js';
import {showAnnotationsSidebar} from './annotations.js';
import {toggleFormMode} from './forms.js';
import {areaDialogOpen, mergeFiles, openMergeWithPaths} from './merge.js';
import {
  copyPageText, getTextLayoutForPage, selectionRange,
} from './textlayer.js';
import {
  doSearch, searchHitRects, searchHits, searchRectsPromise,
} from './search.js';
import {MENUS, MENU_SEP} from './menus.js';

const folvaneTestTrace = {seen: []};

function folvaneTestCopyMark(o) {
  const copy = Object.assign({}, o);
  delete copy.element;
  return copy;
}

window.folvaneTest = Object.freeze({
  // ---- What the user sees ----
  get loaded() { return state.loaded; },
  get opening() { return state.opening; },
  get busy() { return state.busy; },
  get pageCount() { return state.pageCount; },
  get currentPage() { return state.currentPage; },
  get zoom() { return state.zoom; },
  get viewMode() { return state.viewMode; },
  get mode() { return state.mode; },
  get modified() { return state.modified; },
  get flattened() { return state.flattened; },
  get permissions() { return state.permissions; },
  // Pending marks (drawn, not yet written), without their elements.
  get overlays() { return state.overlays.map(folvaneTestCopyMark); },
  get selectedOverlay() { return state.selectedOverlay; },
  get sigImageData() { return state.sigImageData; },
  // The image of the chosen image stamp (its path), or null.
  get stampImagePath() { return activeImageStampPath; },
  get textSelection() { return state.textSelection; },
  get tabs() { return state.tabs.map((t) => Object.assign({}, t)); },
  get activeTab() {
    const t = activeTab();
    return t ? Object.assign({}, t) : null;
  },
  // Page sizes in points and the width a page has at 100 %.
  get pageDimensions() { return state.pageDimensions.slice(); },
  get baseWidth() { return state.baseWidth; },
  get formFontSizes() { return Object.assign({}, state.formFontSizes); },
  get errorLog() { return errorLog.slice(); },
  // Files listed in the merge dialog.
  get mergeFileCount() { return mergeFiles.length; },
  // The shortcut each menu entry shows ('' for none), in menu order.
  get menuShortcuts() {
    return MENUS.flatMap((m) => m.items)
        .filter((i) => i !== MENU_SEP)
        .map((i) => i.shortcut || '');
  },

  // ---- Rendering and caches (what is drawn, what is kept) ----
  get renderedPages() { return new Set(state.renderedPages); },
  get visiblePages() { return new Set(state.visiblePages); },
  get renderingCount() { return state.rendering.size; },
  get cachedPageImages() { return state.renderedPagesLru.length; },
  get textLayoutCache() { return state.textLayoutCache; },
  // No page render is queued, waiting for a frame or running.
  get renderQueueEmpty() {
    return state.rendering.size === 0 && renderQueue.length === 0 &&
        renderRafId === null;
  },
  // The shown document's text is being read in the background.
  get readingText() { return readingText; },
  // Calls of the command the page sent and has not had the answer to.
  unanswered(command) { return unansweredCalls(command); },

  // ---- What the user does with a click, a keystroke or a gesture ----
  // Opens the file as choosing it in the open dialog does; resolves to
  // whether it was opened.
  openFile(path) { return openFile(path); },
  // "Speichern unter" (asks for the target through the native dialog).
  saveAs() { return saveAs(); },
  // A pending mark as a drawing tool leaves it ({type, pageIndex, pdfX, …}),
  // with the controls brought up to date; select: it becomes the selected
  // one. Returns a copy of the mark.
  addOverlay(fields, select) {
    const mark = addOverlay(fields, select);
    updateUI();
    return folvaneTestCopyMark(mark);
  },
  // The mark's context menu: delete, apply; the apply-all button.
  deleteOverlay(id) { deleteOverlay(id); },
  applyOverlay(id) { return applySingleOverlay(id); },
  applyAllOverlays() { return applyAllOverlays(); },
  // Goes to page n (as a thumbnail click or the page number prompt does).
  goToPage(n) { scrollToPage(n); },
  // Zooms to the percentage (as Strg+wheel does, without its steps).
  setZoom(percent) { setZoom(percent); },

  // ---- Set-ups a test cannot click (each goes through the state's owner) --
  setModified(modified) {
    if (modified)
      markModified();
    else
      clearModified();
  },
  setMode(mode) { setMode(mode); },
  setSigImageData(data) { setSigImageData(data); },
  setPermissions(permissions) { setPermissions(permissions); },
  // Pending marks without elements: [{type, pageIndex, …}]; ids are given.
  setOverlays(list) {
    setOverlays(list.map((o) => Object.assign({id: genOverlayId()}, o, {
      element: null,
    })));
  },
  selectOverlay(id) { setSelectedOverlay(id); },

  // ---- The event bus ----
  // Records the given events from now on; events() hands them over (and
  // forgets them): [[name, ...numberArguments]].
  trace(names) {
    const wanted = new Set(names);
    folvaneTestTrace.seen = [];
    setEventTrace((name, args) => {
      if (wanted.has(name))
        folvaneTestTrace.seen.push(
            [name, ...args.filter((a) => typeof a === 'number')]);
    });
  },
  events() { return folvaneTestTrace.seen.splice(0); },
  // Adds a listener of its own to an event.
  listen(name, fn) { return on(name, fn); },
  // Stands in for the page's own listeners of an event until the returned
  // function is called.
  replaceListeners(name, fn) {
    const list = eventListeners.get(name);
    if (!list) throw new Error('Unbekanntes Ereignis ' + name);
    const saved = list.splice(0, list.length, fn);
    return () => list.splice(0, list.length, ...saved);
  },
});

// Page functions and values that the older browser tests call by name, as
// the page's globals they were before the page became modules. Values are
// live views of their module's bindings; new tests use window.folvaneTest.
Object.assign(window, {
  $, areaDialogOpen, copyPageText, deleteCurrentPage, doSearch,
  executePrint, formatBytes, formatGermanDate, formatShortcut,
  getRecentFiles, getTextLayoutForPage, hideToast, invoke, isModalOpen,
  logError, openMergeWithPaths, parsePageRange, renderOcrResults,
  resetTextLayoutCache, runPeriodicUpdateCheck, selectionRange,
  showAnnotationsSidebar, showConfirmModal, showPromptModal, showToast,
  toggleFormMode, toggleSearchBar, wrapperFor,
});
Object.defineProperties(window, {
  appSettings: {get: () => appSettings},
  lastOcrPages: {get: () => lastOcrPages, set: setLastOcrPages},
  ocrUnlisten: {get: () => ocrUnlisten},
  searchHits: {get: () => searchHits},
  searchHitRects: {get: () => searchHitRects},
  searchRectsPromise: {get: () => searchRectsPromise},
});
