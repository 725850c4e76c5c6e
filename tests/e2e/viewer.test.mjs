// The viewer: lazy rendering with a bounded page cache, zoom steps and
// limits, the current page in the title, view modes and links.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';

import {pageTexts, writePdf} from './lib/fixtures.mjs';
import {screenshot, tempDir, withSession} from './lib/harness.mjs';

const dir = tempDir();

const imageCount = (page) =>
    page.locator('#page-container img.rendered-page').count();

test(
    'a 60-page document scrolled end to end keeps at most 50 page images; the title follows',
    async () => {
      const file = writePdf(path.join(dir, 'sechzig.pdf'), {pages: 60});
      await withSession(async (s) => {
        await s.goto();
        await screenshot(s.page, 'welcome');
        await s.open(file, 60);
        await s.idle();
        await screenshot(s.page, 'document-open');
        assert.equal(await s.page.title(), 'Folvane – Seite 1/60');
        assert.equal(await s.page.locator('.page-wrapper').count(), 60);

        // Placeholders of the right size for every page at once.
        const sizes = await s.page.evaluate(
            () => [...document.querySelectorAll('.page-wrapper')].map(
                (w) => [w.style.width, w.style.minHeight]));
        assert.ok(
            sizes.every(([w, h]) => w === '800px' && h === '1131px'),
            JSON.stringify(sizes.slice(0, 3)));

        let most = 0;
        const total = await s.page.evaluate(
            () => document.getElementById('viewer').scrollHeight);
        for (let y = 0; y <= total; y += 700) {
          await s.page.evaluate((top) => {
            document.getElementById('viewer').scrollTop = top;
          }, y);
          await s.idle();
          most = Math.max(most, await imageCount(s.page));
        }
        assert.ok(most <= 50, `at most 50 images, saw ${most}`);
        const st = await s.page.evaluate(() => ({
                                           lru: folvaneTest.cachedPageImages,
                                           rendered: folvaneTest.renderedPages.size,
                                           last: folvaneTest.renderedPages.has(59),
                                           first: folvaneTest.renderedPages.has(0),
                                           current: folvaneTest.currentPage,
                                         }));
        assert.ok(st.lru <= 50 && st.rendered <= 50, JSON.stringify(st));
        assert.ok(st.last, 'the last page is rendered');
        assert.ok(!st.first, 'the first page was evicted');
        assert.equal(st.current, 60);
        assert.equal(await s.page.title(), 'Folvane – Seite 60/60');
        assert.equal(await s.page.textContent('#page-info'), '60 / 60');

        // Scrolling back shows the evicted first page again.
        await s.page.keyboard.press('Home');
        await s.page.waitForFunction(
            () => document.title === 'Folvane – Seite 1/60');
        // The first page's wrapper (below the container's 20 px padding) at the
        // top.
        await s.page.waitForFunction(
            () => document.getElementById('viewer').scrollTop === 20);
        await s.idle();
        assert.ok(await s.page.evaluate(() => folvaneTest.renderedPages.has(0)));

        // Scrolling to the middle of page 3 makes it the current page.
        await s.page.evaluate(() => {
          const v = document.getElementById('viewer');
          const w = document.querySelector('.page-wrapper[data-page="3"]');
          v.scrollTop = w.offsetTop + w.offsetHeight / 2 - v.clientHeight / 2;
        });
        await s.page.waitForFunction(
            () => document.title === 'Folvane – Seite 3/60');
        assert.equal(
            await s.page.evaluate(
                () => document.querySelector('.thumbnail-wrapper.active')
                          .dataset.page),
            '3');
      });
    });

