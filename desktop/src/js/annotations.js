// Folvane – the handwritten signature (dialog, stored signatures, placing),
// the annotation list with its type filter, report and XFDF export, the
// drawing tools' properties and the comment popup.

import {on} from './events.js';
import {
  activeTab, markModified, setAnnotationStyle, setDocAnnotations, setMode,
  setSigImageData, state,
} from './state.js';
import {
  $, STORAGE_KEYS, errorText, invoke, modalClosed, modalOpened, showToast,
  storageGet, storageSet,
} from './core.js';
import {updateUI} from './shell.js';
import {scrollToPage} from './viewer.js';
import {deactivateAllModes, rebuildPageInteractions} from './modes.js';
import {
  addOverlay, guardNextViewerClick, overlayImageMime, refreshAnnotationList,
  selectOverlay,
} from './overlays.js';

const SIG_STORAGE_KEY = STORAGE_KEYS.savedSignatures;
const SIG_PEN_COLOR = '#21264E';
const SIG_TABS = ['saved', 'draw', 'type', 'image'];

// Type → label, symbol and the label of stored annotations the filter finds
// with it (null: none).
const ANNOTATION_TYPE_TABLE = [
  {type: 'redact', label: 'Schwärzung', icon: '█', doc: 'Schwärzung'},
  {type: 'annotate', label: 'Notiz', icon: '📝', doc: 'Notiz'},
  {type: 'freetext', label: 'Text', icon: '✏️', doc: 'Freitext'},
  {type: 'cross', label: 'Kreuz', icon: '✕', doc: 'Kreuz'},
  {type: 'circle', label: 'Kreis', icon: '○', doc: 'Kreis'},
  {type: 'signature', label: 'Signatur', icon: '✍', doc: null},
  {type: 'shape-rect', label: 'Rechteck', icon: '□', doc: 'Rechteck'},
  {type: 'shape-line', label: 'Linie', icon: '—', doc: 'Linie'},
  {type: 'shape-arrow', label: 'Pfeil', icon: '→', doc: null},
  {type: 'shape-ellipse', label: 'Ellipse', icon: '◯', doc: 'Kreis'},
  {type: 'stamp', label: 'Stempel', icon: '🔖', doc: 'Stempel'},
  {type: 'freehand', label: 'Freihand', icon: '✎', doc: 'Freihand'},
  {type: 'highlight', label: 'Hervorheben', icon: '🖍', doc: 'Hervorhebung'},
  {
    type: 'underline',
    label: 'Unterstreichen',
    icon: '⎁',
    doc: 'Unterstreichung'
  },
  {
    type: 'strikethrough',
    label: 'Durchstreichen',
    icon: '≡',
    doc: 'Durchstreichung'
  },
];

const DOC_ANNOTATION_ICONS = {
  'Notiz': '📝',
  'Freitext': '✏️',
  'Rechteck': '□',
  'Kreis': '○',
  'Linie': '—',
  'Hervorhebung': '🖍',
  'Unterstreichung': '⎁',
  'Wellenunterstreichung': '〰',
  'Durchstreichung': '≡',
  'Stempel': '🔖',
  'Freihand': '✎',
  'Schwärzung': '█',
};

let sigActiveTab = 'draw';
let sigSavedChoice = null;
let sigHasDrawing = false;
let sigPreviewData = null;
let docAnnotationsLoading = null;
let annotationReportText = '';

