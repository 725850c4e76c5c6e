// Whole-document tools: comparison, attachments, PDF/A export and text
// recognition with its language data, against the real command layer.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {pageTexts, writeObjects, writePdf} from './lib/fixtures.mjs';
import {screenshot, tempDir, withSession} from './lib/harness.mjs';

const dir = tempDir('folvane-e2e-doctools-');
// The shared check of an exported PDF/A file (the C++ tests run it too).
const pdfaCheck = fileURLToPath(new URL('../kit/pdfa_check.py', import.meta.url));

async function menu(s, title, label) {
  await s.page.click(`#menubar .menu-title:text-is("${title}")`);
  const item = s.page.locator(
      `#menubar .menu.open .menu-item:has(.menu-label:text-is("${label}"))`);
  assert.equal(
      await item.getAttribute('aria-disabled'), 'false', label + ' enabled');
  await item.click();
}

const pageSpecs = (texts) => texts.map((text) => ({text}));

test(
    'compare with itself, with a changed copy and with a longer one; every row and its difference image',
    async () => {
      const base = writePdf(
          path.join(dir, 'basis.pdf'),
          {pages: pageSpecs(['Eins', 'Zwei', 'Drei'])});
      const changed = writePdf(
          path.join(dir, 'geaendert.pdf'),
          {pages: pageSpecs(['Eins', 'Anders', 'Drei'])});
      const longer = writePdf(
          path.join(dir, 'laenger.pdf'),
          {pages: pageSpecs(['Eins', 'Zwei', 'Drei', 'Vier'])});
      await withSession(async (s) => {
        await s.goto();
        await s.open(base, 3);

        await s.dialogs([{kind: 'open', answer: base}]);
        await menu(s, 'Extras', 'Mit PDF vergleichen…');
        await s.page.waitForSelector('#compare-modal:not(.hidden)');
        await s.page.waitForSelector('#compare-pages .compare-summary');
        assert.equal(
            await s.page.textContent('#compare-title'),
            'PDF-Vergleich mit „basis.pdf"');
        assert.equal(
            await s.page.textContent('#compare-pages .compare-summary'),
            'Kein inhaltlicher Unterschied gefunden (3 Seiten).');
        assert.deepEqual(
            await s.page.$$eval(
                '#compare-pages .compare-page-row',
                (rows) => rows.map((r) => r.textContent)),
            [
              'Seite 1 — identisch', 'Seite 2 — identisch',
              'Seite 3 — identisch'
            ]);
        assert.equal(s.count('render_compare_page'), 0, 'no difference image');
        await s.page.click('#compare-close');
        assert.equal(await s.page.isHidden('#compare-modal'), true);

        await s.dialogs([{kind: 'open', answer: changed}]);
        await menu(s, 'Extras', 'Mit PDF vergleichen…');
        await s.page.waitForSelector('#compare-preview img.compare-image');
        assert.equal(
            await s.page.textContent('#compare-pages .compare-summary'),
            '1 von 3 Seiten weichen ab.');
        const second =
            await s.page.textContent('#compare-pages .compare-page-row.active');
        assert.match(
            second, /^Seite 2 — geändert \(\+\d+ \/ −\d+ Zeilen\)$/);
        assert.equal(
            await s.page.$eval(
                '#compare-pages .compare-page-row.active',
                (r) => r.classList.contains('compare-diff')),
            true);
        const call =
            s.calls.find((c) => c.command === 'render_compare_page').args;
        assert.deepEqual(call, {path: changed, pageIndex: 1, width: 1000});
        // Another row: its own image.
        await s.page.click('#compare-pages .compare-page-row >> nth=0');
        await s.waitCalls('render_compare_page', 2);
        await s.page.waitForSelector('#compare-preview img.compare-image');
        await s.page.mouse.click(5, 5);  // the backdrop closes it
        assert.equal(await s.page.isHidden('#compare-modal'), true);

        await s.dialogs([{kind: 'open', answer: longer}]);
        await menu(s, 'Extras', 'Mit PDF vergleichen…');
        await s.page.waitForSelector('#compare-pages .compare-summary');
        await s.page.waitForSelector('#compare-preview img.compare-image');
        assert.equal(
            await s.page.textContent(
                '#compare-pages .compare-page-row >> nth=3'),
            'Seite 4 — nur in Vergleichsdatei');
        await s.page.setViewportSize({width: 800, height: 600});
        await screenshot(s.page, 'compare-800x600');
        await s.page.keyboard.press('Escape');
        assert.equal(await s.page.isHidden('#compare-modal'), true);

        // A file that is no PDF: the failure stands in the dialog.
        const bogus = path.join(dir, 'kaputt.pdf');
        fs.writeFileSync(bogus, 'kein PDF');
        await s.dialogs([{kind: 'open', answer: bogus}]);
        await menu(s, 'Extras', 'Mit PDF vergleichen…');
        await s.page.waitForFunction(
            () => document.getElementById('compare-pages')
                      .textContent.startsWith('Vergleich fehlgeschlagen: '));
      });
    });

