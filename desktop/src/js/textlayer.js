// Folvane – the pages' text layer: selecting and copying as in a browser,
// recognising the text of an area on pages without text, redacting text,
// removing metadata and checking redactions.

import {on} from './events.js';
import {
  genOverlayId, markModified, openGeneration, pushOverlay, setTextSelection,
  state, storeTextLayout,
} from './state.js';
import {
  $, STORAGE_KEYS, errorText, invoke, showToast, storageGet,
} from './core.js';
import {updateUI} from './shell.js';
import {reloadCurrentPage, wrapperFor} from './viewer.js';
import {
  ensureRedactionReport, redactionReportLine,
} from './redaction_report.js';
import {hideTextContextMenu} from './contextmenus.js';
import {activateInsertMode} from './modes.js';
import {createOverlayElement, deselectAllOverlays} from './overlays.js';

// A failed fetch stays in the cache long enough that not every mouse
// movement starts a new fetch – but never for good.
const TEXT_LAYOUT_RETRY_MS = 1500;

// The joiners (zero-width non-joiner and joiner) stand inside words, as in
// Persian کتاب‌ها, and so do marks (vowel marks of Arabic and Hebrew, an
// accent that has no precomposed letter): a double click takes the whole
// word.
const WORD_CHAR = /^[\p{L}\p{N}\p{M}_\u200c\u200d]$/u;

let textDrag = null;
let textDragTimer = null;

// ---------------------------------------------------------------------------
// The cache of text layers
function failedTextLayout(extra) {
  return Object.assign(
      {chars: [], lineCount: 0, hasText: false, ok: false}, extra);
}

export async function getTextLayoutForPage(pageIndex) {
  const cached = state.textLayoutCache[pageIndex];
  if (cached &&
      (cached.ok ||
       (cached.failedAt &&
        Date.now() - cached.failedAt < TEXT_LAYOUT_RETRY_MS))) {
    return cached;
  }
  const gen = state.textLayoutGeneration;
  try {
    const reply = await invoke('get_page_text_layout', {pageIndex});
    // A reply about an earlier document is neither kept nor used for a
    // selection.
    if (gen !== state.textLayoutGeneration)
      return failedTextLayout({stale: true});
    const entry = Object.assign({}, reply, {
      chars: Array.isArray(reply && reply.chars) ? reply.chars : [],
      hasText: !!reply && reply.has_text === true,
      lineCount: Number(reply && reply.line_count) || 0,
      ok: true,
    });
    storeTextLayout(pageIndex, entry);
    return state.textLayoutCache[pageIndex];
  } catch (e) {
    console.warn('Textebene nicht geladen (Seite ' + (pageIndex + 1) + '):', e);
    const entry = failedTextLayout({failedAt: Date.now()});
    if (gen === state.textLayoutGeneration) storeTextLayout(pageIndex, entry);
    return entry;
  }
}

async function getCharRectsForPage(pageIndex) {
  const layout = await getTextLayoutForPage(pageIndex);
  return layout.chars.map((c) => [c.index, c.ch, c.x, c.y, c.width, c.height]);
}

// The line table: per line its first and last character index, its frame on
// the displayed page and whether it runs vertically (text of a rotated
// page); computed once per cache entry. The cached layouts are the state's
// and read-only: their line tables are kept here, one per layout.
const textLineTables = new WeakMap();

function getTextLines(layout) {
  return textLineTable(layout).lines;
}

