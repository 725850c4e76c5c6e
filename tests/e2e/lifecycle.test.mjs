// Opening (events, dialog, drop, password), saving, printing and the page
// operations with undo and redo, against the real command layer.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {encryptPdf, pageCountOf, pageTexts, rotationsOf, writePdf, writePng} from './lib/fixtures.mjs';
import {tempDir, waitForDocument, withSession} from './lib/harness.mjs';
import {holdCommands} from './lib/hold.mjs';

const dir = tempDir();
const doc = (name, pages, label) =>
    writePdf(path.join(dir, name), {pages, label});

test(
    'password flow: cancel keeps the previous document, a wrong password asks again, the right one opens',
    async () => {
      const plain = doc('offen.pdf', 2);
      const locked = encryptPdf(
          doc('klar.pdf', 3), path.join(dir, 'geschuetzt.pdf'), 'Geheim-42');
      const spaced = encryptPdf(
          doc('klar2.pdf', 2), path.join(dir, 'leerzeichen.pdf'),
          ' zwei Worte ');
      await withSession(async (s) => {
        await s.goto();
        await s.open(plain, 2);

        await s.emit('open-file', locked);
        await s.page.waitForSelector('#prompt-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('#prompt-modal .prompt-modal-title'),
            'Passwortgeschütztes PDF');
        assert.equal(
            await s.page.textContent('#prompt-modal .prompt-modal-message'),
            'Dieses PDF ist passwortgeschützt.\nBitte Passwort eingeben:');
        // What is typed stays hidden.
        assert.equal(
            await s.page.getAttribute(
                '#prompt-modal .prompt-modal-input', 'type'),
            'password');
        await s.page.click('#prompt-modal .prompt-cancel-btn');
        await s.page.waitForSelector('#prompt-modal', {state: 'hidden'});
        await waitForDocument(s.page, plain, 2);
        assert.equal(await s.invoke('get_page_count').then((r) => r.reply), 2);

        await s.emit('open-file', locked);
        await s.page.waitForSelector('#prompt-modal:not(.hidden)');
        await s.page.fill('#prompt-modal .prompt-modal-input', 'falsch');
        await s.page.keyboard.press('Enter');
        await s.page.waitForFunction(
            () => document.querySelector('#prompt-modal .prompt-modal-message')
                      .textContent.startsWith('❌'));
        assert.equal(
            await s.page.textContent('#prompt-modal .prompt-modal-message'),
            '❌ Falsches Passwort – bitte überprüfen Sie die Groß-/Kleinschreibung und Sonderzeichen.\n\nBitte erneut eingeben:');
        assert.equal(
            await s.page.inputValue('#prompt-modal .prompt-modal-input'), '',
            'the wrong password is not kept');
        await s.page.fill('#prompt-modal .prompt-modal-input', 'Geheim-42');
        await s.page.click('#prompt-modal .prompt-ok-btn');
        await waitForDocument(s.page, locked, 3);
        await s.waitToast('3 Seiten geladen (entschlüsselt)');
        assert.deepEqual(
            await s.page.evaluate(() => folvaneTest.tabs.map((t) => t.label)),
            ['offen.pdf', 'geschuetzt.pdf']);

        // Blanks at either end belong to a password: it is sent as typed.
        await s.emit('open-file', spaced);
        await s.page.waitForSelector('#prompt-modal:not(.hidden)');
        await s.page.fill('#prompt-modal .prompt-modal-input', ' zwei Worte ');
        await s.page.keyboard.press('Enter');
        await waitForDocument(s.page, spaced, 2);
      });
    });

