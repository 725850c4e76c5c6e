// Folvane – Seitenansicht: Platzhalter für alle Seiten, Rendern nur im
// sichtbaren Bereich, Seiten-Cache, Zoom, Links und Miniaturen.

const MAX_CACHED_PAGES = 50;
// Page renders sent to the backend at a time. The backend answers in arrival
// order, so whatever waits there can no longer be dropped or overtaken: the
// rest waits here, where a page that left the view is dropped and a jump's
// destination goes first.
const MAX_PAGE_RENDERS_IN_FLIGHT = 2;
const MAX_THUMBNAIL_RENDERS_IN_FLIGHT = 2;
const THUMBNAIL_WIDTH = 120;
const ZOOM_STEPS = [25, 50, 75, 100, 125, 150, 200, 300, 400];
const ZOOM_MIN = 10;
const ZOOM_MAX = 500;
const A4_SIZE = {
  width_pt: 595.28,
  height_pt: 841.89,
  width_px: 595,
  height_px: 842
};

let renderQueue = [];
let renderRafId = null;
let renderGeneration = 0;
let pageObserver = null;
// Wie viele Seiten-Container stehen; eine neue Anordnung löst die alte ab.
let layoutBuilt = 0;
let layoutToken = 0;
let layoutRestToken = null;
const LAYOUT_CHUNK = 10000;
// Bis der Beobachter die Seiten im Blick zum ersten Mal gemeldet hat, weiß
// die Ansicht noch nicht, welche Seite sie braucht: so lange warten die
// Miniaturen.
let pageObserverPending = false;
// Thumbnails are rendered when they come into (or near) view in the side bar,
// and only while no page of the viewer waits for its image.
let thumbQueue = [];
let thumbsInFlight = 0;
let thumbGeneration = 0;
const visibleThumbs = new Set();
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

