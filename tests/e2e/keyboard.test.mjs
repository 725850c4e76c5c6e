// The page by keyboard alone: dialogs take the focus and give it back, and
// keys never reach what lies behind them.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';

import {writePdf} from './lib/fixtures.mjs';
import {tempDir, withSession} from './lib/harness.mjs';

const dir = tempDir();

// Where the focus is: inside the element with the id, and which element.
const focusIn = (page, id) => page.evaluate((i) => {
  const a = document.activeElement;
  return {
    inside: !!a && a !== document.body && document.getElementById(i).contains(a),
    at: a ? a.id || a.className || a.tagName : null,
  };
}, id);

// The print dialog takes its keys once its preview has loaded.
const printPreviewLoaded = (page) => page.waitForFunction(
    () => !document.getElementById('print-preview')
               .textContent.includes('wird geladen'));

async function waitFocusIn(page, id) {
  await page
      .waitForFunction((i) => {
        const a = document.activeElement;
        return a && a !== document.body && document.getElementById(i).contains(a);
      }, id, {timeout: 5000})
      .catch(async () => {
        throw new Error(`focus not in ${id}: ${
            JSON.stringify(await focusIn(page, id))}`);
      });
}

test('every dialog takes the focus, gives it back, and keeps keys from the page behind it', async () => {
  const file = writePdf(path.join(dir, 'dialoge.pdf'), {pages: 2});
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    await s.open(file, 2);
    await s.idle();
    const zoom = () => page.evaluate(() => folvaneTest.zoom);
    const focusZoomIn = () => page.focus('#btn-zoom-in');

    // The zoom button has the focus; Strg+, opens the settings over it.
    // Enter and Space act in the dialog, not on the zoom behind it.
    await focusZoomIn();
    await page.keyboard.press('Control+Comma');
    await page.waitForSelector('#settings-modal:not(.hidden)');
    await waitFocusIn(page, 'settings-modal');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    assert.equal(await zoom(), 100);
    assert.equal(await page.isVisible('#settings-modal'), true);
    // A key pressed while the focus is outside the dialog (a script moved
    // it) only brings the focus back in.
    await focusZoomIn();
    await page.keyboard.press('Space');
    await page.keyboard.press('Enter');
    assert.equal(await zoom(), 100);
    await waitFocusIn(page, 'settings-modal');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#settings-modal', {state: 'hidden'});
    assert.equal((await focusIn(page, 'main-toolbar')).at, 'btn-zoom-in');

    // Each dialog, opened by key, button or menu entry with the focus on the
    // zoom button: the focus goes in, Escape closes it and the focus is back.
    const menuEntry = (label) => page.evaluate(
        (l) => [...document.querySelectorAll('#menubar .menu-item')]
                   .find((el) => el.textContent.includes(l))
                   .click(),
        label);
    for (const [modal, open] of [
             ['print-modal', () => page.keyboard.press('Control+p')],
             ['settings-modal', () => s.press('btn-settings')],
             ['prompt-modal', () => page.evaluate(
                  () => document.getElementById('page-info').click())],
             ['sig-modal', () => s.press('btn-sign')],
             ['crypto-sign-modal', () => s.press('btn-crypto-sign')],
             ['security-modal', () => s.press('btn-security')],
             ['ocr-modal', () => s.press('btn-ocr')],
             ['merge-modal', () => s.press('btn-merge')],
             ['split-modal', () => s.press('btn-split')],
             ['compress-modal', () => s.press('btn-compress')],
             ['attachments-modal', () => menuEntry('Anhänge')],
    ]) {
      await focusZoomIn();
      await open();
      await page.waitForSelector(`#${modal}:not(.hidden)`);
      await waitFocusIn(page, modal);
      if (modal === 'print-modal') await printPreviewLoaded(page);
      await page.keyboard.press('Escape');
      await page.waitForSelector(`#${modal}`, {state: 'hidden'});
      await page
          .waitForFunction(
              () => document.activeElement ===
                  document.getElementById('btn-zoom-in'),
              null, {timeout: 5000})
          .catch(async () => {
            throw new Error(`${modal}: focus after closing on ${
                JSON.stringify(await focusIn(page, 'main-toolbar'))}`);
          });
    }
    assert.equal(await zoom(), 100);
  });
});