test(
    'zoom steps and limits, wheel zoom and only images of the last zoom',
    async () => {
      const file = writePdf(path.join(dir, 'zoom.pdf'), {pages: 4});
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 4);
        await s.idle();
        const zoom = () => s.page.evaluate(() => folvaneTest.zoom);
        const label = () => s.page.textContent('#zoom-level');

        for (const expected of [125, 150, 200, 300, 400, 400]) {
          await s.page.click('#btn-zoom-in');
          assert.equal(await zoom(), expected);
        }
        assert.equal(await label(), '400%');
        // The wheel goes beyond the last step, up to 500.
        await s.page.mouse.move(640, 400);
        await s.page.keyboard.down('Control');
        for (let i = 0; i < 25; i++) await s.page.mouse.wheel(0, -100);
        await s.page.keyboard.up('Control');
        await s.page.waitForFunction(() => folvaneTest.zoom === 500);

        await s.page.evaluate(() => folvaneTest.setZoom(100));
        await s.page.keyboard.down('Control');
        await s.page.mouse.wheel(0, -100);
        await s.page.keyboard.up('Control');
        await s.page.waitForFunction(() => folvaneTest.zoom === 105);
        await s.page.click('#btn-zoom-in');
        assert.equal(await zoom(), 125);
        await s.page.evaluate(() => folvaneTest.setZoom(105));
        await s.page.click('#btn-zoom-out');
        assert.equal(await zoom(), 100);

        for (const expected of [75, 50, 25, 25]) {
          await s.page.click('#btn-zoom-out');
          assert.equal(await zoom(), expected);
        }
        // Limits of any zoom: 10 to 500, whole percent.
        assert.equal(
            await s.page.evaluate(() => {
              folvaneTest.setZoom(3);
              return folvaneTest.zoom;
            }),
            10);
        assert.equal(
            await s.page.evaluate(() => {
              folvaneTest.setZoom(812.6);
              return folvaneTest.zoom;
            }),
            500);
        assert.equal(
            await s.page.evaluate(() => {
              folvaneTest.setZoom(133.4);
              return folvaneTest.zoom;
            }),
            133);

        // Fit width: the page fills the viewer less its margins; fit page: the
        // whole current page fits in height as well.
        const fit = async (keys) => {
          await page.keyboard.press(keys);
          return page.evaluate(() => {
            const v = document.getElementById('viewer');
            const w = document.querySelector('.page-wrapper');
            return {
              zoom: folvaneTest.zoom,
              free: v.clientWidth - 40 - (v.offsetWidth - v.clientWidth) -
                  w.offsetWidth,
              height: w.offsetHeight,
              viewerHeight: v.clientHeight,
            };
          });
        };
        const page = s.page;
        const width = await fit('Control+Shift+W');
        assert.ok(width.free >= -1 && width.free < 8, JSON.stringify(width));
        const whole = await fit('Control+Shift+G');
        assert.ok(whole.zoom < width.zoom, JSON.stringify(whole));
        assert.ok(
            whole.height <= whole.viewerHeight - 40 + 1, JSON.stringify(whole));

        // Forty quick wheel zooms: every image shown belongs to the last zoom.
        await s.page.evaluate(() => folvaneTest.setZoom(100));
        await s.page.keyboard.down('Control');
        for (let i = 0; i < 40; i++)
          await s.page.mouse.wheel(0, i % 3 === 0 ? 100 : -100);
        await s.page.keyboard.up('Control');
        await s.idle();
        const check = await s.page.evaluate(
            () => ({
              want: Math.round((folvaneTest.baseWidth * folvaneTest.zoom) / 100),
              widths: [...document.querySelectorAll('img.rendered-page')].map(
                  (i) => i.naturalWidth),
              wrapper: document.querySelector('.page-wrapper').style.width,
            }));
        assert.ok(check.widths.length > 0);
        assert.ok(
            check.widths.every((w) => w === check.want), JSON.stringify(check));
        assert.equal(check.wrapper, check.want + 'px');
      });
    });

test(
    'view modes: double shrinks the wrappers, single shows the current page only',
    async () => {
      const file = writePdf(path.join(dir, 'modes.pdf'), {pages: 6});
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 6);
        await s.idle();
        await s.page.evaluate(
            () => document.getElementById('btn-view-double').click());
        await s.idle();
        const dbl = await s.page.evaluate(
            () => ({
              cls: document.getElementById('page-container').className,
              width: document.querySelector('.page-wrapper').style.width,
              natural: document.querySelector('img.rendered-page').naturalWidth,
              marked: ['single', 'continuous', 'double'].filter(
                  (m) => document.getElementById('btn-view-' + m)
                             .classList.contains('active')),
            }));
        assert.deepEqual(dbl, {
          cls: 'view-double',
          width: '384px',
          natural: 800,
          marked: ['double']
        });
        // Two pages side by side, 16 px apart.
        const row = await s.page.evaluate(() => {
          const [a, b] = [...document.querySelectorAll('.page-wrapper')].map(
              (w) => w.getBoundingClientRect());
          return {sameRow: a.top === b.top, gap: b.left - a.right};
        });
        assert.deepEqual(row, {sameRow: true, gap: 16});

        await s.page.evaluate(
            () => document.getElementById('btn-view-single').click());
        await s.page.keyboard.press('End');
        await s.idle();
        const single = await s.page.evaluate(
            () => [...document.querySelectorAll('.page-wrapper')]
                      .filter((w) => w.getBoundingClientRect().height > 0)
                      .map((w) => w.dataset.page));
        assert.deepEqual(single, ['6']);
        assert.equal(await s.page.title(), 'Folvane – Seite 6/6');
      });
    });

