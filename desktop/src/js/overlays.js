// Folvane – pending marks (overlays) over the pages, applying them (one or
// all), and the tool for area redaction and notes.

import {emit, on} from './events.js';
import {
  genOverlayId, markModified, openGeneration, pushOverlay, removeOverlay,
  setOverlays, setSelectedOverlay, state,
} from './state.js';
import {$, errorText, invoke, showPromptModal, showToast} from './core.js';
import {updateUI} from './shell.js';
import {fullReload, wrapperFor} from './viewer.js';
import {
  showAllRedactionReport, showSingleRedactionReport,
} from './redaction_report.js';
import {hideContextMenu, showContextMenu} from './contextmenus.js';
import {activateInsertMode, deactivateAllModes} from './modes.js';

const OVERLAY_MIN_PT = 5;
const OVERLAY_MIN_PX = 12;
const OVERLAY_MOVE_SLOP = 3;
const OVERLAY_FONT_SIZES = [8, 9, 10, 11, 12, 14, 16, 18, 20, 24, 28, 32];
export const OVERLAY_DEFAULT_COLOR = '#194093';
const OVERLAY_SVG_NS = 'http://www.w3.org/2000/svg';

// Type → the drawing's command name, message after applying it on its own.
const OVERLAY_ANNOTATION_TYPES = {
  'cross': 'cross',
  'circle': 'circle',
  'shape-rect': 'rect',
  'shape-line': 'line',
  'shape-arrow': 'arrow',
  'shape-ellipse': 'ellipse',
  'stamp': 'stamp',
  'highlight': 'highlight',
  'underline': 'underline',
  'strikethrough': 'strikeout',
};

const OVERLAY_SUCCESS_TEXT = {
  'redact': 'Bereich geschwärzt',
  'annotate': 'Notiz angewendet',
  'freetext': 'Text eingefügt',
  'signature': 'Unterschrift platziert',
  'cross': 'Kreuz platziert',
  'circle': 'Kreis platziert',
  'shape-rect': 'Rechteck platziert',
  'shape-line': 'Linie platziert',
  'shape-arrow': 'Pfeil platziert',
  'shape-ellipse': 'Ellipse platziert',
  'stamp': 'Stempel platziert',
  'highlight': 'Markierung eingefügt',
  'underline': 'Unterstreichung eingefügt',
  'strikethrough': 'Durchstreichung eingefügt',
  'freehand': 'Freihand-Zeichnung platziert',
};

// The click that ends a drawing must not deselect what was just drawn (the
// view deselects on every click outside a mark).
let viewerClickGuardAt = 0;

export function guardNextViewerClick() {
  viewerClickGuardAt = Date.now();
}

// ---------------------------------------------------------------------------
// Colours and style
export function hexToRgb(hex) {
  if (typeof hex !== 'string' || !/^#[0-9a-fA-F]{6}$/.test(hex)) return null;
  return {
    r: parseInt(hex.slice(1, 3), 16),
    g: parseInt(hex.slice(3, 5), 16),
    b: parseInt(hex.slice(5, 7), 16),
  };
}

function overlayById(id) {
  return state.overlays.find((o) => o.id === id) || null;
}

// The colour a mark is written in: the same it is shown in while pending.
function overlayColor(o) {
  if (o.type === 'highlight') return o.strokeColor || '#F7AE67';
  if (o.type === 'strikethrough') return o.strokeColor || '#E36150';
  if (o.type === 'stamp') return '#E36150';
  return o.strokeColor || state.annoColor || OVERLAY_DEFAULT_COLOR;
}

// Style fields of the shapes and freehand strokes (width in points, fill,
// opacity in percent, sent only below 100).
function appendAnnoStyleParams(params, o, withFill) {
  const w = Number(o.strokeWidthPt);
  if (Number.isFinite(w) && w > 0) params.stroke_width = w;
  if (withFill) {
    const fill = hexToRgb(o.fillColor);
    if (fill) {
      params.fill_r = fill.r;
      params.fill_g = fill.g;
      params.fill_b = fill.b;
    }
  }
  let pct = Number(o.opacityPct);
  if (!Number.isFinite(pct)) {
    const op = Number(o.opacity);
    pct = Number.isFinite(op) ? Math.round(op * 100) : 100;
  }
  pct = Math.round(pct);
  if (pct < 100) params.opacity = Math.max(0, pct);
  return params;
}

// The points of a freehand stroke in page points.
function freehandPoints(o) {
  const view = String(o.svgViewBox || '').trim().split(/\s+/).map(Number);
  const w = view[2] > 0 ? view[2] : 1;
  const h = view[3] > 0 ? view[3] : 1;
  const tokens = String(o.svgPath || '')
                     .match(/[MLml]|[-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?/g) ||
      [];
  const points = [];
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.toUpperCase() !== 'M' && t.toUpperCase() !== 'L') continue;
    const sx = Number(tokens[i + 1]);
    const sy = Number(tokens[i + 2]);
    if (!Number.isFinite(sx) || !Number.isFinite(sy)) continue;
    points.push([
      o.pdfX + (sx / w) * o.pdfW,
      o.pdfY + o.pdfH - (sy / h) * o.pdfH,
    ]);
    i += 2;
  }
  return points;
}

