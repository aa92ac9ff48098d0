// Text markup from real selections, and what a save writes: highlights fit
// the printed lines of the page's own glyph boxes, one record per page, and
// after one mark of every kind is drawn by the real pointer and saved
// through save_pdf, other readers draw the marks where the screen showed them.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { makePdf } = require('../../tools/make_test_pdfs');
const { xdo, pause, pointer, near: nearBy } = require('./page-pointer');

let app;
let dir;
let file;
let screen, gesture;
const near = (got, want, tol, what) => nearBy(assert, got, want, tol, what);

const LINES = [
  { x: 72, y: 700, size: 14, str: 'Highlight these printed words' },
  { x: 72, y: 680, size: 14, str: 'and the line under them too' },
  { x: 72, y: 620, size: 14, str: 'Underline these printed words' },
  { x: 72, y: 580, size: 14, str: 'Strike these printed words' },
  { x: 72, y: 60, size: 14, str: 'Last line of the first page' },
];

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-markup-'));
  file = path.join(dir, 'markup.pdf');
  fs.writeFileSync(file, makePdf({ pages: [{ text: LINES }, { text: [{ x: 72, y: 740, size: 14, str: 'First line of the second page' }] }] }));
  app = await launch({ args: [file] });
  await app.web.manage().window().setRect({ x: 0, y: 0, width: 1400, height: 1060 });
  await app.until('return TomelDocuments.list.some((d) => d.name === "markup.pdf" && !!d.pdf && d.pageCount === 2);',
    { what: 'the PDF opens' });
  // At 75 % a CSS pixel is one PDF point.
  await app.value(`const doc = TomelDocuments.list.find((d) => d.name === 'markup.pdf');
    doc.setZoom(0.75);
    window.__doc = doc;
    return true;`);
  // The window's annotation tools give the document its layer.
  await app.until(`const doc = TomelDocuments.list.find((d) => d.name === 'markup.pdf');
    if (!(doc.annotations instanceof TomelAnnotationLayer)) return false;
    window.__layer = doc.annotations;
    return true;`, { what: 'the annotation tools give the PDF its layer' });
  ({ screen, gesture } = pointer(app));
  await app.until(`const v = __doc.viewer.getPageView(0);
    return Math.abs(v.viewport.scale - 1) < 1e-6 && v.renderingState === 3 && !!v.div.querySelector('.textLayer span');`,
    { what: 'page 1 drawn at 75 % with its text' });
  await app.value('__doc.scroller.scrollTop = 0; return true;');
  await app.frames(2);
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The page's glyph boxes of one line of text, as pdf.js reads them from the file.
const glyphLine = (n, str) => app.value(`const page = await __doc.pdf.getPage(arguments[0]);
  const { items, styles } = await page.getTextContent();
  const it = items.find((i) => i.str === arguments[1]);
  const style = styles[it.fontName];
  return { x1: it.transform[4], x2: it.transform[4] + it.width, base: it.transform[5], size: it.transform[3],
    ascent: style.ascent, descent: style.descent };`, n, str);

const records = (kind) => app.value(`return [...__layer.set.records.values()].filter((r) => r.kind === arguments[0]);`, kind);

