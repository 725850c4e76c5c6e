// Folvane – the handwritten signature: the signature pad (drawn, typed or
// an image; signatures stored under a name) and placing it on a page as a
// pending mark.

import {on} from './events.js';
import {setMode, setSigImageData, state} from './state.js';
import {
  $, STORAGE_KEYS, errorText, modalClosed, modalOpened, newButton,
  newElement, showToast, storageGet, storageSet,
} from './core.js';
import {updateUI} from './shell.js';
import {deactivateAllModes, rebuildPageInteractions} from './modes.js';
import {
  addOverlay, guardNextViewerClick, overlayImageMime, refreshAnnotationList,
} from './overlays.js';

const SIG_STORAGE_KEY = STORAGE_KEYS.savedSignatures;
const SIG_PEN_COLOR = '#21264E';
const SIG_TABS = ['saved', 'draw', 'type', 'image'];

let sigActiveTab = 'draw';
let sigSavedChoice = null;
let sigHasDrawing = false;
let sigPreviewData = null;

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
    const card = newElement('div', 'sig-saved-card');
    const img = newElement('img', 'sig-saved-img');
    img.alt = s.name;
    img.draggable = false;
    img.src =
        'data:' + overlayImageMime(s.imageData) + ';base64,' + s.imageData;
    const name = newElement('span', 'sig-saved-name', s.name);
    const del = newButton(null, 'sig-saved-delete', '✕', 'Löschen');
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
  const modal = newElement('div', 'modal hidden');
  modal.id = 'sig-modal';
  const content = newElement('div', 'modal-content sig-modal-content');
  const header = newElement('div', 'modal-header');
  const close = newButton('sig-close', 'modal-close', '✕', 'Schließen');
  header.append(newElement('h2', null, 'Unterschrift erstellen'), close);
  const tabs = newElement('div', 'sig-tabs');
  [['saved', 'Gespeichert'], ['draw', 'Zeichnen'], ['type', 'Schreiben'],
   ['image', 'Bild']]
      .forEach(([key, label]) => {
        const t = newButton(null, 'sig-tab', label);
        t.dataset.tab = key;
        tabs.appendChild(t);
      });
  const body = newElement('div', 'modal-body');

  const saved = newElement('div', 'sig-panel');
  saved.id = 'tab-saved';
  const savedList = newElement('div', 'sig-saved-list');
  savedList.id = 'sig-saved-list';
  const savedEmpty = newElement(
      'p', 'sig-saved-empty', 'Keine gespeicherten Unterschriften vorhanden.');
  savedEmpty.id = 'sig-saved-empty';
  saved.append(savedList, savedEmpty);

  const draw = newElement('div', 'sig-panel');
  draw.id = 'tab-draw';
  const canvas = newElement('canvas', 'sig-canvas');
  canvas.id = 'sig-canvas';
  canvas.width = 500;
  canvas.height = 200;
  const clear = newButton('sig-clear', 'btn-secondary sig-clear', 'Löschen');
  draw.append(canvas, clear);

  const type = newElement('div', 'sig-panel');
  type.id = 'tab-type';
  const text = newElement('input', 'sig-text');
  text.id = 'sig-text';
  text.type = 'text';
  text.placeholder = 'Name eingeben…';
  text.autocomplete = 'off';
  type.appendChild(text);

  const image = newElement('div', 'sig-panel');
  image.id = 'tab-image';
  const file = newElement('input', 'sig-file');
  file.id = 'sig-file';
  file.type = 'file';
  file.accept = 'image/png,image/jpeg,image/webp';
  const preview = newElement('img', 'sig-preview hidden');
  preview.id = 'sig-preview';
  preview.alt = 'Vorschau';
  image.append(file, preview);

  const group = newElement('div', 'sig-save-group');
  group.id = 'sig-save-group';
  const check = newElement('input');
  check.id = 'sig-save-check';
  check.type = 'checkbox';
  const label = newElement('label', 'sig-save-label');
  label.htmlFor = 'sig-save-check';
  label.textContent = 'Speichern als:';
  const name = newElement('input', 'sig-save-name');
  name.id = 'sig-save-name';
  name.type = 'text';
  name.placeholder = 'Name…';
  name.autocomplete = 'off';
  group.append(check, label, name);

  body.append(tabs, saved, draw, type, image, group);
  const footer = newElement('div', 'modal-footer');
  const apply = newButton('sig-apply', 'btn-primary', 'Platzieren');
  apply.dataset.enterAction = '';
  footer.append(newButton('sig-cancel', 'btn-secondary', 'Abbrechen'), apply);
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

export function initSignaturePad() {
  on('page-tool-binding', (img, pageIndex, wrapper, mode) => {
    if (mode === 'place-sig') setupSigPlacementForPage(img, pageIndex, wrapper);
  });
  initSignatureDialog();
}
