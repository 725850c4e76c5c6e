// Folvane – the menu bar and the shortcuts: the page's commands as menu,
// keyboard and buttons start them.

import {emit} from './events.js';
import {
  markModified, remapOverlayPages, setMode, setPageCount, setSigImageData,
  state,
} from './state.js';
import {
  $, errorText, invoke, isModalOpen, OPENING_REFUSAL, showToast,
} from './core.js';
import {
  buttonShortcuts, clickButton, fitIntoWindow, focusOnPageBody, formatShortcut,
  isTextField, modKey, setButtonNote, setButtonShortcut, toggleSidebar,
  updateUI,
} from './shell.js';
import {
  fullReload, goToNextPage, goToPrevPage, scrollToPage,
} from './viewer.js';
import {holdOpeningKey, saveDirectToSource} from './lifecycle.js';
import {closeTab, switchTab} from './tabs.js';
import {
  exportAsPdfa, openAttachmentsModal, openCompareModal,
} from './doctools.js';
import {hideContextMenu, hideTextContextMenu} from './contextmenus.js';
import {rebuildPageInteractions} from './modes.js';
import {deleteOverlay, deselectAllOverlays} from './overlays.js';
import {pasteImageFromClipboard} from './drawing.js';
import {startFormFieldCreation} from './forms.js';
import {
  clearTextSelection, copySelectionOrPageText, selectAllText,
} from './textlayer.js';
import {hasObjectSelection} from './objedit.js';

