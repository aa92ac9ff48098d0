// The renderer's worker writes the application's annotations: records made by
// the model become storage entries, pdf.js saves the document in the real
// window, and the file is judged from outside with qpdf, poppler and MuPDF.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { makePdf } = require('../../tools/make_test_pdfs');
const { signedPdf } = require('./signed-fixture');

let app;
let dir;
let fixture;
let signed;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-annot-'));
  fixture = path.join(dir, 'marks.pdf');
  fs.writeFileSync(fixture, makePdf({ pages: [{ text: [{ x: 72, y: 500, size: 14, str: 'Words to mark up' }] }] }));
  signed = path.join(dir, 'signed.pdf');
  fs.writeFileSync(signed, signedPdf(dir, { pages: [{ text: [{ x: 72, y: 700, size: 14, str: 'A signed page' }] }] }));
  app = await launch({ args: [fixture, signed] });
  for (const name of ['marks.pdf', 'signed.pdf']) {
    await app.until(`return TomelDocuments.list.some((d) => d.name === ${JSON.stringify(name)} && !!d.pdf);`,
      { what: name + ' opens' });
  }
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// What the page makes: one record of every kind the writers take, on page 1.
const RECORDS = `
  const A = TomelAnnotations;
  const T0 = Date.UTC(2024, 4, 6, 7, 8, 9);
  const quad = [72, 514, 200, 514, 72, 500, 200, 500];
  const px = 2 * 2;
  A.imagePixels = (id) => id === 'red' ? { width: 2, height: 2, rgb: new Uint8Array(px * 3).map((_, i) => (i % 3 ? 0 : 255)), alpha: null }
    : id === 'short' ? { width: 2, height: 2, rgb: new Uint8Array(5), alpha: null } : null;
  const mk = (kind, fields) => A.create(kind, 1, fields, 'Ann Example', T0);
  const records = {
    highlight: mk('highlight', { quads: [[72, 464, 200, 464, 72, 450, 200, 450]] }),
    underline: mk('underline', { quads: [quad] }),
    strike: mk('strike', { quads: [quad] }),
    note: mk('note', { rect: [400, 678, 422, 700], contents: 'A note' }),
    textbox: mk('textbox', { rect: [300, 400, 460, 440], text: 'a<b\\nc', fontSize: 14, color: [0, 102, 204] }),
    pen: mk('pen', { paths: [[480, 300]], thickness: 8, color: [0, 0, 255] }),
    line: mk('line', { line: [100, 250, 200, 250], thickness: 3 }),
    arrow: mk('arrow', { line: [100, 300, 200, 300], thickness: 1 }),
    arrow3: mk('arrow', { line: [100, 350, 200, 350], thickness: 3 }),
    rectangle: mk('rectangle', { rect: [100, 100, 200, 160], thickness: 2, fill: [0, 128, 0] }),
    ellipse: mk('ellipse', { rect: [250, 100, 350, 160], dash: A.DASH.slice() }),
    signature: mk('signature', { rect: [400, 100, 500, 140], alt: 'Signed by Ann',
      sig: { bbox: [0, 0, 100, 40], content: 'q 100 0 0 40 0 0 cm /Im0 Do Q', images: [{ name: 'Im0', id: 'red' }] } }),
  };`;

// Saves the document with `entries` (an expression over `records`) and returns the bytes' base64, read in pieces.
async function save(entries, name = 'marks.pdf') {
  const started = await app.run(`${RECORDS}
    const doc = TomelDocuments.list.find((d) => d.name === ${JSON.stringify(name)});
    const storage = doc.pdf.annotationStorage;
    const list = ${entries};
    list.forEach((e, i) => storage.setValue('pdfjs_internal_editor_tomel' + i, e));
    try {
      const bytes = await doc.pdf.saveDocument();
      window.__saved = bytes;
      return bytes.length;
    } finally {
      list.forEach((e, i) => storage.remove('pdfjs_internal_editor_tomel' + i));
    }`);
  if (started.error !== undefined) return { error: started.error };
  const parts = [];
  const PIECE = 256 * 1024;
  for (let at = 0; at < started.value; at += PIECE) {
    parts.push(Buffer.from(await app.value(`const b = window.__saved.subarray(arguments[0], arguments[0] + arguments[1]);
      let s = ''; for (let i = 0; i < b.length; i += 8192) s += String.fromCharCode(...b.subarray(i, i + 8192));
      return btoa(s);`, at, PIECE), 'base64'));
  }
  return { bytes: Buffer.concat(parts) };
}

