// Folvane – Rahmen der Seite: Menüleiste, Schnellzugriff, Freigaberegeln,
// Tastenkürzel und Dokument-Tabs.

// Knöpfe, die immer bedienbar sind.
const ALWAYS_ENABLED =
    new Set(['btn-open', 'btn-merge', 'btn-settings', 'btn-fullscreen']);

function clickButton(id) {
  const b = $(id);
  if (b && !b.disabled) b.click();
}

function modKey(e) {
  return (e.ctrlKey || e.metaKey) && !e.altKey;
}

// "Strg+Umschalt+S" → "⇧⌘S" auf macOS; sonst unverändert.
function formatShortcut(label, mac = IS_MAC) {
  if (!label || !mac || label.indexOf('+') < 0) return label || '';
  const parts = label.split('+');
  let key = parts.pop();
  if (key === '' && parts.length) {
    // "Strg++" endet auf das Pluszeichen selbst
    parts.pop();
    key = '+';
  }
  let out = '';
  if (parts.includes('Alt')) out += '⌥';
  if (parts.includes('Umschalt') || parts.includes('Shift')) out += '⇧';
  if (parts.includes('Strg')) out += '⌘';
  return out + key;
}

// ---------------------------------------------------------------------------
// Menüleiste
const MENU_SEP = '—';
const MENUS = [
  {
    title: 'Datei',
    items: [
      {label: 'Öffnen', shortcut: 'Strg+O', button: 'btn-open'},
      {
        label: 'Speichern',
        shortcut: 'Strg+S',
        action: () => saveDirectToSource(),
        enabled: () => state.loaded,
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
      {label: 'Wiederherstellen', shortcut: 'Strg+Y', button: 'btn-redo'},
      MENU_SEP,
      {
        label: 'Kopieren',
        shortcut: 'Strg+C',
        action: () => callHook('copySelectionOrPageText'),
        enabled: () => state.loaded && hasHook('copySelectionOrPageText'),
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
      {label: 'Vollbild', shortcut: 'F11', button: 'btn-fullscreen'},
      {label: 'Lesemodus', shortcut: 'F12', button: 'btn-read-mode'},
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
        action: () => callHook('pasteClipboardImage'),
        enabled: () => state.loaded && hasHook('pasteClipboardImage'),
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
        action: () => callHook('startFormFieldCreation'),
        enabled: () => state.loaded && hasHook('startFormFieldCreation'),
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
        action: () => callHook('openCompareDialog'),
        enabled: () => state.loaded && hasHook('openCompareDialog'),
      },
      {
        label: 'Als PDF/A exportieren (experimentell)…',
        action: () => callHook('exportPdfA'),
        enabled: () => state.loaded && hasHook('exportPdfA'),
      },
      {
        label: 'Anhänge…',
        action: () => callHook('openAttachmentsDialog'),
        enabled: () => state.loaded && hasHook('openAttachmentsDialog'),
      },
      MENU_SEP,
      {label: 'Sicherheit / Passwortschutz…', button: 'btn-security'},
      MENU_SEP,
      {label: 'Einstellungen', shortcut: 'Strg+,', button: 'btn-settings'},
    ],
  },
];

let openMenuEl = null;

function closeAllMenus() {
  document.querySelectorAll('.menu.open')
      .forEach((m) => m.classList.remove('open'));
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
    if (item.toggle)
      itemEl.querySelector('.menu-check').textContent = checked ? '✓' : '';
  });
}

// Keeps a shown popup inside the window: one that would pass the right edge
// opens leftwards (its right edge under its opener's right edge), and what
// still does not fit is moved in; one taller than the space below its top
// scrolls inside itself.
const WINDOW_MARGIN = 4;

function fitIntoWindow(el, opener) {
  el.classList.remove('opens-left');
  el.style.transform = '';
  el.style.maxHeight = '';
  el.style.overflowY = '';
  let r = el.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) return;
  const right = window.innerWidth - WINDOW_MARGIN;
  if (r.right > right) {
    el.classList.add('opens-left');
    r = el.getBoundingClientRect();
  }
  let dx = 0;
  if (r.right > right) dx = right - r.right;
  if (r.left + dx < WINDOW_MARGIN) dx = WINDOW_MARGIN - r.left;
  if (dx !== 0) el.style.transform = 'translateX(' + Math.round(dx) + 'px)';
  const room = window.innerHeight - WINDOW_MARGIN - r.top;
  if (r.height > room && room > 0) {
    el.style.maxHeight = Math.floor(room) + 'px';
    el.style.overflowY = 'auto';
  }
}

