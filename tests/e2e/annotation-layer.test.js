// The PDF annotation layer in the real window, under the real pointer through
// the X server: drags draw where the pointer went, a pen press alone draws
// nothing, a changed file annotation leaves the canvas for the overlay and
// comes back with Undo, and a press on two overlapping records finds the top one.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { makePdf } = require('../../tools/make_test_pdfs');

let app;
let dir;
const xdo = (...args) => execFileSync('xdotool', args.map(String));
// The X server takes the pointer's steps in order; a short pause lets the
// engine see each as its own motion rather than one jump.
const pause = () => new Promise((r) => setTimeout(r, 40));

// The file's own blue square, drawn by the canvas until it is changed.
const SQUARE = [100, 600, 250, 700];

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-layer-'));
  const file = path.join(dir, 'layer.pdf');
  fs.writeFileSync(file, makePdf({ pages: [{
    text: [{ x: 72, y: 740, size: 14, str: 'Annotation layer' }],
    annots: [`<< /Type /Annot /Subtype /Square /Rect [${SQUARE.join(' ')}] /C [0 0 1] /BS << /W 6 >> /F 4 /NM (square) >>`],
  }] }));
  app = await launch({ args: [file] });
  await app.web.manage().window().setRect({ x: 0, y: 0, width: 1400, height: 1000 });
  await app.until('return TomelDocuments.list.some((d) => d.name === "layer.pdf" && !!d.pdf && d.pageCount === 1);',
    { what: 'the PDF opens' });
  // At 75 % a CSS pixel is one PDF point.
  await app.value(`const doc = TomelDocuments.list.find((d) => d.name === 'layer.pdf');
    doc.setZoom(0.75);
    window.__doc = doc;
    window.__layer = new TomelAnnotationLayer(doc, { author: () => 'Tester' });
    window.__ups = 0;
    doc.scroller.addEventListener('pointerup', () => { window.__ups += 1; });
    return true;`);
  await app.until(`const v = __doc.viewer.getPageView(0);
    return Math.abs(v.viewport.scale - 1) < 1e-6 && v.renderingState === 3;`, { what: 'page 1 drawn at 75 %' });
  await app.value('await __layer.loadPage(1); __doc.scroller.scrollTop = 0; return true;');
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The web view's origin on the screen, from one real pointer move.
let origin = null;
async function screenOf(client) {
  if (!origin) {
    await app.value(`window.__move = null;
      document.addEventListener('mousemove', (e) => { __move = [e.clientX, e.clientY]; }, true); return 1;`);
    xdo('mousemove', 300, 300);
    await pause();
    xdo('mousemove', 310, 320);
    await app.until('return !!__move && __move[0] !== 300;', { what: 'a pointer move reaches the page', step: 5000 });
    const [cx, cy] = await app.value('return __move;');
    origin = [310 - cx, 320 - cy];
  }
  return [Math.round(client[0] + origin[0]), Math.round(client[1] + origin[1])];
}

// A PDF point of page 1 on the screen.
async function screen(x, y) {
  const client = await app.value(`const view = __doc.viewer.getPageView(0);
    const div = view.div; const b = div.getBoundingClientRect();
    const [vx, vy] = __layer.toView(1, arguments[0], arguments[1]);
    return [b.left + div.clientLeft + vx * div.clientWidth / view.viewport.width,
      b.top + div.clientTop + vy * div.clientHeight / view.viewport.height];`, x, y);
  return screenOf(client);
}

// Presses at `from`, passes through `via`, lets go at the last point (PDF points).
async function gesture(from, ...via) {
  const ups = await app.value('return __ups;');
  const points = [];
  for (const p of [from, ...via]) points.push(await screen(p[0], p[1]));
  xdo('mousemove', ...points[0]);
  await pause();
  xdo('mousedown', 1);
  for (const p of points.slice(1)) {
    await pause();
    xdo('mousemove', ...p);
  }
  await pause();
  xdo('mouseup', 1);
  await app.until(`return __ups > ${ups};`, { what: 'the release reaches the page', step: 10000 });
}

const near = (got, want, tol, what) => {
  assert.equal(got.length, want.length, what);
  got.forEach((v, i) => assert.ok(Math.abs(v - want[i]) <= tol, `${what}: ${JSON.stringify(got)} is not ${JSON.stringify(want)}`));
};

// Whether the canvas shows blue around a PDF point (the file's square).
const CANVAS_BLUE = `const view = __doc.viewer.getPageView(0);
  if (view.renderingState !== 3) return 'drawing';
  const canvas = view.div.querySelector('canvas');
  const [vx, vy] = __layer.toView(1, arguments[0], arguments[1]);
  const s = canvas.width / view.viewport.width;
  const d = canvas.getContext('2d').getImageData(Math.round(vx * s) - 3, Math.round(vy * s) - 3, 7, 7).data;
  for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 180 && d[i] < 80 && d[i + 1] < 80) return true;
  return false;`;
