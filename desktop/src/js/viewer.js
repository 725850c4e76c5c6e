// Folvane – the page view: placeholders for all pages, rendering only in the
// visible part, the page cache, zoom and links.

import {emit, on} from './events.js';
import {
  clearRenderedPagesLru, openGeneration, resetTextLayoutCache,
  setDocAnnotations, setPageDimensions, setPageNumber, setVisiblePages,
  setZoomLevel, state,
} from './state.js';
import {
  $, errorText, invoke, revealBidiControls, showExternalLinkModal, showToast,
} from './core.js';
import {updateUI} from './shell.js';

const MAX_CACHED_PAGES = 50;
// Page renders sent to the backend at a time. The backend answers in arrival
// order, so whatever waits there can no longer be dropped or overtaken: the
// rest waits here, where a page that left the view is dropped and a jump's
// destination goes first.
const MAX_PAGE_RENDERS_IN_FLIGHT = 2;
const ZOOM_STEPS = [25, 50, 75, 100, 125, 150, 200, 300, 400];
const ZOOM_MIN = 10;
const ZOOM_MAX = 500;
const A4_SIZE = {
  width_pt: 595.28,
  height_pt: 841.89,
  width_px: 595,
  height_px: 842
};

export let renderQueue = [];
export let renderRafId = null;
let renderGeneration = 0;
export let pageObserver = null;
// How many page containers stand; a new layout replaces the old one.
let layoutBuilt = 0;
let layoutToken = 0;
let layoutRestToken = null;
const LAYOUT_CHUNK = 10000;
// Until the observer has reported the pages in view for the first time, the
// view does not know which page it needs: until then the thumbnails wait.
let pageObserverPending = false;
let viewerScrollAttached = false;
let scrollRafId = null;
// While scrollToPage scrolls smoothly, the pages passed on the way must not
// become the current page for a moment each.
let pendingScrollTarget = null;
// Between clearing the view for a new document and laying out its pages
// there is nothing to scroll to. A navigation asked for meanwhile (End, a
// thumbnail, a bookmark, a search hit) is remembered here and carried out
// once the layout stands, instead of the opening's own start at the top.
let layoutPending = false;
let navigationWhilePending = null;

export function pageSizeOf(pageIndex) {
  const d = state.pageDimensions[pageIndex];
  if (d && d.width_pt > 0 && d.height_pt > 0) return d;
  return A4_SIZE;
}

function renderWidth() {
  return Math.round((state.baseWidth * state.zoom) / 100);
}

// The pixels to ask for an image shown `cssWidth` CSS pixels wide: as many
// as the screen has there (device pixel ratio), so that pages and
// thumbnails stay sharp on a high-resolution screen; the backend's limits on
// a render's size still apply.
export function pixelWidth(cssWidth) {
  const ratio = Number(window.devicePixelRatio);
  return Math.round(cssWidth * (ratio > 1 && Number.isFinite(ratio) ? ratio : 1));
}

function layoutWidth() {
  const w = renderWidth();
  return state.viewMode === 'double' ? Math.round(w * 0.48) : w;
}

function layoutHeight(pageIndex, width) {
  const d = pageSizeOf(pageIndex);
  return Math.round((width * d.height_pt) / d.width_pt);
}

export function wrapperFor(pageIndex) {
  return $('page-container')
      .querySelector('.page-wrapper[data-page-index="' + pageIndex + '"]');
}

function makePlaceholder(pageIndex, height) {
  const ph = document.createElement('div');
  ph.className = 'page-placeholder';
  ph.textContent = 'Seite ' + (pageIndex + 1);
  ph.style.height = height + 'px';
  return ph;
}

// ---------------------------------------------------------------------------
// Page sizes
export async function cacheAllPageDimensions() {
  // After a change of the page order no text layer holds any more; replies
  // still on their way are dropped.
  resetTextLayoutCache();
  setDocAnnotations(null);
  try {
    const dims = await invoke('get_all_page_dimensions', {dpi: 72.0});
    setPageDimensions(Array.isArray(dims) ? dims : []);
  } catch (e) {
    console.warn('Seitengrößen nicht lesbar, A4 wird angenommen:', e);
    setPageDimensions([]);
    for (let i = 0; i < state.pageCount; i++)
      state.pageDimensions.push(Object.assign({}, A4_SIZE));
  }
}

