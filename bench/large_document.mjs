// Large documents in the page, end to end: the loopback test host with the
// real command layer and headless Chromium, as the browser tests run them.
//
//   node bench/large_document.mjs [--pages 6,2000,20000] [--runs 5] [--real]
//
// For each page count (a generated manual with object streams, see
// writeManual; with --real, Debian's real manuals joined to that many pages,
// see realManuals) it measures, as the median of --runs fresh sessions:
//   open   the "open-file" event until the first page's image has loaded
//   end    the End key, pressed as soon as the first image is there and the
//          page layout stands (while the text for searching is still being
//          read, as a user would press it), until the last page's image has
//          loaded
//   idle   the same End once the page has settled, for comparison
//   render one render_page command (page 4, 800 px) sent to the host, the
//          documents taking turns (so that load on the machine hits all
//          alike), median of 41 rounds
// and prints each figure with its ratio to the smallest document.
// Needs the targets folvane_page and folvane_test_host built.
import fs from 'node:fs';
import path from 'node:path';

import {realManuals, writeManual} from '../tests/e2e/lib/fixtures.mjs';
import {startSession, tempDir} from '../tests/e2e/lib/harness.mjs';

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const counts = option('--pages', '6,2000,20000').split(',').map(Number);
const runs = Number(option('--runs', '5'));
const real = argv.includes('--real');
const RENDER_PAGE = 3;
const RENDER_ROUNDS = 41;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const imageLoaded = (page, index, timeout = 120000) => page.waitForFunction(
    (i) => {
      const img = document.querySelector(
          `#page-container img.rendered-page[data-page-index="${i}"]`);
      return img !== null && img.complete && img.naturalWidth > 0;
    },
    index, {polling: 'raf', timeout});

// Until the whole text is read: a prefetch without a limit completes it, and
// the page's own runs then end.
async function waitTextRead(s) {
  await s.invoke('prefetch_text');
  while (s.calls.some((c) => c.command === 'prefetch_text' && c.done === null))
    await new Promise((r) => setTimeout(r, 50));
}

async function measure(file, pages) {
  const s = await startSession();
  try {
    await s.goto();
    const t0 = performance.now();
    await s.emit('open-file', file);
    await imageLoaded(s.page, 0);
    const open = performance.now() - t0;
    await s.page.waitForFunction(
        (n) => document.querySelectorAll('.page-wrapper').length === n, pages,
        {polling: 'raf', timeout: 120000});
    const t1 = performance.now();
    await s.page.keyboard.press('End');
    await imageLoaded(s.page, pages - 1);
    const end = performance.now() - t1;
    // Back to the top, let everything settle (the text read, thumbnails
    // done), then End once more.
    await s.page.keyboard.press('Home');
    await imageLoaded(s.page, 0);
    await waitTextRead(s);
    await s.idle(120000);
    await new Promise((r) => setTimeout(r, 500));
    const t2 = performance.now();
    await s.page.keyboard.press('End');
    await imageLoaded(s.page, pages - 1);
    const idle = performance.now() - t2;
    return {open, end, idle};
  } finally {
    await s.close();
  }
}

// One render_page per document in turn, each document open in a host of
// its own.
async function renderRounds(files) {
  const sessions = [];
  try {
    for (const file of files) {
      const s = await startSession();
      sessions.push(s);
      await s.invoke('open_document', {path: file});
      await s.invoke('render_page', {pageIndex: RENDER_PAGE, width: 800});
    }
    const times = files.map(() => []);
    for (let k = 0; k < RENDER_ROUNDS; k++)
      for (let d = 0; d < sessions.length; d++) {
        const t = performance.now();
        await sessions[d].invoke(
            'render_page', {pageIndex: RENDER_PAGE, width: 800});
        times[d].push(performance.now() - t);
      }
    return times.map(median);
  } finally {
    for (const s of sessions) await s.close();
  }
}

const dir = tempDir('folvane-bench-');
const results = [];
const files = [];
for (const pages of counts) {
  const t = performance.now();
  const file = real ? realManuals(pages) :
                      path.join(dir, `handbuch-${pages}.pdf`);
  if (!real) writeManual(file, pages, {objectStreams: true});
  console.error(`${pages} Seiten: ${(fs.statSync(file).size / 1e6).toFixed(1)} MB, ` +
                `erzeugt in ${((performance.now() - t) / 1000).toFixed(1)} s`);
  files.push(file);
  const rows = [];
  for (let r = 0; r < runs; r++) rows.push(await measure(file, pages));
  results.push({
    pages,
    open: median(rows.map((x) => x.open)),
    end: median(rows.map((x) => x.end)),
    idle: median(rows.map((x) => x.idle)),
  });
}
(await renderRounds(files)).forEach((t, i) => (results[i].render = t));
fs.rmSync(dir, {recursive: true, force: true});

const base = results[0];
const cell = (v, b) => `${v.toFixed(1).padStart(8)} ms (${(v / b).toFixed(2)}x)`;
console.log(`open and End: median of ${runs} sessions; ratios against ${
    base.pages} pages`);
console.log('End→last image at once: while the text is read; settled: ' +
            'after it; the ratio in the last column is the first to the second');
console.log('pages    open→first image       End at once            End settled            render_page            at once/settled');
for (const r of results)
  console.log(`${String(r.pages).padEnd(8)} ${cell(r.open, base.open)}  ${
      cell(r.end, base.end)}  ${cell(r.idle, base.idle)}  ${
      cell(r.render, base.render)}  ${(r.end / r.idle).toFixed(2)}`);
