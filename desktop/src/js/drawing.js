// Folvane – drawing and inserting tools: free text, cross and circle by a
// click, freehand, four shapes, text and image stamps, three text markups,
// an image from the clipboard and "Annotationen einbrennen". Everything but
// the image stamp becomes a pending mark (overlays.js).

import {emit, on} from './events.js';
import {markModified, setMode, state} from './state.js';
import {
  $, errorText, invoke, showConfirmModal, showPromptModal, showToast,
} from './core.js';
import {updateUI} from './shell.js';
import {rerenderPage} from './viewer.js';
import {
  activateInsertMode, deactivateInsertModes, rebuildPageInteractions,
} from './modes.js';
import {
  OVERLAY_DEFAULT_COLOR, addOverlay, applyAllOverlays, boxOnPage,
  deselectAllOverlays, guardNextViewerClick, hexToRgb, imageBoxToPdf,
  refreshAnnotationList, startRubberBand,
} from './overlays.js';

const STAMP_OPTIONS = [
  {label: 'Freigegeben', text: 'Freigegeben'},
  {label: 'Abgelehnt', text: 'Abgelehnt'},
  {label: 'Vertraulich', text: 'Vertraulich'},
  {label: 'Entwurf', text: 'Entwurf'},
  {label: 'Kopie', text: 'Kopie'},
  {label: 'Geprüft', text: 'Geprüft'},
  {label: '── Mit Datum ──', text: 'Freigegeben'},
  {label: 'Freigegeben + Datum', text: 'Freigegeben', dated: true},
  {label: 'Geprüft + Datum', text: 'Geprüft', dated: true},
];
const STAMP_CHOICES = STAMP_OPTIONS.concat([
  {label: '── Bild ──', image: true},
  {label: 'Bild-Stempel (Datei wählen)', image: true},
]);
const STAMP_IMAGE_EXTENSIONS =
    ['png', 'jpg', 'jpeg', 'bmp', 'gif', 'webp', 'tiff', 'tif'];

const MARKUP_HINTS = {
  'highlight': 'Bereich ziehen zum Markieren (gelb)',
  'underline': 'Bereich ziehen zum Unterstreichen',
  'strikethrough': 'Bereich ziehen zum Durchstreichen',
};

// Whether the chosen text stamp carries the date and time of each click.
let activeStampDated = false;
// The chosen stamp: its text, or the path of its image.
let activeStampChoice = null;
export let activeImageStampPath = null;

// ---------------------------------------------------------------------------
// Conversion
function toolPointToPdf(img, pageIndex, clientX, clientY) {
  const d = state.pageDimensions[pageIndex];
  const r = img.getBoundingClientRect();
  if (!d || !(d.width_pt > 0) || !(d.height_pt > 0) || !(r.width > 0) ||
      !(r.height > 0))
    return null;
  return {
    x: ((clientX - r.left) / r.width) * d.width_pt,
    y: d.height_pt - ((clientY - r.top) / r.height) * d.height_pt,
    d,
  };
}

// Displayed pixels per point (horizontally) of the page image.
function pixelsPerPoint(img, pageIndex) {
  const d = state.pageDimensions[pageIndex];
  const iw = img.clientWidth || img.width;
  return d && d.width_pt > 0 && iw > 0 ? iw / d.width_pt : 1;
}

function overlayStyleFields(img, pageIndex) {
  const width = Number(state.annoWidth) > 0 ? Number(state.annoWidth) : 2;
  const opacity = Number(state.annoOpacity) > 0 ? Number(state.annoOpacity) : 1;
  return {
    strokeColor: state.annoColor || OVERLAY_DEFAULT_COLOR,
    strokeWidth: width,
    strokeWidthPt: width / pixelsPerPoint(img, pageIndex),
    opacity,
    opacityPct: Math.round(opacity * 100),
  };
}

function noteNewDrawing() {
  markModified();
  refreshAnnotationList();
  updateUI();
}

// ---------------------------------------------------------------------------
// Switching tools on and off
function clearToolMarks() {
  ['btn-redact', 'btn-annotate', 'btn-form'].forEach((id) => {
    const b = $(id);
    if (b) b.classList.remove('active');
  });
}

function enterDrawingTool(mode, btnId, opts) {
  opts = opts || {};
  setMode(mode);
  deactivateInsertModes();
  const btn = $(btnId);
  if (btn) btn.classList.add('active');
  clearToolMarks();
  if (opts.markup) emit('form-widgets-hide-requested');
  if (opts.props) emit('drawing-props-requested', true);
  if (opts.markup) showToast(MARKUP_HINTS[mode], 'info', 2000);
  rebuildPageInteractions();
}