function annoEl(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function annoButton(id, cls, text, title) {
  const b = annoEl('button', cls, text);
  b.type = 'button';
  if (id) b.id = id;
  if (title) b.title = title;
  return b;
}

// ---------------------------------------------------------------------------
// Stored signatures
function loadSavedSignatures() {
  try {
    const list = JSON.parse(storageGet(SIG_STORAGE_KEY) || '[]');
    if (!Array.isArray(list)) return [];
    return list.filter((s) => s && typeof s.imageData === 'string')
        .map((s) => ({name: String(s.name || ''), imageData: s.imageData}));
  } catch (e) {
    return [];
  }
}

function storeSavedSignatures(list) {
  try {
    storageSet(SIG_STORAGE_KEY, JSON.stringify(list));
    return true;
  } catch (e) {
    showToast(
        'Unterschrift konnte nicht gespeichert werden: ' + errorText(e),
        'error');
    return false;
  }
}

function renderSavedSignatures() {
  const list = $('sig-saved-list');
  list.innerHTML = '';
  sigSavedChoice = null;
  const saved = loadSavedSignatures();
  $('sig-saved-empty').classList.toggle('hidden', saved.length > 0);
  saved.forEach((s, i) => {
    const card = annoEl('div', 'sig-saved-card');
    const img = annoEl('img', 'sig-saved-img');
    img.alt = s.name;
    img.draggable = false;
    img.src =
        'data:' + overlayImageMime(s.imageData) + ';base64,' + s.imageData;
    const name = annoEl('span', 'sig-saved-name', s.name);
    const del = annoButton(null, 'sig-saved-delete', '✕', 'Löschen');
    del.addEventListener('click', (e) => {
      e.stopPropagation();
      const now = loadSavedSignatures();
      now.splice(i, 1);
      storeSavedSignatures(now);
      renderSavedSignatures();
    });
    card.addEventListener('click', () => {
      list.querySelectorAll('.sig-saved-card.selected')
          .forEach((c) => c.classList.remove('selected'));
      card.classList.add('selected');
      sigSavedChoice = s.imageData;
    });
    card.append(img, name, del);
    list.appendChild(card);
  });
}

// ---------------------------------------------------------------------------
// The signature dialog
function buildSignatureModal() {
  const modal = annoEl('div', 'modal hidden');
  modal.id = 'sig-modal';
  const content = annoEl('div', 'modal-content sig-modal-content');
  const header = annoEl('div', 'modal-header');
  const close = annoButton('sig-close', 'modal-close', '✕', 'Schließen');
  header.append(annoEl('h2', null, 'Unterschrift erstellen'), close);
  const tabs = annoEl('div', 'sig-tabs');
  [['saved', 'Gespeichert'], ['draw', 'Zeichnen'], ['type', 'Schreiben'],
   ['image', 'Bild']]
      .forEach(([key, label]) => {
        const t = annoButton(null, 'sig-tab', label);
        t.dataset.tab = key;
        tabs.appendChild(t);
      });
  const body = annoEl('div', 'modal-body');

  const saved = annoEl('div', 'sig-panel');
  saved.id = 'tab-saved';
  const savedList = annoEl('div', 'sig-saved-list');
  savedList.id = 'sig-saved-list';
  const savedEmpty = annoEl(
      'p', 'sig-saved-empty', 'Keine gespeicherten Unterschriften vorhanden.');
  savedEmpty.id = 'sig-saved-empty';
  saved.append(savedList, savedEmpty);

  const draw = annoEl('div', 'sig-panel');
  draw.id = 'tab-draw';
  const canvas = annoEl('canvas', 'sig-canvas');
  canvas.id = 'sig-canvas';
  canvas.width = 500;
  canvas.height = 200;
  const clear = annoButton('sig-clear', 'btn-secondary sig-clear', 'Löschen');
  draw.append(canvas, clear);

  const type = annoEl('div', 'sig-panel');
  type.id = 'tab-type';
  const text = annoEl('input', 'sig-text');
  text.id = 'sig-text';
  text.type = 'text';
  text.placeholder = 'Name eingeben…';
  text.autocomplete = 'off';
  type.appendChild(text);

  const image = annoEl('div', 'sig-panel');
  image.id = 'tab-image';
  const file = annoEl('input', 'sig-file');
  file.id = 'sig-file';
  file.type = 'file';
  file.accept = 'image/png,image/jpeg,image/webp';
  const preview = annoEl('img', 'sig-preview hidden');
  preview.id = 'sig-preview';
  preview.alt = 'Vorschau';
  image.append(file, preview);

  const group = annoEl('div', 'sig-save-group');
  group.id = 'sig-save-group';
  const check = annoEl('input');
  check.id = 'sig-save-check';
  check.type = 'checkbox';
  const label = annoEl('label', 'sig-save-label');
  label.htmlFor = 'sig-save-check';
  label.textContent = 'Speichern als:';
  const name = annoEl('input', 'sig-save-name');
  name.id = 'sig-save-name';
  name.type = 'text';
  name.placeholder = 'Name…';
  name.autocomplete = 'off';
  group.append(check, label, name);

  body.append(tabs, saved, draw, type, image, group);
  const footer = annoEl('div', 'modal-footer');
  footer.append(
      annoButton('sig-cancel', 'btn-secondary', 'Abbrechen'),
      annoButton('sig-apply', 'btn-primary', 'Platzieren'));
  content.append(header, body, footer);
  modal.appendChild(content);
  document.body.appendChild(modal);
}

function showSigTab(key) {
  sigActiveTab = key;
  document.querySelectorAll('#sig-modal .sig-tab')
      .forEach((t) => t.classList.toggle('active', t.dataset.tab === key));
  SIG_TABS.forEach((k) => $('tab-' + k).classList.toggle('hidden', k !== key));
  $('sig-save-group').classList.toggle('hidden', key === 'saved');
  if (key === 'saved') renderSavedSignatures();
}

function setupSignatureCanvas() {
  const canvas = $('sig-canvas');
  const ctx = canvas.getContext('2d');
  let drawing = false;
  const pos = (clientX, clientY) => {
    const r = canvas.getBoundingClientRect();
    return [
      ((clientX - r.left) / (r.width || 1)) * canvas.width,
      ((clientY - r.top) / (r.height || 1)) * canvas.height,
    ];
  };
  const start = (x, y) => {
    drawing = true;
    ctx.strokeStyle = SIG_PEN_COLOR;
    ctx.lineWidth = 2.5;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    const p = pos(x, y);
    ctx.moveTo(p[0], p[1]);
  };
  const move = (x, y) => {
    if (!drawing) return;
    const p = pos(x, y);
    ctx.lineTo(p[0], p[1]);
    ctx.stroke();
    sigHasDrawing = true;
  };
  const end = () => {
    drawing = false;
  };
  canvas.addEventListener('mousedown', (e) => {
    if (e.button === 0) start(e.clientX, e.clientY);
  });
  canvas.addEventListener('mousemove', (e) => move(e.clientX, e.clientY));
  canvas.addEventListener('mouseup', end);
  canvas.addEventListener('mouseleave', end);
  canvas.addEventListener('touchstart', (e) => {
    e.preventDefault();
    const t = e.touches[0];
    if (t) start(t.clientX, t.clientY);
  }, {passive: false});
  canvas.addEventListener('touchmove', (e) => {
    e.preventDefault();
    const t = e.touches[0];
    if (t) move(t.clientX, t.clientY);
  }, {passive: false});
  canvas.addEventListener('touchend', end);
  canvas.addEventListener('touchcancel', end);
  $('sig-clear').addEventListener('click', () => {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    sigHasDrawing = false;
  });
}

function sigStripDataUrl(url) {
  const s = String(url || '');
  const i = s.indexOf(',');
  return s.startsWith('data:') && i >= 0 ? s.slice(i + 1) : s;
}

function typedSignaturePng(name) {
  const c = document.createElement('canvas');
  c.width = 500;
  c.height = 100;
  const ctx = c.getContext('2d');
  ctx.fillStyle = SIG_PEN_COLOR;
  ctx.font = 'italic 36px "Brush Script MT", "Segoe Script", cursive';
  ctx.textBaseline = 'middle';
  ctx.fillText(name, 10, 50);
  return c.toDataURL('image/png');
}

// The image of the active tab (base64 without prefix), or null after a
// message.
function signatureImageOfActiveTab() {
  switch (sigActiveTab) {
    case 'saved':
      if (!sigSavedChoice) {
        showToast('Bitte eine Unterschrift auswählen', 'info');
        return null;
      }
      return sigSavedChoice;
    case 'draw':
      if (!sigHasDrawing) {
        showToast('Bitte zuerst unterschreiben', 'info');
        return null;
      }
      return sigStripDataUrl($('sig-canvas').toDataURL('image/png'));
    case 'type': {
      const name = $('sig-text').value.trim();
      if (!name) {
        showToast('Bitte Name eingeben', 'info');
        return null;
      }
      return sigStripDataUrl(typedSignaturePng(name));
    }
    case 'image':
      if (!sigPreviewData) {
        showToast('Bitte Bild auswählen', 'info');
        return null;
      }
      return sigStripDataUrl(sigPreviewData);
    default:
      return null;
  }
}

function closeSignatureModal() {
  const modal = $('sig-modal');
  if (!modal.classList.contains('hidden')) {
    modal.classList.add('hidden');
    modalClosed();
  }
  setSigImageData(null);
  sigSavedChoice = null;
}

function applySignatureDialog() {
  const imageData = signatureImageOfActiveTab();
  if (!imageData) return;
  if (sigActiveTab !== 'saved' && $('sig-save-check').checked) {
    const name = $('sig-save-name').value.trim();
    if (!name) {
      showToast('Bitte einen Namen für die Unterschrift eingeben', 'info');
      return;
    }
    const list = loadSavedSignatures();
    list.push({name, imageData});
    if (storeSavedSignatures(list)) {
      $('sig-save-check').checked = false;
      $('sig-save-name').value = '';
      showToast('Unterschrift „' + name + '" gespeichert', 'success');
    }
  }
  closeSignatureModal();
  setSigImageData(imageData);
  deactivateAllModes();
  setMode('place-sig');
  showToast(
      'Klicken Sie auf die Stelle im PDF, wo die Unterschrift platziert werden soll',
      'info');
  rebuildPageInteractions();
}

function openSignatureModal() {
  if (!state.loaded) return;
  const modal = $('sig-modal');
  if (!modal.classList.contains('hidden')) return;
  sigSavedChoice = null;
  showSigTab(sigActiveTab);
  modal.classList.remove('hidden');
  modalOpened();
}

function initSignatureDialog() {
  buildSignatureModal();
  setupSignatureCanvas();
  showSigTab('draw');
  document.querySelectorAll('#sig-modal .sig-tab')
      .forEach(
          (t) => t.addEventListener('click', () => showSigTab(t.dataset.tab)));
  $('sig-file').addEventListener('change', () => {
    const f = $('sig-file').files[0];
    const preview = $('sig-preview');
    if (!f) return;
    const reader = new FileReader();
    reader.onload = () => {
      sigPreviewData = String(reader.result);
      preview.src = sigPreviewData;
      preview.classList.remove('hidden');
    };
    reader.readAsDataURL(f);
  });
  $('sig-close').addEventListener('click', closeSignatureModal);
  $('sig-cancel').addEventListener('click', closeSignatureModal);
  $('sig-modal').addEventListener('click', (e) => {
    if (e.target === $('sig-modal')) closeSignatureModal();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('sig-modal').classList.contains('hidden')) {
      e.preventDefault();
      closeSignatureModal();
    }
  });
  $('sig-apply').addEventListener('click', applySignatureDialog);
  $('btn-sign').addEventListener('click', openSignatureModal);
}

