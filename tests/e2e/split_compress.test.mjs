// The split and compress dialogs against the real command layer: every
// strategy with its files checked by qpdf and pdftotext, the range message,
// and a compression whose result view matches the sizes of the saved files.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import zlib from 'node:zlib';

import {pageCountOf, pageTexts, writePdf} from './lib/fixtures.mjs';
import {writeFormPdf} from './lib/form_fixture.mjs';
import {screenshot, tempDir, withSession} from './lib/harness.mjs';

const dir = tempDir();

async function openSplit(s, strategy) {
  await s.press('btn-split');
  await s.page.waitForSelector('#split-modal:not(.hidden)');
  if (strategy) await s.page.selectOption('#split-strategy', strategy);
}

const run = (s) => s.page.click('#split-execute');

test(
    'split: single pages, ranges with the invalid-range message, groups of N with the pattern check, bookmarks',
    async () => {
      const file = writePdf(path.join(dir, 'zwoelf.pdf'), {
        pages: 12,
        bookmarks: [
          {title: 'Kapitel 1: Einführung', page: 0, level: 0},
          {title: 'Anhang/Quellen', page: 8, level: 0},
        ],
      });
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 12);

        await openSplit(s);
        const visible = () => s.page.evaluate(
            () =>
                [$('split-strategy').value,
                 !$('split-ranges-row').classList.contains('hidden'),
                 !$('split-n-row').classList.contains('hidden'),
        ]);
        assert.deepEqual(await visible(), ['each', false, false]);
        await s.page.selectOption('#split-strategy', 'ranges');
        assert.deepEqual(await visible(), ['ranges', true, false]);
        await s.page.selectOption('#split-strategy', 'every_n');
        assert.deepEqual(await visible(), ['every_n', false, true]);
        await screenshot(s.page, 'split-dialog-800');
        await s.page.click('#split-modal .modal-close');
        // Every opening starts at "each".
        await openSplit(s);
        assert.deepEqual(await visible(), ['each', false, false]);

        const each = fs.mkdtempSync(path.join(dir, 'einzeln-'));
        await s.dialogs([{kind: 'open', answer: each}]);
        await run(s);
        await s.waitToast('12 von 12 Seiten extrahiert', 20000);
        const names = fs.readdirSync(each).sort();
        assert.deepEqual(
            names,
            Array.from(
                {length: 12},
                (_, i) => `seite_${String(i + 1).padStart(3, '0')}.pdf`));
        assert.match(
            pageTexts(path.join(each, 'seite_012.pdf'))[0], /Seite 12/);

        await openSplit(s, 'ranges');
        await s.page.fill('#split-ranges-input', '3-1, 0, 99');
        await run(s);
        await s.waitToast(
            'Ungültiger Seitenbereich: Startseite (3) muss <= Endseite (1) sein');
        assert.equal(
            await s.page.evaluate(() => areaDialogOpen($('split-modal'))),
            false);
        // One part that does not parse, or lies beyond the end, refuses the
        // whole entry: nothing is asked for, nothing written.
        for (const [entry, why] of [
               ['2-4, 7, 8-14, 4', 'Seitenbereich 8-14 außerhalb des Dokuments (12 Seiten)'],
               ['1-2,3-99999999', 'Seitenbereich 3-99999999 außerhalb des Dokuments (12 Seiten)'],
               ['2x', 'Ungültige Seitennummer: 2x'],
               ['1e9', 'Ungültige Seitennummer: 1e9'],
               ['2.7', 'Ungültige Seitennummer: 2.7'],
               ['1,,3', 'Ungültige Seitennummer: '],
               ['1-2-3', 'Ungültiger Bereich: 1-2-3'],
             ]) {
          await openSplit(s, 'ranges');
          await s.page.fill('#split-ranges-input', entry);
          await run(s);
          await s.waitToast('Ungültiger Seitenbereich: ' + why);
        }
        assert.equal(
            s.calls.filter((c) => c.command === 'extract_pages').length, 0);
        await openSplit(s, 'ranges');
        assert.equal(await s.page.inputValue('#split-ranges-input'), '1-2-3');
        await s.page.fill('#split-ranges-input', '2-4, 7, 4');
        const part = path.join(dir, 'auszug');
        await s.dialogs([{kind: 'save', answer: part}]);
        await run(s);
        await s.waitToast('4 Seite(n) extrahiert nach auszug.pdf');
        assert.deepEqual(
            pageTexts(part + '.pdf').map((t) => /Seite \d+/.exec(t)[0]),
            ['Seite 2', 'Seite 3', 'Seite 4', 'Seite 7']);

        const groups = fs.mkdtempSync(path.join(dir, 'gruppen-'));
        await openSplit(s, 'every_n');
        assert.deepEqual(
            [
              await s.page.inputValue('#split-n-input'),
              await s.page.inputValue('#split-pattern')
            ],
            ['5', 'teil_{n}.pdf']);
        await s.dialogs([{kind: 'open', answer: groups}]);
        await run(s);
        await s.waitToast('3 Teile erstellt');
        assert.deepEqual(
            fs.readdirSync(groups).sort().map(
                (n) => [n, pageCountOf(path.join(groups, n))]),
            [['teil_001.pdf', 5], ['teil_002.pdf', 5], ['teil_003.pdf', 2]]);
        assert.deepEqual(
            s.calls.filter((c) => c.command === 'split_document').at(-1).args, {
              strategy: 'every_n',
              n: 5,
              outputDir: groups,
              namePattern: 'teil_{n}.pdf'
            });

        const splits = s.calls.filter((c) => c.command === 'split_document').length;
        for (const n of ['0', '1e9', '2.7', '']) {
          await openSplit(s, 'every_n');
          await s.page.fill('#split-n-input', n);
          await run(s);
          await s.waitToast('Ungültige Seitenanzahl');
        }
        assert.equal(
            s.calls.filter((c) => c.command === 'split_document').length,
            splits);
        await openSplit(s, 'every_n');
        await s.page.fill('#split-n-input', '4');
        await s.page.fill('#split-pattern', '');
        await s.dialogs([{kind: 'open', answer: groups}]);
        await run(s);
        await s.waitToast(
            'Aufteilen fehlgeschlagen: Dateiname-Muster muss {n} enthalten');

        const marks = fs.mkdtempSync(path.join(dir, 'kapitel-'));
        await openSplit(s, 'bookmarks');
        await s.dialogs([{kind: 'open', answer: marks}]);
        await run(s);
        await s.waitToast('2 Teile nach Lesezeichen erstellt');
        assert.deepEqual(
            fs.readdirSync(marks).sort().map(
                (n) => [n, pageCountOf(path.join(marks, n))]),
            [
              ['001_Kapitel 1_ Einführung.pdf', 8],
              ['002_Anhang_Quellen.pdf', 4]
            ]);
        // Cancelling the folder choice writes nothing and says nothing.
        await openSplit(s, 'bookmarks');
        await s.dialogs([{kind: 'open', answer: null}]);
        await run(s);
        await s.page.waitForTimeout(200);
        assert.equal(
            s.calls.filter((c) => c.command === 'split_by_bookmarks').length,
            1);
      }, {viewport: {width: 800, height: 600}});
    });