function toggleDrawingTool(mode, btnId, opts) {
  if (!state.loaded) return;
  if (state.mode === mode) {
    setMode('view');
    deactivateInsertModes();
    rebuildPageInteractions();
    return;
  }
  enterDrawingTool(mode, btnId, opts);
}

// ---------------------------------------------------------------------------
// Click to insert: free text, cross, circle
function setupInsertClickForPage(img, pageIndex, wrapper, mode) {
  const onDown = async (e) => {
    if (state.mode !== mode) {
      img.removeEventListener('pointerdown', onDown);
      return;
    }
    if (e.button !== 0) return;
    e.preventDefault();
    const p = toolPointToPdf(img, pageIndex, e.clientX, e.clientY);
    if (!p) return;
    let fields;
    if (mode === 'insert-text') {
      const text = await showPromptModal('Text eingeben:', 'Text einfügen');
      if (!text) return;
      fields = {
        type: 'freetext',
        pdfX: p.x,
        pdfY: p.y,
        pdfW: Math.min(200, p.d.width_pt / 2),
        pdfH: 20,
        text,
        fontSize: 12,
      };
    } else {
      const size = mode === 'insert-cross' ? 18 : 22;
      fields = {
        type: mode === 'insert-cross' ? 'cross' : 'circle',
        pdfX: p.x - size / 2,
        pdfY: p.y - size / 2,
        pdfW: size,
        pdfH: size,
        text: mode === 'insert-cross' ? '✕' : '',
        strokeColor: state.annoColor || OVERLAY_DEFAULT_COLOR,
      };
    }
    addOverlay(Object.assign({pageIndex}, fields), false);
    noteNewDrawing();
  };
  img.addEventListener('pointerdown', onDown);
}

// ---------------------------------------------------------------------------
// Freehand
function freehandNumber(v) {
  return (Math.round(v * 10) / 10).toFixed(1);
}

function setupFreehandForPage(img, pageIndex, wrapper) {
  wrapper.querySelectorAll('.freehand-canvas').forEach((c) => c.remove());
  const canvas = document.createElement('canvas');
  canvas.className = 'freehand-canvas';
  const fit = () => {
    const w = img.clientWidth || img.width;
    const h = img.clientHeight || img.height;
    canvas.style.left = img.offsetLeft + 'px';
    canvas.style.top = img.offsetTop + 'px';
    canvas.style.width = w + 'px';
    canvas.style.height = h + 'px';
    if (canvas.width !== Math.round(w)) canvas.width = Math.round(w);
    if (canvas.height !== Math.round(h)) canvas.height = Math.round(h);
  };
  if (img.complete || img.clientWidth > 0) fit();
  if (!img.complete) img.addEventListener('load', fit, {once: true});
  wrapper.appendChild(canvas);
  const ctx = canvas.getContext('2d');
  let points = null;
  const clear = () => ctx.clearRect(0, 0, canvas.width, canvas.height);
  const at = (e) => {
    const r = canvas.getBoundingClientRect();
    return [
      (e.clientX - r.left) * (canvas.width / (r.width || 1)),
      (e.clientY - r.top) * (canvas.height / (r.height || 1)),
    ];
  };
  canvas.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || state.mode !== 'freehand') return;
    e.preventDefault();
    fit();
    deselectAllOverlays();
    points = [at(e)];
    ctx.strokeStyle = OVERLAY_DEFAULT_COLOR;
    ctx.lineWidth = 2;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    ctx.moveTo(points[0][0], points[0][1]);
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!points) return;
    const p = at(e);
    points.push(p);
    ctx.lineTo(p[0], p[1]);
    ctx.stroke();
  });
  canvas.addEventListener('pointerleave', () => {
    if (!points) return;
    points = null;
    clear();
  });
  canvas.addEventListener('pointerup', () => {
    if (!points) return;
    const pts = points;
    points = null;
    clear();
    if (pts.length < 3) return;
    const xs = pts.map((p) => p[0]);
    const ys = pts.map((p) => p[1]);
    const minX = Math.min(...xs);
    const minY = Math.min(...ys);
    const w = Math.max(...xs) - minX;
    const h = Math.max(...ys) - minY;
    if (w < 5 || h < 5) return;
    const svgPath =
        pts.map(
               (p, i) => (i === 0 ? 'M ' : 'L ') + freehandNumber(p[0] - minX) +
                   ' ' + freehandNumber(p[1] - minY))
            .join(' ');
    // The drawing area matches the displayed page image pixel for pixel.
    const kx = (img.clientWidth || canvas.width) / canvas.width;
    const ky = (img.clientHeight || canvas.height) / canvas.height;
    const pdf = imageBoxToPdf(
        img, pageIndex, {x: minX * kx, y: minY * ky, w: w * kx, h: h * ky});
    if (!pdf) return;
    addOverlay(
        Object.assign(
            {
              type: 'freehand',
              pageIndex,
              svgPath,
              svgViewBox: '0 0 ' + freehandNumber(w) + ' ' + freehandNumber(h),
            },
            pdf, overlayStyleFields(img, pageIndex)),
        false);
    noteNewDrawing();
  });
}