// Width / height of a PNG or JPEG given as base64 (no data-URL prefix), read
// from its header; null when it is neither or cannot be read.
function signatureImageAspect(base64) {
  let bytes;
  try {
    // The header is near the start; a JPEG's frame header may follow its
    // metadata, so a generous prefix is decoded.
    const head = String(base64 || '').slice(0, 87380);
    const text = atob(head.slice(0, head.length - (head.length % 4)));
    bytes = Uint8Array.from(text, (c) => c.charCodeAt(0));
  } catch (e) {
    return null;
  }
  const be16 = (i) => (bytes[i] << 8) | bytes[i + 1];
  const be32 = (i) => ((bytes[i] << 24) >>> 0) + (bytes[i + 1] << 16) + (bytes[i + 2] << 8) + bytes[i + 3];
  let w = 0;
  let h = 0;
  if (bytes.length >= 24 && bytes[0] === 0x89 && bytes[1] === 0x50) {
    w = be32(16);
    h = be32(20);
  } else if (bytes.length >= 4 && bytes[0] === 0xff && bytes[1] === 0xd8) {
    for (let i = 2; i + 9 < bytes.length;) {
      if (bytes[i] !== 0xff) return null;
      const marker = bytes[i + 1];
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 &&
          marker !== 0xc8 && marker !== 0xcc) {
        h = be16(i + 5);
        w = be16(i + 7);
        break;
      }
      i += 2 + be16(i + 2);
    }
  }
  return w > 0 && h > 0 ? w / h : null;
}