// ---------------------------------------------------------------------------
// The menu bar
export const MENU_SEP = '—';
export const MENUS = [
  {
    title: 'Datei',
    items: [
      {label: 'Öffnen', shortcut: 'Strg+O', button: 'btn-open'},
      {
        label: 'Speichern',
        shortcut: 'Strg+S',
        action: () => saveDirectToSource(),
        enabled: () => state.loaded,
        // Named in the tooltip of "Speichern unter" as well.
        hint: {button: 'btn-save', text: 'speichert direkt in die Quelle'},
      },
      {label: 'Speichern unter', shortcut: 'Strg+Umschalt+S', button: 'btn-save'},
      {label: 'Drucken', shortcut: 'Strg+P', button: 'btn-print'},
      MENU_SEP,
      {
        label: 'Schließen',
        shortcut: 'Strg+W',
        action: () => closeTab(state.activeTabId),
        enabled: () => state.activeTabId !== null,
      },
    ],
  },
  {
    title: 'Bearbeiten',
    items: [
      {label: 'Rückgängig', shortcut: 'Strg+Z', button: 'btn-undo'},
      {
        label: 'Wiederherstellen',
        shortcut: 'Strg+Y',
        keys: ['Strg+Umschalt+Z'],
        button: 'btn-redo',
      },
      MENU_SEP,
      {
        label: 'Kopieren',
        shortcut: 'Strg+C',
        action: () => copySelectionOrPageText(),
        enabled: () => state.loaded,
        // A selection in the page's own text (a dialog, a label) is copied
        // by the browser.
        mods: 'any-shift',
        prevent: 'when-enabled',
        keyEnabled: () => !window.getSelection ||
            String(window.getSelection()).trim() === '',
      },
      MENU_SEP,
      {label: 'Suchen', shortcut: 'Strg+F', button: 'btn-search'},
      MENU_SEP,
      {label: 'Objekte bearbeiten', button: 'btn-edit-mode', toggle: true},
    ],
  },
  {
    title: 'Ansicht',
    items: [
      {label: 'Einzelseite', button: 'btn-view-single', toggle: true},
      {label: 'Fortlaufend', button: 'btn-view-continuous', toggle: true},
      {label: 'Doppelseite', button: 'btn-view-double', toggle: true},
      MENU_SEP,
      {label: 'Vollbild', shortcut: 'F11', mods: 'any', button: 'btn-fullscreen'},
      {label: 'Lesemodus', shortcut: 'F12', mods: 'any', button: 'btn-read-mode'},
    ],
  },
  {
    title: 'Seiten',
    items: [
      {label: 'Nach links drehen', button: 'btn-rotate-left'},
      {label: 'Nach rechts drehen', button: 'btn-rotate-right'},
      MENU_SEP,
      {label: 'Seite löschen', button: 'btn-delete-page'},
      {label: 'Leere Seite einfügen', button: 'btn-add-page'},
      MENU_SEP,
      {label: 'Zusammenführen', button: 'btn-merge'},
      {label: 'Trennen / Extrahieren', button: 'btn-split'},
    ],
  },
  {
    title: 'Einfügen',
    items: [
      {label: 'Hervorheben', button: 'btn-highlight', toggle: true},
      {label: 'Unterstreichen', button: 'btn-underline', toggle: true},
      {label: 'Durchstreichen', button: 'btn-strikethrough', toggle: true},
      {label: 'Textnotiz', button: 'btn-annotate', toggle: true},
      MENU_SEP,
      {label: 'Freitext', button: 'btn-insert-text', toggle: true},
      {label: 'Freihand', button: 'btn-freehand', toggle: true},
      MENU_SEP,
      {label: 'Rechteck', button: 'btn-shape-rect', toggle: true},
      {label: 'Ellipse', button: 'btn-shape-ellipse', toggle: true},
      {label: 'Linie', button: 'btn-shape-line', toggle: true},
      {label: 'Pfeil', button: 'btn-shape-arrow', toggle: true},
      MENU_SEP,
      {label: '× Markierung', button: 'btn-insert-cross', toggle: true},
      {label: '○ Markierung', button: 'btn-insert-circle', toggle: true},
      {label: 'Stempel', button: 'btn-stamp', toggle: true},
      {
        label: 'Bild aus Zwischenablage',
        shortcut: 'Strg+V',
        action: () => pasteImageFromClipboard(),
        enabled: () => state.loaded,
        prevent: 'when-enabled',
      },
      MENU_SEP,
      {label: 'Annotationen einbrennen', button: 'btn-flatten-annotations'},
    ],
  },
  {
    title: 'Signatur & Formular',
    items: [
      {label: 'Unterschrift platzieren', button: 'btn-sign'},
      {label: 'Kryptografisch signieren', button: 'btn-crypto-sign'},
      {label: 'Signatur prüfen', button: 'btn-validate-sig'},
      MENU_SEP,
      {label: 'Formularfelder ausfüllen', button: 'btn-form', toggle: true},
      {
        label: 'Formularfeld erstellen…',
        action: () => startFormFieldCreation(),
        enabled: () => state.loaded,
      },
      {label: 'Formulare einbrennen', button: 'btn-flatten-form'},
    ],
  },
  {
    title: 'Schwärzen',
    items: [
      {label: 'Bereich schwärzen', button: 'btn-redact', toggle: true},
      {label: 'Text schwärzen', button: 'btn-redact-text', toggle: true},
      {label: 'PII automatisch erkennen', button: 'btn-pii-redact'},
      MENU_SEP,
      {label: 'Metadaten entfernen', button: 'btn-strip-metadata'},
      {label: 'Schwärzung prüfen', button: 'btn-verify-redaction'},
    ],
  },
  {
    title: 'Extras',
    items: [
      {label: 'Komprimieren', button: 'btn-compress'},
      {label: 'OCR Texterkennung', button: 'btn-ocr'},
      MENU_SEP,
      {
        label: 'Mit PDF vergleichen…',
        action: () => openCompareModal(),
        enabled: () => state.loaded,
      },
      {
        label: 'Als PDF/A exportieren (experimentell)…',
        action: () => exportAsPdfa(),
        enabled: () => state.loaded,
      },
      {
        label: 'Anhänge…',
        action: () => openAttachmentsModal(),
        enabled: () => state.loaded,
      },
      MENU_SEP,
      {label: 'Sicherheit / Passwortschutz…', button: 'btn-security'},
      MENU_SEP,
      {label: 'Einstellungen', shortcut: 'Strg+,', button: 'btn-settings'},
    ],
  },
];

// The menu bar works as a desktop's does. With the mouse: a click on a title
// opens its menu or closes it, and while one is open, pointing at another
// title opens that one. With the keyboard: the titles are one stop of Tab;
// ← and → go from title to title (from menu to menu while one is open),
// ↓, Enter and Space open a menu at its first entry (↑ at its last), ↑ and ↓
// go through its usable entries, Pos1 and Ende to the first and last,
// Enter and Space run the entry, Escape closes the menu and leaves the focus
// on its title, and Tab leaves the menu bar. Running an entry gives the
// focus back to where it was before the menu bar had it, so the keys of the
// document work again.
let openMenuEl = null;
let focusBeforeMenus = null;

