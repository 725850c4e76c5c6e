// Long runs show themselves and tell the truth at the end: splitting every
// page of a large document counts "k / n" and can be cancelled, a split that
// writes fewer files than asked is an error naming its cause, and a merge
// shows which file it is copying.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {pageCountOf, pageTexts, writeManual, writePdf} from './lib/fixtures.mjs';
import {screenshot, tempDir, withSession} from './lib/harness.mjs';
import {holdCommands} from './lib/hold.mjs';

const dir = tempDir();
const SMALL = {viewport: {width: 800, height: 600}};

async function splitEachInto(s, folder) {
  await s.press('btn-split');
  await s.page.waitForSelector('#split-modal:not(.hidden)');
  await s.dialogs([{kind: 'open', answer: folder}]);
  await s.page.click('#split-execute');
}

test(
    'reading text in the background waits while a split in batches runs, then goes on',
    async () => {
      const PAGES = 300;  // two runs of text reading, six batches
      const file = writeManual(
          path.join(dir, 'dreihundert.pdf'), PAGES, {objectStreams: true});
      await withSession(async (s) => {
        const {page, calls} = s;
        await s.goto();
        const gate = await holdCommands(page);
        const reading = gate.hold('prefetch_text');
        await s.open(file, PAGES);
        await reading.waitSeen();
        // The split starts while the first run of reading is under way.
        const batch = gate.hold('split_document');
        const out = fs.mkdtempSync(path.join(dir, 'lesen-'));
        await splitEachInto(s, out);
        await batch.waitSeen();
        reading.release();
        const deadline = Date.now() + 30000;
        while (!calls.some((c) => c.command === 'prefetch_text' && c.done)) {
          assert.ok(Date.now() < deadline, 'the first run was not answered');
          await new Promise((r) => setTimeout(r, 20));
        }
        batch.release();
        await s.waitToast(`${PAGES} von ${PAGES} Seiten extrahiert`, 60000);
        const splits = calls.filter((c) => c.command === 'split_document');
        assert.equal(splits.length, 6);
        const from = splits[0].t, to = splits.at(-1).done;
        assert.deepEqual(
            calls.filter((c) => c.command === 'prefetch_text' && c.t > from &&
                             c.t < to)
                .map((c) => c.t),
            [], 'text read between the batches');
        // Once the split is done the reading goes on.
        while (calls.filter((c) => c.command === 'prefetch_text').length < 2) {
          assert.ok(Date.now() < deadline + 30000, 'the reading did not go on');
          await new Promise((r) => setTimeout(r, 20));
        }
      }, SMALL);
    });

test(
    'each page of 1,000: batches with "k / n", cancel stops after the batch under way, the files are those counted',
    async () => {
      const PAGES = 1000;
      const file = writeManual(
          path.join(dir, 'tausend.pdf'), PAGES, {objectStreams: true});
      await withSession(async (s) => {
        const {page} = s;
        await s.goto();
        await s.open(file, PAGES);
        const gate = await holdCommands(page);
        const out = fs.mkdtempSync(path.join(dir, 'einzeln-'));

        // The second batch is held: the first is counted, then "Abbrechen".
        s.calls.length = 0;
        let second = null;
        const first = gate.hold('split_document');
        await splitEachInto(s, out);
        await first.waitSeen();
        await page.waitForSelector('#work-progress-modal:not(.hidden)');
        assert.equal(await page.textContent('#work-progress-label'), `0 / ${PAGES}`);
        second = gate.hold('split_document');
        first.release();
        await second.waitSeen();
        await page.waitForFunction(
            (n) => document.getElementById('work-progress-label').textContent ===
                `50 / ${n}`,
            PAGES);
        await screenshot(page, 'split-each-progress-800x600');
        await page.click('#work-progress-cancel');
        second.release();
        await s.waitToast('Aufteilen abgebrochen: 100 von 1000 Seiten geschrieben');
        await page.waitForSelector('#work-progress-modal', {state: 'hidden'});
        const splits = s.calls.filter((c) => c.command === 'split_document');
        assert.equal(splits.length, 2, 'no batch after the cancel');
        assert.deepEqual(
            splits.map((c) => [c.args.firstNumber, c.args.ranges.length,
                               c.args.ranges[0], c.args.namePattern]),
            [[1, 50, [1, 1], 'seite_{n}.pdf'], [51, 50, [51, 51], 'seite_{n}.pdf']]);
        const names = fs.readdirSync(out).sort();
        assert.equal(names.length, 100);
        assert.equal(names[0], 'seite_001.pdf');
        assert.equal(names.at(-1), 'seite_100.pdf');
        assert.equal(pageCountOf(path.join(out, 'seite_100.pdf')), 1);
        assert.match(pageTexts(path.join(out, 'seite_077.pdf'))[0], /77/);

        // Run to the end: every page, numbered on across the batches.
        const all = fs.mkdtempSync(path.join(dir, 'alle-'));
        await splitEachInto(s, all);
        await s.waitToast(`${PAGES} von ${PAGES} Seiten extrahiert`, 60000);
        const every = new Set(fs.readdirSync(all));
        assert.equal(every.size, PAGES);
        for (const n of ['seite_001.pdf', 'seite_999.pdf', 'seite_1000.pdf'])
          assert.ok(every.has(n), n);
      }, SMALL);
    });