// ---------------------------------------------------------------------------
// The first page
//
// On opening, the first page is requested before the page sizes: the
// backend renders it before it measures all pages, and the page shows it at
// once in a preview of the image's size. The layout of all pages replaces
// the preview and takes over the image without rendering again.
let firstPageRequest = null;  // {gen, width, promise}

export function requestFirstPage(gen) {
  const width = pixelWidth(renderWidth());
  const promise = invoke('render_page', {pageIndex: 0, width});
  firstPageRequest = {gen, width, promise};
  promise
      .then((reply) => {
        if (firstPageRequest && firstPageRequest.promise === promise &&
            gen === openGeneration)
          showFirstPagePreview(reply);
      })
      .catch(() => {});
}

// The reply of the first page requested in advance (once), when it matches
// this request.
function takeFirstPage(pageIndex, width) {
  const r = firstPageRequest;
  if (!r || pageIndex !== 0 || r.width !== width || r.gen !== openGeneration)
    return null;
  firstPageRequest = null;
  return r.promise;
}

// Empties the page view (before a newly opened document is shown): a part
// of the old layout still outstanding goes as well.
export function clearPageLayout() {
  if (pageObserver) pageObserver.disconnect();
  layoutToken++;
  layoutRestToken = null;
  layoutBuilt = 0;
  layoutPending = true;
  navigationWhilePending = null;
  pendingScrollTarget = null;
  renderQueue = [];
  $('page-container').innerHTML = '';
  $('viewer').scrollTo(0, 0);
  // The side bar of the previous document must not be clicked meanwhile:
  // its entries would name pages of another document.
  emit('page-layout-cleared');
}

// Lays out the pages of a newly shown document and goes to where the user
// asked to be meanwhile, or else to the top of page 1.
export function finishOpeningLayout() {
  const wanted = navigationWhilePending;
  navigationWhilePending = null;
  if (wanted !== null) setPageNumber(Math.min(wanted, state.pageCount));
  // The view was emptied for this document, so a scroll position other than
  // the top is the user's own, in the preview of page 1: it stays.
  const viewer = $('viewer');
  const scrolled = viewer.scrollTop;
  buildPageLayout();
  if (wanted !== null && state.pageCount > 0) {
    // The page shown so far may be a preview of page 1 that the layout
    // replaced; the requested page is fetched first.
    scrollToPage(Math.min(wanted, state.pageCount));
  } else {
    pendingScrollTarget = null;
    viewer.scrollTo(0, scrolled);
  }
}

function showFirstPagePreview(reply) {
  const container = $('page-container');
  // If the layout already stands (or no document is open any more), it
  // stays so.
  if (!state.loaded || container.querySelector('.page-wrapper') ||
      !(reply.width > 0) || !(reply.height > 0))
    return;
  container.innerHTML = '';
  const W = layoutWidth();
  const preview = document.createElement('div');
  preview.className = 'page-preview';
  preview.style.width = W + 'px';
  preview.style.minHeight = Math.round((W * reply.height) / reply.width) + 'px';
  const img = new Image();
  img.className = 'rendered-page';
  img.dataset.pageIndex = '0';
  img.alt = 'Seite 1';
  img.draggable = false;
  img.src = 'data:image/png;base64,' + reply.png_base64;
  preview.appendChild(img);
  container.appendChild(preview);
}

// ---------------------------------------------------------------------------
// Layout
export function buildPageLayout() {
  const viewer = $('viewer');
  const container = $('page-container');
  layoutPending = false;
  if (pageObserver) pageObserver.disconnect();
  container.innerHTML = '';
  state.renderedPages.clear();
  state.visiblePages.clear();
  clearRenderedPagesLru();
  renderQueue = [];
  container.classList.remove('view-single', 'view-double');
  if (state.viewMode === 'single') container.classList.add('view-single');
  if (state.viewMode === 'double') container.classList.add('view-double');

  pageObserverPending = true;
  pageObserver = new IntersectionObserver(onPageIntersection, {
    root: viewer,
    rootMargin: '200px 0px',
    threshold: [0, 0.1, 0.5],
  });
  // The pages up to shortly after the current one are made at once, the
  // rest in chunks afterwards: the first page is requested without thousands
  // of placeholders being made and laid out before.
  layoutToken++;
  layoutBuilt = 0;
  appendPageWrappers(Math.max(state.currentPage + 30, 60));
  if (layoutBuilt < state.pageCount) {
    // The rest follows once the first page image is there (or after a
    // second at the latest), so that it does not hold up its arrival.
    layoutRestToken = layoutToken;
    const token = layoutToken;
    setTimeout(() => startLayoutRest(token), 1000);
  }

  if (!viewerScrollAttached) {
    viewerScrollAttached = true;
    viewer.addEventListener('scroll', () => {
      if (scrollRafId !== null) return;
      scrollRafId = requestAnimationFrame(() => {
        scrollRafId = null;
        handleViewerScroll();
      });
    });
  }
}

