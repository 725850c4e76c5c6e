// Folvane – merging: the list of PDFs and images with their page selections,
// the queue of "--merge" starts and the result as a new document. Also the
// small dialog helpers that splitting and compressing use too.

import {listenBackend} from './events.js';
import {markModified} from './state.js';
import {
  $, errorText, fileNameOf, invoke, modalClosed, modalOpened, showToast,
} from './core.js';
import {startDragSort} from './dragsort.js';
import {updateUI} from './shell.js';
import {
  cacheAllPageDimensions, clearPageLayout, finishOpeningLayout,
} from './viewer.js';
import {loadThumbnails} from './thumbnails.js';
import {loadBookmarks} from './display.js';
import {
  confirmDiscardChanges, forgetOpenedDocuments, refreshSecurityIcon,
  resetDocumentState, showDocumentArea,
} from './lifecycle.js';
import {createTab} from './tabs.js';

const MERGE_IMAGE_EXTENSIONS =
    ['jpg', 'jpeg', 'png', 'tiff', 'tif', 'bmp', 'webp'];
const MERGE_QUEUE_DELAY_MS = 800;

export let mergeFiles = [];

// ---------------------------------------------------------------------------
// Dialog helpers: while open, a dialog counts among the open ones (the
// page's shortcuts rest); ✕, "Abbrechen", the backdrop and Escape close it.
export function areaDialogOpen(modal) {
  return !modal.classList.contains('hidden');
}

export function showAreaDialog(modal) {
  if (areaDialogOpen(modal)) return;
  modal.classList.remove('hidden');
  modalOpened();
}

export function hideAreaDialog(modal) {
  if (!areaDialogOpen(modal)) return;
  modal.classList.add('hidden');
  modalClosed();
}

export function wireAreaDialog(modal, onClose) {
  modal.querySelectorAll('.modal-close, .dialog-cancel')
      .forEach((b) => b.addEventListener('click', () => onClose()));
  modal.addEventListener('click', (e) => {
    if (e.target === modal) onClose();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && areaDialogOpen(modal)) {
      e.preventDefault();
      onClose();
    }
  });
}

// ---------------------------------------------------------------------------
// Progress of a long run made of steps (split in batches, merge file by
// file): a title, a bar with "k / n", the current step, and a cancel button
// when the run can stop between two steps. The dialog cannot be dismissed
// otherwise: the work goes on behind it.
let workProgressJob = null;

export function startWorkProgress(title, total, cancellable, onCancel) {
  const job = {cancelled: false, total, onCancel};
  workProgressJob = job;
  $('work-progress-title').textContent = title;
  $('work-progress-step').textContent = '';
  const cancel = $('work-progress-cancel');
  cancel.classList.toggle('hidden', !cancellable);
  cancel.disabled = false;
  cancel.textContent = 'Abbrechen';
  showAreaDialog($('work-progress-modal'));
  setWorkProgress(job, 0);
  return job;
}

export function setWorkProgress(job, done, stepText) {
  if (workProgressJob !== job) return;
  const bar = $('work-progress-bar');
  bar.max = Math.max(1, job.total);
  bar.value = Math.min(done, job.total);
  $('work-progress-label').textContent = done + ' / ' + job.total;
  if (stepText !== undefined) $('work-progress-step').textContent = stepText;
}

export function endWorkProgress(job) {
  if (workProgressJob !== job) return;
  workProgressJob = null;
  hideAreaDialog($('work-progress-modal'));
}

function cancelWorkProgress() {
  const job = workProgressJob;
  if (!job) return;
  job.cancelled = true;
  const cancel = $('work-progress-cancel');
  cancel.disabled = true;
  cancel.textContent = 'Wird abgebrochen…';
  if (job.onCancel) job.onCancel();
}

// ---------------------------------------------------------------------------
// A file's page selection, counted by the backend's rules: parts at commas
// (empty ones too), a range "a-b" of exactly two page numbers, repetitions
// count several times. null when the backend refuses the selection.
function selectionPageNumber(text) {
  return /^\+?\d+$/.test(text) ? Number(text.replace(/^\+/, '')) : null;
}

