// A document of 2,000 pages as users have them (a manual): the page asks for
// what the user sees first, thumbnails only for the side bar's screen, and a
// jump renders its destination before anything else.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';

import {realManuals, writeManual} from './lib/fixtures.mjs';
import {screenshot, tempDir, withSession} from './lib/harness.mjs';

const PAGES = 2000;
const BIG = 20000;
const THUMB = 120;

const imageShown = (page, index, timeout = 30000) => page.waitForFunction(
    (i) => {
      const img = document.querySelector(
          `#page-container img.rendered-page[data-page-index="${i}"]`);
      return img !== null && img.complete && img.naturalWidth > 0;
    },
    index, {timeout});

test(
    '2,000 pages: the visible page first, a screenful of thumbnails, jumps that render their destination first',
    async () => {
      const file = writeManual(
          path.join(tempDir(), 'handbuch.pdf'), PAGES, {objectStreams: true});
      await withSession(async (s) => {
        const {page, calls} = s;
        await s.goto();
        await s.open(file, PAGES);
        await imageShown(page, 0);
        await s.idle();
        // The side bar's first screen has its images: the thumbnails asked
        // for with them have been asked for.
        await page.waitForFunction(() => {
          const panel = document.getElementById('sidebar-panel-thumbnails');
          const view = panel.getBoundingClientRect();
          const shown = [...panel.querySelectorAll('.thumbnail-wrapper')].filter(
              (t) => {
                const r = t.getBoundingClientRect();
                return r.bottom > view.top && r.top < view.bottom;
              });
          return shown.length > 0 &&
              shown.every((t) => {
                const img = t.querySelector('.thumbnail-img');
                return img.getAttribute('src') && img.complete;
              });
        }, null, {timeout: 60000});

        const renders = (from = 0) =>
            calls.slice(from).filter((c) => c.command === 'render_page');
        const pageRenders = (from) =>
            renders(from).filter((c) => c.args.width !== THUMB);
        const thumbs = (from) =>
            renders(from).filter((c) => c.args.width === THUMB);

        // How many thumbnails the side bar shows at once.
        const screenful = await page.evaluate(() => {
          const panel = document.getElementById('sidebar-panel-thumbnails');
          const t = panel.querySelector('.thumbnail-wrapper');
          const step =
              t.offsetHeight + parseFloat(getComputedStyle(t).marginBottom);
          return Math.ceil(panel.clientHeight / step) + 1;
        });
        assert.ok(screenful >= 2 && screenful < 10, String(screenful));

        // The visible page's render goes out before any thumbnail beyond the
        // first screen, and no more than a screenful of thumbnails is asked
        // for before the side bar is scrolled.
        const firstPage = calls.findIndex(
            (c) => c.command === 'render_page' && c.args.width !== THUMB);
        assert.equal(calls[firstPage].args.pageIndex, 0);
        const asked = new Set(thumbs().map((c) => c.args.pageIndex));
        assert.ok(
            asked.size <= screenful,
            `${asked.size} thumbnails for a screen of ${screenful}: ${
                [...asked].slice(0, 20)}…`);
        const beyond = calls.findIndex(
            (c) => c.command === 'render_page' && c.args.width === THUMB &&
                c.args.pageIndex >= screenful);
        assert.ok(beyond === -1 || beyond > firstPage);
        // Layout, tab and title are there for all pages.
        assert.equal(await page.title(), `Folvane – Seite 1/${PAGES}`);
        await page.waitForFunction(
            (n) => document.querySelectorAll('.page-wrapper').length === n,
            PAGES);
        assert.ok(
            (await page.locator('.thumbnail-wrapper').count()) <= screenful + 2,
            'the side bar holds only the entries near its view');

        // Scrolling the side bar quickly past a thousand entries asks only
        // for what is still in view when its turn comes; the last screen gets
        // all its images.
        let mark = calls.length;
        await page.evaluate(async () => {
          const panel = document.getElementById('sidebar-panel-thumbnails');
          const step = panel.scrollHeight / 2 / 40;
          for (let k = 1; k <= 40; k++) {
            panel.scrollTop = k * step;
            await new Promise((r) => requestAnimationFrame(r));
          }
        });
        await page.waitForFunction(
            () => [...document.querySelectorAll('.thumbnail-img')].every(
                (i) => i.complete && i.naturalWidth === 120));
        const passed = thumbs(mark).map((c) => c.args.pageIndex);
        assert.ok(
            passed.length < 200, `${passed.length} thumbnails for one scroll`);
        const shown = await page.evaluate(
            () => [...document.querySelectorAll('.thumbnail-wrapper')].map(
                (t) => Number(t.dataset.pageIndex)));
        assert.ok(Math.min(...shown) > 900, JSON.stringify(shown));
        assert.deepEqual(
            shown, [...shown].sort((a, b) => a - b), 'entries in page order');
        await screenshot(page, 'large-document-sidebar-scrolled');
        assert.equal(new Set(passed).size, passed.length, 'none asked twice');

        // End: the last page is rendered first, no page on the way at all.
        mark = calls.length;
        await page.keyboard.press('End');
        await imageShown(page, PAGES - 1);
        await s.idle();
        let after = pageRenders(mark).map((c) => c.args.pageIndex);
        assert.equal(after[0], PAGES - 1, JSON.stringify(after));
        assert.ok(after.every((i) => i >= PAGES - 3), JSON.stringify(after));
        assert.equal(await page.title(), `Folvane – Seite ${PAGES}/${PAGES}`);

        // A jump into the middle (as from a bookmark or a search hit), then
        // Home: each destination is the first page rendered (the first page
        // may still have its image: then nothing is rendered at all).
        for (const [go, target] of [
                 [() => page.evaluate(() => folvaneTest.goToPage(1234)), 1233],
                 [() => page.keyboard.press('Home'), 0],
        ]) {
          mark = calls.length;
          await go();
          await imageShown(page, target);
          await s.idle();
          after = pageRenders(mark).map((c) => c.args.pageIndex);
          if (target !== 0 || after.length > 0)
            assert.equal(after[0], target, JSON.stringify(after));
          assert.ok(
              after.every((i) => Math.abs(i - target) <= 2),
              JSON.stringify(after));
        }
      });
    });