// Appends the page containers up to (excluding) `end`.
function appendPageWrappers(end) {
  const container = $('page-container');
  const W = layoutWidth();
  const frag = document.createDocumentFragment();
  const added = [];
  const stop = Math.min(end, state.pageCount);
  for (let i = layoutBuilt; i < stop; i++) {
    const d = pageSizeOf(i);
    const H = layoutHeight(i, W);
    const w = document.createElement('div');
    w.className = 'page-wrapper';
    w.dataset.page = String(i + 1);
    w.dataset.pageIndex = String(i);
    w.dataset.aspectRatio = (d.width_pt / d.height_pt).toFixed(4);
    w.style.width = W + 'px';
    w.style.minHeight = H + 'px';
    if (state.viewMode === 'single' && i + 1 === state.currentPage)
      w.classList.add('page-visible');
    w.appendChild(makePlaceholder(i, H));
    frag.appendChild(w);
    added.push(w);
  }
  layoutBuilt = Math.max(layoutBuilt, stop);
  container.appendChild(frag);
  added.forEach((w) => pageObserver.observe(w));
}

function startLayoutRest(token) {
  if (layoutRestToken !== token || token !== layoutToken) return;
  layoutRestToken = null;
  scheduleLayoutRest(token);
}

function scheduleLayoutRest(token) {
  setTimeout(() => {
    if (token !== layoutToken || !state.loaded) return;
    appendPageWrappers(layoutBuilt + LAYOUT_CHUNK);
    if (layoutBuilt < state.pageCount) scheduleLayoutRest(token);
  }, 0);
}

// Builds the remaining page containers at once (before a jump there).
function completePageLayout() {
  if (pageObserver && layoutBuilt < state.pageCount)
    appendPageWrappers(state.pageCount);
}

function onPageIntersection(entries) {
  pageObserverPending = false;
  entries.forEach((entry) => {
    const w = entry.target;
    const idx = Number(w.dataset.pageIndex);
    if (entry.isIntersecting) {
      state.visiblePages.add(idx);
      if (!state.renderedPages.has(idx) && !state.rendering.has(idx))
        scheduleRender(idx, w);
    } else {
      state.visiblePages.delete(idx);
      // A page image that left the view before its turn is not requested.
      renderQueue = renderQueue.filter((e) => e.pageIndex !== idx);
    }
  });
  // The current page is looked for among the pages in view: again after
  // every report of the observer, as the scrolling came before it.
  handleViewerScroll();
}

// first: ahead of everything waiting (the destination of a jump).
function scheduleRender(pageIndex, wrapper, first) {
  const at = renderQueue.findIndex((e) => e.pageIndex === pageIndex);
  if (at >= 0) {
    if (!first) return;
    renderQueue.splice(at, 1);
  }
  if (first)
    renderQueue.unshift({pageIndex, wrapper});
  else
    renderQueue.push({pageIndex, wrapper});
  kickRenderQueue();
}

function kickRenderQueue() {
  if (renderRafId === null && renderQueue.length > 0)
    renderRafId = requestAnimationFrame(flushRenderQueue);
}

function flushRenderQueue() {
  renderRafId = null;
  while (renderQueue.length > 0 &&
         state.rendering.size < MAX_PAGE_RENDERS_IN_FLIGHT) {
    const {pageIndex, wrapper} = renderQueue.shift();
    if (!wrapper.isConnected || !state.visiblePages.has(pageIndex)) continue;
    if (state.renderedPages.has(pageIndex) || state.rendering.has(pageIndex))
      continue;
    renderPageInWrapper(pageIndex, wrapper);
  }
  // More pages follow once a reply is there (renderPageInWrapper).
  emit('page-renders-progressed');
}

// Whether a page of the view waits for its image: then no thumbnails go
// out.
export function viewerWaiting() {
  return pageObserverPending || renderQueue.length > 0 ||
      state.rendering.size > 0;
}