test('the menu bar works from the keyboard as a desktop menu bar does, inside an 800 × 600 window', async () => {
  const file = writePdf(path.join(dir, 'menues.pdf'), {pages: 3});
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    await s.open(file, 3);
    await s.idle();
    // What has the focus: a title or an entry (its text), or the body.
    const focused = () => page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return 'body';
      const label = a.querySelector('.menu-label');
      return (label ? label : a).textContent.trim();
    });
    const openMenus = () => page.evaluate(
        () => [...document.querySelectorAll('#menubar .menu.open .menu-title')]
                  .map((t) => t.textContent));
    const keys = async (...list) => {
      for (const k of list) await page.keyboard.press(k);
    };

    const roles = await page.evaluate(() => ({
      bars: document.querySelectorAll('[role="menubar"]').length,
      menus: document.querySelectorAll('#menubar [role="menu"]').length,
      titles: [...document.querySelectorAll('#menubar .menu-title')].map(
          (t) => [t.getAttribute('role'), t.getAttribute('aria-haspopup'), t.tabIndex]),
      entries: [...document.querySelectorAll('#menubar .menu-item')].every(
          (i) => /^menuitem(checkbox)?$/.test(i.getAttribute('role'))),
    }));
    assert.equal(roles.bars, 1);
    assert.equal(roles.menus, 8);
    // One stop of Tab for the whole bar.
    assert.deepEqual(
        roles.titles.map(([role, popup]) => [role, popup]),
        Array(8).fill(['menuitem', 'menu']));
    assert.deepEqual(roles.titles.map(([, , tab]) => tab), [0, -1, -1, -1, -1, -1, -1, -1]);
    assert.equal(roles.entries, true);

    await page.focus('#menubar .menu-title:text-is("Extras")');
    await keys('Enter');
    assert.deepEqual(await openMenus(), ['Extras']);
    assert.equal(await focused(), 'Komprimieren');
    const steps = [
      [['ArrowDown'], 'OCR Texterkennung', ['Extras']],
      [['End'], 'Einstellungen', ['Extras']],
      [['Home'], 'Komprimieren', ['Extras']],
      [['ArrowUp'], 'Einstellungen', ['Extras']],
      [['ArrowDown'], 'Komprimieren', ['Extras']],
      // From the last menu to the first and back, at their first entries.
      [['ArrowRight'], 'Öffnen', ['Datei']],
      [['ArrowLeft'], 'Komprimieren', ['Extras']],
      [['Escape'], 'Extras', []],
      // Between the titles with no menu open.
      [['ArrowLeft'], 'Schwärzen', []],
      [['Home'], 'Datei', []],
      [['End'], 'Extras', []],
      [['ArrowRight'], 'Datei', []],
      [['ArrowUp'], 'Schließen', ['Datei']],
      [['Escape', 'Space'], 'Öffnen', ['Datei']],
      [['Escape', 'ArrowDown'], 'Öffnen', ['Datei']],
    ];
    for (const [pressed, at, open] of steps) {
      await keys(...pressed);
      assert.deepEqual(
          [await focused(), await openMenus()], [at, open], pressed.join(' '));
    }
    // None of these keys reached the document (→, ← and Ende turn pages).
    assert.equal(await page.evaluate(() => folvaneTest.currentPage), 1);

    // Tab leaves the bar from an open menu, to the next control.
    await keys('Tab');
    assert.deepEqual(await openMenus(), []);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-undo');

    // Every menu opened by key lies inside the window.
    await page.focus('#menubar .menu-title:text-is("Datei")');
    await keys('ArrowDown');
    for (let i = 0; i < 8; i++) {
      const box = await page.evaluate(() => {
        const r = document.querySelector('#menubar .menu.open .menu-dropdown')
                      .getBoundingClientRect();
        return {
          title: document.querySelector('#menubar .menu.open .menu-title').textContent,
          inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth &&
              r.bottom <= innerHeight,
        };
      });
      assert.ok(box.inside, box.title);
      await keys('ArrowRight');
    }

    // Enter and Space run an entry; the focus goes back to where it was
    // before the menu bar had it, and the dialog gives it back there.
    await keys('Escape');
    await page.focus('#btn-zoom-in');
    await page.focus('#menubar .menu-title:text-is("Extras")');
    await keys('End', 'Enter', 'End', 'Enter');
    await page.waitForSelector('#settings-modal:not(.hidden)');
    assert.deepEqual(await openMenus(), []);
    await keys('Escape');
    await page.waitForSelector('#settings-modal', {state: 'hidden'});
    assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-zoom-in');
    assert.equal(await page.evaluate(() => folvaneTest.zoom), 100);
    await page.focus('#menubar .menu-title:text-is("Datei")');
    await keys('Space', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'Space');
    await page.waitForSelector('#print-modal:not(.hidden)');
    await printPreviewLoaded(page);
    await keys('Escape');
    await page.waitForSelector('#print-modal', {state: 'hidden'});
    assert.equal(await page.evaluate(() => folvaneTest.currentPage), 1);
  }, {viewport: {width: 800, height: 600}});
});