function redactionArea(o) {
  return {
    page: o.pageIndex,
    x: o.pdfX,
    y: o.pdfY,
    width: o.pdfW,
    height: o.pdfH,
  };
}

// The one command that writes a mark into the document, or null (a freehand
// stroke of fewer than two points writes nothing).
function overlayCommand(o) {
  const fontSize = Number(o.fontSize) > 0 ? Number(o.fontSize) : 12;
  switch (o.type) {
    case 'redact':
      return {command: 'apply_redactions', args: {areas: [redactionArea(o)]}};
    case 'annotate':
    case 'freetext':
      return {
        command: 'add_text_to_page',
        args: {
          pageIndex: o.pageIndex,
          x: o.pdfX,
          y: o.pdfY + o.pdfH - fontSize,
          text: o.text              ? String(o.text) :
              o.type === 'annotate' ? 'Notiz' :
                                      '',
          fontSize,
        },
      };
    case 'signature':
      return {
        command: 'place_signature_image',
        args: {
          pageIndex: o.pageIndex,
          x: o.pdfX,
          y: o.pdfY,
          widthPt: o.pdfW,
          heightPt: o.pdfH,
          imageBase64: o.imageData,
        },
      };
    case 'freehand': {
      const points = freehandPoints(o);
      if (points.length < 2) return null;
      const c = hexToRgb(overlayColor(o)) || hexToRgb(OVERLAY_DEFAULT_COLOR);
      const params = {page: o.pageIndex, points, r: c.r, g: c.g, b: c.b};
      appendAnnoStyleParams(params, o, false);
      return {command: 'add_freehand', args: {params}};
    }
    default: {
      const kind = OVERLAY_ANNOTATION_TYPES[o.type];
      if (!kind) throw new Error('Unbekannter Markierungstyp: ' + o.type);
      const c = hexToRgb(overlayColor(o)) || hexToRgb(OVERLAY_DEFAULT_COLOR);
      const params = {
        annotation_type: kind,
        page: o.pageIndex,
        x: o.pdfX,
        y: o.pdfY,
        width: o.pdfW,
        height: o.pdfH,
        // A stamp is previewed in capitals: it is placed so.
        text: o.type === 'stamp' ?
            (o.text ? String(o.text).toLocaleUpperCase('de-DE') : 'STEMPEL') :
            null,
        r: c.r,
        g: c.g,
        b: c.b,
      };
      if (o.type.startsWith('shape-')) appendAnnoStyleParams(params, o, true);
      return {command: 'add_annotation', args: {params}};
    }
  }
}

// ---------------------------------------------------------------------------
// Elements
function overlayPageGeometry(pageIndex, wrapper) {
  const d = state.pageDimensions[pageIndex];
  if (!d || !(d.width_pt > 0) || !(d.height_pt > 0) || !wrapper) return null;
  const img = wrapper.querySelector('img.rendered-page');
  if (!img) return null;
  const iw = img.clientWidth || img.width;
  const ih = img.clientHeight || img.height;
  if (!(iw > 0) || !(ih > 0)) return null;
  return {
    img,
    d,
    sx: iw / d.width_pt,
    sy: ih / d.height_pt,
    ox: img.offsetLeft,
    oy: img.offsetTop,
  };
}

// A box in points {pdfX, pdfY, pdfW, pdfH} moved onto its page, and shrunk
// in proportion when it is larger than the page: a writer keeps only what
// lies on the page, so a mark hanging over an edge would be saved cut.
export function boxOnPage(pageIndex, box) {
  const d = state.pageDimensions[pageIndex];
  if (!d || !(d.width_pt > 0) || !(d.height_pt > 0) || !(box.pdfW > 0) ||
      !(box.pdfH > 0))
    return box;
  const k = Math.min(1, d.width_pt / box.pdfW, d.height_pt / box.pdfH);
  const w = box.pdfW * k;
  const h = box.pdfH * k;
  const within = (v, max) => Math.max(0, Math.min(max, v));
  return {
    pdfX: within(box.pdfX, d.width_pt - w),
    pdfY: within(box.pdfY, d.height_pt - h),
    pdfW: w,
    pdfH: h,
  };
}

