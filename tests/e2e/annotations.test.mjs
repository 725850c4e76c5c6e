// Pending overlays, the drawing tools, the signature dialog and the
// annotation list, against the real command layer.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {pageTexts, writePdf, writePng} from './lib/fixtures.mjs';
import {screenshot, tempDir, withSession} from './lib/harness.mjs';

const dir = tempDir();
const A4 = {
  w: 595.28,
  h: 841.89
};

const imgSel = (i) => `.page-wrapper[data-page-index="${i}"] img.rendered-page`;

// Scrolls the viewer so that the point (PDF points) of page i sits in its
// middle.
async function centreOn(s, i, [x, y]) {
  await s.page.evaluate(([sel, fx, fy]) => {
    const viewer = document.getElementById('viewer');
    const r = document.querySelector(sel).getBoundingClientRect();
    const v = viewer.getBoundingClientRect();
    viewer.scrollTop += r.top + fy * r.height - (v.top + v.height / 2);
    viewer.scrollLeft += r.left + fx * r.width - (v.left + v.width / 2);
  }, [imgSel(i), x / A4.w, (A4.h - y) / A4.h]);
  await s.page.evaluate(
      () => new Promise(
          (r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Drags over page i's image between two points given in PDF points.
async function dragPt(s, i, [x1, y1], [x2, y2], opts = {}) {
  await centreOn(s, i, [(x1 + x2) / 2, (y1 + y2) / 2]);
  const box = await s.page.locator(imgSel(i)).boundingBox();
  const px = (x) => box.x + (x / A4.w) * box.width;
  const py = (y) => box.y + ((A4.h - y) / A4.h) * box.height;
  await s.page.mouse.move(px(x1), py(y1));
  await s.page.mouse.down();
  const steps = opts.steps || 5;
  for (let k = 1; k <= steps; k++) {
    await s.page.mouse.move(
        px(x1 + ((x2 - x1) * k) / steps), py(y1 + ((y2 - y1) * k) / steps));
  }
  await s.page.mouse.up();
}

async function clickPt(s, i, [x, y]) {
  await centreOn(s, i, [x, y]);
  const box = await s.page.locator(imgSel(i)).boundingBox();
  await s.page.mouse.click(
      box.x + (x / A4.w) * box.width, box.y + ((A4.h - y) / A4.h) * box.height);
}

const overlays = (s) => s.page.evaluate(
    () => folvaneTest.overlays.map(
        ({element, imageData, ...rest}) => ({...rest, hasImage: !!imageData})));

const argsOf = (s, command) =>
    s.calls.filter((c) => c.command === command).map((c) => c.args);

const near = (a, b, eps = 0.6) => Math.abs(a - b) <= eps;

// A document with a circle annotation written by "another program".
function withCircleAnnotation(file) {
  writePdf(file, {
    pages:
        [{text: 'Kreisseite', links: [{rect: [100, 500, 200, 600], uri: 'k'}]}]
  });
  const bytes = fs.readFileSync(file, 'latin1');
  // Same length, so the cross-reference table stays right.
  const out = bytes.replace(
      '/Type /Annot /Subtype /Link', '/Type/Annot/Subtype /Circle');
  assert.notEqual(out, bytes);
  fs.writeFileSync(file, Buffer.from(out, 'latin1'));
  return file;
}

test(
    'area redaction: drawn, applied by double click, the text is gone and the report says so',
    async () => {
      const file = writePdf(path.join(dir, 'schwaerzen.pdf'), {pages: 2});
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 2);
        await s.idle();
        assert.match(
            (await s.invoke('extract_text', {pageIndex: 0})).reply, /Seite 1/);
        await s.press('btn-redact');
        assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'redact');
        // Too small (4 pt high): dropped without a word.
        await dragPt(s, 0, [50, 730], [300, 726]);
        assert.equal((await overlays(s)).length, 0);
        // Over the big heading "Seite 1" (baseline at 721.89, 48 pt).
        await dragPt(s, 0, [40, 780], [400, 705]);
        const [o] = await overlays(s);
        assert.equal(o.type, 'redact');
        assert.ok(
            near(o.pdfX, 40) && near(o.pdfY, 705) && near(o.pdfW, 360) &&
                near(o.pdfH, 75),
            JSON.stringify(o));
        await s.waitToast('Schwärzung markiert (Doppelklick zum Anwenden)');
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), false);
        await s.page.dblclick('.pending-overlay.overlay-redact');
        await s.waitCalls('verify_redaction', 1);
        const [args] = argsOf(s, 'apply_redactions');
        assert.equal(args.areas.length, 1);
        assert.deepEqual(
            Object.keys(args.areas[0]), ['page', 'x', 'y', 'width', 'height']);
        await s.page.waitForSelector('#redaction-report:not(.hidden)');
        const lines = await s.page.$$eval(
            '#redaction-report-body > div', (d) => d.map((x) => x.textContent));
        assert.equal(lines[0], '✔ Bereich sicher geschwärzt');
        assert.deepEqual(
            lines.slice(1), ['Verbleibende Objekte: 0', 'Seite: 1']);
        assert.equal((await overlays(s)).length, 0);
        const text = (await s.invoke('extract_text', {pageIndex: 0})).reply;
        assert.doesNotMatch(text, /Seite 1/);
        assert.match(text, /Testdokument 1/, 'text outside the box stays');
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);
      });
    });

test(
    'a note keeps its place in points at 100 % and 200 %; size 16 puts the baseline 16 pt below its top',
    async () => {
      const file = writePdf(path.join(dir, 'notiz.pdf'), {pages: 1});
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 1);
        await s.idle();
        const drawNote = async (text) => {
          await s.press('btn-annotate');
          await dragPt(s, 0, [100, 400], [260, 340]);
          await s.page.waitForSelector('#prompt-modal:not(.hidden)');
          assert.equal(
              await s.page.textContent('#prompt-modal .prompt-modal-title'),
              'Notiz erstellen');
          await s.page.fill('#prompt-modal .prompt-modal-input', text);
          await s.page.keyboard.press('Enter');
          await s.waitToast('Notiz markiert (Doppelklick zum Anwenden)');
        };
        await drawNote('Erste');
        let [o] = await overlays(s);
        assert.ok(
            near(o.pdfX, 100) && near(o.pdfY, 340) && near(o.pdfW, 160) &&
                near(o.pdfH, 60),
            JSON.stringify(o));
        // A second click on the tool switches it off.
        await s.press('btn-annotate');
        assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'view');
        await s.page.evaluate(() => folvaneTest.deleteOverlay(folvaneTest.overlays[0].id));

        await s.page.evaluate(() => folvaneTest.setZoom(200));
        await s.idle();
        await drawNote('Zweite');
        [o] = await overlays(s);
        assert.ok(
            near(o.pdfX, 100, 0.3) && near(o.pdfY, 340, 0.3) &&
                near(o.pdfH, 60, 0.3),
            JSON.stringify(o));
        // Its element sits where the record says, at this zoom too.
        const box = await s.page.locator('.pending-overlay').boundingBox();
        const img = await s.page.locator(imgSel(0)).boundingBox();
        const k = img.width / A4.w;
        assert.ok(
            near(box.x - img.x, 100 * k, 2) && near(box.width, 160 * k, 2));

        // Font size 16 from the edit bar, then ✓.
        await s.page.click('.pending-overlay');
        await s.page.click('.pending-overlay .overlay-font');
        const sizes = await s.page.$$eval(
            '.overlay-font-item', (b) => b.map((x) => x.textContent));
        assert.deepEqual(sizes, [
          '8', '9', '10', '11', '12', '14', '16', '18', '20', '24', '28', '32'
        ]);
        assert.equal(
            await s.page.textContent('.overlay-font-item.current'), '12');
        await s.page.click('.overlay-font-item:text-is("16")');
        await s.page.click('.pending-overlay .overlay-apply');
        await s.waitToast('Notiz angewendet');
        const [args] = argsOf(s, 'add_text_to_page');
        assert.equal(args.text, 'Zweite');
        assert.equal(args.fontSize, 16);
        assert.ok(near(args.y, 400 - 16, 0.3), JSON.stringify(args));
        assert.match(
            (await s.invoke('extract_text', {pageIndex: 0})).reply, /Zweite/);
      });
    });