function menuTitles() {
  return [...$('menubar').querySelectorAll('.menu-title')];
}

function closeAllMenus() {
  document.querySelectorAll('.menu.open').forEach((m) => {
    m.classList.remove('open');
    m.querySelector('.menu-title').setAttribute('aria-expanded', 'false');
  });
  openMenuEl = null;
}

function refreshMenuItems(menuEl) {
  menuEl.querySelectorAll('.menu-item').forEach((itemEl) => {
    const item = itemEl._menuItem;
    let enabled;
    let checked = false;
    if (item.button) {
      const b = $(item.button);
      enabled = !!b && !b.disabled;
      checked = !!b && b.classList.contains('active');
    } else {
      enabled = !!item.enabled();
    }
    itemEl.classList.toggle('disabled', !enabled);
    itemEl.setAttribute('aria-disabled', enabled ? 'false' : 'true');
    if (item.toggle) {
      itemEl.querySelector('.menu-check').textContent = checked ? '✓' : '';
      itemEl.setAttribute('aria-checked', checked ? 'true' : 'false');
    }
  });
}

function openMenu(menuEl) {
  closeAllMenus();
  refreshMenuItems(menuEl);
  menuEl.classList.add('open');
  menuEl.querySelector('.menu-title').setAttribute('aria-expanded', 'true');
  openMenuEl = menuEl;
  fitIntoWindow(menuEl.querySelector('.menu-dropdown'));
}

// The title that Tab stops at: the one last focused.
function focusTitle(title) {
  menuTitles().forEach((t) => (t.tabIndex = t === title ? 0 : -1));
  title.focus();
}

function usableItems(menuEl) {
  return [...menuEl.querySelectorAll('.menu-item:not(.disabled)')];
}

// Opens the menu of a title and puts the focus on its first (or last)
// usable entry; on the title when it has none.
function openMenuAt(title, last) {
  const menuEl = title.parentElement;
  openMenu(menuEl);
  const items = usableItems(menuEl);
  if (items.length)
    items[last ? items.length - 1 : 0].focus();
  else
    focusTitle(title);
}

function leaveMenus() {
  const back = focusBeforeMenus;
  focusBeforeMenus = null;
  const a = document.activeElement;
  if (!a || !$('menubar').contains(a)) return;
  if (back && back.isConnected && !$('menubar').contains(back))
    back.focus();
  else
    a.blur();
}

function runMenuItem(item) {
  closeAllMenus();
  leaveMenus();
  if (item.button) {
    clickButton(item.button);
  } else if (item.enabled()) {
    item.action();
  }
}

// A key that types a character (not Space, which runs an entry).
function typesCharacter(e) {
  return e.key.length === 1 && e.key !== ' ';
}

// Type-ahead: the next element of `list` after index `from` (round) whose
// label starts with the typed character; null when none does.
function nextStartingWith(list, from, key, labelOf) {
  const typed = key.toLocaleLowerCase('de');
  for (let k = 1; k <= list.length; k++) {
    const el = list[(from + k + list.length) % list.length];
    if (labelOf(el).trim().toLocaleLowerCase('de').startsWith(typed))
      return el;
  }
  return null;
}

const itemLabel = (el) => el.querySelector('.menu-label').textContent;