test('a selection over two lines makes one highlight whose two quads stay inside their printed lines', async () => {
  await app.value('__layer.setTool("highlight"); __layer.keepTool = false; return true;');
  await gesture([73, 704], [120, 694], [150, 684]);
  await app.until('return [...__layer.set.records.values()].some((r) => r.kind === "highlight");', { what: 'the highlight is made' });
  const [mark, ...more] = await records('highlight');
  assert.equal(more.length, 0);
  assert.equal(mark.quads.length, 2, JSON.stringify(mark.quads));
  assert.match(mark.quote, /^Highlight these printed words and the line/);
  assert.deepEqual(await app.value('return [__layer.tool, __layer.selected, __layer.set.top().label, String(getSelection())];'),
    ['annotation', mark.key, 'Add highlight', '']);
  const lines = [await glyphLine(1, LINES[0].str), await glyphLine(1, LINES[1].str)];
  mark.quads.forEach((q, i) => {
    const g = lines[i];
    const [left, top, right, bottom] = [Math.min(q[0], q[4]), Math.max(q[1], q[3]), Math.max(q[2], q[6]), Math.min(q[5], q[7])];
    // The printed line's glyphs, from the font's ascent and descent: the quad
    // covers them and is no taller than the printed font (the browser's own
    // boxes are as tall as the text layer's stand-in font).
    assert.ok(bottom <= g.base + g.descent * g.size + 0.5 && top >= g.base + g.ascent * g.size - 0.5,
      `quad ${i} ${bottom}..${top} does not cover the glyphs at ${g.base} (${g.descent}, ${g.ascent})`);
    assert.ok(top - bottom <= g.size + 0.25, `quad ${i} is ${top - bottom} points high for a ${g.size}-point line`);
    // ... and clear of the neighbouring line's.
    const other = lines[1 - i];
    if (i === 0) assert.ok(bottom > other.base + 0.75 * other.size, `quad 0 reaches the line below: ${bottom}`);
    else assert.ok(top < other.base - 0.2 * other.size, `quad 1 reaches the line above: ${top}`);
    if (i === 0) near([right], [g.x2], 2, 'the first line to its end');
    near([left], [i === 0 ? 73 : g.x1], 2.5, `quad ${i} left`);
  });
  assert.ok(mark.quads[1][2] < lines[1].x2 - 20, 'the second line only as far as the pointer went');
  await app.value('__layer.undo(); return true;');
});

test('a selection across two pages makes one highlight on each, without a quote', async () => {
  await app.value(`__layer.setTool('select');
    const s = __doc.scroller; const p2 = __doc.viewer.getPageView(1).div;
    s.scrollTop = p2.offsetTop - s.clientHeight / 2; return true;`);
  await app.until(`return [0, 1].every((i) => { const v = __doc.viewer.getPageView(i);
    return v.renderingState === 3 && !!v.div.querySelector('.textLayer span'); });`, { what: 'both pages drawn with their text' });
  const made = await app.value(`const spans = (i) => [...__doc.viewer.getPageView(i).div.querySelectorAll('.textLayer span')]
      .filter((s) => s.firstChild && s.firstChild.nodeType === 3 && s.textContent.trim());
    const from = spans(0).find((s) => s.textContent === 'Last line of the first page');
    const to = spans(1).find((s) => s.textContent === 'First line of the second page');
    const range = document.createRange();
    range.setStart(from.firstChild, 5); range.setEnd(to.firstChild, 10);
    getSelection().removeAllRanges(); getSelection().addRange(range);
    return __layer.markupFromSelection('highlight');`);
  assert.equal(made, true);
  const marks = await records('highlight');
  assert.deepEqual(marks.map((m) => [m.page, m.quads.length, m.quote]), [[1, 1, ''], [2, 1, '']]);
  assert.equal(await app.value('return __layer.set.top().changes.length;'), 2, 'one step');
  const [last, first] = [await glyphLine(1, LINES[4].str), await glyphLine(2, 'First line of the second page')];
  near([marks[0].quads[0][2]], [last.x2], 2, 'page 1 to the end of its line');
  near([marks[1].quads[0][0]], [first.x1], 2, 'page 2 from the start of its line');
  await app.value('__layer.undo(); __doc.scroller.scrollTop = 0; return true;');
  await app.frames(2);
});

