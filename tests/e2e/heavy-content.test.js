// Files whose content is far heavier than a screen can show, in the real
// window: an ink of very many points and a form field holding megabytes of
// text. What is drawn is what the screen can show; the record and the value
// stay whole for saving. The page's round trips while they open and zoom are
// reported, not asserted on.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { makePdf } = require('../../tools/make_test_pdfs');

const POINTS = 200000;
const DRAWN = 5000;
const FIELD_BYTES = 10 * 1024 * 1024;
const SHOWN = 65536;
let app;
let value;
let dir;
let slowest = 0;

// Polls as the harness's until does (any new answer is progress, 30 s without
// one fails) and keeps the slowest answer.
async function answering(body, what) {
  let last;
  let since = Date.now();
  for (;;) {
    const t = Date.now();
    const got = await app.value(body);
    slowest = Math.max(slowest, Date.now() - t);
    if (got === true) return;
    if (JSON.stringify(got) !== JSON.stringify(last)) { last = got; since = Date.now(); }
    if (Date.now() - since > 30000) throw new Error(`no progress for 30 s: ${what} (stopped at ${JSON.stringify(got)})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-ink-'));
  // A stroke that turns back every few points: no two neighbours share a pixel.
  const pts = [];
  for (let i = 0; i < POINTS; i++) pts.push((100 + 400 * i / POINTS).toFixed(3), (450 + 80 * Math.sin(i / 3)).toFixed(2));
  const ink = path.join(dir, 'dense.pdf');
  fs.writeFileSync(ink, makePdf({ pages: [{
    text: [{ x: 72, y: 740, size: 14, str: 'Dense ink' }],
    annots: [`<< /Type /Annot /Subtype /Ink /Rect [90 360 510 540] /C [0.8 0 0] /BS << /W 1 >> /F 4 /NM (ink) /InkList [[${pts.join(' ')}]] >>`],
  }] }));
  // A multi-line field of 10 MiB of numbered lines.
  const lines = [];
  for (let i = 0, size = 0; size < FIELD_BYTES; i++) {
    const line = `${i} The quick brown fox jumps over the lazy dog.`;
    lines.push(line);
    size += line.length + 1;
  }
  value = lines.join('\n');
  const field = path.join(dir, 'long-field.pdf');
  const escaped = value.replace(/[\\()]/g, (c) => '\\' + c).replace(/\n/g, '\\n');
  fs.writeFileSync(field, makePdf({ pages: [{
    text: [{ x: 72, y: 740, size: 14, str: 'Notes' }],
    annots: [`<< /Type /Annot /Subtype /Widget /FT /Tx /Ff 4096 /T (notes) /Rect [72 400 540 700] /F 4 /DA (/Helv 10 Tf 0 g) /V (${escaped}) >>`],
  }], catalog: ({ annots }) => `/AcroForm << /Fields [${annots[0][0]} 0 R] /DA (/Helv 10 Tf 0 g) >>` }));
  app = await launch({ args: [ink, field] });
  for (const name of ['dense.pdf', 'long-field.pdf']) {
    await answering(`const doc = TomelDocuments.list.find((d) => d.name === '${name}');
      if (!doc || !doc.pdf || !doc.viewer) return false;
      if (TomelDocuments.active !== doc) { TomelDocuments.activate(doc); return false; }
      const v = doc.viewer.getPageView(0);
      return !!v && v.renderingState === 3 && !!v.div.querySelector('.annotationLayer');`, `${name} opens and its page is drawn`);
  }
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('an ink of 200,000 points is drawn with at most 5,000 by the renderer and by the layer; the record keeps them all', async (t) => {
  t.diagnostic(`slowest round trip while opening both: ${slowest} ms`);
  slowest = 0;
  await app.value(`window.__doc = TomelDocuments.list.find((d) => d.name === 'dense.pdf'); TomelDocuments.activate(__doc); return true;`);
  // A fresh drawing of the page (an operator list of its own) counts the points each of its paths takes.
  const drawn = await app.value(`const page = await __doc.pdf.getPage(1);
    const viewport = page.getViewport({ scale: 2 });
    const canvas = document.createElement('canvas');
    canvas.width = viewport.width; canvas.height = viewport.height;
    const lineTo = Path2D.prototype.lineTo;
    const per = new Map();
    Path2D.prototype.lineTo = function counted(...args) { per.set(this, (per.get(this) || 0) + 1); return lineTo.apply(this, args); };
    try {
      await page.render({ canvasContext: canvas.getContext('2d'), viewport, annotationMode: 1 }).promise;
    } finally {
      Path2D.prototype.lineTo = lineTo;
    }
    return [...per.values()];`);
  assert.ok(drawn.length > 0 && Math.max(...drawn) > 100, `the stroke was drawn: ${drawn}`);
  assert.ok(drawn.every((n) => n <= DRAWN), `each path the renderer drew took at most ${DRAWN} points: ${drawn}`);

  await answering(`if (!(__doc.annotations instanceof TomelAnnotationLayer)) return false;
    await __doc.annotations.loadPage(1); window.__layer = __doc.annotations;
    return [...__layer.set.records.values()].some((r) => r.kind === 'pen');`, 'the layer reads the ink');
  const key = await app.value('const r = [...__layer.set.records.values()].find((r) => r.kind === "pen"); return r.key;');
  assert.equal(await app.value('return __layer.set.records.get(arguments[0]).paths[0].length;', key), 2 * POINTS);
  // Moved, the layer draws it; at two zooms its polyline stays light.
  await app.value('const r = __layer.set.records.get(arguments[0]); __layer.update(r.key, TomelAnnotations.moved(r, 0, -40), "Move"); return true;', key);
  for (const zoom of [1, 3]) {
    await app.value('__doc.setZoom(arguments[0]); return true;', zoom);
    await answering(`const v = __doc.viewer.getPageView(0);
      return Math.abs(v.viewport.scale - ${zoom} * 4 / 3) < 1e-6 && v.renderingState === 3;`, `page 1 drawn at ${zoom * 100} %`);
    const shown = await app.value(`const p = document.querySelector('svg.tomel-annots g.kind-pen[data-key="' + arguments[0] + '"] polyline');
      return p ? p.points.numberOfItems : -1;`, key);
    assert.ok(shown > 100 && shown <= DRAWN, `the layer's polyline at ${zoom * 100} % has ${shown} points`);
  }
  t.diagnostic(`slowest round trip through the zooms: ${slowest} ms`);
  // What a save hands the renderer carries every point.
  const stored = await app.value(`__layer.toStorage();
    const entries = [...__doc.pdf.annotationStorage.serializable.map.values()].filter((e) => e && e.paths);
    return entries.map((e) => e.paths.points[0].length);`);
  assert.deepEqual(stored, [2 * POINTS]);
});

