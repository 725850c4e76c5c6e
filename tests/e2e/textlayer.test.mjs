// The text layer: selecting and copying across lines and pages, select-all
// on a long document, area recognition on a page without text, text
// redaction marks and the late-reply guard of the layer cache.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {screenshot, tempDir, withSession} from './lib/harness.mjs';
import {clientPoint, writeTextPdf} from './lib/textdocs.mjs';

const dir = tempDir();

const twoLines = (i) =>
    [{text: `Erste Zeile der Seite ${i + 1}`, x: 72, y: 700, size: 18},
     {text: `Zweite Zeile mit Inhalt ${i + 1}`, x: 72, y: 660, size: 18},
];

async function allowClipboard(s) {
  await s.context.grantPermissions(
      ['clipboard-read', 'clipboard-write'], {origin: s.host.base});
}

const clipboard = (s) => s.page.evaluate(() => navigator.clipboard.readText());

// Opens `file` (of `pages` pages) with the clipboard allowed, and waits
// until the first page's text layout is there to select in.
async function openForCopy(s, file, pages) {
  await allowClipboard(s);
  await s.goto();
  await s.open(file, pages);
  await s.idle();
  await s.page.waitForFunction(
      () => folvaneTest.textLayoutCache[0] && folvaneTest.textLayoutCache[0].ok);
}

// The characters of the first page's layout that the selection covers.
async function selectedText(s) {
  const r = await s.page.evaluate(() => selectionRange());
  return await s.page.evaluate(
      ([a, b]) => folvaneTest.textLayoutCache[0]
                      .chars.slice(a, b)
                      .map((c) => c.ch)
                      .join(''),
      [r.from.pos, r.to.pos]);
}

async function drag(s, from, to) {
  await s.page.mouse.move(from.x, from.y);
  await s.page.mouse.down();
  await s.page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, {steps: 3});
  await s.page.mouse.move(to.x, to.y, {steps: 3});
  await s.page.mouse.up();
}

for (const viewport
         of [{width: 1280, height: 800}, {width: 800, height: 600}]) {
  test(
      `a drag across two lines selects and copies both parts (${
          viewport.width} × ${viewport.height})`,
      async () => {
        const file = writeTextPdf(
            path.join(dir, `zwei-${viewport.width}.pdf`), 3, twoLines);
        await withSession(async (s) => {
          await openForCopy(s, file, 3);
          // From inside "Zeile" of the first line to after "mit" on the second.
          const from = await clientPoint(s.page, 0, 72 + 18 * 2.6, 706);
          const to = await clientPoint(s.page, 0, 72 + 18 * 7.05, 666);
          await drag(s, from, to);
          const rects = await s.page.locator('.text-selection-rect').count();
          assert.equal(rects, 2, 'one mark per line');
          await screenshot(s.page, `text-selection-${viewport.width}`);
          await s.page.keyboard.press('Control+c');
          await s.waitToast('Text kopiert');
          const text = await clipboard(s);
          const [a, b] = text.split('\n');
          assert.match(a, /Zeile der Seite 1$/);
          assert.match(b, /^Zweite Zeile mit/);
          assert.ok(!/Seite 2/.test(text), text);

          // A plain click removes the selection.
          await s.page.mouse.click(from.x, from.y);
          assert.equal(await s.page.locator('.text-selection-rect').count(), 0);
          assert.equal(await s.page.evaluate(() => folvaneTest.textSelection), null);
        }, {viewport});
      });
}

test(
    'Ctrl+A on a 300-page document loads two layers; copying makes one extract_document_text call',
    async () => {
      const file = writeTextPdf(path.join(dir, 'lang.pdf'), 300, twoLines);
      await withSession(async (s) => {
        await openForCopy(s, file, 300);
        const before = s.calls.length;
        await s.page.keyboard.press('Control+a');
        await s.page.waitForFunction(() => folvaneTest.textSelection !== null);
        const layers = s.calls.slice(before)
                           .filter((c) => c.command === 'get_page_text_layout')
                           .map((c) => c.args.pageIndex);
        assert.deepEqual(
            layers, [299],
            'the first page was cached, the last one is fetched');
        assert.ok((await s.page.locator('.text-selection-rect').count()) >= 2);
        await s.page.keyboard.press('Control+c');
        await s.waitToast('Text aus 300 Seiten kopiert');
        assert.equal(s.count('extract_document_text'), 1);
        const text = await clipboard(s);
        assert.match(text, /^Erste Zeile der Seite 1\n/);
        assert.match(text, /Zweite Zeile mit Inhalt 300$/);
        assert.ok(!/[ \t]\n/.test(text), 'no trailing blanks on lines');
      });
    });

