// Folvane – printing: the print dialog (which pages, a preview of the
// first ones) and the one print job at a time, which the shell carries out
// through the system's print dialog.

import {state} from './state.js';
import {
  $, errorText, invoke, modalClosed, modalOpened, showToast,
} from './core.js';
import {updateUI} from './shell.js';

const PRINT_PREVIEW_MAX = 20;
let printModalBusy = false;

// A page selection as text, pages from 1: "1-3, 5". Parts are split at
// commas, each trimmed. A part with "-" is a range of its first two pieces
// (each the whole number at the start of the piece) and is taken only as a
// whole; any other part is a page number, taken within 1..maxPage. The
// result is ascending, without duplicates.
export function parsePageRange(input, maxPage) {
  const pages = new Set();
  String(input || '').split(',').map((s) => s.trim()).forEach((part) => {
    if (part.indexOf('-') >= 0) {
      const pieces = part.split('-');
      const a = parseInt(pieces[0], 10);
      const b = parseInt(pieces[1], 10);
      if (!Number.isNaN(a) && !Number.isNaN(b) && a >= 1 && b <= maxPage &&
          a <= b)
        for (let n = a; n <= b; n++) pages.add(n);
      return;
    }
    const n = parseInt(part, 10);
    if (n >= 1 && n <= maxPage) pages.add(n);
  });
  return Array.from(pages).sort((x, y) => x - y);
}

// A page selection as text, checked whole: the grammar the backend's merge
// selections follow (page numbers from 1 and ranges "a-b", separated by
// commas; a number is digits with an optional "+"). Any part that does not
// parse, or names a page the document lacks, refuses the whole entry:
// {error} with the German reason naming that part. Otherwise {pages}: the
// distinct pages, ascending. A blank text selects nothing and is refused
// too.
export function parsePageSelection(input, maxPage) {
  const text = String(input || '');
  if (text.trim() === '') return {error: 'Keine Seiten angegeben'};
  const number = (piece) => /^\+?[0-9]+$/.test(piece) ? Number(piece) : null;
  const pages = new Set();
  for (const raw of text.split(',')) {
    const part = raw.trim();
    if (part.includes('-')) {
      const pieces = part.split('-');
      if (pieces.length !== 2) return {error: 'Ungültiger Bereich: ' + part};
      const [sa, sb] = pieces.map((p) => p.trim());
      const a = number(sa);
      if (a === null) return {error: 'Ungültige Seitennummer: ' + sa};
      const b = number(sb);
      if (b === null) return {error: 'Ungültige Seitennummer: ' + sb};
      if (a === 0 || b === 0 || a > maxPage || b > maxPage)
        return {
          error: 'Seitenbereich ' + sa + '-' + sb +
              ' außerhalb des Dokuments (' + maxPage + ' Seiten)'
        };
      if (b < a)
        return {
          error: 'Startseite (' + sa + ') muss <= Endseite (' + sb + ') sein'
        };
      for (let n = a; n <= b; n++) pages.add(n);
      continue;
    }
    const n = number(part);
    if (n === null) return {error: 'Ungültige Seitennummer: ' + part};
    if (n === 0 || n > maxPage)
      return {
        error: 'Seite ' + part + ' außerhalb des Dokuments (' + maxPage +
            ' Seiten)'
      };
    pages.add(n);
  }
  return {pages: Array.from(pages).sort((x, y) => x - y)};
}

function selectedPrintRange() {
  const r = document.querySelector('input[name="print-range"]:checked');
  return r ? r.value : 'all';
}

function updatePrintRangeInput() {
  const input = $('print-range-input');
  const custom = selectedPrintRange() === 'custom';
  input.disabled = !custom;
  input.value = '';
  if (custom) input.focus();
}

// The dialog works while its preview still loads; a preview that comes
// after the dialog closed (or opened anew) is not shown.
let printPreviewGeneration = 0;

