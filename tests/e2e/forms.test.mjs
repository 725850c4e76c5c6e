// Form mode against the real command layer: widgets over a form on a long
// document, filling and toggling, saving and reopening, the size menu and
// flattening, and new fields placed by a click.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import path from 'node:path';
import {test} from 'node:test';

import {writePdf} from './lib/fixtures.mjs';
import {writeFormPdf, writeLimitedFormPdf} from './lib/form_fixture.mjs';
import {screenshot, tempDir, waitForDocument, withSession} from './lib/harness.mjs';

const dir = tempDir();
const WIDGETS = 8;

async function waitWidgets(s, n = WIDGETS) {
  await s.page.waitForFunction(
      (k) =>
          document.querySelectorAll('#page-container .form-widget').length ===
          k,
      n, {timeout: 20000});
}

const lastArgs = (s, command) =>
    s.calls.filter((c) => c.command === command).at(-1).args;

const fieldsOf = (s) =>
    s.invoke('get_form_fields', {pageIndex: 0}).then((r) => r.reply);

test(
    'a form on a 200-page document: values shown as stored, filled, toggled, saved and reopened with its values',
    async () => {
      const file = writeFormPdf(path.join(dir, 'formular.pdf'), {pages: 200});
      const out = path.join(dir, 'formular-ausgefuellt.pdf');
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 200);
        // A document whose first page has fields opens in form mode.
        await waitWidgets(s);
        assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'form');
        const shown = await s.page.evaluate(
            () => [...document.querySelectorAll('.form-widget .form-text')].map(
                (i) => [i.title, i.value, i.placeholder]));
        // Text that merely contains "null" or "undefined" is the user's text.
        assert.deepEqual(shown, [
          ['nachname', 'Nullpunkt', 'nachname'],
          ['null_wert', 'undefined value', 'null_wert'],
          ['menge', '0', 'menge'],
        ]);
        assert.equal(await s.page.inputValue('.form-combobox'), 'Schweiz');
        assert.equal(
            await s.page.textContent('.form-combobox option:first-child'),
            '— Auswählen —');
        const list = await s.page.evaluate(() => {
          const l = document.querySelector('.form-listbox');
          return {
            size: l.size,
            h: l.parentElement.getBoundingClientRect().height
          };
        });
        assert.equal(list.size, Math.max(2, Math.floor(list.h / 18)));
        // Placement: the text field's box is its rectangle scaled to the image.
        const place = await s.page.evaluate(() => {
          const img = document.querySelector(
              '.page-wrapper[data-page-index="0"] img.rendered-page');
          const box = document.querySelector('.form-widget-text')
                          .getBoundingClientRect();
          const r = img.getBoundingClientRect();
          return {
            sx: r.width / 595.28,
            sy: r.height / 841.89,
            left: box.left - r.left,
            top: box.top - r.top,
            w: box.width,
            h: box.height
          };
        });
        assert.ok(Math.abs(place.left - 100 * place.sx) < 1.5);
        assert.ok(Math.abs(place.top - (841.89 - 724) * place.sy) < 1.5);
        assert.ok(Math.abs(place.w - 220 * place.sx) < 1.5);
        assert.ok(Math.abs(place.h - 24 * place.sy) < 1.5);

        await s.page.fill('.form-text[title="nachname"]', 'Müller');
        await s.page.press('.form-text[title="nachname"]', 'Enter');
        await s.waitCalls('fill_form_field', 1);
        assert.deepEqual(
            lastArgs(s, 'fill_form_field'),
            {pageIndex: 0, fieldName: 'nachname', value: 'Müller'});
        await s.page.click('.form-checkbox');
        await s.waitCalls('toggle_form_checkbox', 1);
        assert.deepEqual(lastArgs(s, 'toggle_form_checkbox'), {
          pageIndex: 0,
          fieldName: 'agb',
          checked: true,
          annotationIndex: 3
        });
        const radios = '.form-radio';
        await s.page.locator(radios).nth(1).click();
        await s.waitCalls('toggle_form_checkbox', 2);
        assert.equal(lastArgs(s, 'toggle_form_checkbox').annotationIndex, 5);
        assert.deepEqual(
            await s.page.$$eval(radios, (rs) => rs.map((r) => r.checked)),
            [false, true]);
        await s.page.selectOption('.form-combobox', 'Italien');
        await s.waitCalls('fill_form_field', 2);
        assert.deepEqual(
            lastArgs(s, 'fill_form_field'),
            {pageIndex: 0, fieldName: 'land', value: 'Italien'});
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);

        const fields = await fieldsOf(s);
        assert.equal(fields[0].value, 'Müller');
        assert.equal(fields[3].checked, true);
        assert.deepEqual([fields[4].checked, fields[5].checked], [false, true]);
        await screenshot(s.page, 'forms-filled-1280');

        await s.dialogs([{kind: 'save', answer: out}]);
        await s.press('btn-save');
        await s.waitToast('Gespeichert: formular-ausgefuellt.pdf');
        execFileSync('qpdf', ['--check', out]);

        // Leaving form mode renders the pages with the new values.
        await s.press('btn-form');
        assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'view');
        assert.equal(await s.page.locator('.form-widget').count(), 0);

        await s.open(out, 200);
        await waitWidgets(s);
        assert.equal(
            await s.page.inputValue('.form-text[title="nachname"]'), 'Müller');
        assert.equal(await s.page.isChecked('.form-checkbox'), true);
        assert.deepEqual(
            await s.page.$$eval(radios, (rs) => rs.map((r) => r.checked)),
            [false, true]);
      });
    });