test(
    'a split that writes fewer files than asked is an error naming the first cause; a missing folder is made',
    async () => {
      const file = writePdf(path.join(dir, 'zwoelf.pdf'), {pages: 12});
      const blocker = path.join(dir, 'eine-datei.txt');
      fs.writeFileSync(blocker, 'kein Ordner');
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 12);
        // [folder, toast, files expected there]
        for (const [folder, toast, files] of [
                 [
                   path.join(dir, 'neu', 'teile'),
                   '12 von 12 Seiten extrahiert', 12
                 ],
                 [
                   path.join(blocker, 'teile'),
                   'Aufteilen fehlgeschlagen (0 von 12 Seiten geschrieben): ' +
                       'Not a directory (os error 20)',
                   0
                 ],
        ]) {
          await splitEachInto(s, folder);
          await s.waitToast(toast, 20000);
          const t = await s.toast();
          assert.match(t.cls, files === 12 ? /toast-success/ : /toast-error/);
          assert.equal(
              fs.existsSync(folder) ? fs.readdirSync(folder).length : 0, files);
        }
        await screenshot(s.page, 'split-failure-800x600');
      }, SMALL);
    });

test('a merge of large files shows which file it copies', async () => {
  const files = ['a', 'b', 'c'].map(
      (n) => writeManual(path.join(dir, `handbuch-${n}.pdf`), 400));
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    // What the dialog showed, and what the backend reported.
    await page.evaluate(() => {
      window.__steps = [];
      window.__events = [];
      new MutationObserver(() => {
        const t = document.getElementById('work-progress-step').textContent;
        if (t && window.__steps.at(-1) !== t) window.__steps.push(t);
      }).observe(document.getElementById('work-progress-modal'),
                 {subtree: true, childList: true, characterData: true});
      window.folvane.listen('merge-progress', (p) => window.__events.push(p));
    });
    await s.press('btn-merge');
    await page.evaluate((paths) => openMergeWithPaths(paths), files);
    await page.click('#merge-execute');
    await s.waitToast('3 Dateien verarbeitet', 60000);
    await page.waitForFunction(
        () => window.__events.some((e) => e.written === 1));
    const events = await page.evaluate(() => window.__events);
    assert.deepEqual(events.slice(0, 4), [
      {file: 1, files: 3, name: 'handbuch-a.pdf'},
      {file: 2, files: 3, name: 'handbuch-b.pdf'},
      {file: 3, files: 3, name: 'handbuch-c.pdf'},
      {file: 4, files: 3, name: null},
    ]);
    // Then the writing, as a share that rises to the whole.
    const written = events.slice(4);
    assert.ok(written.length >= 2, JSON.stringify(written));
    for (const [i, e] of written.entries()) {
      assert.deepEqual(
          Object.keys(e), ['file', 'files', 'name', 'written']);
      assert.equal(e.file, 4);
      if (i > 0) assert.ok(e.written >= written[i - 1].written);
    }
    assert.equal(written.at(-1).written, 1);
    const steps = await page.evaluate(() => window.__steps);
    assert.equal(steps[0], 'Dateien werden gelesen…');
    for (const t of steps.slice(1))
      assert.match(
          t,
          /^(Datei [123] von 3: handbuch-[abc]\.pdf|Ergebnis wird geschrieben…( \d+ %)?)$/);
    assert.equal(await page.isHidden('#work-progress-modal'), true);
    assert.equal(await page.evaluate(() => folvaneTest.pageCount), 1200);
  }, SMALL);
});

test(
    '"Abbrechen" stops a merge: the document open before stays, nothing is written',
    async () => {
      const files = ['x', 'y'].map(
          (n) => writeManual(path.join(dir, `gross-${n}.pdf`), 300));
      const start = writePdf(path.join(dir, 'vorher.pdf'), {pages: 3, label: 'V'});
      await withSession(async (s) => {
        const {page} = s;
        await s.goto();
        await s.open(start, 3);
        const before = fs.readdirSync(dir).sort();
        // The merge request is held in the browser while "Abbrechen" is
        // pressed, so the cancel reaches the backend first, whatever the
        // machine's speed; the backend stops the merge at its first step.
        const gate = await holdCommands(page);
        const held = gate.hold('merge_documents_with_pages');
        await s.press('btn-merge');
        await page.evaluate((paths) => openMergeWithPaths(paths), files);
        await page.evaluate(() => { $('merge-bookmarks').checked = true; });
        await page.click('#merge-execute');
        await held.waitSeen();
        await page.waitForSelector('#work-progress-modal:not(.hidden)');
        assert.equal(await page.isVisible('#work-progress-cancel'), true);
        await screenshot(page, 'merge-cancel-800x600');
        await page.click('#work-progress-cancel');
        await page.waitForFunction(
            () => document.getElementById('work-progress-cancel').textContent ===
                'Wird abgebrochen…');
        await s.waitCalls('cancel_task', 1);
        held.release();
        await s.waitToast('Zusammenführen abgebrochen');
        await page.waitForSelector('#work-progress-modal', {state: 'hidden'});
        const merge = s.calls.find(
            (c) => c.command === 'merge_documents_with_pages');
        const cancel = s.calls.find((c) => c.command === 'cancel_task');
        assert.equal(cancel.args.taskId, merge.args.taskId);
        assert.equal(await page.evaluate(() => folvaneTest.pageCount), 3);
        assert.equal(
            await page.evaluate(() => folvaneTest.activeTab.path), start);
        assert.equal(await page.evaluate(() => folvaneTest.modified), false);
        assert.deepEqual(fs.readdirSync(dir).sort(), before);
      }, SMALL);
    });
