// Object editing: frames per line, paragraph and fragment, editing a line's
// text, moving with the arrow keys and by dragging, deleting a unit, and the
// image frame with its context menu and corner handle.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';

import {writePng} from './lib/fixtures.mjs';
import {screenshot, tempDir, withSession} from './lib/harness.mjs';
import {writeTextPdf} from './lib/textdocs.mjs';

const dir = tempDir();

const doc = (name) => writeTextPdf(path.join(dir, name), [
  {
    lines: [
      {text: 'Angebot Nummer 17', x: 72, y: 740, size: 16},
      {text: 'Der Preis betraegt', x: 72, y: 700, size: 12},
      {text: 'einhundert Euro netto', x: 72, y: 686, size: 12},
      {text: 'zahlbar sofort', x: 72, y: 672, size: 12},
    ],
    image: {x: 300, y: 300, w: 120, h: 80},
  },
  {lines: [{text: 'Zweite Seite', x: 72, y: 740, size: 16}]},
]);

const pageText = async (s, i) =>
    (await s.invoke('extract_text', {pageIndex: i})).reply;
const textObjects = async (s, i) =>
    (await s.invoke('get_page_text_objects', {pageIndex: i})).reply;

async function enterEditMode(s) {
  const n = s.count('get_page_image_objects');
  await s.press('btn-edit-mode');
  await s.waitCalls('get_page_image_objects', n + 1);
  await s.page.waitForSelector('.edit-overlay-text');
}

// The frame may be hidden for a moment while its page renders again.
async function frameCentre(s, selector) {
  for (let tries = 0;; ++tries) {
    const box = await s.page.locator(selector).first().boundingBox();
    if (box && box.width > 0) return {x: box.x + box.width / 2, y: box.y + box.height / 2};
    if (tries > 100) throw new Error('no visible ' + selector);
    await new Promise((r) => setTimeout(r, 50));
  }
}

for (const viewport
         of [{width: 1280, height: 800}, {width: 800, height: 600}]) {
  test(
      `editing a line's text writes it into the page (${viewport.width} × ${
          viewport.height})`,
      async () => {
        const file = doc(`zeile-${viewport.width}.pdf`);
        await withSession(async (s) => {
          await s.goto();
          await s.open(file, 2);
          await s.idle();
          await enterEditMode(s);
          assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'edit-objects');
          assert.equal(await s.page.isVisible('#edit-toolbar'), true);
          assert.equal(await s.page.locator('.edit-overlay-text').count(), 4);
          assert.equal(await s.page.locator('.edit-overlay-image').count(), 1);
          const frame = '.edit-overlay-text >> nth=2';
          assert.match(
              await s.page.getAttribute(frame, 'title'),
              /^Zeile: klicken zum Auswählen, ziehen zum Verschieben\neinhundert Euro netto$/);
          await s.page.click(frame);
          assert.equal(await s.page.isVisible('#edit-properties'), true);
          assert.equal(await s.page.textContent('#edit-props-kind'), 'Zeile');
          assert.match(
              await s.page.textContent('#edit-props-font'),
              /^Helvetica · Regular · 12\.0 pt · 1 Objekt$/);
          await screenshot(s.page, `edit-properties-${viewport.width}`);
          const input = s.page.getByLabel('Zeile 1');
          assert.equal(await input.inputValue(), 'einhundert Euro netto');
          await input.fill('zweihundert Euro brutto');
          await s.page.click('#edit-props-apply');
          await s.waitToast('Änderungen übernommen');
          assert.equal(await s.page.isVisible('#edit-properties'), false);
          const text = await pageText(s, 0);
          assert.match(text, /zweihundert Euro brutto/);
          assert.ok(!/einhundert/.test(text));
          assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);
          // The frames were reloaded from the new page.
          await s.page.waitForFunction(
              () => [...document.querySelectorAll('.edit-overlay-text')].some(
                  (el) => /zweihundert/.test(el.title)));
          // Leaving the mode removes the frames and the bar.
          await s.press('btn-edit-mode');
          assert.equal(await s.page.locator('.edit-overlay').count(), 0);
          assert.equal(await s.page.isVisible('#edit-toolbar'), false);
          assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'view');
        }, {viewport});
      });
}

