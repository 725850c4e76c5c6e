// Certificate signature, signature validation, password protection and the
// lock icon, against the real command layer. PKCS#12 files are made by
// openssl at test time.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {writePdf} from './lib/fixtures.mjs';
import {screenshot, tempDir, waitForDocument, withSession} from './lib/harness.mjs';
import {failCommand} from './lib/hold.mjs';

const dir = tempDir('folvane-e2e-security-');

// A self-signed certificate with its key as PKCS#12: modern algorithms
// (OpenSSL's defaults) or the legacy SHA-1/3DES ones.
function makePkcs12(name, password, {legacy = false} = {}) {
  const key = path.join(dir, name + '.key');
  const crt = path.join(dir, name + '.crt');
  const p12 = path.join(dir, name + '.p12');
  execFileSync(
      'openssl',
      [
        'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out',
        crt, '-days', '30', '-subj', '/CN=Erika Muster/O=Folvane Test'
      ],
      {stdio: 'ignore'});
  const args = [
    'pkcs12', '-export', '-inkey', key, '-in', crt, '-out', p12, '-passout',
    'pass:' + password
  ];
  if (legacy)
    args.push(
        '-certpbe', 'PBE-SHA1-3DES', '-keypbe', 'PBE-SHA1-3DES', '-macalg',
        'sha1');
  execFileSync('openssl', args, {stdio: 'ignore'});
  return p12;
}

async function chooseCertificate(s, file) {
  await s.dialogs([{kind: 'open', answer: file}]);
  await s.page.click('#crypto-cert-browse');
  await s.page.waitForFunction(
      (f) => document.getElementById('crypto-cert-path').value === f, file);
}

