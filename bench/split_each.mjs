// "Jede Seite einzeln" through the page, end to end: the loopback test host
// with the real command layer and headless Chromium.
//
//   node bench/split_each.mjs [--file FILE] [--runs 3] [--per-page 60]
//                             [--generated [--pages 1221]]
//
// Measures, as the median of --runs, the split of a real document (FILE,
// by default Debian's source2e.pdf of texlive-latex-base-doc, 1,221 pages
// with object streams; with --generated a generated manual, see writeManual)
// from the click on "Aufteilen" until the success message, beside
// `qpdf --split-pages` of the same file in the same run (median of --runs),
// and for comparison the way of one extract_pages per page, timed on the
// first --per-page pages and extrapolated to the whole document.
// Needs the targets folvane_page and folvane_test_host built.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {writeManual} from '../tests/e2e/lib/fixtures.mjs';
import {startSession, tempDir} from '../tests/e2e/lib/harness.mjs';

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const generated = argv.includes('--generated');
const runs = Number(option('--runs', '3'));
const perPage = Number(option('--per-page', '60'));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const dir = tempDir('folvane-bench-split-');
const file = generated ?
    writeManual(path.join(dir, 'handbuch.pdf'),
                Number(option('--pages', '1221')), {objectStreams: true}) :
    option('--file', '/usr/share/doc/texlive-doc/latex/base/source2e.pdf');
const pages = Number(
    execFileSync('qpdf', ['--show-npages', file], {encoding: 'utf8'}).trim());

// qpdf --split-pages of the same file, median of the runs.
const qpdfTimes = [];
for (let r = 0; r < runs; r++) {
  const out = fs.mkdtempSync(path.join(dir, 'qpdf-'));
  const t = performance.now();
  execFileSync('qpdf', ['--split-pages', file, path.join(out, 'q-%d.pdf')]);
  qpdfTimes.push(performance.now() - t);
  fs.rmSync(out, {recursive: true, force: true});
}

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
  const ours = median(times), qpdf = median(qpdfTimes);
  console.log(`split each page of ${path.basename(file)} (${pages} pages): ` +
              `${(ours / 1000).toFixed(2)} s (median of ${runs}); qpdf ` +
              `--split-pages ${(qpdf / 1000).toFixed(2)} s; ratio ${
                  (ours / qpdf).toFixed(2)}x`);
  // The first run parses the document for copying; the later ones copy
  // from that parse, as the batches of one run do.
  console.log(`runs: ${times.map((t) => (t / 1000).toFixed(2)).join(', ')} s; ` +
              `qpdf: ${qpdfTimes.map((t) => (t / 1000).toFixed(2)).join(', ')} s`);
  console.log(`one extract_pages per page: ${single.toFixed(0)} ms a page, ` +
              `${(single * pages / 1000).toFixed(0)} s for ${pages} pages`);
} finally {
  await s.close();
  fs.rmSync(dir, {recursive: true, force: true});
}