// Waits until the canvas shows (or no longer shows) the square around a point.
const canvasShows = (want, at, what) => app.until(`const r = (() => { ${CANVAS_BLUE} })();
  return r === ${want} ? true : String(r);`, { what }, ...at);

test('a rectangle drag draws the rectangle where the pointer went, then selects it', async () => {
  await app.value('__layer.setTool("rectangle"); return true;');
  await gesture([300, 700], [340, 680], [400, 650]);
  const r = await app.value(`const list = [...__layer.set.records.values()].filter((r) => r.kind === 'rectangle' && !r.ref);
    return list.length === 1 ? { rect: list[0].rect, key: list[0].key, tool: __layer.tool, selected: __layer.selected } : list.length;`);
  assert.equal(typeof r, 'object', 'one rectangle was made');
  near(r.rect, [300, 650, 400, 700], 1.5, 'the rectangle');
  assert.deepEqual([r.tool, r.selected], ['annotation', r.key]);
  // The overlay draws it at the same place on the screen.
  const box = await app.value(`const g = document.querySelector('svg.tomel-annots[data-page="1"] g.tomel-annot[data-key="' + arguments[0] + '"]');
    const b = g.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom];`, r.key);
  const [x1, y1] = await screen(300, 700);
  const [x2, y2] = await screen(400, 650);
  const [o1, o2] = await screenOf([box[0], box[1]]);
  const [o3, o4] = await screenOf([box[2], box[3]]);
  near([o1, o2, o3, o4], [x1, y1, x2, y2], 2, 'the drawn rectangle on the screen');
  await app.value('__layer.undo(); return true;');
});

test('a pen press without moving draws nothing; a stroke draws ink', async () => {
  const count = 'return [...__layer.set.records.values()].filter((r) => r.kind === "pen").length;';
  await app.value('__layer.setTool("pen"); return true;');
  await gesture([450, 520]);
  assert.equal(await app.value(count), 0);
  assert.equal(await app.value('return document.querySelectorAll("svg.tomel-annots .kind-pen").length;'), 0, 'no draft is left drawn');
  await app.value('__layer.setTool("pen"); return true;');
  await gesture([450, 520], [470, 530], [490, 520], [510, 540]);
  assert.equal(await app.value(count), 1);
  const pen = await app.value('return [...__layer.set.records.values()].find((r) => r.kind === "pen");');
  near(pen.paths[0].slice(0, 2), [450, 520], 1.5, 'the first point');
  near(pen.paths[0].slice(-2), [510, 540], 1.5, 'the last point');
  await app.value('__layer.undo(); return true;');
});

test('moving the file\'s square takes it off the canvas into the overlay, and Undo puts it back', async () => {
  const edge = [SQUARE[0] + 3, (SQUARE[1] + SQUARE[3]) / 2];
  assert.equal(await app.value(CANVAS_BLUE, ...edge), true, 'the canvas draws the file\'s square');
  const key = await app.value('return [...__layer.set.records.values()].find((r) => r.ref && r.kind === "rectangle").key;');
  await app.value('__layer.setTool("annotation"); return true;');
  await gesture([175, 650], [175, 600], [175, 500]);
  const moved = await app.value('const r = __layer.set.records.get(arguments[0]); return { rect: r.rect, changed: !!r.changedFromFile, hash: __doc.pdf.annotationStorage.modifiedIds.hash };', key);
  near(moved.rect, [100, 450, 250, 550], 1.5, 'the moved square');
  assert.equal(moved.changed, true);
  assert.match(moved.hash, /^tomel:\d+R$/);
  await canvasShows(false, edge, 'the canvas leaves the square out');
  assert.equal(await app.value(`return !!document.querySelector('svg.tomel-annots g.kind-rectangle[data-key="${key}"]');`), true,
    'the overlay draws the moved square');
  assert.equal(await app.value(CANVAS_BLUE, edge[0], edge[1] - 150), false, 'the canvas does not draw it at its new place');

  await app.value('__layer.undo(); return true;');
  await canvasShows(true, edge, 'the canvas draws the square again');
  assert.equal(await app.value(`return document.querySelectorAll('svg.tomel-annots g[data-key="${key}"]').length;`), 0);
  assert.equal(await app.value('return __doc.pdf.annotationStorage.modifiedIds.hash;'), '');
});

test('a press where two records overlap selects the one on top', async () => {
  const keys = [];
  for (const [a, b] of [[[300, 560], [400, 480]], [[350, 520], [450, 440]]]) {
    await app.value('__layer.setTool("ellipse"); __layer.keepTool = false; return true;');
    await gesture(a, [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2], b);
    keys.push(await app.value('return __layer.selected;'));
  }
  assert.equal(new Set(keys).size, 2);
  await app.value('__layer.select(null); return true;');
  await gesture([375, 500]);
  assert.equal(await app.value('return __layer.selected;'), keys[1], 'the newer ellipse');
  await gesture([320, 540]);
  assert.equal(await app.value('return __layer.selected;'), keys[0], 'the older one where only it is');
  await gesture([560, 740]);
  assert.equal(await app.value('return __layer.selected;'), null, 'nothing where there is nothing');
});