function countSelectedPages(selection, pageCount) {
  if (!selection || selection.trim() === '') return pageCount;
  let n = 0;
  for (const raw of selection.split(',')) {
    const part = raw.trim();
    if (part.indexOf('-') >= 0) {
      const pieces = part.split('-');
      if (pieces.length !== 2) return null;
      const a = selectionPageNumber(pieces[0].trim());
      const b = selectionPageNumber(pieces[1].trim());
      if (a === null || b === null || a === 0 || b === 0 || a > pageCount ||
          b > pageCount || b < a)
        return null;
      n += b - a + 1;
    } else {
      const a = selectionPageNumber(part);
      if (a === null || a === 0 || a > pageCount) return null;
      n += 1;
    }
  }
  return n;
}

// The pages a PDF row adds to the result (for where the images go).
function mergedPagesOf(entry, pageCount) {
  const n = countSelectedPages(entry.pages, pageCount);
  return n !== null && n > 0 ? n : pageCount;
}

// ---------------------------------------------------------------------------
// The list
function fileExtension(path) {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf('.');
  return dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
}

function mergeEntryFor(path) {
  const p = String(path);
  const ext = fileExtension(p);
  return {
    name: fileNameOf(p),
    path: p,
    type: MERGE_IMAGE_EXTENSIONS.includes(ext) ? 'image' : 'pdf',
    pages: '',
  };
}

function updateMergeInfo() {
  $('merge-execute').disabled = mergeFiles.length < 2;
  $('merge-info').textContent =
      mergeFiles.length ? mergeFiles.length + ' Datei(en) ausgewählt' : '';
}

function moveMergeEntry(from, to) {
  const [entry] = mergeFiles.splice(from, 1);
  mergeFiles.splice(to, 0, entry);
  renderMergeFileList();
}

function renderMergeFileList() {
  const list = $('merge-file-list');
  list.innerHTML = '';
  mergeFiles.forEach((entry, i) => {
    const row = document.createElement('div');
    row.className = 'merge-file-item';
    row.dataset.index = String(i);
    const handle = document.createElement('span');
    handle.className = 'merge-drag-handle';
    handle.textContent = '⠿';
    handle.title = 'Ziehen zum Sortieren';
    handle.addEventListener('pointerdown', (e) => startMergeDrag(e, row, i));
    const pos = document.createElement('span');
    pos.className = 'merge-file-pos';
    pos.textContent = i + 1 + '.';
    const icon = document.createElement('span');
    icon.className = 'merge-file-icon';
    icon.textContent = entry.type === 'pdf' ? '📄' : '🖼️';
    const name = document.createElement('span');
    name.className = 'merge-file-name';
    name.textContent = entry.name;
    name.title = entry.name;
    row.append(handle, pos, icon, name);
    if (entry.type === 'pdf') {
      const pages = document.createElement('input');
      pages.type = 'text';
      pages.className = 'merge-file-pages';
      pages.placeholder = 'Alle Seiten';
      pages.title = 'Seiten (z.B. 1-3,5,7-9)';
      pages.value = entry.pages;
      pages.addEventListener('input', () => {
        entry.pages = pages.value;
      });
      row.appendChild(pages);
    }
    const button = (cls, text, title, disabled, fn) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'merge-file-btn ' + cls;
      b.textContent = text;
      b.title = title;
      b.disabled = disabled;
      b.addEventListener('click', fn);
      return b;
    };
    row.append(
        button(
            'merge-up', '▲', 'Nach oben', i === 0,
            () => moveMergeEntry(i, i - 1)),
        button(
            'merge-down', '▼', 'Nach unten', i === mergeFiles.length - 1,
            () => moveMergeEntry(i, i + 1)),
        button('merge-remove', '✕', 'Entfernen', false, () => {
          mergeFiles.splice(i, 1);
          renderMergeFileList();
        }));
    list.appendChild(row);
  });
  updateMergeInfo();
}

