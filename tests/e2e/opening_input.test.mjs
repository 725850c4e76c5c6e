// What the user does while a document is being opened or a command still
// works is kept or plainly refused: a navigation made before the layout
// exists is carried out once it does, an edit clicked during a tab switch
// never lands on the document being replaced, and a long command shows
// that it works. Replies are held back in the browser to make the moments
// that a slow machine or a large file makes happen by chance certain.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';

import {rotationsOf, writeManual, writePdf} from './lib/fixtures.mjs';
import {holdCommands} from './lib/hold.mjs';
import {screenshot, tempDir, waitForDocument, withSession} from './lib/harness.mjs';

const dir = tempDir();
const SMALL = {viewport: {width: 800, height: 600}};

const imageShown = (page, index) => page.waitForFunction(
    (i) => {
      const img = document.querySelector(
          `#page-container img.rendered-page[data-page-index="${i}"]`);
      return img !== null && img.complete && img.naturalWidth > 0;
    },
    index, {timeout: 30000});

// The page the viewer shows in its middle, by its own geometry.
const pageInView = (page) => page.evaluate(() => {
  const v = document.getElementById('viewer').getBoundingClientRect();
  const mid = v.top + v.height / 2;
  const w = [...document.querySelectorAll('#page-container .page-wrapper')]
                .find((el) => {
                  const r = el.getBoundingClientRect();
                  return r.top <= mid && r.bottom >= mid;
                });
  return w ? Number(w.dataset.page) : null;
});

test(
    'a navigation made while a 2,000-page document opens is carried out once its layout stands',
    async () => {
      const PAGES = 2000;
      const file = writeManual(
          path.join(dir, 'handbuch.pdf'), PAGES, {objectStreams: true});
      await withSession(async (s) => {
        const {page} = s;
        await s.goto();
        const gate = await holdCommands(page);
        // [what the user does as soon as the first page shows, the page
        // that must end up shown]
        for (const [name, act, target] of [
                 ['End', () => page.keyboard.press('End'), PAGES],
                 ['PageDown', () => page.keyboard.press('PageDown'), 2],
                 [
                   'a bookmark or search hit',
                   () => page.evaluate(() => folvaneTest.goToPage(1234)), 1234
                 ],
                 [
                   'a scroll within the first page',
                   () => page.evaluate(
                       () => document.getElementById('viewer').scrollBy(0, 150)),
                   1
                 ],
        ]) {
          const dims = gate.hold('get_all_page_dimensions');
          await s.emit('open-file', file);
          await page.waitForSelector(
              '#page-container .page-preview img.rendered-page');
          await dims.waitSeen();
          await act();
          assert.equal(
              await page.textContent('#page-info'), `${target} / ${PAGES}`,
              name);
          dims.release();
          await waitForDocument(page, file, PAGES);
          // The opening has ended (its layout and its own start at the top
          // are behind it) and the pages in view are drawn.
          await page.waitForFunction(() => !folvaneTest.opening);
          await imageShown(page, target - 1);
          await s.idle();
          await page.waitForFunction(
              (t) => document.title === t, `Folvane – Seite ${target}/${PAGES}`)
              .catch(async () => assert.fail(`${name}: ${await page.title()}`));
          assert.equal(await pageInView(page), target, name);
          assert.equal(
              await page.evaluate(() => folvaneTest.currentPage), target, name);
          if (target === PAGES)
            await screenshot(page, 'opening-end-pressed-800x600');
          if (target === 1)
            assert.equal(
                await page.evaluate(
                    () => document.getElementById('viewer').scrollTop),
                150, name);
        }
        // Without a navigation an opening starts at the top of page 1, even
        // when the previous document was shown at its end.
        await page.keyboard.press('End');
        await imageShown(page, PAGES - 1);
        await s.emit('open-file', file);
        await page.waitForFunction(() => !folvaneTest.opening);
        await waitForDocument(page, file, PAGES);
        await imageShown(page, 0);
        assert.equal(await page.evaluate(() => folvaneTest.currentPage), 1);
        assert.equal(
            await page.evaluate(() => document.getElementById('viewer').scrollTop),
            0);
      }, SMALL);
    });

