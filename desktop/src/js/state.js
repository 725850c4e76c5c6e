// Folvane – the page's one state and its owner.
//
// Every area reads `state`, but only the setters below change it: `state` is
// a read-only view (writing a field throws), and the lists and records the
// setters store are frozen (writing into them throws as well, the page being
// strict), so each change of the shared state has one place that makes it and
// can keep what depends on it in step (the body class of the tool modes, the
// busy event). The tabs and the pending marks are changed through the setters
// as well; a pending mark's own record (its position while it is dragged, its
// element) is its area's to change. The other exception is the viewer's
// render bookkeeping (renderedPages, visiblePages, rendering,
// renderedPagesLru, and pageDimensions while the layout is built): the viewer
// changes it in place, and the opening of another document empties it.

import {emit} from './events.js';

// Freezes plain data (objects and arrays, with everything they hold) as the
// state stores it; elements, sets and other objects are left as they are.
function frozen(value) {
  if (value === null || typeof value !== 'object' || Object.isFrozen(value))
    return value;
  const proto = Object.getPrototypeOf(value);
  if (proto !== Object.prototype && proto !== Array.prototype && proto !== null)
    return value;
  for (const key of Object.keys(value)) frozen(value[key]);
  return Object.freeze(value);
}

const pageState = {
  loaded: false,
  // A document is being opened (from the open request until it is shown).
  opening: false,
  // A document command has been running for more than a moment.
  busy: false,
  pageCount: 0,
  currentPage: 1,
  zoom: 100,
  rendering: new Set(),
  baseWidth: 800,
  mode: 'view',
  modified: false,
  sigImageData: null,
  overlays: Object.freeze([]),
  selectedOverlay: null,
  nextOverlayId: 1,
  pageDimensions: [],
  visiblePages: new Set(),
  renderedPages: new Set(),
  renderedPagesLru: [],
  formFontSizes: Object.freeze({}),
  flattened: false,
  viewMode: 'continuous',
  annoColor: '#194093',
  annoWidth: 2,
  annoFill: null,
  annoOpacity: 1.0,
  bookmarks: Object.freeze([]),
  textLayoutCache: Object.freeze({}),
  textLayoutGeneration: 0,
  docAnnotations: null,
  textSelection: null,
  permissions: null,
  tabs: Object.freeze([]),
  activeTabId: null,
};

export const state = new Proxy(pageState, {
  set(target, key) {
    throw new TypeError(
        'state.' + String(key) + ' wird nur über seinen Setter geändert');
  },
  deleteProperty(target, key) {
    throw new TypeError('state.' + String(key) + ' kann nicht entfernt werden');
  },
});

// Counts document opens: work started for one document compares its number
// with this before it shows a result (a newer open makes it stale).
export let openGeneration = 0;

export function nextOpenGeneration() {
  return ++openGeneration;
}

// Long work the user waits for (a split sent in batches) holds the reading
// of text in the background back: each of its batches would otherwise wait
// behind a run of that reading, and every run after a batch parses the
// document again. The reading goes on once the work ends.
let heldBack = 0;
let resumeBackground = () => {};
let backgroundResumed = Promise.resolve();

export function holdBackgroundWork() {
  if (heldBack++ === 0)
    backgroundResumed = new Promise((resolve) => {
      resumeBackground = resolve;
    });
}

export function releaseBackgroundWork() {
  if (heldBack > 0 && --heldBack === 0) resumeBackground();
}

// Resolves once no long work holds the background back.
export function backgroundWorkAllowed() {
  return backgroundResumed;
}

let tabCounter = 0;

// ---------------------------------------------------------------------------
// The mode: in every placing or drawing mode (anything but viewing and form
// filling) a click on the page belongs to the tool, so the links drawn over
// the page stop taking clicks (body.tool-mode).
export function setMode(mode) {
  pageState.mode = mode;
  if (document.body)
    document.body.classList.toggle(
        'tool-mode', mode !== 'view' && mode !== 'form');
}

export function markModified() {
  pageState.modified = true;
}

export function clearModified() {
  pageState.modified = false;
}

export function hasUnsavedChanges() {
  return pageState.loaded &&
      (pageState.modified || pageState.overlays.length > 0);
}

export function setLoaded(loaded) {
  pageState.loaded = !!loaded;
}

export function setOpening(opening) {
  pageState.opening = !!opening;
}

// Returns whether the busy state changed.
export function setBusyState(busy) {
  if (pageState.busy === busy) return false;
  pageState.busy = busy;
  emit('busy-changed', busy);
  return true;
}

