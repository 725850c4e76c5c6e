// The page shell and display: themes, recent files, bookmarks, tabs with
// unsaved changes, keyboard shortcuts, toasts and the promise dialogs.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';

import {writePdf} from './lib/fixtures.mjs';
import {screenshot, tempDir, waitForDocument, withSession} from './lib/harness.mjs';

const dir = tempDir();
const doc = (name, pages) => writePdf(path.join(dir, name), {pages});

test(
    'themes on the welcome screen follow the settings and the system scheme',
    async () => {
      await withSession(async (s) => {
        const page = s.page;
        const classes = () =>
            page.evaluate(() => [...document.body.classList].sort());
        const withSettings = async (settings) => {
          await page.evaluate(
              (v) => localStorage.setItem('folvane_settings', v),
              JSON.stringify(settings));
          await s.goto();
          return classes();
        };
        await s.goto();
        await page.emulateMedia({colorScheme: 'light'});

        const cases = [
          [{theme: 'light', invertPdf: true}, []],
          [{theme: 'dark', invertPdf: true}, ['dark-mode', 'invert-pdf']],
          [{theme: 'dark', invertPdf: false}, ['dark-mode']],
          [{theme: 'light', sepiaDefault: true}, ['sepia-mode']],
          [{theme: 'auto'}, []],
        ];
        for (const [settings, expected] of cases) {
          assert.deepEqual(
              await withSettings(settings), expected, JSON.stringify(settings));
        }
        // Unreadable settings count as none.
        await page.evaluate(
            () => localStorage.setItem('folvane_settings', '{kaputt'));
        await s.goto();
        assert.deepEqual(await classes(), []);

        // "auto" follows the system scheme, also while the page runs;
        // invert-pdf with it.
        await withSettings({theme: 'auto', invertPdf: true});
        await page.emulateMedia({colorScheme: 'dark'});
        await page.waitForFunction(
            () => document.body.classList.contains('dark-mode'));
        assert.deepEqual(await classes(), ['dark-mode', 'invert-pdf']);
        await screenshot(page, 'welcome-dark');
        await page.emulateMedia({colorScheme: 'light'});
        await page.waitForFunction(
            () => !document.body.classList.contains('dark-mode'));
        assert.deepEqual(await classes(), []);

        // Read mode is restored at load, before any document is open.
        await page.evaluate(() => localStorage.setItem('readMode', 'true'));
        await s.goto();
        assert.deepEqual(await classes(), ['read-mode']);
        assert.equal(
            await page.evaluate(
                () => document.getElementById('btn-read-mode').disabled),
            true);

        assert.equal(
            await page.textContent('#version-info'), 'Folvane Core v0.4.5');
        // Text is never pure black, not even in an input field.
        assert.equal(
            await page.evaluate(
                () => getComputedStyle(document.getElementById('search-input'))
                          .color),
            'rgb(33, 38, 78)');
        // Full screen is offered without a document too; the button's tooltip
        // tells how to leave it.
        const fsTitle = (t) => page.waitForFunction(
            (v) => document.getElementById('btn-fullscreen').title === v, t);
        await page.keyboard.press('F11');
        await fsTitle('Vollbild beenden (F11)');
        await page.keyboard.press('F11');
        await fsTitle('Vollbild (F11)');
      });
    });

