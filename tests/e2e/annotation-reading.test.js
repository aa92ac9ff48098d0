// The annotation model reads what pdf.js read from a file: one fixture page
// holds an annotation of every subtype, pdf.js parses it in the real window,
// and TomelAnnotations.fromPdf turns each into a record (or nothing).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { makePdf } = require('../../tools/make_test_pdfs');

const COMMON = '/CreationDate (D:20240101120000+05\'00\') /M (D:2024) /T (Ann Example)';
const annot = (subtype, rest) => `<< /Type /Annot /Subtype /${subtype} ${rest} >>`;

// Text boxes whose appearance string names no size: the size comes from DS.
const DS_CASES = [
  ['font: Helvetica,sans-serif 18pt; color:#0000ff', 18],
  ['font-size:200pt', 200],
  ['font-size: 14.5pt; text-align:left', 14.5],
  ['font-size:200.5pt', 10],
  ['font: bold 0pt Helvetica', 10],
  ['color:#000000', 10],
  [null, 10],
];

const ANNOTS = [
  annot('Highlight', `/Rect [70 448 202 466] /QuadPoints [72 464 200 464 72 450 200 450 72 462 150 462 72 452 150 452] ` +
    `/C [1 0.894 0.361] /CA 0.4 /Contents (Marked <b>words</b>) ${COMMON}`),
  annot('Underline', '/Rect [70 498 202 516] /QuadPoints [72 514 200 514 72 500 200 500] /C [0 0.4 0.8]'),
  annot('StrikeOut', '/Rect [70 398 202 416] /QuadPoints [72 414 200 414 72 400 200 400] /C [0.8 0.125 0.188]'),
  annot('Squiggly', '/Rect [70 348 202 366] /QuadPoints [72 364 200 364 72 350 200 350] /Contents (Wavy)'),
  ({ self, add }) => {
    const popup = add(annot('Popup', `/Rect [426 600 606 700] /Parent ${self} 0 R`));
    return annot('Text', `/Rect [400 678 422 700] /Name /Comment /C [1 0.84 0.25] /Contents (A note) /Popup ${popup} 0 R`);
  },
  annot('Ink', '/Rect [95 595 145 625] /InkList [[100 600 120 620 140 600]] /BS << /W 3 >> /C [0 0 1]'),
  annot('Square', '/Rect [100 100 200 160] /BS << /W 0 >> /IC [0 0.5 0] /C [1 0 0]'),
  annot('Circle', '/Rect [250 100 350 160] /BS << /W 2 /S /D /D [5 2] >> /C [0 0 0]'),
  annot('Line', '/Rect [90 240 210 260] /L [100 250 200 250] /LE [/None /OpenArrow] /BS << /W 2 >>'),
  annot('Line', '/Rect [90 290 210 310] /L [100 300 200 300]'),
  annot('Stamp', '/Rect [400 100 500 140] /Name /Approved'),
  annot('Polygon', '/Rect [300 300 400 400] /Vertices [300 300 400 300 350 400]'),
  annot('Widget', '/Rect [300 700 400 720] /FT /Tx /T (field)'),
  ...DS_CASES.map(([ds], i) => annot('FreeText', `/Rect [20 ${30 + i * 20} 200 ${48 + i * 20}] ` +
    `/DA (/Helv 0 Tf 0 0 1 rg) /Contents (Box ${i})` + (ds ? ` /DS (${ds})` : ''))),
  // An appearance string that names a size keeps it.
  annot('FreeText', '/Rect [420 700 600 720] /DA (/Helv 9 Tf 0 g) /DS (font-size:18pt) /Contents (Sized)'),
];