function startMergeDrag(e, row, fromIndex) {
  const list = $('merge-file-list');
  startDragSort(e, row, {
    ghostClass: 'merge-drag-ghost',
    others: () => Array.from(list.querySelectorAll('.merge-file-item'))
                      .filter((r) => r !== row),
    clearMarks: () => list.querySelectorAll('.drag-over-item')
                          .forEach((r) => r.classList.remove('drag-over-item')),
    // The target: the index among the other rows before which the file goes.
    mark: (others, hit) => {
      if (hit >= 0) others[hit].classList.add('drag-over-item');
      return hit >= 0 ? hit : others.length;
    },
    drop: (target) => {
      if (target !== null && target !== fromIndex)
        moveMergeEntry(fromIndex, target);
    },
  });
}

function appendMergePaths(paths) {
  paths.forEach((p) => {
    if (typeof p === 'string' && p !== '') mergeFiles.push(mergeEntryFor(p));
  });
  renderMergeFileList();
}

async function chooseMergeFiles() {
  let chosen;
  try {
    chosen = await window.folvane.dialog.open({
      multiple: true,
      filters: [{
        name: 'PDF + Bilder',
        extensions: ['pdf'].concat(MERGE_IMAGE_EXTENSIONS),
      }],
    });
  } catch (e) {
    return;
  }
  if (!chosen) return;
  appendMergePaths(Array.isArray(chosen) ? chosen : [chosen]);
}

function openMergeDialog() {
  mergeFiles = [];
  renderMergeFileList();
  showAreaDialog($('merge-modal'));
}

function closeMergeDialog() {
  hideAreaDialog($('merge-modal'));
  mergeFiles = [];
  renderMergeFileList();
}

export function openMergeWithPaths(paths) {
  const list = (Array.isArray(paths) ? paths : [])
                   .filter((p) => typeof p === 'string' && p !== '');
  if (areaDialogOpen($('merge-modal'))) {
    const known = new Set(mergeFiles.map((f) => f.path));
    appendMergePaths(list.filter((p) => {
      if (known.has(p)) return false;
      known.add(p);
      return true;
    }));
    return;
  }
  mergeFiles = list.map(mergeEntryFor);
  renderMergeFileList();
  showAreaDialog($('merge-modal'));
}

// Files started with "--merge".
async function readMergeQueue() {
  let paths;
  try {
    paths = await invoke('get_pending_merge_files');
  } catch (e) {
    return;
  }
  if (Array.isArray(paths) && paths.length > 0) openMergeWithPaths(paths);
}