// Enter presses the focused button, whichever it is; a dialog's own action
// runs on Enter only from one of its fields or its own button.
test('Enter in every dialog presses the focused button; the action runs only from a field or its button', async () => {
  const file = writePdf(path.join(dir, 'eingabe.pdf'), {
    pages: [
      {links: [{rect: [60, 500, 300, 550], uri: 'https://example.org/x'}]},
      {},
      {},
    ],
  });
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    await s.open(file, 3);
    await s.idle();
    const focusedText = () => page.evaluate(() => {
      const a = document.activeElement;
      return a ? (a.textContent || a.value || a.tagName).trim() : '';
    });
    // Tab until the focus is on the control with that text, as a user does.
    const tabTo = async (modal, label) => {
      for (let i = 0; i < 30; i++) {
        const at = await page.evaluate((m) => {
          const a = document.activeElement;
          return document.getElementById(m).contains(a) ?
              (a.textContent || '').trim() :
              null;
        }, modal);
        if (at === label) return;
        await page.keyboard.press('Tab');
      }
      throw new Error(`${modal}: no control "${label}" reached by Tab`);
    };
    const hidden = (modal) =>
        page.waitForSelector(`#${modal}`, {state: 'hidden', timeout: 5000});
    const printed = () => s.api('GET', '/__test/printed');
    const opened = () => s.api('GET', '/__test/opened');
    const menuEntry = (label) => page.evaluate(
        (l) => [...document.querySelectorAll('#menubar .menu-item')]
                   .find((el) => el.textContent.includes(l))
                   .click(),
        label);
    const gotoPrompt = () =>
        page.evaluate(() => document.getElementById('page-info').click());

    // The cancelling button of every dialog, reached by Tab: Enter closes
    // the dialog and does nothing else (what the page asks by itself at its
    // start and after opening aside).
    const BACKGROUND =
        ['get_pending_merge_files', 'check_for_update', 'prefetch_text'];
    const dialogs = [
      ['print-modal', 'Abbrechen', async () => {
        await page.keyboard.press('Control+p');
        await printPreviewLoaded(page);
      }],
      ['print-modal', '✕', async () => {
        await page.keyboard.press('Control+p');
        await printPreviewLoaded(page);
      }],
      ['prompt-modal', 'Abbrechen', async () => {
        await gotoPrompt();
        await waitFocusIn(page, 'prompt-modal');
        await page.keyboard.type('3');
      }],
      ['extlink-modal', 'Abbrechen', () => page.click('.link-overlay')],
      ['confirm-modal', '✕', () => page.evaluate(() => {
        window.__confirmed = showConfirmModal('Wirklich?');
      })],
      ['settings-modal', 'Abbrechen', () => s.press('btn-settings')],
      ['sig-modal', 'Abbrechen', () => s.press('btn-sign')],
      ['crypto-sign-modal', 'Abbrechen', () => s.press('btn-crypto-sign')],
      ['security-modal', 'Abbrechen', () => s.press('btn-security')],
      ['ocr-modal', 'Abbrechen', () => s.press('btn-ocr')],
      ['merge-modal', 'Abbrechen', () => s.press('btn-merge')],
      ['split-modal', 'Abbrechen', () => s.press('btn-split')],
      ['compress-modal', 'Abbrechen', () => s.press('btn-compress')],
      ['attachments-modal', '✕', () => menuEntry('Anhänge')],
    ];
    for (const [modal, label, open] of dialogs) {
      await open();
      await page.waitForSelector(`#${modal}:not(.hidden)`);
      await waitFocusIn(page, modal);
      await tabTo(modal, label);
      const calls = s.calls.length;
      await page.keyboard.press('Enter');
      await hidden(modal).catch(() => {
        throw new Error(`${modal}: Enter on "${label}" left it open`);
      });
      assert.deepEqual(
          s.calls.slice(calls)
              .map((c) => c.command)
              .filter((c) => !BACKGROUND.includes(c)),
          [],
          `${modal}: Enter on "${label}"`);
    }
    assert.equal(await page.evaluate(() => window.__confirmed), false);
    assert.equal(await page.evaluate(() => folvaneTest.currentPage), 1);
    assert.deepEqual(await printed(), []);
    assert.deepEqual(await opened(), []);

    // From a field, and from the dialog's own button, Enter runs it.
    await gotoPrompt();
    await waitFocusIn(page, 'prompt-modal');
    await page.keyboard.type('3');
    await page.keyboard.press('Enter');
    await hidden('prompt-modal');
    await page.waitForFunction(() => folvaneTest.currentPage === 3);

    await page.keyboard.press('Control+p');
    await printPreviewLoaded(page);
    await page.check('#print-modal input[value="custom"]');
    await page.fill('#print-range-input', '2');
    await page.focus('#print-range-input');
    await page.keyboard.press('Enter');
    await hidden('print-modal');
    await s.waitToast('1 Seite gedruckt');
    await page.keyboard.press('Control+p');
    await printPreviewLoaded(page);
    await tabTo('print-modal', 'Drucken');
    await page.keyboard.press('Enter');
    await hidden('print-modal');
    await s.waitToast('3 Seiten gedruckt');
    assert.deepEqual((await printed()).map((j) => j.pages), [[1], [0, 1, 2]]);

    await page.click('.link-overlay');
    await page.waitForSelector('#extlink-modal:not(.hidden)');
    await tabTo('extlink-modal', 'Öffnen');
    await page.keyboard.press('Enter');
    await hidden('extlink-modal');
    for (let i = 0; i < 100 && (await opened()).length < 1; i++)
      await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(await opened(), ['https://example.org/x']);
  });
});

