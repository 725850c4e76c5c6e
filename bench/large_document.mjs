// Large documents in the page, end to end: the loopback test host with the
// real command layer and headless Chromium, as the browser tests run them.
//
//   node bench/large_document.mjs [--pages 6,2000,20000] [--runs 5]
//
// For each page count (a generated manual with object streams, see
// writeManual) it measures, as the median of --runs fresh sessions:
//   open   the "open-file" event until the first page's image has loaded
//   end    the End key until the last page's image has loaded
//   render one render_page command (page 4, 800 px) sent to the host, the
//          documents taking turns (so that load on the machine hits all
//          alike), median of 41 rounds
// and prints each figure with its ratio to the smallest document.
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
const counts = option('--pages', '6,2000,20000').split(',').map(Number);
const runs = Number(option('--runs', '5'));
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

async function measure(file, pages) {
  const s = await startSession();
  try {
    await s.goto();
    const t0 = performance.now();
    await s.emit('open-file', file);
    await imageLoaded(s.page, 0);
    const open = performance.now() - t0;
    await s.idle(120000);
    // Let the thumbnails of the first screen finish: End is measured alone.
    await new Promise((r) => setTimeout(r, 500));
    const t1 = performance.now();
    await s.page.keyboard.press('End');
    await imageLoaded(s.page, pages - 1);
    const end = performance.now() - t1;
    return {open, end};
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
  const file = path.join(dir, `handbuch-${pages}.pdf`);
  const t = performance.now();
  writeManual(file, pages, {objectStreams: true});
  console.error(`${pages} Seiten: ${(fs.statSync(file).size / 1e6).toFixed(1)} MB, ` +
                `erzeugt in ${((performance.now() - t) / 1000).toFixed(1)} s`);
  files.push(file);
  const rows = [];
  for (let r = 0; r < runs; r++) rows.push(await measure(file, pages));
  results.push({
    pages,
    open: median(rows.map((x) => x.open)),
    end: median(rows.map((x) => x.end)),
  });
}
(await renderRounds(files)).forEach((t, i) => (results[i].render = t));
fs.rmSync(dir, {recursive: true, force: true});

const base = results[0];
const cell = (v, b) => `${v.toFixed(1).padStart(8)} ms (${(v / b).toFixed(2)}x)`;
console.log(`open and End: median of ${runs} sessions; ratios against ${
    base.pages} pages`);
console.log('pages    open→first image       End→last image         render_page');
for (const r of results)
  console.log(`${String(r.pages).padEnd(8)} ${cell(r.open, base.open)}  ${
      cell(r.end, base.end)}  ${cell(r.render, base.render)}`);