function openMenu(menuEl) {
  closeAllMenus();
  refreshMenuItems(menuEl);
  menuEl.classList.add('open');
  openMenuEl = menuEl;
  fitIntoWindow(menuEl.querySelector('.menu-dropdown'));
}

function runMenuItem(item) {
  closeAllMenus();
  if (item.button) {
    clickButton(item.button);
  } else if (item.enabled()) {
    item.action();
  }
}

function initMenuBar() {
  const bar = $('menubar');
  bar.innerHTML = '';
  MENUS.forEach((menu) => {
    const menuEl = document.createElement('div');
    menuEl.className = 'menu';
    const title = document.createElement('button');
    title.className = 'menu-title';
    title.textContent = menu.title;
    const list = document.createElement('div');
    list.className = 'menu-dropdown';
    menu.items.forEach((item) => {
      if (item === MENU_SEP) {
        const sep = document.createElement('div');
        sep.className = 'menu-separator';
        list.appendChild(sep);
        return;
      }
      const itemEl = document.createElement('div');
      itemEl.className = 'menu-item';
      itemEl._menuItem = item;
      if (item.button) itemEl.dataset.button = item.button;
      const check = document.createElement('span');
      check.className = 'menu-check';
      const label = document.createElement('span');
      label.className = 'menu-label';
      label.textContent = item.label;
      const sc = document.createElement('span');
      sc.className = 'menu-shortcut';
      sc.textContent = formatShortcut(item.shortcut || '');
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
  document.addEventListener('click', () => {
    if (openMenuEl) closeAllMenus();
  });
  // Zweiter Handler: Escape schließt ein offenes Menü.
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && openMenuEl) closeAllMenus();
  });

  // Schnellzugriff: Elemente aus den verborgenen Gruppen herüberholen.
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

// ---------------------------------------------------------------------------
// Freigaberegeln, Seitenanzeige und Fenstertitel
function allCommandButtons() {
  return document.querySelectorAll('button[id^="btn-"]');
}

function updatePageInfoDisplay() {
  const info = $('page-info');
  if (state.loaded) {
    info.textContent = state.currentPage + ' / ' + state.pageCount;
    document.title =
        'Folvane – Seite ' + state.currentPage + '/' + state.pageCount;
  } else {
    info.textContent = '– / –';
    document.title = 'Folvane';
  }
  $('btn-prev').disabled = !state.loaded || state.currentPage <= 1;
  $('btn-next').disabled =
      !state.loaded || state.currentPage >= state.pageCount;
  updateActiveThumbnail();
}

// Controls that only look at the document; they stay usable while a document
// is being opened or a long command runs.
const VIEWING_BUTTONS = new Set([
  'btn-search', 'btn-prev', 'btn-next', 'btn-zoom-out', 'btn-zoom-in',
  'btn-zoom-fit-width', 'btn-zoom-fit-page', 'btn-view-single',
  'btn-view-continuous', 'btn-view-double', 'btn-read-mode'
]);

function updateUI() {
  // While a document is being opened or a command works on it, nothing may
  // start another change: it would land on a document about to be replaced
  // or still changing.
  const held = state.opening || state.busy;
  allCommandButtons().forEach((b) => {
    if (ALWAYS_ENABLED.has(b.id)) {
      b.disabled = false;
    } else {
      b.disabled = !state.loaded || (held && !VIEWING_BUTTONS.has(b.id));
    }
  });
  if (state.loaded && !held) {
    $('btn-delete-page').disabled = state.pageCount <= 1;
    $('btn-flatten-annotations').disabled = state.overlays.length === 0;
  }
  const form = $('btn-form');
  const flattenForm = $('btn-flatten-form');
  if (state.flattened && !held) {
    form.disabled = true;
    flattenForm.disabled = true;
    form.title =
        'Formularmodus nicht verfügbar – Formularfelder wurden eingebrannt';
    flattenForm.title =
        'Bereits eingebrannt – Formularfelder existieren nicht mehr';
  } else {
    form.title = 'Formularfelder ausfüllen';
    flattenForm.title = 'Formularwerte einbrennen';
  }
  $('zoom-level').textContent = state.zoom + '%';
  const info = $('page-info');
  info.classList.toggle('clickable', state.loaded);
  updatePageInfoDisplay();
}

// ---------------------------------------------------------------------------
// Tastenkürzel
function isTextField(el) {
  if (!el) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === 'TEXTAREA') return true;
  if (tag !== 'INPUT') return false;
  const t = (el.type || 'text').toLowerCase();
  return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color',
           'file']
              .includes(t);
}