function keepOnPage(o) {
  Object.assign(o, boxOnPage(o.pageIndex, o));
}

export function overlayImageMime(base64) {
  const s = String(base64 || '');
  if (s.startsWith('/9j/')) return 'image/jpeg';
  if (s.startsWith('UklGR')) return 'image/webp';
  return 'image/png';
}

function overlaySvgEl(name, attrs) {
  const el = document.createElementNS(OVERLAY_SVG_NS, name);
  Object.keys(attrs).forEach((k) => el.setAttribute(k, String(attrs[k])));
  return el;
}

function shapeSvg(o) {
  const svg = overlaySvgEl('svg', {
    viewBox: '0 0 100 100',
    preserveAspectRatio: 'none',
    class: 'overlay-svg',
  });
  const stroke = o.strokeColor || OVERLAY_DEFAULT_COLOR;
  const width = Number(o.strokeWidth) > 0 ? Number(o.strokeWidth) : 2;
  const common = {
    'stroke': stroke,
    'stroke-width': width,
    'vector-effect': 'non-scaling-stroke',
  };
  if (o.type === 'shape-ellipse') {
    svg.appendChild(overlaySvgEl(
        'ellipse',
        Object.assign(
            {
              cx: 50,
              cy: 50,
              rx: 48,
              ry: 48,
              fill: hexToRgb(o.fillColor) ? o.fillColor : 'none',
            },
            common)));
  } else {
    const arrow = o.type === 'shape-arrow';
    // Arrow: the line ends at the tip of the head (10 × 7 units).
    svg.appendChild(overlaySvgEl(
        'line',
        Object.assign(
            {
              x1: 0,
              y1: 100,
              x2: arrow ? 93 : 100,
              y2: arrow ? 7 : 0,
              'stroke-linecap': 'round'
            },
            common)));
    if (arrow) {
      svg.appendChild(overlaySvgEl('polygon', {
        points: '100,0 90,3 97,10',
        fill: stroke,
        stroke: 'none',
      }));
    }
  }
  svg.style.opacity = String(Number(o.opacity) > 0 ? o.opacity : 1);
  return svg;
}

function freehandSvg(o) {
  const svg = overlaySvgEl('svg', {
    viewBox: o.svgViewBox || '0 0 1 1',
    preserveAspectRatio: 'none',
    class: 'overlay-svg',
  });
  svg.appendChild(overlaySvgEl('path', {
    'd': o.svgPath || '',
    'fill': 'none',
    'stroke': o.strokeColor || OVERLAY_DEFAULT_COLOR,
    'stroke-width': Number(o.strokeWidth) > 0 ? o.strokeWidth : 2,
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'vector-effect': 'non-scaling-stroke',
  }));
  svg.style.opacity = String(Number(o.opacity) > 0 ? o.opacity : 1);
  return svg;
}

// The look of a pending mark, by type.
function fillOverlayLook(el, o) {
  el.classList.add('overlay-' + o.type);
  const label = (text) => {
    const span = document.createElement('span');
    span.className = 'overlay-label';
    span.textContent = text;
    span.style.fontSize = (Number(o.fontSize) > 0 ? o.fontSize : 12) + 'px';
    el.appendChild(span);
  };
  switch (o.type) {
    case 'annotate':
    case 'freetext':
      label(o.text || '');
      break;
    case 'signature': {
      const img = document.createElement('img');
      img.className = 'overlay-signature-img';
      img.draggable = false;
      img.alt = 'Unterschrift';
      if (o.imageData)
        img.src =
            'data:' + overlayImageMime(o.imageData) + ';base64,' + o.imageData;
      el.appendChild(img);
      break;
    }
    case 'cross': {
      const span = document.createElement('span');
      span.className = 'overlay-cross-mark';
      span.textContent = '✕';
      span.style.color = overlayColor(o);
      el.appendChild(span);
      break;
    }
    case 'circle':
      el.style.borderColor = overlayColor(o);
      break;
    case 'shape-rect':
      el.style.borderWidth =
          (Number(o.strokeWidth) > 0 ? o.strokeWidth : 2) + 'px';
      el.style.borderColor = o.strokeColor || OVERLAY_DEFAULT_COLOR;
      el.style.backgroundColor =
          hexToRgb(o.fillColor) ? o.fillColor : 'transparent';
      el.style.opacity = String(Number(o.opacity) > 0 ? o.opacity : 1);
      break;
    case 'shape-line':
    case 'shape-arrow':
    case 'shape-ellipse':
      el.appendChild(shapeSvg(o));
      break;
    case 'stamp': {
      const span = document.createElement('span');
      span.className = 'overlay-stamp-text';
      span.textContent = o.text || 'STEMPEL';
      // The size the stamp's text is placed at, as a share of the box's
      // height: 0.4 of it (6 to 36 points), smaller when the text would not
      // fit 90 % of the box's width (measured in a Helvetica-like bold).
      const h = Math.abs(Number(o.pdfH)) || 1;
      const w = Math.abs(Number(o.pdfW)) || 1;
      let size = Math.min(36, Math.max(6, 0.4 * h));
      const ctx = document.createElement('canvas').getContext('2d');
      if (ctx) {
        ctx.font = 'bold 100px Helvetica, Arial, "Liberation Sans", sans-serif';
        const at100 = ctx.measureText(
            String(o.text || 'STEMPEL').toLocaleUpperCase('de-DE')).width;
        const textWidth = (at100 * size) / 100;
        if (textWidth > 0.9 * w) size *= (0.9 * w) / textWidth;
      }
      span.style.setProperty('--stamp-text', String(size / h));
      el.appendChild(span);
      break;
    }
    case 'underline':
    case 'strikethrough': {
      const line = document.createElement('div');
      line.className = 'overlay-markup-line';
      line.style.backgroundColor = overlayColor(o);
      el.appendChild(line);
      break;
    }
    case 'freehand':
      el.appendChild(freehandSvg(o));
      break;
    default:
      break;
  }
}