test(
    'rectangle style from the properties panel: width in points at the zoom of drawing, opacity only below 100',
    async () => {
      const file = writePdf(path.join(dir, 'rechteck.pdf'), {pages: 1});
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 1);
        await s.idle();
        await s.press('btn-shape-rect');
        await s.page.waitForSelector('#anno-props-panel:not(.hidden)');
        await s.page.selectOption('#anno-width', '4');
        await s.page.$eval('#anno-opacity', (r) => {
          r.value = '50';
          r.dispatchEvent(new Event('input'));
        });
        await dragPt(s, 0, [100, 500], [300, 400]);
        const [o] = await overlays(s);
        const k = (await s.page.locator(imgSel(0)).boundingBox()).width / A4.w;
        assert.equal(o.strokeWidth, 4);
        assert.ok(near(o.strokeWidthPt, 4 / k, 0.01), JSON.stringify(o));
        assert.equal(o.opacityPct, 50);
        assert.equal(o.fillColor, null);
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);

        // Moving by 2 px changes nothing; resizing with Shift keeps the ratio.
        const el = await s.page.locator('.pending-overlay').boundingBox();
        await s.page.mouse.move(el.x + 20, el.y + 20);
        await s.page.mouse.down();
        await s.page.mouse.move(el.x + 22, el.y + 21);
        await s.page.mouse.up();
        const [same] = await overlays(s);
        assert.deepEqual([same.pdfX, same.pdfY], [o.pdfX, o.pdfY]);
        await s.page.$eval('.pending-overlay', (e) => {
          e.style.width = '100px';
          e.style.height = '50px';
        });
        const h =
            await s.page.locator('.pending-overlay .overlay-resize-handle')
                .boundingBox();
        await s.page.keyboard.down('Shift');
        await s.page.mouse.move(h.x + 5, h.y + 5);
        await s.page.mouse.down();
        await s.page.mouse.move(h.x + 55, h.y + 5, {steps: 3});
        await s.page.mouse.up();
        await s.page.keyboard.up('Shift');
        const size = await s.page.$eval(
            '.pending-overlay', (e) => [e.offsetWidth, e.offsetHeight]);
        assert.deepEqual(size, [150, 75]);
        const [resized] = await overlays(s);
        assert.ok(
            near(resized.pdfW, 150 / k, 0.05) &&
                near(resized.pdfH, 75 / k, 0.05),
            JSON.stringify([resized, k]));
        assert.ok(
            near(resized.pdfY + resized.pdfH, o.pdfY + o.pdfH, 0.01),
            'the top edge stays');
        assert.equal(resized.pdfX, o.pdfX);

        await s.page.click('.pending-overlay .overlay-apply');
        await s.waitToast('Rechteck platziert');

        // Full opacity and a fill, applied through the context menu.
        await s.page.$eval('#anno-opacity', (r) => {
          r.value = '100';
          r.dispatchEvent(new Event('input'));
        });
        await s.page.check('#anno-fill-enabled');
        await s.page.$eval('#anno-fill', (c) => {
          c.value = '#00ff00';
          c.dispatchEvent(new Event('input'));
        });
        await s.idle();
        await dragPt(s, 0, [100, 300], [300, 200]);
        await s.page.click('.pending-overlay', {button: 'right'});
        await s.page.waitForSelector('#overlay-context-menu:not(.hidden)');
        assert.deepEqual(
            await s.page.$$eval(
                '#overlay-context-menu button',
                (b) => b.map((x) => x.textContent)),
            ['Löschen', 'Anwenden']);
        await s.page.click('#overlay-context-menu button:text-is("Anwenden")');
        await s.waitToast('Rechteck platziert');
        const [first, second] =
            argsOf(s, 'add_annotation').map((a) => a.params);
        assert.equal(first.annotation_type, 'rect');
        assert.ok(near(first.stroke_width, 4 / k, 0.01));
        assert.equal(first.opacity, 50);
        assert.ok(!('fill_r' in first));
        assert.deepEqual([first.r, first.g, first.b], [25, 64, 147]);
        assert.ok(!('opacity' in second), JSON.stringify(second));
        assert.deepEqual(
            [second.fill_r, second.fill_g, second.fill_b], [0, 255, 0]);
        // Leaving the tool hides the panel.
        await s.press('btn-shape-rect');
        assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'view');
        assert.ok(await s.page.$eval(
            '#anno-props-panel', (p) => p.classList.contains('hidden')));
      });
    });