test(
    'recent files: capped at 10, newest first, reopened files move up, broken thumbnails dropped',
    async () => {
      const files =
          Array.from({length: 11}, (_, i) => doc(`zuletzt-${i + 1}.pdf`, 1));
      await withSession(async (s) => {
        await s.goto();
        for (const f of files) await s.open(f, 1);
        const stored = () => s.page.evaluate(
            () => JSON.parse(localStorage.getItem('recentFiles')));
        let list = await stored();
        assert.equal(list.length, 10);
        assert.equal(list[0], files[10]);
        assert.ok(!list.includes(files[0]), 'the oldest fell off');
        // Its thumbnail goes with it, so storage does not fill up with the
        // thumbnails of every file ever opened.
        assert.equal(
            await s.page.evaluate(
                (p) => localStorage.getItem('folvane_thumb:' + p), files[0]),
            null);
        assert.ok(await s.page.evaluate(
            (p) => localStorage.getItem('folvane_thumb:' + p), files[1]));

        await s.open(files[5], 1);
        list = await stored();
        assert.equal(list[0], files[5]);
        assert.equal(list.length, 10);
        assert.equal(new Set(list).size, 10);
        // Every successful open stores the first page's thumbnail and tells the
        // backend.
        assert.ok(
            (await s.page.evaluate(
                 (p) => localStorage.getItem('folvane_thumb:' + p), files[5]))
                .startsWith('data:image/png;base64,'));
        assert.ok(s.calls.some(
            (c) => c.command === 'update_jump_list' &&
                c.args.paths.length === 10));

        // A stored value that is no PNG data URL is deleted and the entry shows
        // the icon.
        await s.page.evaluate(([a, b]) => {
          localStorage.setItem('folvane_thumb:' + a, '[object Object]');
          localStorage.setItem(
              'recentFiles', JSON.stringify([a, 'C:\\Akten\\Bericht.pdf', b]));
        }, [files[1], files[2]]);
        await s.goto();
        await s.page.waitForFunction(
            () => document.querySelectorAll('.recent-file-link').length === 3);
        const entries = await s.page.evaluate(
            () => [...document.querySelectorAll('.recent-file-link')].map(
                (b) => ({
                  icon: b.querySelector('.recent-file-icon') ?
                      b.querySelector('.recent-file-icon').textContent :
                      null,
                  name: b.querySelector('.recent-file-name').textContent,
                  folder: b.querySelector('.recent-file-folder').textContent,
                })));
        assert.deepEqual(
            entries[0], {icon: '📄', name: 'zuletzt-2.pdf', folder: dir});
        assert.deepEqual(
            entries[1], {icon: '📄', name: 'Bericht.pdf', folder: 'C:\\Akten'});
        assert.equal(entries[2].icon, null, 'a stored thumbnail is shown');
        assert.equal(
            await s.page.evaluate(
                (p) => localStorage.getItem('folvane_thumb:' + p), files[1]),
            null);
        assert.equal(
            await s.page.textContent('#recent-files h3'), 'Zuletzt geöffnet');
        await screenshot(s.page, 'welcome-recent-files');

        // A click opens the file.
        await s.page.click('.recent-file-link >> nth=2');
        await waitForDocument(s.page, files[2], 1);

        // A full storage costs the list entry, never the open itself.
        await s.page.evaluate(() => {
          const set = Storage.prototype.setItem;
          Storage.prototype.setItem = function(k, v) {
            if (k === 'recentFiles' || k.startsWith('folvane_thumb:'))
              throw new DOMException('voll', 'QuotaExceededError');
            return set.call(this, k, v);
          };
        });
        await s.open(files[3], 1);
        await s.waitToast('1 Seiten geladen');
        assert.equal(
            await s.page.evaluate(() => getRecentFiles()[0]), files[2]);
      });
    });

