// A file's ink of very many points in the real window: the renderer and the
// annotation layer draw what the screen can show of it, while the record
// keeps every point for saving. The page's round trips while it opens and
// zooms are reported, not asserted on.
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
let app;
let dir;
let slowest = 0;

// Polls with its own bound per step and keeps the slowest answer.
async function answering(body, what) {
  for (;;) {
    const t = Date.now();
    const ok = await app.value(body);
    slowest = Math.max(slowest, Date.now() - t);
    if (ok === true) return;
    await app.until('return true;', { what });
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-ink-'));
  // A stroke that turns back every few points: no two neighbours share a pixel.
  const pts = [];
  for (let i = 0; i < POINTS; i++) pts.push((100 + 400 * i / POINTS).toFixed(3), (450 + 80 * Math.sin(i / 3)).toFixed(2));
  const file = path.join(dir, 'dense.pdf');
  fs.writeFileSync(file, makePdf({ pages: [{
    text: [{ x: 72, y: 740, size: 14, str: 'Dense ink' }],
    annots: [`<< /Type /Annot /Subtype /Ink /Rect [90 360 510 540] /C [0.8 0 0] /BS << /W 1 >> /F 4 /NM (ink) /InkList [[${pts.join(' ')}]] >>`],
  }] }));
  app = await launch({ args: [file] });
  await answering(`const doc = TomelDocuments.list.find((d) => d.name === 'dense.pdf');
    if (!doc || !doc.pdf || !doc.viewer) return false;
    window.__doc = doc;
    const v = doc.viewer.getPageView(0);
    return !!v && v.renderingState === 3;`, 'the PDF opens and its page is drawn');
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('an ink of 200,000 points is drawn with at most 5,000 by the renderer and by the layer; the record keeps them all', async (t) => {
  t.diagnostic(`slowest round trip while opening: ${slowest} ms`);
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
