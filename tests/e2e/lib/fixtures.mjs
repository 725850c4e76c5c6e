// Test documents made by the tests themselves: small valid PDFs written
// object by object (with a correct cross-reference table), a PNG, and
// password-protected copies made with the qpdf command-line tool.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

function pdfString(s) {
  return '(' +
      String(s)
          .replace(/\\/g, '\\\\')
          .replace(/\(/g, '\\(')
          .replace(/\)/g, '\\)') +
      ')';
}

/**
 * Writes numbered objects (object n is objects[n - 1]) as a PDF file with a
 * classic cross-reference table and `root` as its catalog.
 */
export function writeObjects(file, objects, root) {
  let out = '%PDF-1.7\n%\xe2\xe3\xcf\xd3\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out, 'latin1'));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out, 'latin1');
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  offsets.forEach((o) => {
    out += String(o).padStart(10, '0') + ' 00000 n \n';
  });
  out += `trailer\n<< /Size ${objects.length + 1} /Root ${
      root} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, Buffer.from(out, 'latin1'));
  return file;
}

/**
 * Writes a PDF.
 * pages: number of pages, or a list of { width, height, text, links }.
 *   links: [{ rect: [x1, y1, x2, y2], uri } | { rect, page } (page 0-based)
 *           | { rect, file } (a go-to into page 1 of another file)]
 * bookmarks: [{ title, page, level }] (flat, in outline order; only levels 0/1)
 */
export function writePdf(file, {pages = 1, bookmarks = [], label = ''} = {}) {
  const specs = typeof pages === 'number' ?
      Array.from(
          {length: pages}, (_, i) => ({text: `${label}Seite ${i + 1}`})) :
      pages;
  const objects = [];  // index = object number - 1
  const add = (body) => {
    objects.push(body);
    return objects.length;
  };
  const reserve = () => add(null);

  const catalog = reserve();
  const pagesObj = reserve();
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const pageNums = specs.map(() => reserve());
  specs.forEach((spec, i) => {
    const w = spec.width || 595.28;
    const h = spec.height || 841.89;
    const text = spec.text !== undefined ? spec.text : `${label}Seite ${i + 1}`;
    const content = `0.9 0.93 0.97 rg 20 20 ${w - 40} ${h - 40} re f\n` +
        `BT /F1 48 Tf 0.1 0.15 0.4 rg 60 ${h - 120} Td ${
                        pdfString(text)} Tj ET\n` +
        `BT /F1 14 Tf 0 0 0 rg 60 ${h - 160} Td ${
                        pdfString('Testdokument ' + (i + 1))} Tj ET\n`;
    const contentObj = add(`<< /Length ${
        Buffer.byteLength(content, 'latin1')} >>\nstream\n${content}endstream`);
    const annots = (spec.links || []).map((l) => {
      const rect = `[${l.rect.join(' ')}]`;
      if (l.file !== undefined) {
        return add(`<< /Type /Annot /Subtype /Link /Rect ${
            rect} /Border [0 0 0] /A << /S /GoToR /F ${
            pdfString(l.file)} /D [0 /Fit] >> >>`);
      }
      if (l.uri !== undefined) {
        return add(`<< /Type /Annot /Subtype /Link /Rect ${
            rect} /Border [0 0 0] /A << /S /URI /URI ${
            pdfString(l.uri)} >> >>`);
      }
      return add(`<< /Type /Annot /Subtype /Link /Rect ${
          rect} /Border [0 0 0] /Dest [${pageNums[l.page]} 0 R /Fit] >>`);
    });
    objects[pageNums[i] - 1] =
        `<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 ${w} ${h}] ` +
        `/Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${
            contentObj} 0 R` +
        (annots.length ?
             ` /Annots [${annots.map((a) => a + ' 0 R').join(' ')}]` :
             '') +
        ' >>';
  });
  objects[pagesObj - 1] = `<< /Type /Pages /Kids [${
      pageNums.map((n) => n + ' 0 R').join(' ')}] /Count ${pageNums.length} >>`;

  let outlines = null;
  if (bookmarks.length) {
    outlines = reserve();
    // Build a two-level tree from the flat list.
    const nodes = bookmarks.map((b) => ({...b, num: reserve(), kids: []}));
    const top = [];
    let lastTop = null;
    nodes.forEach((n) => {
      if (n.level > 0 && lastTop) {
        n.parent = lastTop;
        lastTop.kids.push(n);
      } else {
        top.push(n);
        lastTop = n;
      }
    });
    const link = (list, parentNum) => {
      list.forEach((n, i) => {
        let d = `<< /Title ${pdfString(n.title)} /Parent ${parentNum} 0 R`;
        if (n.page !== null && n.page !== undefined)
          d += ` /Dest [${pageNums[n.page]} 0 R /Fit]`;
        if (i > 0) d += ` /Prev ${list[i - 1].num} 0 R`;
        if (i < list.length - 1) d += ` /Next ${list[i + 1].num} 0 R`;
        if (n.kids.length) {
          d += ` /First ${n.kids[0].num} 0 R /Last ${
              n.kids[n.kids.length - 1].num} 0 R /Count ${n.kids.length}`;
        }
        objects[n.num - 1] = d + ' >>';
        link(n.kids, n.num);
      });
    };
    link(top, outlines);
    objects[outlines - 1] =
        `<< /Type /Outlines /First ${top[0].num} 0 R /Last ${
            top[top.length - 1].num} 0 R /Count ${nodes.length} >>`;
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${pagesObj} 0 R` +
      (outlines ? ` /Outlines ${outlines} 0 R` : '') + ' >>';

  return writeObjects(file, objects, catalog);
}