test(
    'apply all: redactions on pages 3 and 1 in one call; a failing overlay stops the save and nothing is written twice',
    async () => {
      const file = writePdf(path.join(dir, 'alle.pdf'), {pages: 3});
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 3);
        await s.idle();
        await s.page.evaluate(() => {
          folvaneTest.addOverlay({
            type: 'redact',
            pageIndex: 2,
            pdfX: 40,
            pdfY: 705,
            pdfW: 360,
            pdfH: 75
          });
          folvaneTest.addOverlay({
            type: 'redact',
            pageIndex: 0,
            pdfX: 40,
            pdfY: 705,
            pdfW: 360,
            pdfH: 75
          });
        });
        await s.press('btn-flatten-annotations');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('#confirm-modal .confirm-modal-message'),
            'Alle 2 Annotationen dauerhaft einbrennen? Dieser Vorgang kann nicht rückgängig gemacht werden.');
        await s.page.click('#confirm-modal .confirm-ok-btn');
        await s.waitCalls('verify_redaction', 1);
        assert.equal(s.count('apply_redactions'), 1);
        assert.deepEqual(
            argsOf(s, 'apply_redactions')[0].areas.map((a) => a.page), [2, 0]);
        await s.page.waitForSelector('#redaction-report:not(.hidden)');
        const lines = await s.page.$$eval(
            '#redaction-report-body > div', (d) => d.map((x) => x.textContent));
        assert.deepEqual(lines, [
          '✔ Alle Bereiche sicher geschwärzt',
          'Geschwärzte Bereiche: 2',
          'Sauber geschwärzt: 2',
          'Verbleibende Objekte: 0',
          'Betroffene Seiten: 3, 1',
        ]);
        for (const p of [0, 2])
          assert.doesNotMatch(
              (await s.invoke('extract_text', {pageIndex: p})).reply, /Seite/);

        // A note, then a shape on a page that does not exist, then a cross.
        await s.page.evaluate(() => {
          folvaneTest.addOverlay({
            type: 'annotate',
            pageIndex: 1,
            pdfX: 60,
            pdfY: 300,
            pdfW: 200,
            pdfH: 40,
            text: 'Einmalig'
          });
          folvaneTest.addOverlay({
            type: 'shape-rect',
            pageIndex: 7,
            pdfX: 60,
            pdfY: 100,
            pdfW: 50,
            pdfH: 50
          });
          folvaneTest.addOverlay({
            type: 'cross',
            pageIndex: 1,
            pdfX: 60,
            pdfY: 100,
            pdfW: 18,
            pdfH: 18,
            strokeColor: '#194093'
          });
        });
        await s.page.keyboard.press('Control+s');
        await s.page.waitForFunction(
            () => document.getElementById('status-toast')
                      .textContent.startsWith('Fehler beim Anwenden: '));
        assert.deepEqual(
            (await overlays(s)).map((o) => o.type), ['shape-rect', 'cross'],
            'the written note is no longer pending');
        assert.equal(
            s.count('save_document'), 0, 'nothing is saved after a failure');
        assert.equal(s.count('add_text_to_page'), 1);

        await s.page.evaluate(() => folvaneTest.deleteOverlay(folvaneTest.overlays[0].id));
        await s.page.keyboard.press('Control+s');
        await s.waitCalls('save_document', 1);
        assert.equal(
            s.count('add_text_to_page'), 1,
            'the note is not written a second time');
        assert.equal((await overlays(s)).length, 0);
        const texts = pageTexts(file);
        assert.equal(texts[1].split('Einmalig').length - 1, 1, texts[1]);
        assert.doesNotMatch(texts[0], /Seite 1/);
      });
    });

test(
    'crosses and circles are written in the colour they show while pending',
    async () => {
      const file = writePdf(path.join(dir, 'kreuz.pdf'), {pages: 1});
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 1);
        await s.idle();
        // The text context menu: "Kopieren" needs a selection.
        await s.page.click(
            imgSel(0), {button: 'right', position: {x: 50, y: 50}});
        await s.page.waitForSelector('#text-context-menu:not(.hidden)');
        assert.deepEqual(
            await s.page.$$eval(
                '#text-context-menu button',
                (b) => b.map((x) => [x.textContent, x.disabled])),
            [['Kopieren', true], ['Seitentext kopieren', false]]);
        await s.page.click(imgSel(0), {position: {x: 50, y: 50}});
        assert.ok(await s.page.$eval(
            '#text-context-menu', (m) => m.classList.contains('hidden')));
        // One tool at a time: note → redaction directly.
        await s.press('btn-annotate');
        await s.press('btn-redact');
        assert.deepEqual(
            await s.page.evaluate(
                () =>
                    [folvaneTest.mode,
                     ...['btn-redact', 'btn-annotate'].map(
                         (id) => document.getElementById(id).classList.contains(
                             'active'))]),
            ['redact', true, false]);

        await s.press('btn-insert-cross');
        await clickPt(s, 0, [100, 500]);
        await s.page.$eval('#anno-color', (c) => {
          c.value = '#ff0000';
          c.dispatchEvent(new Event('input'));
        });
        await clickPt(s, 0, [200, 500]);
        await s.press('btn-insert-circle');
        await clickPt(s, 0, [300, 500]);
        const list = await overlays(s);
        assert.deepEqual(list.map((o) => [o.type, o.strokeColor]), [
          ['cross', '#194093'], ['cross', '#ff0000'], ['circle', '#ff0000']
        ]);
        const [c1] = list;
        assert.ok(
            near(c1.pdfX, 91) && near(c1.pdfY, 491) && c1.pdfW === 18,
            JSON.stringify(c1));
        const shown =
            await s.page.$$eval('.pending-overlay', (els) => els.map((e) => {
              const mark = e.querySelector('.overlay-cross-mark');
              return mark ? getComputedStyle(mark).color :
                            getComputedStyle(e).borderTopColor;
            }));
        assert.deepEqual(
            shown, ['rgb(25, 64, 147)', 'rgb(255, 0, 0)', 'rgb(255, 0, 0)']);
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);
        await s.page.evaluate(() => folvaneTest.applyAllOverlays());
        await s.waitToast('Alle Markierungen angewendet');
        assert.deepEqual(
            argsOf(s, 'add_annotation')
                .map(({params: p}) => [p.annotation_type, p.r, p.g, p.b]),
            [
              ['cross', 25, 64, 147], ['cross', 255, 0, 0],
              ['circle', 255, 0, 0]
            ]);
      });
    });