test(
    'a page without text: crosshair, and an area drag reports that recognition is missing',
    async () => {
      const file = writeTextPdf(path.join(dir, 'scan.pdf'), [
        {lines: [], image: {x: 50, y: 300, w: 400, h: 400}},
      ]);
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 1);
        await s.idle();
        await s.page.waitForFunction(
            () => document.querySelector('img.rendered-page').style.cursor ===
                'crosshair');
        assert.equal(
            await s.page.getAttribute('img.rendered-page', 'title'),
            'Seite ohne Textebene — Bereich aufziehen für Texterkennung');
        const a = await clientPoint(s.page, 0, 100, 600);
        // 3 px: a click, nothing is recognised; the drag after it is the
        // only one that asks.
        await drag(s, a, {x: a.x + 3, y: a.y + 3});
        await drag(s, a, {x: a.x + 80, y: a.y + 40});
        await s.waitToast(
            'Texterkennung fehlgeschlagen: Feature nicht verfügbar: ocr');
        assert.equal(s.count('ocr_page_area'), 1);
        const call = s.calls.find((c) => c.command === 'ocr_page_area');
        assert.equal(call.args.lang, 'deu');
        assert.ok(
            Math.abs(call.args.x - 100) < 2 && call.args.width > 40,
            JSON.stringify(call.args));
        assert.ok(
            Math.abs(call.args.y + call.args.height - 600) < 2,
            JSON.stringify(call.args));
      });
    });

test(
    'text redaction: a box over two lines marks one area per line without blanks; verify needs marks',
    async () => {
      const file = writeTextPdf(path.join(dir, 'schwaerzen.pdf'), 2, twoLines);
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 2);
        await s.idle();
        await s.press('btn-verify-redaction');
        await s.waitToast('Keine geschwärzten Bereiche zum Prüfen vorhanden');
        assert.equal(s.count('verify_redaction'), 0);

        await s.press('btn-redact-text');
        assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'redact-text');
        // "Erste" and "Zweite" (5 + 6 letters, no blank) in one box.
        const a = await clientPoint(s.page, 0, 70, 725);
        const b = await clientPoint(s.page, 0, 72 + 18 * 2.5, 655);
        // 2 px is ignored …
        await drag(s, a, {x: a.x + 2, y: a.y + 2});
        assert.equal(await s.page.evaluate(() => folvaneTest.overlays.length), 0);
        await drag(s, a, b);
        await s.page.waitForFunction(() => folvaneTest.overlays.length === 2);
        assert.equal(await s.page.locator('.pending-overlay').count(), 2);
        const toast = await s.toast();
        assert.match(
            toast.text,
            /^\d+ Zeichen in 2 Zeile\(n\) zum Schwärzen markiert$/);
        const overlays = await s.page.evaluate(
            () => folvaneTest.overlays.map((o) => ({
                                       type: o.type,
                                       page: o.pageIndex,
                                       x: o.pdfX,
                                       y: o.pdfY,
                                       w: o.pdfW,
                                       h: o.pdfH,
                                       text: o.text,
                                       fontSize: o.fontSize
                                     })));
        overlays.forEach((o) => {
          assert.equal(o.type, 'redact');
          assert.equal(o.page, 0);
          assert.equal(o.text, null);
          assert.equal(o.fontSize, 12);
          assert.ok(Math.abs(o.x - 71) < 1, JSON.stringify(o));
        });
        assert.ok(overlays[0].y > overlays[1].y, 'upper line first');

        // The marks are checked against the document: still text under them.
        await s.press('btn-verify-redaction');
        await s.page.waitForFunction(() => {
          const r = document.getElementById('redaction-report');
          return r !== null && !r.classList.contains('hidden');
        });
        const report = await s.page.textContent('#redaction-report-body');
        assert.match(report, /Geprüfte Bereiche: 2/);
        assert.match(report, /Verbleibende Textobjekte: [1-9]/);
        await s.press('btn-redact-text');
        assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'view');
      });
    });

