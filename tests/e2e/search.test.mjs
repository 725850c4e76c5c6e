// The search bar: highlights and stepping, history, replacing one hit or
// all, other tabs and folders, personal-data patterns marked for redaction,
// and late replies of an earlier search.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {writeManual} from './lib/fixtures.mjs';
import {screenshot, tempDir, withSession} from './lib/harness.mjs';
import {writeTextPdf} from './lib/textdocs.mjs';

const dir = tempDir();

const page = (...texts) => ({
  lines: texts.map((text, i) => ({text, x: 72, y: 740 - i * 40, size: 16})),
});

const counter = (s) => s.page.textContent('#search-count');

async function search(s, query, opts = {}) {
  await s.page.evaluate(([q, o]) => {
    toggleSearchBar(true);
    for (const [id, v] of Object.entries(o))
      document.getElementById(id).checked = v;
    document.getElementById('search-input').value = q;
  }, [query, opts]);
  const n = s.count('search_document_detail');
  await s.page.focus('#search-input');
  await s.page.keyboard.press('Enter');
  await s.waitCalls('search_document_detail', n + 1);
  await s.page.waitForFunction(
      () => searchHits.length === 0 || searchHitRects !== null);
}

const pageText = async (s, i) =>
    (await s.invoke('extract_text', {pageIndex: i})).reply;

const pdfText = (file) => execFileSync('pdftotext', [file, '-']).toString();

test(
    'a search highlights every hit, steps with wrap-around and keeps a history',
    async () => {
      const file = writeTextPdf(path.join(dir, 'vertrag.pdf'), [
        page('Der Vertrag beginnt', 'Vertrag und Vertragspartner'),
        page('Nichts hier'),
        page('Ende vom Vertrag'),
      ]);
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 3);
        await s.idle();
        await search(s, 'Vertrag', {'search-whole': true});
        assert.equal(await counter(s), '1/3 Treffer (2 Seiten)');
        await s.page.waitForFunction(
            () => document.querySelectorAll('.search-highlight').length >= 2);
        assert.equal(
            await s.page.locator('.search-highlight.active').count(), 1);
        assert.equal(
            await s.page.getAttribute('.search-highlight.active', 'title'),
            'Vertrag');
        await screenshot(s.page, 'search-highlights');

        await s.press('search-next');
        await s.press('search-next');
        assert.equal(await counter(s), '3/3 Treffer (2 Seiten)');
        await s.press('search-next');
        assert.equal(await counter(s), '1/3 Treffer (2 Seiten)');
        await s.press('search-prev');
        assert.equal(await counter(s), '3/3 Treffer (2 Seiten)');
        assert.equal(await s.page.evaluate(() => folvaneTest.currentPage), 3);

        // Without whole words the longer word is found too.
        await search(s, 'Vertrag', {'search-whole': false});
        assert.equal(await counter(s), '1/4 Treffer (2 Seiten)');
        // One character is searched but not remembered; no hits are never
        // remembered.
        await search(s, 'V');
        await search(s, 'Kündigung');
        assert.equal(await counter(s), 'Nichts gefunden');
        const history = await s.page.evaluate(
            () => JSON.parse(localStorage.getItem('searchHistory')));
        assert.deepEqual(history, ['Vertrag']);
        assert.equal(
            await s.page.locator('#search-history-list option').count(), 1);

        await s.press('search-close');
        assert.equal(await s.page.locator('.search-highlight').count(), 0);
        assert.equal(await counter(s), '');
      });
    });

