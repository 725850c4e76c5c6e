// Folvane – the mode controller: which tool the page images have. A mode
// is started by its button and ended by another mode, Escape or a document
// switch; each page image gets the mode's cursor here and its tool from the
// area the mode belongs to (page-tool-binding), and is bound anew whenever
// the mode changes.

import {emit, on} from './events.js';
import {setMode, state} from './state.js';
import {$} from './core.js';

// The twelve buttons of the drawing and inserting tools.
const INSERT_TOOL_BUTTONS = [
  'btn-insert-text',
  'btn-insert-cross',
  'btn-insert-circle',
  'btn-freehand',
  'btn-shape-rect',
  'btn-shape-line',
  'btn-shape-arrow',
  'btn-shape-ellipse',
  'btn-stamp',
  'btn-highlight',
  'btn-underline',
  'btn-strikethrough',
];

// The tools of the page images: the mode's cursor comes from here, the tool
// itself is bound by the area the mode belongs to ('page-tool-binding').
const MODE_CURSORS = {
  'view': 'text',
  'redact-text': 'text',
  'form': 'default',
  'edit-objects': 'default',
};

function attachModeHandlers(img, pageIndex, wrapper) {
  const mode = state.mode;
  img.style.cursor = MODE_CURSORS[mode] || 'crosshair';
  emit('page-tool-binding', img, pageIndex, wrapper, mode);
}

// Replaces a page image by a copy (without the previous tool's listeners)
// and binds the copy anew.
function rebindPageImage(img) {
  const wrapper = img.parentElement;
  if (!wrapper || !img.isConnected) return;
  const copy = img.cloneNode(true);
  img.replaceWith(copy);
  attachModeHandlers(copy, Number(copy.dataset.pageIndex), wrapper);
}

export function rebuildPageInteractions() {
  emit('page-tools-rebuilding', state.mode);
  // The properties belong to freehand and shapes; whoever leaves those (with
  // Escape too) needs them no more.
  if (state.mode !== 'freehand' && !String(state.mode).startsWith('shape-'))
    emit('drawing-props-requested', false);
  const container = $('page-container');
  if (!container) return;
  container.querySelectorAll('.freehand-canvas').forEach((c) => c.remove());
  container.querySelectorAll('img.rendered-page').forEach((img) => {
    if (img.complete) {
      rebindPageImage(img);
    } else {
      // An image still loading is replaced only afterwards: the page view
      // clears the frame's older images when it loads.
      img.addEventListener('load', () => {
        if (img.isConnected) rebindPageImage(img);
      }, {once: true});
    }
  });
}

export function deactivateInsertModes() {
  INSERT_TOOL_BUTTONS.forEach((id) => {
    const b = $(id);
    if (b) b.classList.remove('active');
  });
  document.querySelectorAll('.freehand-canvas').forEach((c) => c.remove());
  emit('drawing-props-requested', false);
}

export function deactivateAllModes() {
  setMode('view');
  ['btn-redact', 'btn-redact-text', 'btn-annotate', 'btn-form', 'btn-edit-mode']
      .forEach((id) => {
        const b = $(id);
        if (b) b.classList.remove('active');
      });
  deactivateInsertModes();
  emit('modes-deactivated');
  rebuildPageInteractions();
}

export function activateInsertMode(mode, btn) {
  if (!state.loaded) return;
  if (state.mode === mode) {
    deactivateAllModes();
    return;
  }
  deactivateAllModes();
  setMode(mode);
  if (btn) btn.classList.add('active');
  rebuildPageInteractions();
}

export function initModes() {
  on('page-image-created', attachModeHandlers);
}