test('drawing tools: freehand, stamps, markups and the clipboard paste', async () => {
  const file = writePdf(path.join(dir, 'werkzeuge.pdf'), {pages: 2});
  await withSession(async (s) => {
    await s.goto();
    await s.open(file, 2);
    await s.idle();
    await s.press('btn-freehand');
    await s.page.waitForFunction(() => {
      const c = document.querySelector(
          '.page-wrapper[data-page-index="0"] .freehand-canvas');
      return c &&
          c.width ===
          document
              .querySelector(
                  '.page-wrapper[data-page-index="0"] img.rendered-page')
              .clientWidth;
    });
    // A flat stroke (under 5 px high) is dropped; a diagonal one stays.
    await dragPt(s, 0, [100, 400], [300, 401], {steps: 8});
    assert.equal((await overlays(s)).length, 0);
    await dragPt(s, 0, [100, 400], [200, 300], {steps: 8});
    const [fh] = await overlays(s);
    assert.equal(fh.type, 'freehand');
    assert.match(fh.svgPath, /^M 0\.0 0\.0( L [\d.]+ [\d.]+)+$/);
    assert.match(fh.svgViewBox, /^0 0 \d+\.\d \d+\.\d$/);
    assert.ok(
        near(fh.pdfX, 100, 1) && near(fh.pdfY, 300, 1), JSON.stringify(fh));
    await s.page.evaluate(() => folvaneTest.applyOverlay(folvaneTest.overlays[0].id));
    await s.waitToast('Freihand-Zeichnung platziert');
    await s.waitCalls('get_all_page_dimensions', 2);
    await s.idle();
    const [{params: fp}] = argsOf(s, 'add_freehand');
    assert.ok(fp.points.length >= 3);
    assert.ok(
        near(fp.points[0][0], 100, 1) && near(fp.points[0][1], 400, 1),
        JSON.stringify(fp.points[0]));
    assert.ok(
        near(fp.points.at(-1)[0], 200, 1) && near(fp.points.at(-1)[1], 300, 1));

    // Stamps: 8 → dated "Freigegeben", 12 → the text "12".
    for (const [input, expected, x] of [
             ['8', /^Freigegeben \d{1,2}\.\d{1,2}\.\d{4} \d{2}:\d{2}$/, 300],
             ['12', /^12$/, 150]]) {
      if (await s.page.evaluate(() => folvaneTest.mode === 'stamp'))
        await s.press('btn-stamp');
      await s.press('btn-stamp');
      await s.page.waitForSelector('#prompt-modal:not(.hidden)');
      const msg =
          await s.page.textContent('#prompt-modal .prompt-modal-message');
      assert.ok(msg.startsWith('Stempel wählen:\n\n1 = Freigegeben\n'));
      assert.ok(msg.endsWith(
          '11 = Bild-Stempel (Datei wählen)\n\nNummer oder eigenen Text eingeben:'));
      await s.page.fill('#prompt-modal .prompt-modal-input', input);
      await s.page.keyboard.press('Enter');
      await s.page.waitForFunction(() => folvaneTest.mode === 'stamp');
      await s.idle();
      await clickPt(s, 0, [x, 600]);
      const last = (await overlays(s)).at(-1);
      assert.equal(last.type, 'stamp');
      assert.match(last.text, expected, JSON.stringify(last));
      assert.ok(
          near(last.pdfX, x - 60) && near(last.pdfY, 585) &&
          last.pdfW === 120 && last.pdfH === 30);
    }
    // The dated stamp's preview fits its box, and it is placed as previewed:
    // in capitals and in the preview's red (the saved result is rendered in
    // the engine's tests).
    const dated = (await overlays(s)).find(
        (o) => o.type === 'stamp' && /^Freigegeben /.test(o.text));
    const fit = await s.page.evaluate((id) => {
      const el = document.querySelector(
          '.pending-overlay[data-overlay-id="' + id + '"]');
      const t = el.querySelector('.overlay-stamp-text');
      return {text: t.scrollWidth, box: el.clientWidth};
    }, dated.id);
    assert.ok(fit.text > 0 && fit.text <= fit.box * 0.95, JSON.stringify(fit));
    await s.page.evaluate((id) => folvaneTest.applyOverlay(id), dated.id);
    await s.waitToast('Stempel platziert');
    const placed = argsOf(s, 'add_annotation')
                       .map((a) => a.params)
                       .find((p) => p.annotation_type === 'stamp');
    assert.match(placed.text, /^FREIGEGEBEN \d{1,2}\.\d{1,2}\.\d{4} \d{2}:\d{2}$/);
    assert.deepEqual([placed.r, placed.g, placed.b], [227, 97, 80]);
    await s.idle();

    // An image stamp from a file is written at once.
    const png = path.join(dir, 'stempel.png');
    writePng(png, 16, 16);
    await s.press('btn-stamp');
    await s.press('btn-stamp');
    await s.page.waitForSelector('#prompt-modal:not(.hidden)');
    await s.dialogs([{kind: 'open', answer: png}]);
    await s.page.fill('#prompt-modal .prompt-modal-input', '11');
    await s.page.keyboard.press('Enter');
    await s.page.waitForFunction(
        () => folvaneTest.mode === 'stamp' && folvaneTest.stampImagePath);
    await clickPt(s, 0, [300, 200]);
    await s.waitToast('Bild-Stempel platziert');
    const [img1] = argsOf(s, 'add_image_stamp');
    assert.equal(img1.imagePath, png);
    assert.ok(
        img1.page === 0 && near(img1.x, 225) && near(img1.y, 150) &&
            img1.width === 150 && img1.height === 100,
        JSON.stringify(img1));
    await s.idle();

    // Markups: the highlight tool names itself, and its box becomes the
    // overlay.
    await s.press('btn-highlight');
    await s.waitToast('Bereich ziehen zum Markieren (gelb)');
    assert.equal(
        await s.page.evaluate(
            () => document.getElementById('btn-stamp')
                      .classList.contains('active')),
        false);
    await dragPt(s, 0, [60, 720], [300, 770]);
    assert.equal((await overlays(s)).at(-1).type, 'highlight');

    // Paste: text only, then an image (the clipboard is the web view's).
    const pngB64 =
        'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
    await s.page.evaluate(() => {
      navigator.clipboard.read = async () =>
          [{types: ['text/plain'], getType: async () => new Blob(['x'])}];
    });
    await s.page.evaluate(
        () => [...document.querySelectorAll('#menubar .menu-item')]
                  .find((el) => /Bild aus Zwischenablage/.test(el.textContent))
                  .click());
    await s.waitToast('Kein Bild in der Zwischenablage');
    await s.page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      navigator.clipboard.read = async () => [{
        types: ['image/png'],
        getType: async () => new Blob([bytes], {type: 'image/png'})
      }];
    }, pngB64);
    await s.page.evaluate(
        () => [...document.querySelectorAll('#menubar .menu-item')]
                  .find((el) => /Bild aus Zwischenablage/.test(el.textContent))
                  .click());
    await s.waitToast('Bild eingefügt — auf die Seite klicken zum Platzieren');
    assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'stamp');
    await clickPt(s, 1, [300, 400]);
    await s.waitToast('Bild-Stempel platziert');
    const [, stamp] = argsOf(s, 'add_image_stamp');
    assert.equal(stamp.page, 1);
    assert.ok(
        near(stamp.x, 225) && near(stamp.y, 350) && stamp.width === 150 &&
        stamp.height === 100);
    await s.page.evaluate(() => {
      navigator.clipboard.read = async () => {
        throw new DOMException('Read permission denied.', 'NotAllowedError');
      };
    });
    await s.page.evaluate(
        () => [...document.querySelectorAll('#menubar .menu-item')]
                  .find((el) => /Bild aus Zwischenablage/.test(el.textContent))
                  .click());
    await s.waitToast('Zwischenablage-Zugriff wurde verweigert');
  });
});