test(
    'replace all respects whole words; a search for the new text finds exactly the replacements',
    async () => {
      const file = writeTextPdf(path.join(dir, 'haus.pdf'), [
        page('Haus am See', 'Das Hausboot liegt am Haus'),
        page('Kein Haus'),
      ]);
      const saved = path.join(dir, 'haus-neu.pdf');
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 2);
        await s.idle();
        await search(s, 'Haus', {'search-whole': true});
        assert.equal(await counter(s), '1/3 Treffer (2 Seiten)');
        await s.press('toggle-replace');
        await s.page.fill('#replace-input', 'Heim');
        await s.press('replace-all');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('.confirm-modal-message'),
            '3 Treffer durch "Heim" ersetzen?');
        assert.equal(
            await s.page.textContent('.confirm-modal-title'), 'Alle ersetzen');
        await s.page.click('.confirm-ok-btn');
        await s.waitToast('3 Ersetzung(en) durchgeführt');
        await s.page.waitForFunction(
            () => document.getElementById('search-count').textContent ===
                'Nichts gefunden');

        await search(s, 'Heim', {'search-whole': true});
        assert.equal(await counter(s), '1/3 Treffer (2 Seiten)');
        await s.dialogs([{kind: 'save', answer: saved}]);
        await s.press('btn-save');
        await s.page.waitForFunction(
            () => !folvaneTest.modified, null, {timeout: 10000});
        const text = pdfText(saved);
        assert.match(text, /Heim am See/);
        assert.match(text, /Das Hausboot liegt am Heim/);
        assert.match(text, /Kein Heim/);
      });
    });

// A whole word that ends in a sign ("45%") has no word boundary after it:
// the search finds it, not inside a longer number, and replacing all
// replaces exactly what it found.
test('a whole word ending in a sign is found and replaced as shown',
     async () => {
       const file = writeTextPdf(path.join(dir, 'rabatt.pdf'), [
         page('Rabatt 45% statt 145%', 'Zins 12.5% im Jahr'),
       ]);
       await withSession(async (s) => {
         await s.goto();
         await s.open(file, 1);
         await s.idle();
         await search(s, '45%', {'search-whole': true});
         assert.equal(await counter(s), '1/1 Treffer (1 Seiten)');
         await search(s, '12.5%', {'search-whole': true});
         assert.equal(await counter(s), '1/1 Treffer (1 Seiten)');
         await search(s, '45%', {'search-whole': true});
         await s.press('toggle-replace');
         await s.page.fill('#replace-input', '50%');
         await s.press('replace-all');
         await s.page.waitForSelector('#confirm-modal:not(.hidden)');
         await s.page.click('.confirm-ok-btn');
         await s.waitToast('1 Ersetzung(en) durchgeführt');
         assert.match(await pageText(s, 0), /Rabatt 50% statt 145%/);
       });
     });

test(
    'replace changes the hit the user is on, also the second one inside one text object',
    async () => {
      const file = writeTextPdf(path.join(dir, 'alpha.pdf'), [
        page('Alpha und Alpha', 'noch ein Alpha'),
      ]);
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 1);
        await s.idle();
        await search(s, 'Alpha');
        assert.equal(await counter(s), '1/3 Treffer (1 Seiten)');
        await s.press('toggle-replace');
        await s.page.fill('#replace-input', 'Omega');
        await s.press('search-next');
        await s.press('replace-one');
        await s.waitToast('Treffer ersetzt');
        assert.match(
            await pageText(s, 0), /^Alpha und Omega\s+noch ein Alpha$/);
        await s.page.waitForFunction(
            () => document.getElementById('search-count').textContent ===
                '1/2 Treffer (1 Seiten)');
        // Now the second hit is the one on the second line.
        await s.press('search-next');
        await s.press('replace-one');
        await s.waitCalls('set_text_object', 2);
        await s.waitToast('Treffer ersetzt');
        assert.match(
            await pageText(s, 0), /^Alpha und Omega\s+noch ein Omega$/);
      });
    });