function textLineTable(layout) {
  const known = textLineTables.get(layout);
  if (known) return known;
  const byLine = new Map();
  layout.chars.forEach((c, i) => {
    const n = Number(c.line) || 0;
    let l = byLine.get(n);
    if (!l) {
      l = {
        line: n,
        first: i,
        last: i,
        bottom: c.y,
        top: c.y + c.height,
        left: c.x,
        right: c.x + c.width,
        dx: 0,
        dy: 0,
      };
      byLine.set(n, l);
    } else {
      const p = layout.chars[l.last];
      l.dx += Math.abs(c.x + c.width / 2 - (p.x + p.width / 2));
      l.dy += Math.abs(c.y + c.height / 2 - (p.y + p.height / 2));
    }
    l.last = i;
    l.bottom = Math.min(l.bottom, c.y);
    l.top = Math.max(l.top, c.y + c.height);
    l.left = Math.min(l.left, c.x);
    l.right = Math.max(l.right, c.x + c.width);
  });
  const lines = [...byLine.values()].sort((a, b) => a.line - b.line);
  lines.forEach((l) => (l.vertical = l.dy > l.dx));
  const table = {
    lines,
    top: lines.length ? Math.max(...lines.map((l) => l.top)) : 0,
    bottom: lines.length ? Math.min(...lines.map((l) => l.bottom)) : 0,
  };
  textLineTables.set(layout, table);
  return table;
}

// The distance of a point from a frame (0 inside it).
function distanceToBox(x, y, b) {
  const dx = x < b.left ? b.left - x : x > b.right ? x - b.right : 0;
  const dy = y < b.bottom ? b.bottom - y : y > b.top ? y - b.top : 0;
  return Math.hypot(dx, dy);
}