function onMenuBarKey(e) {
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const titles = menuTitles();
  const itemEl = e.target.closest('.menu-item');
  const title = itemEl ? itemEl.closest('.menu').querySelector('.menu-title') :
                         e.target.closest('.menu-title');
  if (!title) return;
  const at = titles.indexOf(title);
  const neighbour = (step) =>
      titles[(at + step + titles.length) % titles.length];
  let handled = true;
  if (itemEl) {
    const items = usableItems(title.parentElement);
    const i = items.indexOf(itemEl);
    const move = (to) =>
        items.length && items[(to + items.length) % items.length].focus();
    switch (e.key) {
      case 'ArrowDown': move(i + 1); break;
      case 'ArrowUp': move(i < 0 ? -1 : i - 1); break;
      case 'Home': move(0); break;
      case 'End': move(-1); break;
      case 'ArrowRight': openMenuAt(neighbour(1)); break;
      case 'ArrowLeft': openMenuAt(neighbour(-1)); break;
      case 'Enter':
      case ' ':
        if (!itemEl.classList.contains('disabled'))
          runMenuItem(itemEl._menuItem);
        break;
      case 'Escape':
        closeAllMenus();
        focusTitle(title);
        break;
      case 'Tab':
        // Tab goes on from the title, out of the menu bar.
        closeAllMenus();
        focusTitle(title);
        handled = false;
        break;
      default:
        // A letter goes to the next entry starting with it; one that no
        // entry starts with stays in the menu all the same.
        if (typesCharacter(e)) {
          const next = nextStartingWith(items, i, e.key, itemLabel);
          if (next) next.focus();
        } else {
          handled = false;
        }
    }
  } else {
    const isOpen = openMenuEl === title.parentElement;
    switch (e.key) {
      case 'ArrowRight':
      case 'ArrowLeft': {
        const next = neighbour(e.key === 'ArrowRight' ? 1 : -1);
        if (openMenuEl) openMenuAt(next); else focusTitle(next);
        break;
      }
      case 'Home': focusTitle(titles[0]); break;
      case 'End': focusTitle(titles[titles.length - 1]); break;
      case 'ArrowDown':
      case 'Enter':
      case ' ': openMenuAt(title); break;
      case 'ArrowUp': openMenuAt(title, true); break;
      case 'Escape':
        if (isOpen) closeAllMenus(); else handled = false;
        break;
      default:
        if (typesCharacter(e)) {
          const next =
              nextStartingWith(titles, at, e.key, (t) => t.textContent);
          if (next && openMenuEl)
            openMenuAt(next);
          else if (next)
            focusTitle(next);
        } else {
          handled = false;
        }
    }
  }
  if (!handled) return;
  // The key was the menu bar's: the document and the shortcuts do not get it.
  e.preventDefault();
  e.stopPropagation();
}

// A dialog of the page is open: it keeps the keys.
function dialogOpen() {
  return isModalOpen() ||
      !!document.querySelector('.modal:not(.hidden), .update-dialog-layer');
}

// F10 and Alt alone reach the menu bar from anywhere in the page, text
// fields included, as in desktop programs: F10 opens the first menu at its
// first entry, Alt alone puts the focus on the first title; either, pressed
// with the focus in the menu bar, closes it and gives the focus back.
function listenForMenuBarKeys(bar) {
  const first = () => menuTitles()[0];
  const toggle = (openFirst) => {
    if (bar.contains(document.activeElement) || openMenuEl) {
      closeAllMenus();
      leaveMenus();
    } else if (openFirst) {
      openMenuAt(first());
    } else {
      focusTitle(first());
    }
  };
  // Alt pressed and released with nothing else in between.
  let altAlone = false;
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Alt') {
      if (!e.repeat) altAlone = !e.ctrlKey && !e.metaKey && !e.shiftKey;
      return;
    }
    altAlone = false;
    if (e.key !== 'F10' || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey ||
        dialogOpen())
      return;
    e.preventDefault();
    e.stopPropagation();
    toggle(true);
  });
  document.addEventListener('keyup', (e) => {
    if (e.key !== 'Alt' || !altAlone) return;
    altAlone = false;
    if (dialogOpen()) return;
    e.preventDefault();
    toggle(false);
  });
  const forget = () => (altAlone = false);
  document.addEventListener('pointerdown', forget, true);
  window.addEventListener('blur', forget);
}