function closeFontSizeChoices() {
  document.querySelectorAll('.font-size-choice')
      .forEach((m) => m.classList.add('hidden'));
}

function overlayToolButton(text, title, cls, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'overlay-tool-btn ' + cls;
  b.textContent = text;
  b.title = title;
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    onClick(e);
  });
  return b;
}

function buildOverlayToolbar(el, o) {
  const bar = document.createElement('div');
  bar.className = 'overlay-toolbar';
  bar.appendChild(overlayToolButton(
      '✓', 'Anwenden', 'overlay-apply', () => applySingleOverlay(o.id)));
  if (o.type === 'annotate' || o.type === 'freetext') {
    const wrap = document.createElement('span');
    wrap.className = 'overlay-font-wrap';
    const menu = document.createElement('div');
    menu.className = 'font-size-choice overlay-font-menu hidden';
    const btn = overlayToolButton('Aa', 'Schriftgröße', 'overlay-font', () => {
      const open = menu.classList.contains('hidden');
      closeFontSizeChoices();
      if (!open) return;
      const current = Number(o.fontSize) > 0 ? Number(o.fontSize) : 12;
      menu.innerHTML = '';
      OVERLAY_FONT_SIZES.forEach((size) => {
        const item = document.createElement('button');
        item.type = 'button';
        item.className =
            'overlay-font-item' + (size === current ? ' current' : '');
        item.textContent = String(size);
        item.addEventListener('click', (e) => {
          e.stopPropagation();
          o.fontSize = size;
          const lab = el.querySelector('.overlay-label');
          if (lab) lab.style.fontSize = size + 'px';
          menu.classList.add('hidden');
        });
        menu.appendChild(item);
      });
      menu.classList.remove('hidden');
    });
    wrap.append(btn, menu);
    bar.appendChild(wrap);
  }
  const lock =
      overlayToolButton('⛓', 'Seitenverhältnis sperren', 'overlay-lock', () => {
        o.lockAspect = !o.lockAspect;
        lock.classList.toggle('active', !!o.lockAspect);
      });
  lock.classList.toggle('active', !!o.lockAspect);
  bar.appendChild(lock);
  bar.appendChild(overlayToolButton(
      '✕', 'Löschen', 'overlay-delete', () => deleteOverlay(o.id)));
  bar.addEventListener('pointerdown', (e) => e.stopPropagation());
  bar.addEventListener('dblclick', (e) => e.stopPropagation());
  return bar;
}

// The page image's area in its wrapper, in pixels: where a mark may lie.
function pageArea(g) {
  return {
    left: g.ox,
    top: g.oy,
    right: g.ox + g.d.width_pt * g.sx,
    bottom: g.oy + g.d.height_pt * g.sy,
  };
}