test(
    'links: a page link goes to its page, web links ask first, other schemes are refused, links into other files stay',
    async () => {
      const file = writePdf(path.join(dir, 'links.pdf'), {
        pages: [
          {
            text: 'Links',
            links: [
              {rect: [60, 600, 300, 650], page: 2},
              {rect: [60, 500, 300, 550], uri: 'https://example.org/handbuch'},
              {rect: [60, 400, 300, 450], uri: 'javascript:alert(1)'},
              {rect: [60, 300, 300, 350], uri: 'file:///etc/passwd'},
              {rect: [60, 200, 300, 250], file: 'handbuch.pdf'},
            ],
          },
          {},
          {},
        ],
      });
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 3);
        await s.idle();
        await s.page.waitForFunction(
            () => document.querySelectorAll('.link-overlay').length === 5);
        const overlays = s.page.locator('.link-overlay');
        assert.equal(await overlays.nth(0).getAttribute('title'), 'Seite 3');
        assert.equal(
            await overlays.nth(1).getAttribute('title'),
            'https://example.org/handbuch');
        // The area sits where the link is: x 60 pt → 60 × 800 / 595.28 px.
        const box = await s.page.evaluate(() => {
          const el = document.querySelectorAll('.link-overlay')[1];
          return {
            left: parseFloat(el.style.left),
            top: parseFloat(el.style.top),
            width: parseFloat(el.style.width)
          };
        });
        assert.ok(
            Math.abs(box.left - 80.6) < 1 && Math.abs(box.width - 322.5) < 1,
            JSON.stringify(box));
        assert.ok(
            Math.abs(box.top - (841.89 - 550) * (1131 / 841.89)) < 2,
            JSON.stringify(box));

        for (const i of [2, 3]) {
          await overlays.nth(i).click();
          await s.waitToast(
              'Linktyp wird aus Sicherheitsgründen nicht geöffnet');
        }
        await overlays.nth(1).click();
        await s.page.waitForSelector('#extlink-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('#extlink-modal-url'),
            'https://example.org/handbuch');
        await s.page.click('#extlink-modal .extlink-cancel-btn');
        await overlays.nth(1).click();
        await s.page.click('#extlink-modal .extlink-ok-btn');
        await s.page.waitForFunction(
            () => document.getElementById('extlink-modal')
                      .classList.contains('hidden'));
        const opened = await (async () => {
          for (let i = 0; i < 50; i++) {
            const o = await s.api('GET', '/__test/opened');
            if (o.length) return o;
            await new Promise((r) => setTimeout(r, 50));
          }
          return [];
        })();
        assert.deepEqual(opened, ['https://example.org/handbuch']);

        // A link into another file says so and moves nowhere (its
        // destination, page 1 of that file, is no page of this one).
        assert.equal(
            await overlays.nth(4).getAttribute('title'),
            'Verweist auf eine andere Datei: handbuch.pdf');
        await overlays.nth(4).click();
        await s.waitToast(
            'Der Link verweist auf eine andere Datei (handbuch.pdf) und wird nicht geöffnet');
        assert.equal(await s.page.evaluate(() => folvaneTest.currentPage), 1);

        await overlays.nth(0).click();
        await s.page.waitForFunction(() => folvaneTest.currentPage === 3);
      });
    });