test(
    'arrow keys move the selected unit by 1 pt, with Shift by 10 pt; a 2-px drag is a click',
    async () => {
      const file = doc('pfeile.pdf');
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 2);
        await s.idle();
        await enterEditMode(s);
        const before = (await textObjects(s, 0))
                           .find((o) => o.text === 'Angebot Nummer 17');
        const c = await frameCentre(s, '.edit-overlay-text >> nth=0');
        await s.page.mouse.move(c.x, c.y);
        await s.page.mouse.down();
        await s.page.mouse.move(c.x + 2, c.y + 1);
        await s.page.mouse.up();
        assert.equal(s.count('move_page_objects'), 0);
        assert.equal(
            await s.page.locator('.edit-overlay.is-selected').count(), 1);

        await s.page.keyboard.press('Shift+ArrowRight');
        // Each move reloads the frames; the next gesture waits for them.
        const loads = s.count('get_page_image_objects');
        await s.waitCalls('move_page_objects', 1);
        await s.waitCalls('get_page_image_objects', loads + 1);
        await s.page.waitForSelector('.edit-overlay.is-selected');
        await s.page.keyboard.press('ArrowUp');
        await s.waitCalls('move_page_objects', 2);
        await s.waitCalls('get_page_image_objects', loads + 2);
        const moves = s.calls.filter((c) => c.command === 'move_page_objects')
                          .map((c) => [c.args.dx, c.args.dy]);
        assert.deepEqual(moves, [[10, 0], [0, 1]]);
        const after = (await textObjects(s, 0))
                          .find((o) => o.text === 'Angebot Nummer 17');
        assert.ok(
            Math.abs(after.x - before.x - 10) < 0.01,
            `${before.x} → ${after.x}`);
        assert.ok(
            Math.abs(after.y - before.y - 1) < 0.01,
            `${before.y} → ${after.y}`);
        // The page was not turned by the arrow keys, and the unit stays
        // selected.
        assert.equal(await s.page.evaluate(() => folvaneTest.currentPage), 1);
        await s.page.waitForSelector('.edit-overlay.is-selected');

        // A drag of 30 px to the right moves the unit by 30 px in points.
        const c2 = await frameCentre(s, '.edit-overlay-text >> nth=1');
        await s.page.mouse.move(c2.x, c2.y);
        await s.page.mouse.down();
        await s.page.mouse.move(c2.x + 15, c2.y, {steps: 3});
        await s.page.mouse.move(c2.x + 30, c2.y, {steps: 3});
        await s.page.mouse.up();
        await s.waitCalls('move_page_objects', 3);
        const drag =
            s.calls.filter((c) => c.command === 'move_page_objects')[2].args;
        const scale = await s.page.evaluate(
            () => document.querySelector('img.rendered-page').clientWidth /
                folvaneTest.pageDimensions[0].width_pt);
        assert.ok(
            Math.abs(drag.dx - 30 / scale) < 0.01 && Math.abs(drag.dy) < 0.01,
            JSON.stringify(drag));
        // Escape drops the selection.
        await s.page.keyboard.press('Escape');
        assert.equal(await s.page.isVisible('#edit-properties'), false);
      });
    });

test(
    'paragraph units: switching redraws without a request; deleting removes objects from the highest index down',
    async () => {
      const file = doc('absatz.pdf');
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 2);
        await s.idle();
        await enterEditMode(s);
        await s.page.click('.edit-overlay-text >> nth=1');
        const requests = s.count('get_page_text_blocks');
        await s.page.click('#edit-toolbar [data-granularity="paragraph"]');
        assert.equal(s.count('get_page_text_blocks'), requests);
        assert.equal(await s.page.isVisible('#edit-properties'), false);
        const n = await s.page.locator('.edit-overlay-text').count();
        assert.ok(n >= 2 && n < 4, `paragraphs: ${n}`);
        const idx = await s.page.$$eval(
            '.edit-overlay-text',
            (els) => els.findIndex((e) => /einhundert/.test(e.title)));
        await s.page.click(`.edit-overlay-text >> nth=${idx}`);
        assert.equal(
            await s.page.locator('#edit-props-lines .edit-line-input').count(),
            3);
        assert.match(
            await s.page.textContent('#edit-props-kind'),
            /^(Absatz|Überschrift)$/);
        const objs = await s.page.evaluate(() => {
          const u = document.querySelector('.edit-overlay.is-selected');
          return u ? u.dataset.unitId : null;
        });
        assert.match(objs, /^b\d+$/);
        await s.page.click('#edit-props-delete');
        await s.waitToast('Auswahl gelöscht');
        const deleted =
            s.calls.filter((c) => c.command === 'delete_page_object')
                .map((c) => c.args.objIndex);
        assert.equal(deleted.length, 3);
        assert.deepEqual(deleted, [...deleted].sort((a, b) => b - a));
        const text = await pageText(s, 0);
        assert.match(text, /Angebot Nummer 17/);
        assert.ok(!/Preis|einhundert|zahlbar/.test(text), text);
      });
    });

