// Folvane – forms: input elements over the form fields of the rendered
// pages, the font size per text field for flattening, the flattening itself
// and making new fields by a click on the page. Every input goes to the
// backend at once; the font sizes stay in the page (state.formFontSizes)
// until flattening.

import {on} from './events.js';
import {
  markModified, setFlattened, setFormFontSize, setMode, setPageCount, state,
} from './state.js';
import {
  $, errorText, invoke, showConfirmModal, showPromptModal, showToast,
} from './core.js';
import {fitIntoWindow, updateUI} from './shell.js';
import {fullReload, pageSizeOf, rerenderPage, wrapperFor} from './viewer.js';
import {deactivateAllModes, rebuildPageInteractions} from './modes.js';

const FORM_FONT_SIZES = [6, 7, 8, 9, 10, 11, 12, 14, 16, 18, 20, 24];
const NEW_FORM_FIELD_SIZE = {
  text: {width: 160, height: 24},
  checkbox: {width: 16, height: 16},
};

// Per page the number of its newest load: the reply of an older one (the
// page was rendered again meanwhile) makes no elements any more.
const formLoadTokens = new Map();
let formPlacementBusy = false;
// The field chosen in the creation dialog, waiting for its place.
let pendingFormField = null;

// The shown text of a value or name. Only a missing value (JSON null) is
// empty: a value like "Nullpunkt" or "undefined value" is a real entry of
// the user and stays.
function formDisplayText(value) {
  if (value === null || value === undefined) return '';
  return String(value).trim();
}

// The name the backend looks the field up by: byte for byte as in the
// document, so not shortened – a shortened name would hit no field, and the
// input would be lost without a word.
function formCommandName(field) {
  return field.name === null || field.name === undefined ? '' :
                                                           String(field.name);
}

function formFontKey(pageIndex, annotationIndex) {
  return pageIndex + '-' + annotationIndex;
}

// ---------------------------------------------------------------------------
// Size menus. An open menu closes all others, those of the pending marks
// too (class font-size-choice, only hidden there).
function closeAllSizeMenus() {
  document.querySelectorAll('[data-size-menu]').forEach((m) => m.remove());
  document.querySelectorAll('.font-size-choice')
      .forEach((m) => m.classList.add('hidden'));
  document.querySelectorAll('.form-widget.size-menu-open')
      .forEach((w) => w.classList.remove('size-menu-open'));
}

function openFormSizeMenu(button, input, key) {
  const wasOpen = button._sizeMenu && button._sizeMenu.isConnected &&
      !button._sizeMenu.classList.contains('hidden');
  closeAllSizeMenus();
  if (wasOpen) return;
  const menu = document.createElement('div');
  menu.className = 'form-size-menu font-size-choice';
  menu.dataset.sizeMenu = 'form';
  const current = state.formFontSizes[key];
  const choices = [null].concat(FORM_FONT_SIZES);
  choices.forEach((size) => {
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'form-size-item';
    item.textContent = size === null ? 'Auto' : String(size);
    const isCurrent = size === null ? current === undefined : current === size;
    if (isCurrent) item.classList.add('current');
    item.addEventListener('mousedown', (e) => e.preventDefault());
    item.addEventListener('click', (e) => {
      e.stopPropagation();
      if (size === null) {
        setFormFontSize(key, null);
        input.style.fontSize = '';
      } else {
        setFormFontSize(key, size);
        input.style.fontSize = size + 'px';
      }
      closeAllSizeMenus();
    });
    menu.appendChild(item);
  });
  button.parentElement.appendChild(menu);
  button.parentElement.classList.add('size-menu-open');
  button._sizeMenu = menu;
  fitIntoWindow(menu);
}

// ---------------------------------------------------------------------------
// The elements of a page
function removeFormWidgetsOf(wrapper) {
  wrapper.querySelectorAll('.form-widget').forEach((el) => el.remove());
}

function clearFormOverlays() {
  closeAllSizeMenus();
  document.querySelectorAll('#page-container .form-widget')
      .forEach((el) => el.remove());
  formLoadTokens.clear();
}

function placeFormWidget(box, field, img, scale) {
  const left = field.x * scale.x + img.offsetLeft;
  const top =
      (field.page_height - field.y - field.height) * scale.y + img.offsetTop;
  box.style.left = left + 'px';
  box.style.top = top + 'px';
  box.style.width = field.width * scale.x + 'px';
  box.style.height = field.height * scale.y + 'px';
}

function formScale(img, fields) {
  const first = fields[0];
  const iw = img.clientWidth || img.width;
  const ih = img.clientHeight || img.height;
  if (!(first.page_width > 0) || !(first.page_height > 0)) return null;
  return {x: iw / first.page_width, y: ih / first.page_height};
}