test(
    'attachments: add, save, keep through saving, remove only after asking',
    async () => {
      const doc = writePdf(path.join(dir, 'mit-anhang.pdf'), {pages: 2});
      const note = path.join(dir, 'notiz.txt');
      fs.writeFileSync(note, 'Inhalt der Notiz\n');
      const savedNote = path.join(dir, 'notiz-kopie.txt');
      const savedDoc = path.join(dir, 'mit-anhang-gespeichert.pdf');
      await withSession(async (s) => {
        await s.goto();
        await s.open(doc, 2);
        await menu(s, 'Extras', 'Anhänge…');
        await s.page.waitForSelector('#attachments-modal:not(.hidden)');
        await s.page.waitForFunction(
            () => document.getElementById('attachments-list').textContent ===
                'Dieses Dokument enthält keine Anhänge.');

        await s.dialogs([{kind: 'open', answer: note}]);
        await s.page.click('#attachments-add');
        await s.waitToast('Datei angehängt');
        await s.page.waitForSelector('#attachments-list .attachment-row');
        assert.equal(
            await s.page.textContent('#attachments-list .attachment-name'),
            'notiz.txt');
        assert.equal(
            await s.page.textContent('#attachments-list .attachment-size'),
            '17 B');
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);

        await s.dialogs([{kind: 'save', answer: savedNote}]);
        await s.page.click('#attachments-list .attachment-save');
        await s.waitToast('Anhang gespeichert: notiz.txt');
        assert.equal(fs.readFileSync(savedNote, 'utf8'), 'Inhalt der Notiz\n');

        await s.page.click('#attachments-close');
        await s.dialogs([{kind: 'save', answer: savedDoc}]);
        await s.press('btn-save');
        await s.waitToast('Gespeichert: mit-anhang-gespeichert.pdf');
        assert.match(
            execFileSync('qpdf', ['--list-attachments', savedDoc]).toString(),
            /notiz\.txt/);

        await menu(s, 'Extras', 'Anhänge…');
        await s.page.waitForSelector('#attachments-list .attachment-row');
        // Asked first; cancelling keeps it.
        await s.page.click('#attachments-list .attachment-remove');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('#confirm-modal .confirm-modal-message'),
            'Anhang „notiz.txt" aus dem Dokument entfernen?');
        assert.equal(
            await s.page.textContent('#confirm-modal .confirm-modal-title'),
            'Anhang entfernen');
        await s.page.click('#confirm-modal .confirm-cancel-btn');
        assert.equal(s.count('remove_attachment'), 0);
        assert.equal(await s.page.isVisible('#attachments-modal'), true);

        await s.page.click('#attachments-list .attachment-remove');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        await s.page.click('#confirm-modal .confirm-ok-btn');
        await s.waitToast('Anhang entfernt');
        await s.page.waitForFunction(
            () => document.getElementById('attachments-list').textContent ===
                'Dieses Dokument enthält keine Anhänge.');
        assert.deepEqual((await s.invoke('list_attachments')).reply, []);
      });
    });