test(
    'save as appends .pdf, the tab follows the copy, and the saved file reopens',
    async () => {
      const src = doc('quelle.pdf', 3);
      const out = tempDir();
      await withSession(async (s) => {
        await s.goto();
        await s.open(src, 3);
        await s.press('btn-rotate-right');
        await s.waitToast('Seite nach rechts gedreht');
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);

        await s.dialogs([{kind: 'save', answer: path.join(out, 'Rechnung')}]);
        await s.page.keyboard.press('Control+Shift+S');
        await s.waitToast('Gespeichert: Rechnung.pdf');
        const saved = path.join(out, 'Rechnung.pdf');
        execFileSync('qpdf', ['--check', saved]);
        assert.deepEqual(rotationsOf(saved), [90, 0, 0]);
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), false);
        // The source is untouched; the tab now names the copy.
        assert.deepEqual(rotationsOf(src), [0, 0, 0]);
        assert.equal(await s.page.evaluate(() => folvaneTest.activeTab.path), saved);

        // A name that already ends in .PDF stays as typed.
        await s.dialogs([{kind: 'save', answer: path.join(out, 'KOPIE.PDF')}]);
        await s.press('btn-save');
        await s.waitToast('Gespeichert: KOPIE.PDF');
        assert.ok(fs.existsSync(path.join(out, 'KOPIE.PDF')));

        // Cancelling the save panel does nothing.
        const before =
            s.calls.filter((c) => c.command === 'save_document').length;
        await s.page.evaluate(() => folvaneTest.saveAs());
        assert.equal(
            s.calls.filter((c) => c.command === 'save_document').length,
            before);

        // Pending overlays are applied before saving; when that fails nothing
        // is written, so a saved file never lacks an edit the user sees.
        const savesBefore = s.count('save_document');
        await s.page.evaluate(() => {
          folvaneTest.setOverlays([
            {type: 'redact', pageIndex: 0, element: null}
          ]);
          window.__refusedApply = 0;
          window.__restoreApply = folvaneTest.replaceListeners(
              'pending-marks-apply-requested', async () => {
                window.__refusedApply++;
                return false;
              });
        });
        // A save the refusal let through would be asked for before the next
        // save's: that one is the only save after this.
        await s.page.keyboard.press('Control+s');
        await s.page.waitForFunction(() => window.__refusedApply === 1);
        await s.page.evaluate(() => {
          window.__restoreApply();
          window.__restoreApply = folvaneTest.replaceListeners(
              'pending-marks-apply-requested', async () => {
                window.__appliedBeforeSave = true;
                folvaneTest.setOverlays([]);
                return true;
              });
        });

        // mod+S writes into the file the tab now names: the last copy.
        await s.page.keyboard.press('Control+s');
        await s.waitToast('Gespeichert');
        assert.equal(s.count('save_document'), savesBefore + 1);
        assert.deepEqual(rotationsOf(path.join(out, 'KOPIE.PDF')), [90, 0, 0]);
        assert.deepEqual(rotationsOf(src), [0, 0, 0]);
        assert.equal(
            await s.page.evaluate(() => window.__appliedBeforeSave), true);

        const other = doc('andere.pdf', 1);
        await s.open(other, 1);
        await s.open(saved, 3);
        assert.equal(await s.page.evaluate(() => folvaneTest.pageCount), 3);
        assert.deepEqual(
            await s.page.evaluate(
                () =>
                    folvaneTest.pageDimensions.map((d) => d.width_pt > d.height_pt)),
            [true, false, false]);
      });
    });

