// Folvane – the thumbnails in the side bar.
//
// The list is virtual: its height is that of all entries (computed from the
// page sizes), but only the entries in and near the visible part of the side
// bar stand in the document. An image is requested only once its entry
// appears there, and never before a page of the view that waits for its
// image; an entry that went away before its turn is not rendered. So a list
// of 20,000 pages costs as much as one of 20. Dragging an entry's handle (or
// its arrows) moves the page.

import {on} from './events.js';
import {markModified, remapOverlayPages, setPageCount, state} from './state.js';
import {$, errorText, invoke, showToast} from './core.js';
import {startDragSort} from './dragsort.js';
import {updateUI} from './shell.js';
import {
  fullReload, pageSizeOf, pixelWidth, scrollToPage, viewerWaiting,
} from './viewer.js';

const MAX_THUMBNAIL_RENDERS_IN_FLIGHT = 2;
const THUMBNAIL_WIDTH = 120;
// Thumbnails are rendered when they come into (or near) view in the side bar,
// and only while no page of the viewer waits for its image.
let thumbQueue = [];
let thumbsInFlight = 0;
let thumbGeneration = 0;
const visibleThumbs = new Set();
const THUMBNAIL_OVERSCAN_PX = 100;
const THUMBNAIL_CACHE_MAX = 400;
let thumbTops = [];     // top of each entry; last, the height of them all
let thumbChrome = null; // height of an entry without its image, with spacing
const thumbImages = new Map();  // pageIndex -> data URL (most recent last)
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

// The height of an entry without its image (border, footer, spacing),
// measured once on a real entry.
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

export function clearThumbnails() {
  thumbGeneration++;
  thumbQueue = [];
  visibleThumbs.clear();
  thumbImages.clear();
  thumbTops = [];
  const list = $('thumbnails');
  list.innerHTML = '';
  list.style.height = '';
}

export function loadThumbnails() {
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
    // When the side bar appears (or changes its size), the part in view
    // fills.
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

// The first entry whose bottom edge lies below y.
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
    // Where the list lies in the side bar's area (paddings stand above it).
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
  // The entries stand in page order in the document (tab order, dragging):
  // insert before the first present entry of a later page.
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
    // The wanted entries have no gaps: what lies before the present ones
    // goes before them, the rest at the end.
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

// One click and one pointer listener for the whole list (instead of four per
// entry).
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
  // The side bar follows the current page without scrolling anything else.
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
    // The entry is not (yet) in the virtual list: scroll there, and the list
    // builds it.
    const listTop = list.getBoundingClientRect().top - box.top + panel.scrollTop;
    panel.scrollTop = listTop + thumbTops[state.currentPage - 1];
  }
}

// toIndex is the insertion slot in the order before the move.
async function movePage(fromIndex, toIndex, withToasts) {
  if (withToasts) showToast('Seite wird verschoben…');
  try {
    const count = await invoke('move_page', {fromIndex, toIndex});
    // Pending marks move with their pages once the backend has moved them.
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
  e.stopPropagation();
  const list = $('thumbnails');
  const fromIndex = Number(thumb.dataset.pageIndex);
  startDragSort(e, thumb, {
    ghostClass: 'thumbnail-ghost',
    others: () => Array.from(list.querySelectorAll('.thumbnail-wrapper'))
                      .filter((t) => t !== thumb),
    clearMarks: () =>
        list.querySelectorAll('.drag-over-above, .drag-over-below')
            .forEach(
                (el) =>
                    el.classList.remove('drag-over-above', 'drag-over-below')),
    // The slot is a page index: the list holds only the entries near the
    // view, so a position in it is not one in the document.
    mark: (others, hit) => {
      if (hit >= 0) {
        others[hit].classList.add('drag-over-above');
        return Number(others[hit].dataset.pageIndex);
      }
      if (!others.length) return state.pageCount;
      // Below the last entry in view: after its page.
      const last = others.reduce(
          (a, b) => Number(a.dataset.pageIndex) > Number(b.dataset.pageIndex) ?
              a :
              b);
      last.classList.add('drag-over-below');
      return Number(last.dataset.pageIndex) + 1;
    },
    drop: (slot) => {
      if (slot !== null && slot !== fromIndex && slot !== fromIndex + 1)
        movePage(fromIndex, slot, true);
    },
  });
}

export function initThumbnails() {
  $('thumbnails').addEventListener('click', onThumbnailClick);
  $('thumbnails').addEventListener('pointerdown', onThumbnailPointerDown);
  on('page-layout-cleared', clearThumbnails);
  on('page-layout-rebuilt', loadThumbnails);
  on('page-renders-progressed', pumpThumbnails);
  on('page-display-updated', updateActiveThumbnail);
}
