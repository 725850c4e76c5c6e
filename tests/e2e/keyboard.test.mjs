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