function markFormModified() {
  markModified();
  updateUI();
}

// A read-only field is shown, never edited: the control is read-only (a
// text) or disabled (a choice), and says why in its tooltip. True when the
// field is read-only.
function markReadOnly(control, field) {
  if (field.read_only !== true) return false;
  if (control.tagName === 'INPUT' && control.type === 'text')
    control.readOnly = true;
  else
    control.disabled = true;
  control.classList.add('form-readonly');
  control.title = (control.title ? control.title + ' ' : '') +
      '(schreibgeschützt)';
  return true;
}

function buildTextWidget(box, field, pageIndex) {
  const name = formDisplayText(field.name);
  const input = document.createElement('input');
  input.type = 'text';
  input.className = 'form-field-overlay form-text';
  input.value = formDisplayText(field.value);
  input.placeholder = name;
  input.title = name;
  const key = formFontKey(pageIndex, field.annotation_index);
  if (state.formFontSizes[key] !== undefined)
    input.style.fontSize = state.formFontSizes[key] + 'px';
  if (markReadOnly(input, field)) {
    box.appendChild(input);
    return;
  }
  // The field's maximum length counts characters (code points), as the
  // backend does; the input's own maxlength would count UTF-16 units.
  const max = Number.isInteger(field.max_length) && field.max_length > 0 ?
      field.max_length :
      0;
  if (max) {
    input.dataset.maxLength = String(max);
    input.addEventListener('input', () => {
      const chars = Array.from(input.value);
      if (chars.length > max) input.value = chars.slice(0, max).join('');
    });
  }
  input.addEventListener('change', async () => {
    try {
      await invoke('fill_form_field', {
        pageIndex,
        fieldName: formCommandName(field),
        value: input.value,
      });
      markFormModified();
    } catch (e) {
      showToast('Fehler beim Ausfüllen: ' + errorText(e), 'error');
    }
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') input.blur();
  });
  const sizeBtn = document.createElement('button');
  sizeBtn.type = 'button';
  sizeBtn.className = 'form-size-btn';
  sizeBtn.textContent = 'Aa';
  sizeBtn.title = 'Schriftgröße wählen';
  sizeBtn.addEventListener('mousedown', (e) => e.preventDefault());
  sizeBtn.addEventListener('click', (e) => {
    e.stopPropagation();
    openFormSizeMenu(sizeBtn, input, key);
  });
  box.append(input, sizeBtn);
}

function buildCheckWidget(box, field, pageIndex, radio) {
  const name = formDisplayText(field.name);
  const input = document.createElement('input');
  input.type = radio ? 'radio' : 'checkbox';
  input.className =
      'form-field-overlay ' + (radio ? 'form-radio' : 'form-checkbox');
  input.checked = field.checked === true;
  input.title = name;
  input.dataset.fieldName = formCommandName(field);
  if (radio) input.name = 'radio-' + pageIndex + '-' + name;
  if (markReadOnly(input, field)) {
    box.appendChild(input);
    return;
  }
  input.addEventListener('change', async () => {
    try {
      await invoke('toggle_form_checkbox', {
        pageIndex,
        fieldName: formCommandName(field),
        checked: input.checked,
        annotationIndex: field.annotation_index,
      });
      markFormModified();
      if (radio && input.checked) {
        const wrapper = box.parentElement;
        if (wrapper) {
          wrapper.querySelectorAll('input.form-radio').forEach((other) => {
            if (other !== input &&
                other.dataset.fieldName === input.dataset.fieldName)
              other.checked = false;
          });
        }
      }
    } catch (e) {
      showToast('Fehler beim Umschalten: ' + errorText(e), 'error');
    }
  });
  box.appendChild(input);
}

function buildChoiceWidget(box, field, pageIndex, list, heightPx) {
  const name = formDisplayText(field.name);
  const select = document.createElement('select');
  select.className =
      'form-field-overlay ' + (list ? 'form-listbox' : 'form-combobox');
  select.title = name;
  const current = formDisplayText(field.value);
  if (list) {
    select.size = Math.max(2, Math.floor(heightPx / 18));
  } else {
    const empty = document.createElement('option');
    empty.value = '';
    empty.textContent = '— Auswählen —';
    select.appendChild(empty);
  }
  (Array.isArray(field.options) ? field.options : []).forEach((label) => {
    const opt = document.createElement('option');
    opt.value = String(label);
    opt.textContent = String(label);
    if (current !== '' && String(label) === current) opt.selected = true;
    select.appendChild(opt);
  });
  if (!list && current === '') select.value = '';
  if (markReadOnly(select, field)) {
    box.appendChild(select);
    return;
  }
  select.addEventListener('change', async () => {
    try {
      await invoke('fill_form_field', {
        pageIndex,
        fieldName: formCommandName(field),
        value: select.value,
      });
      markFormModified();
    } catch (e) {
      showToast('Fehler beim Ausfüllen: ' + errorText(e), 'error');
    }
  });
  box.appendChild(select);
}

