// In every placing or drawing mode a click on the page belongs to the tool:
// a link under the pointer neither opens nor jumps; in the plain view it
// still does.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';

import {writePdf} from './lib/fixtures.mjs';
import {tempDir, withSession} from './lib/harness.mjs';

const dir = tempDir();

test('clicks on links belong to the signature placement and the marks', async () => {
  // Page 1 is all link: the right half external, the left half a jump to
  // page 3.
  const file = writePdf(path.join(dir, 'links.pdf'), {
    pages: [
      {
        text: 'Verweise',
        links: [
          {rect: [298, 0, 595, 842], uri: 'https://example.org/'},
          {rect: [0, 0, 297, 842], page: 2},
        ],
      },
      {}, {},
    ],
  });
  await withSession(async (s) => {
    const {page} = s;
    await s.goto();
    await s.open(file, 3);
    await s.idle();
    await page.waitForFunction(
        () => document.querySelectorAll('.page-wrapper[data-page-index="0"] .link-overlay')
                  .length === 2);
    const img = await page.locator(
        '#page-container img.rendered-page[data-page-index="0"]').boundingBox();
    const at = (fx, fy) => [img.x + img.width * fx, img.y + img.height * fy];
    const external = at(0.6, 0.2);
    const internal = at(0.2, 0.2);
    // A drawn signature placed onto the external link.
    await s.press('btn-sign');
    await page.waitForSelector('#sig-modal:not(.hidden)');
    const c = await page.locator('#sig-canvas').boundingBox();
    await page.mouse.move(c.x + 40, c.y + 40);
    await page.mouse.down();
    await page.mouse.move(c.x + 200, c.y + 120, {steps: 6});
    await page.mouse.up();
    await page.click('#sig-apply');
    await page.mouse.click(...external);
    await s.waitToast('Unterschrift platziert (Doppelklick zum Anwenden)');
    assert.equal(await page.isHidden('#extlink-modal'), true);

    // A cross mark onto the internal link: placed, no jump.
    await s.press('btn-insert-cross');
    await page.mouse.click(...internal);
    await page.waitForFunction(
        () => folvaneTest.overlays.some((o) => o.type === 'cross'));
    assert.equal(await page.evaluate(() => folvaneTest.currentPage), 1);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => folvaneTest.mode), 'view');

    // Viewing again: the link takes the click (beside the placed mark).
    await page.mouse.click(...at(0.3, 0.1));
    await page.waitForFunction(() => folvaneTest.currentPage === 3);
  }, {viewport: {width: 800, height: 600}});
});