let app;
let dir;
let fills;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-annot-read-'));
  const file = path.join(dir, 'every-kind.pdf');
  fs.writeFileSync(file, makePdf({ pages: [{
    text: [{ x: 72, y: 500, size: 14, str: 'Words to mark up' }],
    links: [{ rect: [72, 720, 200, 740], url: 'https://example.org/' }],
    annots: ANNOTS,
  }] }));
  app = await launch({ args: [file] });
  await app.until('return TomelDocuments.list.some((d) => d.name === "every-kind.pdf" && !!d.pdf);',
    { what: 'the fixture opens' });
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('fromPdf turns every subtype pdf.js reads into its record, and skips links, fields and popups', async () => {
  const { skipped, records } = await app.value(`
    const doc = TomelDocuments.list.find((d) => d.name === 'every-kind.pdf');
    const page = await doc.pdf.getPage(1);
    const skipped = [];
    const records = [];
    for (const a of await page.getAnnotations()) {
      const r = TomelAnnotations.fromPdf(a, 1);
      if (r) records.push(r); else skipped.push(a.subtype);
    }
    return JSON.parse(JSON.stringify({ skipped, records }));`);
  // pdf.js may leave popups out of its list; any it gives are skipped, never records.
  assert.deepEqual(skipped.filter((s) => s !== 'Popup').sort(), ['Link', 'Widget']);
  assert.equal(records.some((r) => r.subtype === 'Popup' || r.subtype === 'Link' || r.subtype === 'Widget'), false);
  const of = (subtype) => records.filter((r) => r.subtype === subtype);
  for (const r of records) {
    assert.equal(r.key, 'f' + r.ref, r.subtype);
    assert.equal(r.page, 1);
  }

  const [hl] = of('Highlight');
  assert.deepEqual({ kind: hl.kind, quads: hl.quads, color: hl.color, contents: hl.contents, author: hl.author,
    created: hl.created, modified: hl.modified, editable: hl.editable, rect: hl.rect }, {
    kind: 'highlight',
    quads: [[72, 464, 200, 464, 72, 450, 200, 450], [72, 462, 150, 462, 72, 452, 150, 452]],
    color: [255, 228, 92], contents: 'Marked <b>words</b>', author: 'Ann Example',
    // The zone counts: noon at +05:00 is 07:00 UTC; a bare year is its first instant.
    created: '2024-01-01T07:00:00.000Z', modified: '2024-01-01T00:00:00.000Z', editable: true,
    rect: [72, 450, 200, 464],
  });
  assert.ok(Math.abs(hl.opacity - 0.4) < 1e-6, String(hl.opacity));
  assert.deepEqual([of('Underline')[0].kind, of('Underline')[0].color, of('Underline')[0].quads],
    ['underline', [0, 102, 204], [[72, 514, 200, 514, 72, 500, 200, 500]]]);
  assert.deepEqual([of('StrikeOut')[0].kind, of('StrikeOut')[0].color], ['strike', [204, 32, 48]]);

  const [note] = of('Text');
  assert.deepEqual([note.kind, note.contents, note.color, note.editable], ['note', 'A note', [255, 214, 64], true]);
  assert.match(note.popupRef, /^\d+R$/);

  const [ink] = of('Ink');
  assert.deepEqual([ink.kind, ink.paths, ink.thickness, ink.color], ['pen', [[100, 600, 120, 620, 140, 600]], 3, [0, 0, 255]]);

  const [square] = of('Square');
  // A file's border of width 0 stays 0, so editing it draws no border.
  assert.deepEqual([square.kind, square.thickness, square.dash, square.color], ['rectangle', 0, [], [255, 0, 0]]);
  const [circle] = of('Circle');
  assert.deepEqual([circle.kind, circle.fill, circle.thickness, circle.dash], ['ellipse', null, 2, [5, 2]]);
  fills = [square.fill];

  const lines = of('Line');
  assert.deepEqual(lines.map((l) => [l.kind, l.line]), [['arrow', [100, 250, 200, 250]], ['line', [100, 300, 200, 300]]]);
  assert.equal(lines[0].thickness, 2);

  const [stamp] = of('Stamp');
  assert.deepEqual([stamp.kind, stamp.fixed, stamp.editable], ['stamp', true, true]);

  for (const [subtype, contents] of [['Squiggly', 'Wavy'], ['Polygon', '']]) {
    const [r] = of(subtype);
    assert.deepEqual([r.kind, r.editable, r.label, r.contents], ['other', false, subtype, contents], subtype);
  }

  // Text boxes: text from their contents, size from the appearance string or DS.
  const boxes = of('FreeText');
  const want = [...DS_CASES.map(([ds, size], i) => [`Box ${i}`, size, ds]), ['Sized', 9, 'DA 9']];
  assert.deepEqual(boxes.map((b) => [b.text, b.fontSize]), want.map(([text, size]) => [text, size]));
  for (const b of boxes) assert.deepEqual([b.kind, b.color], ['textbox', b.text === 'Sized' ? [0, 0, 0] : [0, 0, 255]], b.text);
});

// pdf.js draws a file's IC but did not hand it to the page: a filled
// rectangle read from a file came back unfilled.
test('a rectangle read from a file keeps its interior colour', () => {
  assert.deepEqual(fills, [[0, 128, 0]]);
});