async function loadPrintPreview(preview) {
  const generation = ++printPreviewGeneration;
  preview.textContent = 'Vorschau wird geladen…';
  const count = Math.min(PRINT_PREVIEW_MAX, state.pageCount);
  const requests = [];
  for (let i = 0; i < count; i++)
    requests.push(invoke('render_page', {pageIndex: i, width: 120}));
  try {
    const replies = await Promise.all(requests);
    if (generation !== printPreviewGeneration) return;
    preview.innerHTML = '';
    replies.forEach((r, i) => {
      const img = document.createElement('img');
      img.className = 'print-preview-img';
      img.src = 'data:image/png;base64,' + r.png_base64;
      img.title = 'Seite ' + (i + 1);
      preview.appendChild(img);
    });
    if (state.pageCount > PRINT_PREVIEW_MAX) {
      const more = document.createElement('div');
      more.className = 'print-preview-more';
      more.textContent =
          '… und ' + (state.pageCount - PRINT_PREVIEW_MAX) + ' weitere Seiten';
      preview.appendChild(more);
    }
  } catch (e) {
    if (generation === printPreviewGeneration)
      preview.textContent = 'Vorschau konnte nicht geladen werden.';
  }
}

async function openPrintModal() {
  if (!state.loaded || printModalBusy) return;
  if (printJob) {
    showToast('Es läuft bereits ein Druckauftrag', 'warn');
    return;
  }
  printModalBusy = true;
  const modal = $('print-modal');
  document.querySelector('input[name="print-range"][value="all"]').checked =
      true;
  $('print-current-label').textContent =
      'Aktuelle Seite (' + state.currentPage + ')';
  const input = $('print-range-input');
  input.value = '';
  input.disabled = true;
  modal.classList.remove('hidden');
  modalOpened();
  const radios = modal.querySelectorAll('input[name="print-range"]');
  radios.forEach((r) => r.addEventListener('change', updatePrintRangeInput));
  // The focus goes into the dialog: the arrow keys choose the range.
  radios[0].focus();
  // Keys typed at once (Strg+P, then Enter) are not lost to the preview.
  loadPrintPreview($('print-preview'));

  const pages = await new Promise((resolve) => {
    const okBtn = modal.querySelector('.print-ok-btn');
    const cancels = [
      modal.querySelector('.print-cancel-btn'),
      modal.querySelector('.print-cancel-x')
    ];
    const cleanup = () => {
      okBtn.removeEventListener('click', onOk);
      cancels.forEach((b) => b.removeEventListener('click', onCancel));
      modal.removeEventListener('click', onBackdrop);
      document.removeEventListener('keydown', onKey, true);
    };
    const onOk = () => {
      const choice = selectedPrintRange();
      let list;
      if (choice === 'current')
        list = [state.currentPage];
      else if (choice === 'custom')
        list = parsePageRange(input.value, state.pageCount);
      else
        list = Array.from({length: state.pageCount}, (_, i) => i + 1);
      if (list.length === 0) {
        showToast('Ungültiger Seitenbereich', 'error');
        return;
      }
      cleanup();
      resolve(list.map((n) => n - 1));
    };
    const onCancel = () => {
      cleanup();
      resolve(null);
    };
    const onBackdrop = (e) => {
      if (e.target === modal) onCancel();
    };
    const onKey = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      onCancel();
    };
    okBtn.addEventListener('click', onOk);
    cancels.forEach((b) => b.addEventListener('click', onCancel));
    modal.addEventListener('click', onBackdrop);
    document.addEventListener('keydown', onKey, true);
  });
  radios.forEach((r) => r.removeEventListener('change', updatePrintRangeInput));
  printPreviewGeneration++;
  modal.classList.add('hidden');
  modalClosed();
  printModalBusy = false;
  if (pages) await executePrint(pages);
}

// The running print job (at most one). The shell prints a copy of the
// document as it was at the job through the system's print dialog; the
// engine renders the pages at the printer's resolution.
let printJob = null;

export async function executePrint(pageIndices) {
  if (printJob) {
    showToast('Es läuft bereits ein Druckauftrag', 'warn');
    return;
  }
  const job = {};
  printJob = job;
  updateUI();
  showToast('Druck-Dialog wird geöffnet…');
  const active = state.tabs.find((t) => t.id === state.activeTabId);
  try {
    const printed = await window.folvane.print(
        pageIndices, {title: active ? active.label : ''});
    if (printed) {
      showToast(
          pageIndices.length === 1 ? '1 Seite gedruckt' :
                                     pageIndices.length + ' Seiten gedruckt',
          'success');
    } else {
      showToast('Drucken abgebrochen', 'info');
    }
  } catch (e) {
    const text = errorText(e);
    showToast(
        text.startsWith('Drucken fehlgeschlagen') ?
            text :
            'Drucken fehlgeschlagen: ' + text,
        'error');
  } finally {
    if (printJob === job) printJob = null;
    updateUI();
  }
}

export function initPrinting() {
  $('btn-print').addEventListener('click', openPrintModal);
}
