// Folvane – Seitenansicht: Platzhalter für alle Seiten, Rendern nur im
// sichtbaren Bereich, Seiten-Cache, Zoom, Links und Miniaturen.

const MAX_CACHED_PAGES = 50;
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
let viewerScrollAttached = false;
let scrollRafId = null;
// While scrollToPage scrolls smoothly, the pages passed on the way must not
// become the current page for a moment each.
let pendingScrollTarget = null;

function pageSizeOf(pageIndex) {
  const d = state.pageDimensions[pageIndex];
  if (d && d.width_pt > 0 && d.height_pt > 0) return d;
  return A4_SIZE;
}

function renderWidth() {
  return Math.round((state.baseWidth * state.zoom) / 100);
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
  state.textLayoutCache = {};
  state.textLayoutGeneration++;
  state.docAnnotations = null;
  try {
    const dims = await invoke('get_all_page_dimensions', {dpi: 72.0});
    state.pageDimensions = Array.isArray(dims) ? dims : [];
  } catch (e) {
    console.warn('Seitengrößen nicht lesbar, A4 wird angenommen:', e);
    state.pageDimensions = [];
    for (let i = 0; i < state.pageCount; i++)
      state.pageDimensions.push(Object.assign({}, A4_SIZE));
  }
}

// ---------------------------------------------------------------------------
// Layout
function buildPageLayout() {
  const viewer = $('viewer');
  const container = $('page-container');
  if (pageObserver) pageObserver.disconnect();
  container.innerHTML = '';
  state.renderedPages.clear();
  state.visiblePages.clear();
  state.renderedPagesLru = [];
  renderQueue = [];
  container.classList.remove('view-single', 'view-double');
  if (state.viewMode === 'single') container.classList.add('view-single');
  if (state.viewMode === 'double') container.classList.add('view-double');

  const W = layoutWidth();
  const frag = document.createDocumentFragment();
  for (let i = 0; i < state.pageCount; i++) {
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
  }
  container.appendChild(frag);

  pageObserver = new IntersectionObserver(onPageIntersection, {
    root: viewer,
    rootMargin: '200px 0px',
    threshold: [0, 0.1, 0.5],
  });
  container.querySelectorAll('.page-wrapper')
      .forEach((w) => pageObserver.observe(w));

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

function onPageIntersection(entries) {
  entries.forEach((entry) => {
    const w = entry.target;
    const idx = Number(w.dataset.pageIndex);
    if (entry.isIntersecting) {
      state.visiblePages.add(idx);
      if (!state.renderedPages.has(idx) && !state.rendering.has(idx))
        scheduleRender(idx, w);
    } else {
      state.visiblePages.delete(idx);
    }
  });
}

function scheduleRender(pageIndex, wrapper) {
  if (renderQueue.some((e) => e.pageIndex === pageIndex)) return;
  renderQueue.push({pageIndex, wrapper});
  if (renderRafId === null)
    renderRafId = requestAnimationFrame(flushRenderQueue);
}

function flushRenderQueue() {
  renderRafId = null;
  const batch = renderQueue.splice(0, 3);
  batch.forEach(({pageIndex, wrapper}) => {
    if (!wrapper.isConnected) return;
    if (state.renderedPages.has(pageIndex) || state.rendering.has(pageIndex))
      return;
    renderPageInWrapper(pageIndex, wrapper);
  });
  if (renderQueue.length > 0)
    renderRafId = requestAnimationFrame(flushRenderQueue);
}

// Hooks, wenn ein Seitenbild geladen ist (in dieser Reihenfolge).
function runPageLoadedHooks(pageIndex, wrapper, img) {
  if (state.mode === 'form')
    callHook('loadFormFieldsForPage', pageIndex, wrapper);
  callHook('repositionOverlaysForPage', pageIndex, wrapper);
  loadLinkOverlaysForPage(pageIndex, wrapper, img);
  callHook('renderTextSelectionForPage', pageIndex, wrapper);
  callHook('loadObjectEditingForPage', pageIndex, wrapper);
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
    const reply =
        await invoke('render_page', {pageIndex, width: renderWidth()});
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
        if (img.isConnected) runPageLoadedHooks(pageIndex, wrapper, img);
      });
      img.src = 'data:image/png;base64,' + reply.png_base64;
      wrapper.querySelectorAll('.page-placeholder').forEach((p) => p.remove());
      wrapper.insertBefore(img, wrapper.firstChild);
      state.renderedPages.add(pageIndex);
      touchLru(pageIndex);
      evictLruPages();
      callHook('attachModeHandlers', img, pageIndex, wrapper);
    }
  } catch (e) {
    console.warn(
        'Seite ' + (pageIndex + 1) + ' konnte nicht gerendert werden:', e);
  } finally {
    state.rendering.delete(pageIndex);
    if (dropped) {
      const current = wrapper.isConnected ? wrapper : wrapperFor(pageIndex);
      if (current && state.visiblePages.has(pageIndex) &&
          !state.renderedPages.has(pageIndex)) {
        renderPageInWrapper(pageIndex, current, renderGeneration);
      }
    }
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
      callHook('pageEvicted', idx, w);
    }
  }
}

