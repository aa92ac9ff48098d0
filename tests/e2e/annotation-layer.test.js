// The PDF annotation layer in the real window, under the real pointer through
// the X server: drags draw where the pointer went, a pen press alone draws
// nothing, a changed file annotation leaves the canvas for the overlay and
// comes back with Undo, and a press on two overlapping records finds the top one.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { makePdf } = require('../../tools/make_test_pdfs');
const { xdo, pause, pointer, near: nearBy } = require('./page-pointer');

let app;
let dir;
let screenOf, screen, gesture, watchUps;

// The file's own blue square, drawn by the canvas until it is changed.
const SQUARE = [100, 600, 250, 700];
const WASH = [290, 140, 470, 200];
const NOTE = [540, 60, 560, 80];

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-layer-'));
  const file = path.join(dir, 'layer.pdf');
  fs.writeFileSync(file, makePdf({ pages: [{
    text: [{ x: 72, y: 740, size: 14, str: 'Annotation layer' }],
    annots: [`<< /Type /Annot /Subtype /Square /Rect [${SQUARE.join(' ')}] /C [0 0 1] /BS << /W 6 >> /F 4 /NM (square) >>`,
      // A file's text box over an orange wash, drawn by the canvas.
      `<< /Type /Annot /Subtype /Square /Rect [${WASH.join(' ')}] /C [1 0.6 0.2] /IC [1 0.6 0.2] /BS << /W 1 >> /F 4 /NM (wash) >>`,
      ({ add }) => {
        const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>');
        const ap = add({ dict: `/Type /XObject /Subtype /Form /BBox [0 0 160 40] /Resources << /Font << /Helv ${font} 0 R >> >>`,
          data: Buffer.from('0 0 1 rg BT /Helv 12 Tf 2 26 Td (Old words) Tj ET', 'latin1') });
        return `<< /Type /Annot /Subtype /FreeText /Rect [300 150 460 190] /Contents (Old words) /DA (/Helv 12 Tf 0 0 1 rg) /F 4 /NM (box) /AP << /N ${ap} 0 R >> >>`;
      },
      // A note that keeps its size at every zoom (NoZoom, NoRotate): the
      // renderer draws it on a canvas of its own, with a popup of its words.
      ({ add }) => {
        const ap = add({ dict: '/Type /XObject /Subtype /Form /BBox [0 0 20 20]', data: Buffer.from('1 0.9 0 rg 0 0 20 20 re f', 'latin1') });
        return `<< /Type /Annot /Subtype /Text /Rect [${NOTE.join(' ')}] /Contents (Old note) /C [1 0.9 0] /F 28 /NM (note) /AP << /N ${ap} 0 R >> >>`;
      }],
  }] }));
  app = await launch({ args: [file] });
  await app.web.manage().window().setRect({ x: 0, y: 0, width: 1400, height: 1000 });
  await app.until('return TomelDocuments.list.some((d) => d.name === "layer.pdf" && !!d.pdf && d.pageCount === 1);',
    { what: 'the PDF opens' });
  // At 75 % a CSS pixel is one PDF point.
  await app.value(`const doc = TomelDocuments.list.find((d) => d.name === 'layer.pdf');
    doc.setZoom(0.75);
    window.__doc = doc;
    return true;`);
  // The window's annotation tools give the document its layer.
  await app.until(`const doc = TomelDocuments.list.find((d) => d.name === 'layer.pdf');
    if (!(doc.annotations instanceof TomelAnnotationLayer)) return false;
    window.__layer = doc.annotations;
    return true;`, { what: 'the annotation tools give the PDF its layer' });
  ({ screenOf, screen, gesture, watchUps } = pointer(app));
  await app.until(`const v = __doc.viewer.getPageView(0);
    return Math.abs(v.viewport.scale - 1) < 1e-6 && v.renderingState === 3;`, { what: 'page 1 drawn at 75 %' });
  await app.value('await __layer.loadPage(1); __doc.scroller.scrollTop = 0; return true;');
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const near = (got, want, tol, what) => nearBy(assert, got, want, tol, what);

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