async function loadFormFieldsForPage(pageIndex, wrapper) {
  if (state.mode !== 'form' || !state.loaded || !wrapper) return;
  removeFormWidgetsOf(wrapper);
  const token = (formLoadTokens.get(pageIndex) || 0) + 1;
  formLoadTokens.set(pageIndex, token);
  let fields;
  try {
    fields = await invoke('get_form_fields', {pageIndex});
  } catch (e) {
    return;
  }
  if (formLoadTokens.get(pageIndex) !== token || state.mode !== 'form' ||
      !wrapper.isConnected)
    return;
  if (!Array.isArray(fields) || fields.length === 0) return;
  const img = wrapper.querySelector('img.rendered-page');
  if (!img || !(img.clientWidth || img.width) ||
      !(img.clientHeight || img.height))
    return;
  const scale = formScale(img, fields);
  if (!scale) return;
  removeFormWidgetsOf(wrapper);
  fields.forEach((field) => {
    const type = String(field.field_type || '');
    let kind = null;
    if (type.includes('Text'))
      kind = 'text';
    else if (type.includes('Checkbox'))
      kind = 'checkbox';
    else if (type.includes('RadioButton'))
      kind = 'radio';
    else if (type.includes('ComboBox'))
      kind = 'combo';
    else if (type.includes('ListBox'))
      kind = 'list';
    if (!kind) return;
    const box = document.createElement('div');
    box.className = 'form-widget form-widget-' + kind;
    box._formField = field;
    box.dataset.annotationIndex = String(field.annotation_index);
    placeFormWidget(box, field, img, scale);
    box.addEventListener('mousedown', (e) => e.stopPropagation());
    box.addEventListener('click', (e) => e.stopPropagation());
    if (kind === 'text')
      buildTextWidget(box, field, pageIndex);
    else if (kind === 'checkbox' || kind === 'radio')
      buildCheckWidget(box, field, pageIndex, kind === 'radio');
    else
      buildChoiceWidget(
          box, field, pageIndex, kind === 'list', field.height * scale.y);
    wrapper.appendChild(box);
  });
}

// After the window's size changed: the elements follow the newly scaled page
// image; their inputs stay.
export function repositionFormFields() {
  if (state.mode !== 'form') return;
  document.querySelectorAll('#page-container .page-wrapper').forEach((w) => {
    const boxes = w.querySelectorAll('.form-widget');
    if (!boxes.length) return;
    const img = w.querySelector('img.rendered-page');
    if (!img) return;
    const fields = Array.from(boxes).map((b) => b._formField);
    const scale = formScale(img, fields);
    if (!scale) return;
    boxes.forEach((b) => placeFormWidget(b, b._formField, img, scale));
  });
}

// ---------------------------------------------------------------------------
// The mode
// A crosshair over the pages while a new field waits for its place.
function syncFormCreateCursor() {
  const pc = $('page-container');
  if (pc) pc.classList.toggle('form-create-mode', state.mode === 'form-create');
}

// Leaves every mode through the tool switches and resets this area.
function leaveAllModes() {
  deactivateAllModes();
  setMode('view');
  pendingFormField = null;
  syncFormCreateCursor();
  $('btn-form').classList.remove('active');
  clearFormOverlays();
}

function renderedVisiblePages() {
  return Array.from(state.visiblePages)
      .filter((i) => state.renderedPages.has(i))
      .sort((a, b) => a - b);
}

export async function toggleFormMode() {
  if (!state.loaded || state.flattened) return;
  if (state.mode === 'form') {
    leaveAllModes();
    // The page images show the values just entered only once rendered again.
    for (const idx of renderedVisiblePages()) await rerenderPage(idx);
    return;
  }
  leaveAllModes();
  setMode('form');
  $('btn-form').classList.add('active');
  for (const idx of renderedVisiblePages()) {
    if (state.mode !== 'form') break;
    const w = wrapperFor(idx);
    if (w) await loadFormFieldsForPage(idx, w);
  }
}