// ---------------------------------------------------------------------------
// Aktuelle Seite
function setCurrentPage(n) {
  if (n === state.currentPage) return;
  state.currentPage = n;
  updatePageInfoDisplay();
  document.dispatchEvent(new Event('folvane:page-changed'));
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
  $('page-container').querySelectorAll('.page-wrapper').forEach((w) => {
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

function scrollToPage(n) {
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
  pendingScrollTarget = Math.abs(viewer.scrollTop - top) > 1 ?
      {top, until: Date.now() + 2000} :
      null;
  viewer.scrollTo({top, behavior: 'smooth'});
  const changed = state.currentPage !== n;
  state.currentPage = n;
  updatePageInfoDisplay();
  if (changed) document.dispatchEvent(new Event('folvane:page-changed'));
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
  state.renderedPagesLru = [];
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

  state.zoom = newZoom;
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
  state.visiblePages = new Set(visible.map((w) => Number(w.dataset.pageIndex)));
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
    state.currentPage = Math.max(1, state.pageCount);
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
function loadThumbnails() {
  const list = $('thumbnails');
  list.innerHTML = '';
  for (let i = 0; i < state.pageCount; i++) {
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
    img.alt = 'Seite ' + (i + 1);
    img.draggable = false;
    // Die Miniatur hat ihre Größe schon vor dem Bild: sonst verschöbe jedes
    // geladene Bild die Liste, und die aktuelle Seite rutschte aus der Sicht.
    const size = pageSizeOf(i);
    img.style.aspectRatio = size.width_pt + ' / ' + size.height_pt;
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
    t.addEventListener('click', () => scrollToPage(i + 1));
    up.addEventListener('click', (e) => {
      e.stopPropagation();
      movePage(i, i - 1);
    });
    down.addEventListener('click', (e) => {
      e.stopPropagation();
      movePage(i, i + 2);
    });
    handle.addEventListener('pointerdown', (e) => startThumbnailDrag(e, t));
    handle.addEventListener('click', (e) => e.stopPropagation());
    list.appendChild(t);
    invoke('render_page', {pageIndex: i, width: 120})
        .then((r) => {
          if (t.isConnected) img.src = 'data:image/png;base64,' + r.png_base64;
        })
        .catch(() => {});
  }
  updateActiveThumbnail();
}

function updateActiveThumbnail() {
  const list = $('thumbnails');
  if (!list) return;
  list.querySelectorAll('.thumbnail-wrapper.active')
      .forEach((t) => t.classList.remove('active'));
  const cur = list.querySelector(
      '.thumbnail-wrapper[data-page="' + state.currentPage + '"]');
  if (cur) {
    cur.classList.add('active');
    // Die Seitenleiste folgt der aktuellen Seite, ohne sonst etwas zu rollen.
    const panel = list.closest('.sidebar-panel') || list;
    const box = panel.getBoundingClientRect();
    const r = cur.getBoundingClientRect();
    if (panel.offsetParent !== null && (r.top < box.top || r.bottom > box.bottom))
      panel.scrollTop += r.top < box.top ? r.top - box.top : r.bottom - box.bottom;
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
    state.pageCount = Number(count);
    state.modified = true;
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
    } else {
      if (others.length)
        others[others.length - 1].classList.add('drag-over-below');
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
  $('btn-zoom-in').addEventListener('click', () => zoomStep(1));
  $('btn-zoom-out').addEventListener('click', () => zoomStep(-1));
  $('btn-zoom-fit-width').addEventListener('click', zoomFitWidth);
  $('btn-zoom-fit-page').addEventListener('click', zoomFitPage);
  $('btn-prev').addEventListener('click', goToPrevPage);
  $('btn-next').addEventListener('click', goToNextPage);
}