test('bookmark panel: indentation, targets, empty list', async () => {
  const withOutline = writePdf(path.join(dir, 'gliederung.pdf'), {
    pages: 4,
    bookmarks: [
      {title: 'Einleitung', page: 0, level: 0},
      {title: 'Details', page: 2, level: 1},
      {title: 'Ohne Ziel', page: null, level: 0},
    ],
  });
  const plain = doc('ohne-gliederung.pdf', 1);
  await withSession(async (s) => {
    await s.goto();
    await s.open(withOutline, 4);
    await s.page.click('.sidebar-tab[data-panel="bookmarks"]');
    await s.page.waitForFunction(
        () => document.querySelectorAll('.bookmark-item').length === 3);
    const items = await s.page.evaluate(
        () => [...document.querySelectorAll('.bookmark-item')].map(
            (b) => [b.textContent, b.style.paddingLeft, b.title]));
    assert.deepEqual(items, [
      ['Einleitung', '8px', 'Seite 1'],
      ['Details', '24px', 'Seite 3'],
      ['Ohne Ziel', '8px', ''],
    ]);
    assert.equal(
        await s.page.textContent(
            '#sidebar-panel-bookmarks .sidebar-panel-header'),
        'Inhaltsverzeichnis');
    assert.ok(await s.page.isHidden('#sidebar-panel-thumbnails'));
    await s.page.click('.bookmark-item >> nth=1');
    await s.page.waitForFunction(() => folvaneTest.currentPage === 3);
    await s.page.click('.bookmark-item >> nth=2');
    assert.equal(await s.page.evaluate(() => folvaneTest.currentPage), 3);

    await s.open(plain, 1);
    await s.page.waitForFunction(
        () => document.querySelector('.bookmarks-empty'));
    assert.equal(
        await s.page.textContent('.bookmarks-empty'),
        'Keine Lesezeichen vorhanden');
  });
});

test(
    'tabs: switching or closing never drops unsaved changes without asking',
    async () => {
      const a = doc('tab-a.pdf', 2);
      const b = doc('tab-b.pdf', 3);
      const c = doc('tab-c.pdf', 4);
      await withSession(async (s) => {
        await s.goto();
        await s.open(a, 2);
        await s.open(b, 3);
        await s.open(c, 4);
        const tabs = () =>
            s.page.evaluate(() => ({
                              labels: folvaneTest.tabs.map((t) => t.label),
                              active: folvaneTest.activeTab && folvaneTest.activeTab.label
                            }));
        assert.deepEqual(await tabs(), {
          labels: ['tab-a.pdf', 'tab-b.pdf', 'tab-c.pdf'],
          active: 'tab-c.pdf'
        });

        // An unsaved change (or a pending overlay) makes a switch ask first.
        await s.page.evaluate(() => {
          folvaneTest.setModified(true);
        });
        // So does opening a file, even the one shown (it is read anew from
        // disk).
        for (const f of [a, c]) {
          await s.emit('open-file', f);
          await s.page.waitForSelector('#confirm-modal:not(.hidden)');
          await s.page.click('#confirm-modal .confirm-cancel-btn');
          await s.page.waitForSelector('#confirm-modal', {state: 'hidden'});
        }
        assert.equal(s.count('open_document'), 3);
        await s.page.click('.tab >> nth=0');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('#confirm-modal .confirm-modal-title'),
            'Ungespeicherte Änderungen');
        await s.page.keyboard.press('Escape');
        await s.page.waitForSelector('#confirm-modal', {state: 'hidden'});
        assert.deepEqual((await tabs()).active, 'tab-c.pdf');
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);
        assert.equal(s.count('open_document'), 3);

        await s.page.evaluate(() => {
          folvaneTest.setModified(false);
          folvaneTest.setOverlays([
            {pageIndex: 0, type: 'redact', element: null}
          ]);
        });
        await s.page.keyboard.press('Control+w');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        await s.page.click('#confirm-modal .confirm-cancel-btn');
        assert.equal((await tabs()).labels.length, 3);

        // Leaving the page warns about unsaved changes and pending overlays
        // alike, and only then.
        const warnsOnUnload = () => s.page.evaluate(() => {
          const ev = new Event('beforeunload', {cancelable: true});
          window.dispatchEvent(ev);
          return ev.defaultPrevented;
        });
        assert.equal(await warnsOnUnload(), true, 'pending overlay');
        await s.page.evaluate(() => {
          folvaneTest.setOverlays([]);
          folvaneTest.setModified(true);
        });
        assert.equal(await warnsOnUnload(), true, 'modified');
        await s.page.evaluate(() => {
          folvaneTest.setModified(false);
        });
        assert.equal(await warnsOnUnload(), false, 'nothing unsaved');

        // Confirmed: closing the active middle tab activates the one moving
        // into its place.
        await s.page.evaluate(() => {
          folvaneTest.setOverlays([]);
        });
        await s.page.click('.tab >> nth=1');
        await waitForDocument(s.page, b, 3);
        await s.page.evaluate(() => {
          folvaneTest.setModified(true);
        });
        await s.page.click('.tab.active .tab-close');
        await s.page.click('#confirm-modal .confirm-ok-btn');
        await waitForDocument(s.page, c, 4);
        assert.deepEqual(
            await tabs(),
            {labels: ['tab-a.pdf', 'tab-c.pdf'], active: 'tab-c.pdf'});
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), false);

        // mod+Tab cycles; a non-active tab closes without a question.
        await s.page.keyboard.press('Control+Tab');
        await waitForDocument(s.page, a, 2);
        await s.page.hover('.tab >> nth=1');
        await s.page.click('.tab >> nth=1 >> .tab-close');
        assert.deepEqual(
            await tabs(), {labels: ['tab-a.pdf'], active: 'tab-a.pdf'});
        await s.page.keyboard.press('Control+Tab');
        assert.equal(s.count('open_document'), 6);

        // The last tab closes to the welcome screen; the backend keeps its
        // document.
        await s.page.keyboard.press('Control+w');
        await s.page.waitForSelector('#welcome:not(.hidden)');
        assert.ok(await s.page.isHidden('#tab-bar'));
        assert.ok(await s.page.isHidden('#sidebar'));
        assert.equal(await s.page.title(), 'Folvane');
        assert.equal(
            await s.page.evaluate(
                () => document.getElementById('btn-print').disabled),
            true);
        assert.equal((await s.invoke('get_page_count')).reply, 2);
      });
    });

