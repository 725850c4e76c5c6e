// Folvane – editing objects: choosing text as paragraph, line or fragment
// and the images of the current page, moving, scaling, changing, replacing,
// exporting and deleting them. Every change is a backend command at once;
// afterwards the page is rendered again and the frames are loaded anew.

import {on} from './events.js';
import {markModified, setMode, state} from './state.js';
import {$, errorText, invoke, isModalOpen, showToast} from './core.js';
import {isTextField, updateUI} from './shell.js';
import {pageSizeOf, rerenderPage, wrapperFor} from './viewer.js';
import {deactivateAllModes, rebuildPageInteractions} from './modes.js';
import {imageGeometry, pageImageOf} from './textlayer.js';

const EDIT_FONTS = [
  ['', 'Original beibehalten'],
  ['Helvetica', 'Helvetica'],
  ['Helvetica-Bold', 'Helvetica Fett'],
  ['Helvetica-Oblique', 'Helvetica Kursiv'],
  ['Helvetica-BoldOblique', 'Helvetica Fett Kursiv'],
  ['Times-Roman', 'Times'],
  ['Times-Bold', 'Times Fett'],
  ['Times-Italic', 'Times Kursiv'],
  ['Times-BoldItalic', 'Times Fett Kursiv'],
  ['Courier', 'Courier'],
  ['Courier-Bold', 'Courier Fett'],
  ['Courier-Oblique', 'Courier Kursiv'],
  ['Courier-BoldOblique', 'Courier Fett Kursiv'],
];

const EDIT_TOOLTIP_ON = 'Bearbeitungsmodus beenden';
const EDIT_TOOLTIP_OFF = 'Bearbeitungsmodus umschalten (Text- und Bildobjekte)';

// The page's text pieces per choice size; a pure function of the loaded
// lists.
function buildTextUnits(granularity, blocks, fragments) {
  const styleOf = (src) => ({
    fontName: src.font_name || '',
    fontFamily: src.font_family || '',
    fontSize: Number(src.font_size) || 0,
    isBold: !!src.is_bold,
    isItalic: !!src.is_italic,
    isEmbedded: !!src.is_embedded,
    fillColor: Array.isArray(src.fill_color) ? src.fill_color : null,
  });
  const units = [];
  if (granularity === 'fragment') {
    fragments.forEach((o) => {
      if (!o.text || !(o.width > 0) || !(o.height > 0)) return;
      units.push(Object.assign(
          {
            id: 'f' + o.index,
            ordinal: units.length,
            kind: 'fragment',
            label: 'Textfragment',
            x: o.x,
            y: o.y,
            width: o.width,
            height: o.height,
            anchorY: o.y,
            objectIndices: [o.index],
            lines: [{text: o.text, objectIndices: [o.index]}],
            uniformStyle: true,
          },
          styleOf(o)));
    });
    return units;
  }
  blocks.forEach((b) => {
    const lines = Array.isArray(b.lines) ? b.lines : [];
    if (granularity === 'paragraph') {
      units.push(Object.assign(
          {
            id: 'b' + b.index,
            ordinal: units.length,
            kind: b.kind,
            label: b.kind === 'heading' ? 'Überschrift' : 'Absatz',
            x: b.x,
            y: b.y,
            width: b.width,
            height: b.height,
            anchorY: lines.length ? lines[0].y : b.y,
            objectIndices: b.object_indices || [],
            lines: lines.map(
                (l) => ({text: l.text, objectIndices: l.object_indices || []})),
            uniformStyle: !!b.uniform_style,
          },
          styleOf(b)));
      return;
    }
    lines.forEach((l) => {
      const style = styleOf(b);
      if (Number(l.font_size) > 0) style.fontSize = Number(l.font_size);
      units.push(Object.assign(
          {
            id: 'b' + b.index + 'l' + l.index,
            ordinal: units.length,
            kind: b.kind,
            label: 'Zeile',
            x: l.x,
            y: l.y,
            width: l.width,
            height: l.height,
            anchorY: l.y,
            objectIndices: l.object_indices || [],
            lines: [{text: l.text, objectIndices: l.object_indices || []}],
            uniformStyle: !!b.uniform_style,
          },
          style));
    });
  });
  return units;
}