test(
    'an edit clicked during a tab switch is refused, and one still under way is answered before the switch asks',
    async () => {
      const a = writePdf(path.join(dir, 'eins.pdf'), {pages: 3, label: 'A '});
      const b = writePdf(path.join(dir, 'zwei.pdf'), {pages: 2, label: 'B '});
      await withSession(async (s) => {
        const {page} = s;
        await s.goto();
        await s.open(a, 3);
        await s.open(b, 2);
        const gate = await holdCommands(page);
        const tabOf = (name) => page.locator('.tab', {hasText: name});

        // The switch to A is under way (its open not answered): rotating by
        // button, key or shortcut reaches no document.
        const open = gate.hold('open_document');
        await tabOf('eins.pdf').click();
        await open.waitSeen();
        assert.equal(
            await page.evaluate(() => $('btn-rotate-right').disabled), true);
        await s.press('btn-rotate-right');
        await page.keyboard.press('r');
        const refused = await page.evaluate(
            () => invoke('rotate_page', {pageIndex: 0, degrees: 90})
                      .then(() => 'sent', (e) => String(e)));
        assert.match(refused, /wird gerade geöffnet/);
        await screenshot(page, 'tab-switch-edit-refused-800x600');
        open.release();
        await waitForDocument(page, a, 3);
        assert.equal(s.count('rotate_page'), 0);
        assert.equal(await page.evaluate(() => folvaneTest.modified), false);
        assert.equal(
            await page.evaluate(() => $('btn-rotate-right').disabled), false);

        // An edit sent before the switch is answered first: it lands on A, the
        // document shown, and the switch then asks about the unsaved change.
        const rotate = gate.hold('rotate_page');
        await s.press('btn-rotate-right');
        await rotate.waitSeen();
        await tabOf('zwei.pdf').click();
        rotate.release();
        await page.waitForSelector('#confirm-modal:not(.hidden)');
        await page.click('#confirm-modal .confirm-cancel-btn');
        await page.waitForSelector('#confirm-modal', {state: 'hidden'});
        // The switch waited for the edit and then for the answer: B was
        // never opened again.
        assert.equal(s.count('open_document'), 3, 'the switch waits');
        const tab = await page.evaluate(() => folvaneTest.activeTab.path);
        assert.equal(tab, a);
        assert.equal(await page.evaluate(() => folvaneTest.modified), true);
        await s.dialogs([{kind: 'save', answer: path.join(dir, 'eins-gedreht.pdf')}]);
        await s.press('btn-save');
        await s.waitToast('Gespeichert: eins-gedreht.pdf');
        assert.deepEqual(
            rotationsOf(path.join(dir, 'eins-gedreht.pdf')), [90, 0, 0]);
        assert.deepEqual(rotationsOf(b), [0, 0]);
      }, SMALL);
    });

test('a command that takes long shows the busy state and holds other edits back', async () => {
  const a = writePdf(path.join(dir, 'lang.pdf'), {pages: 4});
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    await s.open(a, 4);
    const gate = await holdCommands(page);
    const rotate = gate.hold('rotate_page');
    await s.press('btn-rotate-right');
    await page.waitForSelector('#busy-indicator:not(.hidden)');
    const controls = await page.evaluate(
        () => ['btn-rotate-left', 'btn-delete-page', 'btn-split', 'btn-next',
               'btn-zoom-in']
                  .map((id) => [id, $(id).disabled]));
    assert.deepEqual(controls, [
      ['btn-rotate-left', true], ['btn-delete-page', true], ['btn-split', true],
      ['btn-next', false], ['btn-zoom-in', false]
    ]);
    // A second edit from a path without a button (Strg+D) waits for the
    // first one instead of running beside it: it has begun (its note is
    // shown), and a request the page sends after it arrives while the
    // duplicate is not asked for.
    await page.keyboard.press('Control+d');
    await s.waitToast('Dupliziere Seite 1…');
    await page.evaluate(() => invoke('get_version'));
    assert.equal(s.count('duplicate_page'), 0);
    await screenshot(page, 'busy-state-800x600');
    rotate.release();
    await s.waitToast('Seite 1 dupliziert');
    assert.equal(await page.isHidden('#busy-indicator'), true);
    const order = s.calls.map((c) => c.command)
                      .filter((c) => c === 'rotate_page' || c === 'duplicate_page');
    assert.deepEqual(order, ['rotate_page', 'duplicate_page']);
    assert.equal(await page.evaluate(() => $('btn-rotate-left').disabled), false);
  }, SMALL);
});

test(
    'End or PageDown pressed before the opened document answers is carried out on it; an edit key then says why it is refused',
    async () => {
      const PAGES = 40;
      const file = writePdf(path.join(dir, 'vierzig.pdf'), {pages: PAGES});
      await withSession(async (s) => {
        const {page} = s;
        await s.goto();
        const gate = await holdCommands(page);
        // [keys pressed while "Lade Dokument…" shows, the page to end on]
        for (const [keys, target] of [
                 [['End'], PAGES], [['PageDown'], 2],
                 [['PageDown', 'PageDown', 'PageUp'], 2],
                 [['End', 'Home'], 1]]) {
          const open = gate.hold('open_document');
          await s.emit('open-file', file);
          await open.waitSeen();
          for (const key of keys) await page.keyboard.press(key);
          open.release();
          await waitForDocument(page, file, PAGES);
          await imageShown(page, target - 1);
          await page.waitForFunction(
              (t) => folvaneTest.currentPage === t &&
                  !folvaneTest.opening,
              target, {timeout: 20000});
          await s.idle();
          assert.equal(await pageInView(page), target, keys.join('+'));
        }
        // An edit key during the opening is refused with the reason.
        const open = gate.hold('open_document');
        await s.emit('open-file', file);
        await open.waitSeen();
        await page.keyboard.press('r');
        await s.waitToast(
            'Das Dokument wird gerade geöffnet – bitte warten, bis es angezeigt wird.');
        open.release();
        await waitForDocument(page, file, PAGES);
        assert.equal(s.count('rotate_page'), 0);
      }, SMALL);
    });