test(
    'a layer reply that arrives after another document was opened is neither cached nor used',
    async () => {
      const file = writeTextPdf(path.join(dir, 'spaet.pdf'), 8, twoLines);
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 8);
        await s.idle();
        const r = await s.page.evaluate(async () => {
          const pending = getTextLayoutForPage(6);
          resetTextLayoutCache();
          const entry = await pending;
          return {
            stale: entry.stale === true,
            ok: entry.ok,
            cached: 6 in folvaneTest.textLayoutCache
          };
        });
        assert.deepEqual(r, {stale: true, ok: false, cached: false});
        // A failing page is asked again only after 1.5 s.
        const retry = await s.page.evaluate(async () => {
          const first = await getTextLayoutForPage(99);
          const again = await getTextLayoutForPage(99);
          return {ok: first.ok, same: first === again};
        });
        assert.deepEqual(retry, {ok: false, same: true});
      });
    });

test(
    'a drag from page 2 up to above the text of page 1 selects from the start of page 1 to the press point',
    async () => {
      const file = writeTextPdf(path.join(dir, 'seiten.pdf'), 4, twoLines);
      await withSession(async (s) => {
        await allowClipboard(s);
        await s.goto();
        await s.open(file, 4);
        await s.idle();
        await s.press('btn-zoom-out');
        await s.press('btn-zoom-out');
        await s.idle();
        await s.page.evaluate(
            () => (document.getElementById('viewer').scrollTop = 0));
        await s.idle();
        await s.page.waitForFunction(
            () => [0, 1].every(
                (i) =>
                    folvaneTest.textLayoutCache[i] && folvaneTest.textLayoutCache[i].ok));
        // Press inside "Zweite" on page 2, release in the margin above the
        // text of page 1.
        const from = await clientPoint(s.page, 1, 72 + 18 * 1.5, 666);
        const to = await clientPoint(s.page, 0, 300, 800);
        await drag(s, from, to);
        const sel = await s.page.evaluate(() => selectionRange());
        assert.deepEqual(sel.from, {page: 0, pos: 0});
        assert.equal(sel.to.page, 1);
        await s.page.keyboard.press('Control+c');
        await s.waitToast('Text aus 2 Seiten kopiert');
        assert.match(
            await clipboard(s),
            /^Erste Zeile der Seite 1\nZweite Zeile mit Inhalt 1\nErste Zeile der Seite 2\nZwe?$/);
      }, {viewport: {width: 1280, height: 1000}});
    });

test(
    'double click selects a word (a blank alone); copying is refused where the document forbids it',
    async () => {
      const file = writeTextPdf(path.join(dir, 'wort.pdf'), 1, twoLines);
      await withSession(async (s) => {
        await openForCopy(s, file, 1);
        const selected = () => selectedText(s);
        // Inside "Zeile" on the first line.
        const w = await clientPoint(s.page, 0, 72 + 18 * 3.6, 706);
        await s.page.mouse.dblclick(w.x, w.y);
        assert.equal(await selected(), 'Zeile');
        // The blank between "Erste" and "Zeile".
        const layout = await s.page.evaluate(
            () => folvaneTest.textLayoutCache[0].chars.find((c) => c.ch === ' '));
        const b =
            await clientPoint(s.page, 0, layout.x + layout.width / 2, 706);
        await s.page.mouse.dblclick(b.x, b.y);
        assert.equal(await selected(), ' ');

        await s.page.mouse.dblclick(w.x, w.y);
        await s.page.evaluate(
            () => folvaneTest.setPermissions({allow_copying: false}));
        await s.page.keyboard.press('Control+c');
        await s.waitToast('Kopieren ist in diesem Dokument nicht erlaubt');
        await s.page.evaluate(() => copyPageText(0));
        await s.waitToast('Kopieren ist in diesem Dokument nicht erlaubt');
        assert.equal(s.count('extract_text'), 0);
      });
    });

