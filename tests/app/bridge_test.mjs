// The bridge script in a real browser, joined with the test host's transport
// as the host serves it: a page calls every part of window.folvane and the
// results are checked against the contract. The same bridge joined with the
// window's transport then runs against a stand-in for the shell's message
// handler, which answers as the shell does.
// Usage: node bridge_test.mjs <folvane_test_host> <config> <pdfium dir>
//        <bridge joined with the window's transport>
// playwright-core comes from tests/e2e, installed by scripts/setup.sh before
// any test runs; without it the test fails rather than skipping unseen.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';

const [hostBin, config, pdfium, windowBridgePath] = process.argv.slice(2);
const windowBridge = fs.readFileSync(windowBridgePath, 'utf8');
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
// A page without the host's bridge, for the window's.
fs.writeFileSync(path.join(pages, 'window.html'), '<!doctype html><html><body></body></html>');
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
    r.printed = await folvane.print(new Set([0, 2]), { title: 'Bericht' });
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
  assert.equal(r.printed, true);
  const printed = await (await fetch(base + '/__test/printed')).json();
  assert.deepEqual(printed, [{ pages: [0, 2], title: 'Bericht' }]);
  const opened = await (await fetch(base + '/__test/opened')).json();
  assert.deepEqual(opened, ['https://example.org/']);
  const unanswered = await (await fetch(base + '/__test/dialogs/unanswered')).json();
  assert.deepEqual(unanswered.map((d) => d.kind), ['save', 'confirm']);
  assert.equal(unanswered[1].message, 'Noch einmal?');

  // The window's transport. The stand-in answers the first poll at once with
  // an event and a drop (as the shell does for a file given on the command
  // line), then holds the next poll open as the shell does while nothing
  // happens.
  const windowPage = await browser.newPage();
  windowPage.on('pageerror', (e) => problems.push(e.message));
  await windowPage.addInitScript(`(() => {
    window.__sent = [];
    let polls = 0;
    const answer = (reply) => Promise.resolve(JSON.stringify(reply));
    window.webkit = { messageHandlers: { folvane: { postMessage(text) {
      const m = JSON.parse(text);
      if (m.kind === 'events') {
        polls += 1;
        if (polls > 1) return new Promise(() => {});
        return answer({ ok: true, value: [{ event: 'open-file', payload: '/frueh.pdf' },
          { drop: true, paths: ['/d.pdf'] }] });
      }
      window.__sent.push(m);
      if (m.kind === 'invoke' && m.command === 'kaputt') return answer({ ok: false, error: 'Fehler X' });
      if (m.kind === 'invoke') return answer({ ok: true, value: m.args });
      if (m.kind === 'dialog') return answer({ ok: true, value: m.type === 'confirm' ? 'ja' : null });
      if (m.kind === 'print') return answer({ ok: true, value: m.pages.length > 0 });
      return answer({ ok: true, value: null });
    } } } };
  })();\n` + windowBridge);
  await windowPage.goto(base + '/window.html');
  const w = await windowPage.evaluate(async () => {
    const r = { events: [], drops: [] };
    await folvane.listen('open-file', (p) => r.events.push(p));
    folvane.onFileDrop((p) => r.drops.push(p));
    await new Promise((res) => setTimeout(res, 50));
    r.echo = await folvane.invoke('echo', { a: 1 });
    try { await folvane.invoke('kaputt'); } catch (e) { r.error = e; }
    r.confirm = await folvane.dialog.confirm('Sicher?');
    await folvane.shell.open('https://example.org/');
    r.printed = await folvane.print([1]);
    r.sent = window.__sent;
    return r;
  });
  assert.deepEqual(w.events, ['/frueh.pdf']);
  assert.deepEqual(w.drops, [{ paths: ['/d.pdf'] }]);
  assert.deepEqual(w.echo, { a: 1 });
  assert.equal(w.error, 'Fehler X');
  assert.equal(w.confirm, false);
  assert.deepEqual(w.sent, [
    { kind: 'invoke', command: 'echo', args: { a: 1 } },
    { kind: 'invoke', command: 'kaputt', args: {} },
    { kind: 'dialog', type: 'confirm', message: 'Sicher?', options: {} },
    { kind: 'shell-open', url: 'https://example.org/' },
    { kind: 'print', pages: [1], title: '' },
  ]);
  assert.equal(w.printed, true);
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
