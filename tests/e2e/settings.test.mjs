// Settings dialog, About, error log and the update flows against a fake
// update server on 127.0.0.1 (manifests and packages signed with a minisign
// key made for the test).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {test} from 'node:test';

import {writePdf} from './lib/fixtures.mjs';
import {screenshot, tempDir, withSession} from './lib/harness.mjs';

const dir = tempDir('folvane-e2e-settings-');

// ---------------------------------------------------------------------------
// minisign: Ed25519 over the BLAKE2b-512 digest ("ED"), with a global
// signature over the signature and its trusted comment, which names the
// version the signed package is.
function makeKey() {
  const {publicKey, privateKey} = crypto.generateKeyPairSync('ed25519');
  const pk = Buffer.from(publicKey.export({format: 'jwk'}).x, 'base64url');
  const id = crypto.randomBytes(8);
  const text = 'untrusted comment: minisign public key\n' +
      Buffer.concat([Buffer.from('Ed'), id, pk]).toString('base64') + '\n';
  return {id, privateKey, text};
}

function minisign(key, data, version) {
  const digest = crypto.createHash('blake2b512').update(data).digest();
  const sig = crypto.sign(null, digest, key.privateKey);
  const comment = 'timestamp:1700000000\tversion:' + version;
  const global = crypto.sign(
      null, Buffer.concat([sig, Buffer.from(comment)]), key.privateKey);
  return 'untrusted comment: signature\n' +
      Buffer.concat([Buffer.from('ED'), key.id, sig]).toString('base64') +
      '\ntrusted comment: ' + comment + '\n' + global.toString('base64') + '\n';
}

