// Long PDFs for the window benchmarks, written straight to a file so a
// 100,000-page book never sits in memory whole.
'use strict';

const fs = require('node:fs');
const zlib = require('node:zlib');

const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf';

// A long book: every page its own compressed content stream of words drawn
// in one embedded font, written object by object with a classic xref table.
function bookPdf(file, pages) {
  const fontFile = fs.readFileSync(FONT);
  const out = fs.openSync(file, 'w');
  const offsets = [];
  let at = 0;
  const put = (buf) => { fs.writeSync(out, buf); at += buf.length; };
  const obj = (n, body, data) => {
    offsets[n] = at;
    if (!data) { put(Buffer.from(`${n} 0 obj\n${body}\nendobj\n`, 'latin1')); return; }
    put(Buffer.from(`${n} 0 obj\n<< ${body} /Length ${data.length} >>\nstream\n`, 'latin1'));
    put(data);
    put(Buffer.from('\nendstream\nendobj\n', 'latin1'));
  };
  put(Buffer.from('%PDF-1.7\n%\xe2\xe3\xcf\xd3\n', 'latin1'));
  const words = ('the of and to in that was he for it with as his on be at by had not are but from or have an they which ' +
    'one you were her all she there would their we him been has when who will more no if out so said what up its about ' +
    'into than them can only other new some could time these two may then do first any my now such like our over man me').split(' ');
  let seed = 12345;
  const next = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed; };
  // 1 catalog, 2 pages, 3 font, 4 descriptor, 5 font program; then page and content pairs.
  obj(1, '<< /Type /Catalog /Pages 2 0 R >>');
  const kids = [];
  for (let i = 0; i < pages; i++) kids.push(`${6 + 2 * i} 0 R`);
  obj(2, `<< /Type /Pages /Count ${pages} /Kids [${kids.join(' ')}] >>`);
  obj(3, '<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSerif /Encoding /WinAnsiEncoding /FontDescriptor 4 0 R >>');
  obj(4, '<< /Type /FontDescriptor /FontName /DejaVuSerif /Flags 34 /FontBBox [-770 -347 2105 1109] /ItalicAngle 0 ' +
    '/Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 5 0 R >>');
  obj(5, `/Length1 ${fontFile.length} /Filter /FlateDecode`, zlib.deflateSync(fontFile));
  for (let i = 0; i < pages; i++) {
    const lines = [`BT /F1 10 Tf 13 TL 72 740 Td (Chapter ${Math.floor(i / 20) + 1}, page ${i + 1}) Tj T*`];
    for (let l = 0; l < 48; l++) {
      const line = [];
      for (let w = 0; w < 14; w++) line.push(words[next() % words.length]);
      lines.push(`(${line.join(' ')}) '`);
    }
    lines.push('ET');
    obj(6 + 2 * i, `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${7 + 2 * i} 0 R >>`);
    obj(7 + 2 * i, '/Filter /FlateDecode', zlib.deflateSync(Buffer.from(lines.join('\n'), 'latin1')));
  }
  const count = 6 + 2 * pages;
  const xref = [`xref\n0 ${count}\n0000000000 65535 f \n`];
  for (let n = 1; n < count; n++) xref.push(String(offsets[n]).padStart(10, '0') + ' 00000 n \n');
  xref.push(`trailer\n<< /Size ${count} /Root 1 0 R >>\nstartxref\n${at}\n%%EOF\n`);
  put(Buffer.from(xref.join(''), 'latin1'));
  fs.closeSync(out);
}

module.exports = { bookPdf };