// The bar of a mark opens above it, right-aligned. Its buttons must always
// be clickable, so it stays inside the viewer's visible area at every edge:
// with no room above (a mark at the top of the view) it opens below the
// mark; a mark cut by an edge of the view (zoomed in, a page wider than
// the viewer) has its bar moved along that edge into the view, over the
// mark where nothing else is left. Measured while the bar is shown
// (hovered or selected).
const BAR_GAP_BELOW = 7;  // px, as .overlay-toolbar.below
function placeOverlayToolbar(el) {
  const bar = el && el.querySelector('.overlay-toolbar');
  const viewer = $('viewer');
  if (!bar || !viewer) return;
  bar.classList.remove('below');
  bar.style.left = bar.style.right = bar.style.top = '';
  let b = bar.getBoundingClientRect();
  if (!(b.width > 0)) return;
  const vr = viewer.getBoundingClientRect();
  const view = {
    left: vr.left + viewer.clientLeft,
    top: vr.top + viewer.clientTop,
  };
  view.right = view.left + viewer.clientWidth;
  view.bottom = view.top + viewer.clientHeight;
  const m = el.getBoundingClientRect();
  if (b.top < view.top && m.bottom + BAR_GAP_BELOW + b.height <= view.bottom) {
    bar.classList.add('below');
    b = bar.getBoundingClientRect();
  }
  // The start of the view wins where the view is narrower than the bar.
  const into = (at, size, lo, hi) => Math.max(lo, Math.min(at, hi - size));
  const left = into(b.left, b.width, view.left, view.right);
  const top = into(b.top, b.height, view.top, view.bottom);
  // The bar's offsets count from the mark's padding box.
  if (left !== b.left) {
    bar.style.right = 'auto';
    bar.style.left = left - m.left - el.clientLeft + 'px';
  }
  if (top !== b.top) bar.style.top = top - m.top - el.clientTop + 'px';
}

function placeSelectedToolbar() {
  const o = overlayById(state.selectedOverlay);
  if (o && o.element) placeOverlayToolbar(o.element);
}

// Moving: the element follows the pointer within its page; only a movement
// over 3 px changes the record.
function startOverlayMove(e, el, o) {
  const startX = e.clientX;
  const startY = e.clientY;
  // The values set, not the offset* values rounded to whole pixels: a mark
  // would otherwise wander by fractions each time it is touched.
  const left0 = parseFloat(el.style.left) || el.offsetLeft;
  const top0 = parseFloat(el.style.top) || el.offsetTop;
  const g0 = overlayPageGeometry(o.pageIndex, el.parentElement);
  const w = parseFloat(el.style.width) || el.offsetWidth;
  const h = parseFloat(el.style.height) || el.offsetHeight;
  const within = (v, min, max) => Math.max(min, Math.min(max, v));
  const positionFor = (ev) => {
    let left = left0 + ev.clientX - startX;
    let top = top0 + ev.clientY - startY;
    if (g0) {
      const a = pageArea(g0);
      left = within(left, a.left, Math.max(a.left, a.right - w));
      top = within(top, a.top, Math.max(a.top, a.bottom - h));
    }
    return {left, top};
  };
  const onMove = (ev) => {
    const p = positionFor(ev);
    el.style.left = p.left + 'px';
    el.style.top = p.top + 'px';
    placeOverlayToolbar(el);
  };
  const onUp = (ev) => {
    document.removeEventListener('pointermove', onMove);
    document.removeEventListener('pointerup', onUp);
    const dx = ev.clientX - startX;
    const dy = ev.clientY - startY;
    const g = overlayPageGeometry(o.pageIndex, el.parentElement);
    if ((Math.abs(dx) > OVERLAY_MOVE_SLOP ||
         Math.abs(dy) > OVERLAY_MOVE_SLOP) &&
        g) {
      const p = positionFor(ev);
      el.style.left = p.left + 'px';
      el.style.top = p.top + 'px';
      o.pdfX = (p.left - g.ox) / g.sx;
      o.pdfY = g.d.height_pt - (p.top - g.oy) / g.sy - o.pdfH;
      keepOnPage(o);
    } else {
      el.style.left = left0 + 'px';
      el.style.top = top0 + 'px';
    }
  };
  document.addEventListener('pointermove', onMove);
  document.addEventListener('pointerup', onUp);
}