test(
    'sign with a PKCS#12 file: the password is checked once typing pauses, the algorithms are rated, the signature validates',
    async () => {
      const modern = makePkcs12('modern', 'Richtig-42');
      const legacy = makePkcs12('alt', 'Richtig-42', {legacy: true});
      const doc = writePdf(path.join(dir, 'vertrag.pdf'), {pages: 300});
      const signedCopy = path.join(dir, 'vertrag-signiert.pdf');
      await withSession(async (s) => {
        await s.goto();
        await s.open(doc, 300);
        await s.press('btn-crypto-sign');
        await s.page.waitForSelector('#crypto-sign-modal:not(.hidden)');
        assert.equal(
            await s.page.isDisabled('#crypto-sign-apply'), true,
            'no certificate yet');

        await chooseCertificate(s, modern);
        // No password yet: nothing is asked of the backend. Typed letter by
        // letter: one check once typing pauses (a check without the
        // password would have come before it), and no failure for the
        // incomplete password.
        await s.page.type('#crypto-password', 'Richtig-42', {delay: 40});
        await s.page.waitForSelector('#crypto-cert-info:not(.hidden)');
        assert.equal(s.count('load_certificate'), 1);
        assert.equal(
            await s.page.evaluate(
                () => folvaneTest.errorLog.filter((e) => /Zertifikat/.test(e.message))
                          .length),
            0);
        assert.equal(await s.page.textContent('#crypto-cn'), 'Erika Muster');
        assert.equal(
            await s.page.textContent('#crypto-cert-status'),
            '✅ Zertifikat gültig');
        await s.page.waitForSelector(
            '#crypto-algo-warning.algo-modern:not(.hidden)');
        assert.equal(await s.page.isDisabled('#crypto-sign-apply'), false);

        // A wrong password is reported once, and signing is off.
        await s.page.fill('#crypto-password', 'falsch');
        await s.page.waitForFunction(
            () => document.getElementById('status-toast')
                      .textContent.startsWith(
                          'Zertifikat konnte nicht geladen werden: '));
        assert.equal(await s.page.isDisabled('#crypto-sign-apply'), true);
        assert.equal(await s.page.isHidden('#crypto-cert-info'), true);

        // The legacy file shows its summary in the warning look, also after
        // the modern one was shown.
        await chooseCertificate(s, legacy);
        await s.page.fill('#crypto-password', 'Richtig-42');
        await s.page.waitForSelector(
            '#crypto-algo-warning.algo-legacy:not(.hidden)');
        assert.equal(
            await s.page.evaluate(
                () => document.getElementById('crypto-algo-warning')
                          .classList.contains('algo-modern')),
            false);
        await s.page.setViewportSize({width: 800, height: 600});
        // The layout settles after the resize: wait for the dialog to fit.
        await s.page.waitForFunction(() => {
          const r = document.querySelector('#crypto-sign-modal .modal-content')
                        .getBoundingClientRect();
          return innerWidth === 800 && r.top >= 0 && r.bottom <= 600 &&
              r.width <= 800;
        }, null, {timeout: 10000});
        await screenshot(s.page, 'crypto-sign-800x600');
        await s.page.setViewportSize({width: 1280, height: 800});

        // Sign with the modern file; only the reason is given.
        await chooseCertificate(s, modern);
        await s.page.fill('#crypto-password', 'Richtig-42');
        await s.page.waitForSelector('#crypto-cert-info:not(.hidden)');
        await s.page.waitForFunction(
            () => !document.getElementById('crypto-sign-apply').disabled);
        await s.page.fill('#crypto-reason', 'Freigabe');
        // A marking still pending is applied before the signature, never
        // after it.
        await s.page.evaluate(() => folvaneTest.addOverlay({
                                type: 'cross',
                                pageIndex: 0,
                                pdfX: 60,
                                pdfY: 100,
                                pdfW: 18,
                                pdfH: 18,
                                strokeColor: '#194093'
                              }));
        await s.page.click('#crypto-sign-apply');
        await s.waitToast(
            'Dokument erfolgreich kryptografisch signiert (Erika Muster)');
        const call = s.calls.find((c) => c.command === 'sign_document_crypto');
        assert.deepEqual(
            Object.keys(call.args).sort(), ['certPath', 'password', 'reason']);
        assert.equal(await s.page.isHidden('#crypto-sign-modal'), true);
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);
        assert.equal(await s.page.evaluate(() => folvaneTest.overlays.length), 0);
        const signAt = s.calls.indexOf(call);
        assert.ok(
            s.calls.slice(0, signAt).some((c) => /^add_|^apply_/.test(c.command)),
            'the cross was written before signing');

        await s.press('btn-validate-sig');
        await s.page.waitForSelector('#sig-validation-list .sig-card');
        const card = await s.page.textContent('#sig-validation-list .sig-card');
        // A self-made certificate is no trusted authority: never ✅.
        assert.match(card, /^⚠️ Signatur 1/);
        assert.match(
            card, /Zertifikat: ⚠️ Ungültig oder nicht vertrauenswürdig/);
        assert.match(card, /Zertifikat nicht vertrauenswürdig: /);
        assert.match(card, /Unterzeichner: Erika Muster/);
        assert.match(card, /Signatur gültig: Ja/);
        assert.match(card, /Zertifikatskette:Erika Muster 🔒 Root/);
        await screenshot(s.page, 'signature-validation');

        // The signed file holds a valid signature for an independent tool.
        await s.dialogs([{kind: 'save', answer: signedCopy}]);
        await s.press('btn-save');
        await s.waitToast('Gespeichert: vertrag-signiert.pdf');
        const out = execFileSync('pdfsig', [signedCopy]).toString();
        assert.match(out, /Signature Validation: Signature is Valid/);
        assert.match(out, /Total document signed/);

        // An edit after signing: saving over the signed file asks first,
        // naming what happens, and Enter keeps the file as it is.
        const signedBytes = fs.readFileSync(signedCopy);
        await s.press('btn-rotate-right');
        await s.waitCalls('rotate_page', 1);
        await s.page.keyboard.press('Control+s');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        assert.equal(
            await s.page.textContent('#confirm-modal .confirm-modal-title'),
            'Signatur deckt nur die signierte Fassung ab');
        assert.match(
            await s.page.textContent('#confirm-modal .confirm-modal-message'),
            /Beim Speichern nach „vertrag-signiert\.pdf“ werden die Änderungen an die signierte Fassung angehängt/);
        assert.equal(
            await s.page.textContent('#confirm-modal .confirm-ok-btn'),
            'Trotzdem speichern');
        assert.equal(
            await s.page.evaluate(() => document.activeElement.textContent),
            'Abbrechen');
        await screenshot(s.page, 'signature-loss-warning');
        await s.page.keyboard.press('Enter');
        await s.page.waitForSelector('#confirm-modal', {state: 'hidden'});
        assert.equal(s.count('save_document'), 1);
        assert.deepEqual(fs.readFileSync(signedCopy), signedBytes);
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);

        // Confirmed on purpose: saved, and the signature no longer holds.
        await s.page.keyboard.press('Control+s');
        await s.page.waitForSelector('#confirm-modal:not(.hidden)');
        await s.page.click('#confirm-modal .confirm-ok-btn');
        await s.waitToast('Gespeichert');
        assert.equal(s.count('save_document'), 2);
        let after;
        try {
          after = execFileSync('pdfsig', [signedCopy], {encoding: 'utf8'});
        } catch (e) {
          after = String(e.stdout || '') + String(e.stderr || '');
        }
        // The turned page is appended after the signed revision, which
        // stays as signed: the signature no longer covers the document.
        assert.doesNotMatch(after, /Total document signed/);
      });
    });