test(
    'signatures: drawn, saved under a name, placed at a page corner, and still there after a reload',
    async () => {
      const file = writePdf(path.join(dir, 'unterschrift.pdf'), {pages: 2});
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 2);
        await s.idle();
        await s.press('btn-sign');
        await s.page.waitForSelector('#sig-modal:not(.hidden)');
        await s.page.click('#sig-apply');
        await s.waitToast('Bitte zuerst unterschreiben');
        const c = await s.page.locator('#sig-canvas').boundingBox();
        await s.page.mouse.move(c.x + 40, c.y + 40);
        await s.page.mouse.down();
        await s.page.mouse.move(c.x + 200, c.y + 120, {steps: 6});
        await s.page.mouse.up();
        await s.page.check('#sig-save-check');
        await s.page.click('#sig-apply');
        await s.waitToast('Bitte einen Namen für die Unterschrift eingeben');
        assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'view');
        await s.page.fill('#sig-save-name', 'Anna');
        await s.page.click('#sig-apply');
        assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'place-sig');
        await s.waitToast(
            'Klicken Sie auf die Stelle im PDF, wo die Unterschrift platziert werden soll');
        // The top left corner of page 1.
        const img = await s.page.locator(imgSel(0)).boundingBox();
        await s.page.mouse.click(img.x + 1, img.y + 1);
        await s.waitToast('Unterschrift platziert (Doppelklick zum Anwenden)');
        let list = await overlays(s);
        assert.equal(list.length, 1);
        // The 500 × 200 drawing keeps its proportions inside the 150 × 50 box
        // (50 high, 125 wide), its top left corner at the click.
        assert.ok(
            near(list[0].pdfX, 0, 1.5) && near(list[0].pdfY, A4.h - 50, 1.5) &&
            near(list[0].pdfW, 125, 0.01) && list[0].pdfH === 50 &&
            list[0].hasImage,
            JSON.stringify(list[0]));
        // A second click places nothing more.
        await s.page.mouse.click(img.x + 300, img.y + 300);
        assert.equal((await overlays(s)).length, 1);
        await s.page.dblclick('.pending-overlay.overlay-signature');
        await s.waitToast('Unterschrift platziert');
        const [args] = argsOf(s, 'place_signature_image');
        assert.deepEqual(
            Object.keys(args),
            ['pageIndex', 'x', 'y', 'widthPt', 'heightPt', 'imageBase64']);
        assert.ok(args.imageBase64.startsWith('iVBOR'));
        assert.ok(near(args.widthPt / args.heightPt, 500 / 200, 0.001));

        // Two more saved through the storage the dialog uses, then reload.
        await s.page.evaluate(() => {
          const l =
              JSON.parse(localStorage.getItem('folvane_saved_signatures'));
          l.push(
              {name: 'Bernd', imageData: l[0].imageData},
              {name: 'Carla', imageData: l[0].imageData});
          localStorage.setItem('folvane_saved_signatures', JSON.stringify(l));
        });
        await s.page.reload();
        await s.goto();
        await s.open(file, 2);
        await s.idle();
        await s.press('btn-sign');
        await s.page.click('#sig-modal .sig-tab[data-tab="saved"]');
        assert.ok(await s.page.$eval(
            '#sig-save-group', (g) => g.classList.contains('hidden')));
        const names = () => s.page.$$eval(
            '.sig-saved-name', (n) => n.map((x) => x.textContent));
        assert.deepEqual(await names(), ['Anna', 'Bernd', 'Carla']);
        await s.page.click('#sig-apply');
        await s.waitToast('Bitte eine Unterschrift auswählen');
        await s.page.click('.sig-saved-card:nth-child(2) .sig-saved-delete');
        assert.deepEqual(await names(), ['Anna', 'Carla']);
        await s.page.click('.sig-saved-card:nth-child(2)');
        await s.page.click('#sig-apply');
        assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'place-sig');
        await s.page.keyboard.press('Escape');
        await s.waitToast('Signatur-Platzierung abgebrochen');
        assert.equal(await s.page.evaluate(() => folvaneTest.sigImageData), null);

        // Typed: the name drawn in script; a picked image: its bytes as they
        // are.
        await s.press('btn-sign');
        await s.page.click('#sig-modal .sig-tab[data-tab="type"]');
        await s.page.click('#sig-apply');
        await s.waitToast('Bitte Name eingeben');
        await s.page.fill('#sig-text', '  Anna Muster ');
        await s.page.click('#sig-apply');
        const typed = await s.page.evaluate(() => folvaneTest.sigImageData);
        assert.ok(typed.startsWith('iVBOR'), 'a PNG without a data-URL prefix');
        await s.page.keyboard.press('Escape');
        const png = path.join(dir, 'unterschrift.png');
        writePng(png, 20, 10);
        await s.press('btn-sign');
        await s.page.click('#sig-modal .sig-tab[data-tab="image"]');
        await s.page.click('#sig-apply');
        await s.waitToast('Bitte Bild auswählen');
        await s.page.setInputFiles('#sig-file', png);
        await s.page.waitForSelector('#sig-preview:not(.hidden)');
        await s.page.click('#sig-apply');
        assert.equal(
            await s.page.evaluate(() => folvaneTest.sigImageData),
            fs.readFileSync(png).toString('base64'));
      });
    });

test(
    'annotation list: pending and stored entries, the type filter, report and XFDF download',
    async () => {
      const file = withCircleAnnotation(path.join(dir, 'kreis.pdf'));
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 1);
        await s.idle();
        await s.page.evaluate(() => {
          folvaneTest.addOverlay({
            type: 'highlight',
            pageIndex: 0,
            pdfX: 60,
            pdfY: 700,
            pdfW: 200,
            pdfH: 30,
            strokeColor: '#F7AE67'
          });
          folvaneTest.addOverlay({
            type: 'annotate',
            pageIndex: 0,
            pdfX: 60,
            pdfY: 300,
            pdfW: 200,
            pdfH: 40,
            text: '<b>fett</b>'
          });
        });
        await s.page.evaluate(() => showAnnotationsSidebar());
        await s.page.waitForSelector('.annotation-item-doc');
        const rows = () => s.page.$$eval(
            '#annotations-list > div', (d) => d.map((x) => x.textContent));
        assert.deepEqual(await rows(), [
          '🖍HervorhebenS.1',
          '📝Notiz: <b>fett</b>S.1',
          'Im Dokument gespeichert (1)',
          '○KreisS.1',
        ]);
        const filter = async (v) => {
          await s.page.selectOption('#anno-filter-type', v);
          return rows();
        };
        assert.deepEqual(
            await filter('shape-ellipse'),
            ['Im Dokument gespeichert (1)', '○KreisS.1']);
        assert.deepEqual(await filter('highlight'), ['🖍HervorhebenS.1']);
        assert.deepEqual(
            await filter('signature'),
            ['Keine Annotationen vom Typ „signature" vorhanden']);
        await filter('');
        await screenshot(s.page, 'annotations-sidebar');
        // The comment popup edits a pending overlay's text.
        await s.page.dblclick(
            '#annotations-list .annotation-item:not(.annotation-item-doc)');
        await s.page.waitForSelector('#annotation-popup');
        assert.equal(
            await s.page.textContent('.annotation-popup-title'),
            'highlight (Seite 1)');
        await s.page.fill('.annotation-popup-text', 'Wichtig');
        await s.page.click('#annotation-popup .btn-primary');
        assert.equal(await s.page.$('#annotation-popup'), null);
        assert.equal((await rows())[0], '🖍Hervorheben: WichtigS.1');

        await s.page.click('#btn-annotations-report');
        await s.page.waitForSelector('#annotations-report-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('.annotations-report-summary'),
            '3 Annotationen (1 eingebettet, 2 Overlays)');
        assert.deepEqual(
            await s.page.$$eval(
                '.annotations-report-table td',
                (t) => t.map((x) => x.textContent)),
            ['Kreis', '100, 500 (100×100)', '–']);
        const out = path.join(dir, 'bericht.txt');
        await s.dialogs([{kind: 'save', answer: out}]);
        await s.page.click('#annotations-report-save');
        await s.waitToast('Bericht gespeichert');
        assert.equal(
            fs.readFileSync(out, 'utf8'),
            'Annotationen-Bericht\n' +
                '='.repeat(40) + '\n\nSeite 1\n' +
                '-'.repeat(20) + '\n  Kreis (Position: 100, 500)\n');
        await s.page.click('#annotations-report-close');

        const [download] = await Promise.all([
          s.page.waitForEvent('download'),
          s.page.click('#btn-export-annotations'),
        ]);
        assert.equal(download.suggestedFilename(), 'kreis.xfdf');
        const xfdf = fs.readFileSync(await download.path(), 'utf8');
        assert.match(xfdf, /<circle /);
        await s.waitToast('Annotationen exportiert');
      });
    });