/** A copy of src protected with AES-256 and the given user password. */
export function encryptPdf(src, dest, userPassword) {
  execFileSync('qpdf', [
    '--encrypt', userPassword, userPassword + '-owner', '256', '--', src, dest
  ]);
  return dest;
}

/** Page count through an independent tool (qpdf). */
export function pageCountOf(file) {
  return Number(
      execFileSync('qpdf', ['--show-npages', file]).toString().trim());
}

/** Page rotations (degrees) through pdfinfo. */
export function rotationsOf(file) {
  const n = pageCountOf(file);
  const out =
      execFileSync('pdfinfo', ['-f', '1', '-l', String(n), file]).toString();
  return [...out.matchAll(/^Page\s+\d+ rot:\s+(\d+)/gm)].map(
      (m) => Number(m[1]));
}

/** Text of every page through pdftotext, split at form feeds. */
export function pageTexts(file) {
  const txt = execFileSync('pdftotext', ['-layout', file, '-']).toString();
  return txt.split('\f').slice(0, -1).map((t) => t.trim());
}

function crc32(buf) {
  let c;
  let crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

/** A small valid PNG (solid colour). */
export function writePng(file, width = 8, height = 8) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = y * (width * 3 + 1) + 1 + x * 3;
      raw[o] = 200;
      raw[o + 1] = 60;
      raw[o + 2] = 60;
    }
  }
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
  fs.writeFileSync(file, png);
  return file;
}

const MANUAL_WORDS = (
    'Die Anlage wird über das Bedienfeld gestartet und mit dem Schalter am ' +
    'Gehäuse ausgeschaltet. Vor jeder Wartung ist die Stromversorgung zu ' +
    'trennen und die Abdeckung erst nach dem Abkühlen zu öffnen. Prüfen Sie ' +
    'Dichtungen, Leitungen und Filter regelmäßig auf Verschleiß und ersetzen ' +
    'Sie beschädigte Teile nur durch Originalersatzteile des Herstellers.')
                          .split(' ');

/**
 * Writes a document that looks like a real manual: a balanced page tree with
 * inherited media box, shared fonts and an image, compressed content with a
 * running header, headings, justified body text, a figure on every third
 * page and a footer; every 50th page is landscape. With objectStreams the
 * file is rewritten by qpdf with object and cross-reference streams, as most
 * files written since 2010 are. Pages are numbered "Seite {n}" in the header.
 */