// A PNG of noise over a gradient: large as PNG, much smaller as JPEG.
function writeNoisePng(file, width, height) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32 ? zlib.crc32(td) : crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let seed = 12345;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const o = y * (width * 3 + 1) + 1 + x * 3;
      const n = (seed >>> 24) % 48;
      raw[o] = (x * 200) / width + n;
      raw[o + 1] = (y * 200) / height + n;
      raw[o + 2] = 120 + n;
    }
  }
  fs.writeFileSync(file, Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]));
}

function crc32(buf) {
  let crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    let c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

const formatBytes = (n) => n >= 1048576 ? (n / 1048576).toFixed(1) + ' MB' :
    n >= 1024                           ? Math.round(n / 1024) + ' KB' :
                                          n + ' B';

test(
    'compress at 800 × 600: estimate, custom fields, progress, and a result view that matches the real sizes',
    async () => {
      const base = writePdf(path.join(dir, 'text.pdf'), {pages: 2});
      const noise = path.join(dir, 'scan.png');
      writeNoisePng(noise, 1240, 1754);
      const scan = path.join(dir, 'scan.pdf');
      const after = path.join(dir, 'scan-klein.pdf');
      await withSession(async (s) => {
        await s.goto();
        // A document with one scanned page, made by the backend itself.
        await s.invoke('open_document', {path: base});
        await s.invoke('insert_image_as_page', {imagePath: noise, atIndex: 1});
        await s.invoke('save_document', {path: scan});
        await s.open(scan, 3);

        await s.press('btn-compress');
        await s.page.waitForSelector('#compress-modal:not(.hidden)');
        await s.page.waitForSelector('#compress-estimate:not(.hidden)');
        const est = s.calls.filter((c) => c.command === 'estimate_compression');
        assert.deepEqual(est.at(-1).args, {profile: 'balanced'});
        const [size, images] = (await s.invoke('estimate_compression', {
                                 profile: 'balanced'
                               })).reply;
        assert.equal(
            await s.page.textContent('#compress-estimate-size'),
            'Geschätzte Größe: ' + formatBytes(size));
        assert.equal(
            await s.page.textContent('#compress-estimate-images'),
            'Bilder im Dokument: ' + images);
        assert.equal(images, 1);
        await s.page.selectOption('#compress-profile', 'custom');
        assert.equal(await s.page.isVisible('#compress-custom'), true);
        assert.equal(await s.page.isVisible('#compress-estimate'), false);
        await s.page.fill('#compress-quality', '40');
        assert.equal(await s.page.textContent('#compress-quality-val'), '40%');
        await screenshot(s.page, 'compress-dialog-800');
        await s.page.selectOption('#compress-profile', 'email');
        await s.page.waitForSelector('#compress-estimate:not(.hidden)');
        assert.equal(await s.page.isVisible('#compress-custom'), false);
        await s.page.selectOption('#compress-profile', 'balanced');
        await s.page.waitForSelector('#compress-estimate:not(.hidden)');

        // The progress dialog shows while the backend works.
        const progress = s.page.evaluate(
            () => new Promise((resolve) => {
              const m = $('compress-progress-modal');
              new MutationObserver((_, o) => {
                if (!m.classList.contains('hidden')) {
                  o.disconnect();
                  resolve($('compress-progress-text').textContent);
                }
              }).observe(m, {attributes: true});
            }));
        await s.page.click('#compress-execute');
        assert.equal(await progress, 'Komprimiere (balanced)… Bitte warten.');
        await s.page.waitForSelector(
            '#compress-result-modal:not(.hidden)', {timeout: 60000});
        assert.equal(await s.page.isVisible('#compress-progress-modal'), false);
        const reply = s.calls.filter((c) => c.command === 'compress_document');
        assert.deepEqual(reply.map((c) => c.args), [{profile: 'balanced'}]);
        await s.page.waitForFunction(
            () => $('compress-preview-after').getAttribute('src'));
        assert.ok(await s.page.getAttribute('#compress-preview-before', 'src'));
        await screenshot(s.page, 'compress-result-800');

        await s.page.click('#compress-result-modal .dialog-cancel');
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);
        await s.dialogs([{kind: 'save', answer: after}]);
        await s.press('btn-save');
        await s.waitToast('Gespeichert: scan-klein.pdf');
        const o = fs.statSync(scan).size;
        const c = fs.statSync(after).size;
        assert.ok(c < o, `compressed ${c} < original ${o}`);
        const pct = (((o - c) / o) * 100).toFixed(1);
        const shown = await s.page.evaluate(
            () =>
                [$('compress-result-before').textContent,
                 $('compress-result-after').textContent,
                 $('compress-result-saved').textContent,
        ]);
        assert.deepEqual(shown, [
          formatBytes(o), formatBytes(c),
          '-' + formatBytes(o - c) + ' (' + pct + '%)'
        ]);
        assert.equal(pageCountOf(after), 3);

        // Lossless twice: the second run has nothing left to gain.
        for (let round = 1; round <= 2; round++) {
          if (round > 1)
            await s.page.click('#compress-result-modal .modal-close');
          await s.press('btn-compress');
          await s.page.selectOption('#compress-profile', 'lossless');
          await s.page.click('#compress-execute');
          await s.waitCalls('compress_document', 1 + round, 60000);
          await s.page.waitForSelector('#compress-result-modal:not(.hidden)');
        }
        assert.equal(await s.page.textContent('#compress-result-saved'), '0 B');
        const toast = await s.toast();
        assert.match(
            toast.text, /^Keine weitere Komprimierung möglich \(\d+ KB\)$/);
        assert.match(toast.cls, /toast-info/);
        await s.page.click('#compress-result-modal .modal-close');
      }, {viewport: {width: 800, height: 600}});
    });