function objects(file) {
  const json = JSON.parse(execFileSync('qpdf', ['--json=2', '--json-key=qpdf', file], { encoding: 'utf8' }));
  const out = new Map();
  for (const [k, v] of Object.entries(json.qpdf[1])) {
    if (k.startsWith('obj:')) out.set(k.slice(4), v.value !== undefined ? v.value : v.stream.dict);
  }
  return out;
}
const content = (file, ref) => execFileSync('qpdf', ['--show-object=' + ref.split(' ')[0], '--filtered-stream-data', file], { encoding: 'latin1' });

function pixel(png, x, y) {
  const text = execFileSync('convert', [png, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:'], { encoding: 'utf8' });
  return text.trim().split(',').map(Number);
}

test('every kind is written as a standard annotation with its appearance, and other readers draw it', async () => {
  const { bytes, error } = await save('Object.values(records).map((r) => A.serialize(r, new Date(T0)))');
  assert.equal(error, undefined, error);
  const file = path.join(dir, 'saved.pdf');
  fs.writeFileSync(file, bytes);
  execFileSync('qpdf', ['--check', file]);

  const objs = objects(file);
  const page = [...objs.entries()].find(([, v]) => v['/Type'] === '/Page');
  const annots = page[1]['/Annots'].map((ref) => [ref, objs.get(ref)]);
  const bySubtype = (s) => annots.filter(([, a]) => a['/Subtype'] === s);
  const counts = {};
  for (const [, a] of annots) counts[a['/Subtype']] = (counts[a['/Subtype']] || 0) + 1;
  // Every record but the text box has contents only where given: the note's popup and the note.
  assert.deepEqual(counts, { '/Highlight': 1, '/Underline': 1, '/StrikeOut': 1, '/Text': 1, '/Popup': 1, '/FreeText': 1,
    '/Ink': 1, '/Line': 3, '/Square': 1, '/Circle': 1, '/Stamp': 1 });

  for (const [ref, a] of annots) {
    assert.equal(a['/P'], page[0], ref + ' P');
    assert.match(a['/M'], /^u:D:\d{14}$/, ref + ' M');
    assert.equal('/Open' in a, false, ref + ' Open');
    if (a['/Subtype'] !== '/Popup') assert.match(a['/NM'], /^u:tomel-\d+-[0-9a-z]+$/, ref + ' NM');
  }
  const nms = annots.filter(([, a]) => a['/NM']).map(([, a]) => a['/NM']);
  assert.equal(new Set(nms).size, nms.length);

  const [, note] = bySubtype('/Text')[0];
  assert.deepEqual([note['/F'], note['/Name'], note['/Contents'], note['/T'], note['/CreationDate']],
    [28, '/Comment', 'u:A note', 'u:Ann Example', 'u:D:20240506070809']);
  assert.deepEqual(note['/Rect'], [400, 678, 422, 700]);
  assert.equal(objs.get(note['/Popup'])['/Parent'], bySubtype('/Text')[0][0]);

  const [[, sq]] = bySubtype('/Square');
  assert.deepEqual(sq['/BS'], { '/W': 2, '/S': '/S' });
  assert.deepEqual(sq['/IC'].map((v) => Math.round(v * 100) / 100), [0, 0.5, 0]);
  assert.equal(sq['/F'], 4);
  const [[, el]] = bySubtype('/Circle');
  assert.deepEqual(el['/BS'], { '/W': 2, '/S': '/D', '/D': [4, 3] });
  assert.equal('/IC' in el, false);

  const lines = bySubtype('/Line').map(([, l]) => l);
  assert.deepEqual(lines.map((l) => [l['/L'], l['/LE']]), [
    [[100, 250, 200, 250], ['/None', '/None']], [[100, 300, 200, 300], ['/None', '/OpenArrow']], [[100, 350, 200, 350], ['/None', '/OpenArrow']]]);

  const [[, tb]] = bySubtype('/FreeText');
  assert.equal(tb['/DS'], 'u:font: Helvetica,sans-serif 14pt; text-align:left; color:#0066cc');
  assert.match(tb['/RC'], /^u:<\?xml version="1.0"\?><body xmlns="http:\/\/www.w3.org\/1999\/xhtml" xmlns:xfa="http:\/\/www.xfa.org\/schema\/xfa-data\/1.0\/" xfa:spec="2.0.2" style="font-size:14pt;text-align:left;color:#0066cc;/);
  assert.ok(tb['/RC'].endsWith('<p dir="ltr"><span style="font-family:Helvetica">a&lt;b</span></p><p dir="ltr"><span style="font-family:Helvetica">c</span></p></body>'), tb['/RC']);

  const [[, stamp]] = bySubtype('/Stamp');
  assert.equal(stamp['/Contents'], 'u:Signed by Ann');

  // The appearance numbers.
  const ap = (a) => content(file, a['/AP']['/N']).split('\n');
  const [[, ul]] = bySubtype('/Underline');
  assert.deepEqual(ap(ul).slice(-2), ['1 w', '72 501.4 m 200 501.4 l S']);
  assert.deepEqual(ul['/QuadPoints'], [72, 514, 200, 514, 72, 500, 200, 500]);
  const [[, so]] = bySubtype('/StrikeOut');
  assert.deepEqual(ap(so).slice(-2), ['1 w', '72 505.88 m 200 505.88 l S']);
  assert.deepEqual(ap(sq), ['2 w', '[] 0 d', '0.8 0.13 0.19 RG', '0 0.5 0 rg', '101 101 98 58 re', 'B']);
  const headSize = (l) => {
    const head = ap(l).at(-1).split(' ');
    assert.deepEqual([head[2], head[5], head[8], head[9]], ['m', 'l', 'l', 'S']);
    const tip = [Number(head[3]), Number(head[4])];
    return [[0, 1], [6, 7]].map(([i, j]) => Math.round(Math.hypot(head[i] - tip[0], head[j] - tip[1]) * 10) / 10);
  };
  assert.deepEqual(headSize(lines[1]), [6, 6]);
  assert.deepEqual(headSize(lines[2]), [12, 12]);
  assert.deepEqual(ap(lines[0]).slice(0, 5), ['3 w 1 J 1 j', '[] 0 d', '0.13 G', '100 250 m 200 250 l S', '[] 0 d']);
  const noteAp = ap(note);
  assert.deepEqual(noteAp.slice(-3), ['404.4 694.72 m 417.6 694.72 l S', '404.4 691.2 m 417.6 691.2 l S', '404.4 687.68 m 417.6 687.68 l S']);

  // Drawn where the records put them, by poppler and by MuPDF (72 dpi: one pixel a point, y down).
  const drawn = {
    poppler: (out) => execFileSync('pdftoppm', ['-r', '72', '-png', '-singlefile', file, out.slice(0, -4)]),
    mupdf: (out) => execFileSync('mutool', ['draw', '-q', '-r', '72', '-o', out, file, '1']),
  };
  for (const [who, draw] of Object.entries(drawn)) {
    const png = path.join(dir, who + '.png');
    draw(png);
    const at = (x, y) => pixel(png, x, 792 - y);
    const near = (got, want, what) => assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= 40), `${who} ${what}: ${got}`);
    near(at(150, 130), [0, 128, 0], 'rectangle fill');
    near(at(101, 130), [204, 32, 48], 'rectangle border');
    near(at(450, 120), [255, 0, 0], 'signature image');
    near(at(480, 300), [0, 0, 255], 'one-point pen stroke');
    near(at(150, 250), [32, 32, 32], 'line');
    // The ellipse is dashed: some of its bottom edge is drawn.
    assert.ok([290, 294, 298, 302, 306, 310].some((x) => at(x, 102).every((v, i) => Math.abs(v - [204, 32, 48][i]) <= 40)), who + ' ellipse');
    near(at(150, 458), [255, 244, 168], 'highlight');
    near(at(150, 502), [0, 102, 204], 'underline');
    near(at(411, 694), [255, 214, 64], 'note body');
    assert.ok(at(411, 688).reduce((a, b) => a + b) < 300, who + ' note text stroke');
    near(at(150, 170), [255, 255, 255], 'nothing drawn beside the rectangle');
  }
});

test('the saved file gives back each record as its own written copy, and as no other', async () => {
  const { error } = await save('Object.values(records).map((r) => A.serialize(r, new Date(T0)))');
  assert.equal(error, undefined, error);
  // The saved bytes read by the renderer as a fresh document, the way the next start reads the file.
  const found = await app.value(`${RECORDS}
    const { pdfjsLib, documentOptions } = await Tomel.engine();
    const task = pdfjsLib.getDocument({ ...documentOptions, data: window.__saved.slice() });
    try {
      const page = await (await task.promise).getPage(1);
      const read = (await page.getAnnotations()).map((a) => A.fromPdf(a, 1)).filter(Boolean);
      return Object.entries(records).map(([name, r]) => [name, read.filter((f) => A.isWrittenCopy(r, f)).map((f) => f.kind)]);
    } finally {
      await task.destroy();
    }`);
  assert.deepEqual(found, [['highlight', ['highlight']], ['underline', ['underline']], ['strike', ['strike']], ['note', ['note']],
    ['textbox', ['textbox']], ['pen', ['pen']], ['line', ['line']], ['arrow', ['arrow']], ['arrow3', ['arrow']],
    ['rectangle', ['rectangle']], ['ellipse', ['ellipse']], ['signature', ['stamp']]]);
});

test('a signature image whose samples do not match its size fails the write with the reason', async () => {
  const { error } = await save(`[A.serialize({ ...records.signature, sig: { ...records.signature.sig, images: [{ name: 'Im0', id: 'short' }] } })]`);
  assert.match(String(error), /ZirnTomel: signature image Im0 does not match its size/);
});

test('a border width of 0 is written as BS W 0 and its appearance strokes nothing', async () => {
  const { bytes, error } = await save(`[
    mk('rectangle', { rect: [100, 600, 200, 660], thickness: 0 }),
    mk('ellipse', { rect: [250, 600, 350, 660], thickness: 0, fill: [0, 128, 0] }),
    mk('line', { line: [400, 630, 550, 630], thickness: 0 }),
  ].map((r) => A.serialize(r, new Date(T0)))`);
  assert.equal(error, undefined, error);
  const file = path.join(dir, 'no-border.pdf');
  fs.writeFileSync(file, bytes);
  execFileSync('qpdf', ['--check', file]);
  const objs = objects(file);
  const annots = [...objs.values()].filter((v) => v && ['/Square', '/Circle', '/Line'].includes(v['/Subtype']));
  assert.deepEqual(annots.map((a) => [a['/Subtype'], a['/BS']['/W']]), [['/Square', 0], ['/Circle', 0], ['/Line', 0]]);
  const ops = (a) => content(file, a['/AP']['/N']).split('\n');
  // A 0 width is the thinnest line PDF draws, not none: no stroke operator may follow it.
  const strokes = (lines) => lines.filter((l) => /(^|\s)[SsBb]\*?$/.test(l.trim()));
  for (const a of annots) assert.deepEqual(strokes(ops(a)), [], a['/Subtype'] + ': ' + ops(a).join(' | '));
  assert.equal(ops(annots[0]).at(-1), 'n');
  assert.equal(ops(annots[1]).at(-1), 'f');

  const png = path.join(dir, 'no-border.png');
  execFileSync('pdftoppm', ['-r', '72', '-png', '-singlefile', file, png.slice(0, -4)]);
  const at = (x, y) => pixel(png, x, 792 - y);
  const white = (x, y) => assert.ok(at(x, y).every((v) => v >= 245), `no stroke at ${x},${y}: ${at(x, y)}`);
  for (const x of [99, 100, 101, 199, 200, 201]) white(x, 630);
  for (const y of [599, 600, 601, 659, 660, 661]) white(150, y);
  for (const x of [420, 475, 530]) for (const y of [629, 630, 631]) white(x, y);
  assert.ok(at(300, 630).every((v, i) => Math.abs(v - [0, 128, 0][i]) <= 40), 'ellipse fill ' + at(300, 630));
});

test('a new note saved into a signed document leaves the signature valid over its byte range', async () => {
  const original = fs.readFileSync(signed);
  const pdfsig = (file) => {
    const r = spawnSync('pdfsig', ['-nocert', file], { encoding: 'utf8' });
    return r.stdout + r.stderr;
  };
  const before = pdfsig(signed);
  assert.match(before, /Signature is Valid\./, before);
  assert.match(before, /Total document signed/, before);

  const { bytes, error } = await save(`[A.serialize(A.create('note', 1, { rect: [400, 678, 422, 700], contents: 'After signing' },
    'Ann Example', T0), new Date(T0))]`, 'signed.pdf');
  assert.equal(error, undefined, error);
  const file = path.join(dir, 'signed-noted.pdf');
  fs.writeFileSync(file, bytes);
  execFileSync('qpdf', ['--check', file]);
  // Saved as an update after the signed bytes, which stay as they were.
  assert.ok(bytes.length > original.length && bytes.subarray(0, original.length).equals(original));
  const after = pdfsig(file);
  assert.match(after, /Signature is Valid\./, after);
  assert.match(after, /Not total document signed/, after);
  const notes = [...objects(file).values()].filter((v) => v && v['/Subtype'] === '/Text');
  assert.deepEqual(notes.map((n) => n['/Contents']), ['u:After signing']);

  // The check can fail: one changed byte inside the signed range breaks it.
  const broken = Buffer.from(bytes);
  const at = broken.indexOf('A signed page');
  broken[at] = 'B'.charCodeAt(0);
  const brokenFile = path.join(dir, 'signed-broken.pdf');
  fs.writeFileSync(brokenFile, broken);
  assert.doesNotMatch(pdfsig(brokenFile), /Signature is Valid\./);
});
