// What a user meets first: save as keeps the original, printing keeps to its
// document, Enter never throws changes away, and every toolbar control stays
// reachable from the smallest window up.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {rotationsOf, writePdf} from './lib/fixtures.mjs';
import {screenshot, tempDir, waitForDocument, withSession} from './lib/harness.mjs';

const dir = tempDir();
const doc = (name, pages, label) =>
    writePdf(path.join(dir, name), {pages, label});

test('save as, then edit and Strg+S: the copy changes, the original does not', async () => {
  const original = doc('original.pdf', 3);
  const copy = path.join(dir, 'kopie.pdf');
  await withSession(async (s) => {
    await s.goto();
    await s.open(original, 3);
    await s.dialogs([{kind: 'save', answer: copy}]);
    await s.page.keyboard.press('Control+Shift+S');
    await s.waitToast('Gespeichert: kopie.pdf');
    assert.equal(await s.page.textContent('.tab.active .tab-label'), 'kopie.pdf');

    await s.press('btn-rotate-right');
    await s.waitToast('Seite nach rechts gedreht');
    await s.page.keyboard.press('Control+s');
    await s.waitToast('Gespeichert');
    assert.deepEqual(rotationsOf(copy), [90, 0, 0]);
    assert.deepEqual(rotationsOf(original), [0, 0, 0]);
    const saves = s.calls.filter((c) => c.command === 'save_document');
    assert.equal(saves.at(-1).args.path, copy);
    // The recent files list the copy first.
    assert.equal(
        await s.page.evaluate(() => JSON.parse(localStorage.getItem('recentFiles'))[0]),
        copy);
  });
});

test('Enter in the unsaved-changes dialog keeps the document', async () => {
  const a = doc('eins.pdf', 2);
  const b = doc('zwei.pdf', 4);
  await withSession(async (s) => {
    await s.goto();
    await s.open(a, 2);
    await s.press('btn-rotate-right');
    await s.waitToast('Seite nach rechts gedreht');
    await s.emit('open-file', b);
    await s.page.waitForSelector('#confirm-modal:not(.hidden)');
    assert.equal(
        await s.page.evaluate(() => document.activeElement.classList.contains('confirm-cancel-btn')),
        true, 'the safe button has the focus');
    await s.page.keyboard.press('Enter');
    await s.page.waitForSelector('#confirm-modal', {state: 'hidden'});
    await waitForDocument(s.page, a, 2);
    assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);
    assert.equal(s.count('open_document'), 1);
  });
});

test('a print job prints its own document, shows progress and allows one job at a time', async () => {
  const first = doc('druck-a.pdf', 24, 'A');
  const second = doc('druck-b.pdf', 3, 'B');
  await withSession(async (s) => {
    await s.goto();
    await s.open(first, 24);
    // Print renders wait at a gate until the test opens it, so the job is
    // surely still running when the user opens another document.
    let release;
    const gate = new Promise((r) => { release = r; });
    await s.page.route('**/__invoke', async (route) => {
      const body = JSON.parse(route.request().postData() || '{}');
      if (body.command === 'render_page' && body.args.width >= 2000) await gate;
      await route.continue();
    });
    await s.page.evaluate(() => {
      executePrint([...Array(24).keys()]);
    });
    await s.page.waitForSelector('#print-progress:not(.hidden)');
    assert.match(await s.page.textContent('#print-progress-text'),
                 /^Seite \d+ von 24 wird vorbereitet$/);
    // A second job and page operations are refused while it runs.
    await s.page.evaluate(() => {
      executePrint([0]);
    });
    await s.waitToast('Es läuft bereits ein Druckauftrag');
    const deletes = s.count('delete_page');
    await s.page.evaluate(() => undoRedo('undo'));
    assert.equal(s.count('undo'), 0);
    assert.equal(s.count('delete_page'), deletes);

    const rendersBefore = s.calls.filter(
        (c) => c.command === 'render_page' && c.args.width >= 2000).length;
    await s.emit('open-file', second);
    await waitForDocument(s.page, second, 3);
    release();
    await s.waitToast('Drucken abgebrochen: Das Dokument wurde gewechselt oder geschlossen.');
    await s.page.waitForSelector('#print-progress', {state: 'hidden'});
    // No print render went out after the other document was opened (at most
    // the batch in flight finished), and no print frame appeared.
    const opened = s.calls.find((c) => c.command === 'open_document' && c.args.path === second);
    const late = s.calls.filter(
        (c) => c.command === 'render_page' && c.args.width >= 2000 && c.t > opened.t);
    assert.equal(late.length, 0, 'no print render for the new document');
    assert.ok(rendersBefore < 24);
    assert.equal(await s.page.evaluate(() => document.querySelectorAll('iframe').length), 0);

    // Cancelling a job stops it.
    await s.page.evaluate(() => { executePrint([0, 1, 2]); });
    await s.page.click('#print-progress-cancel');
    await s.waitToast('Drucken abgebrochen');
    assert.equal(await s.page.evaluate(() => folvaneTest.printing), false);
  });
});

