// Folvane – the context menus over the pages: the pending mark's (delete,
// apply) and the page text's (copy the selection, copy the page's text).

import {emit} from './events.js';
import {state} from './state.js';
import {$} from './core.js';

let contextMenuOverlayId = null;
let textContextMenuPage = null;

function buildContextMenu(id, items) {
  const menu = document.createElement('div');
  menu.id = id;
  menu.className = 'context-menu hidden';
  items.forEach((it) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'context-menu-item' + (it.cls ? ' ' + it.cls : '');
    if (it.id) b.id = it.id;
    b.textContent = it.label;
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      if (b.disabled) return;
      it.action();
    });
    menu.appendChild(b);
  });
  menu.addEventListener('contextmenu', (e) => e.preventDefault());
  document.body.appendChild(menu);
  return menu;
}

function placeContextMenu(menu, x, y) {
  menu.classList.remove('hidden');
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  menu.style.left = Math.max(0, Math.min(x, window.innerWidth - w - 4)) + 'px';
  menu.style.top = Math.max(0, Math.min(y, window.innerHeight - h - 4)) + 'px';
}

export function showContextMenu(x, y, overlayId) {
  hideTextContextMenu();
  const menu = $('overlay-context-menu');
  if (!menu) return;
  contextMenuOverlayId = overlayId;
  placeContextMenu(menu, x, y);
}

export function hideContextMenu() {
  const menu = $('overlay-context-menu');
  if (menu) menu.classList.add('hidden');
  contextMenuOverlayId = null;
}

function showTextContextMenu(x, y, pageIndex) {
  hideContextMenu();
  let menu = $('text-context-menu');
  if (!menu) return;
  textContextMenuPage =
      typeof pageIndex === 'number' ? pageIndex : state.currentPage - 1;
  const copy = $('text-ctx-copy');
  if (copy) copy.disabled = !state.textSelection;
  placeContextMenu(menu, x, y);
}

export function hideTextContextMenu() {
  const menu = $('text-context-menu');
  if (menu) menu.classList.add('hidden');
}

// overlayActions: {remove(id), apply(id)}, what the pending mark's menu does.
export function setupContextMenu(overlayActions) {
  if ($('overlay-context-menu')) return;
  buildContextMenu('overlay-context-menu', [
    {
      label: 'Löschen',
      cls: 'ctx-danger',
      action: () => {
        const id = contextMenuOverlayId;
        hideContextMenu();
        if (id !== null) overlayActions.remove(id);
      },
    },
    {
      label: 'Anwenden',
      action: () => {
        const id = contextMenuOverlayId;
        hideContextMenu();
        if (id !== null) overlayActions.apply(id);
      },
    },
  ]);
  if (!$('text-context-menu')) {
    buildContextMenu('text-context-menu', [
      {
        id: 'text-ctx-copy',
        label: 'Kopieren',
        action: () => {
          hideTextContextMenu();
          emit('selection-copy-requested');
        },
      },
      {
        id: 'text-ctx-page',
        label: 'Seitentext kopieren',
        action: () => {
          hideTextContextMenu();
          const p = textContextMenuPage !== null ? textContextMenuPage :
                                                   state.currentPage - 1;
          emit('page-text-copy-requested', p);
        },
      },
    ]);
  }
  const viewer = $('viewer');
  viewer.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    const t = e.target;
    if (t && t.closest && t.closest('.pending-overlay')) return;
    if (t && t.matches && t.matches('img.rendered-page')) {
      showTextContextMenu(e.clientX, e.clientY, Number(t.dataset.pageIndex));
    } else {
      hideTextContextMenu();
      hideContextMenu();
    }
  });
  document.addEventListener('click', () => {
    hideContextMenu();
    hideTextContextMenu();
  });
}
