// The merge dialog against the real command layer: the list, page
// selections, images placed between the documents, the merge queue of
// "--merge" launches, and the merged document shown as a new tab.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {pageCountOf, pageTexts, writePdf, writePng} from './lib/fixtures.mjs';
import {screenshot, tempDir, withSession} from './lib/harness.mjs';

const dir = tempDir();
const pdf = (name, pages, label) =>
    writePdf(path.join(dir, name), {pages, label});
const png = (name) => {
  const file = path.join(dir, name);
  writePng(file, 40, 30);
  return file;
};

const rows = (s) => s.page.$$eval(
    '#merge-file-list .merge-file-item',
    (rs) => rs.map(
        (r) => r.querySelector('.merge-file-pos').textContent + ' ' +
            r.querySelector('.merge-file-icon').textContent + ' ' +
            r.querySelector('.merge-file-name').textContent));

// A merge carries the task id that lets "Abbrechen" stop it: checked to be
// there, then left out of the comparison.
const argsOf = (s, command) =>
    s.calls.filter((c) => c.command === command).map((c) => {
      if (!command.startsWith('merge_documents')) return c.args;
      const {taskId, ...rest} = c.args;
      assert.match(taskId, /^merge-/);
      return rest;
    });

async function waitMerged(s, pages) {
  await s.page.waitForFunction((n) => {
    const tab = folvaneTest.activeTab;
    return folvaneTest.loaded && folvaneTest.pageCount === n && tab && tab.path === '' &&
        tab.label === 'Zusammengeführt' &&
        document.querySelectorAll('#page-container .page-wrapper').length === n;
  }, pages, {timeout: 20000});
}

async function saveAs(s, file) {
  await s.dialogs([{kind: 'save', answer: file}]);
  await s.press('btn-save');
  await s.waitToast('Gespeichert: ' + path.basename(file));
}

test(
    'a 3-page PDF, an image, a 2-page PDF and an image merge into 7 pages in list order',
    async () => {
      const a = pdf('a.pdf', 3, 'A');
      const b = pdf('b.pdf', 2, 'B');
      const i1 = png('bild1.png');
      const i2 = png('bild2.jpg.png');
      const out = path.join(dir, 'zusammen.pdf');
      await withSession(async (s) => {
        await s.goto();
        // Merging needs no open document.
        assert.equal(
            await s.page.evaluate(() => $('btn-merge').disabled), false);
        await s.press('btn-merge');
        await s.page.waitForSelector('#merge-modal:not(.hidden)');
        assert.equal(
            await s.page.evaluate(() => $('merge-execute').disabled), true);
        assert.equal(await s.page.textContent('#merge-info'), '');
        await s.dialogs([{kind: 'open', answer: [a, i1]}]);
        await s.page.click('#merge-dropzone');
        await s.page.waitForFunction(() => folvaneTest.mergeFileCount === 2);
        await s.dialogs([{kind: 'open', answer: [b, i2, a]}]);
        await s.page.click('#merge-dropzone');
        await s.page.waitForFunction(() => folvaneTest.mergeFileCount === 5);
        assert.deepEqual(await rows(s), [
          '1. 📄 a.pdf', '2. 🖼️ bild1.png', '3. 📄 b.pdf',
          '4. 🖼️ bild2.jpg.png', '5. 📄 a.pdf'
        ]);
        assert.equal(
            await s.page.textContent('#merge-info'), '5 Datei(en) ausgewählt');
        const item = (i) =>
            s.page.locator('#merge-file-list .merge-file-item').nth(i);
        assert.equal(await item(0).locator('.merge-up').isDisabled(), true);
        assert.equal(await item(4).locator('.merge-down').isDisabled(), true);
        assert.equal(
            await item(0)
                .locator('.merge-file-pages')
                .getAttribute('placeholder'),
            'Alle Seiten');
        assert.equal(await item(1).locator('.merge-file-pages').count(), 0);
        await item(4).locator('.merge-remove').click();
        await item(0).locator('.merge-down').click();
        assert.deepEqual(
            (await rows(s)).slice(0, 2),
            ['1. 🖼️ bild1.png', '2. 📄 a.pdf']);
        await item(1).locator('.merge-up').click();
        // Dragging the last row by its handle onto the first.
        const from = await item(3).locator('.merge-drag-handle').boundingBox();
        const to = await item(0).boundingBox();
        await s.page.mouse.move(from.x + 3, from.y + 3);
        await s.page.mouse.down();
        await s.page.mouse.move(to.x + 20, to.y + 4, {steps: 4});
        assert.equal(
            await s.page.locator('.merge-file-item.drag-over-item').count(), 1);
        await s.page.mouse.up();
        assert.deepEqual(await rows(s), [
          '1. 🖼️ bild2.jpg.png', '2. 📄 a.pdf', '3. 🖼️ bild1.png',
          '4. 📄 b.pdf'
        ]);
        // ... and back to the end.
        const h = await item(0).locator('.merge-drag-handle').boundingBox();
        const last = await item(3).boundingBox();
        await s.page.mouse.move(h.x + 3, h.y + 3);
        await s.page.mouse.down();
        await s.page.mouse.move(
            last.x + 20, last.y + last.height + 20, {steps: 4});
        await s.page.mouse.up();
        assert.deepEqual(await rows(s), [
          '1. 📄 a.pdf', '2. 🖼️ bild1.png', '3. 📄 b.pdf',
          '4. 🖼️ bild2.jpg.png'
        ]);
        await screenshot(s.page, 'merge-dialog-1280');
        // A file dropped on the window while the dialog is open is not
        // opened behind it.
        await s.drop([b]);
        await s.page.waitForTimeout(300);
        assert.equal(s.count('open_document'), 0);
        assert.equal(await s.page.evaluate(() => folvaneTest.loaded), false);

        await s.page.click('#merge-execute');
        await waitMerged(s, 7);
        await s.waitToast('4 Dateien verarbeitet');
        assert.equal(
            await s.page.evaluate(() => areaDialogOpen($('merge-modal'))),
            false);
        // The bookmark option is ticked by default.
        assert.deepEqual(argsOf(s, 'merge_documents_with_pages'), [{
                           files: [
                             {path: a, pages: null, name: 'a.pdf'},
                             {path: b, pages: null, name: 'b.pdf'},
                           ],
                           preserveBookmarks: true,
                         }]);
        assert.deepEqual(
            argsOf(s, 'insert_image_as_page'),
            [{imagePath: i1, atIndex: 3}, {imagePath: i2, atIndex: 6}]);
        const st = await s.page.evaluate(
            () => ({
              modified: folvaneTest.modified,
              page: folvaneTest.currentPage,
              zoom: folvaneTest.zoom,
              tabs: folvaneTest.tabs.length,
              pages: folvaneTest.pageCount,
              welcome: $('welcome').classList.contains('hidden'),
            }));
        assert.deepEqual(st, {
          modified: true,
          page: 1,
          zoom: 100,
          tabs: 1,
          pages: 7,
          welcome: true
        });
        await s.page.waitForFunction(
            () => document.querySelectorAll('#bookmarks .bookmark-item')
                      .length === 2);

        await saveAs(s, out);
        assert.equal(pageCountOf(out), 7);
        const texts = pageTexts(out);
        assert.deepEqual(
            texts.map((t) => (/([AB]Seite \d)/.exec(t) || ['Bild'])[0]), [
              'ASeite 1', 'ASeite 2', 'ASeite 3', 'Bild', 'BSeite 1',
              'BSeite 2', 'Bild'
            ]);
      });
    });