test('a field holding 10 MiB of text shows its first 65,536 characters, says so, and keeps the value whole', async (t) => {
  slowest = 0;
  await app.value(`window.__doc = TomelDocuments.list.find((d) => d.name === 'long-field.pdf'); TomelDocuments.activate(__doc); return true;`);
  await answering(`const el = __doc.viewer.getPageView(0).div.querySelector('.annotationLayer textarea');
    return !!el && (!!el.title || el.value.length > ${SHOWN});`, 'the field is drawn and decorated');
  const shown = await app.value(`const el = __doc.viewer.getPageView(0).div.querySelector('.annotationLayer textarea');
    return { length: el.value.length, start: el.value.slice(0, 60), readOnly: el.readOnly, title: el.title };`);
  assert.deepEqual(shown, { length: SHOWN, start: value.slice(0, 60), readOnly: true,
    title: `This field holds ${value.length.toLocaleString('en-US')} characters, more than Tomel can show: the first 65,536 are shown ` +
      'and the field cannot be typed in here. Its value is kept whole.' });
  // The value the form and a save read is the whole of it.
  const kept = await app.value(`const fields = await TomelForms.fieldsOf(__doc);
    const f = fields.find((f) => f.name === 'notes');
    const v = TomelForms.valueOf(__doc, f);
    return [v.length, v.slice(-40), TomelForms.isEmpty(__doc, f), !!__doc.pdf.annotationStorage.getRawValue(f.id)];`);
  assert.deepEqual(kept, [value.length, value.slice(-40), false, false], 'whole, and nothing stored over it');
  // A value shown anew (Undo, Reset) follows the same rule: a short one can be typed in again.
  await app.value(`const f = (await TomelForms.fieldsOf(__doc)).find((f) => f.name === 'notes');
    __doc.pdf.annotationStorage.setValue(f.id, { value: 'short' }); TomelForms.showValue(__doc, f.id); return true;`);
  assert.deepEqual(await app.value(`const el = __doc.viewer.getPageView(0).div.querySelector('.annotationLayer textarea');
    return [el.value, el.readOnly, el.hasAttribute('data-tomel-cut'), el.title];`), ['short', false, false, '']);
  const back = await app.value(`const f = (await TomelForms.fieldsOf(__doc)).find((f) => f.name === 'notes');
    __doc.pdf.annotationStorage.remove(f.id); TomelForms.showValue(__doc, f.id);
    const el = __doc.viewer.getPageView(0).div.querySelector('.annotationLayer textarea');
    return [el.value.length, el.readOnly, el.title.startsWith('This field holds '), TomelForms.valueOf(__doc, f).length];`);
  assert.deepEqual(back, [SHOWN, true, true, value.length], 'the whole value shown again is cut again');
  t.diagnostic(`slowest round trip while showing the field: ${slowest} ms`);
});