test(
    'PDF/A export asks, proposes a name beside the file and leaves the document as it is',
    async () => {
      const doc = writePdf(path.join(dir, 'Bericht.PDF'), {pages: 120});
      const out = path.join(dir, 'bericht-archiv');
      await withSession(async (s) => {
        await s.goto();
        await s.open(doc, 120);
        await menu(s, 'Extras', 'Als PDF/A exportieren (experimentell)…');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('#confirm-modal .confirm-modal-title'),
            'Als PDF/A exportieren (experimentell)');
        assert.equal(
            await s.page.textContent('#confirm-modal .confirm-modal-message'),
            'Das Dokument wird mit PDF/A-2b-Kennung (XMP) und sRGB-Farbprofil exportiert.\n\n' +
                'Schriften werden eingebettet, Anmerkungen erhalten ein Erscheinungsbild, JavaScript, Startaktionen und Anhänge, die kein PDF/A sind, werden entfernt. Lässt sich das Dokument nicht konform machen, wird der Export mit Begründung abgebrochen. Verschlüsselte PDFs müssen zuerst entsperrt werden.\n\n' +
                'Fortfahren?');
        // Cancelled: no save dialog, no export. What a cancelled export went
        // on to ask would come before what the next one asks: the next
        // export's save dialog is the first one asked for.
        await s.page.click('#confirm-modal .confirm-cancel-btn');
        await s.dialogs([{kind: 'save', answer: out}]);
        await menu(s, 'Extras', 'Als PDF/A exportieren (experimentell)…');
        await s.page.click('#confirm-modal .confirm-ok-btn');
        await s.waitToast('PDF/A exportiert: bericht-archiv.pdf', 30000);
        await s.waitCalls('export_pdfa', 1);
        assert.deepEqual(s.dialogsAsked, ['save']);
        assert.equal(s.count('export_pdfa'), 1);
        const exported = out + '.pdf';
        execFileSync('qpdf', ['--check', exported]);
        assert.equal(
            s.calls.find((c) => c.command === 'export_pdfa').args.outputPath,
            exported);
        const facts = JSON.parse(
            execFileSync('/usr/bin/python3', [pdfaCheck, exported]).toString());
        assert.deepEqual(facts, {
          identification: ['2', 'B'],
          disagreements: [],
          interpolated: [],
          buttons: [],
          signatures: [],
        });
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), false);
      });
    });

