// Folvane – search: highlighting hits in the document and going to them,
// the history, replacing, searching the other tabs and a folder, marking
// hits and privacy patterns for redaction.

import {listenBackend, on} from './events.js';
import {
  genOverlayId, markModified, pushOverlay, setMode, state,
} from './state.js';
import {
  $, STORAGE_KEYS, errorText, invoke, openModalCount, showConfirmModal,
  showToast, storageGet, storageSet,
} from './core.js';
import {toggleSearchBar, updateUI} from './shell.js';
import {rerenderPage, scrollToPage, wrapperFor} from './viewer.js';
import {openFile} from './lifecycle.js';
import {switchTab} from './tabs.js';
import {deactivateAllModes, rebuildPageInteractions} from './modes.js';
import {repositionOverlaysForPage} from './overlays.js';
import {imageGeometry, pageImageOf} from './textlayer.js';

const SEARCH_HISTORY_KEY = STORAGE_KEYS.searchHistory;
const SEARCH_HISTORY_MAX = 20;

export let searchHits = [];
export let searchHitRects = null;
let searchHitPages = [];
let searchHitIndex = 0;
let crossTabResults = [];
let searchDebounceTimer = null;
// Every search gets a number; replies of an older search or about a
// document shown meanwhile are dropped.
let searchGeneration = 0;
// The document generation the hits belong to.
let searchHitsDoc = -1;
export let searchRectsPromise = Promise.resolve();

function searchOptions() {
  return {
    caseSensitive: $('search-case').checked,
    wholeWord: $('search-whole').checked,
    useRegex: $('search-regex').checked,
  };
}

function searchTicket() {
  return {gen: searchGeneration, doc: state.textLayoutGeneration};
}

function ticketValid(t) {
  return t.gen === searchGeneration && t.doc === state.textLayoutGeneration;
}

// ---------------------------------------------------------------------------
// History
function readSearchHistory() {
  try {
    const list = JSON.parse(storageGet(SEARCH_HISTORY_KEY) || '[]');
    return Array.isArray(list) ? list.filter((q) => typeof q === 'string') : [];
  } catch (e) {
    return [];
  }
}

function fillSearchHistoryList() {
  const dl = $('search-history-list');
  dl.innerHTML = '';
  readSearchHistory().forEach((q) => {
    const opt = document.createElement('option');
    opt.value = q;
    dl.appendChild(opt);
  });
}

function addToSearchHistory(query) {
  if (query.length < 2) return;
  const list = readSearchHistory().filter((q) => q !== query);
  list.unshift(query);
  try {
    storageSet(
        SEARCH_HISTORY_KEY, JSON.stringify(list.slice(0, SEARCH_HISTORY_MAX)));
  } catch (e) {
    /* a full storage costs only the history */
  }
  fillSearchHistoryList();
}

// ---------------------------------------------------------------------------
// Searching
function hitPagesOf(hits) {
  return [...new Set(hits.map((h) => h.page + 1))].sort((a, b) => a - b);
}

// The counter may appear shortened in a narrow window; the tooltip shows it
// whole.
function setSearchCount(text) {
  const el = $('search-count');
  el.textContent = text;
  el.title = text;
}

function counterText() {
  return (searchHitIndex + 1) + '/' + searchHits.length + ' Treffer (' +
      searchHitPages.length + ' Seiten)';
}

function crossTabTotal() {
  return crossTabResults.reduce((n, r) => n + r.hits.length, 0);
}

function updateSearchCounter() {
  const t = crossTabTotal();
  if (searchHits.length) {
    setSearchCount(
        counterText() + (t > 0 ? ' + ' + t + ' in anderen Tabs' : ''));
  } else if (t > 0) {
    setSearchCount('Nichts gefunden · ' + t + ' Treffer in anderen Tabs');
  }
}

function removeSearchHighlights() {
  document.querySelectorAll('.search-highlight').forEach((el) => el.remove());
}

