// Starts the loopback test host (page files + real command layer) and a
// headless Chromium, and watches the page for uncaught errors and
// content-security-policy violations: every test fails on either.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';

export const ROOT =
    path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');

function hostIn(buildDir) {
  for (const rel
           of ['desktop/test_host/folvane_test_host']) {
    const p = path.join(buildDir, rel);
    if (fs.existsSync(p)) return p;
  }
  return null;
}

function findBuildDir() {
  if (process.env.FOLVANE_BUILD_DIR) return process.env.FOLVANE_BUILD_DIR;
  const candidates = fs.readdirSync(ROOT)
                         .filter((d) => d === 'build' || d.startsWith('build-'))
                         .map((d) => path.join(ROOT, d))
                         .filter((d) => hostIn(d) !== null);
  if (!candidates.length)
    throw new Error('folvane_test_host not built (set FOLVANE_BUILD_DIR)');
  return candidates[0];
}

export const BUILD_DIR = findBuildDir();
export const SCREENSHOT_DIR = path.join(BUILD_DIR, 'e2e-screenshots');

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Folders made for a test file go when its process ends, however it ends
// its tests; a run left two dozen behind in the temporary folder before.
const madeDirs = [];
process.on('exit', () => {
  for (const dir of madeDirs) {
    try {
      fs.rmSync(dir, {recursive: true, force: true});
    } catch {
      // A folder still in use stays; the system's cleaning takes it.
    }
  }
});

export function tempDir(prefix = 'folvane-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

async function startHost(extraArgs = [], env = undefined) {
  const host = process.env.FOLVANE_TEST_HOST || hostIn(BUILD_DIR);
  const args = [
    '--port',
    '0',
    '--page-dir',
    path.join(BUILD_DIR, 'desktop/page'),
    '--config',
    path.join(ROOT, 'desktop/config/folvane.conf.json'),
    '--pdfium',
    process.env.FOLVANE_PDFIUM_DIR || path.join(ROOT, 'third_party/pdfium'),
    ...extraArgs,
  ];
  const proc = spawn(host, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: env ? {...process.env, ...env} : process.env,
  });
  let log = '';
  let out = '';
  proc.stderr.on('data', (d) => (log += d));
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(
        () => reject(new Error('test host did not start:\n' + out + log)),
        20000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /LISTENING (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    proc.on(
        'exit',
        (code) => reject(
            new Error('test host exited with ' + code + ':\n' + out + log)));
  });
  return {proc, port, base: `http://127.0.0.1:${port}`, output: () => out};
}

/**
 * One test session: a fresh test host (so the backend starts without a
 * document) and a fresh browser profile.
 */