function focusOnPageBody() {
  const a = document.activeElement;
  return !a || a === document.body || a === document.documentElement;
}

function goToPrevPage() {
  if (state.loaded && state.currentPage > 1)
    scrollToPage(state.currentPage - 1);
}

function goToNextPage() {
  if (state.loaded && state.currentPage < state.pageCount)
    scrollToPage(state.currentPage + 1);
}

function toggleSidebar() {
  const sb = $('sidebar');
  const hide = !sb.classList.contains('hidden');
  sb.classList.toggle('hidden', hide);
  storageSet(STORAGE_KEYS.sidebarHidden, hide ? 'true' : 'false');
}

function toggleSearchBar(forceShow) {
  const bar = $('search-bar');
  const show = forceShow === true ? true : bar.classList.contains('hidden');
  bar.classList.toggle('hidden', !show);
  if (show) $('search-input').focus();
}

function handleEscape() {
  $('search-bar').classList.add('hidden');
  callHook('hideContextMenu');
  callHook('hideTextContextMenu');
  callHook('clearTextSelection');
  callHook('deselectAllOverlays');
  const mode = state.mode;
  if (mode === 'place-sig') {
    state.mode = 'view';
    state.sigImageData = null;
    showToast('Signatur-Platzierung abgebrochen');
    callHook('rebuildPageInteractions');
  } else if (mode === 'form') {
    state.mode = 'view';
    $('btn-form').classList.remove('active');
    callHook('removeFormWidgets');
    callHook('rebuildPageInteractions');
  } else if (mode !== 'view' && mode !== 'edit-objects') {
    state.mode = 'view';
    const btn = $('btn-' + mode);
    if (btn) btn.classList.remove('active');
    callHook('rebuildPageInteractions');
  }
}

async function duplicateCurrentPage() {
  const n = state.currentPage;
  showToast('Dupliziere Seite ' + n + '…');
  try {
    const count = await invoke('duplicate_page', {pageIndex: n - 1});
    // Die Kopie folgt direkt auf ihre Seite: spätere Markierungen rücken nach.
    remapOverlayPages((p) => (p > n - 1 ? p + 1 : p));
    state.pageCount = Number(count);
    state.modified = true;
    updateUI();
    await fullReload();
    showToast('Seite ' + n + ' dupliziert', 'success');
  } catch (e) {
    showToast('Duplizieren fehlgeschlagen: ' + errorText(e), 'error');
  }
}