// When a page image has loaded: the links, then whatever the areas lay over
// it.
function pageImageLoaded(pageIndex, wrapper, img) {
  loadLinkOverlaysForPage(pageIndex, wrapper, img);
  emit('page-rendered', pageIndex, wrapper);
}

function touchLru(pageIndex) {
  const i = state.renderedPagesLru.indexOf(pageIndex);
  if (i >= 0) state.renderedPagesLru.splice(i, 1);
  state.renderedPagesLru.push(pageIndex);
}

// Renders a page. Every reply is checked against the generation at the
// start (the observer's too): an image of an older zoom level or of a
// replaced layout never reaches the page.
async function renderPageInWrapper(pageIndex, wrapper, generation) {
  if (state.rendering.has(pageIndex)) return;
  state.rendering.add(pageIndex);
  const gen = generation === undefined ? renderGeneration : generation;
  let dropped = false;
  try {
    const width = pixelWidth(renderWidth());
    const reply = await (takeFirstPage(pageIndex, width) ||
                         invoke('render_page', {pageIndex, width}));
    if (gen !== renderGeneration || !wrapper.isConnected) {
      dropped = true;
    } else {
      const img = new Image();
      img.className = 'rendered-page';
      img.dataset.pageIndex = String(pageIndex);
      img.alt = 'Seite ' + (pageIndex + 1);
      img.draggable = false;
      img.addEventListener('load', () => {
        wrapper.querySelectorAll('img.rendered-page').forEach((old) => {
          if (old !== img) old.remove();
        });
        if (img.isConnected) pageImageLoaded(pageIndex, wrapper, img);
      });
      img.src = 'data:image/png;base64,' + reply.png_base64;
      wrapper.querySelectorAll('.page-placeholder').forEach((p) => p.remove());
      wrapper.insertBefore(img, wrapper.firstChild);
      state.renderedPages.add(pageIndex);
      touchLru(pageIndex);
      evictLruPages();
      emit('page-image-created', img, pageIndex, wrapper);
    }
  } catch (e) {
    console.warn(
        'Seite ' + (pageIndex + 1) + ' konnte nicht gerendert werden:', e);
  } finally {
    state.rendering.delete(pageIndex);
    if (layoutRestToken !== null) startLayoutRest(layoutRestToken);
    if (dropped) {
      const current = wrapper.isConnected ? wrapper : wrapperFor(pageIndex);
      if (current && state.visiblePages.has(pageIndex) &&
          !state.renderedPages.has(pageIndex)) {
        renderPageInWrapper(pageIndex, current, renderGeneration);
      }
    }
    if (renderQueue.length > 0)
      kickRenderQueue();
    else
      emit('page-renders-progressed');
  }
}

function clearPageImage(wrapper, withText) {
  wrapper.querySelectorAll('img.rendered-page, .link-overlay')
      .forEach((el) => el.remove());
  if (!wrapper.querySelector('.page-placeholder')) {
    const idx = Number(wrapper.dataset.pageIndex);
    let ph;
    if (withText) {
      ph = makePlaceholder(idx, layoutHeight(idx, layoutWidth()));
    } else {
      ph = document.createElement('div');
      ph.className = 'page-placeholder';
      ph.style.width = '100%';
      ph.style.aspectRatio = wrapper.dataset.aspectRatio;
    }
    wrapper.insertBefore(ph, wrapper.firstChild);
  }
}

// Keeps at most MAX_CACHED_PAGES images; visible pages always stay.
function evictLruPages() {
  let budget = state.renderedPagesLru.length;
  while (state.renderedPagesLru.length > MAX_CACHED_PAGES && budget-- > 0) {
    const idx = state.renderedPagesLru.shift();
    if (state.visiblePages.has(idx)) {
      state.renderedPagesLru.push(idx);
      continue;
    }
    state.renderedPages.delete(idx);
    const w = wrapperFor(idx);
    if (w) {
      clearPageImage(w, false);
      emit('page-evicted', idx, w);
    }
  }
}

// ---------------------------------------------------------------------------
// The current page
function setCurrentPage(n) {
  if (n === state.currentPage) return;
  setPageNumber(n);
  updatePageInfoDisplay();
  emit('page-changed', n);
}