export function initMenuBar() {
  const bar = $('menubar');
  bar.innerHTML = '';
  bar.setAttribute('role', 'menubar');
  bar.setAttribute('aria-label', 'Menüleiste');
  MENUS.forEach((menu, m) => {
    const menuEl = document.createElement('div');
    menuEl.className = 'menu';
    menuEl.setAttribute('role', 'none');
    const title = document.createElement('button');
    title.type = 'button';
    title.className = 'menu-title';
    title.id = 'menu-title-' + m;
    title.textContent = menu.title;
    title.tabIndex = m === 0 ? 0 : -1;
    title.setAttribute('role', 'menuitem');
    title.setAttribute('aria-haspopup', 'menu');
    title.setAttribute('aria-expanded', 'false');
    const list = document.createElement('div');
    list.className = 'menu-dropdown';
    list.setAttribute('role', 'menu');
    list.setAttribute('aria-labelledby', title.id);
    menu.items.forEach((item) => {
      if (item === MENU_SEP) {
        const sep = document.createElement('div');
        sep.className = 'menu-separator';
        sep.setAttribute('role', 'separator');
        list.appendChild(sep);
        return;
      }
      const itemEl = document.createElement('div');
      itemEl.className = 'menu-item';
      itemEl.tabIndex = -1;
      itemEl.setAttribute(
          'role', item.toggle ? 'menuitemcheckbox' : 'menuitem');
      itemEl._menuItem = item;
      if (item.button) itemEl.dataset.button = item.button;
      const check = document.createElement('span');
      check.className = 'menu-check';
      check.setAttribute('aria-hidden', 'true');
      const label = document.createElement('span');
      label.className = 'menu-label';
      label.textContent = item.label;
      const sc = document.createElement('span');
      sc.className = 'menu-shortcut';
      sc.textContent = formatShortcut(item.shortcut || '');
      if (item.shortcut)
        itemEl.setAttribute('aria-keyshortcuts', item.shortcut);
      itemEl.append(check, label, sc);
      itemEl.addEventListener('click', (e) => {
        e.stopPropagation();
        if (itemEl.classList.contains('disabled')) return;
        runMenuItem(item);
      });
      list.appendChild(itemEl);
    });
    title.addEventListener('click', (e) => {
      e.stopPropagation();
      if (menuEl.classList.contains('open'))
        closeAllMenus();
      else
        openMenu(menuEl);
    });
    title.addEventListener('mouseenter', () => {
      if (openMenuEl && openMenuEl !== menuEl) openMenu(menuEl);
    });
    menuEl.append(title, list);
    bar.appendChild(menuEl);
  });
  // Where the focus was when it came to the menu bar (a click on a title
  // moves it there as well).
  bar.addEventListener('focusin', (e) => {
    if (!e.relatedTarget || !bar.contains(e.relatedTarget))
      focusBeforeMenus = e.relatedTarget;
  });
  bar.addEventListener('focusout', (e) => {
    if (e.relatedTarget && bar.contains(e.relatedTarget)) return;
    // The focus left the menu bar: an open menu closes.
    if (e.relatedTarget && openMenuEl) closeAllMenus();
  });
  bar.addEventListener('keydown', onMenuBarKey);
  listenForMenuBarKeys(bar);
  document.addEventListener('click', () => {
    if (openMenuEl) closeAllMenus();
  });
  applyShortcutTooltips();
  // A second handler: Escape closes an open menu.
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && openMenuEl) closeAllMenus();
  });

  // Quick access: bring elements over from the hidden groups.
  const quick = document.querySelector('.toolbar-quick');
  const order = [
    'btn-undo',
    'btn-redo',
    '|',
    'btn-prev',
    'page-info',
    'btn-next',
    '|',
    'btn-zoom-out',
    'zoom-level',
    'btn-zoom-in',
    'btn-zoom-fit-width',
    'btn-zoom-fit-page',
  ];
  order.forEach((id) => {
    if (id === '|') {
      const sep = document.createElement('span');
      sep.className = 'toolbar-separator';
      quick.appendChild(sep);
    } else if ($(id)) {
      quick.appendChild($(id));
    }
  });
}

function handleEscape() {
  $('search-bar').classList.add('hidden');
  hideContextMenu();
  hideTextContextMenu();
  clearTextSelection();
  deselectAllOverlays();
  const mode = state.mode;
  if (mode === 'place-sig') {
    setMode('view');
    setSigImageData(null);
    showToast('Signatur-Platzierung abgebrochen');
    rebuildPageInteractions();
  } else if (mode === 'form') {
    setMode('view');
    $('btn-form').classList.remove('active');
    emit('form-widgets-hide-requested');
    rebuildPageInteractions();
  } else if (mode !== 'view' && mode !== 'edit-objects') {
    setMode('view');
    const btn = $('btn-' + mode);
    if (btn) btn.classList.remove('active');
    rebuildPageInteractions();
  }
}

async function duplicateCurrentPage() {
  const n = state.currentPage;
  showToast('Dupliziere Seite ' + n + '…');
  try {
    const count = await invoke('duplicate_page', {pageIndex: n - 1});
    // The copy follows its page directly: later marks move up by one.
    remapOverlayPages((p) => (p > n - 1 ? p + 1 : p));
    setPageCount(Number(count));
    markModified();
    updateUI();
    await fullReload();
    showToast('Seite ' + n + ' dupliziert', 'success');
  } catch (e) {
    showToast('Duplizieren fehlgeschlagen: ' + errorText(e), 'error');
  }
}