function pageSizeOf(pageIndex) {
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
function pixelWidth(cssWidth) {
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

function wrapperFor(pageIndex) {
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
// Seitengrößen
async function cacheAllPageDimensions() {
  // Nach einer Änderung der Seitenfolge gilt keine Textebene mehr; Antworten,
  // die noch unterwegs sind, werden verworfen.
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
// Erste Seite
//
// Beim Öffnen wird die erste Seite vor den Seitengrößen angefordert: das
// Backend rendert sie, bevor es alle Seiten misst, und die Seite zeigt sie
// sofort in einer Vorschau in der Größe des Bildes. Die Anordnung aller
// Seiten ersetzt die Vorschau und übernimmt das Bild ohne neues Rendern.
let firstPageRequest = null;  // {gen, width, promise}

function requestFirstPage(gen) {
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

// Die Antwort der vorab angeforderten ersten Seite (einmal), wenn sie zu
// dieser Anfrage passt.
function takeFirstPage(pageIndex, width) {
  const r = firstPageRequest;
  if (!r || pageIndex !== 0 || r.width !== width || r.gen !== openGeneration)
    return null;
  firstPageRequest = null;
  return r.promise;
}

// Leert die Seitenansicht (vor dem Anzeigen eines neu geöffneten Dokuments):
// auch ein noch ausstehender Teil der alten Anordnung entfällt.
function clearPageLayout() {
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
  clearThumbnails();
}

// Lays out the pages of a newly shown document and goes to where the user
// asked to be meanwhile, or else to the top of page 1.
function finishOpeningLayout() {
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
  // Steht die Anordnung schon (oder ist kein Dokument mehr offen), bleibt es
  // dabei.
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
function buildPageLayout() {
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
  // Die Seiten bis kurz hinter die aktuelle entstehen sofort, der Rest in
  // Abschnitten danach: die erste Seite wird angefordert, ohne dass zuvor
  // Tausende Platzhalter entstehen und gesetzt werden müssen.
  layoutToken++;
  layoutBuilt = 0;
  appendPageWrappers(Math.max(state.currentPage + 30, 60));
  if (layoutBuilt < state.pageCount) {
    // Der Rest folgt, sobald das erste Seitenbild da ist (oder spätestens
    // nach einer Sekunde), damit er dessen Empfang nicht aufhält.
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

// Hängt die Seiten-Container bis (ausschließlich) `end` an.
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

// Baut die restlichen Seiten-Container sofort (vor einem Sprung dorthin).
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
      // Ein Seitenbild, das vor seiner Reihe aus dem Blick geriet, wird nicht
      // angefordert.
      renderQueue = renderQueue.filter((e) => e.pageIndex !== idx);
    }
  });
  // Die aktuelle Seite wird unter den Seiten im Blick gesucht: nach jeder
  // Meldung des Beobachters erneut, denn der Bildlauf kam ihr zuvor.
  handleViewerScroll();
}

// first: vor alle Wartenden (das Ziel eines Sprungs).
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
  // Weitere Seiten folgen, sobald eine Antwort da ist (renderPageInWrapper).
  pumpThumbnails();
}

// Ob eine Seite der Ansicht auf ihr Bild wartet: dann gehen keine Miniaturen
// hinaus.
function viewerWaiting() {
  return pageObserverPending || renderQueue.length > 0 ||
      state.rendering.size > 0;
}

// Wenn ein Seitenbild geladen ist: die Links, dann alles, was die Bereiche
// darüber legen.
function pageImageLoaded(pageIndex, wrapper, img) {
  loadLinkOverlaysForPage(pageIndex, wrapper, img);
  emit('page-rendered', pageIndex, wrapper);
}

function touchLru(pageIndex) {
  const i = state.renderedPagesLru.indexOf(pageIndex);
  if (i >= 0) state.renderedPagesLru.splice(i, 1);
  state.renderedPagesLru.push(pageIndex);
}

// Rendert eine Seite. Jede Antwort wird gegen die Generation beim Start
// geprüft (auch die des Beobachters): ein Bild einer älteren Zoomstufe oder
// eines abgelösten Layouts erreicht die Seite nie.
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
      pumpThumbnails();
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

// Hält höchstens MAX_CACHED_PAGES Bilder; sichtbare Seiten bleiben immer.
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
// Aktuelle Seite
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
    // Am Ziel (oder am Ende des Inhalts) angekommen: die angesteuerte Seite
    // bleibt die aktuelle.
    if (reached || stuck) return;
  }
  const vr = viewer.getBoundingClientRect();
  const centre = vr.top + vr.height / 2;
  let best = null;
  let bestDist = Infinity;
  // Nur die Seiten im (oder nahe am) sichtbaren Bereich kommen in Frage: die
  // Arbeit je Bildlauf wächst nicht mit dem Dokument.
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

// Die Seiten-Container im oder nahe am sichtbaren Bereich (laut Beobachter);
// solange er noch nichts gemeldet hat, alle.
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

function scrollToPage(n) {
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
  // Ein weiter Sprung landet sofort: sanftes Scrollen zöge durch alle Seiten
  // dazwischen. Nur kurze Wege werden sanft gescrollt.
  viewer.scrollTo({
    top,
    behavior: distance > 2 * viewer.clientHeight ? 'auto' : 'smooth'
  });
  // Das Ziel wird vor allem anderen gerendert.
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

function zoomStep(direction) {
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

function setZoom(z, anchorX, anchorY) {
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

// Strg/⌘ mit dem Mausrad (auch das Aufziehen auf dem Trackpad) zoomt die
// Seiten; die eigene Zoomstufe der Web-Ansicht bleibt überall unverändert.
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
// Nach Änderungen
function rerenderPage(pageIndex) {
  const w = wrapperFor(pageIndex);
  if (!w) return Promise.resolve();
  state.renderedPages.delete(pageIndex);
  return renderPageInWrapper(pageIndex, w);
}

function reloadCurrentPage() {
  return rerenderPage(state.currentPage - 1);
}

async function fullReload() {
  if (!state.loaded) return;
  await cacheAllPageDimensions();
  if (!state.loaded) return;
  if (state.currentPage > state.pageCount)
    setPageNumber(Math.max(1, state.pageCount));
  buildPageLayout();
  loadThumbnails();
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
    el.title =
        hasDest ? 'Seite ' + (link.page_dest + 1) : String(link.uri || '');
    el.addEventListener('mousedown', (e) => e.stopPropagation());
    el.addEventListener('click', (e) => {
      e.preventDefault();
      e.stopPropagation();
      if (hasDest)
        scrollToPage(link.page_dest + 1);
      else if (link.uri)
        openExternalLink(String(link.uri));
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

// ---------------------------------------------------------------------------
// Miniaturen
//
// Die Liste ist virtuell: ihre Höhe ist die aller Einträge (aus den
// Seitengrößen berechnet), im Dokument stehen aber nur die Einträge im und
// nahe am sichtbaren Bereich der Seitenleiste. Ein Bild wird erst angefordert,
// wenn sein Eintrag dort erscheint, und nie vor einer Seite der Ansicht, die
// auf ihr Bild wartet; ein Eintrag, der vor seiner Reihe wieder verschwand,
// wird nicht gerendert. So kostet eine Liste von 20.000 Seiten so viel wie
// eine von 20.
const THUMBNAIL_OVERSCAN_PX = 100;
const THUMBNAIL_CACHE_MAX = 400;
let thumbTops = [];     // Oberkante jedes Eintrags; am Ende die Gesamthöhe
let thumbChrome = null; // Höhe eines Eintrags ohne Bild, mit Abstand
const thumbImages = new Map();  // pageIndex -> data-URL (zuletzt benutzte)
let thumbScrollRaf = null;
let thumbPanelWatched = false;

function makeThumbnail(i) {
  const t = document.createElement('div');
  t.className = 'thumbnail-wrapper';
  t.dataset.page = String(i + 1);
  t.dataset.pageIndex = String(i);
  const handle = document.createElement('span');
  handle.className = 'thumbnail-handle';
  handle.textContent = '⠿';
  handle.title = 'Ziehen zum Sortieren';
  const img = document.createElement('img');
  img.className = 'thumbnail-img';
  // No text until the image is there: an image without a source but with a
  // text is drawn as a broken image; an empty one is a blank page-shaped box.
  img.alt = '';
  img.draggable = false;
  img.style.height = thumbImageHeight(i) + 'px';
  const footer = document.createElement('div');
  footer.className = 'thumbnail-footer';
  const num = document.createElement('span');
  num.className = 'thumbnail-number';
  num.textContent = String(i + 1);
  const up = document.createElement('button');
  up.className = 'thumbnail-move thumbnail-up';
  up.textContent = '▲';
  up.title = 'Seite nach oben';
  up.disabled = i === 0;
  const down = document.createElement('button');
  down.className = 'thumbnail-move thumbnail-down';
  down.textContent = '▼';
  down.title = 'Seite nach unten';
  down.disabled = i === state.pageCount - 1;
  footer.append(num, up, down);
  t.append(handle, img, footer);
  return t;
}

function thumbImageHeight(i) {
  const d = pageSizeOf(i);
  return Math.max(40, Math.round((THUMBNAIL_WIDTH * d.height_pt) / d.width_pt));
}

// Höhe eines Eintrags ohne sein Bild (Rand, Fußzeile, Abstand), einmal an
// einem echten Eintrag gemessen.
function measureThumbnailChrome(list) {
  const probe = makeThumbnail(0);
  probe.style.visibility = 'hidden';
  list.appendChild(probe);
  const img = probe.querySelector('.thumbnail-img');
  const margin = parseFloat(getComputedStyle(probe).marginBottom) || 0;
  const chrome = probe.offsetHeight - img.offsetHeight + margin;
  probe.remove();
  return probe.offsetHeight === 0 ? null : chrome;
}

function clearThumbnails() {
  thumbGeneration++;
  thumbQueue = [];
  visibleThumbs.clear();
  thumbImages.clear();
  thumbTops = [];
  const list = $('thumbnails');
  list.innerHTML = '';
  list.style.height = '';
}

function loadThumbnails() {
  clearThumbnails();
  const list = $('thumbnails');
  list.classList.add('thumbnail-list-virtual');
  const panel = $('sidebar-panel-thumbnails');
  if (!thumbPanelWatched) {
    thumbPanelWatched = true;
    panel.addEventListener('scroll', () => {
      if (thumbScrollRaf !== null) return;
      thumbScrollRaf = requestAnimationFrame(() => {
        thumbScrollRaf = null;
        updateThumbnailWindow();
      });
    });
    // Erscheint die Seitenleiste (oder ändert sie ihre Größe), füllt sich
    // der sichtbare Bereich.
    new ResizeObserver(() => updateThumbnailWindow()).observe(panel);
  }
  layoutThumbnails();
  updateThumbnailWindow();
  // A page chosen while the document was opening is shown in the side bar.
  if (state.currentPage > 1) updateActiveThumbnail();
}

function layoutThumbnails() {
  const list = $('thumbnails');
  if (thumbChrome === null) thumbChrome = measureThumbnailChrome(list);
  const chrome = thumbChrome === null ? 48 : thumbChrome;
  thumbTops = new Array(state.pageCount + 1);
  let y = 0;
  for (let i = 0; i < state.pageCount; i++) {
    thumbTops[i] = y;
    y += thumbImageHeight(i) + chrome;
  }
  thumbTops[state.pageCount] = y;
  list.style.height = y + 'px';
}

// Der erste Eintrag, dessen Unterkante unter y liegt.
function thumbIndexAt(y) {
  let lo = 0;
  let hi = state.pageCount - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (thumbTops[mid + 1] <= y)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

function updateThumbnailWindow() {
  const list = $('thumbnails');
  const panel = $('sidebar-panel-thumbnails');
  if (!state.loaded || thumbTops.length !== state.pageCount + 1) return;
  if (thumbChrome === null && panel.clientHeight > 0) {
    thumbChrome = measureThumbnailChrome(list);
    if (thumbChrome !== null) layoutThumbnails();
  }
  const wanted = new Set();
  if (panel.clientHeight > 0 && state.pageCount > 0) {
    // Lage der Liste im Bereich der Leiste (über ihr stehen Innenabstände).
    const origin = list.offsetTop - panel.offsetTop + list.clientTop +
        (parseFloat(getComputedStyle(list).paddingTop) || 0);
    const top = panel.scrollTop - origin - THUMBNAIL_OVERSCAN_PX;
    const bottom = panel.scrollTop + panel.clientHeight - origin +
        THUMBNAIL_OVERSCAN_PX;
    const first = thumbIndexAt(Math.max(0, top));
    for (let i = first; i < state.pageCount && thumbTops[i] < bottom; i++)
      wanted.add(i);
  }
  for (const t of Array.from(list.children)) {
    const idx = Number(t.dataset.pageIndex);
    if (!wanted.has(idx)) {
      t.remove();
      visibleThumbs.delete(idx);
    }
  }
  const present = new Set(
      Array.from(list.children).map((t) => Number(t.dataset.pageIndex)));
  // Die Einträge stehen in Seitenreihenfolge im Dokument (Tabulatorfolge,
  // Ziehen): vor dem ersten Vorhandenen mit größerer Seite einfügen.
  const firstPresent = list.firstElementChild;
  const before = firstPresent ? Number(firstPresent.dataset.pageIndex) : Infinity;
  wanted.forEach((idx) => {
    visibleThumbs.add(idx);
    if (present.has(idx)) return;
    const t = makeThumbnail(idx);
    t.style.top = thumbTops[idx] + 'px';
    if (idx + 1 === state.currentPage) t.classList.add('active');
    const cached = thumbImages.get(idx);
    if (cached) {
      showThumbnailImage(t, idx, cached);
    } else if (!thumbQueue.includes(idx)) {
      thumbQueue.push(idx);
    }
    // Die gewünschten Einträge sind lückenlos: was vor den vorhandenen liegt,
    // kommt vor sie, der Rest ans Ende.
    if (idx < before)
      list.insertBefore(t, firstPresent);
    else
      list.appendChild(t);
  });
  pumpThumbnails();
}

function showThumbnailImage(t, idx, url) {
  const img = t.querySelector('.thumbnail-img');
  img.alt = 'Seite ' + (idx + 1);
  img.src = url;
}

function thumbnailFor(idx) {
  return $('thumbnails')
      .querySelector('.thumbnail-wrapper[data-page-index="' + idx + '"]');
}

function rememberThumbnail(idx, url) {
  thumbImages.delete(idx);
  thumbImages.set(idx, url);
  while (thumbImages.size > THUMBNAIL_CACHE_MAX)
    thumbImages.delete(thumbImages.keys().next().value);
}

function pumpThumbnails() {
  while (thumbQueue.length > 0 && !viewerWaiting() &&
         thumbsInFlight < MAX_THUMBNAIL_RENDERS_IN_FLIGHT) {
    const idx = thumbQueue.shift();
    if (!visibleThumbs.has(idx) || thumbImages.has(idx)) continue;
    const gen = thumbGeneration;
    thumbsInFlight++;
    invoke('render_page', {pageIndex: idx, width: pixelWidth(THUMBNAIL_WIDTH)})
        .then((r) => {
          if (gen !== thumbGeneration) return;
          const url = 'data:image/png;base64,' + r.png_base64;
          rememberThumbnail(idx, url);
          const t = thumbnailFor(idx);
          if (t) showThumbnailImage(t, idx, url);
        })
        .catch(() => {})
        .finally(() => {
          thumbsInFlight--;
          pumpThumbnails();
        });
  }
}

// Ein Klick- und ein Zeigerereignis für die ganze Liste (statt vier je
// Eintrag).
function onThumbnailClick(e) {
  const t = e.target.closest('.thumbnail-wrapper');
  if (!t || !$('thumbnails').contains(t)) return;
  const i = Number(t.dataset.pageIndex);
  if (e.target.closest('.thumbnail-handle')) return;
  const move = e.target.closest('.thumbnail-move');
  if (move) {
    if (!move.disabled)
      movePage(i, move.classList.contains('thumbnail-up') ? i - 1 : i + 2);
    return;
  }
  scrollToPage(i + 1);
}

function onThumbnailPointerDown(e) {
  const handle = e.target.closest('.thumbnail-handle');
  if (!handle) return;
  const t = handle.closest('.thumbnail-wrapper');
  if (t) startThumbnailDrag(e, t);
}

function updateActiveThumbnail() {
  const list = $('thumbnails');
  if (!list) return;
  list.querySelectorAll('.thumbnail-wrapper.active')
      .forEach((t) => t.classList.remove('active'));
  const cur = list.querySelector(
      '.thumbnail-wrapper[data-page="' + state.currentPage + '"]');
  // Die Seitenleiste folgt der aktuellen Seite, ohne sonst etwas zu rollen.
  const panel = list.closest('.sidebar-panel') || list;
  if (panel.offsetParent === null) {
    if (cur) cur.classList.add('active');
    return;
  }
  const box = panel.getBoundingClientRect();
  if (cur) {
    cur.classList.add('active');
    const r = cur.getBoundingClientRect();
    if (r.top < box.top || r.bottom > box.bottom)
      panel.scrollTop +=
          r.top < box.top ? r.top - box.top : r.bottom - box.bottom;
  } else if (thumbTops.length >= state.currentPage) {
    // Der Eintrag steht (noch) nicht in der virtuellen Liste: dorthin rollen,
    // die Liste baut ihn dann auf.
    const listTop = list.getBoundingClientRect().top - box.top + panel.scrollTop;
    panel.scrollTop = listTop + thumbTops[state.currentPage - 1];
  }
}

// toIndex ist der Einfügeplatz in der Reihenfolge vor dem Verschieben.
async function movePage(fromIndex, toIndex, withToasts) {
  if (withToasts) showToast('Seite wird verschoben…');
  try {
    const count = await invoke('move_page', {fromIndex, toIndex});
    // Markierungen wandern mit ihren Seiten, sobald das Backend verschoben hat.
    const slot = fromIndex < toIndex ? toIndex - 1 : toIndex;
    remapOverlayPages((p) => {
      if (p === fromIndex) return slot;
      const rest = p > fromIndex ? p - 1 : p;
      return rest >= slot ? rest + 1 : rest;
    });
    setPageCount(Number(count));
    markModified();
    if (withToasts) showToast('Seite verschoben', 'success');
    updateUI();
    await fullReload();
  } catch (e) {
    showToast('Verschieben fehlgeschlagen: ' + errorText(e), 'error');
  }
}

function startThumbnailDrag(e, thumb) {
  if (e.button !== 0) return;
  e.preventDefault();
  e.stopPropagation();
  const list = $('thumbnails');
  const fromIndex = Number(thumb.dataset.pageIndex);
  const rect = thumb.getBoundingClientRect();
  const offX = e.clientX - rect.left;
  const offY = e.clientY - rect.top;
  const ghost = thumb.cloneNode(true);
  ghost.classList.add('thumbnail-ghost');
  ghost.style.width = rect.width + 'px';
  ghost.style.left = e.clientX - offX + 'px';
  ghost.style.top = e.clientY - offY + 'px';
  document.body.appendChild(ghost);
  thumb.classList.add('dragging');
  let slot = fromIndex;

  const clearMarks = () =>
      list.querySelectorAll('.drag-over-above, .drag-over-below')
          .forEach(
              (el) =>
                  el.classList.remove('drag-over-above', 'drag-over-below'));

  const onMove = (ev) => {
    ghost.style.left = ev.clientX - offX + 'px';
    ghost.style.top = ev.clientY - offY + 'px';
    clearMarks();
    const others = Array.from(list.querySelectorAll('.thumbnail-wrapper'))
                       .filter((t) => t !== thumb);
    const target = others.find((t) => {
      const r = t.getBoundingClientRect();
      return r.top + r.height / 2 > ev.clientY;
    });
    if (target) {
      target.classList.add('drag-over-above');
      slot = Number(target.dataset.pageIndex);
    } else if (others.length) {
      // Unter dem letzten Eintrag im Blick: hinter dessen Seite.
      const last = others.reduce(
          (a, b) => Number(a.dataset.pageIndex) > Number(b.dataset.pageIndex) ?
              a :
              b);
      last.classList.add('drag-over-below');
      slot = Number(last.dataset.pageIndex) + 1;
    } else {
      slot = state.pageCount;
    }
  };
  const onUp = () => {
    document.removeEventListener('pointermove', onMove);
    document.removeEventListener('pointerup', onUp);
    ghost.remove();
    thumb.classList.remove('dragging');
    clearMarks();
    if (slot !== fromIndex && slot !== fromIndex + 1)
      movePage(fromIndex, slot, true);
  };
  document.addEventListener('pointermove', onMove);
  document.addEventListener('pointerup', onUp);
}

function initViewer() {
  window.addEventListener('wheel', onViewerWheel, {passive: false});
  $('thumbnails').addEventListener('click', onThumbnailClick);
  $('thumbnails').addEventListener('pointerdown', onThumbnailPointerDown);
  $('btn-zoom-in').addEventListener('click', () => zoomStep(1));
  $('btn-zoom-out').addEventListener('click', () => zoomStep(-1));
  $('btn-zoom-fit-width').addEventListener('click', zoomFitWidth);
  $('btn-zoom-fit-page').addEventListener('click', zoomFitPage);
  $('btn-prev').addEventListener('click', goToPrevPage);
  $('btn-next').addEventListener('click', goToNextPage);
  on('ui-updated', updatePageInfoDisplay);
}

// ---------------------------------------------------------------------------
// Seitenanzeige und Fenstertitel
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
  updateActiveThumbnail();
}

function goToPrevPage() {
  if (state.loaded && state.currentPage > 1)
    scrollToPage(state.currentPage - 1);
}

function goToNextPage() {
  if (state.loaded && state.currentPage < state.pageCount)
    scrollToPage(state.currentPage + 1);
}