test('keyboard shortcuts', async () => {
  const file = doc('tasten.pdf', 6);
  await withSession(async (s) => {
    const page = s.page;
    await s.goto();
    await s.open(file, 6);
    await s.idle();
    const st = () => page.evaluate(
        () => ({
          page: folvaneTest.currentPage,
          zoom: folvaneTest.zoom,
          sidebar:
              !document.getElementById('sidebar').classList.contains('hidden'),
          read: document.body.classList.contains('read-mode'),
          search: !document.getElementById('search-bar')
                       .classList.contains('hidden'),
          print: !document.getElementById('print-modal')
                      .classList.contains('hidden'),
          prompt: !document.getElementById('prompt-modal')
                       .classList.contains('hidden'),
        }));
    const unanswered = () => s.api('GET', '/__test/dialogs/unanswered');

    // [keys, what must hold afterwards]
    const table = [
      ['End', {page: 6}],
      ['Home', {page: 1}],
      ['PageDown', {page: 2}],
      ['ArrowRight', {page: 3}],
      ['ArrowLeft', {page: 2}],
      ['PageUp', {page: 1}],
      ['PageUp', {page: 1}],
      ['Control+=', {zoom: 125}],
      ['Control+Minus', {zoom: 100}],
      ['Control+-', {zoom: 75}],
      ['Control++', {zoom: 100}],
      ['Control+b', {sidebar: false}],
      ['Control+b', {sidebar: true}],
      ['F12', {read: true}],
      ['F12', {read: false}],
      ['Control+f', {search: true}],
      // The search field has the focus: the first Escape only takes it away.
      ['Escape', {search: true}],
      ['Escape', {search: false}],
      ['Control+Alt+q', {page: 1, zoom: 100, search: false}],
      ['Control+p', {print: true}],
    ];
    for (const [keys, expected] of table) {
      await page.keyboard.press(keys);
      await page.waitForFunction(
          () => new Promise((r) => requestAnimationFrame(() => r(true))));
      const now = await st();
      for (const [k, v] of Object.entries(expected))
        assert.equal(now[k], v, `${keys}: ${k}`);
    }
    await page.waitForFunction(
        () => document.querySelector('#print-preview img'));
    await page.keyboard.press('Escape');
    await page.waitForSelector('#print-modal', {state: 'hidden'});
    assert.equal(
        await page.evaluate(() => localStorage.getItem('sidebarHidden')),
        'false');

    // The open and save panels are asked for (the queue is empty, so they
    // report as unanswered).
    await page.keyboard.press('Control+o');
    await page.keyboard.press('Control+Shift+S');
    await page.waitForFunction(
        () => new Promise((r) => setTimeout(() => r(true), 300)));
    assert.deepEqual(
        (await unanswered()).map((d) => d.kind).sort(), ['open', 'save']);

    // Inside a text field only Escape counts (it takes the focus away).
    await page.keyboard.press('Control+f');
    await page.focus('#search-input');
    await page.keyboard.press('End');
    await page.keyboard.press('Control+b');
    assert.equal((await st()).page, 1);
    assert.equal((await st()).sidebar, true);
    await page.keyboard.press('Escape');
    assert.equal(
        await page.evaluate(() => document.activeElement === document.body),
        true);

    // Clicking the page display asks for a page number.
    await page.click('#page-info');
    await page.waitForSelector('#prompt-modal:not(.hidden)');
    assert.equal(
        await page.textContent('#prompt-modal .prompt-modal-message'),
        'Seitennummer eingeben (1–6):');
    await page.fill('#prompt-modal .prompt-modal-input', '9');
    await page.keyboard.press('Enter');
    await s.waitToast('Ungültige Seitennummer');
    await page.click('#page-info');
    await page.fill('#prompt-modal .prompt-modal-input', '4');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => folvaneTest.currentPage === 4);

    // Zoomed in so that the viewer scrolls sideways, the arrows do not turn
    // pages.
    await page.evaluate(() => folvaneTest.setZoom(300));
    await page.keyboard.press('ArrowRight');
    assert.equal((await st()).page, 4);
  });
});