function colorToHex(c) {
  if (!Array.isArray(c) || c.length < 3) return '#000000';
  return '#' +
      c.slice(0, 3)
          .map(
              (v) => Math.max(0, Math.min(255, Number(v) || 0))
                         .toString(16)
                         .padStart(2, '0'))
          .join('');
}

// A PNG from the backend (base64) as an object URL for a download link.
function base64ToBlobUrl(b64) {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return URL.createObjectURL(new Blob([bytes], {type: 'image/png'}));
}

function hexToRgbTriple(hex) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex || '');
  return m ? [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)] :
             [0, 0, 0];
}

// The editing session of the current page: what was loaded for it, the text
// units built from it and what is selected.
const objEdit = {
  granularity: 'line',
  blocks: [],
  fragments: [],
  images: [],
  pageIndex: null,
  units: [],
  selection: null,
  selectionEl: null,
  activeImage: null,
  replaceTarget: null,
  frames: [],
  framesAbort: null,
  // Counts loads: an answer for an older load is dropped.
  loadCount: 0,
};

// The controls of the editing mode (found once by initEditMode).
let editEls = null;

function editModeActive() {
  return state.mode === 'edit-objects';
}

// Whether an object is selected for editing (arrow keys then move it).
export function hasObjectSelection() {
  return editModeActive() && objEdit.selection !== null;
}

function wrapperOfCurrent() {
  return objEdit.pageIndex === null ? null : wrapperFor(objEdit.pageIndex);
}

function scaleOf(wrapper) {
  const g = imageGeometry(objEdit.pageIndex, wrapper);
  if (g) return g;
  const dims = pageSizeOf(objEdit.pageIndex);
  const z = state.zoom / 100;
  return {
    dims,
    sx: z,
    sy: z,
    left: 0,
    top: 0,
    width: dims.width_pt * z,
    height: dims.height_pt * z
  };
}

function pdfRectToCss(g, r) {
  return {
    left: r.x * g.sx + g.left,
    top: g.height - (r.y + r.height) * g.sy + g.top,
    width: Math.max(4, r.width * g.sx),
    height: Math.max(4, r.height * g.sy),
  };
}

function placeFrame(el, css) {
  el.style.left = css.left + 'px';
  el.style.top = css.top + 'px';
  el.style.width = css.width + 'px';
  el.style.height = css.height + 'px';
}

function removeFrames() {
  if (objEdit.framesAbort) objEdit.framesAbort.abort();
  objEdit.framesAbort = null;
  objEdit.frames.forEach((el) => el.remove());
  objEdit.frames = [];
  objEdit.selectionEl = null;
}

function hideImageMenu() {
  editEls.imageMenu.classList.add('hidden');
  objEdit.activeImage = null;
}

function clearSelection() {
  if (objEdit.selectionEl) objEdit.selectionEl.classList.remove('is-selected');
  objEdit.selection = null;
  objEdit.selectionEl = null;
  editEls.panel.classList.add('hidden');
}

function selectUnit(unit, el) {
  if (objEdit.selectionEl) objEdit.selectionEl.classList.remove('is-selected');
  objEdit.selection = unit;
  objEdit.selectionEl = el;
  el.classList.add('is-selected');
  hideImageMenu();
  fillProperties(unit);
  editEls.panel.classList.remove('hidden');
}