// A signed copy of `source` on disk, signed and saved by the backend, then
// opened in the page as the user opens a signed file.
async function openSigned(s, source, target, pages) {
  const p12 = makePkcs12(path.basename(target, '.pdf'), 'Richtig-42');
  await s.open(source, pages);
  await s.invoke('sign_document_crypto', {certPath: p12, password: 'Richtig-42'});
  await s.invoke('save_document', {path: target});
  await s.open(target, pages);
  assert.match(execFileSync('pdfsig', [target]).toString(), /Signature is Valid/);
  return fs.readFileSync(target);
}

async function confirmShown(s, title) {
  await s.page.waitForFunction(
      (t) => !document.getElementById('confirm-modal').classList.contains(
                 'hidden') &&
          document.querySelector('#confirm-modal .confirm-modal-title')
                  .textContent === t,
      title);
  assert.equal(
      await s.page.evaluate(() => document.activeElement.textContent),
      'Abbrechen');
  return s.page.textContent('#confirm-modal .confirm-modal-message');
}

test(
    'a redaction of a signed document asks before the save drops the signature; a check that fails asks as well',
    async () => {
      const doc = writePdf(path.join(dir, 'bescheid.pdf'), {pages: 2});
      const signed = path.join(dir, 'bescheid-signiert.pdf');
      await withSession(async (s) => {
        await s.goto();
        const signedBytes = await openSigned(s, doc, signed, 2);
        await s.page.evaluate(() => folvaneTest.addOverlay({
          type: 'redact',
          pageIndex: 0,
          pdfX: 40,
          pdfY: 650,
          pdfW: 360,
          pdfH: 120,
        }));
        await s.page.keyboard.press('Control+s');
        const message = await confirmShown(s, 'Signatur wird entfernt');
        assert.match(
            message,
            /Beim Speichern nach „bescheid-signiert\.pdf“ ist die Signatur in der Datei nicht mehr enthalten/);
        assert.equal(s.count('apply_redactions'), 1);
        await s.page.keyboard.press('Escape');
        await s.page.waitForSelector('#confirm-modal', {state: 'hidden'});
        assert.equal(s.count('save_document'), 0);
        assert.deepEqual(fs.readFileSync(signed), signedBytes);

        // The check fails: nothing says the signature survives, so the
        // user is asked, and Enter keeps the file.
        await failCommand(
            s.page, 'check_save_signatures',
            'Signaturfehler: Signaturen können nicht gelesen werden: defekt');
        await s.page.keyboard.press('Control+s');
        const unknown = await confirmShown(s, 'Signaturen nicht geprüft');
        assert.match(unknown, /ließ sich nicht prüfen \(Signaturfehler: .*defekt\)/);
        assert.match(unknown, /Trotzdem speichern\?$/);
        await screenshot(s.page, 'signature-check-failed');
        await s.page.keyboard.press('Enter');
        await s.page.waitForSelector('#confirm-modal', {state: 'hidden'});
        assert.equal(s.count('save_document'), 0);
        assert.deepEqual(fs.readFileSync(signed), signedBytes);
        assert.equal(await s.page.evaluate(() => folvaneTest.modified), true);
      });
    });