test(
    'PDF/A export that cannot conform: the toast names the font and no file is written',
    async () => {
      const content = 'BT /F1 12 Tf 72 720 Td (Grotesk) Tj ET';
      const doc = writeObjects(path.join(dir, 'grotesk.pdf'), [
        '<< /Type /Catalog /Pages 2 0 R >>',
        '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources ' +
            '<< /Font << /F1 5 0 R >> >> /Contents 4 0 R >>',
        `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
        '<< /Type /Font /Subtype /TrueType /BaseFont /FolvaneGrotesk ' +
            '/FirstChar 32 /LastChar 126 /Widths [' + '500 '.repeat(95) +
            '] /Encoding /WinAnsiEncoding /FontDescriptor << /Type ' +
            '/FontDescriptor /FontName /FolvaneGrotesk /Flags 32 /FontBBox ' +
            '[0 -200 1000 900] /ItalicAngle 0 /Ascent 900 /Descent -200 ' +
            '/CapHeight 700 /StemV 80 >> >>',
      ], 1);
      const out = path.join(dir, 'grotesk-archiv.pdf');
      await withSession(async (s) => {
        await s.goto();
        await s.open(doc, 1);
        await s.dialogs([{kind: 'save', answer: out}]);
        await menu(s, 'Extras', 'Als PDF/A exportieren (experimentell)…');
        await s.page.click('#confirm-modal .confirm-ok-btn');
        await s.waitToast(
            'PDF/A-Export fehlgeschlagen: Bearbeitungsfehler: Kein PDF/A ' +
                'möglich: Die Schrift „FolvaneGrotesk“ (Seite 1) ist nicht ' +
                'eingebettet und auf diesem System nicht vorhanden',
            30000);
        assert.equal(fs.existsSync(out), false);
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), false);
      });
    });

test(
    'recognition: page ranges, a missing language said first, a run where every page failed says so once, failure notes are not embedded, a closed dialog starts no second run and leaves no listener',
    async () => {
      const doc = writePdf(path.join(dir, 'scan.pdf'), {pages: 5});
      const big = writePdf(path.join(dir, 'gross.pdf'), {pages: 400});
      const tessdata = tempDir('folvane-tessdata-');
      process.env.TESSDATA_PREFIX = tessdata;
      await withSession(async (s) => {
        await s.goto();
        await s.open(doc, 5);
        await s.press('btn-ocr');
        await s.page.waitForSelector('#ocr-modal:not(.hidden)');
        await s.page.waitForFunction(
            () => document.getElementById('ocr-lang').value === 'deu');
        assert.equal(await s.page.isChecked('#ocr-deskew'), true);
        assert.equal(await s.page.isChecked('#ocr-scan-only'), false);

        await s.page.fill('#ocr-pages', '9');
        await s.page.click('#ocr-start');
        await s.waitToast('Ungültiger Seitenbereich');
        assert.equal(s.count('run_ocr'), 0);

        // The language has no data yet: that is said first, nothing is read.
        await s.page.fill('#ocr-pages', '2-3');
        await s.page.click('#ocr-start');
        await s.waitToast(
            'Sprachpaket „Deutsch“ ist nicht installiert – bitte zuerst über ' +
            '„+ Sprachen“ herunterladen. Hinweis: Dieses Programm enthält ' +
            'keine Texterkennung.');
        // The control it names is there.
        assert.equal(
            await s.page.textContent('#ocr-manage-langs'), '+ Sprachen');
        assert.equal(s.count('run_ocr'), 0);
        assert.equal(await s.page.isEnabled('#ocr-start'), true);

        // Installed, but no page recognised (no engine): the reason once, no
        // count of failure notes as characters, no result panel.
        fs.writeFileSync(path.join(tessdata, 'deu.traineddata'), 'Testdaten');
        await s.page.click('#ocr-start');
        await s.waitToast(
            'Texterkennung fehlgeschlagen (2 von 2 Seiten): ' +
            'Feature nicht verfügbar: ocr. Dieses Programm enthält keine ' +
            'Texterkennung.');
        assert.deepEqual(
            s.calls.find((c) => c.command === 'run_ocr').args,
            {pages: [1, 2], lang: 'deu', scanOnly: false, deskew: true});
        assert.match((await s.toast()).cls, /toast-error/);
        assert.equal(await s.page.isHidden('#ocr-modal'), true);
        assert.equal(await s.page.isHidden('#ocr-result-panel'), true);
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), false);
        const note = '[OCR fehlgeschlagen: Feature nicht verfügbar: ocr]';

        await s.press('btn-ocr');
        assert.equal(await s.page.inputValue('#ocr-pages'), '', 'reset');
        await s.page.click('#ocr-start');
        await s.waitCalls('run_ocr', 2);
        assert.deepEqual(
            s.calls.filter((c) => c.command === 'run_ocr')[1].args.pages,
            [0, 1, 2, 3, 4]);
        await s.waitToast(
            'Texterkennung fehlgeschlagen (5 von 5 Seiten): ' +
            'Feature nicht verfügbar: ocr. Dieses Programm enthält keine ' +
            'Texterkennung.');

        // Recognised text (as an engine would give it) is embedded; a page
        // that only carries the failure note is left out.
        const layered = path.join(dir, 'scan-mit-text.pdf');
        await s.page.evaluate((n) => {
          lastOcrPages = [
            {
              page: 0,
              text: 'Erkannter Rechnungstext',
              char_count: 23,
              was_scan: true
            },
            {page: 1, text: n, char_count: 50, was_scan: true},
          ];
          renderOcrResults();
          $('ocr-result-embed').disabled = false;
          $('ocr-result-panel').classList.remove('hidden');
        }, note);
        await s.page.click('#ocr-result-embed');
        await s.waitToast(
            'Textlayer erfolgreich eingebettet — Dokument ist jetzt durchsuchbar');
        assert.deepEqual(
            s.calls.find((c) => c.command === 'apply_ocr_text_layer').args,
            {pages: [{page_index: 0, text: 'Erkannter Rechnungstext'}]});
        assert.equal(await s.page.isHidden('#ocr-result-panel'), true);
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);
        await s.dialogs([{kind: 'save', answer: layered}]);
        await s.press('btn-save');
        await s.waitToast('Gespeichert: scan-mit-text.pdf');
        const texts = pageTexts(layered);
        assert.match(texts[0], /Erkannter Rechnungstext/);
        assert.doesNotMatch(texts[1], /OCR fehlgeschlagen/);

        // A long run: closing the dialog does not free "Erkennen".
        await s.open(big, 400);
        await s.press('btn-ocr');
        const during = await s.page.evaluate(() => {
          document.getElementById('ocr-start').click();
          document.getElementById('ocr-cancel').click();
          document.getElementById('btn-ocr').click();
          const b = document.getElementById('ocr-start');
          const r = {disabled: b.disabled, text: b.textContent};
          b.click();
          return r;
        });
        assert.deepEqual(during, {disabled: true, text: 'Läuft…'});
        await s.waitToast(
            'Texterkennung fehlgeschlagen (400 von 400 Seiten): ' +
                'Feature nicht verfügbar: ocr. Dieses Programm enthält ' +
                'keine Texterkennung.',
            60000);
        assert.equal(s.count('run_ocr'), 3, 'one run only');
        // The run's listener is gone: a late progress event changes nothing.
        // Events arrive in the order sent: once a mark sent after it has
        // arrived, so has the progress event.
        const label = await s.page.textContent('#ocr-progress-label');
        await s.page.evaluate(async () => {
          window.__marks = 0;
          await window.folvane.listen('__e2e-mark', () => window.__marks++);
        });
        await s.emit('ocr-progress', {done: 1, page: 1, total: 99});
        await s.emit('__e2e-mark', null);
        await s.page.waitForFunction(() => window.__marks === 1);
        assert.equal(await s.page.textContent('#ocr-progress-label'), label);
        assert.equal(await s.page.evaluate(() => ocrUnlisten), null);
        await s.page.setViewportSize({width: 800, height: 600});
        await screenshot(s.page, 'ocr-result-800x600');
      });
      delete process.env.TESSDATA_PREFIX;
    });

test(
    'language manager: the total in grey up to 100 MiB and in red above, deleting a language',
    async () => {
      const tessdata = tempDir('folvane-tessdata-');
      const deu = path.join(tessdata, 'deu.traineddata');
      // A sparse file: its size counts, its blocks are never written.
      fs.closeSync(fs.openSync(deu, 'w'));
      fs.truncateSync(deu, 104857600);
      process.env.TESSDATA_PREFIX = tessdata;
      const doc = writePdf(path.join(dir, 'sprachen.pdf'), {pages: 1});
      await withSession(async (s) => {
        await s.goto();
        await s.open(doc, 1);
        await s.press('btn-ocr');
        await s.page.click('#ocr-manage-langs');
        await s.page.waitForSelector('#ocr-lang-list .ocr-lang-total');
        assert.equal(
            await s.page.textContent('#ocr-lang-list .ocr-lang-total'),
            'Gesamt: 100.0 MB');
        assert.equal(
            await s.page.$eval(
                '#ocr-lang-list .ocr-lang-total',
                (e) => e.classList.contains('over')),
            false);
        const deuRow = '#ocr-lang-list .ocr-lang-row[data-code="deu"]';
        assert.match(await s.page.textContent(deuRow), /^✅Deutschdeu/);
        assert.equal(
            await s.page.textContent(
                `#ocr-lang-list .ocr-lang-row[data-code="eng"] button`),
            'Herunterladen');

        fs.truncateSync(deu, 104857601);
        await s.page.click('#ocr-manage-langs');
        await s.page.click('#ocr-manage-langs');
        await s.page.waitForSelector('#ocr-lang-list .ocr-lang-total.over');
        assert.equal(
            await s.page.textContent('#ocr-lang-list .ocr-lang-total'),
            'Gesamt: 100.0 MB ⚠️ Über 100 MB');

        await s.page.click(`${deuRow} button`);
        await s.waitToast('deu.traineddata gelöscht');
        await s.page.waitForFunction(
            () => ![...document.getElementById('ocr-lang').options].some(
                (o) => o.value === 'deu'));
        await s.page.waitForFunction(
            (sel) => document.querySelector(sel + ' button')?.textContent ===
                'Herunterladen',
            deuRow);
        assert.equal(fs.existsSync(deu), false);
      });
      delete process.env.TESSDATA_PREFIX;
    });