test(
    'rotate, delete and insert, then undo and redo; overlays move only after the backend confirmed',
    async () => {
      const src = doc('fuenf.pdf', 5);
      await withSession(async (s) => {
        await s.goto();
        await s.open(src, 5);
        await s.idle();
        const count = () => s.page.evaluate(() => folvaneTest.pageCount);
        const backendCount = async () =>
            (await s.invoke('get_page_count')).reply;
        const overlayPages = () => s.page.evaluate(
            () => folvaneTest.overlays.map((o) => [o.id, o.pageIndex]));
        // Pending overlay records as the drawing tools leave them (no element
        // while unrendered).
        await s.page.evaluate(() => {
          folvaneTest.setOverlays([2, 3, 4].map((p) => ({
                                           type: 'redact',
                                           pageIndex: p,
                                           pdfX: 10,
                                           pdfY: 10,
                                           pdfW: 50,
                                           pdfH: 50,
                                           element: null
                                         })));
        });

        // Insert while on page 2: the new page 3 becomes current, overlays from
        // page 3 on move down.
        await s.page.evaluate(() => folvaneTest.goToPage(2));
        await s.press('btn-add-page');
        await s.waitToast('Leere Seite eingefügt');
        await s.page.waitForFunction(
            () => folvaneTest.currentPage === 3 && folvaneTest.pageCount === 6);
        assert.equal(await backendCount(), 6);
        assert.deepEqual(await overlayPages(), [[1, 3], [2, 4], [3, 5]]);

        // Delete page 4 (confirmed natively): its overlay goes, later ones move
        // up.
        await s.page.evaluate(() => folvaneTest.goToPage(4));
        await s.dialogs([{kind: 'confirm', answer: true}]);
        await s.press('btn-delete-page');
        await s.waitToast('Seite gelöscht');
        assert.equal(await count(), 5);
        assert.deepEqual(await overlayPages(), [[2, 3], [3, 4]]);

        // A declined confirmation deletes nothing.
        await s.dialogs([{kind: 'confirm', answer: false}]);
        await s.page.evaluate(() => deleteCurrentPage());
        assert.equal(await backendCount(), 5);

        // A delete the backend refuses leaves every overlay where it was.
        await s.invoke('close_document');
        await s.dialogs([{kind: 'confirm', answer: true}]);
        await s.page.evaluate(() => deleteCurrentPage());
        await s.page.waitForFunction(
            () => document.getElementById('status-toast')
                      .textContent.startsWith('Löschen fehlgeschlagen: '));
        assert.deepEqual(await overlayPages(), [[2, 3], [3, 4]]);
        assert.equal(await count(), 5);
        await s.page.evaluate(() => {
          folvaneTest.setOverlays([]);
          folvaneTest.setModified(false);
        });
        await s.open(src, 5);

        // Rotate right via the button and with the R key, then left; insert.
        await s.idle();
        await s.press('btn-rotate-right');
        await s.waitCalls('rotate_page', 1);
        await s.page.keyboard.press('r');
        await s.waitCalls('rotate_page', 2);
        await s.waitToast('Seite nach rechts gedreht');
        await s.press('btn-rotate-left');
        await s.waitCalls('rotate_page', 3);
        await s.waitToast('Seite nach links gedreht');
        const inserts = s.count('insert_blank_page');
        await s.press('btn-add-page');
        await s.waitCalls('insert_blank_page', inserts + 1);
        assert.equal(await count(), 6);

        const out = tempDir();
        const save = async (name) => {
          const p = path.join(out, name);
          await s.invoke('save_document', {path: p});
          return p;
        };
        assert.deepEqual(rotationsOf(await save('a.pdf')), [90, 0, 0, 0, 0, 0]);

        // Undo four times: back to the original, then nothing left to undo.
        for (let i = 1; i <= 4; i++) {
          await s.page.keyboard.press('Control+z');
          await s.waitCalls('undo', i);
          await s.idle();
        }
        await s.waitToast('Rückgängig gemacht');
        assert.equal(await count(), 5);
        const undone = await save('b.pdf');
        assert.deepEqual(rotationsOf(undone), [0, 0, 0, 0, 0]);
        assert.deepEqual(
            pageTexts(undone).map((t) => t.split('\n')[0]),
            ['Seite 1', 'Seite 2', 'Seite 3', 'Seite 4', 'Seite 5']);
        await s.press('btn-undo');
        await s.waitToast('Nichts zum Rückgängig machen');

        // Redo with mod+Y and mod+Shift+Z, then nothing left to redo.
        await s.page.keyboard.press('Control+y');
        await s.waitCalls('redo', 1);
        await s.page.keyboard.press('Control+Shift+Z');
        await s.waitCalls('redo', 2);
        await s.waitToast('Wiederhergestellt');
        assert.deepEqual(rotationsOf(await save('c.pdf')), [180, 0, 0, 0, 0]);
        for (let i = 3; i <= 4; i++) {
          await s.page.keyboard.press('Control+y');
          await s.waitCalls('redo', i);
        }
        assert.equal(await count(), 6);
        await s.page.keyboard.press('Control+y');
        await s.waitToast('Nichts zum Wiederherstellen');
        assert.equal(await count(), 6);
        assert.equal(pageCountOf(await save('d.pdf')), 6);
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);
      });
    });

