// "Jede Seite einzeln" through the page, end to end: the loopback test host
// with the real command layer and headless Chromium.
//
//   node bench/split_each.mjs [--pages 1221] [--runs 3] [--per-page 60]
//
// Measures, as the median of --runs, the split of a generated manual (object
// streams, see writeManual) from the click on "Aufteilen" until the success
// message, and for comparison the way of one extract_pages per page, timed
// on the first --per-page pages and extrapolated to the whole document.
// Needs the targets folvane_page and folvane_test_host built.
import fs from 'node:fs';
import path from 'node:path';

import {writeManual} from '../tests/e2e/lib/fixtures.mjs';
import {startSession, tempDir} from '../tests/e2e/lib/harness.mjs';

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const pages = Number(option('--pages', '1221'));
const runs = Number(option('--runs', '3'));
const perPage = Number(option('--per-page', '60'));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const dir = tempDir('folvane-bench-split-');
const file =
    writeManual(path.join(dir, 'handbuch.pdf'), pages, {objectStreams: true});

const s = await startSession();
try {
  await s.goto();
  await s.open(file, pages);
  const page = s.page;
  const times = [];
  for (let r = 0; r < runs; r++) {
    const out = fs.mkdtempSync(path.join(dir, 'teile-'));
    await s.press('btn-split');
    await page.waitForSelector('#split-modal:not(.hidden)');
    await s.dialogs([{kind: 'open', answer: out}]);
    await page.evaluate(() => hideToast());
    const t0 = performance.now();
    await page.click('#split-execute');
    await s.waitToast(`${pages} von ${pages} Seiten extrahiert`, 600000);
    times.push(performance.now() - t0);
    if (fs.readdirSync(out).length !== pages) throw new Error('files missing');
    fs.rmSync(out, {recursive: true, force: true});
  }
  // One extract_pages per page, as the page did before.
  const out = fs.mkdtempSync(path.join(dir, 'einzeln-'));
  const t1 = performance.now();
  await page.evaluate(async ([n, folder]) => {
    for (let i = 0; i < n; i++)
      await invoke('extract_pages', {
        pageIndices: [i],
        outputPath: folder + '/seite_' + String(i + 1).padStart(3, '0') + '.pdf',
      });
  }, [perPage, out]);
  const single = (performance.now() - t1) / perPage;
  console.log(`split each page of ${pages}: ${(median(times) / 1000).toFixed(2)} s ` +
              `(median of ${runs})`);
  console.log(`one extract_pages per page: ${single.toFixed(0)} ms a page, ` +
              `${(single * pages / 1000).toFixed(0)} s for ${pages} pages`);
} finally {
  await s.close();
  fs.rmSync(dir, {recursive: true, force: true});
}