// Enter in a field runs the dialog's own action, in every dialog that has
// one, whatever kind of field holds the focus (a text, a password, a
// number range, a choice).
test('Enter in a dialog\'s field runs its action', async () => {
  const file = writePdf(path.join(dir, 'felder.pdf'), {pages: 4});
  const extracted = path.join(dir, 'auszug.pdf');
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    await s.open(file, 4);
    await s.idle();
    const argsOf = (command) =>
        s.calls.find((c) => c.command === command).args;
    const cases = [
      {
        modal: 'split-modal',
        open: () => s.press('btn-split'),
        fill: async () => {
          await page.selectOption('#split-strategy', 'ranges');
          await page.fill('#split-ranges-input', '1-3');
          await s.dialogs([{kind: 'save', answer: extracted}]);
        },
        field: '#split-ranges-input',
        ran: async () => {
          await s.waitCalls('extract_pages', 1);
          assert.deepEqual(argsOf('extract_pages').pageIndices, [0, 1, 2]);
        },
      },
      {
        modal: 'ocr-modal',
        open: () => s.press('btn-ocr'),
        fill: () => page.fill('#ocr-pages', '1'),
        field: '#ocr-pages',
        // No language data here: the run says so before reading a page,
        // and the dialog stays for the language to be fetched.
        staysOpen: true,
        ran: () => s.waitToast(
            'Sprachpaket „Deutsch“ ist nicht installiert – bitte zuerst ' +
            'über „+ Sprachen“ herunterladen. Hinweis: Dieses Programm ' +
            'enthält keine Texterkennung.'),
      },
      {
        modal: 'settings-modal',
        open: () => s.press('btn-settings'),
        fill: () => page.selectOption('#settings-view', 'single'),
        field: '#settings-view',
        ran: () => s.waitToast('Einstellungen gespeichert'),
      },
      {
        modal: 'compress-modal',
        open: () => s.press('btn-compress'),
        fill: () => page.selectOption('#compress-profile', 'lossless'),
        field: '#compress-profile',
        ran: async () => {
          await page.waitForSelector(
              '#compress-result-modal:not(.hidden)', {timeout: 60000});
          assert.deepEqual(argsOf('compress_document'), {profile: 'lossless'});
          await page.keyboard.press('Escape');
          await page.waitForSelector('#compress-result-modal', {state: 'hidden'});
        },
      },
      {
        modal: 'security-modal',
        open: () => s.press('btn-security'),
        fill: async () => {
          await page.fill('#security-user-pw', 'Geheim-1');
          await page.fill('#security-user-pw-confirm', 'Geheim-1');
        },
        field: '#security-user-pw-confirm',
        ran: async () => {
          await s.waitToast('PDF erfolgreich verschlüsselt.');
          assert.equal(argsOf('encrypt_document').userPassword, 'Geheim-1');
        },
      },
    ];
    for (const c of cases) {
      await c.open();
      await page.waitForSelector(`#${c.modal}:not(.hidden)`);
      await waitFocusIn(page, c.modal);
      await c.fill();
      await page.focus(c.field);
      await page.keyboard.press('Enter');
      if (!c.staysOpen) {
        await page
            .waitForSelector(`#${c.modal}`, {state: 'hidden', timeout: 5000})
            .catch(() => {
              throw new Error(`${c.modal}: Enter in ${c.field} left it open`);
            });
      }
      await c.ran();
      if (c.staysOpen) {
        await page.keyboard.press('Escape');
        await page.waitForSelector(`#${c.modal}`, {state: 'hidden'});
      }
    }
  }, {env: {TESSDATA_PREFIX: tempDir('folvane-tessdata-')}});
});

