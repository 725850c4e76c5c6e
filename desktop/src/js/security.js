// Folvane – the document's security: signing with a PKCS#12 certificate,
// checking signatures, setting or removing password protection and the lock
// symbol. The backend does all cryptography; all texts from the document and
// the certificate are shown as plain text.

import {on} from './events.js';
import {markModified, state} from './state.js';
import {
  $, errorText, formatGermanDate, invoke, openModalCount, showToast,
} from './core.js';
import {updateUI} from './shell.js';
import {fullReload} from './viewer.js';
import {applyPendingOverlays} from './lifecycle.js';
import {
  closeToolDialog, dialogPath, dismissOnBackdrop, openToolDialog,
} from './settings.js';

// ---------------------------------------------------------------------------
// Signing with a certificate
let loadedCertPath = null;
// The password is checked only once typing rests: every check opens the file
// in the backend, and a half-typed password is no error the user should be
// told about.
const CERT_TYPING_PAUSE_MS = 450;
let certLoadTimer = null;
// Every input and every file choice starts a new check; replies of an older
// one are dropped.
let certLoadGeneration = 0;

function hideCertInfo() {
  $('crypto-cert-info').classList.add('hidden');
  $('crypto-sign-apply').disabled = true;
}

function openCryptoSignModal() {
  if (!state.loaded) return;
  openToolDialog($('crypto-sign-modal'), closeCryptoSignModal);
}

function closeCryptoSignModal() {
  closeToolDialog($('crypto-sign-modal'));
}