test('on a page turned a quarter, a highlight still fits its printed line', async () => {
  await app.value('__layer.setTool("select"); __doc.rotate(90); __doc.scroller.scrollTop = 0; return true;');
  await app.until(`const v = __doc.viewer.getPageView(0);
    return v.viewport.rotation === 90 && v.renderingState === 3 && !!v.div.querySelector('.textLayer[data-main-rotation="90"] span');`,
  { what: 'page 1 drawn turned with its text' });
  const made = await app.value(`const span = [...__doc.viewer.getPageView(0).div.querySelectorAll('.textLayer span')]
      .find((s) => s.textContent === arguments[0]);
    const range = document.createRange();
    range.setStart(span.firstChild, 0); range.setEnd(span.firstChild, 9);
    getSelection().removeAllRanges(); getSelection().addRange(range);
    return __layer.markupFromSelection('highlight');`, LINES[0].str);
  assert.equal(made, true);
  const [mark] = await records('highlight');
  assert.equal(mark.quads.length, 1);
  assert.equal(mark.quote, 'Highlight');
  const g = await glyphLine(1, LINES[0].str);
  const q = mark.quads[0];
  const [left, top, right, bottom] = [q[0], q[1], q[2], q[5]];
  assert.ok(bottom <= g.base + g.descent * g.size + 0.5 && top >= g.base + g.ascent * g.size - 0.5, `${bottom}..${top} at ${g.base}`);
  assert.ok(top - bottom <= g.size + 0.25, `${top - bottom} points high`);
  near([left], [g.x1], 1.5, 'from the start of the line');
  assert.ok(right > g.x1 + 40 && right < g.x2 - 60, `only the first word: ${right}`);
  await app.value('__layer.undo(); __layer.setTool("select"); __doc.rotate(-90); return true;');
  await app.until(`const v = __doc.viewer.getPageView(0); return v.viewport.rotation === 0 && v.renderingState === 3;`,
    { what: 'page 1 drawn upright again' });
  await app.value('__doc.scroller.scrollTop = 0; return true;');
  await app.frames(2);
});

// The RGB pixels of a PNG.
function pixels(png) {
  const [w, h] = execFileSync('identify', ['-format', '%w %h', png], { encoding: 'utf8' }).trim().split(' ').map(Number);
  return { w, h, data: execFileSync('convert', [png, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 }) };
}

// The box of pixels in a region [x1, y1, x2, y2] that the marks changed: the
// page's own text is drawn by each reader its own way, so only the
// difference from the same reader's page without the marks counts.
function inked(img, plain, [x1, y1, x2, y2]) {
  let box = null;
  for (let y = Math.max(0, y1); y < Math.min(img.h, y2); y++) {
    for (let x = Math.max(0, x1); x < Math.min(img.w, x2); x++) {
      const i = (y * img.w + x) * 3;
      const d = Math.abs(img.data[i] - plain.data[i]) + Math.abs(img.data[i + 1] - plain.data[i + 1]) + Math.abs(img.data[i + 2] - plain.data[i + 2]);
      if (d < 45) continue;
      box = box ? [Math.min(box[0], x), Math.min(box[1], y), Math.max(box[2], x), Math.max(box[3], y)] : [x, y, x, y];
    }
  }
  return box;
}

// The screen as it is, with the pointer out of the way.
async function grab(name) {
  xdo('mousemove', 5, 1075);
  await pause();
  await app.frames(3);
  const shot = path.join(dir, name);
  execFileSync('import', ['-window', 'root', '-display', process.env.DISPLAY, shot]);
  return pixels(shot);
}