export function writeManual(file, pages, {objectStreams = false} = {}) {
  const objects = [];  // Buffers; index = object number - 1
  const add = (body) => {
    objects.push(body === null ? null : Buffer.from(body, 'latin1'));
    return objects.length;
  };
  const stream = (dict, data) => {
    const packed = zlib.deflateSync(Buffer.from(data, 'latin1'));
    return Buffer.concat([
      Buffer.from(`<< ${dict} /Filter /FlateDecode /Length ${
                      packed.length} >>\nstream\n`,
                  'latin1'),
      packed, Buffer.from('\nendstream', 'latin1')
    ]);
  };
  const catalog = add(null);
  const fonts = ['Helvetica', 'Helvetica-Bold', 'Times-Roman'].map(
      (f) => add(`<< /Type /Font /Subtype /Type1 /BaseFont /${
          f} /Encoding /WinAnsiEncoding >>`));
  let pixels = '';
  for (let y = 0; y < 64; y++)
    for (let x = 0; x < 64; x++)
      pixels += String.fromCharCode(40 + x * 3, 90 + y * 2, 160 + ((x + y) % 60));
  objects.push(stream(
      '/Type /XObject /Subtype /Image /Width 64 /Height 64 ' +
          '/ColorSpace /DeviceRGB /BitsPerComponent 8',
      pixels));
  const image = objects.length;
  const resources = add(`<< /Font << /F1 ${fonts[0]} 0 R /F2 ${
      fonts[1]} 0 R /F3 ${fonts[2]} 0 R >> /XObject << /Im1 ${
      image} 0 R >> >>`);

  const pageNums = [];
  for (let i = 0; i < pages; i++) {
    const landscape = i % 50 === 49;
    const [w, h] = landscape ? [841.89, 595.28] : [595.28, 841.89];
    let c = '0.2 0.25 0.45 RG 1 w 50 ' + (h - 60) + ' m ' + (w - 50) + ' ' +
        (h - 60) + ' l S\n';
    c += `BT /F1 9 Tf 0.3 0.3 0.3 rg 50 ${h - 52} Td (Betriebsanleitung ` +
        `Baureihe 7) Tj ${w - 180} 0 Td (Seite ${i + 1}) Tj ET\n`;
    c += `BT /F2 16 Tf 0.1 0.15 0.4 rg 50 ${h - 100} Td (Kapitel ${
        Math.floor(i / 12) + 1}.${i % 12 + 1} Wartung und Pflege) Tj ET\n`;
    let y = h - 130;
    const figure = i % 3 === 0;
    const lines = Math.floor((h - 230 - (figure ? 190 : 0)) / 13);
    c += 'BT /F3 10 Tf 0 0 0 rg 13 TL 50 ' + y + ' Td\n';
    for (let l = 0; l < lines; l++) {
      let line = '';
      for (let k = 0; line.length < (landscape ? 130 : 90); k++)
        line += MANUAL_WORDS[(i * 7 + l * 11 + k) % MANUAL_WORDS.length] + ' ';
      c += pdfString(line.trim()) + " '\n";
    }
    c += 'ET\n';
    if (figure) {
      const fy = 90;
      c += 'q 0.95 0.96 0.98 rg 50 ' + fy + ' 300 160 re f Q\n';
      for (let b = 0; b < 8; b++) {
        const bh = 20 + ((i + b * 37) % 120);
        c += `q 0.${2 + (b % 6)} 0.4 0.7 rg ${60 + b * 34} ${fy + 10} 24 ${
            bh} re f Q\n`;
      }
      c += `q 120 0 0 120 380 ${fy + 20} cm /Im1 Do Q\n`;
      c += `BT /F1 8 Tf 50 ${fy - 14} Td (Abbildung ${i + 1}: ` +
          'Messwerte der Prüfung) Tj ET\n';
    }
    c += `BT /F1 8 Tf 0.4 0.4 0.4 rg ${w / 2 - 20} 40 Td (${i + 1} / ${
        pages}) Tj ET\n`;
    objects.push(stream('', c));
    const content = objects.length;
    pageNums.push(add(
        `<< /Type /Page /Parent PARENT /Resources ${resources} 0 R ` +
        `/Contents ${content} 0 R` +
        (landscape ? ` /MediaBox [0 0 ${w} ${h}]` : '') + ' >>'));
  }
  // A balanced tree of at most 10 kids per node, as writers make them.
  let level = pageNums.map((n) => ({num: n, count: 1}));
  const parents = new Map();
  while (level.length > 1 || level[0].count === 1) {
    const next = [];
    for (let k = 0; k < level.length; k += 10) {
      const kids = level.slice(k, k + 10);
      const num = add(null);
      const count = kids.reduce((a, x) => a + x.count, 0);
      kids.forEach((x) => parents.set(x.num, num));
      next.push({num, count, kids});
    }
    next.forEach((node) => {
      objects[node.num - 1] = Buffer.from(
          `<< /Type /Pages /Kids [${
              node.kids.map((x) => x.num + ' 0 R').join(' ')}] /Count ${
              node.count} PARENT >>`,
          'latin1');
    });
    level = next;
    if (level.length === 1) break;
  }
  const root = level[0].num;
  objects.forEach((body, idx) => {
    if (!body) return;
    const s = body.toString('latin1');
    if (!s.includes('PARENT')) return;
    const p = parents.get(idx + 1);
    let fixed = s.replace('PARENT', p ? `/Parent ${p} 0 R` : '');
    if (idx + 1 === root)
      fixed = fixed.replace('/Type /Pages', '/Type /Pages /MediaBox [0 0 595.28 841.89]');
    // Page dictionaries name their parent in place of the marker.
    objects[idx] = Buffer.from(fixed.replace('/Parent /Parent', '/Parent'), 'latin1');
  });
  objects[catalog - 1] = Buffer.from(
      `<< /Type /Catalog /Pages ${root} 0 R >>`, 'latin1');

  const chunks = [Buffer.from('%PDF-1.7\n%\xe2\xe3\xcf\xd3\n', 'latin1')];
  let length = chunks[0].length;
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(length);
    const piece = Buffer.concat([
      Buffer.from(`${i + 1} 0 obj\n`, 'latin1'), body,
      Buffer.from('\nendobj\n', 'latin1')
    ]);
    chunks.push(piece);
    length += piece.length;
  });
  let tail = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  offsets.forEach((o) => {
    tail += String(o).padStart(10, '0') + ' 00000 n \n';
  });
  tail += `trailer\n<< /Size ${objects.length + 1} /Root ${
      catalog} 0 R >>\nstartxref\n${length}\n%%EOF\n`;
  chunks.push(Buffer.from(tail, 'latin1'));
  fs.mkdirSync(path.dirname(file), {recursive: true});
  if (!objectStreams) {
    fs.writeFileSync(file, Buffer.concat(chunks));
    return file;
  }
  const plain = file + '.plain.pdf';
  fs.writeFileSync(plain, Buffer.concat(chunks));
  execFileSync('qpdf', ['--object-streams=generate', plain, file]);
  fs.rmSync(plain);
  return file;
}