// The caret in a line: at the nearest character along the line, before or
// after it by the half the point lies in. Which half is "in front" is shown
// by the character's neighbour in reading order – so it holds for text from
// right to left and on rotated pages too.
function caretInLine(chars, line, x, y) {
  const along = line.vertical ?
      (c) => [c.y, c.y + c.height, c.y + c.height / 2] :
      (c) => [c.x, c.x + c.width, c.x + c.width / 2];
  const at = line.vertical ? y : x;
  let best = line.first;
  let bestDist = Infinity;
  for (let i = line.first; i <= line.last; i++) {
    const [lo, hi] = along(chars[i]);
    const d = at < lo ? lo - at : at > hi ? at - hi : 0;
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  const mid = along(chars[best])[2];
  let forward = 1;
  if (best < line.last)
    forward = Math.sign(along(chars[best + 1])[2] - mid) || 1;
  else if (best > line.first)
    forward = Math.sign(mid - along(chars[best - 1])[2]) || 1;
  return (at - mid) * forward < 0 ? best : best + 1;
}

function caretFromPoint(layout, x, y) {
  const chars = layout.chars;
  if (!chars.length) return 0;
  const table = textLineTable(layout);
  const lines = table.lines;
  // Above all text lies the start, below it the end – only where the lines
  // run horizontally; on a rotated page the nearest line counts.
  if (lines.every((l) => !l.vertical)) {
    if (y > table.top) return 0;
    if (y < table.bottom) return chars.length;
  }
  // The line whose band (across the line) holds the point – among several
  // (columns at the same height) the nearest –, else the nearest of all.
  const band = lines.filter((l) =>
      l.vertical ? l.left <= x && x <= l.right : l.bottom <= y && y <= l.top);
  const line = (band.length ? band : lines)
                   .reduce((a, b) =>
                       distanceToBox(x, y, b) < distanceToBox(x, y, a) ? b : a);
  return caretInLine(chars, line, x, y);
}

export function pageImageOf(wrapper) {
  return wrapper ? wrapper.querySelector('img.rendered-page') : null;
}

// A screen point → the caret on the page (only with a loaded text layer).
function caretAtPoint(pageIndex, clientX, clientY) {
  const layout = state.textLayoutCache[pageIndex];
  const dims = state.pageDimensions[pageIndex];
  const img = pageImageOf(wrapperFor(pageIndex));
  if (!layout || !layout.ok || !dims || !img) return null;
  const r = img.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return null;
  const x = ((clientX - r.left) / r.width) * dims.width_pt;
  const y = dims.height_pt - ((clientY - r.top) / r.height) * dims.height_pt;
  return {page: pageIndex, pos: caretFromPoint(layout, x, y)};
}

function isWordChar(ch) {
  return typeof ch === 'string' && WORD_CHAR.test(ch);
}

function clampPos(layout, pos) {
  return Math.max(0, Math.min(pos, layout.chars.length - 1));
}

function wordRangeAt(layout, pos) {
  const chars = layout.chars;
  if (!chars.length) return {start: 0, end: 0};
  const p = clampPos(layout, pos);
  if (!isWordChar(chars[p].ch)) return {start: p, end: p + 1};
  let start = p;
  let end = p + 1;
  while (start > 0 && chars[start - 1].line === chars[p].line &&
         isWordChar(chars[start - 1].ch))
    start--;
  while (end < chars.length && chars[end].line === chars[p].line &&
         isWordChar(chars[end].ch))
    end++;
  return {start, end};
}

function lineRangeAt(layout, pos) {
  if (!layout.chars.length) return {start: 0, end: 0};
  const p = clampPos(layout, pos);
  const n = layout.chars[p].line;
  const line = getTextLines(layout).find((l) => l.line === n);
  return {start: line.first, end: line.last + 1};
}

// ---------------------------------------------------------------------------
// Selection
function cmpCaret(a, b) {
  return a.page !== b.page ? a.page - b.page : a.pos - b.pos;
}

function hasTextSelection() {
  const s = state.textSelection;
  return !!s && cmpCaret(s.anchor, s.focus) !== 0;
}

export function selectionRange() {
  const s = state.textSelection;
  if (!s) return null;
  return cmpCaret(s.anchor, s.focus) <= 0 ? {from: s.anchor, to: s.focus} :
                                            {from: s.focus, to: s.anchor};
}

export function clearTextSelection() {
  setTextSelection(null);
  document.querySelectorAll('.text-selection-rect')
      .forEach((el) => el.remove());
  updateTextSelectionUI();
}

function updateTextSelectionUI() {
  const b = $('text-ctx-copy');
  if (b) b.disabled = !hasTextSelection();
}

function isCopyAllowed() {
  return !(state.permissions && state.permissions.allow_copying === false);
}

// The image's size and offset in the page frame, with the scale to points.
export function imageGeometry(pageIndex, wrapper) {
  const img = pageImageOf(wrapper);
  const dims = state.pageDimensions[pageIndex];
  if (!img || !dims || !(dims.width_pt > 0) || !(dims.height_pt > 0))
    return null;
  const w = img.clientWidth || img.width;
  const h = img.clientHeight || img.height;
  if (!(w > 0 && h > 0)) return null;
  return {
    img,
    dims,
    sx: w / dims.width_pt,
    sy: h / dims.height_pt,
    left: img.offsetLeft,
    top: img.offsetTop,
    width: w,
    height: h,
  };
}

function renderTextSelectionForPage(pageIndex, wrapper) {
  if (!wrapper) return;
  wrapper.querySelectorAll('.text-selection-rect').forEach((el) => el.remove());
  const range = selectionRange();
  if (!range || cmpCaret(range.from, range.to) === 0) return;
  if (pageIndex < range.from.page || pageIndex > range.to.page) return;
  const layout = state.textLayoutCache[pageIndex];
  if (!layout || !layout.ok || !layout.chars.length) return;
  const g = imageGeometry(pageIndex, wrapper);
  if (!g) return;
  const chars = layout.chars;
  const from = pageIndex === range.from.page ? range.from.pos : 0;
  const to = pageIndex === range.to.page ? range.to.pos : chars.length;
  const frag = document.createDocumentFragment();
  let run = null;
  const flush = () => {
    if (!run) return;
    const el = document.createElement('div');
    el.className = 'text-selection-rect';
    el.style.left = run.x1 * g.sx + g.left + 'px';
    el.style.top = (g.dims.height_pt - run.y2) * g.sy + g.top + 'px';
    el.style.width = (run.x2 - run.x1) * g.sx + 'px';
    el.style.height = (run.y2 - run.y1) * g.sy + 'px';
    frag.appendChild(el);
    run = null;
  };
  for (let i = Math.max(0, from); i < Math.min(to, chars.length); i++) {
    const c = chars[i];
    if (run && run.line !== c.line) flush();
    if (!run) {
      run = {
        line: c.line,
        x1: c.x,
        y1: c.y,
        x2: c.x + c.width,
        y2: c.y + c.height,
      };
    } else {
      run.x1 = Math.min(run.x1, c.x);
      run.y1 = Math.min(run.y1, c.y);
      run.x2 = Math.max(run.x2, c.x + c.width);
      run.y2 = Math.max(run.y2, c.y + c.height);
    }
  }
  flush();
  wrapper.appendChild(frag);
}

// Only rendered pages within the selection carry marks; on a long document
// the redrawing on every mouse movement stays small.
function renderAllTextSelections() {
  document.querySelectorAll('.text-selection-rect')
      .forEach((el) => el.remove());
  const range = selectionRange();
  if (range) {
    state.renderedPages.forEach((p) => {
      if (p < range.from.page || p > range.to.page) return;
      const w = wrapperFor(p);
      if (w) renderTextSelectionForPage(p, w);
    });
  }
  updateTextSelectionUI();
}

// Binds the tool of the text modes to a page image.
function bindTextPageTool(img, pageIndex, wrapper, mode) {
  if (mode === 'view')
    setupTextSelectForPage(img, pageIndex, wrapper);
  else if (mode === 'redact-text')
    setupTextRedactForPage(img, pageIndex, wrapper);
}

function setSelectionFocus(caret) {
  const sel = state.textSelection;
  if (!sel) return;
  if (textDrag && textDrag.unit) {
    const layout = state.textLayoutCache[caret.page];
    if (!layout || !layout.ok) return;
    const rangeAt = textDrag.granularity === 'line' ? lineRangeAt : wordRangeAt;
    const unit = rangeAt(layout, caret.pos);
    const first = textDrag.unit;
    if (cmpCaret(
            {page: caret.page, pos: unit.start},
            {page: first.page, pos: first.start}) >= 0) {
      setTextSelection({
        anchor: {page: first.page, pos: first.start},
        focus: {page: caret.page, pos: unit.end},
      });
    } else {
      setTextSelection({
        anchor: {page: first.page, pos: first.end},
        focus: {page: caret.page, pos: unit.start},
      });
    }
  } else {
    setTextSelection({...sel, focus: caret});
  }
  renderAllTextSelections();
}

// The page under the pointer: the one whose frame spans the height, else the
// vertically nearest.
function pageAtClientY(clientY) {
  let best = null;
  let bestDist = Infinity;
  document.querySelectorAll('#page-container .page-wrapper').forEach((w) => {
    const r = w.getBoundingClientRect();
    if (r.height === 0) return;
    const d = clientY < r.top ? r.top - clientY :
        clientY > r.bottom    ? clientY - r.bottom :
                                0;
    if (d < bestDist) {
      bestDist = d;
      best = w;
    }
  });
  return best ? Number(best.dataset.pageIndex) : null;
}

function onTextDragMove(e) {
  if (!textDrag) return;
  if (e) {
    textDrag.clientX = e.clientX;
    textDrag.clientY = e.clientY;
  }
  const page = pageAtClientY(textDrag.clientY);
  if (page === null) return;
  const cached = state.textLayoutCache[page];
  if (!cached) {
    const drag = textDrag;
    getTextLayoutForPage(page).then(() => {
      if (textDrag === drag) onTextDragMove(null);
    });
    return;
  }
  if (!cached.ok) return;
  const caret = caretAtPoint(page, textDrag.clientX, textDrag.clientY);
  if (caret) setSelectionFocus(caret);
}

function autoScrollTick() {
  if (!textDrag) return;
  const viewer = $('viewer');
  const r = viewer.getBoundingClientRect();
  const y = textDrag.clientY;
  let delta = 0;
  if (y < r.top + 40)
    delta = -Math.max(8, (r.top + 40 - y) / 2);
  else if (y > r.bottom - 40)
    delta = Math.max(8, (y - (r.bottom - 40)) / 2);
  if (delta !== 0) {
    viewer.scrollTop += delta;
    onTextDragMove(null);
  }
}

function endTextDrag() {
  textDrag = null;
  if (textDragTimer) {
    clearInterval(textDragTimer);
    textDragTimer = null;
  }
  document.removeEventListener('mousemove', onTextDragMove);
  document.removeEventListener('mouseup', endTextDrag);
  if (!hasTextSelection()) clearTextSelection();
}

function startTextDrag(granularity, unit, e) {
  textDrag = {granularity, unit, clientX: e.clientX, clientY: e.clientY};
  document.addEventListener('mousemove', onTextDragMove);
  document.addEventListener('mouseup', endTextDrag);
  textDragTimer = setInterval(autoScrollTick, 50);
}

function setupTextSelectForPage(img, pageIndex, wrapper) {
  img.style.cursor = 'text';
  img.title = '';
  getTextLayoutForPage(pageIndex).then((layout) => {
    if (state.mode !== 'view' || !layout.ok || !img.isConnected) return;
    if (!layout.hasText) {
      img.style.cursor = 'crosshair';
      img.title = 'Seite ohne Textebene — Bereich aufziehen für Texterkennung';
    } else {
      renderTextSelectionForPage(pageIndex, wrapper);
    }
  });
  img.addEventListener('dragstart', (e) => e.preventDefault());
  img.addEventListener('mousedown', async (e) => {
    if (e.button !== 0 || state.mode !== 'view') return;
    e.preventDefault();
    const layout = await getTextLayoutForPage(pageIndex);
    if (!layout.ok || state.mode !== 'view') return;
    if (!layout.hasText) {
      clearTextSelection();
      startAreaOcrSelection(img, pageIndex, wrapper, e);
      return;
    }
    const caret = caretAtPoint(pageIndex, e.clientX, e.clientY);
    if (!caret) return;
    hideTextContextMenu();
    if (e.shiftKey && state.textSelection) {
      startTextDrag('char', null, e);
      setSelectionFocus(caret);
      return;
    }
    if (e.detail >= 2) {
      const granularity = e.detail >= 3 ? 'line' : 'word';
      const r = (granularity === 'line' ? lineRangeAt : wordRangeAt)(
          layout, caret.pos);
      const unit = {page: pageIndex, start: r.start, end: r.end};
      setTextSelection({
        anchor: {page: pageIndex, pos: r.start},
        focus: {page: pageIndex, pos: r.end},
      });
      startTextDrag(granularity, unit, e);
      renderAllTextSelections();
      return;
    }
    setTextSelection({anchor: caret, focus: caret});
    startTextDrag('char', null, e);
    renderAllTextSelections();
  });
}

export async function selectAllText() {
  if (!state.loaded || state.mode !== 'view') return;
  const last = state.pageCount - 1;
  if (last < 0) return;
  const [first, lastLayout] = last === 0 ?
      await getTextLayoutForPage(0).then((l) => [l, l]) :
      await Promise.all([getTextLayoutForPage(0), getTextLayoutForPage(last)]);
  if (!first.ok && !lastLayout.ok) return;
  const focus = lastLayout.ok ? lastLayout.chars.length : 0;
  setTextSelection({
    anchor: {page: 0, pos: 0},
    focus: {page: last, pos: focus}
  });
  renderAllTextSelections();
}

function trimLineEnds(text) {
  return text.split('\n').map((l) => l.replace(/\s+$/u, '')).join('\n');
}

async function getSelectionText() {
  const range = selectionRange();
  if (!range) return '';
  const last = state.pageCount - 1;
  const lastLayout = state.textLayoutCache[last];
  const whole = range.from.page === 0 && range.from.pos === 0 &&
      range.to.page === last && lastLayout && lastLayout.ok &&
      range.to.pos >= lastLayout.chars.length;
  if (whole) {
    try {
      const text = await invoke('extract_document_text');
      if (typeof text === 'string' && text.trim() !== '')
        return trimLineEnds(text);
    } catch (e) {
      console.warn('Dokumenttext nicht lesbar, seitenweise weiter:', e);
    }
  }
  const parts = [];
  for (let p = range.from.page; p <= range.to.page; p++) {
    const layout = await getTextLayoutForPage(p);
    const chars = layout.chars;
    const from = p === range.from.page ? range.from.pos : 0;
    const to = p === range.to.page ? range.to.pos : chars.length;
    let s = '';
    for (let i = Math.max(0, from); i < Math.min(to, chars.length); i++) {
      if (i > from && chars[i].line !== chars[i - 1].line) s += '\n';
      s += chars[i].ch;
    }
    if (s !== '') parts.push(s);
  }
  return trimLineEnds(parts.join('\n'));
}

async function writeClipboardText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  throw new Error('Zwischenablage nicht verfügbar');
}