export function setPageCount(count) {
  pageState.pageCount = count;
}

export function setPageNumber(page) {
  pageState.currentPage = page;
}

export function setZoomLevel(zoom) {
  pageState.zoom = zoom;
}

export function storeViewMode(viewMode) {
  pageState.viewMode = viewMode;
}

export function setPageDimensions(dims) {
  pageState.pageDimensions = dims;
}

export function setVisiblePages(pages) {
  pageState.visiblePages = pages;
}

export function clearRenderedPagesLru() {
  pageState.renderedPagesLru = [];
}

// Everything read from the document's text is stale (the text changed or
// another document is shown).
export function resetTextLayoutCache() {
  pageState.textLayoutCache = Object.freeze({});
  pageState.textLayoutGeneration++;
}

// Keeps the text layout read for a page (or the record of its failure).
export function storeTextLayout(pageIndex, entry) {
  pageState.textLayoutCache =
      Object.freeze({...pageState.textLayoutCache, [pageIndex]: frozen(entry)});
}

export function setTextSelection(selection) {
  pageState.textSelection = frozen(selection);
}

export function setDocAnnotations(list) {
  pageState.docAnnotations = frozen(list);
}

export function setBookmarks(list) {
  pageState.bookmarks = frozen(list);
}

export function setPermissions(permissions) {
  pageState.permissions = frozen(permissions);
}

export function setFlattened(flattened) {
  pageState.flattened = !!flattened;
}

export function setFormFontSizes(sizes) {
  pageState.formFontSizes = frozen(sizes);
}

// The font size chosen for one field (null: back to automatic).
export function setFormFontSize(key, size) {
  const sizes = {...pageState.formFontSizes};
  if (size === null)
    delete sizes[key];
  else
    sizes[key] = size;
  pageState.formFontSizes = Object.freeze(sizes);
}

export function setSigImageData(data) {
  pageState.sigImageData = data;
}

export function setAnnotationStyle(color, width, fill, opacity) {
  pageState.annoColor = color;
  pageState.annoWidth = width;
  pageState.annoFill = fill;
  pageState.annoOpacity = opacity;
}

// ---------------------------------------------------------------------------
// Pending marks (drawn, not yet written into the document).
export function genOverlayId() {
  return pageState.nextOverlayId++;
}

export function setOverlays(list) {
  pageState.overlays = Object.freeze([...list]);
  if (pageState.selectedOverlay !== null &&
      !list.some((o) => o.id === pageState.selectedOverlay))
    pageState.selectedOverlay = null;
}

export function pushOverlay(overlay) {
  pageState.overlays = Object.freeze([...pageState.overlays, overlay]);
}

// Removes the mark (and its element); it is no longer selected.
export function removeOverlay(overlay) {
  if (pageState.overlays.includes(overlay))
    pageState.overlays =
        Object.freeze(pageState.overlays.filter((o) => o !== overlay));
  if (overlay.element) overlay.element.remove();
  overlay.element = null;
  if (pageState.selectedOverlay === overlay.id)
    pageState.selectedOverlay = null;
}

export function setSelectedOverlay(id) {
  pageState.selectedOverlay = id;
}

// Moves the pages of the pending marks along with a confirmed change of the
// page order: mapIndex(old) gives the new index or -1 (the page is gone; the
// mark is discarded with its element).
export function remapOverlayPages(mapIndex) {
  setOverlays(pageState.overlays.filter((o) => {
    const next = mapIndex(o.pageIndex);
    if (next < 0) {
      if (o.element) o.element.remove();
      return false;
    }
    o.pageIndex = next;
    return true;
  }));
}

// ---------------------------------------------------------------------------
// Tabs. The backend holds one document: a tab is a path, opened again from
// disk when it becomes active.
export function addTab(path, label) {
  const tab = Object.freeze({id: ++tabCounter, path: path || '', label});
  pageState.tabs = Object.freeze([...pageState.tabs, tab]);
  pageState.activeTabId = tab.id;
  return tab;
}

export function removeTab(tabId) {
  pageState.tabs = Object.freeze(pageState.tabs.filter((t) => t.id !== tabId));
}

// The tab now shows the file at path (a saved copy the user went on with).
export function renameTab(tabId, path, label) {
  pageState.tabs = Object.freeze(pageState.tabs.map(
      (t) => t.id === tabId ? Object.freeze({...t, path, label}) : t));
}

export function setActiveTabId(id) {
  pageState.activeTabId = id;
}

// The active tab's record, or null.
export function activeTab() {
  return state.tabs.find((t) => t.id === state.activeTabId) || null;
}