test(
    'PDF/A export of a signed document asks first and says the copy\'s signature is removed',
    async () => {
      const doc = writePdf(path.join(dir, 'urkunde.pdf'), {pages: 2});
      const signed = path.join(dir, 'urkunde-signiert.pdf');
      const copy = path.join(dir, 'urkunde-archiv.pdf');
      const exportPdfa = async () => {
        await s.page.click('#menubar .menu-title:text-is("Extras")');
        await s.page.click(
            '#menubar .menu.open .menu-item:has(.menu-label:text-is("Als PDF/A exportieren (experimentell)…"))');
        await confirmShown(s, 'Als PDF/A exportieren (experimentell)');
        await s.page.click('#confirm-modal .confirm-ok-btn');
      };
      let s;
      await withSession(async (session) => {
        s = session;
        await s.goto();
        await openSigned(s, doc, signed, 2);
        await s.dialogs([{kind: 'save', answer: copy}]);
        await exportPdfa();
        const message = await confirmShown(s, 'Signatur wird ungültig');
        assert.equal(
            message,
            'Das Dokument enthält eine Signatur. Die PDF/A-Kopie wird neu ' +
                'geschrieben; die Signatur wäre darin nicht gültig und wird ' +
                'entfernt, das Signaturfeld bleibt leer. Trotzdem ' +
                'exportieren?');
        assert.equal(
            await s.page.textContent('#confirm-modal .confirm-ok-btn'),
            'Trotzdem exportieren');
        await screenshot(s.page, 'pdfa-signature-warning');
        // Escape: no file dialog, nothing written. What an escaped export
        // went on to ask would come before what the next one asks: the
        // confirmed export's save dialog is the only one asked for.
        const asked = s.dialogsAsked.length;
        await s.page.keyboard.press('Escape');
        await s.page.waitForSelector('#confirm-modal', {state: 'hidden'});

        // Confirmed: the copy is written, its signature field unsigned.
        await exportPdfa();
        await confirmShown(s, 'Signatur wird ungültig');
        await s.page.click('#confirm-modal .confirm-ok-btn');
        await s.waitToast('PDF/A exportiert: urkunde-archiv.pdf', 30000);
        assert.deepEqual(s.dialogsAsked.slice(asked), ['save']);
        assert.equal(s.count('export_pdfa'), 1);
        let out;
        try {
          out = execFileSync('pdfsig', [copy], {encoding: 'utf8'});
        } catch (e) {
          out = String(e.stdout || '') + String(e.stderr || '');
        }
        assert.doesNotMatch(out, /Signature is Valid/);
        assert.match(out, /The signature form field is not signed/);
      });
    });

test(
    'validation of a document without signatures, and closing the panel',
    async () => {
      const doc = writePdf(path.join(dir, 'ohne.pdf'), {pages: 2});
      await withSession(async (s) => {
        await s.goto();
        await s.open(doc, 2);
        await s.press('btn-validate-sig');
        await s.page.waitForFunction(
            () => document.getElementById('sig-validation-list').textContent ===
                'Keine digitalen Signaturen im Dokument gefunden.');
        await s.page.click('#sig-validation-close');
        assert.equal(await s.page.isHidden('#sig-validation-panel'), true);
      });
    });