// ---------------------------------------------------------------------------
// Merging
async function executeMerge() {
  if (mergeFiles.length < 2) return;
  const files = mergeFiles.slice();
  const pdfs = files.filter((f) => f.type === 'pdf');
  if (pdfs.length === 0) {
    // No command makes a document of images alone.
    showToast(
        'Merge fehlgeschlagen: Mindestens eine PDF-Datei wird benötigt',
        'error');
    return;
  }
  // The result replaces the open document in the backend.
  if (!(await confirmDiscardChanges())) return;
  const preserveBookmarks = $('merge-bookmarks').checked;
  closeMergeDialog();

  let pageCount;
  try {
    const counts = new Map();
    for (const f of pdfs) {
      let n;
      try {
        n = Number(await invoke('get_pdf_file_page_count', {path: f.path}));
      } catch (e) {
        n = 1;
      }
      counts.set(f, n > 0 ? n : 1);
    }
    const hasSelection = (f) => f.pages.trim() !== '';
    let info;
    if (pdfs.length === 1 && !hasSelection(pdfs[0])) {
      showToast('Öffne PDF…');
      info = await invoke('open_document', {path: pdfs[0].path});
    } else {
      info = await runMergeWithProgress(pdfs, hasSelection, preserveBookmarks);
    }
    pageCount = Number(info && info.page_count) || 0;
    let before = 0;
    for (let j = 0; j < files.length; j++) {
      const f = files[j];
      if (f.type === 'pdf') {
        before += mergedPagesOf(f, counts.get(f));
        continue;
      }
      showToast('Füge Bild ein (' + (j + 1) + '/' + files.length + ')…');
      const next = Number(await invoke(
          'insert_image_as_page', {imagePath: f.path, atIndex: before}));
      // The following files move on by the pages the backend really
      // inserted.
      before += next > pageCount ? next - pageCount : 1;
      pageCount = next;
    }
  } catch (e) {
    if (errorText(e) === MERGE_CANCELLED)
      showToast(MERGE_CANCELLED, 'warn');
    else
      showToast('Merge fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  await showMergedDocument(pageCount, files.length);
}

// The merge itself, with a dialog showing which file is being copied
// ("Datei k von n"), as the backend reports it.
// "Abbrechen" stops the backend's merge (cancel_task) at its next step, also
// while the result is written; the document open before stays as it was.
const MERGE_CANCELLED = 'Zusammenführen abgebrochen';
let mergeRuns = 0;

async function runMergeWithProgress(pdfs, hasSelection, preserveBookmarks) {
  const n = pdfs.length;
  const taskId = 'merge-' + Date.now() + '-' + (++mergeRuns);
  const job = startWorkProgress(
      'Führe ' + n + ' PDFs zusammen…', n, true,
      () => invoke('cancel_task', {taskId}).catch(() => {}));
  setWorkProgress(job, 0, 'Dateien werden gelesen…');
  let unlisten = null;
  let listening = true;
  try {
    unlisten = await listenBackend('merge-progress', (p) => {
      if (!listening) return;
      const k = Number(p && p.file) || 0;
      const total = Number(p && p.files) || n;
      if (k > total) {
        const written = Number(p && p.written);
        if (written >= 0 && written <= 1) {
          const pct = Math.floor(written * 100);
          setWorkProgress(
              job, total, 'Ergebnis wird geschrieben… ' + pct + ' %');
          $('work-progress-label').textContent = pct + ' %';
          const bar = $('work-progress-bar');
          bar.max = 100;
          bar.value = pct;
        } else {
          setWorkProgress(job, total, 'Ergebnis wird geschrieben…');
        }
      } else if (k >= 1) {
        setWorkProgress(
            job, k - 1,
            'Datei ' + k + ' von ' + total +
                (p && p.name ? ': ' + String(p.name) : ''));
        $('work-progress-label').textContent = 'Datei ' + k + ' / ' + total;
      }
    });
  } catch (e) {
    unlisten = null;  // go on without progress
  }
  try {
    if (pdfs.some(hasSelection) || preserveBookmarks) {
      return await invoke('merge_documents_with_pages', {
        files: pdfs.map((f) => ({
                          path: f.path,
                          pages: hasSelection(f) ? f.pages : null,
                          name: f.name,
                        })),
        preserveBookmarks,
        taskId,
      });
    }
    return await invoke(
        'merge_documents', {paths: pdfs.map((f) => f.path), taskId});
  } finally {
    listening = false;
    if (unlisten) {
      try {
        unlisten();
      } catch (e) {
        /* already unsubscribed */
      }
    }
    endWorkProgress(job);
  }
}

async function showMergedDocument(pageCount, fileCount) {
  // The backend now holds the result: no earlier open may show it again
  // later as "the backend's document".
  forgetOpenedDocuments();
  resetDocumentState(pageCount);
  markModified();
  refreshSecurityIcon();
  showDocumentArea();
  createTab('', 'Zusammengeführt');
  showToast(fileCount + ' Dateien verarbeitet', 'success');
  clearPageLayout();
  await cacheAllPageDimensions();
  updateUI();
  finishOpeningLayout();
  loadThumbnails();
  loadBookmarks();
}

export function initMerge() {
  $('work-progress-cancel').addEventListener('click', cancelWorkProgress);
  const modal = $('merge-modal');
  wireAreaDialog(modal, closeMergeDialog);
  $('btn-merge').addEventListener('click', openMergeDialog);
  $('merge-execute').addEventListener('click', executeMerge);
  const zone = $('merge-dropzone');
  zone.addEventListener('click', chooseMergeFiles);
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('drag-over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('drag-over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('drag-over');
    chooseMergeFiles();
  });
  listenBackend('merge-files-ready', () => readMergeQueue())
      .catch(
          (e) => console.error(
              'Listener merge-files-ready nicht registriert:', e));
  setTimeout(readMergeQueue, MERGE_QUEUE_DELAY_MS);
}