async function browseCertificate() {
  let path;
  try {
    path = dialogPath(await window.folvane.dialog.open({
      multiple: false,
      title: 'PKCS#12-Zertifikat wählen',
      filters: [{name: 'Zertifikat', extensions: ['p12', 'pfx']}],
    }));
  } catch (e) {
    showToast('Dateiauswahl fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  if (!path) return;
  $('crypto-cert-path').value = path;
  loadedCertPath = path;
  tryLoadCert();
}

function onCertPasswordInput() {
  // What is shown belongs to the previous password: until the next check
  // nothing can be signed.
  certLoadGeneration++;
  hideCertInfo();
  if (certLoadTimer) clearTimeout(certLoadTimer);
  certLoadTimer = setTimeout(tryLoadCert, CERT_TYPING_PAUSE_MS);
}

function setAlgoNote(analysis) {
  const note = $('crypto-algo-warning');
  if (!analysis) {
    note.classList.add('hidden');
    return;
  }
  note.textContent = String(analysis.summary || '');
  note.classList.toggle('algo-legacy', analysis.has_legacy === true);
  note.classList.toggle('algo-modern', analysis.has_legacy !== true);
  note.classList.remove('hidden');
}

async function tryLoadCert() {
  if (certLoadTimer) {
    clearTimeout(certLoadTimer);
    certLoadTimer = null;
  }
  const gen = ++certLoadGeneration;
  const password = $('crypto-password').value;
  if (!loadedCertPath || password === '') {
    hideCertInfo();
    return;
  }
  const path = loadedCertPath;
  let cert;
  try {
    cert = await invoke('load_certificate', {certPath: path, password});
  } catch (e) {
    if (gen !== certLoadGeneration) return;
    hideCertInfo();
    showToast(
        'Zertifikat konnte nicht geladen werden: ' + errorText(e), 'error');
    return;
  }
  if (gen !== certLoadGeneration) return;
  $('crypto-cn').textContent = cert.common_name || '—';
  $('crypto-issuer').textContent = cert.issuer || '—';
  $('crypto-valid-from').textContent = formatGermanDate(cert.valid_from);
  $('crypto-valid-to').textContent = formatGermanDate(cert.valid_to);
  $('crypto-serial').textContent = String(cert.serial || '');
  const status = $('crypto-cert-status');
  status.textContent =
      cert.is_valid ? '✅ Zertifikat gültig' : '⚠️ Zertifikat abgelaufen';
  status.classList.toggle('cert-ok', !!cert.is_valid);
  status.classList.toggle('cert-bad', !cert.is_valid);
  $('crypto-cert-info').classList.remove('hidden');
  $('crypto-sign-apply').disabled = false;
  let analysis = null;
  try {
    analysis = await invoke('analyze_pkcs12', {path});
  } catch (e) {
    analysis = null;
  }
  if (gen === certLoadGeneration) setAlgoNote(analysis);
}

async function signWithCertificate() {
  if (!loadedCertPath) return;
  // Markings still pending are applied first: applied after the signature,
  // they would change the signed document behind the signature's back.
  if (!(await applyPendingOverlays())) {
    showToast(
        'Signieren nicht möglich: Ausstehende Markierungen konnten nicht ' +
            'angewendet werden.',
        'error');
    return;
  }
  const btn = $('crypto-sign-apply');
  btn.disabled = true;
  btn.textContent = 'Signiere…';
  const args = {certPath: loadedCertPath, password: $('crypto-password').value};
  [['reason', 'crypto-reason'], ['location', 'crypto-location'],
   ['contact', 'crypto-contact']]
      .forEach(([key, id]) => {
        const v = $(id).value;
        if (v.trim() !== '') args[key] = v;
      });
  try {
    const r = await invoke('sign_document_crypto', args);
    closeCryptoSignModal();
    markModified();
    updateUI();
    await fullReload();
    showToast(
        String((r && r.message) || '') +
            (r && r.signer_name ? ' (' + r.signer_name + ')' : ''),
        'success');
  } catch (e) {
    showToast('Signierung fehlgeschlagen: ' + errorText(e), 'error');
  } finally {
    btn.disabled = false;
    btn.textContent = 'Signieren';
  }
}

// ---------------------------------------------------------------------------
// Checking signatures
let validationGeneration = 0;

function appendTextLine(parent, text, className) {
  const el = document.createElement('div');
  if (className) el.className = className;
  el.textContent = text;
  parent.appendChild(el);
  return el;
}

function signatureCard(sig, n) {
  const card = document.createElement('div');
  card.className = 'sig-card';
  // ✅ only for a signature that holds, over an unchanged document, by a
  // signer whose chain ends at a trusted authority.
  const sound = sig.signature_valid && !sig.tampered && sig.cert_valid;
  appendTextLine(
      card,
      (sound ? '✅' : sig.signature_valid ? '⚠️' : '❌') + ' Signatur ' + n,
      'sig-card-title');
  appendTextLine(card, 'Unterzeichner: ' + (sig.signer_name || 'Unbekannt'));
  if (sig.sign_date)
    appendTextLine(card, 'Datum: ' + formatGermanDate(sig.sign_date));
  appendTextLine(
      card, 'Signatur gültig: ' + (sig.signature_valid ? 'Ja' : 'Nein'));
  appendTextLine(
      card,
      sig.cert_valid ? 'Zertifikat: ✅ Gültig und vertrauenswürdig' :
                       'Zertifikat: ⚠️ Ungültig oder nicht vertrauenswürdig');
  if (sig.cert_expiry)
    appendTextLine(card, 'Ablauf: ' + formatGermanDate(sig.cert_expiry));
  if (sig.tampered)
    appendTextLine(
        card, '⚠️ Dokument wurde nach Signierung verändert!',
        'sig-tampered');
  const chain = Array.isArray(sig.cert_chain) ? sig.cert_chain : [];
  if (chain.length) {
    appendTextLine(card, 'Zertifikatskette:', 'sig-chain-title');
    chain.forEach((c, i) => {
      const entry = document.createElement('div');
      entry.className = 'sig-chain-entry';
      entry.style.marginLeft = i * 12 + 'px';
      appendTextLine(
          entry,
          (c.subject || 'Unbekannt') + (c.is_self_signed ? ' 🔒 Root' : ''),
          'sig-chain-subject');
      appendTextLine(entry, 'Aussteller: ' + (c.issuer || 'Unbekannt'));
      appendTextLine(
          entry,
          'Gültig: ' + formatGermanDate(c.valid_from) + ' — ' +
              formatGermanDate(c.valid_to));
      appendTextLine(entry, 'Serial: ' + (c.serial || ''));
      card.appendChild(entry);
    });
  }
  (Array.isArray(sig.messages) ? sig.messages : [])
      .forEach((m) => appendTextLine(card, String(m), 'sig-message'));
  return card;
}

async function openSignatureValidation() {
  if (!state.loaded) return;
  const list = $('sig-validation-list');
  const gen = ++validationGeneration;
  list.textContent = 'Signaturen werden geprüft…';
  $('sig-validation-panel').classList.remove('hidden');
  let sigs;
  try {
    sigs = await invoke('validate_signatures');
  } catch (e) {
    if (gen !== validationGeneration) return;
    list.textContent = '';
    appendTextLine(list, 'Fehler: ' + errorText(e), 'text-error');
    return;
  }
  if (gen !== validationGeneration) return;
  list.textContent = '';
  if (!Array.isArray(sigs) || sigs.length === 0) {
    appendTextLine(
        list, 'Keine digitalen Signaturen im Dokument gefunden.',
        'side-panel-empty');
    return;
  }
  sigs.forEach((sig, i) => list.appendChild(signatureCard(sig, i + 1)));
}

export function closeSignatureValidation() {
  validationGeneration++;
  $('sig-validation-panel').classList.add('hidden');
}

// ---------------------------------------------------------------------------
// Password protection
const PERMISSION_BOXES = [
  ['allow_printing', 'perm-print'],
  ['allow_modification', 'perm-edit'],
  ['allow_copying', 'perm-copy'],
  ['allow_annotation', 'perm-annotate'],
  ['allow_form_filling', 'perm-forms'],
  ['allow_accessibility', 'perm-accessibility'],
  ['allow_assembly', 'perm-assemble'],
  ['allow_high_quality_print', 'perm-print-hq'],
];
const PERMISSION_LABELS = [
  ['allow_printing', 'Drucken'],
  ['allow_copying', 'Kopieren'],
  ['allow_modification', 'Bearbeiten'],
  ['allow_form_filling', 'Formulare ausfüllen'],
  ['allow_assembly', 'Zusammenstellen'],
  ['allow_annotation', 'Annotationen'],
  ['allow_high_quality_print', 'Hochqualitatives Drucken'],
  ['allow_accessibility', 'Barrierefreiheit'],
];
const SECURITY_PASSWORD_FIELDS = [
  'security-user-pw', 'security-user-pw-confirm', 'security-owner-pw',
  'security-owner-pw-confirm'
];
let currentTab = 'encrypt';
let securityGeneration = 0;

function clearSecurityPasswords() {
  SECURITY_PASSWORD_FIELDS.forEach((id) => ($(id).value = ''));
}

function setSecurityTabs(visible, active) {
  ['encrypt', 'remove', 'info'].forEach((t) => {
    $('security-tab-' + t).classList.toggle('hidden', !visible.includes(t));
  });
  showSecurityTab(active);
}

function showSecurityTab(tab) {
  currentTab = tab;
  ['encrypt', 'remove', 'info'].forEach((t) => {
    $('security-tab-' + t).classList.toggle('active', t === tab);
    $('security-' + t + '-panel').classList.toggle('hidden', t !== tab);
  });
  const exec = $('security-execute');
  exec.classList.toggle('hidden', tab === 'info');
  exec.textContent = tab === 'remove' ? 'Schutz entfernen' : 'Verschlüsseln';
}

function syncOwnerGroup() {
  $('security-owner-pw-group')
      .classList.toggle('hidden', $('security-same-pw').checked);
}

function renderSecurityDetails(info) {
  const box = $('security-info-details');
  box.textContent = '';
  if (!info) {
    appendTextLine(box, 'Keine Informationen verfügbar.');
    return;
  }
  appendTextLine(box, 'Verschlüsselt: ' + (info.is_encrypted ? 'Ja' : 'Nein'));
  if (info.algorithm) appendTextLine(box, 'Algorithmus: ' + info.algorithm);
  if (info.key_length)
    appendTextLine(box, 'Schlüssellänge: ' + info.key_length + ' Bit');
  appendTextLine(
      box,
      'Benutzerpasswort: ' +
          (info.has_user_password ? 'Gesetzt' : 'Nicht gesetzt'));
  appendTextLine(
      box,
      'Besitzerpasswort: ' +
          (info.has_owner_password ? 'Gesetzt' : 'Nicht gesetzt'));
  appendTextLine(box, 'Berechtigungen:', 'security-perm-title');
  // Without encryption there are no permissions to read (the reply has
  // none): nothing is restricted.
  if (!info.permissions || typeof info.permissions !== 'object') {
    appendTextLine(
        box, '✅ Keine Einschränkungen (Dokument ist nicht verschlüsselt)',
        'security-perm');
    return;
  }
  const perms = info.permissions;
  PERMISSION_LABELS.forEach(([key, label]) => {
    appendTextLine(box, (perms[key] ? '✅ ' : '❌ ') + label, 'security-perm');
  });
}

async function openSecurityModal() {
  if (!state.loaded) return;
  const gen = ++securityGeneration;
  clearSecurityPasswords();
  syncOwnerGroup();
  const box = $('security-info-box');
  const text = $('security-info-text');
  box.classList.add('hidden');
  box.classList.remove('encrypted');
  $('security-modal-title').textContent = 'Passwortschutz';
  setSecurityTabs(['encrypt', 'info'], 'encrypt');
  $('security-execute').disabled = true;
  renderSecurityDetails(null);
  openToolDialog($('security-modal'), closeSecurityModal);
  let info = null;
  try {
    info = await invoke('get_security_info');
  } catch (e) {
    if (gen !== securityGeneration) return;
    $('security-info-details').textContent =
        'Sicherheitsinformationen konnten nicht geladen werden.';
    $('security-modal-title').textContent = 'Passwortschutz setzen';
    $('security-execute').disabled = false;
    return;
  }
  if (gen !== securityGeneration) return;
  text.textContent = '';
  if (info && info.is_encrypted) {
    const strong = document.createElement('strong');
    strong.textContent = '🔒 Dieses PDF ist verschlüsselt';
    text.appendChild(strong);
    if (info.algorithm)
      text.appendChild(document.createTextNode(' (' + info.algorithm + ')'));
    box.classList.add('encrypted');
    $('security-modal-title').textContent = 'Passwortschutz verwalten';
    setSecurityTabs(['remove', 'info'], 'remove');
  } else {
    const strong = document.createElement('strong');
    strong.textContent = 'nicht verschlüsselt';
    text.append('🔓 Dieses PDF ist ', strong, '.');
    $('security-modal-title').textContent = 'Passwortschutz setzen';
    setSecurityTabs(['encrypt', 'info'], 'encrypt');
  }
  box.classList.remove('hidden');
  renderSecurityDetails(info);
  $('security-execute').disabled = false;
}

function closeSecurityModal() {
  securityGeneration++;
  clearSecurityPasswords();
  closeToolDialog($('security-modal'));
}

function readPermissions() {
  const perms = {};
  PERMISSION_BOXES.forEach(([key, id]) => (perms[key] = $(id).checked));
  return perms;
}

async function encryptFromDialog() {
  const user = $('security-user-pw').value;
  if (user === '') {
    showToast('Bitte ein Benutzerpasswort eingeben.', 'warn');
    return;
  }
  if (user !== $('security-user-pw-confirm').value) {
    showToast(
        'Benutzerpasswort und Bestätigung stimmen nicht überein.', 'warn');
    return;
  }
  let owner = user;
  if (!$('security-same-pw').checked) {
    owner = $('security-owner-pw').value;
    if (owner === '') {
      showToast('Bitte ein Berechtigungspasswort eingeben.', 'warn');
      return;
    }
    if (owner !== $('security-owner-pw-confirm').value) {
      showToast(
          'Berechtigungspasswort und Bestätigung stimmen nicht überein.',
          'warn');
      return;
    }
  }
  const args = {
    userPassword: user,
    ownerPassword: owner,
    algorithm: $('security-algorithm').value,
    permissions: readPermissions(),
  };
  closeSecurityModal();
  showToast('Verschlüssele PDF… Bitte warten.', 'info');
  try {
    await invoke('encrypt_document', args);
    markModified();
    updateUI();
    showToast('PDF erfolgreich verschlüsselt.', 'success');
    updateSecurityIcon(true);
  } catch (e) {
    showToast('Verschlüsselung fehlgeschlagen: ' + errorText(e), 'error');
  }
}

async function removeProtectionFromDialog() {
  closeSecurityModal();
  showToast('Entferne Passwortschutz…', 'info');
  try {
    await invoke('remove_password_protection');
    markModified();
    updateUI();
    showToast('Passwortschutz wurde entfernt. Bitte speichern.', 'success');
    updateSecurityIcon(false);
  } catch (e) {
    showToast(
        'Passwortschutz konnte nicht entfernt werden: ' + errorText(e),
        'error');
  }
}

function executeSecurityAction() {
  if (currentTab === 'encrypt')
    encryptFromDialog();
  else if (currentTab === 'remove')
    removeProtectionFromDialog();
}

export function updateSecurityIcon(isEncrypted) {
  const icon = $('security-status-icon');
  if (!icon) return;
  if (isEncrypted) {
    icon.textContent = '🔒';
    icon.title = 'Dieses PDF ist verschlüsselt';
    icon.classList.remove('hidden');
  } else {
    icon.textContent = '🔓';
    icon.title = 'Dieses PDF ist nicht verschlüsselt';
    icon.classList.add('hidden');
  }
}

export function initSecurityArea() {
  const sign = $('crypto-sign-modal');
  dismissOnBackdrop(sign);
  $('btn-crypto-sign').addEventListener('click', openCryptoSignModal);
  $('crypto-sign-close').addEventListener('click', closeCryptoSignModal);
  $('crypto-sign-cancel').addEventListener('click', closeCryptoSignModal);
  $('crypto-cert-browse').addEventListener('click', browseCertificate);
  $('crypto-password').addEventListener('input', onCertPasswordInput);
  $('crypto-sign-apply').addEventListener('click', signWithCertificate);

  $('btn-validate-sig').addEventListener('click', openSignatureValidation);
  $('sig-validation-close').addEventListener('click', closeSignatureValidation);
  // Escape closes the panel as its ✕ does (a dialog over it goes first).
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || openModalCount > 0 ||
        $('sig-validation-panel').classList.contains('hidden'))
      return;
    closeSignatureValidation();
  });

  const sec = $('security-modal');
  dismissOnBackdrop(sec);
  $('btn-security').addEventListener('click', openSecurityModal);
  $('security-close').addEventListener('click', closeSecurityModal);
  $('security-cancel').addEventListener('click', closeSecurityModal);
  $('security-execute').addEventListener('click', executeSecurityAction);
  $('security-same-pw').addEventListener('change', syncOwnerGroup);
  ['encrypt', 'remove', 'info'].forEach(
      (t) => $('security-tab-' +
               t).addEventListener('click', () => showSecurityTab(t)));
  on('encryption-known', updateSecurityIcon);
}