// The signature box: at most SIG_BOX_W × SIG_BOX_H points, with the
// image's own proportions, so a drawing is never stretched.
const SIG_BOX_W = 150;
const SIG_BOX_H = 50;

function signatureBox(imageData) {
  const aspect = signatureImageAspect(imageData);
  if (!aspect) return {w: SIG_BOX_W, h: SIG_BOX_H};
  if (aspect >= SIG_BOX_W / SIG_BOX_H) return {w: SIG_BOX_W, h: SIG_BOX_W / aspect};
  return {w: SIG_BOX_H * aspect, h: SIG_BOX_H};
}

// Placing: a click on a page image sets the upper left corner.
function setupSigPlacementForPage(img, pageIndex, wrapper) {
  img.addEventListener('pointerdown', (e) => {
    if (state.mode !== 'place-sig' || e.button !== 0) return;
    e.preventDefault();
    const d = state.pageDimensions[pageIndex];
    const r = img.getBoundingClientRect();
    const imageData = state.sigImageData;
    if (!d || !(d.width_pt > 0) || !(r.width > 0) || !imageData) {
      setMode('view');
      setSigImageData(null);
      rebuildPageInteractions();
      return;
    }
    const x = ((e.clientX - r.left) / r.width) * d.width_pt;
    const yTop = ((e.clientY - r.top) / r.height) * d.height_pt;
    const box = signatureBox(imageData);
    guardNextViewerClick();
    addOverlay(
        {
          type: 'signature',
          pageIndex,
          pdfX: x,
          pdfY: d.height_pt - yTop - box.h,
          pdfW: box.w,
          pdfH: box.h,
          text: null,
          imageData,
        },
        true);
    setMode('view');
    setSigImageData(null);
    rebuildPageInteractions();
    showToast('Unterschrift platziert (Doppelklick zum Anwenden)', 'info');
    updateUI();
    refreshAnnotationList();
  });
}