test(
    'page selections: images follow the pages the backend takes; without selections or bookmarks plain merging; a refused selection changes nothing',
    async () => {
      const a = pdf('sel-a.pdf', 4, 'A');
      const b = pdf('sel-b.pdf', 3, 'B');
      const c = pdf('offen.pdf', 2, 'C');
      const i1 = png('sel-bild.png');
      const out = path.join(dir, 'auswahl.pdf');
      await withSession(async (s) => {
        await s.goto();
        await s.open(c, 2);
        const fill = async (paths) => {
          await s.press('btn-merge');
          await s.page.waitForSelector('#merge-modal:not(.hidden)');
          await s.dialogs([{kind: 'open', answer: paths}]);
          await s.page.click('#merge-dropzone');
          await s.page.waitForFunction(
              (n) => folvaneTest.mergeFileCount === n, paths.length);
        };
        const pages = (i) => s.page.locator('.merge-file-pages').nth(i);
        // Repeated pages count as often as the backend copies them.
        await fill([a, i1, b, i1]);
        await pages(0).fill('3, 1,3');
        await pages(1).fill(' 2 - 3 ');
        await s.page.click('#merge-execute');
        await waitMerged(s, 7);
        assert.deepEqual(
            argsOf(s, 'merge_documents_with_pages')[0].files.map(
                (f) => f.pages),
            ['3, 1,3', ' 2 - 3 ']);
        assert.deepEqual(
            argsOf(s, 'insert_image_as_page').map((x) => x.atIndex), [3, 6]);
        await saveAs(s, out);
        assert.deepEqual(
            pageTexts(out).map(
                (t) => (/([AB]Seite \d)/.exec(t) || ['Bild'])[0]),
            [
              'ASeite 3', 'ASeite 1', 'ASeite 3', 'Bild', 'BSeite 2',
              'BSeite 3', 'Bild'
            ]);

        // One entry cannot be merged; two can.
        await s.press('btn-merge');
        await s.page.waitForSelector('#merge-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('#merge-file-list'), '',
            'the list starts empty');
        await s.dialogs([{kind: 'open', answer: [a]}]);
        await s.page.click('#merge-dropzone');
        await s.page.waitForFunction(() => folvaneTest.mergeFileCount === 1);
        assert.equal(
            await s.page.evaluate(() => $('merge-execute').disabled), true);
        await s.dialogs([{kind: 'open', answer: [b]}]);
        await s.page.click('#merge-dropzone');
        await s.page.waitForFunction(() => folvaneTest.mergeFileCount === 2);
        assert.equal(
            await s.page.evaluate(() => $('merge-execute').disabled), false);
        await s.page.uncheck('#merge-bookmarks');
        await s.page.click('#merge-execute');
        await s.waitCalls('merge_documents', 1);
        await waitMerged(s, 7);
        assert.deepEqual(argsOf(s, 'merge_documents'), [{paths: [a, b]}]);

        // A selection the backend refuses stops the run before anything
        // changes; the unsaved merge result asks first.
        await s.press('btn-merge');
        await s.page.waitForSelector('#merge-modal:not(.hidden)');
        await s.dialogs([{kind: 'open', answer: [a, b]}]);
        await s.page.click('#merge-dropzone');
        await s.page.waitForFunction(() => folvaneTest.mergeFileCount === 2);
        await pages(1).fill('abc');
        await s.page.click('#merge-execute');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        await s.page.click('#confirm-modal .confirm-ok-btn');
        await s.waitToast('Merge fehlgeschlagen: Ungültige Seitennummer: abc');
        assert.equal(await s.invoke('get_page_count').then((r) => r.reply), 7);
        assert.equal(await s.page.evaluate(() => folvaneTest.pageCount), 7);

        // Images alone make no document.
        await s.press('btn-merge');
        await s.dialogs([{kind: 'open', answer: [i1, i1]}]);
        await s.page.click('#merge-dropzone');
        await s.page.waitForFunction(() => folvaneTest.mergeFileCount === 2);
        await s.page.click('#merge-execute');
        await s.waitToast(
            'Merge fehlgeschlagen: Mindestens eine PDF-Datei wird benötigt');
        assert.equal(
            await s.page.evaluate(() => areaDialogOpen($('merge-modal'))),
            true);
        await s.page.click('#merge-modal .dialog-cancel');
        assert.equal(await s.page.evaluate(() => folvaneTest.mergeFileCount), 0);

        // One PDF without a selection is opened; the image follows its pages.
        await fill([c, i1]);
        await s.page.click('#merge-execute');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        await s.page.click('#confirm-modal .confirm-ok-btn');
        await s.waitCalls('insert_image_as_page', 3);
        await waitMerged(s, 3);
        assert.deepEqual(
            s.calls.filter((x) => x.command === 'open_document').at(-1).args,
            {path: c});
        assert.deepEqual(
            argsOf(s, 'insert_image_as_page').at(-1),
            {imagePath: i1, atIndex: 2});
      });
    });