function fillProperties(unit) {
  $('edit-props-kind').textContent = unit.label;
  const style = [unit.isBold ? 'Fett' : '', unit.isItalic ? 'Kursiv' : '']
                    .filter(Boolean)
                    .join(', ') ||
      'Regular';
  const n = unit.objectIndices.length;
  const font = $('edit-props-font');
  font.textContent = (unit.fontName || unit.fontFamily || 'Unbekannt') +
      ' · ' + style + ' · ' + unit.fontSize.toFixed(1) + ' pt · ' + n +
      (n === 1 ? ' Objekt' : ' Objekte');
  font.title = 'Schriftfamilie: ' + (unit.fontFamily || '–') +
      '\nSchriftname: ' + (unit.fontName || '–') + '\nEingebettet: ' +
      (unit.isEmbedded ? 'Ja' : 'Nein (Fallback-Schrift)');
  const warnings = [];
  if (unit.isEmbedded)
    warnings.push(
        'Die Schrift ist eingebettet und enthält meist nur die im Dokument vorkommenden Zeichen. Fehlen neue Zeichen, hilft eine Standardschrift.');
  if (!unit.uniformStyle)
    warnings.push(
        'Gemischte Formatierung: Beim Ändern des Textes gilt danach die Formatierung des ersten Fragments für die ganze Zeile.');
  const warn = $('edit-props-warning');
  warn.textContent = warnings.join(' ');
  warn.classList.toggle('hidden', warnings.length === 0);
  const lines = $('edit-props-lines');
  lines.querySelectorAll('.edit-line-input').forEach((el) => el.remove());
  unit.lines.forEach((l, i) => {
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'edit-line-input';
    input.setAttribute('aria-label', 'Zeile ' + (i + 1));
    input.spellcheck = false;
    input.value = l.text;
    lines.appendChild(input);
  });
  $('edit-props-size').value = unit.fontSize.toFixed(1);
  $('edit-props-color').value = colorToHex(unit.fillColor);
  editEls.fontSelect.value = '';
}

// After a change: render the page again; "page-rendered" loads the frames,
// and the selection is found again by its identifier.
function reloadPageAfterEdit(pageIndex) {
  return rerenderPage(pageIndex);
}

function editApplied() {
  markModified();
  updateUI();
}

async function moveUnit(unit, dx, dy, el, css) {
  if (Math.abs(dx) < 0.01 && Math.abs(dy) < 0.01) return;
  const pageIndex = objEdit.pageIndex;
  try {
    await invoke(
        'move_page_objects',
        {pageIndex, objIndices: unit.objectIndices, dx, dy});
    editApplied();
    await reloadPageAfterEdit(pageIndex);
  } catch (e) {
    showToast('Verschieben fehlgeschlagen: ' + errorText(e), 'error');
    if (el && css) placeFrame(el, css);
  }
}

function setupUnitInteraction(el, unit, g, css, signal) {
  el.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    hideImageMenu();
    const sx = e.clientX;
    const sy = e.clientY;
    let dragging = false;
    const move = (ev) => {
      const ddx = ev.clientX - sx;
      const ddy = ev.clientY - sy;
      if (!dragging && Math.abs(ddx) < 3 && Math.abs(ddy) < 3) return;
      dragging = true;
      el.classList.add('is-dragging');
      el.style.left = css.left + ddx + 'px';
      el.style.top = css.top + ddy + 'px';
    };
    const up = (ev) => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      el.classList.remove('is-dragging');
      if (!dragging) {
        selectUnit(unit, el);
        return;
      }
      moveUnit(
          unit, (ev.clientX - sx) / g.sx, -(ev.clientY - sy) / g.sy, el, css);
    };
    document.addEventListener('mousemove', move, {signal});
    document.addEventListener('mouseup', up, {signal});
  });
}

function setupImageDrag(el, image, g, css, signal) {
  el.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.classList.contains('image-resize-handle'))
      return;
    e.preventDefault();
    e.stopPropagation();
    clearSelection();
    hideImageMenu();
    const sx = e.clientX;
    const sy = e.clientY;
    const move = (ev) => {
      el.classList.add('is-dragging');
      el.style.left = css.left + ev.clientX - sx + 'px';
      el.style.top = css.top + ev.clientY - sy + 'px';
    };
    const up = async (ev) => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      el.classList.remove('is-dragging');
      const ddx = ev.clientX - sx;
      const ddy = ev.clientY - sy;
      if (Math.abs(ddx) < 2 && Math.abs(ddy) < 2) {
        placeFrame(el, css);
        return;
      }
      const pageIndex = objEdit.pageIndex;
      try {
        await invoke('move_page_object', {
          pageIndex,
          objIndex: image.index,
          dx: ddx / g.sx,
          dy: -ddy / g.sy,
        });
        editApplied();
        await reloadPageAfterEdit(pageIndex);
      } catch (err) {
        showToast('Verschieben fehlgeschlagen: ' + errorText(err), 'error');
        placeFrame(el, css);
      }
    };
    document.addEventListener('mousemove', move, {signal});
    document.addEventListener('mouseup', up, {signal});
  });
}