function handleViewerScroll() {
  if (!state.loaded) return;
  const viewer = $('viewer');
  if (pendingScrollTarget) {
    const reached = Math.abs(viewer.scrollTop - pendingScrollTarget.top) <= 1;
    const maxTop = viewer.scrollHeight - viewer.clientHeight;
    const stuck = pendingScrollTarget.top > maxTop &&
        Math.abs(viewer.scrollTop - maxTop) <= 1;
    if (!reached && !stuck && Date.now() < pendingScrollTarget.until) return;
    pendingScrollTarget = null;
    // Arrived at the destination (or at the end of the content): the page
    // aimed at stays the current one.
    if (reached || stuck) return;
  }
  const vr = viewer.getBoundingClientRect();
  const centre = vr.top + vr.height / 2;
  let best = null;
  let bestDist = Infinity;
  // Only the pages in (or near) the visible part come into question: the
  // work per scroll does not grow with the document.
  pagesNearView().forEach((w) => {
    const r = w.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) return;
    const d = Math.abs(r.top + r.height / 2 - centre);
    if (d < bestDist) {
      bestDist = d;
      best = w;
    }
  });
  if (best) setCurrentPage(Number(best.dataset.page));
}

// The page containers in or near the visible part (as the observer says);
// all of them as long as it has reported nothing yet.
function pagesNearView() {
  const near = [];
  state.visiblePages.forEach((idx) => {
    const w = wrapperFor(idx);
    if (w) near.push(w);
  });
  if (near.length > 0) return near;
  return Array.from(
      $('page-container').querySelectorAll('.page-wrapper'));
}

export function scrollToPage(n) {
  if (layoutPending) {
    if (!state.loaded || !(n >= 1) || n > state.pageCount) return;
    navigationWhilePending = n;
    const changed = state.currentPage !== n;
    setPageNumber(n);
    updatePageInfoDisplay();
    if (changed) emit('page-changed', n);
    return;
  }
  if (n > layoutBuilt) completePageLayout();
  const w = wrapperFor(n - 1);
  if (!w) return;
  const viewer = $('viewer');
  if (state.viewMode === 'single') {
    $('page-container')
        .querySelectorAll('.page-wrapper.page-visible')
        .forEach((el) => el.classList.remove('page-visible'));
    w.classList.add('page-visible');
  }
  const top = viewer.scrollTop +
      (w.getBoundingClientRect().top - viewer.getBoundingClientRect().top);
  const distance = Math.abs(viewer.scrollTop - top);
  pendingScrollTarget = distance > 1 ? {top, until: Date.now() + 2000} : null;
  // A far jump lands at once: smooth scrolling would pass through all pages
  // in between. Only short ways are scrolled smoothly.
  viewer.scrollTo({
    top,
    behavior: distance > 2 * viewer.clientHeight ? 'auto' : 'smooth'
  });
  // The destination is rendered before anything else.
  if (!state.renderedPages.has(n - 1) && !state.rendering.has(n - 1)) {
    state.visiblePages.add(n - 1);
    scheduleRender(n - 1, w, true);
  }
  const changed = state.currentPage !== n;
  setPageNumber(n);
  updatePageInfoDisplay();
  if (changed) emit('page-changed', n);
}

// ---------------------------------------------------------------------------
// Zoom
function clampZoom(z) {
  return Math.round(Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z)));
}

function nextZoom(z, direction) {
  if (direction > 0) {
    const up = ZOOM_STEPS.find((s) => s > z);
    return up === undefined ? z : up;
  }
  const below = ZOOM_STEPS.filter((s) => s < z);
  return below.length ? below[below.length - 1] : z;
}

export function zoomStep(direction) {
  if (!state.loaded) return;
  setZoom(nextZoom(state.zoom, direction));
}

function applyZoomLayout() {
  const W = layoutWidth();
  $('page-container').querySelectorAll('.page-wrapper').forEach((w) => {
    const idx = Number(w.dataset.pageIndex);
    const H = layoutHeight(idx, W);
    w.style.width = W + 'px';
    w.style.minHeight = H + 'px';
    w.querySelectorAll('img.rendered-page, .link-overlay, .page-placeholder')
        .forEach((el) => el.remove());
    w.insertBefore(makePlaceholder(idx, H), w.firstChild);
  });
  clearRenderedPagesLru();
}