// Word gaps that a producer makes with character spacing instead of a blank
// glyph (as ghostscript prints man pages): a double click takes one word,
// and copying the line gives the words apart.
test('a word gap made by character spacing parts words for double click and copy',
     async () => {
       const file = writeTextPdf(path.join(dir, 'abstand.pdf'), [{
         lines: [{
           x: 72,
           y: 700,
           size: 18,
           // "y" and "o" in one string, the gap between them made by
           // character spacing; "ther" placed anew after the "o".
           ops: '(an) Tj 6 Tc (yo) Tj 0 Tc 45.024 0 Td (ther) Tj',
         }],
       }]);
       await withSession(async (s) => {
         await openForCopy(s, file, 1);
         const selected = () => selectedText(s);
         const chars =
             await s.page.evaluate(() => folvaneTest.textLayoutCache[0].chars);
         const middleOf = (ch) => {
           const c = chars.find((k) => k.ch === ch);
           return [c.x + c.width / 2, c.y + c.height / 2];
         };
         // Inside "any" (its "n") and inside "other" (its "h").
         for (const [ch, word] of [['n', 'any'], ['h', 'other']]) {
           const [x, y] = middleOf(ch);
           const p = await clientPoint(s.page, 0, x, y);
           await s.page.mouse.dblclick(p.x, p.y);
           assert.equal(await selected(), word);
         }
         const [x, y] = middleOf('h');
         const p = await clientPoint(s.page, 0, x, y);
         await s.page.mouse.click(p.x, p.y, {clickCount: 3});
         await s.page.keyboard.press('Control+c');
         await s.waitToast('Text kopiert');
         assert.equal(await clipboard(s), 'any other');
       });
     });

// Prints `body` (18 pt DejaVu Sans unless it says otherwise) to `file` as
// the browser prints a page, opens it for copying and gives its first page's
// characters.
async function printAndOpen(s, file, body) {
  const printer = await s.context.newPage();
  await printer.setContent(
      '<!doctype html><meta charset="utf-8"><style>body{font:18pt ' +
      '"DejaVu Sans"}</style>' + body);
  fs.writeFileSync(file, await printer.pdf({format: 'A4'}));
  await printer.close();
  await openForCopy(s, file, 1);
  return s.page.evaluate(() => folvaneTest.textLayoutCache[0].chars);
}

// A Persian line as the browser prints it draws the zero-width non-joiner of
// کتاب‌ها as a blank glyph named by its replacement text: a drag across the
// line copies the word as typed and a double click takes it whole.
test('a Persian word keeps its non-joiner in copy and word selection',
     async () => {
       const file = path.join(dir, 'persisch.pdf');
       await withSession(async (s) => {
         const chars = await printAndOpen(
             s, file,
             '<p dir="rtl">کتاب\u200cها را خواندم</p>' +
                 '<p dir="rtl">شعر را خواندم</p>');
         const mid = (c) => [c.x + c.width / 2, c.y + c.height / 2];
         // From right of the first line's first letter to left of its last
         // (the second line keeps the copy from reading the whole page's
         // text).
         const line = chars.filter((c) => c.line === chars[0].line);
         const first = line[0], last = line[line.length - 1];
         const from = await clientPoint(
             s.page, 0, first.x + first.width + 2, mid(first)[1]);
         const to = await clientPoint(s.page, 0, last.x - 2, mid(last)[1]);
         await drag(s, from, to);
         await s.page.keyboard.press('Control+c');
         await s.waitToast('Text kopiert');
         assert.equal(await clipboard(s), 'کتاب\u200cها را خواندم');

         const w = await clientPoint(s.page, 0, ...mid(chars[1]));
         await s.page.mouse.dblclick(w.x, w.y);
         const r = await s.page.evaluate(() => selectionRange());
         assert.equal(
             chars.slice(r.from.pos, r.to.pos).map((c) => c.ch).join(''),
             'کتاب\u200cها');
       });
     });