function setupImageResize(el, handle, image, g, css, signal) {
  handle.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    const sx = e.clientX;
    const ratio = image.height > 0 && image.width > 0 ?
        (image.height * g.sy) / (image.width * g.sx) :
        css.height / css.width;
    let width = css.width;
    // The backend scales an image about its centre, so the frame does too:
    // it grows on both sides, its corner handle following the pointer, and
    // shows where the image will land.
    const cx = css.left + css.width / 2;
    const cy = css.top + css.height / 2;
    const move = (ev) => {
      width = Math.max(20, css.width + 2 * (ev.clientX - sx));
      const height = width * ratio;
      el.style.width = width + 'px';
      el.style.height = height + 'px';
      el.style.left = cx - width / 2 + 'px';
      el.style.top = cy - height / 2 + 'px';
    };
    const up = async () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      if (Math.abs(width - css.width) < 2) {
        placeFrame(el, css);
        return;
      }
      const factor = width / css.width;
      const pageIndex = objEdit.pageIndex;
      try {
        await invoke(
            'scale_page_object',
            {pageIndex, objIndex: image.index, sx: factor, sy: factor});
        editApplied();
        await reloadPageAfterEdit(pageIndex);
      } catch (err) {
        showToast('Skalieren fehlgeschlagen: ' + errorText(err), 'error');
        placeFrame(el, css);
      }
    };
    document.addEventListener('mousemove', move, {signal});
    document.addEventListener('mouseup', up, {signal});
  });
}

function openImageMenu(e, image) {
  e.preventDefault();
  e.stopPropagation();
  clearSelection();
  objEdit.activeImage = {pageIndex: state.currentPage - 1, objIndex: image.index};
  const w = 170;
  const h = 110;
  const left = Math.max(8, Math.min(e.clientX, window.innerWidth - w - 8));
  const top = Math.max(8, Math.min(e.clientY, window.innerHeight - h - 8));
  editEls.imageMenu.style.left = left + 'px';
  editEls.imageMenu.style.top = top + 'px';
  editEls.imageMenu.classList.remove('hidden');
}

function renderOverlays() {
  const previous = objEdit.selection ? objEdit.selection.id : null;
  removeFrames();
  const wrapper = wrapperOfCurrent();
  if (!wrapper || !editModeActive()) return;
  objEdit.framesAbort = new AbortController();
  const signal = objEdit.framesAbort.signal;
  wrapper.style.position = 'relative';
  const g = scaleOf(wrapper);
  objEdit.units = buildTextUnits(objEdit.granularity, objEdit.blocks, objEdit.fragments);
  let reselected = false;
  objEdit.units.forEach((unit) => {
    const el = document.createElement('div');
    el.className = 'edit-overlay edit-overlay-text' +
        (unit.kind === 'heading' ? ' is-heading' : '');
    el.dataset.unitId = unit.id;
    const text = unit.lines.map((l) => l.text).join('\n');
    el.title = (unit.label +
                ': klicken zum Auswählen, ziehen zum Verschieben\n' + text)
                   .slice(0, 160);
    const css = pdfRectToCss(g, unit);
    placeFrame(el, css);
    setupUnitInteraction(el, unit, g, css, signal);
    wrapper.appendChild(el);
    objEdit.frames.push(el);
    if (previous !== null && unit.id === previous) {
      selectUnit(unit, el);
      reselected = true;
    }
  });
  if (previous !== null && !reselected) clearSelection();
  objEdit.images.forEach((image) => {
    const el = document.createElement('div');
    el.className = 'edit-overlay edit-overlay-image';
    el.dataset.objIndex = String(image.index);
    el.title =
        'Bild: Ziehen zum Verschieben, Ecke zum Skalieren, Rechtsklick für Optionen';
    const css = pdfRectToCss(g, image);
    placeFrame(el, css);
    const handle = document.createElement('div');
    handle.className = 'image-resize-handle';
    el.appendChild(handle);
    setupImageDrag(el, image, g, css, signal);
    setupImageResize(el, handle, image, g, css, signal);
    el.addEventListener('contextmenu', (e) => openImageMenu(e, image));
    wrapper.appendChild(el);
    objEdit.frames.push(el);
  });
}