function handleKeydown(e) {
  if (isModalOpen()) return;
  if (isTextField(document.activeElement)) {
    if (e.key === 'Escape') document.activeElement.blur();
    return;
  }
  const mod = modKey(e);
  const key = e.key;
  const loaded = state.loaded;
  const stop = () => e.preventDefault();

  if (mod) {
    if (key === 'o' && !e.shiftKey) {
      stop();
      clickButton('btn-open');
      return;
    }
    if (key === 's' && !e.shiftKey) {
      stop();
      if (loaded) saveDirectToSource();
      return;
    }
    if (key === 'S' && e.shiftKey) {
      stop();
      if (loaded) clickButton('btn-save');
      return;
    }
    if (key === 'p' && !e.shiftKey) {
      stop();
      if (loaded) clickButton('btn-print');
      return;
    }
    if (key === 'f' && !e.shiftKey) {
      stop();
      if (loaded) clickButton('btn-search');
      return;
    }
    if (key === 'z' && !e.shiftKey) {
      stop();
      if (loaded) clickButton('btn-undo');
      return;
    }
    if ((key === 'y' && !e.shiftKey) || (key === 'Z' && e.shiftKey)) {
      stop();
      if (loaded) clickButton('btn-redo');
      return;
    }
    if (key === 'W' && e.shiftKey) {
      stop();
      if (loaded) clickButton('btn-zoom-fit-width');
      return;
    }
    if (key === 'G' && e.shiftKey) {
      stop();
      if (loaded) clickButton('btn-zoom-fit-page');
      return;
    }
    if (!e.shiftKey &&
        (key === ',' || e.code === 'Comma' || e.keyCode === 188)) {
      stop();
      clickButton('btn-settings');
      return;
    }
    if (key === 'Tab') {
      if (state.tabs.length > 1) {
        stop();
        const i = state.tabs.findIndex((t) => t.id === state.activeTabId);
        const n = state.tabs.length;
        const next = e.shiftKey ? (i - 1 + n) % n : (i + 1) % n;
        switchTab(state.tabs[next].id);
      }
      return;
    }
    if (key === 'w' && !e.shiftKey) {
      stop();
      if (state.activeTabId !== null) closeTab(state.activeTabId);
      return;
    }
    if (key === 'b' && !e.shiftKey) {
      stop();
      if (loaded) toggleSidebar();
      return;
    }
    if (key === 'd' && !e.shiftKey) {
      stop();
      if (loaded) duplicateCurrentPage();
      return;
    }
  }
  if (key === 'Escape') {
    handleEscape();
    return;
  }
  if (key === 'Delete') {
    if (state.selectedOverlay !== null) {
      stop();
      callHook('deleteOverlay', state.selectedOverlay);
      return;
    }
    if (loaded && state.pageCount > 1 && focusOnPageBody())
      clickButton('btn-delete-page');
    return;
  }
  if ((key === 'r') && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey) {
    if (loaded && focusOnPageBody()) clickButton('btn-rotate-right');
    return;
  }
  const noMods = !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
  if ((key === 'ArrowLeft' || key === 'ArrowRight') && noMods) {
    const viewer = $('viewer');
    const canTurn = loaded && state.selectedOverlay === null &&
        !callHook('hasObjectSelection') &&
        viewer.scrollWidth <= viewer.clientWidth + 1;
    if (!canTurn) return;
    if (key === 'ArrowLeft' && state.currentPage > 1) {
      stop();
      goToPrevPage();
    } else if (key === 'ArrowRight' && state.currentPage < state.pageCount) {
      stop();
      goToNextPage();
    }
    return;
  }
  if (key === 'PageUp' || key === 'PageDown') {
    if (!loaded) return;
    if (key === 'PageUp' && state.currentPage > 1) {
      stop();
      goToPrevPage();
    } else if (key === 'PageDown' && state.currentPage < state.pageCount) {
      stop();
      goToNextPage();
    }
    return;
  }
  if (key === 'Home' || key === 'End') {
    if (!loaded) return;
    stop();
    scrollToPage(key === 'Home' ? 1 : state.pageCount);
    return;
  }
  if (mod) {
    if (key === '+' || key === '=') {
      stop();
      if (loaded) zoomStep(1);
      return;
    }
    if (key === '-' || key === '_') {
      stop();
      if (loaded) zoomStep(-1);
      return;
    }
  }
  if (key === 'F11') {
    stop();
    clickButton('btn-fullscreen');
    return;
  }
  if (key === 'F12') {
    stop();
    clickButton('btn-read-mode');
    return;
  }
  if (mod && key === 'v' && !e.shiftKey) {
    if (loaded) {
      stop();
      callHook('pasteClipboardImage');
    }
    return;
  }
  if (mod && key === 'a' && !e.shiftKey) {
    stop();
    callHook('selectAllText');
    return;
  }
  if (mod && (key === 'c' || key === 'C')) {
    const sel = window.getSelection ? String(window.getSelection()) : '';
    if (sel.trim() === '' && hasHook('copySelectionOrPageText')) {
      stop();
      callHook('copySelectionOrPageText');
    }
  }
}

// ---------------------------------------------------------------------------
// Dokument-Tabs. Das Backend hält nur ein Dokument: ein Tab ist ein Pfad und
// wird beim Aktivieren von der Platte neu geöffnet.
function activeTab() {
  return state.tabs.find((t) => t.id === state.activeTabId) || null;
}