// ---------------------------------------------------------------------------
// Shortcuts. Every shortcut stands exactly once in a table: the menu bar's
// (MENUS, field shortcut) or, for shortcuts without a menu entry,
// KEY_COMMANDS. The keyboard handling, the menu labels and the buttons'
// tooltips are derived from them.
//
// An entry: shortcut (shown), keys (further keys), button (clicked when
// usable) or action/enabled, and for the keyboard:
//   mods: 'exact' (default: Ctrl/Shift as given, no Alt),
//         'none' (no modifier at all), 'any' (modifiers do not matter),
//         'any-shift' (Ctrl as given, Shift does not matter)
//   prevent: 'always' (default: the key belongs to the page, even when the
//         command is not possible now), 'when-enabled' (only when it is;
//         else the next matching entry or the browser gets it),
//         'never' (the key keeps its effect in the browser)
//   keyEnabled: replaces enabled for the keyboard.
const KEY_COMMANDS = [
  {shortcut: 'Strg+Umschalt+W', button: 'btn-zoom-fit-width'},
  {shortcut: 'Strg+Umschalt+G', button: 'btn-zoom-fit-page'},
  {shortcut: 'Strg++', keys: ['Strg+='], mods: 'any-shift', button: 'btn-zoom-in'},
  {shortcut: 'Strg+-', keys: ['Strg+_'], mods: 'any-shift', button: 'btn-zoom-out'},
  {
    shortcut: 'Strg+Tab',
    keys: ['Strg+Umschalt+Tab'],
    prevent: 'when-enabled',
    enabled: () => state.tabs.length > 1,
    action: (e) => cycleTabs(e.shiftKey ? -1 : 1),
  },
  {
    shortcut: 'Strg+B',
    enabled: () => state.loaded,
    action: () => toggleSidebar(),
  },
  {
    shortcut: 'Strg+D',
    enabled: () => state.loaded,
    action: () => duplicateCurrentPage(),
  },
  {
    shortcut: 'Strg+A',
    enabled: () => true,
    action: () => selectAllText(),
  },
  {
    shortcut: 'Esc',
    mods: 'any',
    prevent: 'never',
    enabled: () => true,
    action: () => handleEscape(),
  },
  // Delete removes the selected mark first, else the page.
  {
    shortcut: 'Entf',
    mods: 'any',
    prevent: 'when-enabled',
    enabled: () => state.selectedOverlay !== null,
    action: () => deleteOverlay(state.selectedOverlay),
  },
  // It asks through the system's dialog: the key is the page's then, else
  // the web view hands it back to the window while the dialog holds the
  // keyboard, and the first key pressed after the dialog is lost.
  {
    shortcut: 'Entf',
    mods: 'any',
    prevent: 'when-enabled',
    button: 'btn-delete-page',
    keyEnabled: () =>
        state.loaded && state.pageCount > 1 && focusOnPageBody(),
  },
  {
    shortcut: 'R',
    mods: 'none',
    prevent: 'never',
    button: 'btn-rotate-right',
    keyEnabled: () => state.loaded && focusOnPageBody(),
  },
  {
    shortcut: '←',
    mods: 'none',
    prevent: 'when-enabled',
    enabled: () => canTurnPageByArrow() && state.currentPage > 1,
    action: () => goToPrevPage(),
  },
  {
    shortcut: '→',
    mods: 'none',
    prevent: 'when-enabled',
    enabled: () =>
        canTurnPageByArrow() && state.currentPage < state.pageCount,
    action: () => goToNextPage(),
  },
  {
    shortcut: 'Bild↑',
    mods: 'any',
    prevent: 'when-enabled',
    enabled: () => state.loaded && state.currentPage > 1,
    action: () => goToPrevPage(),
  },
  {
    shortcut: 'Bild↓',
    mods: 'any',
    prevent: 'when-enabled',
    enabled: () => state.loaded && state.currentPage < state.pageCount,
    action: () => goToNextPage(),
  },
  {
    shortcut: 'Pos1',
    mods: 'any',
    prevent: 'when-enabled',
    enabled: () => state.loaded,
    action: () => scrollToPage(1),
  },
  {
    shortcut: 'Ende',
    mods: 'any',
    prevent: 'when-enabled',
    enabled: () => state.loaded,
    action: () => scrollToPage(state.pageCount),
  },
];