async function loadEditOverlays(pageIndex, wrapper) {
  if (!state.loaded || !editModeActive() || !wrapper) return;
  if (pageIndex !== state.currentPage - 1) return;
  const ticket = ++objEdit.loadCount;
  try {
    const [blocks, fragments, images] = await Promise.all([
      invoke('get_page_text_blocks', {pageIndex}),
      invoke('get_page_text_objects', {pageIndex}),
      invoke('get_page_image_objects', {pageIndex}),
    ]);
    if (ticket !== objEdit.loadCount || !editModeActive()) return;
    objEdit.pageIndex = pageIndex;
    objEdit.blocks = Array.isArray(blocks) ? blocks : [];
    objEdit.fragments = Array.isArray(fragments) ? fragments : [];
    objEdit.images = Array.isArray(images) ? images : [];
    renderOverlays();
  } catch (e) {
    if (ticket !== objEdit.loadCount) return;
    showToast('Objektliste laden fehlgeschlagen: ' + errorText(e), 'error');
  }
}

function loadCurrentPage() {
  const idx = state.currentPage - 1;
  const w = wrapperFor(idx);
  if (w && pageImageOf(w)) loadEditOverlays(idx, w);
}

function enterEditMode() {
  if (!state.loaded) return;
  deactivateAllModes();
  setMode('edit-objects');
  editEls.button.classList.add('active');
  editEls.button.title = EDIT_TOOLTIP_ON;
  editEls.toolbar.classList.remove('hidden');
  rebuildPageInteractions();
  loadCurrentPage();
}

function deactivateEditMode() {
  const wasActive = editModeActive();
  if (wasActive) setMode('view');
  objEdit.loadCount++;
  editEls.button.classList.remove('active');
  editEls.button.title = EDIT_TOOLTIP_OFF;
  editEls.toolbar.classList.add('hidden');
  clearSelection();
  removeFrames();
  hideImageMenu();
  objEdit.pageIndex = null;
}

async function applyProperties() {
  if (!objEdit.selection) return;
  const unit = objEdit.selection;
  const pageIndex = objEdit.pageIndex;
  const texts =
      [...$('edit-props-lines').querySelectorAll('.edit-line-input')].map(
          (i) => i.value);
  const newSize = Number($('edit-props-size').value);
  const newColor = hexToRgbTriple($('edit-props-color').value);
  const fontName = editEls.fontSelect.value;
  const oldColor = Array.isArray(unit.fillColor) ? unit.fillColor : [0, 0, 0];
  const textChanged = unit.lines.some((l, i) => texts[i] !== l.text);
  const colorChanged =
      newColor.some((v, i) => v !== (Number(oldColor[i]) || 0));
  const sizeChanged = newSize > 0 && unit.fontSize > 0 &&
      Math.abs(newSize - unit.fontSize) > 0.01;
  if (!textChanged && !colorChanged && !sizeChanged && !fontName) {
    clearSelection();
    return;
  }
  let indicesValid = true;
  let failed = false;
  try {
    if (textChanged) {
      for (let i = unit.lines.length - 1; i >= 0; i--) {
        const line = unit.lines[i];
        const text = texts[i];
        if (text === line.text) continue;
        if (text.trim() === '') {
          showToast('Leere Zeilen bitte über „Löschen" entfernen', 'warn');
          continue;
        }
        await invoke(
            'set_text_run_text',
            {pageIndex, objIndices: line.objectIndices, newText: text});
        if (line.objectIndices.length > 1) indicesValid = false;
      }
    }
    if (fontName && indicesValid) {
      await invoke(
          'set_text_objects_font',
          {pageIndex, objIndices: unit.objectIndices, fontName});
      indicesValid = false;
    }
    if (colorChanged && indicesValid) {
      await invoke('set_text_objects_color', {
        pageIndex,
        objIndices: unit.objectIndices,
        r: newColor[0],
        g: newColor[1],
        b: newColor[2],
      });
    }
    if (sizeChanged && indicesValid) {
      await invoke('scale_page_objects', {
        pageIndex,
        objIndices: unit.objectIndices,
        factor: newSize / unit.fontSize,
        anchorX: unit.x,
        anchorY: unit.anchorY,
      });
    }
  } catch (e) {
    failed = true;
    showToast('Bearbeitung fehlgeschlagen: ' + errorText(e), 'error');
  }
  editApplied();
  if (!failed) {
    if (!indicesValid && (colorChanged || sizeChanged))
      showToast(
          'Text bzw. Schriftart geändert — Farbe und Größe bitte im zweiten Schritt anpassen',
          'info');
    else
      showToast('Änderungen übernommen', 'success');
  }
  clearSelection();
  await reloadPageAfterEdit(pageIndex);
}