test('one mark of every kind, drawn by the pointer and saved through save_pdf, is drawn by MuPDF where the screen showed it', async () => {
  await app.value('__layer.keepTool = false; __layer.setTool("select"); getSelection().removeAllRanges(); return true;');
  const screenPlain = await grab('plain.png');
  const plainPng = path.join(dir, 'plain-mupdf.png');
  execFileSync('mutool', ['draw', '-q', '-r', '72', '-o', plainPng, file, '1']);
  const mupdfPlain = pixels(plainPng);
  const tool = (t) => app.value('__layer.setTool(arguments[0]); return true;', t);
  for (const [kind, y] of [['highlight', 704], ['underline', 624], ['strike', 584]]) {
    await tool(kind);
    await gesture([73, y], [120, y], [180, y]);
    await app.until('return [...__layer.set.records.values()].some((r) => r.kind === arguments[0]);', { what: kind }, kind);
  }
  await tool('pen');
  await gesture([100, 520], [125, 535], [150, 540], [175, 535], [200, 520]);
  await tool('line');
  await gesture([300, 540], [380, 540], [450, 540]);
  await tool('arrow');
  await gesture([300, 500], [380, 485], [450, 470]);
  await tool('rectangle');
  await gesture([100, 460], [150, 420], [200, 380]);
  await tool('ellipse');
  await gesture([250, 460], [300, 420], [380, 380]);
  await tool('note');
  await gesture([450, 440]);
  await app.value('__layer.select(null); return true;');
  await tool('textbox');
  await gesture([100, 340], [180, 320], [260, 300]);
  await app.until('return !!document.activeElement && document.activeElement.classList.contains("tomel-textbox-edit");', { what: 'the box is open' });
  xdo('type', '--delay', '30', 'Boxed words');
  await app.until('return document.activeElement.value === "Boxed words";', { what: 'the words reach the box' });
  xdo('key', 'ctrl+Return');
  await app.until('return __layer.editing === null;', { what: 'the words are kept' });
  await app.value(`const r = TomelAnnotations.create('signature', 1, { rect: [0, 0, 100, 40], alt: 'Signed by Tester',
      sig: { bbox: [0, 0, 100, 40], images: [],
        content: 'q 0.09 0.14 0.28 RG 3 w 1 J 10 10 m 90 30 l S Q',
        svg: '<path d="M10 30 L90 10" stroke="rgb(24,36,72)" stroke-width="3" stroke-linecap="round" fill="none"/>' } }, 'Tester');
    __layer.startPlacing(r); return true;`);
  await gesture([480, 320]);
  await app.value('__layer.finishPlacing(); __layer.select(null); __layer.setTool("select"); getSelection().removeAllRanges(); return true;');
  const kinds = await app.value('return [...__layer.set.records.values()].map((r) => r.kind).sort();');
  assert.deepEqual(kinds, ['arrow', 'ellipse', 'highlight', 'line', 'note', 'pen', 'rectangle', 'signature', 'strike', 'textbox', 'underline']);
  const marks = await app.value('return [...__layer.set.records.values()].map((r) => ({ key: r.key, kind: r.kind, bounds: TomelAnnotations.boundsOf(r) }));');

  // The screen: one CSS pixel a point, the page's top left where PDF (0, 792) is.
  const [ox, oy] = await screen(0, 792);
  const [ex, ey] = await screen(612, 0);
  assert.deepEqual([ex - ox, ey - oy], [612, 792], 'one screen pixel a point');
  const screenImg = await grab('screen.png');

  // Save: the records go to the renderer's storage, its bytes through the native save.
  const saved = await app.task(`__layer.toStorage(); step();
    const bytes = await __doc.pdf.saveDocument(); step();
    return await zirnShell.invoke('save_pdf', bytes, { headers: { 'tomel-id': __doc.id } });`, { what: 'the save' });
  assert.equal(typeof saved, 'object');
  execFileSync('qpdf', ['--check', file]);
  const drawn = path.join(dir, 'mupdf.png');
  execFileSync('mutool', ['draw', '-q', '-r', '72', '-o', drawn, file, '1']);

  const mupdfImg = pixels(drawn);
  assert.deepEqual([mupdfImg.w, mupdfImg.h], [612, 792]);
  for (const m of marks) {
    const [x1, y1, x2, y2] = m.bounds;
    const around = [Math.floor(x1) - 6, Math.floor(792 - y2) - 6, Math.ceil(x2) + 7, Math.ceil(792 - y1) + 7];
    const theirs = inked(mupdfImg, mupdfPlain, around);
    const ours = inked(screenImg, screenPlain, [around[0] + ox, around[1] + oy, around[2] + ox, around[3] + oy]);
    assert.ok(theirs, `${m.kind}: MuPDF draws it`);
    assert.ok(ours, `${m.kind}: the screen shows it`);
    near(theirs, [ours[0] - ox, ours[1] - oy, ours[2] - ox, ours[3] - oy], 3, `${m.kind} where the screen showed it`);
  }
});