// Letters spaced apart (CSS letter-spacing) and words with vowel marks
// (Hebrew niqqud, drawn by the browser as glyphs of their own): a double
// click on a letter takes the whole word, and copying a line gives it as
// typed.
test('a double click takes a word whole with its letters spaced or its vowel marks',
     async () => {
       const file = path.join(dir, 'gesperrt.pdf');
       await withSession(async (s) => {
         const chars = await printAndOpen(
             s, file,
             '<p style="letter-spacing:0.3em">Quartalsbericht kommt</p>' +
                 '<p dir="rtl" style="font-family:\'Noto Serif Hebrew\'">' +
                 'שָׁלוֹם עֲלֵיכֶם</p>');
         const mid = (c) => [c.x + c.width / 2, c.y + c.height / 2];
         const selection = async () => {
           const r = await s.page.evaluate(() => selectionRange());
           return chars.slice(r.from.pos, r.to.pos)
               .map((c) => c.ch)
               .join('')
               .normalize('NFC');
         };
         // Letters of both words, the marked one from inside it.
         const letter = (ch) => chars.find((c) => c.ch === ch);
         for (const [ch, word] of [
                  ['b', 'Quartalsbericht'], ['l', 'Quartalsbericht'],
                  ['ו', 'שָׁלוֹם'], ['ל', 'שָׁלוֹם']]) {
           const p = await clientPoint(s.page, 0, ...mid(letter(ch)));
           await s.page.mouse.dblclick(p.x, p.y);
           assert.equal(await selection(), word.normalize('NFC'), ch);
         }
         const p = await clientPoint(s.page, 0, ...mid(letter('b')));
         await s.page.mouse.click(p.x, p.y, {clickCount: 3});
         await s.page.keyboard.press('Control+c');
         await s.waitToast('Text kopiert');
         assert.equal(await clipboard(s), 'Quartalsbericht kommt');
       });
     });

// On a page shown turned by 90 degrees the lines run down the screen, and
// Hebrew lines run from right to left: a drag from the start of the first
// line to the end of the second copies the two lines, a double click takes
// one word.
const turnedLines = [{
  rotate: 90,
  lines: twoLines(0),
}];
const hebrewLines = [{
  lines: [
    {text: 'שלום עולם טוב', x: 72, y: 700, size: 18, rtl: true},
    {text: 'שורה שניה כאן', x: 72, y: 660, size: 18, rtl: true},
  ],
}];
// Where a point of the page's own space is shown on the turned page.
const turned = (u, v) => [v, 595 - u];
const letter = 18 * 0.6;  // advance of each Hebrew letter

for (const c of [
  {
    name: 'a page turned by 90 degrees',
    pages: turnedLines,
    from: turned(72 + 18 * 2.6, 706),
    to: turned(72 + 18 * 7.05, 666),
    copied: /^Zeile der Seite 1\nZweite Zeile mit$/,
    word: turned(72 + 18 * 3.6, 706),
    wordText: 'Zeile',
  },
  {
    name: 'right-to-left lines',
    pages: hebrewLines,
    from: [72 + 13 * letter - 2, 706],
    to: [72 + 2, 666],
    copied: /^שלום עולם טוב\nשורה שניה כאן$/,
    word: [72 + 6.5 * letter, 706],
    wordText: 'עולם',
  },
]) {
  test(`copying and word selection keep the lines on ${c.name}`, async () => {
    const file = writeTextPdf(
        path.join(dir, `richtung-${c.wordText}.pdf`), c.pages);
    await withSession(async (s) => {
      await openForCopy(s, file, 1);
      const from = await clientPoint(s.page, 0, ...c.from);
      const to = await clientPoint(s.page, 0, ...c.to);
      await drag(s, from, to);
      assert.equal(
          await s.page.locator('.text-selection-rect').count(), 2,
          'one mark per line');
      await screenshot(s.page, `text-selection-${c.wordText}`);
      await s.page.keyboard.press('Control+c');
      await s.waitToast('Text kopiert');
      assert.match(await clipboard(s), c.copied);

      const w = await clientPoint(s.page, 0, ...c.word);
      await s.page.mouse.dblclick(w.x, w.y);
      const r = await s.page.evaluate(() => selectionRange());
      const selected = await s.page.evaluate(
          ([a, b]) => folvaneTest.textLayoutCache[0]
                          .chars.slice(a, b)
                          .map((ch) => ch.ch)
                          .join(''),
          [r.from.pos, r.to.pos]);
      assert.equal(selected, c.wordText);
    });
  });
}