function createTab(path, label) {
  const tab = {
    id: ++tabCounter,
    path: path || '',
    label: label || (path ? fileNameOf(path) : '') || 'Unbenannt',
  };
  state.tabs.push(tab);
  state.activeTabId = tab.id;
  renderTabs();
  return tab;
}

// Vor dem Verlassen eines geänderten Dokuments nachfragen: das Backend hält
// nur ein Dokument, ungespeicherte Änderungen gingen sonst stillschweigend
// verloren.
async function confirmDiscardChanges() {
  if (!hasUnsavedChanges()) return true;
  return showConfirmModal(
      'Das aktuelle Dokument enthält ungespeicherte Änderungen.\n\n' +
          'Wenn Sie fortfahren, gehen diese Änderungen verloren. Trotzdem fortfahren?',
      'Ungespeicherte Änderungen');
}

async function switchTab(tabId, opts) {
  if (tabId === state.activeTabId) return;
  const tab = state.tabs.find((t) => t.id === tabId);
  if (!tab) return;
  await documentWorkSettled();
  if (!(opts && opts.confirmed) && !(await confirmDiscardChanges())) return;
  const previous = state.activeTabId;
  state.activeTabId = tab.id;
  renderTabs();
  if (tab.path) {
    const ok = await openFile(tab.path, {confirmed: true});
    // Schlägt das Öffnen fehl, bleibt das gezeigte Dokument – und sein Tab –
    // aktiv.
    if (!ok && state.tabs.some((t) => t.id === previous)) {
      state.activeTabId = previous;
      renderTabs();
    }
  }
}

function showNoDocument() {
  callHook('documentSwitched');
  state.activeTabId = null;
  state.loaded = false;
  state.mode = 'view';
  state.modified = false;
  callHook('clearOverlays');
  state.overlays = [];
  state.selectedOverlay = null;
  if (pageObserver) pageObserver.disconnect();
  $('welcome').classList.remove('hidden');
  const pc = $('page-container');
  pc.classList.add('hidden');
  pc.innerHTML = '';
  clearThumbnails();
  $('sidebar').classList.add('hidden');
  renderTabs();
  renderRecentFiles();
  updateUI();
}

async function closeTab(tabId) {
  const idx = state.tabs.findIndex((t) => t.id === tabId);
  if (idx < 0) return;
  const wasActive = tabId === state.activeTabId;
  if (wasActive) await documentWorkSettled();
  if (wasActive && !(await confirmDiscardChanges())) return;
  state.tabs.splice(idx, 1);
  callHook('hideObjectEditing');
  if (state.tabs.length === 0) {
    showNoDocument();
    return;
  }
  renderTabs();
  if (wasActive) {
    const next = state.tabs[Math.min(idx, state.tabs.length - 1)];
    state.activeTabId = null;
    if (next.path) {
      state.modified = false;
      const ok = await openFile(next.path, {confirmed: true});
      if (!ok) {
        // Das gezeigte Dokument gehört zu keinem Tab mehr.
        showNoDocument();
        return;
      }
    } else {
      state.activeTabId = next.id;
    }
    renderTabs();
  }
}

function renderTabs() {
  const bar = $('tab-bar');
  const list = $('tab-list');
  list.innerHTML = '';
  bar.classList.toggle('hidden', state.tabs.length === 0);
  state.tabs.forEach((tab) => {
    const el = document.createElement('div');
    el.className = 'tab' + (tab.id === state.activeTabId ? ' active' : '');
    el.dataset.tabId = String(tab.id);
    el.title = tab.path || tab.label;
    const label = document.createElement('span');
    label.className = 'tab-label';
    label.textContent = tab.label;
    const close = document.createElement('button');
    close.className = 'tab-close';
    close.textContent = '✕';
    close.title = 'Tab schließen';
    close.addEventListener('click', (e) => {
      e.stopPropagation();
      closeTab(tab.id);
    });
    el.addEventListener('click', () => switchTab(tab.id));
    el.addEventListener('mousedown', (e) => {
      if (e.button === 1) e.preventDefault();
    });
    el.addEventListener('auxclick', (e) => {
      if (e.button === 1) {
        e.preventDefault();
        closeTab(tab.id);
      }
    });
    el.append(label, close);
    list.appendChild(el);
  });
  const active = list.querySelector('.tab.active');
  if (active) active.scrollIntoView({block: 'nearest', inline: 'nearest'});
}