// Resizing, up to the page's edges; with Shift or the lock the aspect ratio
// stays.
function startOverlayResize(e, el, o) {
  const startX = e.clientX;
  const startY = e.clientY;
  const w0 = parseFloat(el.style.width) || el.offsetWidth;
  const h0 = parseFloat(el.style.height) || el.offsetHeight;
  const ratio = h0 > 0 ? w0 / h0 : 1;
  // The room up to the page's right and lower edges (never less than the
  // size the mark has).
  const g0 = overlayPageGeometry(o.pageIndex, el.parentElement);
  const left0 = parseFloat(el.style.left);
  const top0 = parseFloat(el.style.top);
  const room = g0 && Number.isFinite(left0) && Number.isFinite(top0) ?
      {
        w: Math.max(w0, pageArea(g0).right - left0),
        h: Math.max(h0, pageArea(g0).bottom - top0),
      } :
      null;
  const sizeFor = (ev) => {
    const dx = ev.clientX - startX;
    const dy = ev.clientY - startY;
    const locked = ev.shiftKey || o.lockAspect;
    let w;
    let h;
    if (locked) {
      if (Math.abs(dx) >= Math.abs(dy)) {
        w = Math.max(OVERLAY_MIN_PX, w0 + dx);
        h = Math.max(OVERLAY_MIN_PX, w / ratio);
      } else {
        h = Math.max(OVERLAY_MIN_PX, h0 + dy);
        w = Math.max(OVERLAY_MIN_PX, h * ratio);
      }
    } else {
      w = Math.max(OVERLAY_MIN_PX, w0 + dx);
      h = Math.max(OVERLAY_MIN_PX, h0 + dy);
    }
    if (!room || (w <= room.w && h <= room.h)) return {w, h};
    if (locked) {
      const k = Math.min(room.w / w, room.h / h);
      return {w: w * k, h: h * k};
    }
    return {w: Math.min(w, room.w), h: Math.min(h, room.h)};
  };
  const onMove = (ev) => {
    const s = sizeFor(ev);
    el.style.width = s.w + 'px';
    el.style.height = s.h + 'px';
  };
  const onUp = (ev) => {
    document.removeEventListener('pointermove', onMove);
    document.removeEventListener('pointerup', onUp);
    const s = sizeFor(ev);
    el.style.width = s.w + 'px';
    el.style.height = s.h + 'px';
    const g = overlayPageGeometry(o.pageIndex, el.parentElement);
    if (!g) return;
    o.pdfW = s.w / g.sx;
    o.pdfH = s.h / g.sy;
    const top = parseFloat(el.style.top);
    o.pdfY = g.d.height_pt -
        ((Number.isFinite(top) ? top : el.offsetTop) - g.oy) / g.sy - o.pdfH;
    keepOnPage(o);
  };
  document.addEventListener('pointermove', onMove);
  document.addEventListener('pointerup', onUp);
}

export function createOverlayElement(o, wrapper) {
  if (o.element) {
    o.element.remove();
    o.element = null;
  }
  const w = wrapper || wrapperFor(o.pageIndex);
  const g = overlayPageGeometry(o.pageIndex, w);
  if (!g) return null;
  const el = document.createElement('div');
  el.className = 'pending-overlay';
  el.dataset.overlayId = String(o.id);
  el.style.left = o.pdfX * g.sx + g.ox + 'px';
  el.style.top = (g.d.height_pt - o.pdfY - o.pdfH) * g.sy + g.oy + 'px';
  el.style.width = o.pdfW * g.sx + 'px';
  el.style.height = o.pdfH * g.sy + 'px';
  fillOverlayLook(el, o);
  const handle = document.createElement('div');
  handle.className = 'overlay-resize-handle';
  el.appendChild(handle);
  el.appendChild(buildOverlayToolbar(el, o));
  el.addEventListener('pointerenter', () => placeOverlayToolbar(el));

  el.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    e.preventDefault();
    selectOverlay(o.id);
    if (e.target === handle)
      startOverlayResize(e, el, o);
    else
      startOverlayMove(e, el, o);
  });
  el.addEventListener('dblclick', (e) => {
    e.stopPropagation();
    e.preventDefault();
    applySingleOverlay(o.id);
  });
  el.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    selectOverlay(o.id);
    showContextMenu(e.clientX, e.clientY, o.id);
  });
  w.appendChild(el);
  o.element = el;
  if (state.selectedOverlay === o.id) {
    el.classList.add('selected');
    placeOverlayToolbar(el);
  }
  return el;
}

export function repositionOverlaysForPage(pageIndex, wrapper) {
  state.overlays.forEach((o) => {
    if (o.pageIndex !== pageIndex) return;
    if (o.element) {
      o.element.remove();
      o.element = null;
    }
    createOverlayElement(o, wrapper);
  });
}

function removeOverlayElementsOfPage(pageIndex) {
  state.overlays.forEach((o) => {
    if (o.pageIndex === pageIndex && o.element) {
      o.element.remove();
      o.element = null;
    }
  });
}

export function selectOverlay(id) {
  deselectAllOverlays();
  const o = overlayById(id);
  if (!o) return;
  setSelectedOverlay(id);
  if (o.element) {
    o.element.classList.add('selected');
    placeOverlayToolbar(o.element);
  }
}

export function deselectAllOverlays() {
  setSelectedOverlay(null);
  document.querySelectorAll('.pending-overlay.selected')
      .forEach((el) => el.classList.remove('selected'));
}