test(
    'personal-data patterns: IBAN marks redaction areas and enters redaction mode; no match says so',
    async () => {
      const file = writeTextPdf(path.join(dir, 'bank.pdf'), [
        page(
            'Konto: DE89 3704 0044 0532 0130 00',
            'Zweites Konto DE12 5001 0517 0648 4898 90'),
        page('Mail an max@beispiel.de'),
      ]);
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 2);
        await s.idle();
        await s.press('btn-pii-redact');
        assert.equal(await s.page.isVisible('#pii-redact-panel'), true);
        await screenshot(s.page, 'pii-panel');
        await s.page.click('.pii-pattern-btn[data-label="Ausweis/Pass"]');
        await s.waitToast('Kein Treffer für Ausweis/Pass');
        assert.equal(await counter(s), 'Nichts gefunden');
        assert.equal(await s.page.evaluate(() => folvaneTest.overlays.length), 0);

        await s.press('btn-pii-redact');
        await s.page.click('.pii-pattern-btn[data-label="IBAN"]');
        await s.waitToast(
            '2 Schwärzungen für „IBAN" markiert — Doppelklick zum Anwenden');
        const st = await s.page.evaluate(
            () => ({
              mode: folvaneTest.mode,
              active: document.getElementById('btn-redact')
                          .classList.contains('active'),
              bar: document.getElementById('search-bar')
                       .classList.contains('hidden'),
              regex: document.getElementById('search-regex').checked,
              overlays: folvaneTest.overlays.map(
                  (o) =>
                      [o.type, o.pageIndex, o.text, o.fontSize, o.pdfW > 100]),
            }));
        assert.deepEqual(st, {
          mode: 'redact',
          active: true,
          bar: true,
          regex: true,
          overlays:
              [['redact', 0, null, 12, true], ['redact', 0, null, 12, true]],
        });

        // The marks are drawn on the page and, applied there, remove the
        // numbers from the document.
        assert.equal(await s.page.locator('.pending-overlay').count(), 2);
        assert.equal(await s.page.evaluate(() => folvaneTest.applyAllOverlays()), true);
        await s.waitCalls('apply_redactions', 1);
        const text = await pageText(s, 0);
        assert.match(text, /Konto:/);
        assert.ok(!/3704|5001/.test(text), text);
      });
    });

test(
    'search-and-redact asks first and counts areas; a hit without areas makes none',
    async () => {
      const file = writeTextPdf(
          path.join(dir, 'geheim.pdf'),
          [page('geheim', 'streng geheim'), page('geheim')]);
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 2);
        await s.idle();
        await search(s, 'nirgends');
        await s.press('search-redact-all');
        await s.waitToast('Keine Suchtreffer zum Schwärzen');
        await search(s, 'geheim');
        await s.page.evaluate(() => {
          searchHitRects[2] = [];
        });
        await s.press('search-redact-all');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('.confirm-modal-message'),
            '3 Treffer auf 2 Seite(n) schwärzen?');
        await s.page.click('.confirm-ok-btn');
        await s.waitToast('2 Schwärzungen markiert — Doppelklick zum Anwenden');
        assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'redact');
      });
    });