function removeResultList() {
  const el = $('cross-tab-results');
  if (el) el.remove();
}

function clearSearchState() {
  searchGeneration++;
  searchHits = [];
  searchHitRects = null;
  searchHitPages = [];
  searchHitIndex = 0;
  crossTabResults = [];
  setSearchCount('');
  removeSearchHighlights();
  removeResultList();
}

export async function doSearch() {
  if (searchDebounceTimer) {
    clearTimeout(searchDebounceTimer);
    searchDebounceTimer = null;
  }
  const query = $('search-input').value;
  if (query === '' || !state.loaded) {
    clearSearchState();
    searchRectsPromise = Promise.resolve();
    return;
  }
  searchGeneration++;
  const ticket = searchTicket();
  const opts = searchOptions();
  crossTabResults = [];
  removeResultList();
  setSearchCount('Suche…');
  let hits;
  try {
    hits = await invoke('search_document_detail', Object.assign({query}, opts));
  } catch (e) {
    if (!ticketValid(ticket)) return;
    // The reason (an expression that does not compile, a query too long)
    // is the backend's German text: shown, not only "Fehler".
    setSearchCount('Fehler');
    $('search-count').title = errorText(e);
    showToast('Suche fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  if (!ticketValid(ticket)) return;
  searchHits = Array.isArray(hits) ? hits : [];
  searchHitsDoc = ticket.doc;
  searchHitIndex = 0;
  searchHitRects = null;
  searchHitPages = hitPagesOf(searchHits);
  removeSearchHighlights();
  if (searchHits.length) {
    setSearchCount(counterText());
    scrollToPage(searchHits[0].page + 1);
    addToSearchHistory(query);
  } else {
    setSearchCount('Nichts gefunden');
  }
  searchRectsPromise = fetchSearchRects(ticket);
  await searchOtherTabs(ticket, query, opts);
}

async function searchOtherTabs(ticket, query, opts) {
  if (!$('search-all-tabs').checked || state.tabs.length <= 1) return;
  const others = state.tabs.filter((t) => t.id !== state.activeTabId && t.path);
  const results = await Promise.all(others.map(async (t) => {
    try {
      return await invoke(
          'search_file_detail', Object.assign({path: t.path, query}, opts));
    } catch (e) {
      console.warn('Cross-Tab-Suche fehlgeschlagen für ' + t.path, e);
      return null;
    }
  }));
  if (!ticketValid(ticket)) return;
  crossTabResults =
      results.filter((r) => r && Array.isArray(r.hits) && r.hits.length > 0);
  if (crossTabResults.length) showResultList(crossTabResults, 'tabs');
  updateSearchCounter();
}

async function fetchSearchRects(ticket) {
  const byPage = new Map();
  searchHits.forEach((h, i) => {
    if (!byPage.has(h.page)) byPage.set(h.page, []);
    byPage.get(h.page).push(i);
  });
  const rects = searchHits.map(() => []);
  await Promise.all([...byPage.entries()].map(async ([pageIndex, idxs]) => {
    try {
      const reply = await invoke('get_text_rects_for_page_matches', {
        pageIndex,
        matches: idxs.map((i) => ({
                            offset: searchHits[i].offset,
                            length: searchHits[i].length,
                          })),
      });
      idxs.forEach((hi, k) => {
        const list = Array.isArray(reply) ? reply[k] : null;
        rects[hi] = Array.isArray(list) ? list : [];
      });
    } catch (e) {
      console.warn(
          'get_text_rects_for_page_matches Fehler Seite ' + pageIndex, e);
    }
  }));
  if (!ticketValid(ticket)) return;
  searchHitRects = rects;
  renderSearchHighlights();
}

function drawHighlightsOnPage(pageIndex, wrapper) {
  wrapper.querySelectorAll('.search-highlight').forEach((el) => el.remove());
  if (!searchHitRects) return;
  const g = imageGeometry(pageIndex, wrapper);
  if (!g) return;
  searchHits.forEach((hit, i) => {
    const list = searchHitRects[i];
    if (hit.page !== pageIndex || !list || !list.length) return;
    list.forEach(([left, bottom, right, top]) => {
      const el = document.createElement('div');
      el.className =
          'search-highlight' + (i === searchHitIndex ? ' active' : '');
      el.title = hit.matched_text;
      el.style.left = left * g.sx + g.left + 'px';
      el.style.top = (g.dims.height_pt - top) * g.sy + g.top + 'px';
      el.style.width = (right - left) * g.sx + 'px';
      el.style.height = (top - bottom) * g.sy + 'px';
      wrapper.appendChild(el);
    });
  });
}

function renderSearchHighlights() {
  requestAnimationFrame(() => {
    removeSearchHighlights();
    if (!searchHitRects) return;
    new Set(searchHits.map((h) => h.page)).forEach((p) => {
      const w = wrapperFor(p);
      if (w) drawHighlightsOnPage(p, w);
    });
  });
}

// A page with hits that is rendered only after their areas shows them too.
function renderSearchHighlightsForPage(pageIndex, wrapper) {
  if (!searchHitRects || searchHitsDoc !== state.textLayoutGeneration ||
      $('search-bar').classList.contains('hidden'))
    return;
  if (!searchHits.some((h) => h.page === pageIndex)) return;
  drawHighlightsOnPage(pageIndex, wrapper);
}

function navigateHit(direction) {
  if (!searchHits.length) return;
  const n = searchHits.length;
  searchHitIndex = (searchHitIndex + direction + n) % n;
  setSearchCount(counterText());
  updateSearchCounter();
  scrollToPage(searchHits[searchHitIndex].page + 1);
  renderSearchHighlights();
}

// ---------------------------------------------------------------------------
// The result list (other tabs, a folder)
function showResultList(results, kind, query, skipped) {
  removeResultList();
  const list = document.createElement('div');
  list.id = 'cross-tab-results';
  list.className = 'cross-tab-results';
  if (!results.length) {
    const line = document.createElement('div');
    line.className = 'cross-tab-empty';
    line.textContent = 'Keine Treffer für „' + query + '" im Ordner';
    list.appendChild(line);
  }
  results.forEach((r) => {
    const line = document.createElement('button');
    line.className = 'cross-tab-item';
    line.textContent = r.label + ' (' + r.hits.length + ' Treffer)';
    if (kind === 'folder') {
      line.title = r.path;
      line.addEventListener('click', async () => {
        const ok = await openFile(r.path);
        if (ok === false) return;
        await waitForPages();
        scrollToPage(r.hits.length ? r.hits[0].page + 1 : 1);
      });
    } else {
      line.addEventListener('click', () => {
        const tab = state.tabs.find((t) => t.path === r.path);
        if (tab) switchTab(tab.id);
      });
    }
    list.appendChild(line);
  });
  // Skipped files with their names and reasons (password, damaged, too large).
  (skipped || []).forEach((f) => {
    const line = document.createElement('div');
    line.className = 'cross-tab-skipped';
    line.title = f.path;
    line.textContent = '⚠ ' + f.label + ': ' + f.reason;
    list.appendChild(line);
  });
  $('search-bar').insertAdjacentElement('afterend', list);
  positionResultList();
}

// The list stands below the bar, which grows with the replace row.
function positionResultList() {
  const list = $('cross-tab-results');
  const r = $('search-bar').getBoundingClientRect();
  if (list && r.height > 0) list.style.top = Math.round(r.bottom + 6) + 'px';
}

// After opening, the page frames stand only once the layout is built.
function waitForPages() {
  return new Promise((resolve) => {
    let tries = 0;
    const check = () => {
      if (wrapperFor(0) || ++tries > 100)
        resolve();
      else
        setTimeout(check, 50);
    };
    check();
  });
}

async function searchFolder() {
  const query = $('search-input').value.trim();
  if (query.length < 2) {
    showToast(
        'Bitte zuerst einen Suchbegriff eingeben (min. 2 Zeichen)', 'info');
    return;
  }
  // A search still pending while typing would otherwise clear the folder
  // list.
  if (searchDebounceTimer) {
    clearTimeout(searchDebounceTimer);
    searchDebounceTimer = null;
  }
  let folder;
  try {
    folder = await window.folvane.dialog.open(
        {directory: true, multiple: false, title: 'Ordner durchsuchen'});
  } catch (e) {
    folder = null;
  }
  if (Array.isArray(folder)) folder = folder[0];
  if (!folder) return;
  const taskId = 'ordner-' + Date.now() + '-' + (++folderSearchRuns);
  folderSearchTask = taskId;
  showFolderProgress('Durchsuche Ordner…');
  let unlisten = null;
  try {
    unlisten = await listenBackend('search-folder-progress', (p) => {
      if (!p || p.taskId !== taskId || folderSearchTask !== taskId) return;
      const total = Number(p.total) || 0;
      const done = Math.min(Number(p.done) || 0, total);
      showFolderProgress(
          'Ordner: ' + done + ' / ' + total + (p.name ? ' – ' + p.name : ''),
          done, total);
    });
  } catch (e) {
    unlisten = null;  // go on without progress
  }
  try {
    const r = await invoke(
        'search_folder',
        Object.assign({folder, query}, searchOptions(), {taskId}));
    const results = Array.isArray(r.results) ? r.results : [];
    const skipped = Array.isArray(r.skipped_files) ? r.skipped_files : [];
    showResultList(results, 'folder', query, skipped);
    const total = results.reduce((n, x) => n + x.hits.length, 0);
    const withHits = results.filter((x) => x.hits.length > 0).length;
    let text =
        total + ' Treffer in ' + withHits + ' von ' + r.scanned + ' PDFs';
    if (r.skipped > 0) text += ' (' + r.skipped + ' übersprungen)';
    if (r.truncated) text += ' — Obergrenze 300 Dateien erreicht';
    if (r.cancelled) text += ' — abgebrochen';
    setSearchCount(text);
  } catch (e) {
    setSearchCount('Fehler');
    showToast('Ordner-Suche fehlgeschlagen: ' + errorText(e), 'error');
  } finally {
    if (unlisten) {
      try {
        unlisten();
      } catch (e) {
        /* already unsubscribed */
      }
    }
    if (folderSearchTask === taskId) {
      folderSearchTask = null;
      hideFolderProgress();
    }
  }
}

// The running folder search (its task id) while it runs: the page stays
// usable, the row below shows the progress and "Abbrechen" stops the search;
// what was found until then stays.
let folderSearchTask = null;
let folderSearchRuns = 0;

function showFolderProgress(text, done, total) {
  $('search-folder-progress').classList.remove('hidden');
  $('search-folder').disabled = true;
  $('search-folder-status').textContent = text;
  const bar = $('search-folder-bar');
  bar.max = Math.max(1, total || 0);
  bar.value = total ? done : 0;
  const cancel = $('search-folder-cancel');
  if (done === undefined) {
    cancel.disabled = false;
    cancel.textContent = 'Abbrechen';
  }
}

function hideFolderProgress() {
  $('search-folder-progress').classList.add('hidden');
  $('search-folder').disabled = false;
}

function cancelFolderSearch() {
  const taskId = folderSearchTask;
  if (!taskId) return;
  const cancel = $('search-folder-cancel');
  cancel.disabled = true;
  cancel.textContent = 'Wird abgebrochen…';
  invoke('cancel_task', {taskId}).catch(() => {});
}

function closeSearchBar() {
  $('search-bar').classList.add('hidden');
  if (searchDebounceTimer) {
    clearTimeout(searchDebounceTimer);
    searchDebounceTimer = null;
  }
  clearSearchState();
  $('search-replace-row').classList.add('hidden');
}

// ---------------------------------------------------------------------------
// Replacing
function toggleReplaceRow() {
  const row = $('search-replace-row');
  const show = row.classList.contains('hidden');
  row.classList.toggle('hidden', !show);
  if (show) $('replace-input').focus();
}

function countOccurrences(text, needle) {
  if (!needle) return 0;
  let n = 0;
  for (let i = text.indexOf(needle); i >= 0;
       i = text.indexOf(needle, i + needle.length))
    n++;
  return n;
}

function nthIndexOf(text, needle, n) {
  let i = text.indexOf(needle);
  while (i >= 0 && n-- > 0) i = text.indexOf(needle, i + needle.length);
  return i;
}

function rectCentre(rects) {
  if (!rects || !rects.length) return null;
  const [l, b, r, t] = rects[0];
  return {x: (l + r) / 2, y: (b + t) / 2};
}

function objectHolds(o, p) {
  return p && p.x >= o.x && p.x <= o.x + o.width && p.y >= o.y &&
      p.y <= o.y + o.height;
}

// The text object and the place in it the hit means: the object whose frame
// holds the hit's area; in it the occurrence counted as earlier hits of the
// same page lie in the same object. Without hit areas, the first object
// holding the text.
function locateHitObject(objects, hitIndex) {
  const hit = searchHits[hitIndex];
  const needle = hit.matched_text;
  const centre = searchHitRects ? rectCentre(searchHitRects[hitIndex]) : null;
  if (centre) {
    const candidates = objects.filter(
        (o) => objectHolds(o, centre) && typeof o.text === 'string' &&
            o.text.indexOf(needle) >= 0);
    for (const obj of candidates) {
      let before = 0;
      for (let i = 0; i < hitIndex; i++) {
        const h = searchHits[i];
        if (h.page === hit.page && h.matched_text === needle &&
            objectHolds(obj, rectCentre(searchHitRects[i])))
          before++;
      }
      if (before < countOccurrences(obj.text, needle))
        return {obj, at: nthIndexOf(obj.text, needle, before)};
    }
  }
  const obj = objects.find(
      (o) => typeof o.text === 'string' && o.text.indexOf(needle) >= 0);
  return obj ? {obj, at: obj.text.indexOf(needle)} : null;
}

async function replaceCurrentHit() {
  if (!searchHits.length) return;
  const hitIndex = searchHitIndex;
  const hit = searchHits[hitIndex];
  const replacement = $('replace-input').value;
  try {
    await searchRectsPromise;
    const objects =
        await invoke('get_page_text_objects', {pageIndex: hit.page});
    const found =
        locateHitObject(Array.isArray(objects) ? objects : [], hitIndex);
    if (!found) {
      showToast('Textobjekt für diesen Treffer nicht gefunden', 'error');
      return;
    }
    const text = found.obj.text;
    const newText = text.slice(0, found.at) + replacement +
        text.slice(found.at + hit.matched_text.length);
    await invoke('set_text_object', {
      pageIndex: hit.page,
      objIndex: found.obj.index,
      newText,
    });
    markModified();
    updateUI();
    showToast('Treffer ersetzt', 'success');
    rerenderPage(hit.page);
    doSearch();
  } catch (e) {
    showToast('Ersetzen fehlgeschlagen: ' + errorText(e), 'error');
  }
}

// A character with a special meaning in the expression then stands for
// itself.
function escapeRegexLiteral(text) {
  return text.replace(/[\\^$.|?*+()[\]{}\-#&~]/g, '\\$&');
}

// The word boundary of the search's whole-word option (the backend builds
// the same for a search): "\b" with marks counted as word characters, and
// none at an end of a literal text that is no word character ("45%").
const WORD = '[\\p{L}\\p{N}\\p{M}\\p{Pc}]';
const WORD_BOUNDARY = '(?:(?<=' + WORD + ')(?!' + WORD + ')|(?<!' + WORD +
    ')(?=' + WORD + '))';
const IN_WORD = /[\p{L}\p{N}\p{M}\p{Pc}]/u;

// Replacing in the backend knows no whole-word option: with it the search
// text is sent as an expression with word boundaries, so that no more is
// replaced than the search showed.
function replaceAllArgs(search, replace, opts) {
  if (!opts.wholeWord)
    return {
      search,
      replace,
      caseSensitive: opts.caseSensitive,
      useRegex: opts.useRegex
    };
  const inner = opts.useRegex ? search : escapeRegexLiteral(search);
  const chars = [...search];
  const bound = (ch) =>
      opts.useRegex || ch === undefined || IN_WORD.test(ch) ? WORD_BOUNDARY : '';
  return {
    search: bound(chars[0]) + '(?:' + inner + ')' + bound(chars[chars.length - 1]),
    replace,
    caseSensitive: opts.caseSensitive,
    useRegex: true,
  };
}

async function replaceAllHits() {
  if (!searchHits.length) return;
  const search = $('search-input').value;
  const replacement = $('replace-input').value;
  const ok = await showConfirmModal(
      searchHits.length + ' Treffer durch "' + replacement + '" ersetzen?',
      'Alle ersetzen');
  if (!ok) return;
  const pages = [...new Set(searchHits.map((h) => h.page))];
  try {
    const result = await invoke(
        'replace_text_in_document',
        replaceAllArgs(search, replacement, searchOptions()));
    markModified();
    updateUI();
    for (const p of pages) await rerenderPage(p);
    const substituted = result.fallback_characters
        ? ' (' + result.fallback_characters +
            ' Zeichen in Ersatzschrift: in der Schrift des Textes nicht enthalten)'
        : '';
    showToast(result.count + ' Ersetzung(en) durchgeführt' + substituted,
        'success');
    doSearch();
  } catch (e) {
    showToast('Ersetzen fehlgeschlagen: ' + errorText(e), 'error');
  }
}

// ---------------------------------------------------------------------------
// Redacting hits
function enterAreaRedactMode() {
  deactivateAllModes();
  setMode('redact');
  $('btn-redact').classList.add('active');
  rebuildPageInteractions();
}

function markHitsForRedaction() {
  let created = 0;
  const touched = new Set();
  searchHits.forEach((hit, i) => {
    const list = searchHitRects && searchHitRects[i];
    if (!list || !list.length) return;
    list.forEach(([left, bottom, right, top]) => {
      pushOverlay({
        id: genOverlayId(),
        type: 'redact',
        pageIndex: hit.page,
        pdfX: left,
        pdfY: bottom,
        pdfW: right - left,
        pdfH: top - bottom,
        text: null,
        fontSize: 12,
        element: null,
      });
      touched.add(hit.page);
      created++;
    });
  });
  removeSearchHighlights();
  $('search-bar').classList.add('hidden');
  enterAreaRedactMode();
  // After binding anew: the elements of the rendered pages are made now,
  // the rest at the next render of their page.
  touched.forEach((p) => {
    const w = wrapperFor(p);
    if (w && pageImageOf(w)) repositionOverlaysForPage(p, w);
  });
  updateUI();
  return created;
}

async function redactAllHits() {
  if (!searchHits.length) {
    showToast('Keine Suchtreffer zum Schwärzen', 'info');
    return;
  }
  const ok = await showConfirmModal(
      searchHits.length + ' Treffer auf ' + searchHitPages.length +
          ' Seite(n) schwärzen?',
      'Suche & Schwärzen');
  if (!ok) return;
  await searchRectsPromise;
  const m = markHitsForRedaction();
  showToast(m + ' Schwärzungen markiert — Doppelklick zum Anwenden', 'info');
}

async function quickRedactByPattern(pattern, label) {
  const name = label || 'Muster';
  if (!state.loaded) {
    showToast('Kein Dokument geöffnet', 'info');
    return;
  }
  $('search-input').value = pattern;
  $('search-regex').checked = true;
  $('search-case').checked = false;
  $('search-whole').checked = false;
  toggleSearchBar(true);
  await doSearch();
  await searchRectsPromise;
  if (!searchHits.length) {
    showToast('Kein Treffer für ' + name, 'info');
    return;
  }
  const m = markHitsForRedaction();
  showToast(
      m + ' Schwärzungen für „' + name +
          '" markiert — Doppelklick zum Anwenden',
      'info');
}

// ---------------------------------------------------------------------------
function togglePiiPanel(force) {
  const panel = $('pii-redact-panel');
  const show = force === undefined ? panel.classList.contains('hidden') : force;
  if (show && !state.loaded) return;
  panel.classList.toggle('hidden', !show);
}

// The floating bars and fields stand below the tool and tab bars, whose
// height changes with the window's width (a second tool row) and the tabs.
function trackContentTop() {
  const update = () => {
    const area = $('main-area');
    if (!area) return;
    const top = Math.round(area.getBoundingClientRect().top);
    document.documentElement.style.setProperty('--content-top', top + 'px');
  };
  update();
  if (typeof ResizeObserver === 'function') {
    const ro = new ResizeObserver(update);
    ['main-toolbar', 'tab-bar'].forEach((id) => {
      if ($(id)) ro.observe($(id));
    });
  }
  window.addEventListener('resize', update);
}

export function initSearch() {
  trackContentTop();
  // A hit's page is often rendered only after its areas.
  on('page-rendered', renderSearchHighlightsForPage);
  const input = $('search-input');
  input.addEventListener('input', () => {
    if (searchDebounceTimer) clearTimeout(searchDebounceTimer);
    searchDebounceTimer = setTimeout(() => {
      searchDebounceTimer = null;
      doSearch();
    }, 300);
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      doSearch();
    }
  });
  $('regex-presets').addEventListener('change', (e) => {
    const v = e.target.value;
    if (!v) return;
    input.value = v;
    $('search-regex').checked = true;
    doSearch();
  });
  $('search-prev').addEventListener('click', () => navigateHit(-1));
  $('search-next').addEventListener('click', () => navigateHit(1));
  $('search-redact-all').addEventListener('click', redactAllHits);
  $('search-folder').addEventListener('click', searchFolder);
  $('search-folder-cancel').addEventListener('click', cancelFolderSearch);
  $('search-close').addEventListener('click', closeSearchBar);
  $('toggle-replace').addEventListener('click', toggleReplaceRow);
  $('replace-one').addEventListener('click', replaceCurrentHit);
  $('replace-all').addEventListener('click', replaceAllHits);
  $('btn-pii-redact').title = 'PII automatisch schwärzen (IBAN, E-Mail…)';
  $('btn-pii-redact').addEventListener('click', () => togglePiiPanel());
  $('pii-redact-panel-close')
      .addEventListener('click', () => togglePiiPanel(false));
  // Escape closes the panel as its ✕ does (a dialog over it goes first).
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || openModalCount > 0 ||
        $('pii-redact-panel').classList.contains('hidden'))
      return;
    togglePiiPanel(false);
  });
  document.querySelectorAll('#pii-redact-panel .pii-pattern-btn')
      .forEach((b) => {
        b.addEventListener('click', () => {
          togglePiiPanel(false);
          quickRedactByPattern(
              b.dataset.pattern, b.dataset.label || b.textContent);
        });
      });
  if (typeof ResizeObserver === 'function')
    new ResizeObserver(positionResultList).observe($('search-bar'));
  fillSearchHistoryList();
}