test(
    'End right after opening reaches the last page while the text is still being read',
    async () => {
      // Large enough that reading its text takes far longer than showing
      // one page.
      const file = writeManual(
          path.join(tempDir(), 'handbuch-end.pdf'), BIG, {objectStreams: true});
      await withSession(async (s) => {
        const {page, calls} = s;
        await s.goto();
        await s.open(file, BIG);
        // The text for searching has begun to be read in the background.
        await page.waitForFunction(
            () => document.querySelectorAll('.page-wrapper').length > 0);
        const deadline = Date.now() + 30000;
        while (!calls.some((c) => c.command === 'prefetch_text')) {
          assert.ok(Date.now() < deadline, 'no prefetch_text sent');
          await new Promise((r) => setTimeout(r, 10));
        }
        await page.keyboard.press('End');
        await imageShown(page, BIG - 1, 120000);
        const last = calls.find(
            (c) => c.command === 'render_page' &&
                c.args.pageIndex === BIG - 1 && c.args.width !== THUMB);
        assert.ok(last && last.done !== null);
        // The last page did not wait for the whole text: reading was still
        // going on when its image came (a run unanswered then, or sent
        // later).
        assert.ok(
            calls.some(
                (c) => c.command === 'prefetch_text' &&
                    (c.done === null || c.done >= last.done)),
            JSON.stringify(calls.filter((c) => c.command === 'prefetch_text')
                               .map((c) => c.args)));
        assert.equal(await page.title(), `Folvane – Seite ${BIG}/${BIG}`);
      });
    });

test('End on 20,000 pages of real manuals shows the last page', async () => {
  // Manuals as typesetting systems write them, joined as qpdf joins files:
  // one flat page tree of 20,000 kids, resources shared within each manual.
  const file = realManuals(BIG);
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    // Generous limits: this is about landing, not about time.
    await s.open(file, BIG, 120000);
    await imageShown(page, 0, 120000);
    await page.keyboard.press('End');
    await imageShown(page, BIG - 1, 120000);
    await page.waitForFunction(
        (n) => document.title === `Folvane – Seite ${n}/${n}`, BIG,
        {timeout: 30000});
    await screenshot(page, 'large-document-real-manuals-end');
  });
});