test(
    'password protection: only the method the backend takes is offered, mismatches keep the dialog, encrypt, save, reopen with the password, remove',
    async () => {
      const doc = writePdf(path.join(dir, 'geheim.pdf'), {pages: 3});
      const locked = path.join(dir, 'geheim-geschuetzt.pdf');
      const unlocked = path.join(dir, 'geheim-offen.pdf');
      await withSession(async (s) => {
        await s.goto();
        await s.open(doc, 3);
        assert.equal(await s.page.isHidden('#security-status-icon'), true);
        await s.press('btn-security');
        await s.page.waitForSelector('#security-modal:not(.hidden)');
        await s.page.waitForFunction(
            () =>
                document.getElementById('security-modal-title').textContent ===
                'Passwortschutz setzen');
        assert.equal(
            await s.page.textContent('#security-info-text'),
            '🔓 Dieses PDF ist nicht verschlüsselt.');
        assert.deepEqual(
            await s.page.$$eval(
                '#security-algorithm option', (os) => os.map((o) => o.value)),
            ['aes256']);
        assert.equal(await s.page.isHidden('#security-tab-remove'), true);
        assert.equal(
            await s.page.textContent('#security-execute'), 'Verschlüsseln');

        // Separate passwords with a mismatching owner confirmation.
        await s.page.fill('#security-user-pw', 'Oeffnen-1');
        await s.page.fill('#security-user-pw-confirm', 'Oeffnen-1');
        await s.page.click('#security-same-pw');
        await s.page.waitForSelector('#security-owner-pw-group:not(.hidden)');
        await s.page.fill('#security-owner-pw', 'Rechte-2');
        await s.page.fill('#security-owner-pw-confirm', 'Rechte-3');
        await s.page.click('#perm-copy');
        await s.page.click('#security-execute');
        await s.waitToast(
            'Berechtigungspasswort und Bestätigung stimmen nicht überein.');
        assert.equal(await s.page.isHidden('#security-modal'), false);
        assert.equal(s.count('encrypt_document'), 0);

        await s.page.fill('#security-owner-pw-confirm', 'Rechte-2');
        await s.page.click('#security-execute');
        await s.waitToast('PDF erfolgreich verschlüsselt.');
        const call = s.calls.find((c) => c.command === 'encrypt_document');
        assert.equal(call.args.userPassword, 'Oeffnen-1');
        assert.equal(call.args.ownerPassword, 'Rechte-2');
        assert.equal(call.args.algorithm, 'aes256');
        assert.deepEqual(Object.keys(call.args.permissions), [
          'allow_printing', 'allow_modification', 'allow_copying',
          'allow_annotation', 'allow_form_filling', 'allow_accessibility',
          'allow_assembly', 'allow_high_quality_print'
        ]);
        assert.equal(call.args.permissions.allow_copying, false);
        assert.equal(call.args.permissions.allow_printing, true);
        // The passwords do not outlive the dialog.
        assert.deepEqual(
            await s.page.$$eval(
                '#security-modal input[type="password"]',
                (els) => els.map((e) => e.value)),
            ['', '', '', '']);
        assert.equal(await s.page.isVisible('#security-status-icon'), true);
        assert.equal(
            await s.page.getAttribute('#security-status-icon', 'title'),
            'Dieses PDF ist verschlüsselt');

        await s.dialogs([{kind: 'save', answer: locked}]);
        await s.press('btn-save');
        await s.waitToast('Gespeichert: geheim-geschuetzt.pdf');
        assert.equal(
            execFileSync(
                'qpdf', ['--show-encryption', '--password=Oeffnen-1', locked])
                .toString()
                .includes('extract for any purpose: not allowed'),
            true);

        // Reopen: the password prompt, then the lock icon.
        await s.emit('open-file', locked);
        await s.page.waitForSelector('#prompt-modal:not(.hidden)');
        await s.page.fill('#prompt-modal .prompt-modal-input', 'Oeffnen-1');
        await s.page.keyboard.press('Enter');
        await waitForDocument(s.page, locked, 3);
        await s.page.waitForSelector('#security-status-icon:not(.hidden)');
        // Visible in the smallest window too.
        await s.page.setViewportSize({width: 800, height: 600});
        // The layout settles after the resize: wait for the icon to show
        // inside the window.
        await s.page.waitForFunction(() => {
          const r = document.getElementById('security-status-icon')
                        .getBoundingClientRect();
          return innerWidth === 800 && r.width > 0 && r.right <= 800 &&
              r.bottom <= 600;
        }, null, {timeout: 10000});
        await screenshot(s.page, 'lock-icon-800x600');
        await s.page.setViewportSize({width: 1280, height: 800});

        // Changed and saved in place (Ctrl+S): the file keeps its
        // protection, passwords and permissions.
        const shownBefore = execFileSync(
            'qpdf', ['--show-encryption', '--password=Rechte-2', locked])
                                .toString();
        await s.press('btn-rotate-right');
        await s.waitCalls('rotate_page', 1);
        await s.page.keyboard.press('Control+s');
        await s.waitToast('Gespeichert');
        assert.equal(
            execFileSync(
                'qpdf', ['--show-encryption', '--password=Rechte-2', locked])
                .toString(),
            shownBefore);
        assert.equal(
            await s.page.isVisible('#security-status-icon'), true,
            'the lock still tells the truth');

        await s.press('btn-security');
        await s.page.waitForFunction(
            () =>
                document.getElementById('security-modal-title').textContent ===
                'Passwortschutz verwalten');
        assert.match(
            await s.page.textContent('#security-info-text'),
            /^🔒 Dieses PDF ist verschlüsselt/);
        assert.equal(await s.page.isHidden('#security-tab-encrypt'), true);
        assert.equal(
            await s.page.textContent('#security-execute'), 'Schutz entfernen');
        await s.page.click('#security-tab-info');
        assert.equal(await s.page.isHidden('#security-execute'), true);
        const info = await s.page.textContent('#security-info-details');
        assert.match(info, /Verschlüsselt: Ja/);
        assert.match(info, /❌ Kopieren/);
        await s.page.click('#security-tab-remove');
        await s.page.click('#security-execute');
        await s.waitToast('Passwortschutz wurde entfernt. Bitte speichern.');
        assert.equal(await s.page.isHidden('#security-status-icon'), true);
        // Undo brings the protection back, and the lock with it; redo takes
        // both away again.
        await s.press('btn-undo');
        await s.page.waitForSelector('#security-status-icon:not(.hidden)');
        await s.press('btn-redo');
        await s.page.waitForSelector('#security-status-icon', {state: 'hidden'});
        await s.dialogs([{kind: 'save', answer: unlocked}]);
        await s.press('btn-save');
        await s.waitToast('Gespeichert: geheim-offen.pdf');
        assert.match(
            execFileSync('qpdf', ['--show-encryption', unlocked]).toString(),
            /File is not encrypted/);
      });
    });