export async function startSession({
  viewport =
  {
    width: 1280, height: 800
  },
  hostArgs = [],
  env,  // extra environment of the test host (e.g. its own TMPDIR)
  timezoneId,  // the browser's time zone (e.g. 'Europe/Berlin')
  deviceScaleFactor,  // the screen's device pixel ratio (default 1)
} = {}) {
  const host = await startHost(hostArgs, env);
  const profile = tempDir('folvane-profile-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport,
    ...(timezoneId ? {timezoneId} : {}),
    ...(deviceScaleFactor ? {deviceScaleFactor} : {}),
  });
  const problems = [];
  const calls = [];  // every command the page sent: { command, args, t, done }
  const dialogsAsked = [];  // every native dialog the page asked for: kind
  const watch = (page) => {
    page.on('request', (req) => {
      if (req.url().endsWith('/__dialog')) {
        try {
          dialogsAsked.push(JSON.parse(req.postData() || '{}').kind);
        } catch (e) {
          /* not ours */
        }
        return;
      }
      if (!req.url().endsWith('/__invoke')) return;
      try {
        const body = JSON.parse(req.postData() || '{}');
        const entry =
            {command: body.command, args: body.args, t: Date.now(), done: null};
        calls.push(entry);
        req._folvaneEntry = entry;
      } catch (e) {
        /* not ours */
      }
    });
    const finish = (req) => {
      if (req._folvaneEntry) req._folvaneEntry.done = Date.now();
    };
    page.on('requestfinished', finish);
    page.on('requestfailed', finish);
    page.on(
        'pageerror',
        (err) => problems.push(
            'uncaught page error: ' + (err.stack || err.message)));
    page.on('console', (msg) => {
      const text = msg.text();
      if (/Content[- ]Security[- ]Policy|Refused to (load|execute|apply|connect|frame)/i
              .test(text)) {
        problems.push('CSP violation: ' + text);
      }
      // A misspelt event name on the page's bus reaches nobody.
      if (/^Unbekanntes Ereignis/.test(text))
        problems.push('unknown page event: ' + text);
      // A listener of the page's bus failed.
      if (/^Ereignis \S+ fehlgeschlagen/.test(text))
        problems.push('page event listener failed: ' + text);
    });
  };
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(
          'Content Security Policy violation: ' + e.violatedDirective + ' ' +
          e.blockedURI);
    });
  });
  context.on('page', watch);
  const page = context.pages()[0] || (await context.newPage());
  watch(page);

  const session = {
    host,
    context,
    page,
    problems,
    calls,
    dialogsAsked,
    async goto() {
      await page.goto(host.base + '/index.html');
      await page.waitForFunction(
          () => document.querySelectorAll('#menubar .menu').length === 8);
      // The event stream is shared: once a listener of ours is connected, so
      // are the page's own.
      await page.evaluate(() => window.folvane.listen('__e2e-probe', () => {}));
    },
    /** Waits until no page render is queued or running. */
    async idle(timeout = 20000) {
      const end = Date.now() + timeout;
      for (;;) {
        const quiet = await page.evaluate(
            () => new Promise((resolve) => {
              requestAnimationFrame(
                  () => requestAnimationFrame(
                      () => resolve(
                          folvaneTest.renderQueueEmpty &&
                          (!folvaneTest.loaded ||
                           (folvaneTest.visiblePages.size > 0 &&
                            [...folvaneTest.visiblePages].every(
                                (i) => folvaneTest.renderedPages.has(i)) &&
                            [...document.querySelectorAll(
                                 '#page-container img.rendered-page')]
                                .every((im) => im.complete))))));
            }));
        if (quiet) return;
        if (Date.now() > end) throw new Error('page did not finish rendering');
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    // A fresh connection for every call: a kept-alive one that the host
    // closes as idle at the moment a request goes out fails the request
    // ("fetch failed" on a loaded machine), and a command must not be sent
    // twice to find out.
    async api(method, url, body) {
      const payload = body === undefined ? null : JSON.stringify(body);
      const {status, text} = await new Promise((resolve, reject) => {
        const req = http.request(host.base + url, {
          method,
          agent: false,
          headers: payload === null ? {} : {
            'content-type': 'application/json',
            'content-length': Buffer.byteLength(payload),
          },
        }, (res) => {
          let data = '';
          res.setEncoding('utf8');
          res.on('data', (d) => (data += d));
          res.on('end', () => resolve({status: res.statusCode, text: data}));
          res.on('error', reject);
        });
        req.on('error', reject);
        req.end(payload === null ? undefined : payload);
      });
      if (status < 200 || status >= 300)
        throw new Error(`${method} ${url}: ${status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    /** Queue answers for the native dialogs: [{ kind, answer }]. */
    dialogs(list) {
      return session.api('POST', '/__test/dialogs', list);
    },
    drop(paths) {
      return session.api('POST', '/__test/drop', {paths});
    },
    emit(event, payload) {
      return session.api('POST', '/__test/emit', {event, payload});
    },
    /** Clicks a command button, also one of the hidden command sources. */
    press(id) {
      return page.evaluate((i) => document.getElementById(i).click(), id);
    },
    /**
       Waits until the page has had n replies to the command and has handled
       every reply to it that it sent for (its code that follows the reply
       ran up to its next wait).
     */
    async waitCalls(command, n, timeout = 20000) {
      const end = Date.now() + timeout;
      while (
          calls.filter((c) => c.command === command && c.done !== null).length <
          n) {
        if (Date.now() > end)
          throw new Error(`waiting for ${n} replies to ${command}`);
        await new Promise((r) => setTimeout(r, 25));
      }
      await page.waitForFunction(
          (c) => folvaneTest.unanswered(c) === 0, command,
          {timeout: Math.max(1000, end - Date.now())});
    },
    count(command) {
      return calls.filter((c) => c.command === command).length;
    },
    /** Calls a backend command directly (as the page would). */
    invoke(command, args = {}) {
      return session.api('POST', '/__invoke', {command, args});
    },
    async openThroughDialog(file) {
      await session.dialogs([{kind: 'open', answer: file}]);
      await page.click('#btn-open', {force: true})
          .catch(
              () => page.evaluate(
                  () => document.getElementById('btn-open').click()));
    },
    /** Opens a PDF through the backend's "open-file" event and waits for it. */
    async open(file, pages, timeout = 20000) {
      // The file may be the one shown already: wait for this open's own
      // request before judging what the page shows.
      const before = session.count('open_document');
      const end = Date.now() + timeout;
      await session.emit('open-file', file);
      while (session.count('open_document') === before) {
        if (Date.now() > end) throw new Error(`no open_document for ${file}`);
        await new Promise((r) => setTimeout(r, 25));
      }
      await waitForDocument(
          page, file, pages, Math.max(1000, end - Date.now()));
    },
    async toast() {
      return page.evaluate(() => {
        const t = document.getElementById('status-toast');
        return t.classList.contains('hidden') ?
            null :
            {text: t.textContent, cls: t.className};
      });
    },
    async waitToast(text, timeout = 10000) {
      await page
          .waitForFunction(
              (t) => {
                const el = document.getElementById('status-toast');
                return !el.classList.contains('hidden') && el.textContent === t;
              },
              text, {timeout})
          .catch(async (e) => {
            const now = await session.toast();
            throw new Error(`toast "${text}" not shown; showing ${
                JSON.stringify(now)}; log ${
                JSON.stringify(
                    await page.evaluate(() => folvaneTest.errorLog.slice(-3)))}`);
          });
    },
    async close() {
      await context.close().catch(() => {});
      host.proc.kill('SIGTERM');
      fs.rmSync(profile, {recursive: true, force: true});
      if (problems.length) throw new Error(problems.join('\n'));
    },
  };
  return session;
}

export async function waitForDocument(page, file, pages, timeout = 20000) {
  await page.waitForFunction(([f, n]) => {
    // The tab of the path is made active as the last step of opening.
    const tab = folvaneTest.activeTab;
    return (
        folvaneTest.loaded && !folvaneTest.opening && tab !== null &&
        tab.path === f &&
        (n === undefined || folvaneTest.pageCount === n) &&
        document.querySelectorAll('#page-container .page-wrapper').length ===
            folvaneTest.pageCount);
  }, [file, pages], {timeout});
}

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, {recursive: true});
  const file = path.join(SCREENSHOT_DIR, name + '.png');
  await page.screenshot({path: file});
  return file;
}

/** Runs fn with a session and always closes it (reporting page problems). */
export async function withSession(fn, opts) {
  const s = await startSession(opts);
  let failure = null;
  try {
    await fn(s);
  } catch (e) {
    failure = e;
  }
  try {
    await s.close();
  } catch (e) {
    if (!failure) failure = e;
  }
  if (failure) throw failure;
}