async function deleteUnit() {
  if (!objEdit.selection) return;
  const unit = objEdit.selection;
  const pageIndex = objEdit.pageIndex;
  clearSelection();
  const order = [...new Set(unit.objectIndices)].sort((a, b) => b - a);
  try {
    for (const objIndex of order)
      await invoke('delete_page_object', {pageIndex, objIndex});
    editApplied();
    showToast('Auswahl gelöscht', 'success');
  } catch (e) {
    showToast('Löschen fehlgeschlagen: ' + errorText(e), 'error');
  }
  await reloadPageAfterEdit(pageIndex);
}

function stepEditFontSize(delta) {
  const input = $('edit-props-size');
  const v = Number(input.value) || 0;
  input.value = Math.max(1, Math.round((v + delta) * 10) / 10).toFixed(1);
}

// The mode's button, the granularity choice and following the current page.
function initEditToolbar() {
  editEls.button.title = EDIT_TOOLTIP_OFF;
  editEls.button.addEventListener('click', () => {
    if (editModeActive()) {
      deactivateEditMode();
      rebuildPageInteractions();
    } else {
      enterEditMode();
    }
  });

  editEls.toolbar.querySelectorAll('[data-granularity]').forEach((b) => {
    b.addEventListener('click', () => {
      const g = b.dataset.granularity;
      if (g === objEdit.granularity) return;
      objEdit.granularity = g;
      editEls.toolbar.querySelectorAll('[data-granularity]').forEach((o) => {
        const on = o.dataset.granularity === g;
        o.classList.toggle('active', on);
        o.setAttribute('aria-checked', on ? 'true' : 'false');
      });
      clearSelection();
      renderOverlays();
    });
  });

  on('page-changed', () => {
    if (!editModeActive()) return;
    clearSelection();
    removeFrames();
    loadCurrentPage();
  });
}

// The properties panel of a selected text unit.
function initEditProperties() {
  EDIT_FONTS.forEach(([value, label]) => {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    editEls.fontSelect.appendChild(o);
  });

  $('edit-props-close').addEventListener('click', clearSelection);
  $('edit-props-cancel').addEventListener('click', () => {
    if (objEdit.selection) fillProperties(objEdit.selection);
  });
  $('edit-size-down').addEventListener('click', () => stepEditFontSize(-0.5));
  $('edit-size-up').addEventListener('click', () => stepEditFontSize(0.5));
  $('edit-props-apply').addEventListener('click', applyProperties);
  $('edit-props-delete').addEventListener('click', deleteUnit);

  // A click elsewhere ends the selection (and closes the image menu).
  document.addEventListener('mousedown', (e) => {
    if (!editModeActive()) return;
    if (!editEls.imageMenu.classList.contains('hidden') && !editEls.imageMenu.contains(e.target))
      hideImageMenu();
    if (!objEdit.selection) return;
    if (editEls.panel.contains(e.target) || e.target.closest('.edit-overlay')) return;
    clearSelection();
  });
}