test('dropping a PDF beside a PNG opens only the PDF', async () => {
  const pdf = doc('abgelegt.pdf', 2);
  const png = writePng(path.join(dir, 'bild.png'));
  await withSession(async (s) => {
    await s.goto();
    await s.drop([png, pdf]);
    await waitForDocument(s.page, pdf, 2);
    await s.waitToast('PDF geladen: abgelegt.pdf');
    assert.deepEqual(
        await s.page.evaluate(() => folvaneTest.tabs.map((t) => t.path)), [pdf]);
    assert.equal(
        s.calls.filter((c) => c.command === 'open_document').length, 1);

    // Two PDFs open one after the other, each into its own tab.
    const a = doc('eins.pdf', 1);
    const b = doc('zwei.pdf', 4);
    await s.drop([a, b]);
    await waitForDocument(s.page, b, 4);
    await s.waitToast('2 PDFs geladen');
    assert.equal(await s.page.evaluate(() => folvaneTest.tabs.length), 3);
  });
});

test(
    'open-file for several files ("Open with"): each opens in its own tab, a broken one gets its message',
    async () => {
      const files = [doc('mit-a.pdf', 1), doc('mit-b.pdf', 3), doc('mit-c.pdf', 2)];
      const broken = path.join(dir, 'mit-kaputt.pdf');
      fs.writeFileSync(broken, '%PDF-1.4 kein PDF');
      await withSession(async (s) => {
        await s.goto();
        const toasts = [];
        await s.page.exposeFunction('noteToast', (t) => toasts.push(t));
        await s.page.evaluate(() => {
          const el = document.getElementById('status-toast');
          new MutationObserver(() => window.noteToast(el.textContent))
              .observe(el, {childList: true, characterData: true, subtree: true});
        });
        // Back to back, as the desktop hands them over.
        for (const f of [files[0], broken, files[1], files[2]]) {
          await s.emit('open-file', f);
        }
        await waitForDocument(s.page, files[2], 2);
        await s.idle();
        assert.deepEqual(
            await s.page.evaluate(() => folvaneTest.tabs.map((t) => t.path)), files);
        assert.ok(
            toasts.some((t) => t.startsWith('Fehler beim Öffnen: ')),
            toasts.join(' | '));
      });
    });

test(
    'open-file: upper-case extension opens, other payloads are ignored; a failed open keeps the document',
    async () => {
      const src = doc('GROSS.PDF', 2);
      await withSession(async (s) => {
        await s.goto();
        await s.emit('open-file', {path: src});
        await s.emit('open-file', path.join(dir, 'bild.png'));
        await s.open(src, 2);
        assert.equal(
            s.calls.filter((c) => c.command === 'open_document').length, 1);
        await s.emit('open-file', path.join(dir, 'fehlt.pdf'));
        await s.page.waitForFunction(
            () => document.getElementById('status-toast')
                      .textContent.startsWith('Fehler beim Öffnen: '));
        await waitForDocument(s.page, src, 2);
        assert.equal((await s.invoke('get_page_count')).reply, 2);

        // A newly opened document starts at the top of its first page, wherever
        // the last one was.
        const long = doc('lang.pdf', 8);
        await s.open(long, 8);
        await s.page.keyboard.press('End');
        await s.page.waitForFunction(
            () => document.getElementById('viewer').scrollTop > 5000);
        await s.open(src, 2);
        await s.open(long, 8);
        await s.idle();
        await s.page.evaluate(
            () => document.getElementById('viewer').dispatchEvent(
                new Event('scroll')));
        await s.page.waitForFunction(
            () => new Promise(
                (r) => requestAnimationFrame(
                    () => requestAnimationFrame(() => r(true)))));
        assert.deepEqual(
            await s.page.evaluate(
                () =>
                    [folvaneTest.currentPage,
                     document.getElementById('viewer').scrollTop]),
            [1, 0]);
      });
    });

