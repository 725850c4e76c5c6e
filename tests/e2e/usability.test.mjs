// What a user meets first: save as keeps the original, printing runs one job
// at a time and reports how it ended, Enter never throws changes away, and
// every toolbar control stays reachable from the smallest window up.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {rotationsOf, writePdf} from './lib/fixtures.mjs';
import {screenshot, tempDir, waitForDocument, withSession} from './lib/harness.mjs';

const dir = tempDir();
const doc = (name, pages, label) =>
    writePdf(path.join(dir, name), {pages, label});

test('save as, then edit and Strg+S: the copy changes, the original does not', async () => {
  const original = doc('original.pdf', 3);
  const copy = path.join(dir, 'kopie.pdf');
  await withSession(async (s) => {
    await s.goto();
    await s.open(original, 3);
    await s.dialogs([{kind: 'save', answer: copy}]);
    await s.page.keyboard.press('Control+Shift+S');
    await s.waitToast('Gespeichert: kopie.pdf');
    assert.equal(await s.page.textContent('.tab.active .tab-label'), 'kopie.pdf');

    await s.press('btn-rotate-right');
    await s.waitToast('Seite nach rechts gedreht');
    await s.page.keyboard.press('Control+s');
    await s.waitToast('Gespeichert');
    assert.deepEqual(rotationsOf(copy), [90, 0, 0]);
    assert.deepEqual(rotationsOf(original), [0, 0, 0]);
    const saves = s.calls.filter((c) => c.command === 'save_document');
    assert.equal(saves.at(-1).args.path, copy);
    // The recent files list the copy first.
    assert.equal(
        await s.page.evaluate(() => JSON.parse(localStorage.getItem('recentFiles'))[0]),
        copy);
  });
});

test('Enter in the unsaved-changes dialog keeps the document', async () => {
  const a = doc('eins.pdf', 2);
  const b = doc('zwei.pdf', 4);
  await withSession(async (s) => {
    await s.goto();
    await s.open(a, 2);
    await s.press('btn-rotate-right');
    await s.waitToast('Seite nach rechts gedreht');
    await s.emit('open-file', b);
    await s.page.waitForSelector('#confirm-modal:not(.hidden)');
    assert.equal(
        await s.page.evaluate(() => document.activeElement.classList.contains('confirm-cancel-btn')),
        true, 'the safe button has the focus');
    await s.page.keyboard.press('Enter');
    await s.page.waitForSelector('#confirm-modal', {state: 'hidden'});
    await waitForDocument(s.page, a, 2);
    assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);
    assert.equal(s.count('open_document'), 1);
  });
});

test('one print job at a time; a failed or cancelled job says so', async () => {
  const file = doc('druck-a.pdf', 4, 'A');
  await withSession(async (s) => {
    await s.goto();
    await s.open(file, 4);
    // The print dialog stays open until the test answers for it.
    let release;
    const gate = new Promise((r) => { release = r; });
    let answer = {status: 200, body: '{"printed":true}'};
    await s.page.route('**/__print', async (route) => {
      await gate;
      if (answer.status === 200 && answer.body.includes('true')) {
        await route.continue();
      } else {
        await route.fulfill({status: answer.status, body: answer.body,
                             contentType: 'application/json'});
      }
    });
    await s.page.evaluate(() => { executePrint([0, 1]); });
    await s.waitToast('Druck-Dialog wird geöffnet…');
    await s.page.evaluate(() => { executePrint([0]); });
    await s.waitToast('Es läuft bereits ein Druckauftrag');
    release();
    await s.waitToast('2 Seiten gedruckt');
    assert.deepEqual((await s.api('GET', '/__test/printed')).map((j) => j.pages),
                     [[0, 1]]);

    // The user cancels in the print dialog; then the printer fails.
    answer = {status: 200, body: '{"printed":false}'};
    await s.page.evaluate(() => { executePrint([2]); });
    await s.waitToast('Drucken abgebrochen');
    answer = {status: 500, body: 'Drucker nicht erreichbar'};
    await s.page.evaluate(() => { executePrint([3]); });
    await s.waitToast('Drucken fehlgeschlagen: Drucker nicht erreichbar');
    // A new job starts after both.
    answer = {status: 200, body: '{"printed":true}'};
    await s.page.evaluate(() => { executePrint([3]); });
    await s.waitToast('1 Seite gedruckt');
  });
});