// Each toolbar button with a shortcut names it in its tooltip, and that key
// presses exactly that button.
const SHORTCUT_BUTTONS = [
  ['btn-open', 'PDF öffnen (Strg+O)'],
  ['btn-save',
   'Speichern unter (Strg+Umschalt+S) — Strg+S speichert direkt in die Quelle'],
  ['btn-print', 'Drucken (Strg+P)'],
  ['btn-undo', 'Rückgängig (Strg+Z)'],
  ['btn-redo', 'Wiederherstellen (Strg+Y)'],
  ['btn-search', 'Suchen (Strg+F)'],
  ['btn-zoom-out', 'Verkleinern (Strg+-)'],
  ['btn-zoom-in', 'Vergrößern (Strg++)'],
  ['btn-zoom-fit-width', 'Seitenbreite (Strg+Umschalt+W)'],
  ['btn-zoom-fit-page', 'Ganze Seite (Strg+Umschalt+G)'],
  ['btn-fullscreen', 'Vollbild (F11)'],
  ['btn-read-mode', 'Lesemodus (F12)'],
  ['btn-rotate-right', 'Nach rechts drehen (R)'],
  ['btn-delete-page', 'Seite löschen (Entf)'],
  ['btn-settings', 'Einstellungen (Strg+,)'],
];

// "Strg+Umschalt+W" → the keys Playwright holds and presses.
function keysOf(shortcut) {
  const parts = shortcut.split('+');
  let key = parts.pop();
  if (key === '' && parts.length) {
    parts.pop();
    key = '+';
  }
  const hold = parts.map((p) => ({Strg: 'Control', Umschalt: 'Shift'}[p]));
  const names = {Entf: 'Delete', R: 'r', ',': 'Comma'};
  if (names[key])
    key = names[key];
  else if (/^[A-Z]$/.test(key))
    key = 'Key' + key;
  return {hold, key};
}

