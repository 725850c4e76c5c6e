// Folvane – the page's event bus, and the declaration of the backend's
// events to the page.
//
// The page's modules stand in a fixed order (page.js). A module imports the
// modules before it and calls their functions directly; it reaches a module
// after it only by emitting one of the events below, which that module
// listens to. Every event a module may emit or listen to is declared here,
// so a misspelt name is reported (console.warn) instead of silently doing
// nothing.
const PAGE_EVENTS = Object.freeze([
  // The busy state changed (on).
  'busy-changed',
  // updateUI refreshed the controls; areas bring their own parts up to date.
  'ui-updated',
  // The user asked for the error log (an error message was clicked).
  'error-log-requested',
  // A page image was put into its frame, before it finished loading
  // (img, pageIndex, wrapper): the current tool binds to it.
  'page-image-created',
  // The tool of the current mode binds to a page image
  // (img, pageIndex, wrapper, mode); each tool handles its own modes.
  'page-tool-binding',
  // A page image finished loading (pageIndex, wrapper): what lies over it
  // (pending marks, form widgets, text selection, search hits, object frames)
  // is drawn for it.
  'page-rendered',
  // A page image was dropped to save memory (pageIndex, wrapper).
  'page-evicted',
  // The current page changed (page number).
  'page-changed',
  // The viewer emptied its page layout (another document is being shown):
  // what listed the previous document's pages goes away.
  'page-layout-cleared',
  // The viewer built its page layout anew for the same document (the pages
  // changed): what lists the pages is built anew.
  'page-layout-rebuilt',
  // The viewer sent out or received page renders: work that waits while a
  // page of the view waits for its image (thumbnails) may go out.
  'page-renders-progressed',
  // The page number display was brought up to date: the side bar marks the
  // current page.
  'page-display-updated',
  // Another document (or none) is about to be shown: the modes end and what
  // belonged to the previous document (pending marks, panels, selection)
  // goes away.
  'document-switched',
  // Every tool mode was ended (the mode is 'view' again).
  'modes-deactivated',
  // The page images are being rebound to the tool of the mode (mode).
  'page-tools-rebuilding',
  // Form widgets over the pages are to go (a markup tool took over).
  'form-widgets-hide-requested',
  // A value typed into a field over the pages and not yet handed over is
  // to be handed over now (the document is about to be left); a listener
  // returns true when it sent one.
  'typed-values-commit-requested',
  // Object editing is to end (its document's tab was closed).
  'object-editing-end-requested',
  // The document was found to be encrypted or not (isEncrypted).
  'encryption-known',
  // The document opened in form mode: its rendered pages get their widgets.
  'form-mode-entered',
  // Pending marks are to be written into the document before a save. A
  // listener returns a Promise of false when nothing may be saved.
  'pending-marks-apply-requested',
  // The document's annotations or pending marks changed.
  'annotations-changed',
  // The drawing properties panel is to show (true) or hide (false).
  'drawing-props-requested',
  // The text selection is to be copied; or the text of a page (pageIndex).
  'selection-copy-requested',
  'page-text-copy-requested',
  // A recently used file was chosen (path).
  'recent-file-chosen',
  // Opening or saving changed the tabs or the active tab: the tab bar is
  // drawn anew.
  'tabs-changed',
]);

// The backend's events to the page (window.folvane.listen), with their
// payloads; each names the page module that listens, or null for an event
// the page leaves to other listeners (the reason stands beside it). The page
// listens to them only through listenBackend below, which reports a name
// not declared here as the bus does.
export const BACKEND_EVENTS = Object.freeze({
  // A file handed over by the desktop (command line, second launch, the
  // desktop's open request): its path.
  'open-file': 'lifecycle',
  // Files were put in the merge queue by the desktop (no payload).
  'merge-files-ready': 'merge',
  // A merge run's step ({file, files, written}).
  'merge-progress': 'merge',
  // A folder search's step ({taskId, done, total, name}).
  'search-folder-progress': 'search',
  // A recognition run's step ({done, page, total}).
  'ocr-progress': 'doctools',
  // A recognition language's download began or ended ({lang, status
  // "downloading" or "done"}). Sent for every listener of the program; the
  // page does not listen: the language manager shows the download on its
  // button from its own download_ocr_language call, whose answer comes when
  // the file is in place (or the download failed).
  'ocr-download-progress': null,
  // An update download's step ({downloaded, total}); an installation that
  // failed and was rolled back ({success}).
  'update-progress': 'settings',
  'update-rollback': 'settings',
  // The buttons of the Touch Bar replacement (no payload).
  'touchbar-prev-page': 'lifecycle',
  'touchbar-next-page': 'lifecycle',
  'touchbar-open-search': 'lifecycle',
  'touchbar-zoom-in': 'lifecycle',
  'touchbar-zoom-out': 'lifecycle',
});

// Listens to a backend event; resolves with the function that ends the
// listening. An undeclared name is reported and listened to by nobody.
export function listenBackend(name, fn) {
  if (!Object.hasOwn(BACKEND_EVENTS, name)) {
    console.warn('Unbekanntes Ereignis "' + name + '" (Backend)');
    return Promise.resolve(() => {});
  }
  return window.folvane.listen(name, fn);
}

export const eventListeners = new Map(PAGE_EVENTS.map((name) => [name, []]));
// Sees every emitted event first (set by the test interface only).
export let eventTrace = null;

export function setEventTrace(fn) {
  eventTrace = fn;
}

function knownEvent(name, what) {
  if (eventListeners.has(name)) return true;
  console.warn('Unbekanntes Ereignis "' + name + '" (' + what + ')');
  return false;
}

// Adds a listener; returns a function that removes it again.
export function on(name, fn) {
  if (!knownEvent(name, 'on')) return () => {};
  const list = eventListeners.get(name);
  list.push(fn);
  return () => {
    const i = list.indexOf(fn);
    if (i >= 0) list.splice(i, 1);
  };
}

// Calls every listener of the event in the order they were added and returns
// their results. A failing listener is logged and does not stop the others.
export function emit(name, ...args) {
  if (!knownEvent(name, 'emit')) return [];
  if (eventTrace) eventTrace(name, args);
  const results = [];
  for (const fn of eventListeners.get(name).slice()) {
    try {
      results.push(fn(...args));
    } catch (e) {
      // Reaches the error log like any other script error, without stopping
      // the emitting code.
      console.error('Ereignis ' + name + ' fehlgeschlagen:', e);
      window.dispatchEvent(new ErrorEvent('error', {
        message: 'Ereignis ' + name + ': ' + (e && e.message ? e.message : e),
      }));
    }
  }
  return results;
}
