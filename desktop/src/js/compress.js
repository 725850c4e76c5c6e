// Folvane – compressing: a profile or own settings, an estimate beforehand,
// progress during the work and the comparison before/after.

import {markModified, state} from './state.js';
import {$, errorText, formatBytes, invoke, showToast} from './core.js';
import {fullReload} from './viewer.js';
import {hideAreaDialog, showAreaDialog, wireAreaDialog} from './merge.js';

// An estimate for a profile changed meanwhile is not shown.
let compressEstimateGeneration = 0;

function compressProfile() {
  return $('compress-profile').value;
}

function updateCompressFields() {
  $('compress-custom')
      .classList.toggle('hidden', compressProfile() !== 'custom');
}

async function updateCompressEstimate() {
  const block = $('compress-estimate');
  const gen = ++compressEstimateGeneration;
  const profile = compressProfile();
  if (profile === 'custom') {
    block.classList.add('hidden');
    return;
  }
  let reply;
  try {
    reply = await invoke('estimate_compression', {profile});
  } catch (e) {
    if (gen === compressEstimateGeneration) block.classList.add('hidden');
    return;
  }
  if (gen !== compressEstimateGeneration) return;
  if (!Array.isArray(reply) || reply.length < 2) {
    block.classList.add('hidden');
    return;
  }
  // A document is never 0 bytes: an estimate of nothing (or no number at
  // all) means it could not be made, and is said so.
  const estimate = Number(reply[0]);
  $('compress-estimate-size').textContent = 'Geschätzte Größe: ' +
      (Number.isFinite(estimate) && estimate > 0 ? formatBytes(estimate) :
                                                   'nicht abschätzbar');
  $('compress-estimate-images').textContent = 'Bilder im Dokument: ' + reply[1];
  block.classList.remove('hidden');
}

function openCompressDialog() {
  if (!state.loaded) return;
  updateCompressFields();
  $('compress-estimate').classList.add('hidden');
  showAreaDialog($('compress-modal'));
  updateCompressEstimate();
}

function closeCompressDialog() {
  compressEstimateGeneration++;
  hideAreaDialog($('compress-modal'));
}

async function renderFirstPagePreview() {
  try {
    const r = await invoke('render_page', {pageIndex: 0, width: 400});
    return 'data:image/png;base64,' + r.png_base64;
  } catch (e) {
    return null;
  }
}

function clampInt(value, min, max, fallback) {
  const n = parseInt(value, 10);
  if (Number.isNaN(n)) return fallback;
  return Math.min(max, Math.max(min, n));
}

async function executeCompress() {
  if (!state.loaded) return;
  const profile = compressProfile();
  closeCompressDialog();
  const before = await renderFirstPagePreview();
  const progress = $('compress-progress-modal');
  $('compress-progress-text').textContent =
      'Komprimiere (' + profile + ')… Bitte warten.';
  showAreaDialog(progress);
  let result;
  try {
    if (profile === 'custom') {
      result = await invoke('compress_custom', {
        imageQuality: clampInt($('compress-quality').value, 10, 100, 75),
        maxDpi: clampInt($('compress-dpi').value, 72, 600, 200),
        removeUnused: true,
        compressStreams: true,
        deduplicate: $('compress-dedup').checked,
        stripMetadata: $('compress-strip-meta').checked,
        linearize: $('compress-linearize').checked,
      });
    } else {
      result = await invoke('compress_document', {profile});
    }
  } catch (e) {
    hideAreaDialog(progress);
    showToast('Komprimierung fehlgeschlagen: ' + errorText(e), 'error');
    return;
  }
  markModified();
  await fullReload();
  hideAreaDialog(progress);
  await showCompressResult(result, before);
}

function compressPercentText(result) {
  const p = Number(result.saved_percent);
  return (Number.isFinite(p) ? p : 0).toFixed(1);
}

async function showCompressResult(result, beforePreview) {
  const before = formatBytes(result.original_size);
  const after = formatBytes(result.compressed_size);
  const saved = Number(result.saved_bytes) || 0;
  const percent = compressPercentText(result);
  if (saved > 0) {
    showToast(
        'Komprimiert: ' + before + ' → ' + after + ' (' + percent +
            '% gespart)',
        'success');
  } else {
    showToast('Keine weitere Komprimierung möglich (' + after + ')', 'info');
  }
  $('compress-result-before').textContent = before;
  $('compress-result-after').textContent = after;
  $('compress-result-saved').textContent =
      saved > 0 ? '-' + formatBytes(saved) + ' (' + percent + '%)' : '0 B';
  const setImage = (img, src) => {
    if (src) {
      img.src = src;
      img.classList.remove('hidden');
    } else {
      img.removeAttribute('src');
      img.classList.add('hidden');
    }
  };
  setImage($('compress-preview-before'), beforePreview);
  setImage($('compress-preview-after'), null);
  showAreaDialog($('compress-result-modal'));
  setImage($('compress-preview-after'), await renderFirstPagePreview());
}

export function initCompress() {
  wireAreaDialog($('compress-modal'), closeCompressDialog);
  wireAreaDialog(
      $('compress-result-modal'),
      () => hideAreaDialog($('compress-result-modal')));
  $('btn-compress').addEventListener('click', openCompressDialog);
  $('compress-profile').addEventListener('change', () => {
    updateCompressFields();
    updateCompressEstimate();
  });
  const quality = $('compress-quality');
  quality.addEventListener('input', () => {
    $('compress-quality-val').textContent = quality.value + '%';
  });
  $('compress-execute').addEventListener('click', executeCompress);
}
