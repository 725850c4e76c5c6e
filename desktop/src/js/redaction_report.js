// Folvane – the redaction report: the panel that says whether applied
// redactions left text behind (after applying one or all pending redactions,
// and after checking the document's redactions).

import {$} from './core.js';

export function ensureRedactionReport() {
  let panel = $('redaction-report');
  if (panel) return panel;
  panel = document.createElement('div');
  panel.id = 'redaction-report';
  panel.className = 'redaction-report hidden';
  const head = document.createElement('div');
  head.className = 'redaction-report-header';
  const title = document.createElement('span');
  title.textContent = 'Schwärzungs-Prüfbericht';
  const close = document.createElement('button');
  close.id = 'redaction-report-close';
  close.type = 'button';
  close.className = 'redaction-report-close';
  close.textContent = '✕';
  close.title = 'Schließen';
  close.addEventListener('click', () => panel.classList.add('hidden'));
  head.append(title, close);
  const body = document.createElement('div');
  body.id = 'redaction-report-body';
  body.className = 'redaction-report-body';
  panel.append(head, body);
  document.body.appendChild(panel);
  return panel;
}

export function redactionReportLine(body, text, value, cls) {
  const p = document.createElement('div');
  if (cls) p.className = cls;
  p.append(document.createTextNode(text));
  if (value !== undefined) {
    const b = document.createElement('b');
    b.textContent = String(value);
    p.appendChild(b);
  }
  body.appendChild(p);
}

export function showSingleRedactionReport(report, pageIndex) {
  const panel = ensureRedactionReport();
  const body = $('redaction-report-body');
  body.innerHTML = '';
  const ok = !!(report && report.is_secure);
  redactionReportLine(
      body, ok ? '✔ Bereich sicher geschwärzt' : '⚠ Textobjekte verbleiben',
      undefined, ok ? 'report-ok' : 'report-warn');
  redactionReportLine(
      body,
      'Verbleibende Objekte: ', report ? report.residual_text_objects : 0);
  redactionReportLine(body, 'Seite: ', pageIndex + 1);
  panel.classList.remove('hidden');
}

export function showAllRedactionReport(report, areas) {
  const panel = ensureRedactionReport();
  const body = $('redaction-report-body');
  body.innerHTML = '';
  const ok = !!(report && report.is_secure);
  redactionReportLine(
      body,
      ok ? '✔ Alle Bereiche sicher geschwärzt' :
           '⚠ Verbleibende Textobjekte gefunden',
      undefined, ok ? 'report-ok' : 'report-warn');
  redactionReportLine(body, 'Geschwärzte Bereiche: ', report.total_areas);
  redactionReportLine(body, 'Sauber geschwärzt: ', report.verified_clean);
  redactionReportLine(
      body, 'Verbleibende Objekte: ', report.residual_text_objects);
  const pages = [];
  areas.forEach((a) => {
    if (!pages.includes(a.page + 1)) pages.push(a.page + 1);
  });
  redactionReportLine(body, 'Betroffene Seiten: ', pages.join(', '));
  panel.classList.remove('hidden');
}