test('button tooltips name the shortcut that presses the button', async () => {
  const file = doc('kuerzel.pdf', 3);
  await withSession(async (s) => {
    const page = s.page;
    await s.goto();
    await s.open(file, 3);
    await s.idle();
    const titles = await page.evaluate(
        () => [...document.querySelectorAll('button[id^="btn-"]')]
                  .filter((b) => /\((Strg|F1|R\)|Entf)/.test(b.title))
                  .map((b) => [b.id, b.title]));
    assert.deepEqual(
        titles.sort(), SHORTCUT_BUTTONS.slice().sort());

    // Every button records its click instead of acting on it.
    await page.evaluate(() => {
      window.__pressed = [];
      for (const b of document.querySelectorAll('button[id^="btn-"]')) {
        b.addEventListener('click', (e) => {
          window.__pressed.push(b.id);
          e.stopImmediatePropagation();
        }, true);
      }
    });
    for (const [id, title] of SHORTCUT_BUTTONS) {
      const shortcut = /\(([^)]+)\)/.exec(title)[1];
      const {hold, key} = keysOf(shortcut);
      await page.evaluate((b) => {
        document.getElementById(b).disabled = false;
        document.activeElement.blur();
      }, id);
      for (const h of hold) await page.keyboard.down(h);
      await page.keyboard.press(key);
      for (const h of hold.reverse()) await page.keyboard.up(h);
      assert.deepEqual(
          await page.evaluate(() => window.__pressed.splice(0)), [id],
          shortcut);
    }
  });
});

test('toasts, the error log and the promise dialogs', async () => {
  await withSession(async (s) => {
    const page = s.page;
    await s.goto();
    const r = await page.evaluate(async () => {
      const out = {};
      let clicks = 0;
      showToast('Erste', 'info', 60000, () => clicks++);
      showToast('Zweite', 'warn');
      const t = document.getElementById('status-toast');
      out.second = [t.textContent, t.className];
      t.click();
      out.clicksAfterReplace = clicks;
      showToast('Fehler X', 'error');
      out.errorLog = folvaneTest.errorLog.slice(-2).map((e) => [e.level, e.message]);
      for (let i = 0; i < 501; i++) logError('Nr ' + i);
      out.logLength = folvaneTest.errorLog.length;
      out.oldest = folvaneTest.errorLog[0].message;
      out.bytes = [
        formatBytes(1023), formatBytes(1024), formatBytes(1536),
        formatBytes(1048576), formatBytes(1572864)
      ];
      return out;
    });
    assert.deepEqual(r.second, ['Zweite', 'status-toast toast-warn']);
    assert.equal(r.clicksAfterReplace, 0);
    assert.deepEqual(r.errorLog, [['warn', 'Zweite'], ['error', 'Fehler X']]);
    assert.equal(r.logLength, 500);
    assert.equal(r.oldest, 'Nr 1');
    assert.deepEqual(r.bytes, ['1023 B', '1 KB', '2 KB', '1.0 MB', '1.5 MB']);

    // Prompt: Escape and blank input resolve null; markup in the message stays
    // text.
    const prompt = (keys, text) =>
        page.evaluate(() => {
              window.__answer = undefined;
              showPromptModal('<b>fett</b>\nZeile 2', 'Titel', 'vor')
                  .then((v) => {
                    window.__answer = v;
                  });
            })
            .then(() => page.waitForSelector('#prompt-modal:not(.hidden)'))
            .then(async () => {
              assert.equal(
                  await page.inputValue('#prompt-modal .prompt-modal-input'),
                  'vor');
              if (text !== undefined)
                await page.fill('#prompt-modal .prompt-modal-input', text);
              await page.keyboard.press(keys);
              await page.waitForFunction(() => window.__answer !== undefined);
              return page.evaluate(() => window.__answer);
            });
    assert.equal(await prompt('Escape'), null);
    assert.equal(await prompt('Enter', '   '), null);
    assert.equal(await prompt('Enter', '  42 '), '42');
    assert.equal(
        await page.evaluate(
            () => document.querySelector(
                '#prompt-modal .prompt-modal-message b')),
        null);

    const confirmed = await page.evaluate(() => {
      const p = showConfirmModal('Sicher?');
      document.querySelector('#confirm-modal').click();
      return p;
    });
    assert.equal(confirmed, false);
  });
});

