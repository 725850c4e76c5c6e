// Folvane – Menüleiste und Tastenkürzel: die Befehle der Seite, wie Menü,
// Tastatur und Knöpfe sie auslösen.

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
        action: () => copySelectionOrPageText(),
        enabled: () => state.loaded,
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
        action: () => pasteImageFromClipboard(),
        enabled: () => state.loaded,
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
    // Die Kopie folgt direkt auf ihre Seite: spätere Markierungen rücken nach.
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
      deleteOverlay(state.selectedOverlay);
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
        !hasObjectSelection() &&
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
      pasteImageFromClipboard();
    }
    return;
  }
  if (mod && key === 'a' && !e.shiftKey) {
    stop();
    selectAllText();
    return;
  }
  if (mod && (key === 'c' || key === 'C')) {
    const sel = window.getSelection ? String(window.getSelection()) : '';
    if (sel.trim() === '') {
      stop();
      copySelectionOrPageText();
    }
  }
}