test(
    'folder search lists the files with hits, most first, and opens one at its first hit',
    async () => {
      const folder = path.join(dir, 'ordner');
      fs.mkdirSync(path.join(folder, 'unter'), {recursive: true});
      writeTextPdf(path.join(folder, 'a.pdf'), [page('Rechnung eins')]);
      writeTextPdf(
          path.join(folder, 'unter', 'b.pdf'),
          [page('leer'), page('Rechnung', 'Rechnung zwei')]);
      writeTextPdf(path.join(folder, 'c.pdf'), [page('nichts')]);
      fs.writeFileSync(path.join(folder, 'kaputt.pdf'), 'kein PDF');
      const start = writeTextPdf(path.join(dir, 'start.pdf'), [page('Start')]);
      await withSession(async (s) => {
        await s.goto();
        await s.open(start, 1);
        await s.idle();
        await s.page.evaluate(() => toggleSearchBar(true));
        await s.page.fill('#search-input', 'R');
        await s.press('search-folder');
        await s.waitToast(
            'Bitte zuerst einen Suchbegriff eingeben (min. 2 Zeichen)');

        await s.page.fill('#search-input', 'Rechnung');
        await s.dialogs([{kind: 'open', answer: folder}]);
        await s.press('search-folder');
        await s.page.waitForFunction(
            () => /PDFs/.test(
                document.getElementById('search-count').textContent));
        assert.equal(
            await counter(s), '3 Treffer in 2 von 4 PDFs (1 übersprungen)');
        const lines = await s.page.$$eval(
            '#cross-tab-results .cross-tab-item',
            (els) => els.map((e) => [e.textContent, e.title]));
        assert.deepEqual(lines, [
          ['b.pdf (2 Treffer)', path.join(folder, 'unter', 'b.pdf')],
          ['a.pdf (1 Treffer)', path.join(folder, 'a.pdf')],
        ]);
        // The file passed over is named, with why.
        assert.deepEqual(
            await s.page.$$eval(
                '#cross-tab-results .cross-tab-skipped',
                (els) => els.map((e) => [e.textContent, e.title])),
            [[
              '⚠ kaputt.pdf: beschädigt (Ungültiges PDF-Format: Dateiformat beschädigt)',
              path.join(folder, 'kaputt.pdf'),
            ]]);
        await screenshot(s.page, 'folder-search');
        await s.page.click('#cross-tab-results .cross-tab-item >> nth=0');
        await s.page.waitForFunction(
            (f) => folvaneTest.loaded && folvaneTest.activeTab && folvaneTest.activeTab.path === f &&
                folvaneTest.currentPage === 2,
            path.join(folder, 'unter', 'b.pdf'));

        await s.page.fill('#search-input', 'Mahnung');
        await s.dialogs([{kind: 'open', answer: folder}]);
        await s.press('search-folder');
        await s.page.waitForFunction(
            () => /^0 Treffer/.test(
                document.getElementById('search-count').textContent));
        assert.equal(
            await counter(s), '0 Treffer in 0 von 4 PDFs (1 übersprungen)');
        // Without hits the list says so, and still names the skipped file.
        assert.deepEqual(
            await s.page.$$eval(
                '#cross-tab-results > *', (els) => els.map((e) => e.textContent)),
            [
              'Keine Treffer für „Mahnung" im Ordner',
              '⚠ kaputt.pdf: beschädigt (Ungültiges PDF-Format: Dateiformat beschädigt)',
            ]);
      });
    });

test(
    'other tabs are searched when "Tabs" is ticked; their hits are counted and listed',
    async () => {
      const one =
          writeTextPdf(path.join(dir, 'eins.pdf'), [page('Angebot eins')]);
      const two = writeTextPdf(
          path.join(dir, 'zwei.pdf'), [page('Angebot', 'Angebot zwei')]);
      await withSession(async (s) => {
        await s.goto();
        await s.open(one, 1);
        await search(s, 'Angebot', {'search-all-tabs': true});
        assert.equal(
            s.count('search_file_detail'), 0,
            'a single tab makes no file search');
        await s.open(two, 1);
        await s.idle();
        await search(s, 'Angebot', {'search-all-tabs': true});
        await s.page.waitForFunction(
            () => document.querySelector('#cross-tab-results'));
        assert.equal(
            await counter(s), '1/2 Treffer (1 Seiten) + 1 in anderen Tabs');
        assert.equal(
            await s.page.textContent('#cross-tab-results'),
            'eins.pdf (1 Treffer)');
        await s.page.click('#cross-tab-results .cross-tab-item');
        await s.page.waitForFunction(
            (f) => folvaneTest.activeTab && folvaneTest.activeTab.path === f && folvaneTest.loaded, one);
      });
    });

test(
    'replies of an earlier search never replace those of a newer one',
    async () => {
      const file = writeTextPdf(
          path.join(dir, 'spaet.pdf'), [page('Alt und Neu', 'Neu')]);
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 1);
        await s.idle();
        const result = await s.page.evaluate(async () => {
          // The first search's reply is held back until the second one is done.
          const real = window.folvane.invoke;
          let release;
          const gate = new Promise((r) => (release = r));
          window.folvane.invoke = (cmd, args) => {
            const p = real(cmd, args);
            return cmd === 'search_document_detail' && args.query === 'Alt' ?
                p.then(async (v) => {
                  await gate;
                  return v;
                }) :
                p;
          };
          toggleSearchBar(true);
          const input = document.getElementById('search-input');
          input.value = 'Alt';
          const first = doSearch();
          input.value = 'Neu';
          await doSearch();
          await searchRectsPromise;
          release();
          await first;
          window.folvane.invoke = real;
          return {
            hits: searchHits.map((h) => h.matched_text),
            count: document.getElementById('search-count').textContent
          };
        });
        assert.deepEqual(
            result, {hits: ['Neu', 'Neu'], count: '1/2 Treffer (1 Seiten)'});
      });
    });