// Menus as on the desktop: a letter moves to the next entry (or title) that
// starts with it; F10 opens the first menu and Alt alone puts the focus on
// the menu bar, and either gives it back again; the two side panels take
// the focus as they open and give it back as they close.
test('type-ahead in menus, F10 and Alt reach the menu bar, side panels take the focus', async () => {
  const file = writePdf(path.join(dir, 'tasten.pdf'), {pages: 3});
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    await s.open(file, 3);
    await s.idle();
    const focused = () => page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return 'body';
      if (a.id && !a.classList.contains('menu-title')) return a.id;
      const label = a.querySelector('.menu-label');
      return (label ? label : a).textContent.trim();
    });
    const openMenus = () => page.evaluate(
        () => [...document.querySelectorAll('#menubar .menu.open .menu-title')]
                  .map((t) => t.textContent));
    const keys = async (...list) => {
      for (const k of list) await page.keyboard.press(k);
    };
    const at = async (label, focus, open) => assert.deepEqual(
        [await focused(), await openMenus()], [focus, open], label);

    // Type-ahead among the entries of "Datei", round and round; a letter
    // no entry starts with stays in the menu (R would turn the page).
    await page.focus('#btn-zoom-in');
    await page.focus('#menubar .menu-title:text-is("Datei")');
    await keys('Enter');
    await at('opened', 'Öffnen', ['Datei']);
    for (const [key, entry] of [
             ['s', 'Speichern'], ['s', 'Speichern unter'], ['S', 'Schließen'],
             ['s', 'Speichern'], ['d', 'Drucken'], ['ö', 'Öffnen'],
             ['r', 'Öffnen']]) {
      if (key === 'ö') {
        // Not on the test keyboard's layout: as the German key sends it.
        await page.evaluate(() => document.activeElement.dispatchEvent(
            new KeyboardEvent(
                'keydown', {key: 'ö', code: 'Semicolon', bubbles: true})));
      } else {
        await page.keyboard.press(key);
      }
      await at(key, entry, ['Datei']);
    }
    // Among the titles with no menu open.
    await keys('Escape');
    await at('closed', 'Datei', []);
    for (const [key, title] of [['e', 'Einfügen'], ['e', 'Extras'],
                                ['s', 'Seiten'], ['s', 'Signatur & Formular'],
                                ['s', 'Schwärzen'], ['s', 'Seiten']]) {
      await page.keyboard.press(key);
      await at(key, title, []);
    }
    await keys('Escape', 'Tab');
    assert.equal(await page.evaluate(() => folvaneTest.currentPage), 1);
    assert.equal(s.count('rotate_page'), 0);

    // F10 opens "Datei" at its first entry and, pressed again, gives the
    // focus back; so does Alt alone, which puts it on the first title.
    await page.focus('#btn-zoom-in');
    await keys('F10');
    await at('F10', 'Öffnen', ['Datei']);
    await keys('ArrowRight');
    await at('F10 →', 'Rückgängig', ['Bearbeiten']);
    await keys('F10');
    await at('F10 again', 'btn-zoom-in', []);
    await keys('Alt');
    await at('Alt', 'Datei', []);
    await keys('ArrowDown');
    await at('Alt ↓', 'Öffnen', ['Datei']);
    await keys('Escape', 'Alt');
    await at('Alt again', 'btn-zoom-in', []);
    // Alt together with another key is that key's, not the menu bar's.
    await keys('Alt+ArrowLeft');
    await at('Alt+←', 'btn-zoom-in', []);
    // From a text field too.
    await keys('Control+f');
    await page.waitForSelector('#search-input:focus');
    await keys('F10');
    await at('F10 from the search field', 'Öffnen', ['Datei']);
    await keys('F10');
    await at('back to the search field', 'search-input', []);
    await keys('Escape');
    // A dialog keeps both keys to itself.
    await page.focus('#btn-zoom-in');
    await keys('Control+Comma');
    await page.waitForSelector('#settings-modal:not(.hidden)');
    await waitFocusIn(page, 'settings-modal');
    await keys('F10', 'Alt');
    assert.deepEqual(await openMenus(), []);
    assert.equal((await focusIn(page, 'settings-modal')).inside, true);
    await keys('Escape');
    await page.waitForSelector('#settings-modal', {state: 'hidden'});

    // The side panels, opened from their menu entries.
    for (const [entry, panel] of [
             ['PII automatisch erkennen', 'pii-redact-panel'],
             ['Signatur prüfen', 'sig-validation-panel']]) {
      await page.focus('#btn-zoom-in');
      await page.evaluate(
          (l) => [...document.querySelectorAll('#menubar .menu-item')]
                     .find((el) => el.textContent.includes(l))
                     .click(),
          entry);
      await page.waitForSelector(`#${panel}:not(.hidden)`);
      await waitFocusIn(page, panel);
      await keys('Escape');
      await page.waitForSelector(`#${panel}`, {state: 'hidden'});
      await page
          .waitForFunction(
              () => document.activeElement ===
                  document.getElementById('btn-zoom-in'),
              null, {timeout: 5000})
          .catch(async () => {
            throw new Error(`${panel}: focus after closing on ${
                JSON.stringify(await focused())}`);
          });
    }
  });
});
