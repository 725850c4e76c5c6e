// Folvane – the annotation list with its type filter, report and XFDF
// export, the drawing tools' properties and the comment popup.

import {on} from './events.js';
import {
  activeTab, markModified, setAnnotationStyle, setDocAnnotations, state,
} from './state.js';
import {
  $, errorText, invoke, modalClosed, modalOpened, newButton, newElement,
  showToast,
} from './core.js';
import {updateUI} from './shell.js';
import {scrollToPage} from './viewer.js';
import {selectOverlay} from './overlays.js';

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

let docAnnotationsLoading = null;
let annotationReportText = '';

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
  const head = newElement('div', 'annotations-sidebar-header');
  head.appendChild(
      newElement('span', 'annotations-sidebar-title', 'Annotationen'));
  const report = newButton(
      'btn-annotations-report', 'anno-head-btn', '📋',
      'Annotationen-Bericht anzeigen');
  const exp = newButton(
      'btn-export-annotations', 'anno-head-btn', '⬇',
      'Annotationen als XFDF exportieren');
  const close = newButton(
      'annotations-sidebar-close', 'anno-head-btn', '✕', 'Schließen');
  head.append(report, exp, close);
  const filterBar = newElement('div', 'anno-filter-bar');
  const select = newElement('select', 'anno-filter-type');
  select.id = 'anno-filter-type';
  const all = newElement('option', null, 'Alle Typen');
  all.value = '';
  select.appendChild(all);
  ANNOTATION_TYPE_TABLE.forEach((t) => {
    const o = newElement('option', null, t.label);
    o.value = t.type;
    select.appendChild(o);
  });
  select.addEventListener('change', updateAnnotationsSidebar);
  filterBar.appendChild(select);
  const list = newElement('div', 'annotations-list');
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
    list.appendChild(newElement(
        'div', 'annotations-empty',
        filter ? 'Keine Annotationen vom Typ „' + filter + '" vorhanden' :
                 'Keine Annotationen vorhanden'));
    return;
  }
  overlays.forEach((o) => {
    const t = annotationTypeInfo(o.type);
    const row = newElement('div', 'annotation-item');
    row.dataset.overlayId = String(o.id);
    const label =
        (t ? t.label : String(o.type)) + (o.text ? ': ' + o.text : '');
    row.append(
        newElement('span', 'annotation-icon', t ? t.icon : '●'),
        newElement('span', 'annotation-label', label),
        newElement('span', 'annotation-page', 'S.' + (o.pageIndex + 1)));
    row.addEventListener('click', () => {
      scrollToPage(o.pageIndex + 1);
      selectOverlay(o.id);
    });
    row.addEventListener('dblclick', () => showAnnotationPopup(o));
    list.appendChild(row);
  });
  if (stored.length) {
    list.appendChild(newElement(
        'div', 'annotations-doc-header',
        'Im Dokument gespeichert (' + stored.length + ')'));
    stored.forEach((a) => {
      const row = newElement('div', 'annotation-item annotation-item-doc');
      const text = a.text ? String(a.text) : '';
      const label = String(a.annotation_type) + (text ? ': ' + text : '');
      if (text) row.title = text;
      row.append(
          newElement(
              'span', 'annotation-icon',
              DOC_ANNOTATION_ICONS[a.annotation_type] || '●'),
          newElement('span', 'annotation-label', label),
          newElement('span', 'annotation-page', 'S.' + (Number(a.page) + 1)));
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
  const pop = newElement('div', 'annotation-popup');
  pop.id = 'annotation-popup';
  pop.appendChild(newElement(
      'div', 'annotation-popup-title',
      (o.type || 'Annotation') + ' (Seite ' + (o.pageIndex + 1) + ')'));
  const area = newElement('textarea', 'annotation-popup-text');
  area.placeholder = 'Kommentar hinzufügen…';
  area.value = o.text || '';
  const bar = newElement('div', 'annotation-popup-buttons');
  const close = newButton(null, 'btn-secondary', 'Schließen');
  const save = newButton(null, 'btn-primary', 'Speichern');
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
  const modal = newElement('div', 'modal hidden');
  modal.id = 'annotations-report-modal';
  const backdrop = newElement('div', 'annotations-report-backdrop');
  backdrop.id = 'annotations-report-backdrop';
  const content = newElement('div', 'modal-content annotations-report-dialog');
  const header = newElement('div', 'modal-header');
  header.append(
      newElement('h2', null, 'Annotationen-Bericht'),
      newButton(
          'annotations-report-close', 'modal-close', '✕', 'Schließen'));
  const body = newElement('div', 'modal-body annotations-report-content');
  body.id = 'annotations-report-content';
  const footer = newElement('div', 'modal-footer');
  footer.append(
      newButton(
          'annotations-report-copy', 'btn-secondary',
          'In Zwischenablage kopieren'),
      newButton(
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
        newElement('p', null, 'Keine Annotationen im Dokument gefunden.'));
  } else {
    const pending = state.overlays.length;
    content.appendChild(newElement(
        'p', 'annotations-report-summary',
        entries.length + pending + ' Annotationen (' + entries.length +
            ' eingebettet, ' + pending + ' Overlays)'));
    groups.forEach(([page, list]) => {
      content.appendChild(newElement('h3', null, 'Seite ' + (page + 1)));
      const table = newElement('table', 'annotations-report-table');
      const head = newElement('tr');
      ['Typ', 'Position', 'Text'].forEach(
          (h) => head.appendChild(newElement('th', null, h)));
      table.appendChild(head);
      list.forEach((a) => {
        const tr = newElement('tr');
        const pos = Math.round(a.x) + ', ' + Math.round(a.y) + ' (' +
            Math.round(a.width) + '×' + Math.round(a.height) + ')';
        tr.append(
            newElement('td', null, String(a.annotation_type)),
            newElement('td', null, pos),
            newElement(
                'td', null, a.text ? String(a.text).slice(0, 80) : '–'));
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
  const panel = newElement('div', 'anno-props-panel hidden');
  panel.id = 'anno-props-panel';
  const row = (labelText, control) => {
    const r = newElement('label', 'anno-props-row');
    r.append(newElement('span', 'anno-props-label', labelText), control);
    return r;
  };
  const color = newElement('input');
  color.id = 'anno-color';
  color.type = 'color';
  color.value = '#194093';
  const width = newElement('select');
  width.id = 'anno-width';
  [1, 2, 3, 4, 6].forEach((w) => {
    const o = newElement('option', null, w + ' px');
    o.value = String(w);
    if (w === 2) o.selected = true;
    width.appendChild(o);
  });
  const fill = newElement('input');
  fill.id = 'anno-fill';
  fill.type = 'color';
  fill.value = '#ffffff';
  const fillOn = newElement('input');
  fillOn.id = 'anno-fill-enabled';
  fillOn.type = 'checkbox';
  fillOn.title = 'Füllung aktivieren';
  fillOn.setAttribute('aria-label', 'Füllung aktivieren');
  const fillBox = newElement('span', 'anno-fill-box');
  fillBox.append(fillOn, fill);
  const opacity = newElement('input');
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
  on('drawing-props-requested',
     (show) => (show ? showAnnoPropsPanel() : hideAnnoPropsPanel()));
  on('annotations-changed', () => {
    const sb = $('annotations-sidebar');
    if (sb && !sb.classList.contains('hidden')) updateAnnotationsSidebar();
  });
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