test(
    'at 800 × 600 the edit bar, the properties panel and the signature dialog fit the window',
    async () => {
      const file = writePdf(path.join(dir, 'klein.pdf'), {pages: 300});
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 300);
        await s.idle();
        await s.press('btn-shape-ellipse');
        await dragPt(s, 0, [150, 700], [350, 600]);
        await s.page.evaluate(() => folvaneTest.goToPage(250));
        await s.page.waitForFunction(() => folvaneTest.renderedPages.has(249));
        await s.idle();
        await dragPt(s, 249, [100, 700], [300, 600]);
        const list = await overlays(s);
        assert.deepEqual(
            list.map((o) => [o.type, o.pageIndex]),
            [['shape-ellipse', 0], ['shape-ellipse', 249]]);
        const vp = s.page.viewportSize();
        const inside = (b) => b && b.x >= 0 && b.y >= 0 &&
            b.x + b.width <= vp.width && b.y + b.height <= vp.height;
        assert.ok(inside(
            await s.page.locator('.pending-overlay.selected .overlay-toolbar')
                .boundingBox()));
        assert.ok(
            inside(await s.page.locator('#anno-props-panel').boundingBox()));
        await screenshot(s.page, 'overlays-800x600');
        await s.press('btn-sign');
        assert.ok(inside(
            await s.page.locator('#sig-modal .modal-content').boundingBox()));
        assert.ok(inside(await s.page.locator('#sig-apply').boundingBox()));
        await screenshot(s.page, 'signature-800x600');
      }, {viewport: {width: 800, height: 600}});
    });

test('a selected pending mark shows its bar and resize handle, a stamp too', async () => {
  const file = writePdf(path.join(dir, 'leiste.pdf'), {pages: 1});
  await withSession(async (s) => {
    await s.goto();
    await s.open(file, 1);
    await s.idle();
    for (const fields of [
             {type: 'stamp', text: 'GEPRÜFT'},
             {type: 'freetext', text: 'Notiz'},
             {type: 'shape-rect'},
             {type: 'redact'},
    ]) {
      const mark = await s.page.evaluate(
          (f) => folvaneTest.addOverlay(
              Object.assign(
                  {pageIndex: 0, pdfX: 200, pdfY: 500, pdfW: 160, pdfH: 40}, f),
              true),
          fields);
      await centreOn(s, 0, [280, 520]);
      // What the pointer meets at the ✓ and ✕ of the bar and just outside
      // the box's lower right corner.
      const hits = await s.page.evaluate((id) => {
        const el = document.querySelector(
            `.pending-overlay[data-overlay-id="${id}"]`);
        const at = (x, y) => document.elementFromPoint(x, y);
        const centre = (e) => {
          const r = e.getBoundingClientRect();
          return at(r.left + r.width / 2, r.top + r.height / 2);
        };
        const apply = el.querySelector('.overlay-apply');
        const remove = el.querySelector('.overlay-delete');
        const box = el.getBoundingClientRect();
        return {
          apply: centre(apply) === apply,
          remove: centre(remove) === remove,
          handle: at(box.right + 2, box.bottom + 2) ===
              el.querySelector('.overlay-resize-handle'),
        };
      }, mark.id);
      assert.deepEqual(hits, {apply: true, remove: true, handle: true}, fields.type);
      await s.page.evaluate((id) => folvaneTest.deleteOverlay(id), mark.id);
    }
  });
});

// The extent of the stamp colour's text in a PNG (an image of the page or
// of the mark), within a box of image pixels: {w, h}.
async function inkOf(page, png, box) {
  return page.evaluate(async ([b64, {x, y, w, h}]) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const data = g.getImageData(x, y, w, h).data;
    let left = w, right = -1, top = h, bottom = -1;
    for (let j = 0; j < h; j++) {
      for (let i = 0; i < w; i++) {
        const k = (j * w + i) * 4;
        if (data[k] - data[k + 1] > 60) {
          left = Math.min(left, i);
          right = Math.max(right, i);
          top = Math.min(top, j);
          bottom = Math.max(bottom, j);
        }
      }
    }
    return {w: right - left + 1, h: bottom - top + 1};
  }, [png.toString('base64'), box]);
}