// Names of keys as shown to users → KeyboardEvent.key.
const KEY_NAMES = {
  'Entf': 'Delete',
  'Esc': 'Escape',
  'Bild↑': 'PageUp',
  'Bild↓': 'PageDown',
  'Pos1': 'Home',
  'Ende': 'End',
  '←': 'ArrowLeft',
  '→': 'ArrowRight',
};

// Key codes of keys whose character depends on the keyboard layout.
const KEY_CODES = {',': 'Comma'};

// "Strg+Umschalt+S" → {mod: true, shift: true, key: 's'}.
function parseShortcut(text) {
  const parts = text.split('+');
  let key = parts.pop();
  if (key === '' && parts.length) {
    // "Strg++": the key is the plus sign itself
    parts.pop();
    key = '+';
  }
  key = KEY_NAMES[key] || key;
  if (key.length === 1) key = key.toLowerCase();
  return {
    mod: parts.includes('Strg'),
    shift: parts.includes('Umschalt'),
    key,
  };
}

function shortcutMatches(spec, mods, e) {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (key !== spec.key && !(KEY_CODES[spec.key] && e.code === KEY_CODES[spec.key]))
    return false;
  if (mods === 'any') return true;
  if (mods === 'none')
    return !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
  if (modKey(e) !== spec.mod) return false;
  if (!spec.mod && e.altKey) return false;
  return mods === 'any-shift' || e.shiftKey === spec.shift;
}

// Every entry with a shortcut, in the order the keyboard tries them: the
// menus' entries first, then the keys of their own.
const SHORTCUT_TABLE = MENUS.flatMap((m) => m.items)
                           .filter((item) => item !== MENU_SEP && item.shortcut)
                           .concat(KEY_COMMANDS)
                           .map((item) => ({
                             item,
                             specs: [item.shortcut]
                                        .concat(item.keys || [])
                                        .map(parseShortcut),
                           }));

function shortcutEnabled(item) {
  if (item.keyEnabled && !item.keyEnabled()) return false;
  if (item.button) {
    const b = $(item.button);
    return !!b && !b.disabled;
  }
  return !!(item.keyEnabled || item.enabled)();
}

export function handleKeydown(e) {
  if (isModalOpen()) return;
  if (isTextField(document.activeElement)) {
    if (e.key === 'Escape') document.activeElement.blur();
    return;
  }
  // While a document opens and its pages are not known yet, navigation
  // keys are kept for it (showOpenedDocument carries them out).
  if (holdOpeningKey(e.key)) {
    e.preventDefault();
    return;
  }
  for (const {item, specs} of SHORTCUT_TABLE) {
    const mods = item.mods || 'exact';
    if (!specs.some((spec) => shortcutMatches(spec, mods, e))) continue;
    const prevent = item.prevent || 'always';
    const enabled = shortcutEnabled(item);
    // An edit's key while a document opens: its button is disabled for that
    // reason, which the user is told instead of nothing happening.
    if (!enabled && state.opening && item.button && $(item.button) &&
        $(item.button).disabled) {
      e.preventDefault();
      showToast(OPENING_REFUSAL, 'info');
      return;
    }
    if (!enabled && prevent !== 'always') continue;
    if (prevent === 'always' || (prevent === 'when-enabled' && enabled))
      e.preventDefault();
    if (!enabled) return;
    if (item.button)
      $(item.button).click();
    else
      item.action(e);
    return;
  }
}

function cycleTabs(step) {
  const i = state.tabs.findIndex((t) => t.id === state.activeTabId);
  const n = state.tabs.length;
  switchTab(state.tabs[(i + step + n) % n].id);
}

// Arrow keys turn pages only while they have nothing else to do: no mark or
// object is selected and the page is not wider than the window.
function canTurnPageByArrow() {
  const viewer = $('viewer');
  return state.loaded && state.selectedOverlay === null &&
      !hasObjectSelection() && viewer.scrollWidth <= viewer.clientWidth + 1;
}

// Button tooltips name their shortcuts as the table gives them.
function applyShortcutTooltips() {
  for (const {item} of SHORTCUT_TABLE) {
    if (item.hint) {
      const b = $(item.hint.button);
      if (b) setButtonNote(b, item.shortcut + ' ' + item.hint.text);
    }
    if (!item.button) continue;
    const b = $(item.button);
    if (b && !buttonShortcuts.has(item.button))
      setButtonShortcut(b, item.shortcut);
  }
}