test(
    'overlapping opens: the page shows the document the backend holds',
    async () => {
      const first = doc('erstes.pdf', 1);
      const big = doc('gross.pdf', 40);
      const small = doc('klein.pdf', 2);
      await withSession(async (s) => {
        await s.goto();
        await s.open(first, 1);

        // Two opens in a row: the later one wins on both sides.
        await s.page.evaluate(([a, b]) => {
          folvaneTest.openFile(a);
          folvaneTest.openFile(b);
        }, [big, small]);
        await waitForDocument(s.page, small, 2);
        await s.idle();
        assert.equal((await s.invoke('get_page_count')).reply, 2);
        assert.equal(await s.page.locator('.page-wrapper').count(), 2);

        // The later open fails: the backend now holds the earlier file, and so
        // does the page.
        await s.page.evaluate(([a, b]) => {
          folvaneTest.openFile(a);
          folvaneTest.openFile(b);
        }, [big, path.join(dir, 'gibt-es-nicht.pdf')]);
        await waitForDocument(s.page, big, 40);
        assert.equal((await s.invoke('get_page_count')).reply, 40);
        await s.idle();
        assert.equal(
            await s.page.evaluate(() => document.title),
            'Folvane – Seite 1/40');

        // A failing open that starts while the page is still laying out the
        // previous one: that document is shown completely.
        const third = doc('drittes.pdf', 3);
        let held = false;
        let holdThumb = false;
        let holding = false;
        await s.page.route('**/__invoke', async (route) => {
          const body = JSON.parse(route.request().postData() || '{}');
          if (body.command === 'get_all_page_dimensions' && !held) {
            held = true;
            await new Promise((r) => setTimeout(r, 800));
          } else if (
              holdThumb && !holding && body.command === 'render_page' &&
              body.args.width === 120) {
            holding = true;
            await new Promise((r) => setTimeout(r, 800));
          }
          await route.continue();
        });
        await s.page.evaluate((a) => {
          folvaneTest.openFile(a);
        }, third);
        await s.page.waitForFunction(() => folvaneTest.pageCount === 3);
        await s.page.evaluate((b) => {
          folvaneTest.openFile(b);
        }, path.join(dir, 'fehlt-auch.pdf'));
        await waitForDocument(s.page, third, 3);
        assert.equal((await s.invoke('get_page_count')).reply, 3);

        // The stored first-page thumbnail of a file is that file's, even when
        // the next open starts while it is being rendered.
        const x = doc('x.pdf', 1, 'X-');
        const y = doc('y.pdf', 1, 'Y-');
        // The side bar's thumbnails come after the page's render: they are
        // all in before the one of the stored first page is held.
        await s.idle();
        await s.page.waitForFunction(
            () => [...document.querySelectorAll('.thumbnail-img')].every(
                (i) => i.complete && i.naturalWidth > 0));
        holdThumb = true;
        await s.page.evaluate((a) => {
          folvaneTest.openFile(a);
        }, x);
        while (!holding) await new Promise((r) => setTimeout(r, 10));
        await s.page.evaluate((b) => {
          folvaneTest.openFile(b);
        }, y);
        await waitForDocument(s.page, y, 1);
        const thumbs = () => s.page.evaluate(
            (ps) => ps.map((p) => localStorage.getItem('folvane_thumb:' + p)),
            [x, y]);
        await s.page.waitForFunction(
            (ps) => ps.every((p) => localStorage.getItem('folvane_thumb:' + p)),
            [x, y]);
        const [tx, ty] = await thumbs();
        assert.notEqual(tx, ty, 'each file keeps its own thumbnail');
      });
    });