// ---------------------------------------------------------------------------
// Shapes and text markup (a frame drawn up)
function setupBoxTool(
    img, pageIndex, wrapper, mode, bandClass, minW, minH, make) {
  img.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || state.mode !== mode) return;
    e.preventDefault();
    deselectAllOverlays();
    startRubberBand(e, img, wrapper, bandClass, (box) => {
      const pdf = imageBoxToPdf(img, pageIndex, box);
      if (!pdf || pdf.pdfW < minW || pdf.pdfH < minH) return;
      addOverlay(Object.assign({type: mode, pageIndex}, pdf, make()), true);
      noteNewDrawing();
    });
  });
}

function setupShapeDrawForPage(img, pageIndex, wrapper, mode) {
  const shape = mode || state.mode;
  setupBoxTool(
      img, pageIndex, wrapper, shape,
      shape === 'shape-rect' ? 'band-shape-rect' : 'band-shape-outline', 5, 5,
      () => Object.assign(overlayStyleFields(img, pageIndex), {
        fillColor: hexToRgb(state.annoFill) ? state.annoFill : null,
      }));
}

function setupTextMarkupDrawForPage(img, pageIndex, wrapper, mode) {
  const markup = mode || state.mode;
  const color = markup === 'highlight' ? '#F7AE67' :
      markup === 'strikethrough'       ? '#E36150' :
                                         state.annoColor || OVERLAY_DEFAULT_COLOR;
  setupBoxTool(
      img, pageIndex, wrapper, markup, 'band-' + markup, 5, 3,
      () => ({
        strokeColor: color,
        strokeWidth: Number(state.annoWidth) > 0 ? Number(state.annoWidth) : 2,
      }));
}

// ---------------------------------------------------------------------------
// Stamps
function stampDateText() {
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  return now.getDate() + '.' + (now.getMonth() + 1) + '.' + now.getFullYear() +
      ' ' + pad(now.getHours()) + ':' + pad(now.getMinutes());
}

function activeStampText() {
  const base = activeStampChoice || 'Freigegeben';
  return activeStampDated ? base + ' ' + stampDateText() : base;
}

async function chooseStamp() {
  const lines = ['Stempel wählen:', ''];
  STAMP_CHOICES.forEach((c, i) => lines.push(i + 1 + ' = ' + c.label));
  lines.push('', 'Nummer oder eigenen Text eingeben:');
  const answer = await showPromptModal(lines.join('\n'), 'Stempel platzieren');
  if (answer === null || answer.trim() === '') return false;
  const input = answer.trim();
  const m = /^\d+/.exec(input);
  const n = m ? Number(m[0]) : NaN;
  const choice =
      n >= 1 && n <= STAMP_CHOICES.length ? STAMP_CHOICES[n - 1] : null;
  if (choice && choice.image) {
    let chosen;
    try {
      chosen = await window.folvane.dialog.open({
        multiple: false,
        title: 'Bild für Stempel wählen',
        filters: [{name: 'Bilder', extensions: STAMP_IMAGE_EXTENSIONS}],
      });
    } catch (e) {
      showToast('Fehler beim Auswählen: ' + errorText(e), 'error');
      return false;
    }
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return false;
    activeStampChoice = null;
    activeImageStampPath = String(path);
    activeStampDated = false;
    return true;
  }
  activeImageStampPath = null;
  activeStampChoice = choice ? choice.text || 'Freigegeben' : input;
  activeStampDated = !!(choice && choice.dated);
  return true;
}

async function onStampButton() {
  if (!state.loaded) return;
  if (state.mode === 'stamp') {
    toggleDrawingTool('stamp', 'btn-stamp');
    return;
  }
  if (!(await chooseStamp())) return;
  enterDrawingTool('stamp', 'btn-stamp');
}