// Keys while editing: Escape ends the selection, arrows move it.
function initEditKeyboard() {
  document.addEventListener('keydown', (e) => {
    if (!editModeActive() || isModalOpen()) return;
    const inPanel = editEls.panel.contains(document.activeElement);
    if (e.key === 'Escape') {
      if (objEdit.selection) clearSelection();
      return;
    }
    if (inPanel) {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        applyProperties();
      }
      return;
    }
    if (!objEdit.selection || isTextField(document.activeElement)) return;
    const step = e.shiftKey ? 10 : 1;
    const moves = {
      ArrowLeft: [-step, 0],
      ArrowRight: [step, 0],
      ArrowUp: [0, step],
      ArrowDown: [0, -step],
    };
    const d = moves[e.key];
    if (!d || e.ctrlKey || e.metaKey || e.altKey) return;
    e.preventDefault();
    moveUnit(objEdit.selection, d[0], d[1], null, null);
  });
}

// The context menu of an image: replace, export, delete.
function initImageContextMenu() {
  $('img-ctx-replace').addEventListener('click', () => {
    objEdit.replaceTarget = objEdit.activeImage;
    hideImageMenu();
    if (!objEdit.replaceTarget) return;
    editEls.fileInput.value = '';
    editEls.fileInput.click();
  });

  editEls.fileInput.addEventListener('change', () => {
    const file = editEls.fileInput.files && editEls.fileInput.files[0];
    const target = objEdit.replaceTarget;
    if (!file || !target) return;
    const reader = new FileReader();
    reader.onload = async () => {
      const url = String(reader.result || '');
      const imageBase64 = url.slice(url.indexOf(',') + 1);
      try {
        await invoke('set_image_object', {
          pageIndex: target.pageIndex,
          objIndex: target.objIndex,
          imageBase64
        });
        showToast('Bild ersetzt', 'success');
        editApplied();
        await reloadPageAfterEdit(target.pageIndex);
      } catch (e) {
        showToast('Bild ersetzen fehlgeschlagen: ' + errorText(e), 'error');
      } finally {
        editEls.fileInput.value = '';
      }
    };
    reader.onerror = () => {
      showToast(
          'Bild ersetzen fehlgeschlagen: ' + errorText(reader.error), 'error');
      editEls.fileInput.value = '';
    };
    reader.readAsDataURL(file);
  });

  $('img-ctx-export').addEventListener('click', async () => {
    const target = objEdit.activeImage;
    hideImageMenu();
    if (!target) return;
    try {
      const b64 = await invoke('extract_page_image', target);
      const a = document.createElement('a');
      a.href = base64ToBlobUrl(b64);
      a.download =
          'bild_s' + (target.pageIndex + 1) + '_obj' + target.objIndex + '.png';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
      showToast('Bild exportiert', 'success');
    } catch (e) {
      showToast('Bild exportieren fehlgeschlagen: ' + errorText(e), 'error');
    }
  });

  $('img-ctx-delete').addEventListener('click', async () => {
    const target = objEdit.activeImage;
    hideImageMenu();
    if (!target) return;
    try {
      await invoke('delete_page_object', target);
      showToast('Objekt gelöscht', 'success');
      editApplied();
      await reloadPageAfterEdit(target.pageIndex);
    } catch (e) {
      showToast('Objekt löschen fehlgeschlagen: ' + errorText(e), 'error');
    }
  });
}

export function initEditMode() {
  editEls = {
    button: $('btn-edit-mode'),
    toolbar: $('edit-toolbar'),
    panel: $('edit-properties'),
    imageMenu: $('image-context-menu'),
    fileInput: $('image-replace-input'),
    fontSelect: $('edit-props-font-family'),
  };
  initEditToolbar();
  initEditProperties();
  initEditKeyboard();
  initImageContextMenu();
  on('page-rendered', loadEditOverlays);
  on('modes-deactivated', deactivateEditMode);
  on('object-editing-end-requested', deactivateEditMode);
}