// The update server: `offered` is the version it announces; `signFor` the
// bytes its package signature covers (the package itself unless changed).
async function startUpdateServer(key, pkg) {
  const server = {offered: '0.5.0', status: 200, signFor: pkg, checks: 0};
  const srv = http.createServer((req, res) => {
    if (req.url.startsWith('/updates/')) {
      server.checks++;
      if (server.status !== 200) {
        res.writeHead(server.status);
        res.end();
        return;
      }
      const arch = req.url.split('/')[3];
      const manifest = {
        version: server.offered,
        notes: 'Neue Funktionen',
        platforms: {
          ['linux-' + arch]: {
            url: server.base + '/pkg',
            signature:
                Buffer.from(minisign(key, server.signFor, server.offered))
                    .toString('base64'),
          },
        },
      };
      res.writeHead(200, {'content-type': 'application/json'});
      res.end(JSON.stringify(manifest));
    } else if (req.url === '/pkg') {
      res.writeHead(200, {
        'content-type': 'application/octet-stream',
        'content-length': pkg.length,
      });
      if (!server.drip) {
        res.end(pkg);
        return;
      }
      // A slow line: a kilobyte every 200 ms, until the client goes away.
      let at = 0;
      const timer = setInterval(() => {
        if (at >= pkg.length || res.destroyed) {
          clearInterval(timer);
          res.end();
          return;
        }
        res.write(pkg.subarray(at, at + 1024));
        at += 1024;
      }, 200);
      res.on('close', () => clearInterval(timer));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  server.base = 'http://127.0.0.1:' + srv.address().port;
  server.close = () => new Promise((r) => srv.close(r));
  return server;
}

async function withUpdateServer(fn, viewport) {
  const key = makeKey();
  const oldProgram = Buffer.from(
      '\x7fELF old program ' +
      'o'.repeat(3000));
  const newProgram = Buffer.from(
      '\x7fELF new program ' +
      'n'.repeat(200000));
  const exe = path.join(tempDir('folvane-exe-'), 'folvane');
  fs.writeFileSync(exe, oldProgram, {mode: 0o755});
  const server = await startUpdateServer(key, newProgram);
  try {
    await withSession((s) => fn(s, {server, exe, oldProgram, newProgram}), {
      viewport,
      hostArgs: [
        '--update-endpoint',
        server.base + '/updates/{{target}}/{{arch}}/{{current_version}}',
        '--update-pubkey', Buffer.from(key.text).toString('base64'),
        '--update-exe', exe
      ],
    });
  } finally {
    await server.close();
  }
}

async function openUpdatesTab(s) {
  await s.press('btn-settings');
  await s.page.waitForSelector('#settings-modal:not(.hidden)');
  await s.page.click('#settings-modal .settings-tab[data-tab="updates"]');
}

const resultLine = (s) => s.page.evaluate(() => {
  const el = document.getElementById('settings-update-result');
  return {text: el.textContent, color: el.style.color};
});

test(
    'update flow: the start check offers the update, the dialog check finds it, installing shows progress and restarts',
    async () => {
      await withUpdateServer(async (s, {server, exe, newProgram}) => {
        await s.goto();
        // About 3 seconds after the start: the clickable toast.
        await s.waitToast(
            'Neue Version verfügbar: v0.5.0 — Klicken zum Installieren', 8000);
        assert.equal(
            await s.page.evaluate(() => appSettings._lastCheck), null,
            'the start check leaves the last-check time alone');

        await openUpdatesTab(s);
        assert.equal(
            await s.page.textContent('#settings-last-check'),
            'Noch keine Prüfung durchgeführt.');
        await s.page.click('#settings-check-update');
        await s.page.waitForFunction(
            () => document.getElementById('settings-update-result')
                      .textContent !== '');
        assert.deepEqual(await resultLine(s), {
          text: '✔ Version 0.5.0 ist verfügbar!',
          color: 'rgb(232, 160, 32)'
        });
        assert.match(
            await s.page.textContent('#settings-last-check'),
            /^Zuletzt geprüft: \d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2}$/);
        assert.equal(
            await s.page.textContent('#settings-check-update'),
            'Nach Updates suchen');

        // "Später" keeps everything as it was.
        await s.page.click('#settings-install-update');
        await s.page.waitForSelector('.update-dialog');
        assert.equal(
            await s.page.textContent('.update-dialog p'),
            'Folvane v0.5.0 ist bereit zum Download. Jetzt herunterladen und installieren?');
        assert.equal(
            await s.page.evaluate(() => document.activeElement.textContent),
            'Jetzt installieren');
        await s.page.keyboard.press('Escape');
        assert.equal(await s.page.$('.update-dialog'), null);
        assert.equal(s.count('install_update'), 0);
        assert.equal(await s.page.isVisible('#settings-modal'), true);

        await s.page.click('#settings-install-update');
        await s.page.click('.update-dialog .update-now');
        assert.equal(await s.page.isHidden('#settings-modal'), true);
        await s.page.waitForSelector('#update-progress-box');
        await s.waitCalls('install_update', 1, 30000);
        await s.page.waitForFunction(
            () => document.querySelector('#update-progress-box progress')
                      .value === 100);
        assert.equal(
            await s.page.textContent(
                '#update-progress-box .update-progress-text'),
            'Herunterladen… 195 KB / 195 KB');
        await screenshot(s.page, 'update-progress');
        assert.deepEqual(fs.readFileSync(exe), newProgram);
        assert.match(s.host.output(), /^RESTART$/m);
      });
    });

test(
    'update flow: Abbrechen stops a download and leaves the program as it was',
    async () => {
      await withUpdateServer(async (s, {server, exe, oldProgram}) => {
        server.drip = true;
        await s.goto();
        await openUpdatesTab(s);
        await s.page.click('#settings-check-update');
        await s.page.waitForSelector('#settings-install-update:not(.hidden)');
        await s.page.click('#settings-install-update');
        await s.page.click('.update-dialog .update-now');
        await s.page.waitForFunction(
            () => /^Herunterladen… /.test(
                document.querySelector('#update-progress-box .update-progress-text')
                    ?.textContent || ''));
        await s.page.click('#update-progress-box .update-cancel');
        await s.waitToast('Update abgebrochen', 30000);
        assert.equal(await s.page.$('#update-progress-box'), null);
        assert.deepEqual(fs.readFileSync(exe), oldProgram);
        assert.deepEqual(fs.readdirSync(path.dirname(exe)), ['folvane']);
        assert.doesNotMatch(s.host.output(), /^RESTART$/m);
      });
    });

test(
    'update flow: a release that changes between the question and the install is asked about again',
    async () => {
      await withUpdateServer(async (s, {server, exe, oldProgram, newProgram}) => {
        await s.goto();
        await openUpdatesTab(s);
        await s.page.click('#settings-check-update');
        await s.page.waitForSelector('#settings-install-update:not(.hidden)');
        await s.page.click('#settings-install-update');
        await s.page.waitForSelector('.update-dialog');
        // Meanwhile the server offers another release, signed as such.
        server.offered = '0.9.0';
        await s.page.click('.update-dialog .update-now');
        await s.page.waitForFunction(
            () => /v0\.9\.0/.test(
                document.querySelector('.update-dialog p')?.textContent || ''));
        assert.equal(
            await s.page.textContent('.update-dialog p'),
            'Folvane v0.9.0 ist bereit zum Download. Jetzt herunterladen und installieren?');
        assert.deepEqual(fs.readFileSync(exe), oldProgram);
        assert.doesNotMatch(s.host.output(), /^RESTART$/m);
        await s.page.click('.update-dialog .update-now');
        await s.waitCalls('install_update', 2, 30000);
        assert.deepEqual(
            s.calls.filter((c) => c.command === 'install_update')
                .map((c) => c.args),
            [{version: '0.5.0'}, {version: '0.9.0'}]);
        assert.deepEqual(fs.readFileSync(exe), newProgram);
        assert.match(s.host.output(), /^RESTART$/m);
      });
    });

test(
    'update flow: a tampered package is rolled back and reported in order; no update, server failures',
    async () => {
      await withUpdateServer(async (s, {server, exe, oldProgram}) => {
        server.offered = '0.4.5';
        await s.goto();
        await s.waitCalls('check_for_update', 1, 8000);
        assert.equal(await s.toast(), null, 'nothing to offer, nothing shown');

        await openUpdatesTab(s);
        await s.page.click('#settings-check-update');
        await s.page.waitForFunction(
            () => document.getElementById('settings-update-result')
                      .textContent !== '');
        assert.deepEqual(
            await resultLine(s), {text: '✔ Folvane ist aktuell.', color: ''});
        assert.equal(await s.page.isHidden('#settings-install-update'), true);

        server.status = 500;
        await s.page.click('#settings-check-update');
        await s.page.waitForFunction(
            () => document.getElementById('settings-update-result')
                      .textContent !== '');
        assert.deepEqual(await resultLine(s), {
          text:
              'Prüfung fehlgeschlagen: Update-Prüfung fehlgeschlagen: Update-Server antwortete mit Status 500',
          color: 'rgb(224, 80, 80)'
        });

        server.status = 200;
        server.offered = '0.5.0';
        server.signFor = Buffer.from('something else');
        await s.page.click('#settings-check-update');
        await s.page.waitForSelector('#settings-install-update:not(.hidden)');
        await s.page.click('#settings-install-update');
        await s.page.click('.update-dialog .update-now');
        await s.page.waitForFunction(
            () => folvaneTest.errorLog.some(
                (e) => e.message.startsWith('Update fehlgeschlagen: ')));
        const log = await s.page.evaluate(
            () => folvaneTest.errorLog.slice(-2).map((e) => [e.level, e.message]));
        assert.deepEqual(log[0], [
          'warn',
          'Update fehlgeschlagen. Vorherige Version wurde wiederhergestellt.'
        ]);
        assert.equal(log[1][0], 'error');
        assert.match(
            log[1][1],
            /^Update fehlgeschlagen: Signatur des Update-Pakets ungültig: /);
        assert.equal(await s.page.$('#update-progress-box'), null);
        assert.deepEqual(fs.readFileSync(exe), oldProgram);
        assert.doesNotMatch(s.host.output(), /^RESTART$/m);
      });
    });

test(
    'the 6-hour check follows the settings: off, dialog, toast; unsaved changes are asked about before installing',
    async () => {
      await withUpdateServer(async (s) => {
        await s.goto();
        await s.waitCalls('check_for_update', 1, 8000);
        const before = s.count('check_for_update');
        await s.page.evaluate(() => {
          appSettings.autoCheckUpdates = false;
          return runPeriodicUpdateCheck();
        });
        assert.equal(s.count('check_for_update'), before, 'switched off');

        await s.page.evaluate(() => {
          appSettings.autoCheckUpdates = true;
          appSettings.updateMode = 'silent';
          return runPeriodicUpdateCheck();
        });
        await s.waitToast(
            'Update verfügbar: v0.5.0 — Klicken zum Installieren');
        assert.notEqual(
            await s.page.evaluate(
                () => JSON.parse(localStorage.getItem('folvane_settings'))
                          ._lastCheck),
            null);
        // Its click asks before installing.
        await s.page.click('#status-toast');
        await s.page.waitForSelector('.update-dialog');
        await s.page.click('.update-dialog .update-later');

        await s.page.evaluate(() => {
          delete appSettings.updateMode;
          runPeriodicUpdateCheck();
        });
        await s.page.waitForSelector('.update-dialog');
        await s.page.click('.update-dialog .update-later');
        assert.equal(s.count('install_update'), 0);

        // The restart after installing would drop unsaved changes: asked first.
        const doc = writePdf(path.join(dir, 'ungespeichert.pdf'), {pages: 2});
        await s.open(doc, 2);
        await s.press('btn-rotate-right');
        await s.page.waitForFunction(() => folvaneTest.modified);
        await s.page.evaluate(() => {
          runPeriodicUpdateCheck();
        });
        await s.page.click('.update-dialog .update-now');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('#confirm-modal .confirm-modal-title'),
            'Ungespeicherte Änderungen');
        await s.page.click('#confirm-modal .confirm-cancel-btn');
        // An install the answer let through would be asked for before what
        // the page does next: a second turn of the page.
        await s.press('btn-rotate-right');
        await s.waitCalls('rotate_page', 2);
        assert.equal(s.count('install_update'), 0);
        assert.equal(await s.page.$('#update-progress-box'), null);
      });
    });

test(
    'settings are saved, applied and still there after a reload; cancel keeps them; broken storage gives the defaults',
    async () => {
      await withSession(async (s) => {
        await s.goto();
        await s.page.keyboard.press('Control+Comma');
        await s.page.waitForSelector('#settings-modal:not(.hidden)');
        assert.equal(await s.page.isVisible('#settings-tab-general'), true);
        assert.equal(await s.page.inputValue('#settings-theme'), 'auto');
        await s.page.selectOption('#settings-theme', 'dark');
        await s.page.check('#settings-invert');
        await s.page.selectOption('#settings-zoom', '150');
        await s.page.click('#settings-modal .settings-tab[data-tab="updates"]');
        await s.page.uncheck('#settings-auto-update');
        await s.page.selectOption('#settings-update-mode', 'toast');
        await s.page.click('#settings-save');
        await s.waitToast('Einstellungen gespeichert');
        assert.equal(await s.page.isHidden('#settings-modal'), true);
        assert.deepEqual(
            await s.page.evaluate(() => [...document.body.classList].sort()),
            ['dark-mode', 'invert-pdf']);

        await s.page.reload();
        await s.page.waitForFunction(
            () => document.querySelectorAll('#menubar .menu').length === 8);
        assert.equal(
            await s.page.evaluate(
                () => document.body.classList.contains('dark-mode')),
            true);
        await s.press('btn-settings');
        assert.equal(await s.page.inputValue('#settings-theme'), 'dark');
        assert.equal(await s.page.inputValue('#settings-zoom'), '150');
        assert.equal(await s.page.isChecked('#settings-invert'), true);
        assert.equal(await s.page.isChecked('#settings-auto-update'), false);
        assert.equal(await s.page.inputValue('#settings-update-mode'), 'toast');
        await s.page.setViewportSize({width: 800, height: 600});
        await screenshot(s.page, 'settings-dark-800x600');
        // Cancel: nothing changes.
        await s.page.selectOption('#settings-theme', 'light');
        await s.page.click('#settings-cancel');
        assert.equal(
            await s.page.evaluate(
                () =>
                    JSON.parse(localStorage.getItem('folvane_settings')).theme),
            'dark');
        assert.equal(
            await s.page.evaluate(
                () => document.body.classList.contains('dark-mode')),
            true);

        await s.page.evaluate(
            () => localStorage.setItem('folvane_settings', '{'));
        await s.page.reload();
        await s.page.waitForFunction(
            () => document.querySelectorAll('#menubar .menu').length === 8);
        assert.equal(await s.page.evaluate(() => appSettings.theme), 'auto');
      });
    });

test(
    'About lists the notices once, the error log opens from an error toast, copies and empties; cancelling the import does nothing',
    async () => {
      await withSession(async (s) => {
        await s.goto();
        await s.press('btn-settings');
        await s.page.click('#settings-modal .settings-tab[data-tab="about"]');
        assert.match(
            await s.page.textContent('#settings-about-version'),
            /^Folvane Core v\d+\.\d+\.\d+/);
        await s.page.click('#settings-licenses-toggle');
        await s.page.waitForSelector('#settings-licenses .license-entry');
        assert.ok(
            (await s.page.$$('#settings-licenses .license-entry')).length > 3);
        const first = await s.page.textContent(
            '#settings-licenses .license-entry .license-head strong');
        assert.ok(first.length > 0);
        await s.page.click('#settings-licenses-toggle');
        assert.equal(await s.page.isHidden('#settings-licenses'), true);
        await s.page.click('#settings-licenses-toggle');
        assert.equal(await s.page.isVisible('#settings-licenses'), true);
        assert.equal(s.count('get_third_party_licenses'), 1);
        await screenshot(s.page, 'settings-about');

        // Cancelling the package or the signature panel: nothing. An
        // import either of them let through would be asked for before the
        // next one's: the import with both files is the only one asked for.
        await s.page.click('#settings-modal .settings-tab[data-tab="updates"]');
        const asked = s.dialogsAsked.length;
        await s.dialogs([{kind: 'open', answer: null}]);
        await s.page.click('#settings-import-update');
        const pkg = path.join(dir, 'folvane-0.5.0.deb');
        fs.writeFileSync(pkg, 'paket');
        await s.dialogs(
            [{kind: 'open', answer: pkg}, {kind: 'open', answer: null}]);
        await s.page.click('#settings-import-update');
        // The next import's questions come after these.
        const end = Date.now() + 20000;
        while (s.dialogsAsked.length < asked + 3 && Date.now() < end)
          await new Promise((r) => setTimeout(r, 25));
        // With both files: the backend's refusal in red.
        const sig = path.join(dir, 'folvane-0.5.0.deb.sig');
        fs.writeFileSync(sig, 'keine Signatur');
        await s.dialogs(
            [{kind: 'open', answer: pkg}, {kind: 'open', answer: sig}]);
        await s.page.click('#settings-import-update');
        await s.page.waitForFunction(
            () =>
                document.getElementById('status-toast')
                    .textContent.startsWith('Update-Import fehlgeschlagen: '));
        assert.equal(s.count('import_update_package'), 1);
        assert.deepEqual(
            s.calls.find((c) => c.command === 'import_update_package').args,
            {packagePath: pkg, signaturePath: sig});
        assert.equal(
            await s.page.$eval('#settings-update-result', (e) => e.style.color),
            'rgb(192, 57, 43)');
        await s.page.click('#settings-close');

        await s.page.evaluate(() => {
          showToast('Erster Fehler <b>fett</b>', 'error');
          showToast('Eine Warnung', 'warn');
          showToast('Zweiter Fehler', 'error');
        });
        await s.page.click('#status-toast');
        await s.page.waitForSelector('#settings-tab-errorlog:not(.hidden)');
        const rows = await s.page.$$eval(
            '#settings-errorlog-list .errorlog-message',
            (els) => els.map((e) => e.textContent));
        assert.deepEqual(rows.slice(0, 3), [
          '[FEHLER] Zweiter Fehler', '[WARNUNG] Eine Warnung',
          '[FEHLER] Erster Fehler <b>fett</b>'
        ]);
        assert.match(
            await s.page.textContent('#settings-errorlog-list .errorlog-time'),
            /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
        await s.context.grantPermissions(
            ['clipboard-read', 'clipboard-write'], {origin: s.host.base});
        await s.page.hover('#settings-errorlog-list .errorlog-entry');
        await s.page.click('#settings-errorlog-list .errorlog-copy');
        // The mark follows the clipboard's asynchronous write.
        await s.page.waitForFunction(
            () => document.querySelector('#settings-errorlog-list .errorlog-copy')
                      .textContent === '✓',
            null, {polling: 20});
        assert.equal(
            await s.page.evaluate(() => navigator.clipboard.readText()),
            'Zweiter Fehler');
        await s.page.click('#settings-errorlog-clear');
        assert.equal(
            await s.page.textContent('#settings-errorlog-list'),
            'Keine Einträge.');
      });
    });