test(
    'size menu at 800 × 600 and flattening with the chosen size; form mode is gone afterwards',
    async () => {
      const file = writeFormPdf(path.join(dir, 'groessen.pdf'), {pages: 3});
      const out = path.join(dir, 'eingebrannt.pdf');
      await withSession(async (s) => {
        await s.goto();
        await s.open(file, 3);
        await waitWidgets(s);
        const first = s.page.locator('.form-widget-text').first();
        await first.hover();
        const aa = first.locator('.form-size-btn');
        assert.equal(await aa.isVisible(), true);
        assert.equal(await aa.getAttribute('title'), 'Schriftgröße wählen');
        await aa.click();
        const items = await s.page.$$eval(
            '.form-size-menu .form-size-item',
            (xs) => xs.map(
                (x) => [x.textContent, x.classList.contains('current')]));
        assert.deepEqual(items.map((i) => i[0]), [
          'Auto', '6', '7', '8', '9', '10', '11', '12', '14', '16', '18', '20',
          '24'
        ]);
        assert.deepEqual(items.filter((i) => i[1]).map((i) => i[0]), ['Auto']);
        await s.page.click('.form-size-menu .form-size-item:text-is("14")');
        assert.equal(await s.page.locator('.form-size-menu').count(), 0);
        assert.deepEqual(
            await s.page.evaluate(() => folvaneTest.formFontSizes), {'0-0': 14});
        assert.equal(
            await s.page.$eval(
                '.form-text[title="nachname"]', (i) => i.style.fontSize),
            '14px');
        // Auto removes the key again; a second menu closes the first; a
        // click elsewhere closes it.
        await first.hover();
        await aa.click();
        await s.page.click('.form-size-menu .form-size-item:text-is("Auto")');
        assert.deepEqual(await s.page.evaluate(() => folvaneTest.formFontSizes), {});
        await first.hover();
        await aa.click();
        const second = s.page.locator('.form-widget-text').nth(1);
        // (the open menu covers the second field's button: clicked directly)
        await second.locator('.form-size-btn').dispatchEvent('click');
        assert.equal(await s.page.locator('.form-size-menu').count(), 1);
        // ... and so does a size choice of another tool (a pending overlay's).
        await s.page.evaluate(() => {
          const other = document.createElement('div');
          other.className = 'font-size-choice';
          other.id = 'fremdes-menue';
          document.body.appendChild(other);
        });
        await second.locator('.form-size-btn').dispatchEvent('click');
        assert.equal(
            await s.page.evaluate(
                () => $('fremdes-menue').classList.contains('hidden')),
            true);
        await second.locator('.form-size-btn').dispatchEvent('click');
        await s.page.mouse.click(5, 595);
        assert.equal(await s.page.locator('.form-size-menu').count(), 0);
        await first.hover();
        await aa.click();
        await screenshot(s.page, 'forms-size-menu-800');
        await s.page.click('.form-size-menu .form-size-item:text-is("14")');

        await s.press('btn-flatten-form');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('#confirm-modal .confirm-modal-message'),
            'Formularwerte werden permanent in das PDF eingebrannt. Formularfelder sind danach nicht mehr bearbeitbar. Fortfahren?');
        await s.page.click('#confirm-modal .confirm-ok-btn');
        await s.waitToast('Formularwerte eingebrannt');
        assert.deepEqual(
            lastArgs(s, 'flatten_form_fields'), {fontSizes: {'0-0': 14}});
        const ui = await s.page.evaluate(
            () => ({
              mode: folvaneTest.mode,
              flattened: folvaneTest.flattened,
              widgets: document.querySelectorAll('.form-widget').length,
              form: [
                $('btn-form').disabled, $('btn-form').title,
                $('btn-form').classList.contains('active')
              ],
              flatten:
                  [$('btn-flatten-form').disabled, $('btn-flatten-form').title],
            }));
        assert.deepEqual(ui, {
          mode: 'view',
          flattened: true,
          widgets: 0,
          form: [
            true,
            'Formularmodus nicht verfügbar – Formularfelder wurden eingebrannt',
            false
          ],
          flatten: [
            true, 'Bereits eingebrannt – Formularfelder existieren nicht mehr'
          ],
        });
        assert.deepEqual(await fieldsOf(s), []);
        // Form mode cannot be switched on again for this document.
        await s.page.evaluate(() => toggleFormMode());
        assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'view');

        await s.dialogs([{kind: 'save', answer: out}]);
        await s.press('btn-save');
        await s.waitToast('Gespeichert: eingebrannt.pdf');
        // The chosen size is burnt in: the word is taller than the 12-point
        // value of the field below it.
        const bbox = execFileSync('pdftotext', [
                       '-bbox', '-f', '1', '-l', '1', out, '-'
                     ]).toString();
        const height = (word) => {
          const m =
              new RegExp(
                  `yMin="([\\d.]+)" xMax="[\\d.]+" yMax="([\\d.]+)">${word}<`)
                  .exec(bbox);
          assert.ok(m, word + ' burnt in');
          return Number(m[2]) - Number(m[1]);
        };
        assert.ok(height('Nullpunkt') > height('undefined') * 1.1);

        // Opening another document makes form mode available again.
        await s.open(file, 3);
        await waitWidgets(s);
        assert.equal(
            await s.page.evaluate(() => $('btn-form').disabled), false);
      }, {viewport: {width: 800, height: 600}});
    });