export function setZoom(z, anchorX, anchorY) {
  if (!state.loaded) return;
  const newZoom = clampZoom(z);
  const oldZoom = state.zoom;
  if (newZoom === oldZoom) return;
  const viewer = $('viewer');
  const vr = viewer.getBoundingClientRect();
  const ax =
      typeof anchorX === 'number' ? anchorX : vr.left + viewer.clientWidth / 2;
  const ay =
      typeof anchorY === 'number' ? anchorY : vr.top + viewer.clientHeight / 2;

  let anchorWrapper = null;
  let fx = 0;
  let fy = 0;
  for (const w of $('page-container').querySelectorAll('.page-wrapper')) {
    const r = w.getBoundingClientRect();
    if (r.height === 0) continue;
    if (ay >= r.top && ay <= r.bottom) {
      anchorWrapper = w;
      fx = r.width > 0 ? (ax - r.left) / r.width : 0;
      fy = (ay - r.top) / r.height;
      break;
    }
  }
  const oldLeft = viewer.scrollLeft;
  const oldTop = viewer.scrollTop;

  setZoomLevel(newZoom);
  updateUI();
  applyZoomLayout();

  if (anchorWrapper) {
    const r = anchorWrapper.getBoundingClientRect();
    viewer.scrollTop += r.top + fy * r.height - ay;
    viewer.scrollLeft += r.left + fx * r.width - ax;
  } else {
    const f = newZoom / oldZoom;
    viewer.scrollTop = (oldTop + (ay - vr.top)) * f - (ay - vr.top);
    viewer.scrollLeft = (oldLeft + (ax - vr.left)) * f - (ax - vr.left);
  }
  reRenderVisiblePages();
}

async function reRenderVisiblePages() {
  state.renderedPages.clear();
  renderGeneration++;
  const gen = renderGeneration;
  renderQueue = [];
  applyZoomLayout();
  const viewer = $('viewer');
  const vr = viewer.getBoundingClientRect();
  const visible = [];
  $('page-container').querySelectorAll('.page-wrapper').forEach((w) => {
    const r = w.getBoundingClientRect();
    if (r.height === 0) return;
    if (r.bottom >= vr.top - 200 && r.top <= vr.bottom + 200) visible.push(w);
  });
  setVisiblePages(new Set(visible.map((w) => Number(w.dataset.pageIndex))));
  for (const w of visible) {
    if (gen !== renderGeneration) break;
    await renderPageInWrapper(Number(w.dataset.pageIndex), w, gen);
  }
}

function availableWidth() {
  const viewer = $('viewer');
  const scrollbar = viewer.offsetWidth - viewer.clientWidth;
  return viewer.clientWidth - 40 - scrollbar;
}

function zoomFitWidth() {
  if (!state.loaded) return;
  const z = Math.round((availableWidth() / 800) * 100);
  setZoom(Math.min(400, Math.max(25, z)));
}

function zoomFitPage() {
  if (!state.loaded) return;
  const d = pageSizeOf(state.currentPage - 1);
  const viewer = $('viewer');
  const zw = Math.round((availableWidth() / 800) * 100);
  const zh = Math.round(
      ((viewer.clientHeight - 40) / ((800 * d.height_pt) / d.width_pt)) * 100);
  setZoom(Math.min(400, Math.max(25, Math.min(zw, zh))));
}

// Ctrl/⌘ with the mouse wheel (the pinch on a trackpad too) zooms the pages;
// the web view's own zoom level stays unchanged everywhere.
function onViewerWheel(e) {
  if (!(e.ctrlKey || e.metaKey)) return;
  e.preventDefault();
  const viewer = $('viewer');
  if (!state.loaded || !(e.target instanceof Node) ||
      !viewer.contains(e.target))
    return;
  setZoom(state.zoom + (e.deltaY < 0 ? 5 : -5), e.clientX, e.clientY);
}

// ---------------------------------------------------------------------------
// After changes
export function rerenderPage(pageIndex) {
  const w = wrapperFor(pageIndex);
  if (!w) return Promise.resolve();
  state.renderedPages.delete(pageIndex);
  return renderPageInWrapper(pageIndex, w);
}

export function reloadCurrentPage() {
  return rerenderPage(state.currentPage - 1);
}

export async function fullReload() {
  if (!state.loaded) return;
  await cacheAllPageDimensions();
  if (!state.loaded) return;
  if (state.currentPage > state.pageCount)
    setPageNumber(Math.max(1, state.pageCount));
  buildPageLayout();
  emit('page-layout-rebuilt');
  updateUI();
}