// ---------------------------------------------------------------------------
// The annotation list
function annotationTypeInfo(type) {
  return ANNOTATION_TYPE_TABLE.find((t) => t.type === type) || null;
}

// The page sizes are fetched again at every rebuild of the view (and
// state.docAnnotations emptied with them): a reply that came across a
// rebuild may describe the document before the change.
function loadDocAnnotations() {
  if (!state.loaded || state.docAnnotations !== null) return Promise.resolve();
  if (docAnnotationsLoading) return docAnnotationsLoading;
  const view = state.pageDimensions;
  const loading = invoke('get_annotations_report')
                      .then((list) => (Array.isArray(list) ? list : []))
                      .catch((e) => {
                        console.warn('Dokument-Annotationen nicht ladbar:', e);
                        return [];
                      })
                      .then((list) => {
                        if (docAnnotationsLoading !== loading) return;
                        docAnnotationsLoading = null;
                        if (state.loaded && state.pageDimensions === view)
                          setDocAnnotations(list);
                      });
  docAnnotationsLoading = loading;
  return loading;
}

function buildAnnotationsSidebar() {
  const sb = $('annotations-sidebar');
  if (sb.querySelector('.annotations-sidebar-header')) return;
  const head = annoEl('div', 'annotations-sidebar-header');
  head.appendChild(annoEl('span', 'annotations-sidebar-title', 'Annotationen'));
  const report = annoButton(
      'btn-annotations-report', 'anno-head-btn', '📋',
      'Annotationen-Bericht anzeigen');
  const exp = annoButton(
      'btn-export-annotations', 'anno-head-btn', '⬇',
      'Annotationen als XFDF exportieren');
  const close = annoButton(
      'annotations-sidebar-close', 'anno-head-btn', '✕', 'Schließen');
  head.append(report, exp, close);
  const filterBar = annoEl('div', 'anno-filter-bar');
  const select = annoEl('select', 'anno-filter-type');
  select.id = 'anno-filter-type';
  const all = annoEl('option', null, 'Alle Typen');
  all.value = '';
  select.appendChild(all);
  ANNOTATION_TYPE_TABLE.forEach((t) => {
    const o = annoEl('option', null, t.label);
    o.value = t.type;
    select.appendChild(o);
  });
  select.addEventListener('change', updateAnnotationsSidebar);
  filterBar.appendChild(select);
  const list = annoEl('div', 'annotations-list');
  list.id = 'annotations-list';
  sb.append(head, filterBar, list);
  close.addEventListener('click', () => sb.classList.add('hidden'));
  report.addEventListener('click', showAnnotationsReport);
  exp.addEventListener('click', exportAnnotationsXfdf);
}