test('new check box and text field placed where the user clicks', async () => {
  const file = writePdf(path.join(dir, 'leer.pdf'), {pages: 2});
  await withSession(async (s) => {
    await s.goto();
    await s.open(file, 2);
    await s.idle();
    const create = async (answer, name, shown = name) => {
      await s.page.click('#menubar .menu-title:text-is("Signatur & Formular")');
      await s.page.click('.menu-item:has-text("Formularfeld erstellen…")');
      await s.page.waitForSelector('#prompt-modal:not(.hidden)');
      assert.equal(
          await s.page.textContent('#prompt-modal .prompt-modal-title'),
          'Formularfeld erstellen');
      assert.equal(
          await s.page.textContent('#prompt-modal .prompt-modal-message'),
          'Feldart wählen:\n\n1 = Textfeld\n2 = Checkbox\n\nNummer eingeben:');
      await s.page.fill('#prompt-modal .prompt-modal-input', answer);
      await s.page.keyboard.press('Enter');
      await s.page.waitForFunction(
          () => document.querySelector('#prompt-modal .prompt-modal-message')
                    .textContent.startsWith('Feldname'));
      assert.equal(
          await s.page.textContent('#prompt-modal .prompt-modal-message'),
          'Feldname (eindeutig, z. B. „nachname"):');
      await s.page.fill('#prompt-modal .prompt-modal-input', name);
      await s.page.keyboard.press('Enter');
      await s.waitToast('Auf die Seite klicken, um das Feld zu platzieren');
      assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'form-create');
      const img = s.page.locator(
          '.page-wrapper[data-page-index="0"] img.rendered-page');
      const r = await img.boundingBox();
      await img.click({position: {x: 120, y: 150}});
      await s.waitToast('Formularfeld „' + shown + '" erstellt');
      assert.equal(await s.page.evaluate(() => folvaneTest.mode), 'view');
      return {px: (120 * 595.28) / r.width, top: (150 * 841.89) / r.height};
    };
    const cb = await create('2', 'zustimmung');
    let args = lastArgs(s, 'create_form_field');
    assert.equal(args.kind, 'checkbox');
    assert.deepEqual([args.width, args.height], [16, 16]);
    let fields = await fieldsOf(s);
    let f = fields.find((x) => x.name === 'zustimmung');
    assert.equal(f.field_type, 'Checkbox');
    // The click point is the field's upper left corner.
    assert.ok(Math.abs(f.x - cb.px) < 1.5, `x ${f.x} vs ${cb.px}`);
    assert.ok(Math.abs(841.89 - (f.y + f.height) - cb.top) < 1.5);

    const tf = await create('7', ' ort ', 'ort');
    args = lastArgs(s, 'create_form_field');
    assert.deepEqual(
        [args.kind, args.name, args.width, args.height],
        ['text', 'ort', 160, 24]);
    fields = await fieldsOf(s);
    f = fields.find((x) => x.name === 'ort');
    assert.equal(f.field_type, 'Text');
    assert.ok(Math.abs(f.x - tf.px) < 1.5);
    assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);
    // Form mode now shows both fields.
    await s.press('btn-form');
    await waitWidgets(s, 2);
  });
});