for (const [width, height] of [[800, 600], [1024, 768], [1280, 800]]) {
  test(`every toolbar control is reachable on one line at ${width} px`, async () => {
    const file = doc(`breit-${width}.pdf`, 1151 > 200 ? 200 : 1151);
    await withSession(async (s) => {
      await s.goto();
      await s.open(file, 200);
      const problems = await s.page.evaluate(() => {
        const bar = document.getElementById('main-toolbar');
        const out = [];
        const barRect = bar.getBoundingClientRect();
        if (barRect.right > window.innerWidth + 0.5) out.push('toolbar wider than the window');
        const controls = bar.querySelectorAll(
            '.menu-title, .toolbar-quick button, .toolbar-quick .page-info, .toolbar-quick .zoom-level, #toolbar-overflow-btn');
        for (const el of controls) {
          const style = getComputedStyle(el);
          if (style.display === 'none' || style.visibility === 'hidden') continue;
          const r = el.getBoundingClientRect();
          if (r.width === 0) continue;
          const name = el.id || el.textContent.trim() || el.className;
          if (r.left < -0.5 || r.right > window.innerWidth + 0.5 || r.top < -0.5 ||
              r.bottom > barRect.bottom + 0.5)
            out.push(`${name} outside the viewport`);
          const lineHeight = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.4;
          if (r.height > lineHeight * 1.8 + 12) out.push(`${name} wraps (${r.height}px)`);
        }
        return out;
      });
      await screenshot(s.page, `toolbar-${width}`);
      assert.deepEqual(problems, []);
    }, {viewport: {width, height}});
  });
}

test('the side bar follows the current page, dropped files name the one that failed, key names agree', async () => {
  const long = doc('lang.pdf', 60);
  const ok = doc('gut.pdf', 2);
  const broken = path.join(dir, 'kaputt.pdf');
  fs.writeFileSync(broken, '%PDF-1.4\nnichts davon stimmt\n');
  await withSession(async (s) => {
    await s.goto();
    await s.open(long, 60);
    await s.page.keyboard.press('End');
    await s.page.waitForFunction(() => folvaneTest.currentPage === 60);
    await s.page.waitForFunction(() => {
      const panel = document.getElementById('sidebar-panel-thumbnails');
      const cur = document.querySelector('.thumbnail-wrapper.active');
      if (!cur) return false;
      const a = panel.getBoundingClientRect(), b = cur.getBoundingClientRect();
      return b.top >= a.top - 1 && b.bottom <= a.bottom + 1;
    });

    await s.drop([ok, broken]);
    // Both show: what opened and what did not, with the German reason only.
    await s.waitToast(
        'PDF geladen: gut.pdf – nicht geöffnet: kaputt.pdf (Ungültiges PDF-Format: Dateiformat beschädigt)');

    // Tooltips and menus name keys alike.
    const titles = await s.page.evaluate(() => [...document.querySelectorAll('[title]')].map((e) => e.title));
    assert.ok(titles.every((t) => !/Shift/.test(t)));
    const menuKeys = await s.page.evaluate(() => folvaneTest.menuShortcuts);
    assert.ok(menuKeys.includes('Strg+Umschalt+S'));
    assert.ok(menuKeys.every((k) => !/Shift/.test(k)));
  });
});