test(
    'on a 300-page document the hit on page 250 is highlighted once its page is rendered',
    async () => {
      const file = writeTextPdf(
          path.join(dir, 'lang.pdf'), 300,
          (i) => [{
            text: i === 249 ? 'Hier steht Zielwort' : `Seite ${i + 1}`,
            x: 72,
            y: 740,
            size: 16
          }]);
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 300);
        await s.idle();
        await search(s, 'Zielwort');
        assert.equal(await counter(s), '1/1 Treffer (1 Seiten)');
        assert.equal(s.count('get_text_rects_for_page_matches'), 1);
        await s.page.waitForFunction(
            () => wrapperFor(249).querySelector('.search-highlight.active') !==
                null,
            null, {timeout: 10000});
        assert.equal(await s.page.evaluate(() => folvaneTest.currentPage), 250);
      });
    });

test(
    'a folder search runs beside the open document, counts its files and stops on "Abbrechen"',
    async () => {
      const folder = path.join(dir, 'viele');
      fs.mkdirSync(folder, {recursive: true});
      const one = writeManual(path.join(folder, 'handbuch-00.pdf'), 400);
      for (let i = 1; i < 40; i++)
        fs.copyFileSync(
            one, path.join(folder, `handbuch-${String(i).padStart(2, '0')}.pdf`));
      const start = writeManual(path.join(dir, 'offen.pdf'), 30);
      await withSession(async (s) => {
        const {page} = s;
        await s.goto();
        await s.open(start, 30);
        await s.idle();
        await page.evaluate(() => toggleSearchBar(true));
        await page.fill('#search-input', 'Wartung');
        await s.dialogs([{kind: 'open', answer: folder}]);
        await s.press('search-folder');
        await page.waitForFunction(
            () => /^Ordner: [1-9]\d* \/ 40 – handbuch-\d\d\.pdf$/.test(
                document.getElementById('search-folder-status').textContent));
        assert.equal(await page.isDisabled('#search-folder'), true);
        await screenshot(page, 'folder-search-progress-800x600');
        // The open document is used meanwhile: a page far down is shown.
        await page.evaluate(() => folvaneTest.goToPage(25));
        await page.waitForFunction(() => folvaneTest.currentPage === 25);
        await page.waitForFunction(
            () => folvaneTest.renderedPages.has(24));
        assert.equal(
            s.calls.find((c) => c.command === 'search_folder').done, null,
            'the page was shown while the folder search still ran');
        await page.click('#search-folder-cancel');
        await page.waitForFunction(
            () => /— abgebrochen$/.test(
                document.getElementById('search-count').textContent),
            null, {timeout: 60000});
        const search = s.calls.find((c) => c.command === 'search_folder');
        const cancel = s.calls.find((c) => c.command === 'cancel_task');
        assert.equal(cancel.args.taskId, search.args.taskId);
        assert.equal(await page.isHidden('#search-folder-progress'), true);
        assert.equal(await page.isDisabled('#search-folder'), false);
        assert.match(await counter(s), /^\d+ Treffer in \d+ von 40 PDFs — abgebrochen$/);
      }, {viewport: {width: 800, height: 600}});
    });

test('a megabyte pasted as a query is refused with the reason, not echoed', async () => {
  const file = writeTextPdf(path.join(dir, 'kurz.pdf'), [page('Ein Satz')]);
  await withSession(async (s) => {
    await s.goto();
    await s.open(file, 1);
    await s.idle();
    await search(s, 'x'.repeat(1 << 20));
    const reason = 'Suchbegriff zu lang: 1048576 Zeichen (höchstens 1000)';
    await s.waitToast('Suche fehlgeschlagen: ' + reason);
    assert.equal(await counter(s), 'Fehler');
    assert.equal(await s.page.getAttribute('#search-count', 'title'), reason);
    // Searching again with a query works as before.
    await search(s, 'Satz');
    assert.equal(await counter(s), '1/1 Treffer (1 Seiten)');
  });
});