function updateAnnotationsSidebar() {
  buildAnnotationsSidebar();
  const list = $('annotations-list');
  list.innerHTML = '';
  if (state.loaded && state.docAnnotations === null) {
    loadDocAnnotations().then(() => {
      const sb = $('annotations-sidebar');
      if (state.loaded && !sb.classList.contains('hidden'))
        updateAnnotationsSidebar();
    });
  }
  const filter = $('anno-filter-type').value;
  const info = filter ? annotationTypeInfo(filter) : null;
  const overlays = state.overlays.filter((o) => !filter || o.type === filter);
  const stored = (state.docAnnotations || []).filter((a) => {
    if (!filter) return true;
    return !!(info && info.doc && a.annotation_type === info.doc);
  });
  if (overlays.length === 0 && stored.length === 0) {
    list.appendChild(annoEl(
        'div', 'annotations-empty',
        filter ? 'Keine Annotationen vom Typ „' + filter + '" vorhanden' :
                 'Keine Annotationen vorhanden'));
    return;
  }
  overlays.forEach((o) => {
    const t = annotationTypeInfo(o.type);
    const row = annoEl('div', 'annotation-item');
    row.dataset.overlayId = String(o.id);
    const label =
        (t ? t.label : String(o.type)) + (o.text ? ': ' + o.text : '');
    row.append(
        annoEl('span', 'annotation-icon', t ? t.icon : '●'),
        annoEl('span', 'annotation-label', label),
        annoEl('span', 'annotation-page', 'S.' + (o.pageIndex + 1)));
    row.addEventListener('click', () => {
      scrollToPage(o.pageIndex + 1);
      selectOverlay(o.id);
    });
    row.addEventListener('dblclick', () => showAnnotationPopup(o));
    list.appendChild(row);
  });
  if (stored.length) {
    list.appendChild(annoEl(
        'div', 'annotations-doc-header',
        'Im Dokument gespeichert (' + stored.length + ')'));
    stored.forEach((a) => {
      const row = annoEl('div', 'annotation-item annotation-item-doc');
      const text = a.text ? String(a.text) : '';
      const label = String(a.annotation_type) + (text ? ': ' + text : '');
      if (text) row.title = text;
      row.append(
          annoEl(
              'span', 'annotation-icon',
              DOC_ANNOTATION_ICONS[a.annotation_type] || '●'),
          annoEl('span', 'annotation-label', label),
          annoEl('span', 'annotation-page', 'S.' + (Number(a.page) + 1)));
      row.addEventListener('click', () => scrollToPage(Number(a.page) + 1));
      list.appendChild(row);
    });
  }
}

export function showAnnotationsSidebar() {
  $('annotations-sidebar').classList.remove('hidden');
  updateAnnotationsSidebar();
}

// ---------------------------------------------------------------------------
// The comment popup
function showAnnotationPopup(o) {
  const old = $('annotation-popup');
  if (old) old.remove();
  const pop = annoEl('div', 'annotation-popup');
  pop.id = 'annotation-popup';
  pop.appendChild(annoEl(
      'div', 'annotation-popup-title',
      (o.type || 'Annotation') + ' (Seite ' + (o.pageIndex + 1) + ')'));
  const area = annoEl('textarea', 'annotation-popup-text');
  area.placeholder = 'Kommentar hinzufügen…';
  area.value = o.text || '';
  const bar = annoEl('div', 'annotation-popup-buttons');
  const close = annoButton(null, 'btn-secondary', 'Schließen');
  const save = annoButton(null, 'btn-primary', 'Speichern');
  close.addEventListener('click', () => pop.remove());
  save.addEventListener('click', () => {
    o.text = area.value;
    markModified();
    const lab = o.element && o.element.querySelector('.overlay-label');
    if (lab) lab.textContent = o.text;
    pop.remove();
    updateAnnotationsSidebar();
    updateUI();
  });
  bar.append(close, save);
  pop.append(area, bar);
  document.body.appendChild(pop);
  area.focus();
}

// ---------------------------------------------------------------------------
// Report and XFDF export
function reportBaseName() {
  const tab = activeTab();
  const label = tab && tab.label ? String(tab.label) : '';
  const base = label.replace(/\.pdf$/i, '');
  return base || 'dokument';
}