async function flattenFormFields() {
  if (!state.loaded || state.flattened) return;
  const ok = await showConfirmModal(
      'Formularwerte werden permanent in das PDF eingebrannt. Formularfelder sind danach nicht mehr bearbeitbar. Fortfahren?');
  if (!ok) return;
  let count;
  try {
    count =
        await invoke('flatten_form_fields', {fontSizes: state.formFontSizes});
  } catch (e) {
    showToast('Fehler beim Einbrennen: ' + errorText(e), 'error');
    return;
  }
  setPageCount(Number(count) || state.pageCount);
  markModified();
  if (state.mode === 'form') leaveAllModes();
  await fullReload();
  setFlattened(true);
  updateUI();
  showToast('Formularwerte eingebrannt', 'success');
}

// ---------------------------------------------------------------------------
// A new field
export async function startFormFieldCreation() {
  if (!state.loaded) return;
  const title = 'Formularfeld erstellen';
  const choice = await showPromptModal(
      'Feldart wählen:\n\n1 = Textfeld\n2 = Checkbox\n\nNummer eingeben:',
      title);
  if (choice === null || choice.trim() === '') return;
  const kind = choice.trim() === '2' ? 'checkbox' : 'text';
  const name =
      await showPromptModal('Feldname (eindeutig, z. B. „nachname"):', title);
  if (name === null || name.trim() === '') return;
  if (!state.loaded) return;
  leaveAllModes();
  pendingFormField = {kind, name: name.trim()};
  setMode('form-create');
  syncFormCreateCursor();
  rebuildPageInteractions();
  showToast('Auf die Seite klicken, um das Feld zu platzieren', 'info', 4000);
}

async function placePendingFormField(e, img, pageIndex) {
  const pending = pendingFormField;
  if (state.mode !== 'form-create' || !pending || formPlacementBusy) return;
  e.preventDefault();
  e.stopPropagation();
  const rect = img.getBoundingClientRect();
  if (!(rect.width > 0) || !(rect.height > 0)) return;
  const d = pageSizeOf(pageIndex);
  const size = NEW_FORM_FIELD_SIZE[pending.kind] || NEW_FORM_FIELD_SIZE.text;
  const px = ((e.clientX - rect.left) * d.width_pt) / rect.width;
  const fromTop = ((e.clientY - rect.top) * d.height_pt) / rect.height;
  formPlacementBusy = true;
  try {
    await invoke('create_form_field', {
      pageIndex,
      kind: pending.kind,
      name: pending.name,
      x: px,
      y: d.height_pt - fromTop - size.height,
      width: size.width,
      height: size.height,
    });
  } catch (err) {
    showToast('Feld erstellen fehlgeschlagen: ' + errorText(err), 'error');
    return;
  } finally {
    formPlacementBusy = false;
  }
  markModified();
  pendingFormField = null;
  setMode('view');
  syncFormCreateCursor();
  rebuildPageInteractions();
  showToast('Formularfeld „' + pending.name + '" erstellt', 'success');
  updateUI();
  await fullReload();
}

// Binding through the mode table: a click on the page image places the
// waiting field; in another mode the binding comes loose.
function setupFormFieldPlacementForPage(img, pageIndex, wrapper) {
  if (!img || img._formPlacement) return;
  const handler = (e) => {
    if (state.mode !== 'form-create') {
      img.removeEventListener('click', handler);
      img._formPlacement = null;
      return;
    }
    placePendingFormField(e, img, pageIndex);
  };
  img._formPlacement = handler;
  img.addEventListener('click', handler);
  img.style.cursor = 'crosshair';
}

export function initForms() {
  on('page-rendered', loadFormFieldsForPage);
  on('form-mode-entered', () => {
    state.renderedPages.forEach((idx) => {
      const w = wrapperFor(idx);
      if (w) loadFormFieldsForPage(idx, w);
    });
  });
  on('page-tool-binding', (img, pageIndex, wrapper, mode) => {
    if (mode === 'form-create')
      setupFormFieldPlacementForPage(img, pageIndex, wrapper);
  });
  // The focused widget hands a changed value over as it loses the focus
  // (its change handler sends it at once).
  on('typed-values-commit-requested', () => {
    const el = document.activeElement;
    if (!el || !el.classList.contains('form-field-overlay')) return false;
    el.blur();
    return true;
  });
  on('modes-deactivated', clearFormOverlays);
  on('form-widgets-hide-requested', clearFormOverlays);
  $('btn-form').addEventListener('click', toggleFormMode);
  $('btn-flatten-form').addEventListener('click', flattenFormFields);
  document.addEventListener('click', (e) => {
    if (e.target.closest &&
        e.target.closest('[data-size-menu], .font-size-choice'))
      return;
    closeAllSizeMenus();
  });
  // Escape leaves the placing mode (the shell resets the mode).
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') setTimeout(syncFormCreateCursor, 0);
  });
}