// The annotation list draws anew (when it is open; closed, it catches up on
// everything when it opens).
export function refreshAnnotationList() {
  emit('annotations-changed');
}

export function deleteOverlay(id) {
  const i = state.overlays.findIndex((o) => o.id === id);
  if (i < 0) return;
  removeOverlay(state.overlays[i]);
  updateUI();
  refreshAnnotationList();
}

function clearOverlays() {
  state.overlays.forEach((o) => {
    if (o.element) o.element.remove();
    o.element = null;
  });
  hideContextMenu();
  // Whoever empties the list resets state.overlays afterwards.
  setTimeout(refreshAnnotationList, 0);
}

// Adds a new mark and draws it (if its page is rendered).
export function addOverlay(fields, select) {
  const o = Object.assign(
      {
        id: genOverlayId(),
        text: null,
        fontSize: 12,
        element: null,
        lockAspect: false,
      },
      fields);
  keepOnPage(o);
  pushOverlay(o);
  createOverlayElement(o);
  if (select) selectOverlay(o.id);
  return o;
}

// ---------------------------------------------------------------------------
// Applying
export async function applySingleOverlay(id) {
  const o = overlayById(id);
  if (!o) return false;
  hideContextMenu();
  try {
    const cmd = overlayCommand(o);
    if (cmd) await invoke(cmd.command, cmd.args);
    showToast(OVERLAY_SUCCESS_TEXT[o.type] || 'Angewendet', 'success');
    if (o.type === 'redact') {
      try {
        const gen = openGeneration;
        const report =
            await invoke('verify_redaction', {areas: [redactionArea(o)]});
        // A report about a document no longer shown is not shown.
        if (gen === openGeneration)
          showSingleRedactionReport(report, o.pageIndex);
      } catch (e) {
        /* The redaction is done; only the check is missing. */
      }
    }
  } catch (e) {
    showToast('Fehler: ' + errorText(e), 'error');
    return false;
  }
  markModified();
  deleteOverlay(id);
  updateUI();
  await fullReload();
  refreshAnnotationList();
  return true;
}