test(
    'failures are reported with their German prefix and change nothing in the page',
    async () => {
      const file = writeFormPdf(path.join(dir, 'fehler.pdf'), {pages: 2});
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 2);
        await s.page.waitForFunction(
            () => document.querySelectorAll('.form-widget').length === 8);
        // The backend loses its document behind the page's back.
        await s.invoke('close_document');

        await s.page.fill('.form-text[title="nachname"]', 'Neu');
        await s.page.press('.form-text[title="nachname"]', 'Enter');
        await s.waitToast('Fehler beim Ausfüllen: Kein Dokument geöffnet');
        // The widget keeps what the user typed.
        assert.equal(
            await s.page.inputValue('.form-text[title="nachname"]'), 'Neu');
        await s.page.click('.form-checkbox');
        await s.waitToast('Fehler beim Umschalten: Kein Dokument geöffnet');
        assert.equal(await s.page.isChecked('.form-checkbox'), true);

        await s.press('btn-flatten-form');
        await s.page.click('#confirm-modal .confirm-ok-btn');
        await s.waitToast('Fehler beim Einbrennen: Kein Dokument geöffnet');
        assert.deepEqual(
            await s.page.evaluate(() => [folvaneTest.flattened, folvaneTest.mode]),
            [false, 'form']);

        await s.press('btn-compress');
        await s.page.waitForSelector('#compress-modal:not(.hidden)');
        await s.waitCalls('estimate_compression', 1);
        assert.equal(await s.page.isVisible('#compress-estimate'), false);
        await s.page.click('#compress-execute');
        await s.waitToast(
            'Komprimierung fehlgeschlagen: Kein Dokument geöffnet');
        assert.equal(await s.page.isVisible('#compress-progress-modal'), false);
        assert.equal(await s.page.evaluate(() => isModalOpen()), false);

        await s.press('btn-split');
        await s.page.selectOption('#split-strategy', 'bookmarks');
        await s.dialogs([{kind: 'open', answer: dir}]);
        await s.page.click('#split-execute');
        await s.waitToast('Aufteilen fehlgeschlagen: Kein Dokument geöffnet');
      });
    });