test('the press that opens the Properties pane and moves the page under the pointer does not move the drag: the rectangle goes 40 points', async () => {
  const key = await app.value(`const r = TomelAnnotations.create('rectangle', 1, { rect: [300, 450, 380, 500] }, 'Tester');
    __layer.add(r); __layer.select(null); __layer.setTool('annotation');
    document.getElementById('inspector-close').click(); return r.key;`);
  await app.until('return document.getElementById("inspector").hidden;', { what: 'the Properties pane is closed' });
  await app.frames(2);
  const left = 'return __doc.viewer.getPageView(0).div.getBoundingClientRect().left;';
  const before = await app.value(left);
  await gesture([340, 475], [350, 475], [360, 475], [370, 475], [380, 475]);
  const after = await app.value(`return { rect: __layer.set.records.get(arguments[0]).rect, pane: !document.getElementById('inspector').hidden,
    left: __doc.viewer.getPageView(0).div.getBoundingClientRect().left };`, key);
  assert.equal(after.pane, true, 'the press opened the Properties pane');
  assert.ok(Math.abs(after.left - before) > 20, `the page moved under the held pointer (${before} → ${after.left})`);
  near(after.rect, [340, 450, 420, 500], 1.5, 'the rectangle moved by the pointer\'s travel');
  await app.value('__layer.undo(); __layer.undo(); return true;');
});

// How the renderer's own elements for a file annotation show: its element
// and its popup, each shown or not, with the popup forced open as a click on
// it would.
const RENDERER_SHOWS = `const ref = arguments[0];
  const layer = __doc.viewer.getPageView(0).div.querySelector('.annotationLayer');
  const shown = (el) => !!el && getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0;
  const own = layer && layer.querySelector('[data-annotation-id="' + ref + '"]');
  const popup = layer && layer.querySelector('[data-annotation-id="popup_' + ref + '"]');
  if (!own || !popup) return 'not drawn yet';
  const closed = popup.hidden;
  popup.hidden = false;
  const result = [shown(own), shown(popup), !!own.querySelector('canvas')];
  popup.hidden = closed;
  return result;`;