// Applies all marks: the redactions in one call, then text and drawings in
// list order, then freehand strokes, then signatures. Every mark goes away
// as soon as its command succeeded; if one fails, the run ends (false: save
// nothing) and only those not yet written stay pending – so none is written
// twice.
export async function applyAllOverlays() {
  if (state.overlays.length === 0) {
    showToast('Keine Markierungen zum Anwenden', 'info');
    return true;
  }
  hideContextMenu();
  const all = state.overlays.slice();
  const redactions = all.filter((o) => o.type === 'redact');
  const freehand = all.filter((o) => o.type === 'freehand');
  const signatures = all.filter((o) => o.type === 'signature');
  const marks = all.filter(
      (o) => o.type !== 'redact' && o.type !== 'freehand' &&
          o.type !== 'signature');
  const areas = redactions.map(redactionArea);
  let wrote = false;
  let failure = null;
  const drop = (list) => list.forEach(removeOverlay);
  try {
    if (redactions.length) {
      await invoke('apply_redactions', {areas});
      wrote = true;
      drop(redactions);
    }
    for (const o of marks.concat(freehand, signatures)) {
      const cmd = overlayCommand(o);
      if (cmd) {
        await invoke(cmd.command, cmd.args);
        wrote = true;
      }
      drop([o]);
    }
  } catch (e) {
    failure = e;
  }
  if (wrote) markModified();
  if (failure !== null) {
    showToast('Fehler beim Anwenden: ' + errorText(failure), 'error');
    updateUI();
    refreshAnnotationList();
    // What is written already is to be seen as well.
    if (wrote) await fullReload();
    return false;
  }
  clearOverlays();
  setOverlays([]);
  setSelectedOverlay(null);
  markModified();
  showToast('Alle Markierungen angewendet', 'success');
  updateUI();
  await fullReload();
  refreshAnnotationList();
  if (redactions.length) {
    try {
      const gen = openGeneration;
      const report = await invoke('verify_redaction', {areas});
      if (gen === openGeneration) showAllRedactionReport(report, areas);
    } catch (e) {
      console.warn('Schwärzungsprüfung fehlgeschlagen:', e);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Drawing a frame on a page image (shared by redaction, note, shapes and
// text markup). onDone gets the frame in image pixels {x, y, w, h}; the
// rubber band frame carries bandClass.
export function startRubberBand(e, img, wrapper, bandClass, onDone) {
  const ir = img.getBoundingClientRect();
  const wr = wrapper.getBoundingClientRect();
  const clampX = (x) => Math.max(0, Math.min(ir.width, x - ir.left));
  const clampY = (y) => Math.max(0, Math.min(ir.height, y - ir.top));
  const x0 = clampX(e.clientX);
  const y0 = clampY(e.clientY);
  const band = document.createElement('div');
  band.className = 'rubber-band ' + bandClass;
  const offX = ir.left - wr.left;
  const offY = ir.top - wr.top;
  const box = {x: x0, y: y0, w: 0, h: 0};
  const place = () => {
    band.style.left = offX + box.x + 'px';
    band.style.top = offY + box.y + 'px';
    band.style.width = box.w + 'px';
    band.style.height = box.h + 'px';
  };
  place();
  wrapper.appendChild(band);
  const onMove = (ev) => {
    const x = clampX(ev.clientX);
    const y = clampY(ev.clientY);
    box.x = Math.min(x0, x);
    box.y = Math.min(y0, y);
    box.w = Math.abs(x - x0);
    box.h = Math.abs(y - y0);
    place();
  };
  const onUp = (ev) => {
    document.removeEventListener('pointermove', onMove);
    document.removeEventListener('pointerup', onUp);
    onMove(ev);
    band.remove();
    guardNextViewerClick();
    onDone(box);
  };
  document.addEventListener('pointermove', onMove);
  document.addEventListener('pointerup', onUp);
}

// A frame in image pixels → a frame in points (pdfY is the bottom edge).
export function imageBoxToPdf(img, pageIndex, box) {
  const d = state.pageDimensions[pageIndex];
  const iw = img.clientWidth || img.width;
  const ih = img.clientHeight || img.height;
  if (!d || !(d.width_pt > 0) || !(iw > 0) || !(ih > 0)) return null;
  const kx = d.width_pt / iw;
  const ky = d.height_pt / ih;
  return {
    pdfX: box.x * kx,
    pdfY: d.height_pt - (box.y + box.h) * ky,
    pdfW: box.w * kx,
    pdfH: box.h * ky,
  };
}

function setupDrawModeForPage(img, pageIndex, wrapper) {
  const mode = state.mode;
  img.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || state.mode !== mode) return;
    e.preventDefault();
    deselectAllOverlays();
    startRubberBand(
        e, img, wrapper, mode === 'redact' ? 'band-redact' : 'band-annotate',
        async (box) => {
          const pdf = imageBoxToPdf(img, pageIndex, box);
          if (!pdf || pdf.pdfW < OVERLAY_MIN_PT || pdf.pdfH < OVERLAY_MIN_PT)
            return;
          let text = null;
          if (mode === 'annotate') {
            text =
                await showPromptModal('Notiztext eingeben:', 'Notiz erstellen');
            if (!text) return;
          }
          addOverlay(
              Object.assign({type: mode, pageIndex, text, fontSize: 12}, pdf),
              true);
          showToast(
              mode === 'redact' ?
                  'Schwärzung markiert (Doppelklick zum Anwenden)' :
                  'Notiz markiert (Doppelklick zum Anwenden)',
              'info');
          updateUI();
          refreshAnnotationList();
        });
  });
}

// Redaction and note are this area's tools.
function bindOwnPageTool(img, pageIndex, wrapper, mode) {
  if (mode === 'redact' || mode === 'annotate')
    setupDrawModeForPage(img, pageIndex, wrapper);
}

export function initOverlays() {
  document.addEventListener('click', (e) => {
    const t = e.target;
    if (!(t && t.closest && t.closest('.font-size-choice')))
      closeFontSizeChoices();
  });
  on('page-tool-binding', bindOwnPageTool);
  on('page-rendered', repositionOverlaysForPage);
  on('page-evicted', (pageIndex) => removeOverlayElementsOfPage(pageIndex));
  on('document-switched', () => {
    deactivateAllModes();
    clearOverlays();
  });
  on('pending-marks-apply-requested', applyAllOverlays);
  // The selected mark's bar follows the view as it scrolls.
  let barFrame = 0;
  $('viewer').addEventListener('scroll', () => {
    if (barFrame || state.selectedOverlay === null) return;
    barFrame = requestAnimationFrame(() => {
      barFrame = 0;
      placeSelectedToolbar();
    });
  }, {passive: true});
  $('viewer').addEventListener('click', (e) => {
    if (Date.now() - viewerClickGuardAt < 1500) {
      viewerClickGuardAt = 0;
      e.stopPropagation();
    }
  }, true);
  $('btn-redact')
      .addEventListener(
          'click', () => activateInsertMode('redact', $('btn-redact')));
  $('btn-annotate')
      .addEventListener(
          'click', () => activateInsertMode('annotate', $('btn-annotate')));
}