async function copyTextSelection() {
  const range = selectionRange();
  if (!range || !hasTextSelection()) return;
  if (!isCopyAllowed()) {
    showToast('Kopieren ist in diesem Dokument nicht erlaubt', 'warn');
    return;
  }
  try {
    const text = await getSelectionText();
    if (text === '') return;
    await writeClipboardText(text);
    const pages = range.to.page - range.from.page + 1;
    showToast(
        pages > 1 ? 'Text aus ' + pages + ' Seiten kopiert' : 'Text kopiert',
        'success');
  } catch (e) {
    showToast('Kopieren fehlgeschlagen: ' + errorText(e), 'error');
  }
}

export async function copyPageText(pageIndex) {
  if (!state.loaded) return;
  if (!isCopyAllowed()) {
    showToast('Kopieren ist in diesem Dokument nicht erlaubt', 'warn');
    return;
  }
  const idx = typeof pageIndex === 'number' ? pageIndex : state.currentPage - 1;
  try {
    const text = await invoke('extract_text', {pageIndex: idx});
    if (typeof text !== 'string' || text.trim() === '') {
      showToast('Kein Text auf dieser Seite', 'info');
      return;
    }
    await writeClipboardText(text);
    showToast('Seitentext kopiert (Seite ' + (idx + 1) + ')', 'success');
  } catch (e) {
    showToast('Kopieren fehlgeschlagen: ' + errorText(e), 'error');
  }
}