function buildAnnotationsReportModal() {
  const modal = annoEl('div', 'modal hidden');
  modal.id = 'annotations-report-modal';
  const backdrop = annoEl('div', 'annotations-report-backdrop');
  backdrop.id = 'annotations-report-backdrop';
  const content = annoEl('div', 'modal-content annotations-report-dialog');
  const header = annoEl('div', 'modal-header');
  header.append(
      annoEl('h2', null, 'Annotationen-Bericht'),
      annoButton('annotations-report-close', 'modal-close', '✕', 'Schließen'));
  const body = annoEl('div', 'modal-body annotations-report-content');
  body.id = 'annotations-report-content';
  const footer = annoEl('div', 'modal-footer');
  footer.append(
      annoButton(
          'annotations-report-copy', 'btn-secondary',
          'In Zwischenablage kopieren'),
      annoButton(
          'annotations-report-save', 'btn-primary', 'Als Textdatei speichern'));
  content.append(header, body, footer);
  modal.append(backdrop, content);
  document.body.appendChild(modal);
  const hide = () => {
    if (!modal.classList.contains('hidden')) {
      modal.classList.add('hidden');
      modalClosed();
    }
  };
  $('annotations-report-close').addEventListener('click', hide);
  backdrop.addEventListener('click', hide);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !modal.classList.contains('hidden')) hide();
  });
  $('annotations-report-copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(annotationReportText);
      showToast('Bericht in Zwischenablage kopiert', 'success');
    } catch (e) {
      showToast('Kopieren fehlgeschlagen', 'error');
    }
  });
  $('annotations-report-save').addEventListener('click', saveAnnotationsReport);
}

function groupAnnotationsByPage(entries) {
  const pages = new Map();
  entries.forEach((a) => {
    const p = Number(a.page);
    if (!pages.has(p)) pages.set(p, []);
    pages.get(p).push(a);
  });
  return [...pages.keys()].sort((a, b) => a - b).map((p) => [p, pages.get(p)]);
}

function annotationsReportText(groups) {
  const lines = ['Annotationen-Bericht', '='.repeat(40), ''];
  groups.forEach(([page, list]) => {
    lines.push('Seite ' + (page + 1), '-'.repeat(20));
    list.forEach((a) => {
      lines.push(
          '  ' + a.annotation_type + (a.text ? ': ' + a.text : '') +
          ' (Position: ' + Math.round(a.x) + ', ' + Math.round(a.y) + ')');
    });
    lines.push('');
  });
  return lines.join('\n');
}

async function showAnnotationsReport() {
  if (!state.loaded) {
    showToast('Kein Dokument geöffnet', 'error');
    return;
  }
  let entries;
  try {
    entries = await invoke('get_annotations_report');
  } catch (e) {
    showToast('Bericht konnte nicht erstellt werden: ' + errorText(e), 'error');
    return;
  }
  entries = Array.isArray(entries) ? entries : [];
  const groups = groupAnnotationsByPage(entries);
  annotationReportText = annotationsReportText(groups);
  const content = $('annotations-report-content');
  content.innerHTML = '';
  if (entries.length === 0) {
    content.appendChild(
        annoEl('p', null, 'Keine Annotationen im Dokument gefunden.'));
  } else {
    const pending = state.overlays.length;
    content.appendChild(annoEl(
        'p', 'annotations-report-summary',
        entries.length + pending + ' Annotationen (' + entries.length +
            ' eingebettet, ' + pending + ' Overlays)'));
    groups.forEach(([page, list]) => {
      content.appendChild(annoEl('h3', null, 'Seite ' + (page + 1)));
      const table = annoEl('table', 'annotations-report-table');
      const head = annoEl('tr');
      ['Typ', 'Position', 'Text'].forEach(
          (h) => head.appendChild(annoEl('th', null, h)));
      table.appendChild(head);
      list.forEach((a) => {
        const tr = annoEl('tr');
        const pos = Math.round(a.x) + ', ' + Math.round(a.y) + ' (' +
            Math.round(a.width) + '×' + Math.round(a.height) + ')';
        tr.append(
            annoEl('td', null, String(a.annotation_type)),
            annoEl('td', null, pos),
            annoEl('td', null, a.text ? String(a.text).slice(0, 80) : '–'));
        table.appendChild(tr);
      });
      content.appendChild(table);
    });
  }
  const modal = $('annotations-report-modal');
  if (modal.classList.contains('hidden')) {
    modal.classList.remove('hidden');
    modalOpened();
  }
}