test(
    'menu bar: items follow their buttons, toggles show a mark, shortcuts are labelled',
    async () => {
      const file = doc('menue.pdf', 1);
      await withSession(async (s) => {
        const page = s.page;
        await s.goto();
        const titles = await page.evaluate(
            () => [...document.querySelectorAll('.menu-title')].map(
                (t) => t.textContent));
        assert.deepEqual(titles, [
          'Datei', 'Bearbeiten', 'Ansicht', 'Seiten', 'Einfügen',
          'Signatur & Formular', 'Schwärzen', 'Extras'
        ]);
        // The quick-access bar in its order.
        const quick = await page.evaluate(
            () => [...document.querySelector('.toolbar-quick').children].map(
                (e) => e.id || e.className));
        assert.deepEqual(quick, [
          'btn-undo', 'btn-redo', 'toolbar-separator', 'btn-prev', 'page-info',
          'btn-next', 'toolbar-separator', 'btn-zoom-out', 'zoom-level',
          'btn-zoom-in', 'btn-zoom-fit-width', 'btn-zoom-fit-page'
        ]);

        const items = (menu) => page.evaluate((m) => {
          const el = [...document.querySelectorAll('.menu')].find(
              (x) => x.querySelector('.menu-title').textContent === m);
          return [...el.querySelectorAll('.menu-item')].map(
              (i) =>
                  [i.querySelector('.menu-label').textContent,
                   i.querySelector('.menu-shortcut').textContent,
                   !i.classList.contains('disabled'),
                   i.querySelector('.menu-check').textContent]);
        }, menu);
        await page.click('.menu-title >> text=Datei');
        assert.deepEqual(await items('Datei'), [
          ['Öffnen', 'Strg+O', true, ''],
          ['Speichern', 'Strg+S', false, ''],
          ['Speichern unter', 'Strg+Umschalt+S', false, ''],
          ['Drucken', 'Strg+P', false, ''],
          ['Schließen', 'Strg+W', false, ''],
        ]);
        // Moving onto another title while a menu is open switches menus; Escape
        // closes.
        await page.hover('.menu-title >> text=Ansicht');
        assert.equal(
            await page.evaluate(
                () => document.querySelector('.menu.open .menu-title')
                          .textContent),
            'Ansicht');
        assert.deepEqual(
            (await items('Ansicht')).slice(0, 3).map((i) => i[3]),
            ['', '✓', '']);
        await page.keyboard.press('Escape');
        assert.equal(
            await page.evaluate(
                () => document.querySelectorAll('.menu.open').length),
            0);

        await s.open(file, 1);
        await page.click('.menu-title >> text=Seiten');
        const seiten = await items('Seiten');
        assert.deepEqual(
            seiten.find((i) => i[0] === 'Seite löschen'),
            ['Seite löschen', '', false, ''], 'one page: nothing to delete');
        assert.equal(seiten.find((i) => i[0] === 'Nach links drehen')[2], true);
        // Hovering onto "Datei" while "Seiten" is open opens it.
        await page.hover('.menu-title >> text=Datei');
        await page.click('.menu-item >> text=Drucken');
        await page.waitForSelector('#print-modal:not(.hidden)');
        assert.equal(
            await page.evaluate(
                () => document.querySelectorAll('.menu.open').length),
            0);
        await page.waitForFunction(
            () => document.querySelector('#print-preview img'));
        await page.click('#print-modal .print-cancel-btn');

        assert.deepEqual(
            await page.evaluate(
                () => ['Strg+Umschalt+S', 'Strg+,', 'F11', 'Strg+O'].map(
                    (l) => formatShortcut(l, true))),
            ['⇧⌘S', '⌘,', 'F11', '⌘O']);

        // Touch Bar events act like the buttons.
        await s.emit('touchbar-zoom-in', null);
        await page.waitForFunction(() => folvaneTest.zoom === 125);
        await s.emit('touchbar-open-search', null);
        await page.waitForSelector('#search-bar:not(.hidden)');
      });
    });