test('a text stamp previews at the size it is saved at, at every zoom', async () => {
  const file = writePdf(path.join(dir, 'stempelgroesse.pdf'), {pages: 1});
  // Sized by the box's height; sized by its width (a long text).
  const stamps = [
    {text: 'FREIGEGEBEN', pdfX: 60, pdfY: 560, pdfW: 200, pdfH: 50},
    {text: 'FREIGEGEBEN 12.12.2026 18:23', pdfX: 60, pdfY: 420, pdfW: 260, pdfH: 70},
  ];
  for (const zoom of [50, 100, 200]) {
    await withSession(async (s) => {
      const {page} = s;
      await s.goto();
      await s.open(file, 1);
      await page.evaluate((z) => folvaneTest.setZoom(z), zoom);
      await page.waitForFunction((z) => folvaneTest.zoom === z, zoom);
      await s.idle();
      const scale = await page.evaluate(
          (w) => document.querySelector('img.rendered-page').clientWidth / w, A4.w);
      const previews = [];
      for (const stamp of stamps) {
        const mark = await page.evaluate(
            (f) => folvaneTest.addOverlay(
                Object.assign({type: 'stamp', pageIndex: 0}, f)),
            stamp);
        const el = page.locator(`.pending-overlay[data-overlay-id="${mark.id}"]`);
        const size = await el.evaluate((e) => [e.offsetWidth, e.offsetHeight]);
        // Inside the frame (2 points drawn, 2 px previewed).
        const inset = Math.max(4, Math.ceil(2 * scale) + 2);
        previews.push(await inkOf(page, await el.screenshot(), {
          x: inset, y: inset, w: size[0] - 2 * inset, h: size[1] - 2 * inset,
        }));
      }
      const saved = path.join(dir, `stempel-${zoom}.pdf`);
      await page.evaluate(() => folvaneTest.applyAllOverlays());
      await s.waitToast('Alle Markierungen angewendet');
      await s.dialogs([{kind: 'save', answer: saved}]);
      await page.evaluate(() => folvaneTest.saveAs());
      await s.waitToast('Gespeichert: ' + path.basename(saved));

      const dpi = String(72 * scale);
      const renders = {
        pdftoppm: () => execFileSync(
            'pdftoppm', ['-r', dpi, '-png', '-singlefile', saved]),
        mutool: () => execFileSync(
            'mutool', ['draw', '-q', '-r', dpi, '-F', 'png', '-o', '-', saved, '1']),
      };
      for (const [tool, render] of Object.entries(renders)) {
        const png = render();
        for (const [i, st] of stamps.entries()) {
          const inset = Math.ceil(2 * scale) + 2;
          const box = {
            x: Math.round(st.pdfX * scale) + inset,
            y: Math.round((A4.h - st.pdfY - st.pdfH) * scale) + inset,
            w: Math.round(st.pdfW * scale) - 2 * inset,
            h: Math.round(st.pdfH * scale) - 2 * inset,
          };
          const ink = await inkOf(page, png, box);
          const seen = previews[i];
          // The renderers smooth every edge of the text over a pixel more
          // than the browser does; the text's size shows in its width.
          assert.ok(
              Math.abs(seen.w - ink.w) <= 2 + 0.01 * ink.w &&
                  Math.abs(seen.h - ink.h) <= 3,
              `${zoom} %, ${st.text}: preview ${JSON.stringify(seen)}, ${tool} ${
                  JSON.stringify(ink)}`);
        }
      }
    });
  }
});

// Every pending mark of the page, each against its page image: its record
// inside the page's box (points) and its element inside the image (pixels).
const marksOffPage = (s) => s.page.evaluate(() => {
  const out = [];
  for (const o of folvaneTest.overlays) {
    const d = folvaneTest.pageDimensions[o.pageIndex];
    const el = document.querySelector(
        `.pending-overlay[data-overlay-id="${o.id}"]`);
    const img = document.querySelector(
        `.page-wrapper[data-page-index="${o.pageIndex}"] img.rendered-page`);
    const r = el.getBoundingClientRect();
    const i = img.getBoundingClientRect();
    const e = 0.01;
    if (o.pdfX < -e || o.pdfY < -e || o.pdfX + o.pdfW > d.width_pt + e ||
        o.pdfY + o.pdfH > d.height_pt + e || r.left < i.left - 0.5 ||
        r.top < i.top - 0.5 || r.right > i.right + 0.5 ||
        r.bottom > i.bottom + 0.5)
      out.push({
        type: o.type,
        box: [o.pdfX, o.pdfY, o.pdfW, o.pdfH].map((v) => Math.round(v)),
        px: [r.left - i.left, r.top - i.top, i.right - r.right,
             i.bottom - r.bottom].map((v) => Math.round(v)),
      });
  }
  return out;
});

test('marks stay on their page while placed, dragged and resized, and are saved whole', async () => {
  const file = writePdf(path.join(dir, 'ecken.pdf'), {pages: 1});
  const saved = path.join(dir, 'ecken-gespeichert.pdf');
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    await s.open(file, 1);
    await s.idle();
    const prompt = async (answer) => {
      await page.waitForSelector('#prompt-modal:not(.hidden)');
      await page.fill('#prompt-modal .prompt-modal-input', answer);
      await page.keyboard.press('Enter');
    };
    // A stamp at the lower right corner, a free text at the top edge, a
    // cross at the left edge.
    await s.press('btn-stamp');
    await prompt('6');
    await page.waitForFunction(() => folvaneTest.mode === 'stamp');
    await clickPt(s, 0, [A4.w - 3, 3]);
    await s.press('btn-insert-text');
    await clickPt(s, 0, [250, A4.h - 4]);
    await prompt('OBENRAND');
    await s.press('btn-insert-cross');
    await clickPt(s, 0, [2, 400]);
    await page.waitForFunction(() => folvaneTest.overlays.length === 3);
    assert.deepEqual(await marksOffPage(s), [], 'placed');

    // Dragged and resized past the page's lower right corner.
    const stamp = page.locator('.pending-overlay.overlay-stamp');
    let box = await stamp.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x - 150, box.y - 150, {steps: 4});
    await page.mouse.move(box.x + 300, box.y + 300, {steps: 6});
    assert.deepEqual(await marksOffPage(s), [], 'while dragged');
    await page.mouse.up();
    assert.deepEqual(await marksOffPage(s), [], 'dragged');
    box = await stamp.boundingBox();
    await page.mouse.move(box.x + box.width + 2, box.y + box.height + 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width + 400, box.y + box.height + 200,
                          {steps: 6});
    assert.deepEqual(await marksOffPage(s), [], 'while resized');
    await page.mouse.up();
    assert.deepEqual(await marksOffPage(s), [], 'resized');

    await s.dialogs([{kind: 'save', answer: saved}]);
    await page.keyboard.press('Control+Shift+S');
    await s.waitToast('Gespeichert: ' + path.basename(saved));
  });
  const [text] = pageTexts(saved);
  assert.match(text, /GEPRÜFT/);
  assert.match(text, /OBENRAND/);
});

