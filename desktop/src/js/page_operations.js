// Folvane – the page operations of the open document: turning, deleting
// and inserting a page, undo and redo. Pending marks are moved or discarded
// only once the backend has confirmed the change.

import {
  markModified, remapOverlayPages, setPageCount, setPageNumber, state,
} from './state.js';
import {$, errorText, invoke, showToast} from './core.js';
import {updateUI} from './shell.js';
import {fullReload, scrollToPage} from './viewer.js';
import {refreshSecurityIcon} from './lifecycle.js';

async function rotateCurrentPage(degrees) {
  if (!state.loaded) return;
  try {
    const count = await invoke(
        'rotate_page', {pageIndex: state.currentPage - 1, degrees});
    setPageCount(Number(count));
    markModified();
    showToast(
        degrees === 270 ? 'Seite nach links gedreht' :
                          'Seite nach rechts gedreht',
        'success');
    await fullReload();
  } catch (e) {
    showToast('Drehen fehlgeschlagen: ' + errorText(e), 'error');
  }
}

function shiftOverlaysAfterDelete(pageIndex) {
  remapOverlayPages((p) => (p === pageIndex ? -1 : p > pageIndex ? p - 1 : p));
}

export async function deleteCurrentPage() {
  if (!state.loaded || state.pageCount <= 1) return;
  const n = state.currentPage;
  let ok;
  try {
    ok = await window.folvane.dialog.confirm(
        'Seite ' + n + ' wirklich löschen?', {
          title: 'Seite löschen',
          kind: 'warning',
        });
  } catch (e) {
    ok = false;
  }
  if (!ok) return;
  try {
    const count = await invoke('delete_page', {pageIndex: n - 1});
    shiftOverlaysAfterDelete(n - 1);
    setPageCount(Number(count));
    markModified();
    if (state.currentPage > state.pageCount)
      setPageNumber(state.pageCount);
    showToast('Seite gelöscht', 'success');
    updateUI();
    await fullReload();
  } catch (e) {
    showToast('Löschen fehlgeschlagen: ' + errorText(e), 'error');
  }
}

async function insertBlankPage() {
  if (!state.loaded) return;
  const at = state.currentPage;
  try {
    const count = await invoke('insert_blank_page', {atIndex: at});
    remapOverlayPages((p) => (p >= at ? p + 1 : p));
    setPageCount(Number(count));
    markModified();
    setPageNumber(at + 1);
    showToast('Leere Seite eingefügt', 'success');
    updateUI();
    await fullReload();
    scrollToPage(at + 1);
  } catch (e) {
    showToast('Einfügen fehlgeschlagen: ' + errorText(e), 'error');
  }
}

async function undoRedo(command) {
  if (!state.loaded) return;
  try {
    const count = await invoke(command);
    setPageCount(Number(count));
    markModified();
    if (state.currentPage > state.pageCount)
      setPageNumber(state.pageCount);
    showToast(
        command === 'undo' ? 'Rückgängig gemacht' : 'Wiederhergestellt',
        'success');
    updateUI();
    refreshSecurityIcon();
    await fullReload();
  } catch (e) {
    showToast(
        command === 'undo' ? 'Nichts zum Rückgängig machen' :
                             'Nichts zum Wiederherstellen',
        'info');
  }
}

export function initPageOperations() {
  $('btn-rotate-left').addEventListener('click', () => rotateCurrentPage(270));
  $('btn-rotate-right').addEventListener('click', () => rotateCurrentPage(90));
  $('btn-delete-page').addEventListener('click', deleteCurrentPage);
  $('btn-add-page').addEventListener('click', insertBlankPage);
  $('btn-undo').addEventListener('click', () => undoRedo('undo'));
  $('btn-redo').addEventListener('click', () => undoRedo('redo'));
}