test(
    'Delete and Escape: a selected overlay goes first, one page is never deleted, tool modes end',
    async () => {
      const one = doc('eine-seite.pdf', 1);
      const three = doc('drei-seiten.pdf', 3);
      await withSession(async (s) => {
        const page = s.page;
        await s.goto();
        const unanswered = () => s.api('GET', '/__test/dialogs/unanswered');
        await page.evaluate(
            () => folvaneTest.trace(
                ['page-tools-rebuilding', 'form-widgets-hide-requested']));
        const events = () => page.evaluate(() => folvaneTest.events());
        const pendingMark = () => page.evaluate(() => {
          folvaneTest.setOverlays([{id: 7, type: 'redact', pageIndex: 0}]);
          folvaneTest.selectOverlay(7);
        });
        const marks = () => page.evaluate(
            () => [folvaneTest.overlays.map((o) => o.id),
                   folvaneTest.selectedOverlay]);

        // One page: Delete neither asks nor deletes.
        await s.open(one, 1);
        await page.keyboard.press('Delete');

        // A selected overlay is deleted, and nothing else happens.
        await s.open(three, 3);
        await pendingMark();
        await page.keyboard.press('Delete');
        await page.waitForFunction(
            () => folvaneTest.overlays.length === 0 &&
                folvaneTest.selectedOverlay === null);
        // Without one, Delete asks before deleting the page. The keys are
        // taken in order: once its question is there, whatever an earlier
        // Delete asked or deleted would be there too.
        await page.keyboard.press('Delete');
        const end = Date.now() + 20000;
        while ((await unanswered()).length === 0 && Date.now() < end)
          await new Promise((r) => setTimeout(r, 50));
        assert.deepEqual((await unanswered()).map((d) => d.kind), ['confirm']);
        assert.equal(s.count('delete_page'), 0);

        // Escape ends the tool modes ([mode, button, mode after]).
        const cases = [
          ['freehand', 'btn-freehand', 'view'],
          ['shape-arrow', 'btn-shape-arrow', 'view'],
          ['form', 'btn-form', 'view'],
          ['edit-objects', 'btn-edit-mode', 'edit-objects'],
        ];
        for (const [mode, button, after] of cases) {
          await page.evaluate(([m, b]) => {
            folvaneTest.setMode(m);
            document.getElementById(b).classList.add('active');
          }, [mode, button]);
          await pendingMark();
          await events();
          await page.keyboard.press('Escape');
          const now = await page.evaluate(
              (b) => ({
                mode: folvaneTest.mode,
                marked: document.getElementById(b).classList.contains('active')
              }),
              button);
          assert.deepEqual(now, {mode: after, marked: after !== 'view'}, mode);
          // The pending mark stays, no longer selected.
          assert.deepEqual(await marks(), [[7], null], mode);
          const seen = (await events()).map((h) => h[0]);
          assert.equal(
              seen.includes('page-tools-rebuilding'), after === 'view', mode);
          assert.equal(
              seen.includes('form-widgets-hide-requested'), mode === 'form',
              mode);
          await page.evaluate(
              (b) => document.getElementById(b).classList.remove('active'),
              button);
        }
        // Leaving signature placement drops the waiting image and says so.
        await page.evaluate(() => {
          folvaneTest.setMode('place-sig');
          folvaneTest.setSigImageData('iVBORw0KGgo=');
        });
        await page.keyboard.press('Escape');
        await s.waitToast('Signatur-Platzierung abgebrochen');
        assert.deepEqual(
            await page.evaluate(() => [folvaneTest.mode, folvaneTest.sigImageData]),
            ['view', null]);
      });
    });
