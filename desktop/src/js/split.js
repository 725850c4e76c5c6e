// Folvane – splitting: every page on its own, page ranges into one file,
// groups of N pages or one file per top-level bookmark.

import {
  holdBackgroundWork, openGeneration, releaseBackgroundWork, state,
} from './state.js';
import {$, errorText, fileNameOf, invoke, showToast} from './core.js';
import {ensurePdfExtension} from './lifecycle.js';
import {parsePageSelection} from './printing.js';
import {
  endWorkProgress, hideAreaDialog, setWorkProgress, showAreaDialog,
  startWorkProgress, wireAreaDialog,
} from './merge.js';

async function chooseFolder(title) {
  try {
    const chosen = await window.folvane.dialog.open({directory: true, title});
    const dir = Array.isArray(chosen) ? chosen[0] : chosen;
    return dir || null;
  } catch (e) {
    return null;
  }
}

function updateSplitFields() {
  const strategy = $('split-strategy').value;
  $('split-ranges-row').classList.toggle('hidden', strategy !== 'ranges');
  $('split-n-row').classList.toggle('hidden', strategy !== 'every_n');
}

function openSplitDialog() {
  if (!state.loaded) return;
  $('split-strategy').value = 'each';
  updateSplitFields();
  showAreaDialog($('split-modal'));
}

// Pages per split call: enough that a manual of a thousand pages is done in
// a few seconds, few enough that the counter moves and a cancel is heard
// soon.
const SPLIT_BATCH_PAGES = 50;

// One file per page, written by the backend in batches; the counter shows
// how many are written and "Abbrechen" stops after the batch under way.
async function splitToIndividualPages() {
  const dir = await chooseFolder('Zielordner für einzelne Seiten wählen');
  if (!dir) return;
  const n = state.pageCount;
  const gen = openGeneration;
  const job =
      startWorkProgress('Teile PDF in ' + n + ' Einzelseiten…', n, true);
  let written = 0;
  let failure = null;
  holdBackgroundWork();
  try {
    for (let first = 1; first <= n && !job.cancelled; first += SPLIT_BATCH_PAGES) {
      if (gen !== openGeneration) {
        failure = 'Das Dokument wurde gewechselt.';
        break;
      }
      const last = Math.min(n, first + SPLIT_BATCH_PAGES - 1);
      const ranges = [];
      for (let p = first; p <= last; p++) ranges.push([p, p]);
      let paths;
      try {
        paths = await invoke('split_document', {
          strategy: 'ranges',
          ranges,
          outputDir: dir,
          namePattern: 'seite_{n}.pdf',
          firstNumber: first,
        });
      } catch (e) {
        failure = errorText(e);
        break;
      }
      written += Array.isArray(paths) ? paths.length : 0;
      setWorkProgress(job, written);
    }
  } finally {
    releaseBackgroundWork();
    endWorkProgress(job);
  }
  if (failure !== null) {
    showToast(
        'Aufteilen fehlgeschlagen (' + written + ' von ' + n +
            ' Seiten geschrieben): ' + failure,
        'error', 8000);
  } else if (job.cancelled && written < n) {
    showToast(
        'Aufteilen abgebrochen: ' + written + ' von ' + n +
            ' Seiten geschrieben',
        'warn', 6000);
  } else if (written < n) {
    showToast(
        'Aufteilen unvollständig: nur ' + written + ' von ' + n +
            ' Seiten geschrieben',
        'error', 8000);
  } else {
    showToast(written + ' von ' + n + ' Seiten extrahiert', 'success');
  }
}

async function extractPageRanges() {
  // One part that does not parse or lies beyond the document refuses the
  // whole entry: extracting what parses would give fewer pages than asked.
  const parsed =
      parsePageSelection($('split-ranges-input').value, state.pageCount);
  if (parsed.error) {
    showToast('Ungültiger Seitenbereich: ' + parsed.error, 'error');
    return;
  }
  const pages = parsed.pages;
  let chosen;
  try {
    chosen = await window.folvane.dialog.save({
      defaultPath: 'extrahiert.pdf',
      filters: [{name: 'PDF', extensions: ['pdf']}],
    });
  } catch (e) {
    showToast('Aufteilen fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  if (!chosen) return;
  const path = ensurePdfExtension(chosen);
  showToast('Extrahiere Seiten…');
  const count = await invoke(
      'extract_pages',
      {pageIndices: pages.map((p) => p - 1), outputPath: path});
  showToast(count + ' Seite(n) extrahiert nach ' + fileNameOf(path), 'success');
}

async function splitEveryN() {
  // A whole number, nothing else ("1e9" and "2.7" are no page counts).
  const text = String($('split-n-input').value).trim();
  const n = /^\+?[0-9]+$/.test(text) ? Number(text) : 0;
  if (!(n >= 1) || !Number.isSafeInteger(n)) {
    showToast('Ungültige Seitenanzahl', 'error');
    return;
  }
  const dir = await chooseFolder('Ausgabeordner wählen');
  if (!dir) return;
  showToast('Teile in Gruppen zu je ' + n + ' Seiten…');
  const paths = await invoke('split_document', {
    strategy: 'every_n',
    n,
    outputDir: dir,
    namePattern: $('split-pattern').value,
  });
  const count = Array.isArray(paths) ? paths.length : 0;
  const asked = Math.ceil(state.pageCount / n);
  if (count < asked) {
    showToast(
        'Aufteilen unvollständig: nur ' + count + ' von ' + asked +
            ' Teilen geschrieben',
        'error', 8000);
    return;
  }
  showToast(count + ' Teile erstellt', 'success');
}

async function splitByBookmarks() {
  const dir = await chooseFolder('Ausgabeordner wählen');
  if (!dir) return;
  showToast('Teile nach Lesezeichen…');
  const paths = await invoke('split_by_bookmarks', {outputDir: dir});
  showToast(
      (Array.isArray(paths) ? paths.length : 0) +
          ' Teile nach Lesezeichen erstellt',
      'success');
}

async function executeSplit() {
  hideAreaDialog($('split-modal'));
  if (!state.loaded) return;
  try {
    switch ($('split-strategy').value) {
      case 'ranges':
        await extractPageRanges();
        break;
      case 'every_n':
        await splitEveryN();
        break;
      case 'bookmarks':
        await splitByBookmarks();
        break;
      default:
        await splitToIndividualPages();
    }
  } catch (e) {
    showToast('Aufteilen fehlgeschlagen: ' + errorText(e), 'error');
  }
}

export function initSplit() {
  wireAreaDialog($('split-modal'), () => hideAreaDialog($('split-modal')));
  $('btn-split').addEventListener('click', openSplitDialog);
  $('split-strategy').addEventListener('change', updateSplitFields);
  $('split-execute').addEventListener('click', executeSplit);
}