// A value typed into a field and not yet handed over (no Tab, no Enter) is
// handed over before the question about unsaved changes, whichever way the
// document is left: the question is asked, and "Abbrechen" keeps the value.
test('a value still being typed is kept and asked about before the document is replaced or closed', async () => {
  const file = writeFormPdf(path.join(dir, 'tippen.pdf'));
  const other = writePdf(path.join(dir, 'anderes.pdf'), {pages: 2});
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    const ways = [
      ['another PDF dropped', () => s.drop([other])],
      ['handed over', () => s.emit('open-file', other)],
      ['its tab closed', () => page.click('.tab.active', {button: 'middle'})],
      ['the window closed', async () => {
        assert.equal(
            await page.evaluate(() => window.folvane.hasUnsavedWork()), true);
      }],
    ];
    let typed = 0;
    for (const [way, leave] of ways) {
      await page.evaluate(() => folvaneTest.setModified(false));
      await s.open(file, 1);
      await waitWidgets(s);
      const value = `Getippt ${++typed}`;
      await page.fill('.form-text[title="nachname"]', value);
      assert.equal(await page.evaluate(() => folvaneTest.modified), false);
      await leave();
      if (way !== 'the window closed') {
        await page.waitForSelector('#confirm-modal:not(.hidden)', {timeout: 5000})
            .catch(() => {
              throw new Error(`${way}: no question`);
            });
        await page.click('#confirm-modal .confirm-cancel-btn');
      }
      await s.waitCalls('fill_form_field', typed);
      assert.equal(lastArgs(s, 'fill_form_field').value, value, way);
      await waitForDocument(page, file, 1);
      assert.equal(await page.evaluate(() => folvaneTest.modified), true, way);
    }
    assert.equal(s.count('open_document'), ways.length);
  });
});

test('input stops at a field\'s maximum length; read-only fields are shown, not edited', async () => {
  const file = writeLimitedFormPdf(path.join(dir, 'grenzen.pdf'));
  await withSession(async (s) => {
    await s.goto();
    await s.open(file, 1);
    await waitWidgets(s, 3);
    const plz = s.page.locator('.form-widget .form-text[title="plz"]');
    await plz.click();
    await s.page.keyboard.type('1234567');
    assert.equal(await plz.inputValue(), '12345');
    await s.page.keyboard.press('Enter');
    await s.page.waitForFunction(
        () => folvaneTest.modified === true, null, {timeout: 10000});
    let fields = await fieldsOf(s);
    assert.equal(fields.find((f) => f.name === 'plz').value, '12345');
    assert.equal(fields.find((f) => f.name === 'plz').max_length, 5);

    // Read-only: the text stays, nothing is sent, the check box is disabled.
    const kunde = s.page.locator('.form-widget .form-text.form-readonly');
    assert.equal(await kunde.inputValue(), 'K-17');
    assert.equal(await kunde.evaluate((i) => i.readOnly), true);
    assert.match(await kunde.getAttribute('title'), /schreibgeschützt/);
    await kunde.click();
    await s.page.keyboard.type('neu');
    await s.page.keyboard.press('Enter');
    assert.equal(await kunde.inputValue(), 'K-17');
    const box = s.page.locator('.form-widget .form-checkbox');
    assert.equal(await box.isDisabled(), true);
    const fills = s.calls.filter(
        (c) => c.command === 'fill_form_field' && c.args.fieldName === 'kunde');
    assert.equal(fills.length, 0);
    fields = await fieldsOf(s);
    assert.equal(fields.find((f) => f.name === 'kunde').value, 'K-17');
    assert.equal(fields.find((f) => f.name === 'geprueft').checked, false);
    await screenshot(s.page, 'form-limits');
  });
});