const MANUALS = '/usr/share/doc/texlive-doc/latex/base';

/**
 * `pages` pages of real manuals (texlive-latex-base-doc: source2e.pdf first,
 * then the package's other manuals, in turn) joined with qpdf. Made once per
 * build folder (bench/real_documents.sh makes and uses the same files), as
 * joining 20,000 pages takes minutes.
 */
export function realManuals(pages) {
  const dir = path.join(
      process.env.FOLVANE_BUILD_DIR ||
          path.resolve(import.meta.dirname, '../../../build'),
      'bench-docs');
  const file = path.join(dir, `manuals-${pages}.pdf`);
  if (fs.existsSync(file)) return file;
  fs.mkdirSync(dir, {recursive: true});
  const manuals = [path.join(MANUALS, 'source2e.pdf')].concat(
      fs.readdirSync(MANUALS)
          .filter((f) => f.endsWith('.pdf'))
          .sort()
          .map((f) => path.join(MANUALS, f)));
  const counts = new Map(manuals.map((f) => [f, pageCountOf(f)]));
  const args = [];
  let total = 0;
  while (total < pages) {
    for (const f of manuals) {
      const n = counts.get(f);
      if (!(n > 0)) continue;
      if (total + n >= pages) {
        args.push(f, `1-${pages - total}`);
        total = pages;
        break;
      }
      args.push(f);
      total += n;
    }
  }
  execFileSync(
      'qpdf',
      ['--empty', '--no-warn', '--warning-exit-0', '--pages', ...args, '--',
       `${file}.tmp`],
      {stdio: 'ignore'});
  fs.renameSync(`${file}.tmp`, file);
  return file;
}