test(
    'the image frame: scaling by its corner, the context menu inside the window, export, replace and delete',
    async () => {
      const file = doc('bild.pdf');
      const png = writePng(path.join(dir, 'neu.png'), 4, 4);
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 2);
        await s.idle();
        await enterEditMode(s);
        const before =
            (await s.invoke('get_page_image_objects', {pageIndex: 0})).reply[0];
        // Scaling: the handle dragged 60 px to the right.
        await s.page.evaluate(() => {
          const v = document.getElementById('viewer');
          v.scrollTop += document.querySelector('.edit-overlay-image')
                             .getBoundingClientRect()
                             .top -
              200;
        });
        await s.page.waitForTimeout(300);
        const h =
            await s.page.locator('.edit-overlay-image .image-resize-handle')
                .boundingBox();
        const fw =
            (await s.page.locator('.edit-overlay-image').boundingBox()).width;
        await s.page.mouse.move(h.x + 5, h.y + 5);
        await s.page.mouse.down();
        await s.page.mouse.move(h.x + 35, h.y + 5, {steps: 3});
        await s.page.mouse.move(h.x + 65, h.y + 5, {steps: 3});
        // The frame scales about the image's centre, as the backend does: its
        // corner follows the pointer, and where it stands at the release is
        // where the image lands.
        const preview = await s.page.locator('.edit-overlay-image').boundingBox();
        await s.page.mouse.up();
        await s.waitCalls('scale_page_object', 1);
        const sc = s.calls.find((c) => c.command === 'scale_page_object').args;
        assert.equal(sc.sx, sc.sy);
        assert.ok(Math.abs(sc.sx - (fw + 120) / fw) < 0.02, JSON.stringify(sc));
        assert.ok(Math.abs(preview.width - (fw + 120)) < 2, JSON.stringify(preview));
        const after =
            (await s.invoke('get_page_image_objects', {pageIndex: 0})).reply[0];
        assert.ok(
            Math.abs(after.width / before.width - sc.sx) < 0.01,
            `${before.width} → ${after.width}`);
        await s.page.waitForFunction(
            (p) => {
              const el = document.querySelector('.edit-overlay-image');
              if (!el) return false;
              const r = el.getBoundingClientRect();
              return Math.abs(r.x - p.x) < 3 && Math.abs(r.y - p.y) < 3 &&
                  Math.abs(r.width - p.width) < 3 &&
                  Math.abs(r.height - p.height) < 3;
            },
            preview, {timeout: 10000})
            .catch(async () => {
              const r = await s.page.locator('.edit-overlay-image').boundingBox();
              throw new Error(`the frame showed ${JSON.stringify(preview)}, the image landed at ${JSON.stringify(r)}`);
            });

        // The menu opened near the lower right corner stays inside the window.
        const vp = s.page.viewportSize();
        await s.page.evaluate(([x, y]) => {
          const el = document.querySelector('.edit-overlay-image');
          el.dispatchEvent(new MouseEvent(
              'contextmenu',
              {bubbles: true, cancelable: true, clientX: x, clientY: y}));
        }, [vp.width - 2, vp.height - 2]);
        const m = await s.page.locator('#image-context-menu').boundingBox();
        assert.ok(
            m.x + 170 <= vp.width - 8 + 0.5 && m.y + 110 <= vp.height - 8 + 0.5,
            JSON.stringify(m));

        const download = s.page.waitForEvent('download');
        await s.page.click('#img-ctx-export');
        const d = await download;
        assert.equal(d.suggestedFilename(), `bild_s1_obj${after.index}.png`);
        await s.waitToast('Bild exportiert');

        const c = await frameCentre(s, '.edit-overlay-image');
        await s.page.mouse.click(c.x, c.y, {button: 'right'});
        await s.page.click('#img-ctx-replace');
        await s.page.setInputFiles('#image-replace-input', png);
        await s.waitToast('Bild ersetzt');
        const set = s.calls.find((c) => c.command === 'set_image_object').args;
        assert.equal(set.objIndex, after.index);
        assert.ok(
            set.imageBase64.length > 20 &&
            !set.imageBase64.startsWith('data:'));

        await s.page.waitForSelector('.edit-overlay-image');
        const c3 = await frameCentre(s, '.edit-overlay-image');
        await s.page.mouse.click(c3.x, c3.y, {button: 'right'});
        await s.page.click('#img-ctx-delete');
        await s.waitToast('Objekt gelöscht');
        assert.deepEqual(
            (await s.invoke('get_page_image_objects', {pageIndex: 0})).reply,
            []);
        await s.page.waitForFunction(
            () =>
                document.querySelectorAll('.edit-overlay-image').length === 0);
      });
    });

