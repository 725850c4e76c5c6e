// Menus and dialogs at the smallest window tell the truth and stay in view:
// every menu inside the window, the security facts of an unencrypted file,
// German dates, no estimate of 0 bytes, and a report about a document that
// goes with it.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';

import {writePdf} from './lib/fixtures.mjs';
import {screenshot, tempDir, withSession} from './lib/harness.mjs';
import {answerCommand} from './lib/hold.mjs';

const dir = tempDir();
const SMALL = {viewport: {width: 800, height: 600}};

test('at 800 × 600 every menu lies inside the window; Extras opens leftwards', async () => {
  const file = writePdf(path.join(dir, 'menue.pdf'), {pages: 2});
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    await s.open(file, 2);
    const titles = await page.$$eval(
        '#menubar .menu-title', (els) => els.map((e) => e.textContent));
    assert.equal(titles.length, 8);
    for (const title of titles) {
      await page.click(`#menubar .menu-title:text-is("${title}")`);
      const box = await page.evaluate(() => {
        const d = document.querySelector('#menubar .menu.open .menu-dropdown');
        const r = d.getBoundingClientRect();
        // Every label and shortcut shown whole.
        const cut = [...d.querySelectorAll('.menu-label, .menu-shortcut')].some(
            (el) => el.getBoundingClientRect().right > r.right + 0.5);
        return {left: r.left, right: r.right, top: r.top, bottom: r.bottom,
                cut, scrolls: d.scrollHeight > d.clientHeight + 1};
      });
      assert.ok(box.left >= 0 && box.right <= 800, `${title}: ${JSON.stringify(box)}`);
      assert.ok(box.top >= 0 && box.bottom <= 600, `${title}: ${JSON.stringify(box)}`);
      assert.equal(box.cut, false, title);
      if (title === 'Extras') await screenshot(page, 'menu-extras-800x600');
      await page.keyboard.press('Escape');
    }
  }, SMALL);
});

test('security info of an unencrypted file restricts nothing; compression never estimates 0 B', async () => {
  const file = writePdf(path.join(dir, 'offen.pdf'), {pages: 2});
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    await s.open(file, 2);
    assert.equal((await s.invoke('get_security_info')).reply.permissions, null);
    await s.press('btn-security');
    await page.click('#security-tab-info');
    await page.waitForFunction(
        () => /Verschlüsselt: Nein/.test(
            document.getElementById('security-info-details').textContent));
    const info = await page.textContent('#security-info-details');
    assert.doesNotMatch(info, /❌/);
    assert.match(info, /Keine Einschränkungen/);
    await screenshot(page, 'security-info-unencrypted-800x600');
    await page.keyboard.press('Escape');

    // The real estimate of a small file is a size; an estimate of nothing is
    // said to be none.
    await s.press('btn-compress');
    await page.waitForSelector('#compress-estimate:not(.hidden)');
    assert.match(
        await page.textContent('#compress-estimate-size'),
        /^Geschätzte Größe: \d+(\.\d)? (B|KB|MB)$/);
    assert.doesNotMatch(await page.textContent('#compress-estimate-size'), / 0 B$/);
    await page.click('#compress-modal .modal-close');
    await answerCommand(page, 'estimate_compression', [0, 3]);
    await s.press('btn-compress');
    await page.waitForSelector('#compress-estimate:not(.hidden)');
    assert.equal(
        await page.textContent('#compress-estimate-size'),
        'Geschätzte Größe: nicht abschätzbar');
  }, SMALL);
});

test('dates read as German dates and times', async () => {
  await withSession(async (s) => {
    await s.goto();
    const cases = [
      ['2026-12-12T17:23:16Z', '12.12.2026, 18:23'],
      ['D:20261212172327Z', '12.12.2026, 18:23'],
      ["D:20261212182327+01'00'", '12.12.2026, 18:23'],
      ["D:20260615120000-04'30'", '15.06.2026, 18:30'],
      ['D:20260704', '04.07.2026, 00:00'],
      ['2027-01-01', '01.01.2027'],
      ['kein Datum', 'kein Datum'],
      ['', ''],
    ];
    const shown = await s.page.evaluate(
        (list) => list.map(([t]) => formatGermanDate(t)), cases);
    assert.deepEqual(shown, cases.map(([, want]) => want));
  }, {...SMALL, timezoneId: 'Europe/Berlin'});
});

test('the redaction check report goes with its document', async () => {
  const a = writePdf(path.join(dir, 'geschwaerzt.pdf'), {pages: 2});
  const b = writePdf(path.join(dir, 'anderes.pdf'), {pages: 1});
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    await s.open(a, 2);
    await page.evaluate(() => {
      folvaneTest.setOverlays([{type: 'redact', pageIndex: 0,
                         pdfX: 50, pdfY: 600, pdfW: 200, pdfH: 100, element: null}]);
    });
    await s.press('btn-verify-redaction');
    await page.waitForSelector('#redaction-report:not(.hidden)');
    await page.evaluate(() => {
      folvaneTest.setOverlays([]);
    });
    await s.open(b, 1);
    assert.equal(await page.isHidden('#redaction-report'), true);
  }, SMALL);
});