// Characters that turn the direction of the text around them make an
// address read as another ("https://example.org/\u202Egpj.exe" shows as
// ".../exe.jpg"): the tooltip and the question show them percent-encoded,
// and the address opened is the one shown.
test('links holding direction controls show and open them escaped', async () => {
  const controls = [
    0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E,
    0x2066, 0x2067, 0x2068, 0x2069,
  ].map((c) => String.fromCodePoint(c));
  const address = (c) => 'https://example.org/' + c + 'gpj.exe';
  // The PDF string holds the address's UTF-8 bytes.
  const bytes = (text) => Buffer.from(text, 'utf8').toString('latin1');
  const file = writePdf(path.join(dir, 'richtung.pdf'), {
    pages: [{
      links: controls.map((c, i) => ({
                            rect: [60, 780 - i * 50, 300, 810 - i * 50],
                            uri: bytes(address(c)),
                          })),
    }],
  });
  const shown = (c) => 'https://example.org/' +
      [...Buffer.from(c, 'utf8')]
          .map((b) => '%' + b.toString(16).toUpperCase())
          .join('') +
      'gpj.exe';
  await withSession(async (s) => {
    await s.goto();
    await s.open(file, 1);
    await s.idle();
    await s.page.waitForFunction(
        (n) => document.querySelectorAll('.link-overlay').length === n,
        controls.length);
    const titles = await s.page.evaluate(
        () => [...document.querySelectorAll('.link-overlay')].map(
            (el) => el.title));
    assert.deepEqual(titles, controls.map(shown));

    const rlo = controls.indexOf('\u202E');
    await s.page.locator('.link-overlay').nth(rlo).click();
    await s.page.waitForSelector('#extlink-modal:not(.hidden)');
    assert.equal(
        await s.page.textContent('#extlink-modal-url'),
        'https://example.org/%E2%80%AEgpj.exe');
    await s.page.click('#extlink-modal .extlink-ok-btn');
    let opened = [];
    for (let i = 0; i < 100 && opened.length === 0; i++) {
      opened = await s.api('GET', '/__test/opened');
      if (!opened.length) await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(opened, ['https://example.org/%E2%80%AEgpj.exe']);
  });
});

test(
    'thumbnails: the arrows and dragging reorder pages; a drag onto its own slot does nothing',
    async () => {
      const file = writePdf(path.join(dir, 'sortieren.pdf'), {pages: 5});
      const out = tempDir();
      await withSession(async (s) => {
        const page = s.page;
        await s.goto();
        await s.open(file, 5);
        await s.idle();
        const order = async () => {
          const p = path.join(out, 'stand.pdf');
          await s.invoke('save_document', {path: p});
          return pageTexts(p).map(
              (t) => t.split('\n')[0].replace('Seite ', ''));
        };
        const thumbs = () => page.locator('.thumbnail-wrapper');
        await page.waitForFunction(
            () => [...document.querySelectorAll('.thumbnail-img')].every(
                (i) => i.complete && i.naturalWidth === 120));
        assert.equal(await thumbs().count(), 5);
        assert.equal(
            await page.locator('.thumbnail-up').first().isDisabled(), true);
        assert.equal(
            await page.locator('.thumbnail-down').last().isDisabled(), true);

        // One pending overlay record per page, labelled with its page's text:
        // after every confirmed move it must still sit on that page.
        await page.evaluate(() => {
          folvaneTest.setOverlays([0, 1, 2, 3, 4].map((p) => ({
                                                 type: 'redact',
                                                 pageIndex: p,
                                                 label: String(p + 1),
                                                 element: null
                                               })));
        });
        const overlaysFollow = async () => {
          const pages = await order();
          const overlays = await page.evaluate(
              () => folvaneTest.overlays.map((o) => [o.pageIndex, o.label]));
          for (const [idx, label] of overlays)
            assert.equal(pages[idx], label, JSON.stringify({pages, overlays}));
        };

        // "▼" on page 3 of 5: fromIndex 2, toIndex 4.
        await thumbs().nth(2).hover();
        await thumbs().nth(2).locator('.thumbnail-down').click();
        await s.waitCalls('move_page', 1);
        assert.deepEqual(
            s.calls.find((c) => c.command === 'move_page').args,
            {fromIndex: 2, toIndex: 4});
        assert.deepEqual(await order(), ['1', '2', '4', '3', '5']);
        assert.equal(await page.evaluate(() => folvaneTest.modified), true);
        await overlaysFollow();

        await thumbs().nth(1).hover();
        await thumbs().nth(1).locator('.thumbnail-up').click();
        await s.waitCalls('move_page', 2);
        assert.deepEqual(await order(), ['2', '1', '4', '3', '5']);

        const drag = async (from, toY) => {
          await thumbs().nth(from).hover();
          const handle = thumbs().nth(from).locator('.thumbnail-handle');
          const b = await handle.boundingBox();
          await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
          await page.mouse.down();
          await page.mouse.move(b.x + 20, toY, {steps: 8});
          await page.mouse.up();
        };
        const mid = async (i) => {
          const b = await thumbs().nth(i).boundingBox();
          return b.y + b.height / 2;
        };
        // Onto its own slot, and just below itself: no command. The drag
        // after them is the next one that moves a page.
        await drag(1, (await mid(1)) - 5);
        await drag(1, (await mid(2)) - 5);
        // The first page dragged above the last one: slot 4.
        await drag(0, (await mid(4)) - 5);
        await s.waitCalls('move_page', 3);
        assert.deepEqual(
            s.calls.filter((c) => c.command === 'move_page')[2].args,
            {fromIndex: 0, toIndex: 4});
        await s.waitToast('Seite verschoben');
        assert.equal(s.count('move_page'), 3);
        assert.deepEqual(await order(), ['1', '4', '3', '2', '5']);
        await overlaysFollow();

        // mod+D duplicates the current page right after it.
        await page.evaluate(() => folvaneTest.goToPage(2));
        await page.keyboard.press('Control+d');
        await s.waitCalls('duplicate_page', 1);
        await s.waitToast('Seite 2 dupliziert');
        assert.deepEqual(await order(), ['1', '4', '4', '3', '2', '5']);
        assert.equal(await page.evaluate(() => folvaneTest.pageCount), 6);
        await overlaysFollow();
        assert.equal(
            await page
                .locator(
                    '.thumbnail-ghost, .dragging, .drag-over-above, .drag-over-below')
                .count(),
            0);
        // The side bar holds only the thumbnails in view: the window is
        // tall enough for all five.
      }, {viewport: {width: 1280, height: 1300}});
    });

test(
    'page events: the areas built later hear of each page image and each error click',
    async () => {
      const file = writePdf(path.join(dir, 'haken.pdf'), {pages: 3});
      await withSession(async (s) => {
        const page = s.page;
        await s.goto();
        await page.evaluate(
            () => folvaneTest.trace(
                ['page-image-created', 'page-rendered', 'document-switched',
                 'error-log-requested']));
        await s.open(file, 3);
        await s.idle();
        const seen = await page.evaluate(() => folvaneTest.events());
        assert.deepEqual(seen[0], ['document-switched']);
        // Bound to the image before it loaded, then the overlays after it
        // loaded.
        const first = seen.findIndex((h) => h[0] === 'page-image-created');
        const after = seen.findIndex((h) => h[0] === 'page-rendered');
        assert.ok(first > 0 && after > first, JSON.stringify(seen));
        assert.deepEqual(seen[first], ['page-image-created', 0]);

        // An error toast opens the error log when clicked.
        await page.evaluate(
            () => showToast('Etwas fehlgeschlagen: x', 'error'));
        assert.equal(
            await page.getAttribute('#status-toast', 'class'),
            'status-toast toast-error toast-clickable');
        await page.click('#status-toast');
        assert.ok(await page.isHidden('#status-toast'));
        assert.deepEqual(
            (await page.evaluate(() => folvaneTest.events())).pop(),
            ['error-log-requested']);

        // A misspelt event name is reported, not silently ignored.
        await page.evaluate(() => folvaneTest.listen('page-renderd', () => {}));
        const warned = s.problems.filter((p) => /page-renderd/.test(p));
        assert.equal(warned.length, 1, s.problems.join('\n'));
        s.problems.splice(s.problems.indexOf(warned[0]), 1);
      });
    });

test(
    'on a screen with device pixel ratio 2 pages and thumbnails are rendered at twice their CSS width and shown at it; at ratio 1 at their CSS width',
    async () => {
      const file = writePdf(path.join(dir, 'scharf.pdf'), {pages: 3});
      for (const ratio of [2, 1]) {
        await withSession(async (s) => {
          await s.goto();
          await s.open(file, 3);
          await s.idle();
          // Every page image and every thumbnail that is on screen has its
          // pixels: natural width = ratio x shown width.
          const sizes = () => s.page.evaluate(() => {
            const of = (sel) =>
                [...document.querySelectorAll(sel)]
                    .filter((im) => im.complete && im.naturalWidth > 0)
                    .map((im) => [im.naturalWidth, im.clientWidth]);
            return {
              pages: of('#page-container img.rendered-page'),
              thumbs: of('#thumbnails .thumbnail-img'),
            };
          });
          let seen = null;
          const end = Date.now() + 20000;
          for (;;) {
            seen = await sizes();
            if (seen.pages.length > 0 && seen.thumbs.length === 3) break;
            if (Date.now() > end) break;
            await new Promise((r) => setTimeout(r, 100));
          }
          const msg = `ratio ${ratio}: ${JSON.stringify(seen)}`;
          assert.ok(seen.pages.length > 0 && seen.thumbs.length === 3, msg);
          for (const [natural, shown] of seen.pages)
            assert.ok(Math.abs(natural - ratio * shown) <= ratio, msg);
          for (const [natural, shown] of seen.thumbs) {
            assert.equal(shown, 120, msg);
            assert.equal(natural, 120 * ratio, msg);
          }
          // The page is laid out in CSS pixels whatever the ratio.
          const width = await s.page.evaluate(
              () => document.querySelector('.page-wrapper').style.width);
          assert.equal(width, '800px');
          if (ratio === 2) await screenshot(s.page, 'hidpi-ratio-2');
        }, {deviceScaleFactor: ratio});
      }
    });