export function copySelectionOrPageText() {
  if (!state.loaded) return;
  if (hasTextSelection())
    copyTextSelection();
  else
    copyPageText(state.currentPage - 1);
}

// ---------------------------------------------------------------------------
// Recognising the text of an area on pages without a text layer
function ocrLanguage() {
  const sel = $('ocr-lang');
  if (sel && sel.value) return sel.value;
  return storageGet(STORAGE_KEYS.ocrLang) || 'deu';
}

function startAreaOcrSelection(img, pageIndex, wrapper, downEvent) {
  const box = document.createElement('div');
  box.className = 'text-select-marquee';
  wrapper.appendChild(box);
  const start = img.getBoundingClientRect();
  const x0 = downEvent.clientX - start.left;
  const y0 = downEvent.clientY - start.top;
  let rect = {left: x0, top: y0, width: 0, height: 0};
  const place = () => {
    box.style.left = img.offsetLeft + rect.left + 'px';
    box.style.top = img.offsetTop + rect.top + 'px';
    box.style.width = rect.width + 'px';
    box.style.height = rect.height + 'px';
  };
  place();
  const move = (e) => {
    const r = img.getBoundingClientRect();
    const x = e.clientX - r.left;
    const y = e.clientY - r.top;
    rect = {
      left: Math.min(x0, x),
      top: Math.min(y0, y),
      width: Math.abs(x - x0),
      height: Math.abs(y - y0),
    };
    place();
  };
  const up = async () => {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
    box.remove();
    if (rect.width < 5 || rect.height < 5) return;
    const dims = state.pageDimensions[pageIndex];
    const w = img.clientWidth;
    const h = img.clientHeight;
    if (!dims || !(w > 0) || !(h > 0)) return;
    const x = (rect.left * dims.width_pt) / w;
    const width = (rect.width * dims.width_pt) / w;
    const top = (rect.top * dims.height_pt) / h;
    const height = (rect.height * dims.height_pt) / h;
    const y = dims.height_pt - top - height;
    if (!isCopyAllowed()) {
      showToast('Kopieren ist in diesem Dokument nicht erlaubt', 'warn');
      return;
    }
    showToast('Text wird erkannt…', 'info');
    try {
      const reply = await invoke(
          'ocr_page_area',
          {pageIndex, x, y, width, height, lang: ocrLanguage()});
      const text =
          String(reply === null || reply === undefined ? '' : reply).trim();
      if (text === '') {
        showToast('Im gewählten Bereich wurde kein Text erkannt', 'warn');
        return;
      }
      await writeClipboardText(text);
      const flat = text.replace(/\s+/gu, ' ');
      const preview = flat.length > 60 ? flat.slice(0, 60) + '…' : flat;
      showToast('Erkannt und kopiert: ' + preview, 'success');
    } catch (e) {
      showToast('Texterkennung fehlgeschlagen: ' + errorText(e), 'error');
    }
  };
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
}

