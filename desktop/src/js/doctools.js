// Folvane – tools for the whole document: text recognition with language
// packages and the text layer, PDF/A export, comparison with another file
// and attachments. Names and error texts from the backend and the document
// are shown as plain text.

import {listenBackend, on} from './events.js';
import {
  activeTab, markModified, openGeneration, resetTextLayoutCache, state,
} from './state.js';
import {
  $, documentWorkSettled, errorText, fileNameOf, folderOf, formatBytes, invoke,
  showConfirmModal, showToast,
} from './core.js';
import {updateUI} from './shell.js';
import {ensurePdfExtension} from './lifecycle.js';
import {parsePageRange} from './printing.js';
import {
  closeToolDialog, dialogPath, dismissOnBackdrop, openToolDialog,
} from './settings.js';
import {closeSignatureValidation, updateSecurityIcon} from './security.js';

// ---------------------------------------------------------------------------
// Text recognition
// A run counts as running until its reply is there – even when the dialog
// was closed meanwhile: the backend works on, and a second run beside it
// would compute twice and mix two progresses.
let ocrRunning = false;
export let lastOcrPages = [];
let lastOcrDocument = 0;  // openGeneration of the results' document
export let ocrUnlisten = null;

// Sets the recognised pages shown by the result panel (the test interface
// puts results there as an engine would give them).
export function setLastOcrPages(pages) {
  lastOcrPages = pages;
}
// Every subscription gets a number; if the backend answers only after it
// was ended, the listener is removed again at once.
let ocrSubscription = 0;
let ocrLanguagesLoading = null;

