// Text documents for the text tools: each line is a text object of its own
// at a known place (Helvetica), optionally an RGB image per page; written
// object by object with a correct cross-reference table.

import {writeObjects} from './fixtures.mjs';

function pdfString(s) {
  return '(' +
      String(s)
          .replace(/\\/g, '\\\\')
          .replace(/\(/g, '\\(')
          .replace(/\)/g, '\\)') +
      ')';
}

// Hebrew letters for right-to-left lines: a font whose codes from 0xC0 on
// stand for them through a ToUnicode map, the way producers embed subsets.
const HEBREW = 'אבגדהוזחטיכךלמםנןסעפףצץקרשת';

function hebrewFont() {
  const pairs = [...HEBREW].map((ch, i) =>
      `<${(0xC0 + i).toString(16).toUpperCase()}> <${
          ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}>`);
  const cmap = '/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n' +
      '/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n' +
      '/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n' +
      '1 begincodespacerange <00> <FF> endcodespacerange\n' +
      '1 beginbfrange <20> <20> <0020> endbfrange\n' +
      `${pairs.length} beginbfchar\n${pairs.join('\n')}\nendbfchar\n` +
      'endcmap CMapName currentdict /CMapResource defineresource pop end end';
  const widths = Array.from({length: 0xFF - 0x20 + 1}, () => 600).join(' ');
  return {
    cmap,
    font: (cmapRef) =>
        '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica ' +
        `/FirstChar 32 /LastChar 255 /Widths [${widths}] ` +
        `/ToUnicode ${cmapRef} 0 R >>`,
  };
}

// A right-to-left line as it is drawn: from left to right in the order it
// is seen, i.e. its logical text reversed, one code per letter.
function rtlCodes(text) {
  return '<' +
      [...text]
          .reverse()
          .map((ch) => (ch === ' ' ? 0x20 : 0xC0 + HEBREW.indexOf(ch))
                           .toString(16)
                           .padStart(2, '0'))
          .join('') +
      '>';
}

/**
 * pages: list of { lines: [{ text, x, y, size, rtl }], image: { x, y, w, h },
 * rotate } or a number n with lines(i) giving the lines of page i. A line
 * with `rtl` holds Hebrew letters and blanks in logical order.
 */
export function writeTextPdf(file, pages, linesOf) {
  const specs = typeof pages === 'number' ?
      Array.from({length: pages}, (_, i) => ({lines: linesOf(i)})) :
      pages;
  const objects = [];
  const add = (body) => {
    objects.push(body);
    return objects.length;
  };
  const reserve = () => add(null);
  const catalog = reserve();
  const pagesObj = reserve();
  const font = add(
      '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>');
  let hebrew = null;
  if (specs.some((spec) => (spec.lines || []).some((l) => l.rtl))) {
    const h = hebrewFont();
    const cmap = add(`<< /Length ${Buffer.byteLength(h.cmap, 'latin1')} >>\n` +
                     `stream\n${h.cmap}\nendstream`);
    hebrew = add(h.font(cmap));
  }
  const pageNums = specs.map(() => reserve());
  specs.forEach((spec, i) => {
    let content = '';
    (spec.lines || []).forEach((l) => {
      // `ops`: text operators of its own in place of the line's text.
      const shown = l.ops ||
          `${l.rtl ? rtlCodes(l.text) : pdfString(l.text)} Tj`;
      content += `BT /${l.rtl ? 'F2' : 'F1'} ${l.size || 12} Tf ${l.x} ${
          l.y} Td ${shown} ET\n`;
    });
    let xobj = '';
    if (spec.image) {
      const px =
          Buffer.from([200, 30, 30, 30, 200, 30, 30, 30, 200, 240, 240, 0]);
      const img = add(
          '<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length 12 >>\nstream\n' +
          px.toString('latin1') + '\nendstream');
      const {x, y, w, h} = spec.image;
      content += `q ${w} 0 0 ${h} ${x} ${y} cm /Im1 Do Q\n`;
      xobj = ` /XObject << /Im1 ${img} 0 R >>`;
    }
    const c = add(`<< /Length ${
        Buffer.byteLength(content, 'latin1')} >>\nstream\n${content}endstream`);
    objects[pageNums[i] - 1] =
        `<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 595 842] ` +
        (spec.rotate ? `/Rotate ${spec.rotate} ` : '') +
        `/Resources << /Font << /F1 ${font} 0 R${
            hebrew ? ` /F2 ${hebrew} 0 R` : ''} >>${xobj} >> /Contents ${
            c} 0 R >>`;
  });
  objects[pagesObj - 1] = `<< /Type /Pages /Kids [${
      pageNums.map((n) => n + ' 0 R').join(' ')}] /Count ${pageNums.length} >>`;
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${pagesObj} 0 R >>`;
  return writeObjects(file, objects, catalog);
}

/** Client point of a PDF point (lower-left origin) on a rendered page. */
export async function clientPoint(page, pageIndex, x, y) {
  return page.evaluate(([i, px, py]) => {
    const img = wrapperFor(i).querySelector('img.rendered-page');
    const r = img.getBoundingClientRect();
    const d = folvaneTest.pageDimensions[i];
    return {
      x: r.left + (px / d.width_pt) * r.width,
      y: r.top + ((d.height_pt - py) / d.height_pt) * r.height,
    };
  }, [pageIndex, x, y]);
}