// ---------------------------------------------------------------------------
// Redacting text: a frame drawn up marks the characters in it, one pending
// redaction per text line.
function groupCharsIntoLines(chars) {
  const sorted = chars.slice().sort((a, b) => b[3] - a[3] || a[2] - b[2]);
  const lines = [];
  let current = null;
  sorted.forEach((c) => {
    if (current) {
      const head = current[0];
      if (Math.abs(c[3] - head[3]) < Math.max(0.5 * head[5], 3)) {
        current.push(c);
        return;
      }
    }
    current = [c];
    lines.push(current);
  });
  return lines;
}

function redactionOverlaysForLines(pageIndex, lines) {
  return lines.map((line) => {
    const left = Math.min(...line.map((c) => c[2]));
    const right = Math.max(...line.map((c) => c[2] + c[4]));
    const bottom = Math.min(...line.map((c) => c[3]));
    const tallest = Math.max(...line.map((c) => c[5]));
    return {
      id: genOverlayId(),
      type: 'redact',
      pageIndex,
      pdfX: left - 1,
      pdfY: bottom - 1,
      pdfW: right - left + 2,
      pdfH: tallest + 2,
      text: null,
      fontSize: 12,
      element: null,
    };
  });
}

function setupTextRedactForPage(img, pageIndex, wrapper) {
  img.style.cursor = 'text';
  let charsPromise = null;
  img.addEventListener('dragstart', (e) => e.preventDefault());
  img.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || state.mode !== 'redact-text') return;
    e.preventDefault();
    deselectAllOverlays();
    if (!charsPromise) charsPromise = getCharRectsForPage(pageIndex);
    const r0 = img.getBoundingClientRect();
    const x0 = e.clientX - r0.left;
    const y0 = e.clientY - r0.top;
    let x1 = x0;
    let y1 = y0;
    const box = document.createElement('div');
    box.className = 'text-redact-selection';
    wrapper.appendChild(box);
    const place = () => {
      box.style.left = img.offsetLeft + Math.min(x0, x1) + 'px';
      box.style.top = img.offsetTop + Math.min(y0, y1) + 'px';
      box.style.width = Math.abs(x1 - x0) + 'px';
      box.style.height = Math.abs(y1 - y0) + 'px';
    };
    place();
    const move = (ev) => {
      const r = img.getBoundingClientRect();
      x1 = Math.max(0, Math.min(ev.clientX - r.left, r.width));
      y1 = Math.max(0, Math.min(ev.clientY - r.top, r.height));
      place();
    };
    const up = async (ev) => {
      img.removeEventListener('mousemove', move);
      img.removeEventListener('mouseup', up);
      move(ev);
      box.remove();
      if (Math.abs(x1 - x0) < 3 && Math.abs(y1 - y0) < 3) return;
      const dims = state.pageDimensions[pageIndex];
      const w = img.clientWidth;
      const h = img.clientHeight;
      if (!dims || !(w > 0) || !(h > 0)) return;
      const chars = await charsPromise;
      if (!chars.length) return;
      const left = (Math.min(x0, x1) / w) * dims.width_pt;
      const right = (Math.max(x0, x1) / w) * dims.width_pt;
      const top = dims.height_pt - (Math.min(y0, y1) / h) * dims.height_pt;
      const bottom = dims.height_pt - (Math.max(y0, y1) / h) * dims.height_pt;
      const hit = chars.filter(
          (c) => !/^\s*$/u.test(c[1]) && c[2] <= right && c[2] + c[4] >= left &&
              c[3] <= top && c[3] + c[5] >= bottom);
      if (!hit.length) return;
      const lines = groupCharsIntoLines(hit);
      const overlays = redactionOverlaysForLines(pageIndex, lines);
      overlays.forEach((o) => {
        pushOverlay(o);
        createOverlayElement(o, wrapper);
      });
      updateUI();
      showToast(
          hit.length + ' Zeichen in ' + lines.length +
              ' Zeile(n) zum Schwärzen markiert',
          'info');
    };
    img.addEventListener('mousemove', move);
    img.addEventListener('mouseup', up);
  });
}