async function saveAnnotationsReport() {
  let path;
  try {
    path = await window.folvane.dialog.save({
      defaultPath: reportBaseName() + '-annotationen.txt',
      filters: [{name: 'Textdatei', extensions: ['txt']}],
    });
  } catch (e) {
    showToast('Speichern fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  if (!path) return;
  try {
    await invoke(
        'save_text_file', {path: String(path), content: annotationReportText});
    showToast('Bericht gespeichert', 'success');
  } catch (e) {
    showToast('Speichern fehlgeschlagen: ' + errorText(e), 'error');
  }
}

function xfdfBytesFromBase64(b64) {
  const bin = atob(String(b64 || ''));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

async function exportAnnotationsXfdf() {
  if (!state.loaded) {
    showToast('Kein Dokument geöffnet', 'error');
    return;
  }
  try {
    const b64 = await invoke('export_annotations');
    const blob = new Blob(
        [xfdfBytesFromBase64(b64)], {type: 'application/vnd.adobe.xfdf'});
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = reportBaseName() + '.xfdf';
    a.style.display = 'none';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
    showToast('Annotationen exportiert', 'success');
  } catch (e) {
    showToast('Export fehlgeschlagen: ' + errorText(e), 'error');
  }
}

// ---------------------------------------------------------------------------
// The drawing tools' properties
function buildAnnoPropsPanel() {
  const panel = annoEl('div', 'anno-props-panel hidden');
  panel.id = 'anno-props-panel';
  const row = (labelText, control) => {
    const r = annoEl('label', 'anno-props-row');
    r.append(annoEl('span', 'anno-props-label', labelText), control);
    return r;
  };
  const color = annoEl('input');
  color.id = 'anno-color';
  color.type = 'color';
  color.value = '#194093';
  const width = annoEl('select');
  width.id = 'anno-width';
  [1, 2, 3, 4, 6].forEach((w) => {
    const o = annoEl('option', null, w + ' px');
    o.value = String(w);
    if (w === 2) o.selected = true;
    width.appendChild(o);
  });
  const fill = annoEl('input');
  fill.id = 'anno-fill';
  fill.type = 'color';
  fill.value = '#ffffff';
  const fillOn = annoEl('input');
  fillOn.id = 'anno-fill-enabled';
  fillOn.type = 'checkbox';
  fillOn.title = 'Füllung aktivieren';
  fillOn.setAttribute('aria-label', 'Füllung aktivieren');
  const fillBox = annoEl('span', 'anno-fill-box');
  fillBox.append(fillOn, fill);
  const opacity = annoEl('input');
  opacity.id = 'anno-opacity';
  opacity.type = 'range';
  opacity.min = '10';
  opacity.max = '100';
  opacity.value = '100';
  panel.append(
      row('Farbe', color), row('Stärke', width), row('Füllung', fillBox),
      row('Transparenz', opacity));
  document.body.appendChild(panel);
  [color, width, fill, fillOn, opacity].forEach((c) => {
    c.addEventListener('input', syncAnnoProps);
    c.addEventListener('change', syncAnnoProps);
  });
}

function syncAnnoProps() {
  const w = parseInt($('anno-width').value, 10);
  const op = Number($('anno-opacity').value) / 100;
  setAnnotationStyle(
      $('anno-color').value, Number.isFinite(w) ? w : 2,
      $('anno-fill-enabled').checked ? $('anno-fill').value : null,
      Number.isFinite(op) ? Math.min(1, Math.max(0.1, op)) : 1);
}

// The panel sits at the top right over the page view, below the tool bar and
// the tabs (one or two rows high by the window's width).
function showAnnoPropsPanel() {
  const panel = $('anno-props-panel');
  const area = $('main-area');
  if (area)
    panel.style.top = Math.round(area.getBoundingClientRect().top + 12) + 'px';
  panel.classList.remove('hidden');
}

function hideAnnoPropsPanel() {
  const p = $('anno-props-panel');
  if (p) p.classList.add('hidden');
}

export function initAnnotations() {
  on('page-tool-binding', (img, pageIndex, wrapper, mode) => {
    if (mode === 'place-sig') setupSigPlacementForPage(img, pageIndex, wrapper);
  });
  on('drawing-props-requested',
     (show) => (show ? showAnnoPropsPanel() : hideAnnoPropsPanel()));
  on('annotations-changed', () => {
    const sb = $('annotations-sidebar');
    if (sb && !sb.classList.contains('hidden')) updateAnnotationsSidebar();
  });
  initSignatureDialog();
  buildAnnotationsSidebar();
  buildAnnotationsReportModal();
  buildAnnoPropsPanel();
  // The note button opens the list as soon as there is something to show; a
  // double click toggles it.
  $('btn-annotate').addEventListener('click', () => {
    if (state.overlays.length > 0 ||
        (state.docAnnotations && state.docAnnotations.length))
      showAnnotationsSidebar();
  });
  $('btn-annotate').addEventListener('dblclick', () => {
    const sb = $('annotations-sidebar');
    if (sb.classList.contains('hidden'))
      showAnnotationsSidebar();
    else
      sb.classList.add('hidden');
  });
}