// The ✓/⛓/✕ bar of a mark at the top or the left edge of the view opens
// where it can be clicked: inside the viewer, below the mark when there is no
// room above.
for (const scale of [1, 2]) {
  test(`a mark's bar stays inside the viewer at the edges of the view (device pixel ratio ${scale})`, async () => {
    const file = writePdf(path.join(dir, `leiste-oben-${scale}.pdf`), {pages: 2});
    await withSession(async (s) => {
      const {page} = s;
      await s.goto();
      await s.open(file, 2);
      await s.idle();
      // A stamp near the top of page 1, with the tool.
      await s.press('btn-stamp');
      await page.waitForSelector('#prompt-modal:not(.hidden)');
      await page.fill('#prompt-modal .prompt-modal-input', '6');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => folvaneTest.mode === 'stamp');
      await clickPt(s, 0, [300, A4.h - 12]);
      await page.keyboard.press('Escape');
      // A cross at the left edge, then selected by a click on it.
      await s.press('btn-insert-cross');
      await clickPt(s, 0, [4, A4.h - 30]);
      await page.waitForFunction(() => folvaneTest.overlays.length === 2);
      await page.keyboard.press('Escape');
      const bars = () => page.evaluate(() => {
        const v = document.getElementById('viewer');
        const vr = v.getBoundingClientRect();
        const inner = {
          left: vr.left + v.clientLeft,
          top: vr.top + v.clientTop,
          right: vr.left + v.clientLeft + v.clientWidth,
          bottom: vr.top + v.clientTop + v.clientHeight,
        };
        return folvaneTest.overlays.map((o) => {
          const el = document.querySelector(
              `.pending-overlay[data-overlay-id="${o.id}"]`);
          const r = el.querySelector('.overlay-toolbar').getBoundingClientRect();
          const hit = (b) => {
            const br = b.getBoundingClientRect();
            return document.elementFromPoint(
                       br.left + br.width / 2, br.top + br.height / 2) === b;
          };
          return {
            type: o.type,
            shown: r.width > 0,
            inside: r.left >= inner.left && r.top >= inner.top &&
                r.right <= inner.right && r.bottom <= inner.bottom,
            clickable: [...el.querySelectorAll('.overlay-tool-btn')].every(hit),
          };
        });
      });
      for (const type of ['stamp', 'cross']) {
        const mark = page.locator(`.pending-overlay.overlay-${type}`);
        const box = await mark.boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        const bar = (await bars()).find((b) => b.type === type);
        assert.deepEqual(
            bar, {type, shown: true, inside: true, clickable: true});
      }
      await screenshot(page, `mark-bar-top-dpr${scale}`);
      // Its ✓ applies the stamp.
      await page.locator('.pending-overlay.overlay-stamp').hover();
      await page.click('.pending-overlay.overlay-stamp .overlay-apply');
      await s.waitToast('Stempel platziert');
    }, {viewport: {width: 800, height: 600}, deviceScaleFactor: scale});
  });
}

// A mark cut by any edge of the view (zoomed in; a landscape page wider
// than the viewer of the smallest window) still opens its ✓/⛓/✕ bar inside
// the viewer, where each button can be clicked.
for (const setting of [
       {name: '400 % at 1280 × 800', zoom: 400, page: A4,
        viewport: {width: 1280, height: 800}},
       {name: 'a landscape page at 100 % at 800 × 600', zoom: 100,
        page: {w: 842, h: 595}, viewport: {width: 800, height: 600}},
     ]) {
  test(`a mark's bar opens inside the viewer at every edge of the view: ${setting.name}`, async () => {
    const {w, h} = setting.page;
    // Three pages, the marks on the middle one: the view can be scrolled
    // past each of its edges.
    const file = writePdf(
        path.join(dir, `leiste-rand-${setting.zoom}.pdf`),
        {pages: [0, 1, 2].map(() => ({width: w, height: h}))});
    await withSession(async (s) => {
      const {page} = s;
      await s.goto();
      await s.open(file, 3);
      if (setting.zoom !== 100) {
        await page.evaluate((z) => folvaneTest.setZoom(z), setting.zoom);
        await page.waitForFunction((z) => folvaneTest.zoom === z, setting.zoom);
      }
      await page.evaluate(() => folvaneTest.goToPage(2));
      await s.idle();
      // A stamp at the page's edge on that side, scrolled so that the
      // view's edge runs through its middle.
      const edges = {
        right: {pdfX: w - 170, pdfY: h / 2},
        left: {pdfX: 10, pdfY: h / 2},
        top: {pdfX: w / 2, pdfY: h - 50},
        bottom: {pdfX: w / 2, pdfY: 10},
      };
      const markSel = (id) => `.pending-overlay[data-overlay-id="${id}"]`;
      for (const [edge, at] of Object.entries(edges)) {
        const mark = await page.evaluate(
            (f) => folvaneTest.addOverlay(
                Object.assign(
                    {type: 'stamp', text: 'RAND', pageIndex: 1, pdfW: 160,
                     pdfH: 40},
                    f),
                true),
            at);
        await page.evaluate(([sel, side]) => {
          const viewer = document.getElementById('viewer');
          const v = viewer.getBoundingClientRect();
          const left = v.left + viewer.clientLeft;
          const top = v.top + viewer.clientTop;
          const right = left + viewer.clientWidth;
          const bottom = top + viewer.clientHeight;
          const m = document.querySelector(sel).getBoundingClientRect();
          const cx = (m.left + m.right) / 2;
          const cy = (m.top + m.bottom) / 2;
          viewer.scrollLeft += side === 'left' ? cx - left :
              side === 'right'                 ? cx - right :
                                                 cx - (left + right) / 2;
          viewer.scrollTop += side === 'top' ? cy - top :
              side === 'bottom'              ? cy - bottom :
                                               cy - (top + bottom) / 2;
        }, [markSel(mark.id), edge]);
        await s.idle();
        const bar = await page.evaluate(async (sel) => {
          await new Promise(
              (r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const viewer = document.getElementById('viewer');
          const v = viewer.getBoundingClientRect();
          const view = {
            left: v.left + viewer.clientLeft,
            top: v.top + viewer.clientTop,
          };
          view.right = view.left + viewer.clientWidth;
          view.bottom = view.top + viewer.clientHeight;
          const el = document.querySelector(sel);
          const m = el.getBoundingClientRect();
          const r = el.querySelector('.overlay-toolbar').getBoundingClientRect();
          const hit = (b) => {
            const br = b.getBoundingClientRect();
            return document.elementFromPoint(
                       br.left + br.width / 2, br.top + br.height / 2) === b;
          };
          return {
            cut: m.left < view.left || m.right > view.right ||
                m.top < view.top || m.bottom > view.bottom,
            shown: r.width > 0,
            inside: r.left >= view.left && r.top >= view.top &&
                r.right <= view.right && r.bottom <= view.bottom,
            clickable: [...el.querySelectorAll('.overlay-tool-btn')].every(hit),
          };
        }, markSel(mark.id));
        assert.deepEqual(
            bar, {cut: true, shown: true, inside: true, clickable: true}, edge);
        if (edge === 'right') {
          await screenshot(page, `mark-bar-right-${setting.zoom}`);
          const apply = await page.locator(markSel(mark.id) + ' .overlay-apply')
                            .boundingBox();
          await page.mouse.click(
              apply.x + apply.width / 2, apply.y + apply.height / 2);
          await s.waitToast('Stempel platziert');
          await page.waitForFunction(() => folvaneTest.overlays.length === 0);
          await s.idle();
        } else {
          await page.evaluate((id) => folvaneTest.deleteOverlay(id), mark.id);
        }
      }
    }, {viewport: setting.viewport});
  });
}
