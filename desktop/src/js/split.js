// Folvane – Aufteilen: jede Seite einzeln, Seitenbereiche in eine Datei,
// Gruppen zu N Seiten oder eine Datei je Lesezeichen der obersten Ebene.

function joinPath(dir, name) {
  const d = String(dir);
  return /[\/\\]$/.test(d) ? d + name : d + '/' + name;
}

function singlePageName(pageNumber) {
  return 'seite_' + String(pageNumber).padStart(3, '0') + '.pdf';
}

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

async function splitToIndividualPages() {
  const dir = await chooseFolder('Zielordner für einzelne Seiten wählen');
  if (!dir) return;
  const n = state.pageCount;
  showToast('Teile PDF in ' + n + ' Einzelseiten…');
  let written = 0;
  for (let i = 0; i < n; i++) {
    try {
      await invoke('extract_pages', {
        pageIndices: [i],
        outputPath: joinPath(dir, singlePageName(i + 1)),
      });
      written++;
    } catch (e) {
      console.error('Fehler bei Seite ' + (i + 1) + ':', e);
    }
  }
  showToast(written + ' von ' + n + ' Seiten extrahiert', 'success');
}

async function extractPageRanges() {
  const text = $('split-ranges-input').value;
  const pages = parsePageRange(text, state.pageCount);
  if (pages.length === 0) {
    showToast('Ungültiger Seitenbereich: ' + text, 'error');
    return;
  }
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
  const n = parseInt($('split-n-input').value, 10);
  if (!(n >= 1)) {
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
  showToast(
      (Array.isArray(paths) ? paths.length : 0) + ' Teile erstellt', 'success');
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

function initSplit() {
  wireAreaDialog($('split-modal'), () => hideAreaDialog($('split-modal')));
  $('btn-split').addEventListener('click', openSplitDialog);
  $('split-strategy').addEventListener('change', updateSplitFields);
  $('split-execute').addEventListener('click', executeSplit);
}