test(
    'printing: the chosen pages go to the print dialog of the system',
    async () => {
      const src = writePdf(path.join(dir, 'druck.pdf'), {
        pages: [{}, {width: 2000, height: 1000}, {}, {}, {}],
      });
      const big = doc('druck-lang.pdf', 25);
      await withSession(async (s) => {
        await s.goto();
        await s.open(src, 5);
        const jobs = () => s.api('GET', '/__test/printed');

        await s.page.keyboard.press('Control+p');
        await s.page.waitForSelector('#print-modal:not(.hidden)');
        await s.page.waitForFunction(
            () => document.querySelectorAll('#print-preview img').length === 5);
        await s.page.check('input[name="print-range"][value="custom"]');
        await s.page.fill('#print-range-input', '3-100');
        await s.page.click('#print-modal .print-ok-btn');
        await s.waitToast('Ungültiger Seitenbereich');
        assert.ok(await s.page.isVisible('#print-modal'));
        await s.page.fill('#print-range-input', '0, 7');
        await s.page.click('#print-modal .print-ok-btn');
        await s.waitToast('Ungültiger Seitenbereich');
        // The page-range reader: [text, pages] on a 5-page document.
        const ranges = [
          ['2-4, 9', [2, 3, 4]],
          ['3-100', []],
          ['0, 7', []],
          ['2, 2, 1', [1, 2]],
          ['5-5', [5]],
          ['4-2', []],
          [' 2 - 4 ', [2, 3, 4]],
          ['1-3-5', [1, 2, 3]],
          ['3a', [3]],
          ['-3', []],
          ['', []],
        ];
        for (const [text, pages] of ranges) {
          assert.deepEqual(
              await s.page.evaluate((t) => parsePageRange(t, 5), text), pages,
              text);
        }
        assert.deepEqual(await jobs(), [], 'nothing printed yet');
        await s.page.fill('#print-range-input', '2-4, 9');
        await s.page.click('#print-modal .print-ok-btn');
        await s.page.waitForSelector('#print-modal', {state: 'hidden'});
        await s.waitToast('3 Seiten gedruckt');
        assert.deepEqual(await jobs(), [{pages: [1, 2, 3], title: 'druck.pdf'}]);
        // No frame is left behind, and the keys reach the page afterwards.
        assert.equal(
            await s.page.evaluate(() => document.querySelectorAll('iframe').length),
            0);

        // "Current page" and Enter (all pages) of a long document.
        await s.open(big, 25);
        await s.page.keyboard.press('Control+p');
        await s.page.waitForFunction(
            () => document.querySelector('#print-preview .print-preview-more'));
        assert.equal(
            await s.page.textContent('#print-preview .print-preview-more'),
            '… und 5 weitere Seiten');
        await s.page.keyboard.press('Enter');
        await s.waitToast('25 Seiten gedruckt');
        await s.page.keyboard.press('Control+p');
        await s.page.waitForSelector('#print-modal:not(.hidden)');
        await s.page.check('input[name="print-range"][value="current"]');
        await s.page.click('#print-modal .print-ok-btn');
        await s.waitToast('1 Seite gedruckt');
        const all = await jobs();
        assert.deepEqual(all[1].pages, [...Array(25).keys()]);
        assert.deepEqual(all[2], {pages: [0], title: 'druck-lang.pdf'});
      });
    });

test(
    'reading the text in the background stops once its document is no longer shown',
    async () => {
      // Three runs of reading (200 pages each) and more.
      const big = doc('viel-text.pdf', 700);
      const other = doc('wenig-text.pdf', 2);
      for (const [how, leave, runs] of [
               // Closing the only tab: no document is shown any more.
               ['closing the only tab', (s) => s.page.click('.tab.active .tab-close'), 1],
               // Another document: the one run of its own (2 pages) besides.
               ['opening another document', async (s) => {
                 await s.emit('open-file', other);
                 await waitForDocument(s.page, other, 2);
               }, 2],
      ]) {
        await withSession(async (s) => {
          await s.goto();
          const gate = await holdCommands(s.page);
          const reading = gate.hold('prefetch_text');
          await s.open(big, 700);
          await reading.waitSeen();
          await leave(s);
          reading.release();
          // Until the runs expected were sent and the reading has ended, or
          // it has gone on with a further run.
          const end = Date.now() + 20000;
          while (s.count('prefetch_text') <= runs &&
                 !(s.count('prefetch_text') === runs &&
                   await s.page.evaluate(() => folvaneTest.readingText === false))) {
            assert.ok(Date.now() < end, how + ': the reading did not end');
            await new Promise((r) => setTimeout(r, 25));
          }
          assert.equal(s.count('prefetch_text'), runs, how);
        });
      }
    });