test(
    'a two-fragment line: new text and colour change the text only and ask for a second step; then colour and size apply',
    async () => {
      const file =
          writeTextPdf(path.join(dir, 'zwei-teile.pdf'), [{
                         lines: [
                           {text: 'Linker Teil', x: 72, y: 700, size: 12},
                           {text: 'rechter Teil', x: 150, y: 700, size: 12},
                         ],
                       }]);
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 1);
        await s.idle();
        await enterEditMode(s);
        assert.equal(await s.page.locator('.edit-overlay-text').count(), 1);
        await s.page.click('.edit-overlay-text');
        await s.page.getByLabel('Zeile 1').fill('Ganz neuer Text');
        await s.page.fill('#edit-props-color', '#ff0000');
        await s.page.click('#edit-props-apply');
        await s.waitToast(
            'Text bzw. Schriftart geändert — Farbe und Größe bitte im zweiten Schritt anpassen');
        assert.equal(s.count('set_text_run_text'), 1);
        assert.equal(s.count('set_text_objects_color'), 0);
        assert.equal(
            (await s.invoke('extract_text', {pageIndex: 0})).reply.trim(),
            'Ganz neuer Text');

        // Now one object: colour and size in one step, anchored at the left
        // edge and the baseline.
        await s.page.waitForFunction(
            () => [...document.querySelectorAll('.edit-overlay-text')].some(
                (el) => /Ganz neuer/.test(el.title)));
        await s.page.click('.edit-overlay-text');
        await s.page.fill('#edit-props-color', '#00ff00');
        await s.page.click('#edit-size-up');
        await s.page.click('#edit-size-up');
        assert.equal(await s.page.inputValue('#edit-props-size'), '13.0');
        await s.page.click('#edit-props-apply');
        await s.waitCalls('scale_page_objects', 1);
        const order =
            s.calls.map((c) => c.command)
                .filter(
                    (c) => /^(set_text_objects_color|scale_page_objects)$/.test(
                        c));
        assert.deepEqual(
            order, ['set_text_objects_color', 'scale_page_objects']);
        const col =
            s.calls.find((c) => c.command === 'set_text_objects_color').args;
        assert.deepEqual([col.r, col.g, col.b], [0, 255, 0]);
        const sc = s.calls.find((c) => c.command === 'scale_page_objects').args;
        assert.ok(Math.abs(sc.factor - 13 / 12) < 1e-9, JSON.stringify(sc));
        const obj =
            (await s.invoke('get_page_text_objects', {pageIndex: 0})).reply[0];
        assert.ok(Math.abs(obj.font_size - 13) < 0.05, JSON.stringify(obj));
        assert.deepEqual(obj.fill_color.slice(0, 3), [0, 255, 0]);
        assert.ok(
            Math.abs(obj.x - sc.anchorX) < 0.5, `${obj.x} vs ${sc.anchorX}`);
      });
    });
