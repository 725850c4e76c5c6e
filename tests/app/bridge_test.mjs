// The bridge script in a real browser, joined with the test host's transport
// as the host serves it: a page calls every part of window.folvane and the
// results are checked against the contract the window's bridge shares.
// Usage: node bridge_test.mjs <folvane_test_host> <config> <pdfium dir>
// playwright-core comes from tests/e2e, installed by scripts/setup.sh before
// any test runs; without it the test fails rather than skipping unseen.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';

const [hostBin, config, pdfium] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
const pwPath = path.resolve(here, '../e2e/node_modules/playwright-core/index.mjs');
if (!fs.existsSync(pwPath)) {
  console.error(`playwright-core missing (${pwPath}): run scripts/setup.sh`);
  process.exit(1);
}
const { chromium } = await import(pwPath);

const pages = fs.mkdtempSync(path.join(os.tmpdir(), 'folvane-bridge-'));
fs.writeFileSync(path.join(pages, 'index.html'),
  '<!doctype html><html><head><meta charset="utf-8"><title>t</title>' +
  '<script src="main.js"></script></head><body><pre id="out">pending</pre></body></html>');
fs.writeFileSync(path.join(pages, 'main.js'), `(async () => {
  const r = {};
  const post = (u, b) => fetch(u, { method: 'POST', body: JSON.stringify(b) }).then((x) => x.json());
  const wait = (ms) => new Promise((res) => setTimeout(res, ms));
  try {
    r.installedFirst = typeof window.folvane === 'object';
    r.version = await folvane.invoke('get_version');
    try { await folvane.invoke('render_page', { pageIndex: 0 }); } catch (e) { r.argError = e; }
    try { await folvane.invoke('get_page_count'); } catch (e) { r.noDoc = e; }
    try { await folvane.invoke('kein_befehl'); } catch (e) { r.unknown = e; }
    const got = [];
    const un = await folvane.listen('open-file', (p) => got.push(p));
    r.unlistenType = typeof un;
    const drops = [];
    const undrop = folvane.onFileDrop((p) => drops.push(p));
    r.undropType = typeof undrop;
    await post('/__test/emit', { event: 'open-file', payload: '/tmp/a.pdf' });
    await post('/__test/drop', { paths: ['/x.pdf'] });
    await wait(300);
    un();
    undrop();
    await post('/__test/emit', { event: 'open-file', payload: '/tmp/b.pdf' });
    await post('/__test/drop', { paths: ['/y.pdf'] });
    await wait(300);
    r.events = got;
    r.drops = drops;
    // Events sent before the page listens wait for its first listener.
    await post('/__test/emit', { event: 'merge-ready', payload: 1 });
    await post('/__test/emit', { event: 'merge-ready', payload: 2 });
    await wait(300);
    const early = [];
    await folvane.listen('merge-ready', (p) => early.push(p));
    await wait(100);
    r.early = early;
    await post('/__test/dialogs', [{ kind: 'open', answer: ['/p.pdf'] }, { kind: 'confirm', answer: true },
      { kind: 'confirm', answer: 'ja' }]);
    r.open = await folvane.dialog.open({ multiple: true, filters: [{ name: 'PDF', extensions: ['pdf'] }] });
    r.confirm = await folvane.dialog.confirm('Sicher?', { title: 'x' });
    r.confirmNotTrue = await folvane.dialog.confirm('Wirklich?');
    r.save = await folvane.dialog.save({});
    r.confirmEmpty = await folvane.dialog.confirm('Noch einmal?');
    r.shell = await folvane.shell.open('https://example.org/');
  } catch (e) {
    r.failure = String(e);
  }
  document.getElementById('out').textContent = JSON.stringify(r);
})();`);

const host = spawn(hostBin, ['--port', '0', '--page-dir', pages, '--config', config, '--pdfium', pdfium],
  { stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((resolve, reject) => {
  let out = '';
  host.stdout.on('data', (d) => {
    out += d;
    const m = /LISTENING (\d+)/.exec(out);
    if (m) resolve(Number(m[1]));
  });
  host.on('exit', (code) => reject(new Error('host exited ' + code)));
});
host.stdout.resume();
const base = `http://127.0.0.1:${port}`;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'folvane-bridge-profile-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let failed = false;
try {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => {
    if (/Content[- ]Security[- ]Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  await page.goto(base + '/');
  await page.waitForFunction(() => document.getElementById('out').textContent !== 'pending',
    null, { timeout: 20000 });
  const r = JSON.parse(await page.textContent('#out'));
  assert.equal(r.failure, undefined);
  assert.equal(r.installedFirst, true);
  assert.equal(r.version, '0.4.5');
  assert.equal(r.argError,
    'invalid args `width` for command `render_page`: command render_page missing required key width');
  assert.equal(r.noDoc, 'Kein Dokument geöffnet');
  assert.equal(r.unknown, 'command kein_befehl not found');
  assert.equal(r.unlistenType, 'function');
  assert.equal(r.undropType, 'function');
  assert.deepEqual(r.events, ['/tmp/a.pdf']);
  assert.deepEqual(r.drops, [{ paths: ['/x.pdf'] }]);
  assert.deepEqual(r.early, [1, 2]);
  assert.deepEqual(r.open, ['/p.pdf']);
  assert.equal(r.confirm, true);
  assert.equal(r.confirmNotTrue, false);
  assert.equal(r.save, null);
  assert.equal(r.confirmEmpty, false);
  assert.equal(r.shell, undefined);
  const opened = await (await fetch(base + '/__test/opened')).json();
  assert.deepEqual(opened, ['https://example.org/']);
  const unanswered = await (await fetch(base + '/__test/dialogs/unanswered')).json();
  assert.deepEqual(unanswered.map((d) => d.kind), ['save', 'confirm']);
  assert.equal(unanswered[1].message, 'Noch einmal?');
  assert.deepEqual(problems, []);
  console.log('bridge: all checks passed');
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser.close();
  host.kill('SIGTERM');
  fs.rmSync(pages, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