// Text the backend gives instead of a recognition result.
const OCR_FAILURE_NOTE = /^\[OCR fehlgeschlagen:/;

function endOcrSubscription() {
  ocrSubscription++;
  if (ocrUnlisten) {
    const un = ocrUnlisten;
    ocrUnlisten = null;
    try {
      un();
    } catch (e) {
      /* already unsubscribed */
    }
  }
}

function onOcrProgress(p) {
  const bar = $('ocr-progress-bar');
  const total = Number(p && p.total) || 0;
  const done = Number(p && p.done) || 0;
  bar.max = Math.max(1, total);
  bar.value = done;
  $('ocr-progress-label').textContent = done + ' / ' + total;
}

async function subscribeOcrProgress() {
  endOcrSubscription();
  const token = ocrSubscription;
  try {
    const un = await listenBackend('ocr-progress', (p) => {
      if (token === ocrSubscription) onOcrProgress(p);
    });
    if (token === ocrSubscription)
      ocrUnlisten = un;
    else
      un();
  } catch (e) {
    /* go on without progress */
  }
}

function addLanguageOption(code, name) {
  const sel = $('ocr-lang');
  if ([...sel.options].some((o) => o.value === code)) return;
  const opt = document.createElement('option');
  opt.value = code;
  opt.textContent = name;
  sel.appendChild(opt);
}

function loadOcrLanguages() {
  if (ocrLanguagesLoading) return ocrLanguagesLoading;
  ocrLanguagesLoading = (async () => {
    let list = null;
    try {
      list = await invoke('get_ocr_languages');
    } catch (e) {
      list = null;
    }
    const sel = $('ocr-lang');
    if (!Array.isArray(list) || list.length === 0) list = [['deu', 'Deutsch']];
    list.forEach((pair) => {
      if (Array.isArray(pair) && pair.length >= 2)
        addLanguageOption(String(pair[0]), String(pair[1]));
    });
    if ([...sel.options].some((o) => o.value === 'deu')) sel.value = 'deu';
  })();
  return ocrLanguagesLoading;
}

function resetOcrProgress() {
  $('ocr-progress-wrap').classList.add('hidden');
  $('ocr-progress-bar').value = 0;
  $('ocr-progress-bar').max = 1;
  $('ocr-progress-label').textContent = '';
}

function openOcrModal() {
  if (!state.loaded) return;
  if ($('ocr-lang').options.length === 0) loadOcrLanguages();
  // During a run the dialog stays as it is: progress visible, "Erkennen"
  // disabled.
  if (!ocrRunning) {
    $('ocr-pages').value = '';
    $('ocr-scan-only').checked = false;
    $('ocr-deskew').checked = true;
    resetOcrProgress();
    $('ocr-start').disabled = false;
    $('ocr-start').textContent = 'Erkennen';
  }
  openToolDialog($('ocr-modal'), closeOcrModal);
}

function closeOcrModal() {
  closeToolDialog($('ocr-modal'));
}

function ocrPagesToRead() {
  const text = $('ocr-pages').value.trim();
  if (text === '') return Array.from({length: state.pageCount}, (_, i) => i);
  return parsePageRange(text, state.pageCount).map((n) => n - 1);
}

async function startOcrRun() {
  if (!state.loaded || ocrRunning) return;
  const pages = ocrPagesToRead();
  if (pages.length === 0) {
    showToast('Ungültiger Seitenbereich', 'error');
    return;
  }
  const lang = $('ocr-lang').value || 'deu';
  ocrRunning = true;
  const documentGen = openGeneration;
  const btn = $('ocr-start');
  btn.disabled = true;
  btn.textContent = 'Läuft…';
  // A language without its data cannot be recognised at all: that is the
  // first thing to say, before any page is read.
  const missing = await missingOcrLanguage(lang);
  if (missing) {
    ocrRunning = false;
    btn.disabled = false;
    btn.textContent = 'Erkennen';
    showToast(
        'Sprachpaket „' + missing + '“ ist nicht installiert – bitte zuerst ' +
            'über „+ Sprachen“ herunterladen. Hinweis: Dieses Programm ' +
            'enthält keine Texterkennung.',
        'error', 8000);
    return;
  }
  $('ocr-progress-wrap').classList.remove('hidden');
  $('ocr-progress-bar').max = pages.length;
  $('ocr-progress-bar').value = 0;
  $('ocr-progress-label').textContent = '0 / ' + pages.length;
  try {
    await subscribeOcrProgress();
    const r = await invoke('run_ocr', {
      pages,
      lang,
      scanOnly: $('ocr-scan-only').checked,
      deskew: $('ocr-deskew').checked,
    });
    const entries = Array.isArray(r && r.pages) ? r.pages : [];
    const failed = entries.filter((e) => OCR_FAILURE_NOTE.test(ocrEntryText(e)));
    if (entries.length > 0 && failed.length === entries.length) {
      // Nothing was recognised: the notes are one reason repeated for every
      // page, not text. Say it once.
      lastOcrPages = [];
      lastOcrDocument = documentGen;
      closeOcrModal();
      showToast(
          'Texterkennung fehlgeschlagen (' + entries.length + ' von ' +
              entries.length + ' Seiten): ' + ocrFailureReason(failed[0]),
          'error', 8000);
      return;
    }
    lastOcrPages = entries;
    lastOcrDocument = documentGen;
    $('ocr-result-embed').disabled = lastOcrPages.length === 0;
    renderOcrResults();
    // Characters of recognised text only; a failure note is not text.
    const chars = entries.filter((e) => !failed.includes(e))
                      .reduce((sum, e) => sum + (Number(e.char_count) || 0), 0);
    const summary = chars + ' Zeichen erkannt (' + (r.scan_pages_count || 0) +
        ' Scan-Seite(n))';
    if (failed.length > 0)
      showToast(
          summary + ' – ' + failed.length + ' Seite(n) fehlgeschlagen: ' +
              ocrFailureReason(failed[0]),
          'warn', 8000);
    else
      showToast(summary, 'success');
    closeOcrModal();
    $('ocr-result-panel').classList.remove('hidden');
  } catch (e) {
    const err = errorText(e);
    if (/not available|FeatureNotAvailable|nicht verfügbar/.test(err))
      showToast(
          'OCR ist nicht verfügbar — Tesseract ist nicht installiert oder das OCR-Modul wurde nicht eingebunden.',
          'error');
    else
      showToast('OCR fehlgeschlagen: ' + err, 'error');
  } finally {
    ocrRunning = false;
    btn.disabled = false;
    btn.textContent = 'Erkennen';
    endOcrSubscription();
  }
}

function ocrEntryText(entry) {
  return String((entry && entry.text) || '').trim();
}

// "[OCR fehlgeschlagen: reason]" → "reason".
function ocrFailureReason(entry) {
  const m = /^\[OCR fehlgeschlagen:\s*([\s\S]*?)\]?$/.exec(ocrEntryText(entry));
  const reason = m && m[1] ? m[1] : ocrEntryText(entry);
  // The backend's reason names the missing feature; the user is told what
  // it means.
  return /^Feature nicht verfügbar: ocr$/.test(reason) ?
      reason + '. Dieses Programm enthält keine Texterkennung.' :
      reason;
}

// The display name of `lang` when its data is known not to be installed;
// null when it is installed or the status cannot be read (the run then says
// what went wrong itself).
async function missingOcrLanguage(lang) {
  let status;
  try {
    status = await invoke('list_ocr_language_status');
  } catch (e) {
    return null;
  }
  const hit = (Array.isArray(status) ? status : []).find((l) => l && l.code === lang);
  if (!hit || hit.installed) return null;
  return String(hit.name || lang);
}

export function renderOcrResults() {
  const box = $('ocr-result-pages');
  box.textContent = '';
  if (lastOcrPages.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'side-panel-empty';
    empty.textContent = 'Kein Text erkannt.';
    box.appendChild(empty);
    return;
  }
  lastOcrPages.forEach((entry, i) => {
    if (i > 0) box.appendChild(document.createElement('hr'));
    const h = document.createElement('div');
    h.className = 'ocr-result-heading';
    h.textContent =
        'Seite ' + (Number(entry.page) + 1) + (entry.was_scan ? ' [Scan]' : '');
    const t = document.createElement('div');
    t.className = 'ocr-result-text';
    t.textContent = entry.text ? String(entry.text) : '(kein Text erkannt)';
    box.append(h, t);
  });
}

function closeOcrResults() {
  $('ocr-result-panel').classList.add('hidden');
}

async function copyOcrResults() {
  const text = $('ocr-result-pages').innerText || '';
  if (text.trim() === '') return;
  try {
    await navigator.clipboard.writeText(text);
    showToast('Text kopiert', 'success');
  } catch (e) {
    showToast('Kopieren fehlgeschlagen', 'error');
  }
}

async function embedOcrText() {
  if (!state.loaded || lastOcrPages.length === 0) return;
  // The backend's notes on a failed recognition are no text of the page: as
  // a text layer they would appear as page content in search and copying.
  const pages = lastOcrDocument === openGeneration ?
      lastOcrPages
          .filter((e) => {
            const t = String(e.text || '').trim();
            return t !== '' && !OCR_FAILURE_NOTE.test(t);
          })
          .map((e) => ({page_index: Number(e.page), text: String(e.text)})) :
      [];
  if (pages.length === 0) {
    showToast('Kein Text zum Einbetten vorhanden', 'info');
    return;
  }
  const btn = $('ocr-result-embed');
  btn.disabled = true;
  btn.textContent = 'Einbetten…';
  try {
    await invoke('apply_ocr_text_layer', {pages});
    markModified();
    resetTextLayoutCache();
    updateUI();
    showToast(
        'Textlayer erfolgreich eingebettet — Dokument ist jetzt durchsuchbar',
        'success');
    closeOcrResults();
    lastOcrPages = [];
  } catch (e) {
    showToast('Einbetten fehlgeschlagen: ' + errorText(e), 'error');
  } finally {
    btn.textContent = 'Einbetten';
    btn.disabled = false;
  }
}

// Language packages
const TESSDATA_WARN_BYTES = 104857600;

function toggleOcrLanguageManager() {
  const mgr = $('ocr-lang-manager');
  const show = mgr.classList.contains('hidden');
  mgr.classList.toggle('hidden', !show);
  if (show) refreshOcrLanguageList();
}

async function refreshOcrLanguageList() {
  const list = $('ocr-lang-list');
  list.textContent = 'Lade Sprachstatus…';
  let status;
  try {
    status = await invoke('list_ocr_language_status');
  } catch (e) {
    list.textContent = '';
    const err = document.createElement('div');
    err.className = 'text-error';
    err.textContent = 'Fehler: ' + errorText(e);
    list.appendChild(err);
    return;
  }
  let total = null;
  try {
    total = Number(await invoke('get_tessdata_total_size'));
  } catch (e) {
    total = null;
  }
  list.textContent = '';
  if (total !== null && Number.isFinite(total)) {
    const sum = document.createElement('div');
    const over = total > TESSDATA_WARN_BYTES;
    sum.className = 'ocr-lang-total' + (over ? ' over' : '');
    sum.textContent = 'Gesamt: ' + (total / 1048576).toFixed(1) + ' MB' +
        (over ? ' ⚠️ Über 100 MB' : '');
    list.appendChild(sum);
  }
  (Array.isArray(status) ? status : []).forEach((lang) => {
    const row = document.createElement('div');
    row.className = 'ocr-lang-row';
    row.dataset.code = String(lang.code);
    const mark = document.createElement('span');
    mark.textContent = lang.installed ? '✅' : '⬜';
    const name = document.createElement('span');
    name.className = 'ocr-lang-name';
    name.textContent = String(lang.name || '');
    const code = document.createElement('span');
    code.className = 'ocr-lang-code';
    code.textContent = String(lang.code || '');
    const btn = document.createElement('button');
    if (lang.installed) {
      btn.className = 'btn-secondary btn-danger';
      btn.textContent = 'Löschen';
      btn.addEventListener('click', () => deleteOcrLanguage(lang, btn));
    } else {
      btn.className = 'btn-secondary';
      btn.textContent = 'Herunterladen';
      btn.addEventListener('click', () => downloadOcrLanguage(lang, btn));
    }
    row.append(mark, name, code, btn);
    list.appendChild(row);
  });
}

async function downloadOcrLanguage(lang, btn) {
  btn.disabled = true;
  btn.textContent = 'Lade…';
  const code = String(lang.code);
  try {
    const msg = await invoke('download_ocr_language', {lang: code});
    showToast(String(msg), 'success');
    if (![...$('ocr-lang').options].some((o) => o.value === code)) {
      let name = String(lang.name || code);
      try {
        const fresh = await invoke('list_ocr_language_status');
        const hit = (fresh || []).find((l) => l.code === code);
        if (hit && hit.name) name = String(hit.name);
      } catch (e) {
        /* the known name will do */
      }
      addLanguageOption(code, name);
    }
    refreshOcrLanguageList();
  } catch (e) {
    showToast('Download fehlgeschlagen: ' + errorText(e), 'error');
    btn.disabled = false;
    btn.textContent = 'Herunterladen';
  }
}

async function deleteOcrLanguage(lang, btn) {
  btn.disabled = true;
  btn.textContent = 'Lösche…';
  const code = String(lang.code);
  try {
    const msg = await invoke('delete_ocr_language', {lang: code});
    showToast(String(msg), 'success');
    const opt = [...$('ocr-lang').options].find((o) => o.value === code);
    if (opt) opt.remove();
    refreshOcrLanguageList();
  } catch (e) {
    showToast('Löschen fehlgeschlagen: ' + errorText(e), 'error');
    btn.disabled = false;
    btn.textContent = 'Löschen';
  }
}

// ---------------------------------------------------------------------------
// PDF/A-Export
function proposedPath(tab, name) {
  const folder = tab && tab.path ? folderOf(tab.path) : '';
  return folder ? folder + '/' + name : name;
}

// The PDF/A copy is written anew: no signature of the document would be
// valid in it, so the export removes them (their fields stay, unsigned). A
// signed document asks first, as a save that breaks a signature does; a
// failed check asks too.
async function confirmPdfaSignatures() {
  let count = 0;
  try {
    await documentWorkSettled();
    count = await invoke('check_copy_signatures');
  } catch (e) {
    return showConfirmModal(
        'Ob das Dokument Signaturen enthält, ließ sich nicht prüfen (' +
            errorText(e) + '). In der PDF/A-Kopie wäre keine davon gültig. ' +
            'Trotzdem exportieren?',
        'Signaturen nicht geprüft', 'Trotzdem exportieren');
  }
  if (!count) return true;
  const what = count === 1 ? 'eine Signatur' : count + ' Signaturen';
  return showConfirmModal(
      'Das Dokument enthält ' + what + '. Die PDF/A-Kopie wird neu ' +
          'geschrieben; ' +
          (count === 1 ?
               'die Signatur wäre darin nicht gültig und wird entfernt, ' +
                   'das Signaturfeld bleibt leer.' :
               'die Signaturen wären darin nicht gültig und werden ' +
                   'entfernt, die Signaturfelder bleiben leer.') +
          ' Trotzdem exportieren?',
      'Signatur wird ungültig', 'Trotzdem exportieren');
}

export async function exportAsPdfa() {
  if (!state.loaded) return;
  const ok = await showConfirmModal(
      'Das Dokument wird mit PDF/A-2b-Kennung (XMP) und sRGB-Farbprofil exportiert.\n\n' +
          'Schriften werden eingebettet, Anmerkungen erhalten ein Erscheinungsbild, JavaScript, Startaktionen und Anhänge, die kein PDF/A sind, werden entfernt. Lässt sich das Dokument nicht konform machen, wird der Export mit Begründung abgebrochen. Verschlüsselte PDFs müssen zuerst entsperrt werden.\n\n' +
          'Fortfahren?',
      'Als PDF/A exportieren (experimentell)');
  if (!ok) return;
  if (!(await confirmPdfaSignatures())) return;
  const tab = activeTab();
  const base =
      String((tab && tab.label) || 'dokument.pdf').replace(/\.pdf$/i, '');
  let path;
  try {
    path = dialogPath(await window.folvane.dialog.save({
      defaultPath: proposedPath(tab, base + '_pdfa.pdf'),
      filters: [{name: 'PDF', extensions: ['pdf']}],
    }));
  } catch (e) {
    showToast('PDF/A-Export fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  if (!path) return;
  path = ensurePdfExtension(path);
  try {
    await invoke('export_pdfa', {outputPath: path});
    showToast('PDF/A exportiert: ' + fileNameOf(path), 'success');
  } catch (e) {
    showToast('PDF/A-Export fehlgeschlagen: ' + errorText(e), 'error');
  }
}

// ---------------------------------------------------------------------------
// Comparison
const COMPARE_LABELS = {
  'identisch': 'identisch',
  'geändert': 'geändert',
  'nur-a': 'fehlt in Vergleichsdatei',
  'nur-b': 'nur in Vergleichsdatei',
};
let compareGeneration = 0;
let comparePreviewGeneration = 0;

export async function openCompareModal() {
  if (!state.loaded) return;
  let path;
  try {
    path = dialogPath(await window.folvane.dialog.open({
      multiple: false,
      title: 'Vergleichsdatei wählen',
      filters: [{name: 'PDF', extensions: ['pdf']}],
    }));
  } catch (e) {
    showToast('Dateiauswahl fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  if (!path) return;
  const gen = ++compareGeneration;
  comparePreviewGeneration++;
  const list = $('compare-pages');
  const preview = $('compare-preview');
  $('compare-title').textContent =
      'PDF-Vergleich mit „' + fileNameOf(path) + '"';
  list.textContent = 'Vergleiche…';
  preview.textContent = '';
  openToolDialog($('compare-modal'), closeCompareModal);
  let rows;
  try {
    rows = await invoke('compare_with_file', {path});
  } catch (e) {
    if (gen !== compareGeneration) return;
    list.textContent = 'Vergleich fehlgeschlagen: ' + errorText(e);
    return;
  }
  if (gen !== compareGeneration) return;
  rows = Array.isArray(rows) ? rows : [];
  list.textContent = '';
  const differing = rows.filter((r) => r.status !== 'identisch');
  const summary = document.createElement('div');
  summary.className = 'compare-summary';
  summary.textContent = differing.length === 0 ?
      'Kein inhaltlicher Unterschied gefunden (' + rows.length + ' Seiten).' :
      differing.length + ' von ' + rows.length + ' Seiten weichen ab.';
  list.appendChild(summary);
  let firstDiff = null;
  rows.forEach((r) => {
    const row = document.createElement('div');
    const same = r.status === 'identisch';
    row.className =
        'compare-page-row ' + (same ? 'compare-same' : 'compare-diff');
    const label =
        Object.prototype.hasOwnProperty.call(COMPARE_LABELS, r.status) ?
        COMPARE_LABELS[r.status] :
        String(r.status);
    row.textContent = 'Seite ' + (Number(r.page) + 1) + ' — ' + label +
        (r.status === 'geändert' ?
             ' (+' + r.lines_added + ' / −' + r.lines_removed + ' Zeilen)' :
             '');
    row.addEventListener(
        'click', () => showComparePage(path, Number(r.page), row));
    list.appendChild(row);
    if (!same && !firstDiff) firstDiff = row;
  });
  if (firstDiff) firstDiff.click();
}

async function showComparePage(path, pageIndex, row) {
  const gen = ++comparePreviewGeneration;
  document.querySelectorAll('#compare-pages .compare-page-row.active')
      .forEach((r) => r.classList.remove('active'));
  row.classList.add('active');
  const preview = $('compare-preview');
  preview.textContent = '';
  try {
    const b64 =
        await invoke('render_compare_page', {path, pageIndex, width: 1000});
    if (gen !== comparePreviewGeneration) return;
    const img = document.createElement('img');
    img.className = 'compare-image';
    img.alt = 'Seite ' + (pageIndex + 1);
    img.src = 'data:image/png;base64,' + b64;
    preview.appendChild(img);
  } catch (e) {
    if (gen !== comparePreviewGeneration) return;
    showToast('Diff-Ansicht fehlgeschlagen: ' + errorText(e), 'error');
  }
}

function closeCompareModal() {
  compareGeneration++;
  comparePreviewGeneration++;
  closeToolDialog($('compare-modal'));
}

// ---------------------------------------------------------------------------
// Attachments
let attachmentsGeneration = 0;

export function openAttachmentsModal() {
  if (!state.loaded) return;
  openToolDialog($('attachments-modal'), closeAttachmentsModal);
  refreshAttachmentsList();
}

function closeAttachmentsModal() {
  attachmentsGeneration++;
  closeToolDialog($('attachments-modal'));
}

async function refreshAttachmentsList() {
  const gen = ++attachmentsGeneration;
  const list = $('attachments-list');
  let items;
  try {
    items = await invoke('list_attachments');
  } catch (e) {
    if (gen !== attachmentsGeneration) return;
    list.textContent = 'Anhänge konnten nicht gelesen werden: ' + errorText(e);
    return;
  }
  if (gen !== attachmentsGeneration) return;
  list.textContent = '';
  items = Array.isArray(items) ? items : [];
  if (items.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'side-panel-empty';
    empty.textContent = 'Dieses Dokument enthält keine Anhänge.';
    list.appendChild(empty);
    return;
  }
  items.forEach((a) => {
    const row = document.createElement('div');
    row.className = 'attachment-row';
    const name = document.createElement('span');
    name.className = 'attachment-name';
    name.textContent = String(a.name || '');
    name.title = String(a.name || '');
    const size = document.createElement('span');
    size.className = 'attachment-size';
    size.textContent = formatBytes(a.size);
    const save = document.createElement('button');
    save.className = 'btn-secondary attachment-save';
    save.textContent = 'Speichern';
    save.addEventListener('click', () => saveAttachment(a));
    const remove = document.createElement('button');
    remove.className = 'btn-secondary btn-danger attachment-remove';
    remove.textContent = 'Entfernen';
    remove.addEventListener('click', () => removeAttachment(a));
    row.append(name, size, save, remove);
    list.appendChild(row);
  });
}

async function saveAttachment(a) {
  const name = String(a.name || 'anhang');
  let path;
  try {
    path = dialogPath(await window.folvane.dialog.save({
      defaultPath: proposedPath(activeTab(), fileNameOf(name) || 'anhang'),
    }));
  } catch (e) {
    showToast('Speichern fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  if (!path) return;
  try {
    await invoke('save_attachment', {index: a.index, outputPath: path});
    showToast('Anhang gespeichert: ' + name, 'success');
  } catch (e) {
    showToast('Speichern fehlgeschlagen: ' + errorText(e), 'error');
  }
}

async function removeAttachment(a) {
  const ok = await showConfirmModal(
      'Anhang „' + String(a.name || '') + '" aus dem Dokument entfernen?',
      'Anhang entfernen');
  if (!ok) return;
  try {
    await invoke('remove_attachment', {index: a.index});
    markModified();
    updateUI();
    showToast('Anhang entfernt', 'success');
  } catch (e) {
    showToast('Entfernen fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  refreshAttachmentsList();
}

async function addAttachment() {
  if (!state.loaded) return;
  let path;
  try {
    path = dialogPath(await window.folvane.dialog.open(
        {multiple: false, title: 'Datei anhängen'}));
  } catch (e) {
    showToast('Anhängen fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  if (!path) return;
  try {
    await invoke('add_attachment', {filePath: path});
    markModified();
    updateUI();
    showToast('Datei angehängt', 'success');
  } catch (e) {
    showToast('Anhängen fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  refreshAttachmentsList();
}

// Another document: results that belong to the previous one go away.
function closeDocumentPanels() {
  closeOcrResults();
  lastOcrPages = [];
  closeSignatureValidation();
  updateSecurityIcon(false);
  // The redaction check report speaks of the previous document's pages.
  const report = $('redaction-report');
  if (report) report.classList.add('hidden');
}

export function initDocToolsArea() {
  const ocr = $('ocr-modal');
  dismissOnBackdrop(ocr);
  $('btn-ocr').addEventListener('click', openOcrModal);
  $('ocr-close').addEventListener('click', closeOcrModal);
  $('ocr-cancel').addEventListener('click', closeOcrModal);
  $('ocr-start').addEventListener('click', startOcrRun);
  $('ocr-manage-langs').addEventListener('click', toggleOcrLanguageManager);
  $('ocr-result-close').addEventListener('click', closeOcrResults);
  $('ocr-result-copy').addEventListener('click', copyOcrResults);
  $('ocr-result-embed').addEventListener('click', embedOcrText);

  dismissOnBackdrop($('compare-modal'));
  $('compare-close').addEventListener('click', closeCompareModal);

  dismissOnBackdrop($('attachments-modal'));
  $('attachments-close').addEventListener('click', closeAttachmentsModal);
  $('attachments-add').addEventListener('click', addAttachment);

  on('document-switched', closeDocumentPanels);
}
