// A form document written object by object: on its first page a text field
// whose value contains "Null", a text field named "null_wert" holding
// "undefined value", a text field holding 0, a check box, a radio group of two
// buttons, a combo box and a list box; every later page is plain text.

import {writeObjects} from './fixtures.mjs';

const stream = (dict, data) => `<< ${dict} /Length ${
    Buffer.byteLength(data, 'latin1')} >>\nstream\n${data}\nendstream`;

/** Field names in annotation order on page 1 (the annotation index). */
export const FORM_WIDGETS = [
  'nachname', 'null_wert', 'menge', 'agb', 'farbe/rot', 'farbe/blau', 'land',
  'sprache'
];

export function writeFormPdf(file, {pages = 1} = {}) {
  const objects = [];
  const add = (body) => {
    objects.push(body);
    return objects.length;
  };
  const reserve = () => add(null);
  const catalog = reserve();
  const pagesObj = reserve();
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const pageNums = Array.from({length: pages}, () => reserve());
  const W = 595.28;
  const H = 841.89;
  const check = add(stream(
      '/Type /XObject /Subtype /Form /BBox [0 0 16 16]', '0 g 3 3 10 10 re f'));
  const off = add(stream(
      '/Type /XObject /Subtype /Form /BBox [0 0 16 16]',
      '0.5 G 0.5 0.5 15 15 re S'));
  const p1 = pageNums[0];
  const common = `/Type /Annot /Subtype /Widget /P ${p1} 0 R /F 4`;
  const da = '/DA (/Helv 12 Tf 0 g)';
  const text = (name, value, y) => add(`<< ${common} /FT /Tx /T (${name}) /V (${
      value}) ${da} /Rect [100 ${y} 320 ${y + 24}] >>`);
  const annots = [];
  annots.push(text('nachname', 'Nullpunkt', 700));
  annots.push(text('null_wert', 'undefined value', 660));
  annots.push(text('menge', '0', 620));
  const agb = add(`<< ${common} /FT /Btn /T (agb) /V /Off /AS /Off ${
      da} /Rect [100 580 116 596] /MK << /CA (4) >> /AP << /N << /Yes ${
      check} 0 R /Off ${off} 0 R >> >> >>`);
  annots.push(agb);
  const radioParent = reserve();
  const radio = (state, x) =>
      add(`<< ${common} /Parent ${radioParent} 0 R /AS /Off /Rect [${x} 540 ${
          x + 16} 556] /MK << /CA (l) >> /AP << /N << /${state} ${
          check} 0 R /Off ${off} 0 R >> >> >>`);
  const rot = radio('rot', 100);
  const blau = radio('blau', 140);
  objects[radioParent - 1] = `<< /FT /Btn /Ff 49152 /T (farbe) /V /rot /Kids [${
      rot} 0 R ${blau} 0 R] >>`;
  // The first radio button is on.
  objects[rot - 1] = objects[rot - 1].replace('/AS /Off', '/AS /rot');
  annots.push(rot, blau);
  annots.push(add(`<< ${
      common} /FT /Ch /Ff 131072 /T (land) /Opt [(Deutschland) (Schweiz) (Italien)] /V (Schweiz) ${
      da} /Rect [100 490 320 514] >>`));
  annots.push(add(`<< ${
      common} /FT /Ch /T (sprache) /Opt [(Deutsch) (Englisch) (Spanisch) (Polnisch) (Schwedisch)] /V (Englisch) ${
      da} /Rect [100 380 320 470] >>`));
  pageNums.forEach((num, i) => {
    const body = i === 0 ? 'BT /F1 24 Tf 60 780 Td (Formular) Tj ET' :
                           `BT /F1 24 Tf 60 780 Td (Seite ${i + 1}) Tj ET`;
    const content = add(stream('', body));
    objects[num - 1] = `<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 ${
                           W} ${H}] /Resources << /Font << /F1 ${
                           font} 0 R >> >> /Contents ${content} 0 R` +
        (i === 0 ? ` /Annots [${annots.map((a) => a + ' 0 R').join(' ')}]` :
                   '') +
        ' >>';
  });
  objects[pagesObj - 1] = `<< /Type /Pages /Kids [${
      pageNums.map((n) => n + ' 0 R').join(' ')}] /Count ${pages} >>`;
  const fields =
      annots.filter((a) => a !== rot && a !== blau).concat([radioParent]);
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${
      pagesObj} 0 R /AcroForm << /Fields [${
      fields.map((f) => f + ' 0 R')
          .join(
              ' ')}] /NeedAppearances true /DA (/Helv 12 Tf 0 g) /DR << /Font << /Helv ${
      font} 0 R >> >> >> >>`;
  return writeObjects(file, objects, catalog);
}

/**
 * One page with a text field "plz" of at most 5 characters, a read-only text
 * field "kunde" holding "K-17" and a read-only check box "geprueft".
 */
export function writeLimitedFormPdf(file) {
  const objects = [];
  const add = (body) => {
    objects.push(body);
    return objects.length;
  };
  const catalog = add(null);
  const pagesObj = add(null);
  const page = add(null);
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const common = `/Type /Annot /Subtype /Widget /P ${page} 0 R /F 4`;
  const da = '/DA (/Helv 12 Tf 0 g)';
  const plz = add(`<< ${common} /FT /Tx /T (plz) /MaxLen 5 ${
      da} /Rect [100 700 320 724] >>`);
  const kunde = add(`<< ${common} /FT /Tx /Ff 1 /T (kunde) /V (K-17) ${
      da} /Rect [100 660 320 684] >>`);
  const geprueft = add(`<< ${common} /FT /Btn /Ff 1 /T (geprueft) /V /Off /AS /Off ${
      da} /Rect [100 620 116 636] >>`);
  const content = add(stream('', 'BT /F1 24 Tf 60 780 Td (Grenzen) Tj ET'));
  const annots = [plz, kunde, geprueft];
  objects[page - 1] = `<< /Type /Page /Parent ${
      pagesObj} 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font << /F1 ${
      font} 0 R >> >> /Contents ${content} 0 R /Annots [${
      annots.map((a) => a + ' 0 R').join(' ')}] >>`;
  objects[pagesObj - 1] = `<< /Type /Pages /Kids [${page} 0 R] /Count 1 >>`;
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${
      pagesObj} 0 R /AcroForm << /Fields [${
      annots.map((a) => a + ' 0 R').join(' ')}] /NeedAppearances true ${
      da} /DR << /Font << /Helv ${font} 0 R >> >> >> >>`;
  return writeObjects(file, objects, catalog);
}