function setupStampPlacementForPage(img, pageIndex, wrapper) {
  const onDown = async (e) => {
    if (state.mode !== 'stamp') {
      img.removeEventListener('pointerdown', onDown);
      return;
    }
    if (e.button !== 0) return;
    e.preventDefault();
    const p = toolPointToPdf(img, pageIndex, e.clientX, e.clientY);
    if (!p) return;
    if (activeImageStampPath) {
      const box = boxOnPage(
          pageIndex, {pdfX: p.x - 75, pdfY: p.y - 50, pdfW: 150, pdfH: 100});
      try {
        await invoke('add_image_stamp', {
          imagePath: activeImageStampPath,
          page: pageIndex,
          x: box.pdfX,
          y: box.pdfY,
          width: box.pdfW,
          height: box.pdfH,
        });
      } catch (err) {
        showToast('Bild-Stempel fehlgeschlagen: ' + errorText(err), 'error');
        return;
      }
      showToast('Bild-Stempel platziert', 'success');
      markModified();
      updateUI();
      rerenderPage(pageIndex);
      return;
    }
    guardNextViewerClick();
    addOverlay(
        {
          type: 'stamp',
          pageIndex,
          pdfX: p.x - 60,
          pdfY: p.y - 15,
          pdfW: 120,
          pdfH: 30,
          text: activeStampText(),
        },
        true);
    noteNewDrawing();
  };
  img.addEventListener('pointerdown', onDown);
}

// ---------------------------------------------------------------------------
// An image from the clipboard
function clipboardBytesToBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 32768)
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return btoa(s);
}

export async function pasteImageFromClipboard() {
  if (!state.loaded) return;
  try {
    const items = await navigator.clipboard.read();
    let blob = null;
    for (const item of items) {
      const type =
          (item.types || []).find((t) => String(t).startsWith('image/'));
      if (type) {
        blob = await item.getType(type);
        break;
      }
    }
    if (!blob) {
      showToast('Kein Bild in der Zwischenablage', 'info');
      return;
    }
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const path = await invoke(
        'save_clipboard_image', {base64Data: clipboardBytesToBase64(bytes)});
    activeStampChoice = null;
    activeImageStampPath = String(path);
    activeStampDated = false;
    setMode('stamp');
    deactivateInsertModes();
    $('btn-stamp').classList.add('active');
    clearToolMarks();
    rebuildPageInteractions();
    showToast(
        'Bild eingefügt — auf die Seite klicken zum Platzieren', 'info', 4000);
  } catch (e) {
    const text = errorText(e) + ' ' + (e && e.name ? e.name : '');
    if (/NotAllowed|denied/.test(text))
      showToast('Zwischenablage-Zugriff wurde verweigert', 'warn');
    else
      showToast('Einfügen fehlgeschlagen: ' + errorText(e), 'error');
  }
}

// ---------------------------------------------------------------------------
// Flattening annotations
async function flattenPendingAnnotations() {
  const n = state.overlays.length;
  if (n === 0) {
    showToast('Keine Annotationen zum Einbrennen', 'info');
    return;
  }
  const ok = await showConfirmModal(
      'Alle ' + n +
      ' Annotationen dauerhaft einbrennen? Dieser Vorgang kann nicht rückgängig gemacht werden.');
  if (!ok) return;
  await applyAllOverlays();
  refreshAnnotationList();
}

// Binds the tool of the drawing and inserting modes to a page image.
function bindDrawingPageTool(img, pageIndex, wrapper, mode) {
  switch (mode) {
    case 'freehand':
      setupFreehandForPage(img, pageIndex, wrapper);
      break;
    case 'shape-rect':
    case 'shape-line':
    case 'shape-arrow':
    case 'shape-ellipse':
      setupShapeDrawForPage(img, pageIndex, wrapper, mode);
      break;
    case 'stamp':
      setupStampPlacementForPage(img, pageIndex, wrapper);
      break;
    case 'highlight':
    case 'underline':
    case 'strikethrough':
      setupTextMarkupDrawForPage(img, pageIndex, wrapper, mode);
      break;
    case 'insert-text':
    case 'insert-cross':
    case 'insert-circle':
      setupInsertClickForPage(img, pageIndex, wrapper, mode);
      break;
    default:
      break;
  }
}

export function initDrawingTools() {
  on('page-tool-binding', bindDrawingPageTool);
  [['btn-insert-text', 'insert-text'], ['btn-insert-cross', 'insert-cross'],
   ['btn-insert-circle', 'insert-circle']]
      .forEach(([id, mode]) => {
        $(id).addEventListener('click', () => activateInsertMode(mode, $(id)));
      });
  $('btn-freehand')
      .addEventListener(
          'click',
          () => toggleDrawingTool('freehand', 'btn-freehand', {props: true}));
  ['shape-rect', 'shape-line', 'shape-arrow', 'shape-ellipse'].forEach(
      (mode) => {
        $('btn-' + mode)
            .addEventListener(
                'click',
                () => toggleDrawingTool(mode, 'btn-' + mode, {props: true}));
      });
  ['highlight', 'underline', 'strikethrough'].forEach((mode) => {
    $('btn-' + mode)
        .addEventListener(
            'click',
            () => toggleDrawingTool(mode, 'btn-' + mode, {markup: true}));
  });
  $('btn-stamp').addEventListener('click', onStampButton);
  $('btn-flatten-annotations')
      .addEventListener('click', flattenPendingAnnotations);
}