test('the password dialog at 800 × 600 keeps its buttons in view', async () => {
  const doc = writePdf(path.join(dir, 'klein.pdf'), {pages: 1});
  await withSession(async (s) => {
    await s.goto();
    await s.open(doc, 1);
    await s.press('btn-security');
    await s.page.waitForSelector('#security-modal:not(.hidden)');
    await s.page.click('#security-same-pw');
    await screenshot(s.page, 'security-800x600');
    // The dialog scrolls inside itself; its execute button can be reached.
    await s.page.locator('#security-execute').scrollIntoViewIfNeeded();
    assert.equal(await s.page.isVisible('#security-execute'), true);
    await s.page.keyboard.press('Escape');
    assert.equal(await s.page.isHidden('#security-modal'), true);
  }, {viewport: {width: 800, height: 600}});
});

// What pdfsig reads of the signature of `file`: 'kept' (valid, covering the
// whole file), 'outdated' (valid, the file goes on after it), 'broken' (not
// valid) or 'removed' (no signature).
function pdfsigReading(file) {
  let out;
  try {
    out = execFileSync('pdfsig', [file], {encoding: 'utf8'});
  } catch (e) {
    out = String(e.stdout || '') + String(e.stderr || '');
  }
  if (!/Signature #1/.test(out)) return 'removed';
  if (!/Signature is Valid/.test(out)) return 'broken';
  return /Total document signed/.test(out) ? 'kept' : 'outdated';
}

// The question before saving a signed document says what the save that
// will be made does to the signature: an appended update keeps it valid for
// the signed version only, a file written anew leaves it invalid, an edit
// that took it away saves the file without it. Each answer agrees with
// pdfsig and with the page's own validation after the save.
test('the question before saving a signed document says what that save does to its signature', async () => {
  const doc = writePdf(path.join(dir, 'auftrag.pdf'), {pages: 3});
  const signed = path.join(dir, 'auftrag-signiert.pdf');
  const cases = [
    {
      edit: (s) => s.press('btn-rotate-right'),
      command: 'rotate_page',
      reading: 'outdated',
      title: 'Signatur deckt nur die signierte Fassung ab',
      message: 'Das Dokument wurde seit dem Signieren geändert. Beim ' +
          'Speichern nach „{f}“ werden die Änderungen an die signierte ' +
          'Fassung angehängt: Die Signatur bleibt gültig, deckt aber nur ' +
          'die Fassung vor den Änderungen ab und wird danach mit dem ' +
          'Hinweis „Dokument wurde nach Signierung verändert“ angezeigt. ' +
          'Trotzdem speichern?',
      card: /Signatur gültig: Ja[\s\S]*Dokument wurde nach Signierung verändert!/,
    },
    {
      edit: (s) => s.page.evaluate(() => folvaneTest.addOverlay({
        type: 'freetext', pageIndex: 0, pdfX: 72, pdfY: 600, pdfW: 200,
        pdfH: 20, text: 'Nachtrag', fontSize: 12,
      })),
      command: 'add_text_to_page',
      reading: 'broken',
      title: 'Signatur wird ungültig',
      message: 'Das Dokument wurde seit dem Signieren geändert. Beim ' +
          'Speichern nach „{f}“ wird die Datei neu geschrieben: Die ' +
          'Signatur ist danach nicht mehr gültig. Trotzdem speichern?',
      card: /Signatur gültig: Nein/,
    },
    {
      edit: (s) => s.page.evaluate(() => folvaneTest.addOverlay({
        type: 'redact', pageIndex: 0, pdfX: 0, pdfY: 0, pdfW: 595, pdfH: 842,
      })),
      command: 'apply_redactions',
      reading: 'removed',
      title: 'Signatur wird entfernt',
      message: 'Das Dokument wurde seit dem Signieren geändert. Beim ' +
          'Speichern nach „{f}“ ist die Signatur in der Datei nicht mehr ' +
          'enthalten. Trotzdem speichern?',
      card: /^Keine digitalen Signaturen im Dokument gefunden\.$/,
    },
  ];
  await withSession(async (s) => {
    await s.goto();
    await openSigned(s, doc, signed, 3);
    for (const c of cases) {
      const target = path.join(dir, `auftrag-${c.reading}.pdf`);
      fs.copyFileSync(signed, target);
      await s.open(target, 3);
      await c.edit(s);
      await s.page.keyboard.press('Control+s');
      const message = await confirmShown(s, c.title);
      assert.equal(message, c.message.replace('{f}', path.basename(target)));
      await screenshot(s.page, `signature-save-${c.reading}`);
      await s.page.click('#confirm-modal .confirm-ok-btn');
      await s.waitToast('Gespeichert');
      assert.equal(pdfsigReading(target), c.reading, c.command);
      await s.open(target, 3);
      await s.press('btn-validate-sig');
      await s.page.waitForFunction(
          () => !/werden geprüft/.test(
              document.getElementById('sig-validation-list').textContent));
      assert.match(
          await s.page.textContent('#sig-validation-list'), c.card, c.command);
      await s.page.click('#sig-validation-close');
    }
  });
});