for (const [width, height] of [[800, 600], [1024, 768], [1280, 800]]) {
  test(`every toolbar control is reachable on one line at ${width} px`, async () => {
    const file = doc(`breit-${width}.pdf`, 1151 > 200 ? 200 : 1151);
    await withSession(async (s) => {
      await s.goto();
      await s.open(file, 200);
      const problems = await s.page.evaluate(() => {
        const bar = document.getElementById('main-toolbar');
        const out = [];
        const barRect = bar.getBoundingClientRect();
        if (barRect.right > window.innerWidth + 0.5) out.push('toolbar wider than the window');
        const controls = bar.querySelectorAll(
            '.menu-title, .toolbar-quick button, .toolbar-quick .page-info, .toolbar-quick .zoom-level, #toolbar-overflow-btn');
        for (const el of controls) {
          const style = getComputedStyle(el);
          if (style.display === 'none' || style.visibility === 'hidden') continue;
          const r = el.getBoundingClientRect();
          if (r.width === 0) continue;
          const name = el.id || el.textContent.trim() || el.className;
          if (r.left < -0.5 || r.right > window.innerWidth + 0.5 || r.top < -0.5 ||
              r.bottom > barRect.bottom + 0.5)
            out.push(`${name} outside the viewport`);
          const lineHeight = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.4;
          if (r.height > lineHeight * 1.8 + 12) out.push(`${name} wraps (${r.height}px)`);
        }
        return out;
      });
      await screenshot(s.page, `toolbar-${width}`);
      assert.deepEqual(problems, []);
    }, {viewport: {width, height}});
  });
}

test('the side bar follows the current page, dropped files name the one that failed, key names agree', async () => {
  const long = doc('lang.pdf', 60);
  const ok = doc('gut.pdf', 2);
  const broken = path.join(dir, 'kaputt.pdf');
  fs.writeFileSync(broken, '%PDF-1.4\nnichts davon stimmt\n');
  await withSession(async (s) => {
    await s.goto();
    await s.open(long, 60);
    await s.page.keyboard.press('End');
    await s.page.waitForFunction(() => folvaneTest.currentPage === 60);
    await s.page.waitForFunction(() => {
      const panel = document.getElementById('sidebar-panel-thumbnails');
      const cur = document.querySelector('.thumbnail-wrapper.active');
      if (!cur) return false;
      const a = panel.getBoundingClientRect(), b = cur.getBoundingClientRect();
      return b.top >= a.top - 1 && b.bottom <= a.bottom + 1;
    });

    await s.drop([ok, broken]);
    // Both show: what opened and what did not, with the German reason only.
    await s.waitToast(
        'PDF geladen: gut.pdf – nicht geöffnet: kaputt.pdf (Ungültiges PDF-Format: Dateiformat beschädigt)');

    // Tooltips and menus name keys alike.
    const titles = await s.page.evaluate(() => [...document.querySelectorAll('[title]')].map((e) => e.title));
    assert.ok(titles.every((t) => !/Shift/.test(t)));
    const menuKeys = await s.page.evaluate(() => folvaneTest.menuShortcuts);
    assert.ok(menuKeys.includes('Strg+Umschalt+S'));
    assert.ok(menuKeys.every((k) => !/Shift/.test(k)));
  });
});

test('Tab and Shift+Tab cycle inside an open dialog; Escape closes the signature and personal-data panels', async () => {
  const file = doc('fokus.pdf', 2);
  await withSession(async (s) => {
    await s.goto();
    await s.open(file, 2);
    // Where the focus is after each of n presses of the key: always inside
    // the dialog, and the cycle comes round to where it started.
    const walk = async (modal, key, n) => {
      const seen = [];
      for (let i = 0; i < n; i++) {
        await s.page.keyboard.press(key);
        seen.push(await s.page.evaluate((m) => {
          const a = document.activeElement;
          return {
            inside: !!a && document.getElementById(m).contains(a),
            id: a ? a.id || a.className || a.tagName : null,
          };
        }, modal));
      }
      return seen;
    };
    for (const [open, modal] of [
             ['btn-print', 'print-modal'], ['btn-settings', 'settings-modal']]) {
      await s.press(open);
      await s.page.waitForSelector(`#${modal}:not(.hidden)`);
      const count = await s.page.evaluate(
          (m) => [...document.getElementById(m).querySelectorAll(
                     'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])')]
                     .filter((el) => !el.disabled && el.getClientRects().length > 0)
                     .length,
          modal);
      assert.ok(count >= 2, `${modal}: ${count} controls`);
      const forward = await walk(modal, 'Tab', count + 2);
      assert.ok(forward.every((f) => f.inside), `${modal}: ${JSON.stringify(forward)}`);
      // More presses than controls: the focus came round inside.
      assert.ok(new Set(forward.map((f) => f.id)).size <= count, modal);
      const back = await walk(modal, 'Shift+Tab', count + 2);
      assert.ok(back.every((f) => f.inside), `${modal} back: ${JSON.stringify(back)}`);
      await s.page.keyboard.press('Escape');
      await s.page.waitForSelector(`#${modal}.hidden`, {state: 'attached'});
    }

    for (const [open, panel] of [
             ['btn-validate-sig', 'sig-validation-panel'],
             ['btn-pii-redact', 'pii-redact-panel']]) {
      await s.press(open);
      await s.page.waitForSelector(`#${panel}:not(.hidden)`);
      await s.page.locator('#viewer').click({position: {x: 5, y: 5}});
      await s.page.keyboard.press('Escape');
      await s.page.waitForSelector(`#${panel}.hidden`, {state: 'attached', timeout: 5000});
    }
  });
});