test('a file\'s note drawn by the renderer on its own canvas leaves the page when deleted or moved, at every zoom, and comes back with Undo', async () => {
  const note = await app.value('const r = [...__layer.set.records.values()].find((r) => r.ref && r.kind === "note"); return { key: r.key, ref: r.ref };');
  const shows = (want, what) => app.until(`const r = (() => { ${RENDERER_SHOWS} })(); return JSON.stringify(r) === arguments[1] ? true : JSON.stringify(r);`,
    { what }, note.ref, JSON.stringify(want));
  await shows([true, true, true], 'the renderer draws the note and its popup');
  await app.value('__layer.setTool("annotation"); __layer.select(null); return true;');
  await gesture([550, 70]);
  assert.equal(await app.value('return __layer.selected;'), note.key);
  xdo('key', 'Delete');
  await app.until('return !__layer.set.records.has(arguments[0]);', { what: 'Delete takes the note' }, note.key);
  await shows([false, false, true], 'the deleted note leaves the page');
  await app.value('__doc.setZoom(1); return true;');
  await app.until(`const v = __doc.viewer.getPageView(0); return Math.abs(v.viewport.scale - 4 / 3) < 1e-6 && v.renderingState === 3;`,
    { what: 'page 1 drawn at 100 %' });
  await shows([false, false, true], 'and stays off at another zoom');
  await app.value('__layer.undo(); return true;');
  await shows([true, true, true], 'Undo brings it back');
  await app.value('__doc.setZoom(0.75); return true;');
  await app.until(`const v = __doc.viewer.getPageView(0); return Math.abs(v.viewport.scale - 1) < 1e-6 && v.renderingState === 3;`,
    { what: 'page 1 drawn at 75 % again' });
  // Moved, the note is drawn once: by the overlay at its new place.
  await gesture([550, 70], [530, 80], [510, 90]);
  near(await app.value('return __layer.set.records.get(arguments[0]).rect;', note.key), [500, 80, 520, 100], 1.5, 'the moved note');
  await shows([false, false, true], 'the renderer\'s copy leaves its old place');
  assert.equal(await app.value(`return document.querySelectorAll('svg.tomel-annots g.kind-note[data-key="' + arguments[0] + '"]').length;`, note.key), 1);
  await app.value('__layer.undo(); return true;');
  await shows([true, true, true], 'Undo puts it back');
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

const focused = `const f = document.activeElement;
  return f && f.classList.contains('tomel-textbox-edit') ? { value: f.value, caret: [f.selectionStart, f.selectionEnd], key: f.dataset.key } : null;`;
const boxes = 'return [...__layer.set.records.values()].filter((r) => r.kind === "textbox" && !r.ref).map((r) => ({ key: r.key, text: r.text, rect: r.rect }));';

test('a text box drag opens it for typing: Escape drops a new empty box, a zoom keeps it open, Ctrl+Enter keeps the words', async () => {
  const steps = await app.value('return __layer.set.past.length;');
  await app.value('__layer.setTool("textbox"); __layer.keepTool = false; return true;');
  await gesture([100, 300], [101, 299]);
  await app.until(`return !!(() => { ${focused} })();`, { what: 'the new box takes the focus' });
  const [small] = await app.value(boxes);
  near(small.rect, [100, 260, 260, 300], 1.5, 'the default box');
  assert.equal(await app.value('return __layer.editing.isNew;'), true);
  xdo('key', 'Escape');
  await app.until('return __layer.editing === null;', { what: 'Escape ends the typing' });
  assert.deepEqual(await app.value(boxes), [], 'the empty box is gone');
  assert.deepEqual(await app.value('return [__layer.set.past.length, __layer.set.canRedo()];'), [steps, false], 'with its step');

  await app.value('__layer.setTool("textbox"); return true;');
  await gesture([100, 300], [200, 280], [300, 250]);
  await app.until(`return !!(() => { ${focused} })();`, { what: 'the drawn box takes the focus' });
  xdo('type', '--delay', '30', 'Hello');
  await app.until(`const f = (() => { ${focused} })(); return !!f && f.value === 'Hello';`, { what: 'the words reach the box' });
  // A zoom draws the page anew; the box stays open with its words and caret.
  await app.value('__doc.setZoom(1); return true;');
  await app.until(`const v = __doc.viewer.getPageView(0); return Math.abs(v.viewport.scale - 4 / 3) < 1e-6 && v.renderingState === 3;`,
    { what: 'page 1 drawn at 100 %' });
  await app.until(`const f = (() => { ${focused} })(); return !!f && f.value === 'Hello' && f.caret[0] === 5 ? true : JSON.stringify(f);`,
    { what: 'the box is open again after the zoom' });
  xdo('type', '--delay', '30', ' there');
  await app.until(`const f = (() => { ${focused} })(); return !!f && f.value === 'Hello there';`, { what: 'more words reach the box' });
  xdo('key', 'ctrl+Return');
  await app.until('return __layer.editing === null;', { what: 'Ctrl+Enter ends the typing' });
  const [kept] = await app.value(boxes);
  near(kept.rect, [100, 250, 300, 300], 1.5, 'the drawn box');
  assert.equal(kept.text, 'Hello there');
  assert.deepEqual(await app.value('return __layer.set.past.slice(-2).map((s) => s.label);'), ['Add text box', 'Edit text']);
  // The words are drawn as text on the page, not as markup.
  assert.equal(await app.value(`return document.querySelector('g.kind-textbox[data-key="${kept.key}"] .tomel-textbox').textContent;`), 'Hello there');
  await app.value('__doc.setZoom(0.75); return true;');
  await app.until(`const v = __doc.viewer.getPageView(0); return Math.abs(v.viewport.scale - 1) < 1e-6 && v.renderingState === 3;`,
    { what: 'page 1 drawn at 75 % again' });
  await app.value('__layer.undo(); __layer.undo(); return true;');
});

test('a recovery draft written while a text box is being typed in takes the words and leaves the box open at its caret', async () => {
  const delay = await app.value('const d = TomelSaving.draftDelay; TomelSaving.draftDelay = 1500; return d;');
  const top = await app.value('return __doc.scroller.scrollTop;');
  await app.value('__layer.setTool("textbox"); __layer.keepTool = false; return true;');
  await gesture([100, 300], [200, 280], [300, 250]);
  await app.until(`return !!(() => { ${focused} })();`, { what: 'the drawn box takes the focus' });
  const key = await app.value('return __layer.editing.key;');
  xdo('type', '--delay', '30', 'Hello');
  // The box's drawing started the draft's timer; the draft takes what was typed by then.
  await app.until('return !!__layer.set.records.get(arguments[0]).text;', { what: 'the draft takes the words typed so far' }, key);
  await app.until(`const f = (() => { ${focused} })(); return !!f && f.value === 'Hello' ? true : JSON.stringify(f);`,
    { what: 'every letter reaches the box' });
  assert.equal(await app.value('return __layer.editing && __layer.editing.key;'), key, 'the box is still open for typing');
  xdo('type', '--delay', '30', ' there');
  await app.until(`const f = (() => { ${focused} })(); return !!f && f.value === 'Hello there' && f.caret[0] === 11 ? true : JSON.stringify(f);`,
    { what: 'typing goes on at the caret' });
  xdo('key', 'BackSpace');
  await app.until(`const f = (() => { ${focused} })(); return !!f && f.value === 'Hello ther' ? true : JSON.stringify(f);`,
    { what: 'Backspace takes a letter, not the box' });
  assert.equal(await app.value('return __doc.scroller.scrollTop;'), top, 'the space did not scroll the page');
  xdo('key', 'ctrl+Return');
  await app.until('return __layer.editing === null;', { what: 'Ctrl+Enter ends the typing' });
  assert.equal(await app.value('return __layer.set.records.get(arguments[0]).text;', key), 'Hello ther');
  assert.deepEqual(await app.value('return __layer.set.past.slice(-2).map((s) => s.label);'), ['Add text box', 'Edit text'], 'the edit is one step');
  await app.value('TomelSaving.draftDelay = arguments[0]; __layer.undo(); __layer.undo(); return true;', delay);
});

test('Escape during a text-box drag calls it off: the release makes no box, and the tool stays on', async () => {
  const steps = await app.value('return __layer.set.past.length;');
  await app.value('__layer.setTool("textbox"); return true;');
  await watchUps();
  const ups = await app.value('return __ups;');
  const [from, via, to] = [await screen(100, 300), await screen(200, 260), await screen(260, 240)];
  xdo('mousemove', ...from);
  await pause();
  xdo('mousedown', 1);
  await pause();
  xdo('mousemove', ...via);
  await app.until('return !!__layer.draft;', { what: 'the drag draws its box', step: 10000 });
  xdo('key', 'Escape');
  await app.until('return __layer.draft === null;', { what: 'Escape drops the box being drawn', step: 10000 });
  xdo('mousemove', ...to);
  await pause();
  xdo('mouseup', 1);
  await app.until(`return __ups > ${ups};`, { what: 'the release reaches the page', step: 10000 });
  await app.frames(2);
  assert.deepEqual(await app.value(boxes), [], 'no box, drawn or default');
  assert.deepEqual(await app.value(`return [__layer.set.past.length, __layer.tool, __layer.editing, __layer.draft,
    document.querySelectorAll('svg.tomel-annots .draft').length];`), [steps, 'textbox', null, null, 0]);
  // The next drag is a drag of its own.
  await gesture([100, 300], [200, 280], [300, 250]);
  await app.until('return __layer.editing !== null;', { what: 'the next box opens for typing' });
  const [made] = await app.value(boxes);
  near(made.rect, [100, 250, 300, 300], 1.5, 'the next box');
  xdo('key', 'Escape');
  await app.until('return __layer.editing === null;', { what: 'Escape ends the typing' });
  assert.deepEqual(await app.value(boxes), [], 'left empty, the box goes');
});

// Two presses by the X server; the page's own times of the two presses decide
// what the rule must have done, so a busy machine cannot turn it round.
async function twoPresses(at, between) {
  await app.value(`window.__downs = []; if (!window.__downsWatched) {
    window.__downsWatched = true; __doc.scroller.addEventListener('pointerdown', (e) => __downs.push(e.timeStamp), true);
  } return true;`);
  const p = await screen(...at);
  xdo('mousemove', ...p);
  await pause();
  if (between === undefined) {
    xdo('click', '--repeat', 2, '--delay', 80, 1);
  } else {
    xdo('click', 1);
    await pause(between);
    xdo('click', 1);
  }
  await app.until('return __downs.length === 2;', { what: 'both presses reach the page', step: 10000 });
  await app.frames(2);
  return app.value('return { gap: __downs[1] - __downs[0], editing: __layer.editing ? __layer.editing.key : null, selected: __layer.selected };');
}

test('two quick presses on a text box open it for typing; two presses 600 ms apart only select it', async () => {
  const key = await app.value(`const r = TomelAnnotations.create('textbox', 1, { rect: [300, 250, 460, 290], text: 'Two presses' }, 'Tester');
    __layer.add(r); __layer.select(null); return r.key;`);
  const quick = await twoPresses([380, 270]);
  assert.equal(quick.selected, key);
  assert.equal(quick.editing, quick.gap < 500 ? key : null, `presses ${quick.gap} ms apart`);
  await app.value('__layer.finishEdit(true); __layer.select(null); return true;');
  const slow = await twoPresses([380, 270], 600);
  assert.ok(slow.gap >= 500, `presses ${slow.gap} ms apart`);
  assert.deepEqual([slow.selected, slow.editing], [key, null]);
  await app.value('__layer.undo(); return true;');
});

test('the eraser drawn across a stroke and a rectangle takes only the stroke', async () => {
  await app.value('__layer.keepTool = true; __layer.setTool("pen"); return true;');
  await gesture([100, 200], [150, 210], [200, 200]);
  await app.value('__layer.setTool("rectangle"); return true;');
  await gesture([120, 150], [140, 190], [180, 230]);
  const kinds = 'return [...__layer.set.records.values()].filter((r) => !r.ref && (r.kind === "pen" || r.kind === "rectangle")).map((r) => r.kind).sort();';
  assert.deepEqual(await app.value(kinds), ['pen', 'rectangle']);
  const steps = await app.value('return __layer.set.past.length;');
  await app.value('__layer.setTool("eraser"); return true;');
  // Down through the rectangle's edges and the stroke.
  await gesture([150, 240], [150, 228], [150, 215], [150, 205], [150, 190], [150, 170], [150, 148]);
  assert.deepEqual(await app.value(kinds), ['rectangle']);
  assert.deepEqual(await app.value('return [__layer.set.past.length, __layer.set.top().label];'), [steps + 1, 'Erase']);
  await app.value('__layer.undo(); __layer.undo(); __layer.undo(); __layer.keepTool = false; return true;');
});

test('a signature is drawn from its data alone, placed by a press and resized with its proportions', async () => {
  const hostile = '<script>window.__pwned = 1</script><path d="M0 0 L1 1" onclick="window.__pwned = 2" stroke="red"/>' +
    '<image href="https://example.invalid/x.png" width="10" height="10"/><foreignObject><div xmlns="http://www.w3.org/1999/xhtml">x</div></foreignObject>' +
    '<a href="javascript:window.__pwned = 3"><text x="1" y="1">link</text></a><path d="M0 0" style="fill: url(https://example.invalid/f)"/>' +
    '<text x="2" y="38" font-size="6">Ann &amp; <tspan>co</tspan></text><image href="data:image/png;base64,iVBORw0KGgo=" width="4" height="4"/>';
  const svg = '<path d="M10 30 L90 10" stroke="rgb(24,36,72)" stroke-width="3" fill="none"/>' + hostile;
  await app.value(`const r = TomelAnnotations.create('signature', 1, { rect: [300, 100, 400, 140], alt: 'Signed',
      sig: { bbox: [0, 0, 100, 40], content: '', svg: arguments[0], images: [] } }, 'Tester');
    __layer.startPlacing(r); return true;`, svg);
  const drawn = await app.value(`const g = document.querySelector('g.tomel-annot.kind-signature.placing');
    const all = [...g.querySelectorAll('*')];
    return { names: all.map((e) => e.localName).join(' '),
      attrs: all.flatMap((e) => [...e.attributes].filter((a) => /^on|href|style/i.test(a.name) || /url|javascript/i.test(a.value))
        .map((a) => a.name + '=' + a.value)),
      text: [...g.querySelectorAll('text')].map((t) => t.textContent), pwned: window.__pwned === undefined ? null : window.__pwned };`);
  // The path that asked for an outside fill stays, without its style.
  assert.equal(drawn.names, 'g path path path text tspan image rect', 'only drawing elements');
  assert.deepEqual(drawn.attrs, ['href=data:image/png;base64,iVBORw0KGgo='], 'no event, style or outside address');
  assert.deepEqual(drawn.text, ['Ann & co']);
  assert.equal(drawn.pwned, null);

  // A press beside it moves it there, centred on the pointer.
  await gesture([450, 200]);
  const placed = await app.value('return __layer.placing.rect;');
  near(placed, [400, 180, 500, 220], 1.5, 'moved to the press');
  // The south-east handle drags the bottom right; the top left stays and the shape holds.
  await gesture([503, 177], [530, 160], [553, 147]);
  const [x1, y1, x2, y2] = await app.value('return __layer.placing.rect;');
  near([x1, y2, x2], [400, 220, 553], 1.5, 'the corner follows the pointer');
  assert.ok(Math.abs((x2 - x1) / (y2 - y1) - 2.5) < 0.01, `the proportions: ${x2 - x1} × ${y2 - y1}`);

  const done = await app.value('const r = __layer.finishPlacing(); return { key: r.key, label: __layer.set.top().label, tool: __layer.tool, selected: __layer.selected };');
  assert.deepEqual([done.label, done.tool, done.selected], ['Add signature', 'annotation', done.key]);
  // The drawing follows the rectangle: the stroke from (10, 30) to (90, 10) of its 100 × 40 box.
  const k = (x2 - x1) / 100;
  const box = await app.value(`const p = document.querySelector('g.kind-signature[data-key="${done.key}"] path');
    const b = p.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom];`);
  const [s1, s2] = await screenOf([box[0], box[1]]);
  const [s3, s4] = await screenOf([box[2], box[3]]);
  const [e1, e2] = await screen(x1 + 10 * k, y2 - 10 * k);
  const [e3, e4] = await screen(x1 + 90 * k, y2 - 30 * k);
  near([s1, s2, s3, s4], [e1, e2, e3, e4], 3 * k + 1, 'the stroke on the screen');
  await app.value('__layer.undo(); __layer.setTool("select"); return true;');
});

test('typing in the file\'s own text box shows it over the page\'s colour; kept words move it from the canvas to the overlay', async () => {
  const key = await app.value('return [...__layer.set.records.values()].find((r) => r.ref && r.kind === "textbox").key;');
  await app.value('__layer.setTool("annotation"); __layer.editText(arguments[0], false); return true;', key);
  await app.until(`return !!(() => { ${focused} })();`, { what: 'the file\'s box takes the focus' });
  const field = await app.value(`const f = document.activeElement; return { value: f.value, background: f.style.backgroundColor };`);
  assert.equal(field.value, 'Old words');
  // The canvas still paints the old words; the field covers them with the wash it samples.
  const colour = /^rgb\((\d+), (\d+), (\d+)\)$/.exec(field.background);
  assert.ok(colour, field.background);
  near(colour.slice(1).map(Number), [255, 153, 51], 12, 'the wash under the box');
  assert.equal(await app.value('return __doc.pdf.annotationStorage.modifiedIds.hash;'), '', 'not changed yet');
  xdo('type', '--delay', '30', ' and more');
  await app.until(`const f = (() => { ${focused} })(); return !!f && f.value === 'Old words and more';`, { what: 'the words reach the box' });
  xdo('key', 'ctrl+Return');
  await app.until('return __layer.editing === null;', { what: 'Ctrl+Enter ends the typing' });
  const r = await app.value('const r = __layer.set.records.get(arguments[0]); return { text: r.text, changed: !!r.changedFromFile, hash: __doc.pdf.annotationStorage.modifiedIds.hash, ref: r.ref };', key);
  assert.deepEqual([r.text, r.changed, r.hash], ['Old words and more', true, 'tomel:' + r.ref]);
  assert.equal(await app.value(`return document.querySelector('g.kind-textbox[data-key="${key}"] .tomel-textbox').textContent;`), 'Old words and more');
  assert.deepEqual(await app.value(RENDERER_SHOWS, r.ref), [false, false, false], 'the renderer\'s box and its popup of the old words are gone');
  await app.value('__layer.undo(); __layer.setTool("select"); return true;');
  assert.equal(await app.value('return __doc.pdf.annotationStorage.modifiedIds.hash;'), '');
});

// Xvfb has no pen or touch screen, and WebKitGTK 2.50 on GTK 3 reports a
// pen as a mouse and sends no touch pointer events at all: the engine's own
// PointerEvent objects carry the pointer types here.
test('synthetic pen and touch pointers: a stylus inks with the select tool as one step, a finger draws only when allowed', async () => {
  const strokes = 'return [...__layer.set.records.values()].filter((r) => r.kind === "pen").length;';
  const stroke = (type) => app.value(`const [type, pts] = arguments;
    const view = __doc.viewer.getPageView(0); const target = view.div.querySelector('.textLayer') || view.div;
    const at = (x, y) => { const b = view.div.getBoundingClientRect(); const [vx, vy] = __layer.toView(1, x, y);
      return { clientX: b.left + view.div.clientLeft + vx, clientY: b.top + view.div.clientTop + vy }; };
    const send = (name, p) => target.dispatchEvent(new PointerEvent(name, { bubbles: true, cancelable: true, pointerId: 7,
      pointerType: type, isPrimary: true, button: name === 'pointermove' ? -1 : 0, buttons: name === 'pointerup' ? 0 : 1, ...at(...p) }));
    send('pointerdown', pts[0]); for (const p of pts.slice(1)) send('pointermove', p); send('pointerup', pts[pts.length - 1]);
    return true;`, type, [[460, 300], [480, 310], [500, 300]]);
  await app.value('__layer.select(null); __layer.setTool("select"); __layer.stylusInks = true; return true;');
  const before = await app.value(strokes);
  await stroke('pen');
  assert.deepEqual(await app.value(`return [${strokes.slice(7, -1)}, __layer.tool, __layer.set.top().label];`), [before + 1, 'select', 'Add ink']);
  await stroke('mouse');
  assert.equal(await app.value(strokes), before + 1, 'a mouse with the select tool draws nothing');
  await app.value('__layer.setTool("pen"); return true;');
  await stroke('touch');
  assert.equal(await app.value(strokes), before + 1, 'a finger scrolls');
  await app.value('__layer.fingerDraws = true; __layer.setTool("pen"); return true;');
  assert.equal(await app.value('return document.querySelector(\'svg.tomel-annots[data-page="1"]\').style.touchAction;'), 'none',
    'the page does not pan under a drawing finger');
  await stroke('touch');
  assert.equal(await app.value(strokes), before + 2);
  await app.value('__layer.undo(); __layer.undo(); __layer.fingerDraws = false; __layer.stylusInks = false; __layer.setTool("select"); return true;');
});