test(
    'the merge queue: files of "--merge" launches open the dialog at start; later ones arrive by event and append only new paths',
    async () => {
      const tmp = fs.mkdtempSync(path.join(dir, 'tmp-'));
      const queue = path.join(tmp, 'folvane_merge_queue.txt');
      const a = pdf('q-a.pdf', 2, 'A');
      const b = pdf('q-b.pdf', 1, 'B');
      const c = pdf('q-c.pdf', 1, 'C');
      const img = png('q-bild.PNG');
      fs.writeFileSync(queue, a + '\n' + b + '\n', {mode: 0o600});
      await withSession(async (s) => {
        await s.goto();
        await s.page.waitForSelector(
            '#merge-modal:not(.hidden)', {timeout: 5000});
        assert.deepEqual(await rows(s), ['1. 📄 q-a.pdf', '2. 📄 q-b.pdf']);
        assert.equal(fs.existsSync(queue), false, 'the queue was taken');

        fs.writeFileSync(
            queue, b + '\n' + c + '\n' + img + '\n', {mode: 0o600});
        await s.emit('merge-files-ready', null);
        await s.page.waitForFunction(() => folvaneTest.mergeFileCount === 4);
        assert.deepEqual(await rows(s), [
          '1. 📄 q-a.pdf', '2. 📄 q-b.pdf', '3. 📄 q-c.pdf',
          '4. 🖼️ q-bild.PNG'
        ]);
        // An empty queue changes nothing.
        const before = s.count('get_pending_merge_files');
        await s.emit('merge-files-ready', null);
        await s.waitCalls('get_pending_merge_files', before + 1);
        assert.equal(await s.page.evaluate(() => folvaneTest.mergeFileCount), 4);

        // With the dialog closed, the list becomes exactly the queued files.
        await s.page.click('#merge-modal .modal-close');
        fs.writeFileSync(queue, c + '\n', {mode: 0o600});
        await s.emit('merge-files-ready', null);
        await s.page.waitForSelector('#merge-modal:not(.hidden)');
        assert.deepEqual(await rows(s), ['1. 📄 q-c.pdf']);
        await screenshot(s.page, 'merge-queue-800');
      }, {env: {TMPDIR: tmp}, viewport: {width: 800, height: 600}});
    });