// ---------------------------------------------------------------------------
// Tool bar: redact text, remove metadata, check redactions. As every tool:
// a second click switches back to viewing.
function toggleRedactTextMode() {
  activateInsertMode('redact-text', $('btn-redact-text'));
}

async function stripMetadata() {
  if (!state.loaded) return;
  try {
    await invoke('strip_metadata');
    showToast('Metadaten entfernt', 'success');
    markModified();
    updateUI();
    reloadCurrentPage();
  } catch (e) {
    showToast('Fehler beim Entfernen: ' + errorText(e), 'error');
  }
}

async function verifyRedaction() {
  if (!state.loaded) return;
  const areas =
      state.overlays.filter((o) => o.type === 'redact').map((o) => ({
                                                              page: o.pageIndex,
                                                              x: o.pdfX,
                                                              y: o.pdfY,
                                                              width: o.pdfW,
                                                              height: o.pdfH,
                                                            }));
  if (!areas.length) {
    showToast('Keine geschwärzten Bereiche zum Prüfen vorhanden', 'info');
    return;
  }
  try {
    const gen = openGeneration;
    const r = await invoke('verify_redaction', {areas});
    if (gen !== openGeneration) return;
    const panel = ensureRedactionReport();
    const body = $('redaction-report-body');
    body.innerHTML = '';
    redactionReportLine(
        body,
        r.is_secure ? '✔ Alle Bereiche sicher geschwärzt' :
                      '⚠ Verbleibende Textobjekte gefunden',
        undefined, r.is_secure ? 'report-ok' : 'report-warn');
    redactionReportLine(body, 'Geprüfte Bereiche: ', r.total_areas);
    redactionReportLine(body, 'Saubere Bereiche: ', r.verified_clean);
    redactionReportLine(
        body, 'Verbleibende Textobjekte: ', r.residual_text_objects);
    panel.classList.remove('hidden');
  } catch (e) {
    showToast('Validierung fehlgeschlagen: ' + errorText(e), 'error');
  }
}

export function initTextLayer() {
  on('page-tool-binding', bindTextPageTool);
  on('page-rendered', renderTextSelectionForPage);
  on('page-tools-rebuilding', (mode) => {
    if (mode !== 'view') clearTextSelection();
  });
  on('document-switched', clearTextSelection);
  on('selection-copy-requested', copyTextSelection);
  on('page-text-copy-requested', copyPageText);
  $('btn-redact-text').title = 'Text schwärzen';
  $('btn-redact-text').addEventListener('click', toggleRedactTextMode);
  $('btn-strip-metadata').addEventListener('click', stripMetadata);
  $('btn-verify-redaction').addEventListener('click', verifyRedaction);
}