// ---------------------------------------------------------------------------
// Links
async function loadLinkOverlaysForPage(pageIndex, wrapper, img) {
  wrapper.querySelectorAll('.link-overlay').forEach((el) => el.remove());
  if (!state.loaded) return;
  let links;
  try {
    links = await invoke('get_page_links', {pageIndex});
  } catch (e) {
    console.warn('Links von Seite ' + (pageIndex + 1) + ' nicht lesbar:', e);
    return;
  }
  if (!Array.isArray(links) || links.length === 0) return;
  const image =
      img && img.isConnected ? img : wrapper.querySelector('img.rendered-page');
  if (!image || !wrapper.isConnected) return;
  wrapper.querySelectorAll('.link-overlay').forEach((el) => el.remove());
  const d = pageSizeOf(pageIndex);
  const iw = image.clientWidth || image.width;
  const ih = image.clientHeight || image.height;
  const sx = iw / d.width_pt;
  const sy = ih / d.height_pt;
  const ox = image.offsetLeft;
  const oy = image.offsetTop;
  links.forEach((link) => {
    const el = document.createElement('div');
    el.className = 'link-overlay';
    el.style.left = link.x * sx + ox + 'px';
    el.style.top = ih - (link.y + link.height) * sy + oy + 'px';
    el.style.width = link.width * sx + 'px';
    el.style.height = link.height * sy + 'px';
    const hasDest = link.page_dest !== null && link.page_dest !== undefined;
    // A link into another file is no page of this document: it says so
    // and moves nowhere.
    const otherFile = link.file !== null && link.file !== undefined;
    const fileText =
        otherFile ? revealBidiControls(link.file) || 'eine andere Datei' : '';
    const uri = revealBidiControls(link.uri || '');
    if (otherFile)
      el.title = 'Verweist auf eine andere Datei: ' + fileText;
    else
      el.title = hasDest ? 'Seite ' + (link.page_dest + 1) : uri;
    el.addEventListener('mousedown', (e) => e.stopPropagation());
    el.addEventListener('click', (e) => {
      e.preventDefault();
      e.stopPropagation();
      if (otherFile)
        showToast(
            'Der Link verweist auf eine andere Datei (' + fileText +
                ') und wird nicht geöffnet',
            'info');
      else if (hasDest)
        scrollToPage(link.page_dest + 1);
      else if (uri)
        openExternalLink(uri);
    });
    wrapper.appendChild(el);
  });
}

function linkScheme(uri) {
  try {
    return new URL(uri).protocol;
  } catch (e) {
    return '';
  }
}

async function openExternalLink(uri) {
  const scheme = linkScheme(uri);
  if (scheme !== 'http:' && scheme !== 'https:' && scheme !== 'mailto:') {
    showToast('Linktyp wird aus Sicherheitsgründen nicht geöffnet', 'warn');
    return;
  }
  if (!(await showExternalLinkModal(uri))) return;
  try {
    await window.folvane.shell.open(uri);
  } catch (e) {
    showToast('Link konnte nicht geöffnet werden: ' + errorText(e), 'error');
  }
}

export function initViewer() {
  window.addEventListener('wheel', onViewerWheel, {passive: false});
  $('btn-zoom-in').addEventListener('click', () => zoomStep(1));
  $('btn-zoom-out').addEventListener('click', () => zoomStep(-1));
  $('btn-zoom-fit-width').addEventListener('click', zoomFitWidth);
  $('btn-zoom-fit-page').addEventListener('click', zoomFitPage);
  $('btn-prev').addEventListener('click', goToPrevPage);
  $('btn-next').addEventListener('click', goToNextPage);
  on('ui-updated', updatePageInfoDisplay);
}

// ---------------------------------------------------------------------------
// Page display and window title
function updatePageInfoDisplay() {
  const info = $('page-info');
  if (state.loaded) {
    info.textContent = state.currentPage + ' / ' + state.pageCount;
    document.title =
        'Folvane – Seite ' + state.currentPage + '/' + state.pageCount;
  } else {
    info.textContent = '– / –';
    document.title = 'Folvane';
  }
  $('btn-prev').disabled = !state.loaded || state.currentPage <= 1;
  $('btn-next').disabled =
      !state.loaded || state.currentPage >= state.pageCount;
  emit('page-display-updated');
}

export function goToPrevPage() {
  if (state.loaded && state.currentPage > 1)
    scrollToPage(state.currentPage - 1);
}

export function goToNextPage() {
  if (state.loaded && state.currentPage < state.pageCount)
    scrollToPage(state.currentPage + 1);
}

