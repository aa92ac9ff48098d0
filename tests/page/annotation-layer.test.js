// The PDF annotation layer's logic without a window: which file annotations the
// canvas leaves out, what a drag makes, which record a point finds, and the
// storage entries handed over for saving. With no page views, client points
// pass through as PDF points at scale 1.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { load } = require('./load');

const plain = (v) => JSON.parse(JSON.stringify(v));

// A renderer document whose page 1 holds `annots` (renderer annotation data).
function fakePdf(annots, { fail = 0 } = {}) {
  const storage = new Map();
  let calls = 0;
  const annotationStorage = {
    get modifiedIds() { return { ids: new Set(), hash: 'prototype' }; },
    setValue: (k, v) => storage.set(k, v),
    remove: (k) => storage.delete(k),
    get serializable() { return storage.size ? { map: new Map(storage) } : { map: null }; },
  };
  return {
    storage, annotationStorage,
    get calls() { return calls; },
    getPage: async () => ({
      getAnnotations: async () => {
        calls += 1;
        if (calls <= fail) throw new Error('unreadable');
        return annots;
      },
    }),
  };
}

const SQUARE = { id: '12R', subtype: 'Square', annotationType: 5, rect: [100, 100, 200, 150], color: [255, 0, 0], borderStyle: { width: 2 } };
const NOTE = { id: '14R', subtype: 'Text', annotationType: 1, rect: [300, 300, 322, 322], color: [255, 200, 0], contents: 'hi' };

function make(annots = [SQUARE, NOTE], options) {
  const context = vm.createContext({ console, setTimeout });
  load('annotations.js', 'TomelAnnotations', context);
  const Layer = load('annotation-layer.js', 'TomelAnnotationLayer', context);
  const pdf = fakePdf(annots, options);
  let refreshes = 0;
  const doc = {
    pdf, pageCount: 1, scroller: null, eventBus: null,
    viewer: { getPageView: () => null, refresh: () => { refreshes += 1; } },
    setTool() {},
  };
  const seen = [];
  const layer = new Layer(doc, { author: () => 'Ann', onChange: (_, what) => seen.push(what) });
  return { layer, pdf, seen, A: context.TomelAnnotations, refreshes: () => refreshes };
}

test('the canvas leaves out changed and deleted file annotations, and every read one while hidden', async () => {
  const { layer, pdf, refreshes } = make();
  const ids = () => { const m = pdf.annotationStorage.modifiedIds; return [[...m.ids], m.hash]; };
  // The storage's own getter is replaced by one of the layer's.
  assert.deepEqual(ids(), [[], '']);
  await layer.loadPage(1);
  assert.deepEqual(ids(), [[], '']);

  layer.update('f14R', { contents: 'changed' });
  assert.deepEqual(ids(), [['14R'], 'tomel:14R']);
  const changed = layer.set.records.get('f14R');
  assert.equal(changed.changedFromFile, true);
  assert.equal(changed.contentsChanged, true);
  assert.ok(refreshes() >= 1, 'the canvas is drawn again');

  layer.remove('f12R');
  assert.deepEqual(ids(), [['12R', '14R'], 'tomel:12R,14R']);
  layer.undo();
  layer.undo();
  assert.deepEqual(ids(), [[], '']);
  assert.equal(layer.set.drawnOn(1).length, 0, 'the overlay draws none of the file annotations again');

  layer.setVisible(false);
  assert.deepEqual(ids(), [['12R', '14R'], 'tomel:12R,14R']);
  layer.setVisible(true);
  assert.deepEqual(ids(), [[], '']);
});

test('a page that could not be read is read again at the next call, and only once after that', async () => {
  const { layer, pdf, seen } = make([SQUARE], { fail: 1 });
  await layer.loadPage(1);
  assert.equal(layer.loadedPages.has(1), false);
  assert.equal(layer.set.records.size, 0);
  await layer.loadPage(1);
  await layer.loadPage(1);
  assert.equal(pdf.calls, 2);
  assert.deepEqual([...layer.set.records.keys()], ['f12R']);
  assert.deepEqual(seen, ['loaded']);
});

test('a second caller while a page is being read waits for the file records, and the page is read once', async () => {
  const { layer, pdf } = make([SQUARE]);
  const first = layer.loadPage(1);
  // As a restore would: ask again before the first read has answered.
  await layer.loadAll();
  assert.deepEqual([...layer.set.records.keys()], ['f12R'], 'the file record is in when the second call answers');
  await first;
  assert.equal(pdf.calls, 1);
});

test('drags: corners ordered, Shift squares a box and snaps a line to 45°', () => {
  const { layer } = make();
  const cases = [
    ['rectangle', [10, 10], [40, 0], false, { rect: [10, 0, 40, 10] }],
    ['rectangle', [10, 10], [40, 0], true, { rect: [10, -20, 40, 10] }],
    ['ellipse', [10, 10], [10, 25], true, { rect: [10, 10, 25, 25] }],
    ['line', [0, 0], [100, 10], true, { line: [0, 0, 100.4988, 0] }],
    ['arrow', [0, 0], [50, 60], true, { line: [0, 0, 55.2268, 55.2268] }],
    ['line', [0, 0], [-3, 80], true, { line: [0, 0, 0, 80.0562] }],
    ['line', [0, 0], [100, 10], false, { line: [0, 0, 100, 10] }],
  ];
  for (const [tool, a, b, shift, want] of cases) {
    const r = layer.dragRecord(tool, 1, a, b, shift);
    const [field, value] = Object.entries(want)[0];
    const got = plain(r[field]).map((v) => Math.round(v * 10000) / 10000);
    assert.deepEqual(got, value, `${tool} ${a} → ${b} shift=${shift}`);
    assert.equal(r.kind, tool);
    assert.equal(r.author, 'Ann');
  }
  assert.equal(layer.dragRecord('textbox', 1, [0, 0], [10, 10], false).text, '');
});

test('hit: the topmost record within 4 points; a changed record keeps its place, one brought back by Undo is new', async () => {
  const { layer, A } = make([SQUARE]);
  await layer.loadPage(1);
  const over = A.create('rectangle', 1, { rect: [150, 120, 250, 170] }, 'Ann');
  layer.add(over);
  assert.equal(layer.tool, 'annotation');
  assert.equal(layer.selected, over.key);
  assert.equal(layer.hit(1, 160, 130).key, over.key, 'the newer of two overlapping');
  assert.equal(layer.hit(1, 120, 130).key, 'f12R');
  assert.equal(layer.hit(1, 96.5, 130).key, 'f12R', 'within 4 points of the edge');
  assert.equal(layer.hit(1, 95.5, 130), null);

  // Changing the file's square does not lift it above the newer one.
  layer.update('f12R', { color: [0, 0, 255] });
  assert.equal(layer.hit(1, 160, 130).key, over.key);
  // Deleted and brought back, it counts as new.
  layer.remove('f12R');
  assert.equal(layer.hit(1, 120, 130), null);
  layer.undo();
  assert.equal(layer.hit(1, 160, 130).key, 'f12R');

  const pen = A.create('pen', 1, { paths: [[0, 0, 100, 0]], thickness: 2 }, 'Ann');
  const line = A.create('line', 1, { line: [0, 50, 100, 50], thickness: 2 }, 'Ann');
  layer.add(pen);
  layer.add(line);
  assert.equal(layer.hit(1, 50, 4.9).key, pen.key, 'half the thickness plus the tolerance');
  assert.equal(layer.hit(1, 50, 5.1), null);
  assert.equal(layer.hit(1, 50, 55.1), null, 'a line is hit along its segment, not its bounds');
  assert.equal(layer.hit(1, 50, 54.9).key, line.key);
});

test('undo and redo step through the set; a removed selection is dropped', () => {
  const { layer, A, seen } = make([]);
  const r = A.create('ellipse', 1, { rect: [0, 0, 50, 50] }, 'Ann');
  layer.add(r);
  layer.update(r.key, { rect: [10, 10, 60, 60] }, 'Move annotation');
  assert.deepEqual(plain(layer.set.records.get(r.key).rect), [10, 10, 60, 60]);
  layer.undo();
  assert.deepEqual(plain(layer.set.records.get(r.key).rect), [0, 0, 50, 50]);
  layer.undo();
  assert.equal(layer.set.records.size, 0);
  assert.equal(layer.selected, null);
  layer.redo();
  assert.equal(layer.set.records.size, 1);
  assert.ok(seen.includes('edit'));
});

test('toStorage replaces what an earlier save stored, and leaves other entries alone', async () => {
  const { layer, pdf, A } = make([SQUARE]);
  await layer.loadPage(1);
  pdf.storage.set('someone-else', { x: 1 });
  layer.add(A.create('note', 1, { rect: [0, 0, 22, 22] }, 'Ann'));
  layer.add(A.create('line', 1, { line: [0, 0, 9, 9] }, 'Ann'));
  layer.toStorage();
  assert.deepEqual([...pdf.storage.keys()].sort(), ['pdfjs_internal_editor_tomel0', 'pdfjs_internal_editor_tomel1', 'someone-else']);
  layer.undo();
  layer.remove('f12R');
  layer.toStorage();
  const entries = [...pdf.storage.entries()].filter(([k]) => k.startsWith('pdfjs_internal_editor_tomel'));
  assert.equal(entries.length, 2);
  assert.deepEqual(entries.map(([, e]) => e.deleted ? 'deleted ' + e.id : e.annotationType).sort(), [1001, 'deleted 12R'].sort());
  assert.ok(pdf.storage.has('someone-else'));
});

// Pointer input without a window: a scroller that hands its listeners to the
// test and one page box that covers every point, so client points are PDF
// points. Events are plain objects with the times a test gives them.
function withPointer(annots = []) {
  const handlers = {};
  const keys = {};
  const page = { dataset: { pageNumber: '1' }, getBoundingClientRect: () => ({ left: -1e6, top: -1e6, right: 1e6, bottom: 1e6 }), querySelector: () => null };
  const scroller = {
    dataset: {}, classList: { toggle() {} },
    addEventListener: (type, fn) => { handlers[type] = fn; }, removeEventListener() {},
    querySelectorAll: () => [page], setPointerCapture() {}, contains: () => true,
    ownerDocument: { addEventListener: (type, fn) => { keys[type] = fn; }, removeEventListener() {} },
  };
  const context = vm.createContext({ console, setTimeout });
  load('annotations.js', 'TomelAnnotations', context);
  const Layer = load('annotation-layer.js', 'TomelAnnotationLayer', context);
  const pdf = fakePdf(annots);
  const doc = { pdf, pageCount: 1, scroller, eventBus: null, viewer: { getPageView: () => null, refresh() {} }, setTool() {} };
  const seen = [];
  const layer = new Layer(doc, { author: () => 'Ann', onChange: (_, what) => seen.push(what) });
  const send = (type, x, y, more = {}) => handlers[type]({
    type, button: 0, pointerType: 'mouse', pointerId: 1, clientX: x, clientY: y, timeStamp: 0, target: null,
    shiftKey: false, preventDefault() {}, ...more,
  });
  const press = (x, y, more) => { send('pointerdown', x, y, more); send('pointerup', x, y, more); };
  const drag = (from, to, more) => { send('pointerdown', ...from, more); send('pointermove', ...to, more); send('pointerup', ...to, more); };
  const key = (name) => { if (keys.keydown) keys.keydown({ type: 'keydown', key: name }); };
  return { layer, A: context.TomelAnnotations, Layer, send, press, drag, seen, handlers, key };
}

test('a second press on a text box within 500 ms and 6 px opens it for typing; later or farther it only selects', () => {
  const cases = [
    [400, [3, 0], true],
    [600, [3, 0], false],
    [499, [0, 5.9], true],
    [500, [0, 0], false],
    [100, [6, 0], false],
  ];
  for (const [gap, [dx, dy], edits] of cases) {
    const { layer, A, press } = withPointer();
    const box = A.create('textbox', 1, { rect: [100, 100, 260, 140], text: 'words' }, 'Ann');
    layer.add(box);
    layer.select(null);
    press(150, 120, { timeStamp: 1000 });
    assert.equal(layer.editing, null, 'one press does not edit');
    assert.equal(layer.selected, box.key);
    press(150 + dx, 120 + dy, { timeStamp: 1000 + gap });
    assert.equal(!!layer.editing, edits, `${gap} ms, ${dx},${dy} px`);
    assert.equal(layer.selected, box.key);
    if (edits) assert.deepEqual(plain(layer.editing), { key: box.key, page: 1, text: 'words', isNew: false, start: 5, end: 5, before: 'words', step: null });
  }
  // Two quick presses on two different records do not edit either.
  const { layer, A, press } = withPointer();
  const a = A.create('textbox', 1, { rect: [0, 0, 40, 50], text: 'a' }, 'Ann');
  const b = A.create('textbox', 1, { rect: [51, 0, 100, 50], text: 'b' }, 'Ann');
  layer.add(a);
  layer.add(b);
  press(42, 25, { timeStamp: 0 });
  assert.equal(layer.selected, a.key);
  press(47.5, 25, { timeStamp: 100 });
  assert.equal(layer.selected, b.key);
  assert.equal(layer.editing, null);
});

test('a text-box drag of 3 points makes a 160 × 40 box open for typing, and left empty it vanishes with its step', () => {
  const { layer, drag, A } = withPointer();
  layer.setTool('textbox');
  drag([100, 500], [103, 497]);
  const [box] = [...layer.set.records.values()];
  assert.deepEqual(plain(box.rect), [100, 460, 260, 500]);
  assert.equal(layer.editing.key, box.key);
  assert.equal(layer.editing.isNew, true);
  assert.equal(layer.set.past.length, 1);
  layer.finishEdit(false);
  assert.equal(layer.set.records.size, 0, 'the empty box is gone');
  assert.equal(layer.set.canUndo(), false);
  assert.equal(layer.set.canRedo(), false, 'and Redo cannot bring it back');

  // Words kept make one more step; Undo then takes them away, not the box.
  layer.setTool('textbox');
  drag([100, 500], [300, 400]);
  const made = [...layer.set.records.values()][0];
  assert.deepEqual(plain(made.rect), [100, 400, 300, 500]);
  layer.editing.text = 'hello';
  layer.finishEdit(true);
  assert.equal(layer.set.records.get(made.key).text, 'hello');
  assert.deepEqual(plain(layer.set.past.map((s) => s.label)), ['Add text box', 'Edit text']);
  layer.undo();
  assert.equal(layer.set.records.get(made.key).text, '');

  // Escape on a box that had words brings them back and records nothing.
  layer.editText(made.key, false);
  layer.editing.text = 'other';
  layer.finishEdit(false);
  assert.equal(layer.set.records.get(made.key).text, '');
  assert.equal(layer.set.past.length, 1);
  assert.equal(A.boundsOf(made).length, 4);
});

test('taking the words typed so far (a draft, a save) leaves the box open; the edit stays one step and Escape undoes all of it', () => {
  const { layer, drag } = withPointer();
  layer.setTool('textbox');
  drag([100, 500], [300, 400]);
  const key = layer.editing.key;
  const type = (text) => Object.assign(layer.editing, { text, start: text.length, end: text.length });
  type('The quick');
  layer.commitEdit();
  assert.equal(layer.editing && layer.editing.key, key, 'still typing after the words were taken');
  assert.deepEqual([layer.editing.start, layer.editing.end], [9, 9], 'the caret stays where it was');
  assert.equal(layer.set.records.get(key).text, 'The quick');
  assert.equal(layer.set.isModified(), true);
  type('The quick brown');
  layer.commitEdit();
  layer.commitEdit();
  assert.equal(layer.set.records.get(key).text, 'The quick brown');
  assert.deepEqual(plain(layer.set.past.map((st) => st.label)), ['Add text box', 'Edit text']);
  type('The quick brown fox');
  layer.finishEdit(true);
  assert.equal(layer.editing, null);
  assert.equal(layer.set.records.get(key).text, 'The quick brown fox');
  assert.deepEqual(plain(layer.set.past.map((st) => st.label)), ['Add text box', 'Edit text'], 'one step for the whole edit');

  // Escape after a draft took some words puts back what the box held before.
  layer.editText(key, false);
  type('The quick brown fox jumps');
  layer.commitEdit();
  assert.equal(layer.set.records.get(key).text, 'The quick brown fox jumps');
  layer.finishEdit(false);
  assert.equal(layer.set.records.get(key).text, 'The quick brown fox');
  assert.deepEqual(plain(layer.set.past.map((st) => st.label)), ['Add text box', 'Edit text']);
  assert.equal(layer.set.canRedo(), false);

  // Once a save has claimed the words, later ones are a step of their own.
  layer.editText(key, false);
  type('Saved words');
  layer.commitEdit();
  layer.set.markSaved();
  type('Saved words and more');
  layer.commitEdit();
  assert.equal(layer.set.isModified(), true, 'words typed after the save are unsaved');
  layer.finishEdit(false);
  assert.equal(layer.set.records.get(key).text, 'The quick brown fox');
  assert.equal(layer.set.isModified(), true);
});

test('a small rectangle or ellipse drag, and a pen press alone, make nothing', () => {
  for (const tool of ['rectangle', 'ellipse', 'pen']) {
    const { layer, drag, press } = withPointer();
    layer.setTool(tool);
    if (tool === 'pen') press(50, 50); else drag([50, 50], [53, 53]);
    assert.equal(layer.set.records.size, 0, tool);
    assert.equal(layer.draft, null, tool);
  }
  const { layer, send } = withPointer();
  layer.setTool('pen');
  send('pointerdown', 0, 0);
  send('pointermove', 0.5, 0);
  send('pointermove', 0.8, 0);
  send('pointerup', 0.8, 0);
  assert.deepEqual(plain([...layer.set.records.values()][0].paths), [[0, 0, 0.8, 0]], 'points closer than 0.75 are skipped');
});

test('Escape, a tool switch or the draft dropped by the Annotate keys call the gesture off: nothing is made or moved', () => {
  const makeBox = (A) => A.create('rectangle', 1, { rect: [100, 100, 200, 150] }, 'Ann');
  const stroke = (A) => A.create('pen', 1, { paths: [[0, 300, 100, 300]] }, 'Ann');
  // [what, tool, what there is first, the gesture: steps of [event, x, y] or a call-off]
  const escape = ({ key }) => key('Escape');
  const dropDraft = ({ layer }) => { layer.draft = null; };
  const cases = [
    ['a text-box drag, Escape, release', 'textbox', null, [['pointerdown', 100, 500], ['pointermove', 200, 450], escape, ['pointerup', 200, 450]]],
    ['a text-box drag, Escape, more moves, release', 'textbox', null, [['pointerdown', 100, 500], ['pointermove', 200, 450], escape, ['pointermove', 250, 400], ['pointerup', 250, 400]]],
    ['a text-box press, Escape, release', 'textbox', null, [['pointerdown', 100, 500], escape, ['pointerup', 100, 500]]],
    ['a text-box drag whose draft the Annotate keys dropped', 'textbox', null, [['pointerdown', 100, 500], ['pointermove', 200, 450], dropDraft, ['pointermove', 250, 400], ['pointerup', 250, 400]]],
    ['a rectangle drag, Escape, more moves', 'rectangle', null, [['pointerdown', 10, 10], ['pointermove', 60, 60], escape, ['pointermove', 90, 90], ['pointerup', 90, 90]]],
    ['a rectangle drag and a switch to the ellipse', 'rectangle', null, [['pointerdown', 10, 10], ['pointermove', 60, 60], ({ layer }) => layer.setTool('ellipse'), ['pointermove', 90, 90], ['pointerup', 90, 90]]],
    ['a pen stroke, Escape, more moves', 'pen', null, [['pointerdown', 10, 10], ['pointermove', 30, 30], escape, ['pointermove', 50, 30], ['pointerup', 50, 30]]],
    ['a pen stroke whose draft was dropped', 'pen', null, [['pointerdown', 10, 10], ['pointermove', 30, 30], dropDraft, ['pointermove', 50, 30], ['pointerup', 50, 30]]],
    ['a move, Escape', 'annotation', makeBox, [['pointerdown', 150, 120], ['pointermove', 250, 220], escape, ['pointerup', 250, 220]]],
    ['an erasure, Escape', 'eraser', stroke, [['pointerdown', 50, 300], ['pointermove', 60, 300], escape, ['pointerup', 60, 300]]],
  ];
  for (const [what, tool, first, steps] of cases) {
    const w = withPointer();
    const { layer, A, send } = w;
    const there = first ? first(A) : null;
    if (there) layer.add(there);
    layer.setTool(tool);
    const before = plain([...layer.set.records.values()]);
    const past = layer.set.past.length;
    for (const step of steps) {
      if (typeof step === 'function') step(w); else send(...step);
    }
    assert.deepEqual(plain([...layer.set.records.values()]), before, what + ': the records are as they were');
    assert.equal(layer.set.past.length, past, what + ': no step');
    assert.deepEqual([layer.draft, layer.preview, layer.editing], [null, null, null], what);
  }
  // Escape with no gesture under way leaves the Annotate keys to do the rest.
  const { layer, A, key } = withPointer();
  const r = A.create('rectangle', 1, { rect: [0, 0, 50, 50] }, 'Ann');
  layer.add(r);
  key('Escape');
  assert.deepEqual([layer.tool, layer.selected], ['annotation', r.key]);
});

test('Escape while placing a signature puts it back where the press found it', () => {
  const { layer, A, send, key, seen } = withPointer();
  const sig = A.create('signature', 1, { rect: [100, 100, 200, 140] }, 'Ann');
  layer.startPlacing(sig);
  const cases = [
    ['dragged by its body', [['pointerdown', 150, 120], ['pointermove', 300, 320]]],
    ['moved by a press elsewhere', [['pointerdown', 400, 400], ['pointermove', 420, 420]]],
  ];
  for (const [what, steps] of cases) {
    for (const step of steps) send(...step);
    assert.notDeepEqual(plain(layer.placing.rect), [100, 100, 200, 140], what + ' moves it');
    seen.length = 0;
    key('Escape');
    send('pointerup', 420, 420);
    assert.deepEqual(plain(layer.placing.rect), [100, 100, 200, 140], what);
    assert.deepEqual(seen, ['placing'], what);
  }
  assert.equal(layer.tool, 'place-signature');
});

test('the eraser takes pen strokes as one step and passes over every other kind', () => {
  const { layer, A, send } = withPointer([SQUARE]);
  return layer.loadPage(1).then(() => {
    const strokes = [0, 40].map((y) => A.create('pen', 1, { paths: [[0, y, 100, y]] }, 'Ann'));
    // Drawn later and over the second stroke: it must not shield it.
    const frame = A.create('rectangle', 1, { rect: [30, 30, 70, 50] }, 'Ann');
    const others = [
      A.create('rectangle', 1, { rect: [200, 0, 300, 50] }, 'Ann'),
      A.create('note', 1, { rect: [320, 0, 342, 22] }, 'Ann'),
      A.create('textbox', 1, { rect: [360, 0, 460, 40], text: 'x' }, 'Ann'),
      A.create('line', 1, { line: [0, 80, 460, 80] }, 'Ann'),
      A.create('highlight', 1, { quads: [[0, 130, 460, 130, 0, 120, 460, 120]] }, 'Ann'),
    ];
    for (const r of [...strokes, frame, ...others]) layer.add(r);
    const before = layer.set.past.length;
    layer.setTool('eraser');
    // Across both strokes, then over everything else and the file's square.
    send('pointerdown', 50, 0);
    send('pointermove', 50, 20);
    send('pointermove', 50, 40);
    send('pointermove', 50, 41);
    for (const [x, y] of [[250, 25], [330, 10], [400, 20], [200, 80], [100, 125], [150, 125]]) send('pointermove', x, y);
    send('pointerup', 150, 125);
    assert.equal(layer.set.past.length, before + 1);
    assert.equal(layer.set.top().label, 'Erase');
    assert.deepEqual(plain(layer.set.top().changes.map((c) => c.key).sort()), strokes.map((s) => s.key).sort());
    for (const r of [frame, ...others]) assert.ok(layer.set.records.has(r.key), r.kind);
    assert.ok(layer.set.records.has('f12R'));
    // Nothing under the eraser, no step.
    send('pointerdown', 600, 600);
    send('pointerup', 600, 600);
    assert.equal(layer.set.past.length, before + 1);
  });
});

test('a stylus inks whatever tool is on when asked to; a finger with the pen scrolls unless finger drawing is on', () => {
  const { layer, send, seen } = withPointer();
  const stroke = (type, target = null) => {
    send('pointerdown', 10, 10, { pointerType: type, target });
    send('pointermove', 40, 10, { pointerType: type, target });
    send('pointerup', 40, 10, { pointerType: type, target });
  };
  for (const tool of ['select', 'hand', 'annotation']) {
    layer.setTool(tool);
    stroke('pen');
    assert.equal(layer.set.records.size, 0, 'off by default: ' + tool);
  }
  layer.stylusInks = true;
  for (const tool of ['select', 'hand', 'annotation']) {
    layer.setTool(tool);
    seen.length = 0;
    stroke('pen');
    assert.equal(layer.tool, tool, 'the tool stays');
    assert.equal(layer.set.top().label, 'Add ink');
    assert.deepEqual(seen, ['edit']);
  }
  assert.equal(layer.set.records.size, 3);
  // Not on a form field, and not where annotating is refused.
  const field = { closest: (sel) => (sel.includes('.annotationLayer input') ? field : null) };
  stroke('pen', field);
  layer.allowed = false;
  stroke('pen');
  layer.allowed = true;
  assert.equal(layer.set.records.size, 3);
  // A mouse with the select tool still selects text.
  layer.setTool('select');
  stroke('mouse');
  assert.equal(layer.set.records.size, 3);

  layer.setTool('pen');
  stroke('touch');
  assert.equal(layer.set.records.size, 3, 'a finger scrolls');
  layer.fingerDraws = true;
  layer.setTool('pen');
  stroke('touch');
  assert.equal(layer.set.records.size, 4);
  assert.equal(layer.set.top().label, 'Add pen');
});

test('mergeQuads joins the boxes of a printed line and keeps lines apart', () => {
  const { Layer } = withPointer();
  const q = (x1, y1, x2, y2) => [x1, y2, x2, y2, x1, y1, x2, y1];
  const cases = [
    ['one line of runs, out of order', [q(120, 700, 200, 714), q(72, 700.5, 119, 714.5), q(201, 699, 260, 713)], [q(72, 700.5, 260, 714.5)]],
    ['two lines', [q(72, 680, 200, 694), q(72, 700, 200, 714)], [q(72, 700, 200, 714), q(72, 680, 200, 694)]],
    ['a gap wider than 2 points', [q(72, 700, 100, 714), q(103, 700, 150, 714)], [q(72, 700, 100, 714), q(103, 700, 150, 714)]],
    ['a taller box on the same line', [q(72, 700, 100, 714), q(100, 697, 120, 717)], [q(100, 697, 120, 717), q(72, 700, 100, 714)]],
  ];
  for (const [what, quads, want] of cases) assert.deepEqual(plain(Layer.mergeQuads(quads)), want, what);
});

test('keepRatio keeps the corner opposite the dragged one and never goes under 8 points wide', () => {
  const { Layer } = withPointer();
  const b = [100, 100, 200, 150];
  const cases = [
    ['se', [100, 60, 300, 150], [100, 60, 280, 150]],
    ['nw', [150, 100, 200, 300], [150, 100, 200, 125]],
    ['ne', [100, 100, 400, 200], [100, 100, 300, 200]],
    ['sw', [199, 140, 200, 150], [192, 146, 200, 150]],
  ];
  for (const [corner, rect, want] of cases) assert.deepEqual(plain(Layer.keepRatio(b, rect, corner)), want, corner);
});

test('a double click with the annotation tool opens a text box for typing and any other record on its comment', () => {
  const { layer, A, send, seen } = withPointer();
  const box = A.create('textbox', 1, { rect: [0, 0, 100, 40], text: 'box' }, 'Ann');
  const note = A.create('note', 1, { rect: [200, 0, 222, 22] }, 'Ann');
  layer.add(box);
  layer.add(note);
  seen.length = 0;
  send('dblclick', 210, 10);
  assert.deepEqual([layer.selected, layer.editing, seen.at(-1)], [note.key, null, 'edit-note']);
  send('dblclick', 50, 20);
  assert.equal(layer.editing.key, box.key);
  // Not while typing, and not with another tool.
  send('dblclick', 210, 10);
  assert.equal(layer.editing.key, box.key);
  layer.setTool('pen');
  assert.equal(layer.editing, null, 'a tool switch ends the typing');
  send('dblclick', 50, 20);
  assert.equal(layer.editing, null);
});

test('a signature drawing stands upright on a page turned by /Rotate', () => {
  const context = vm.createContext({ console, setTimeout });
  load('annotations.js', 'TomelAnnotations', context);
  const { shownCorners } = load('annotation-layer.js', 'TomelAnnotationLayer', context);
  // A 200 × 300 page on screen (y down) as each turn shows it.
  const shown = {
    0: ([x, y]) => [x, 300 - y],
    90: ([x, y]) => [y, x],
    180: ([x, y]) => [200 - x, y],
    270: ([x, y]) => [300 - y, 200 - x],
  };
  const rect = [10, 20, 60, 40];
  for (const turn of [0, 90, 180, 270, -90, 450]) {
    const on = shown[((turn % 360) + 360) % 360];
    const corners = [[10, 20], [60, 40], [10, 40], [60, 20]].map(on);
    const left = Math.min(...corners.map((p) => p[0])), right = Math.max(...corners.map((p) => p[0]));
    const top = Math.min(...corners.map((p) => p[1])), bottom = Math.max(...corners.map((p) => p[1]));
    const [tl, tr, bl] = shownCorners(rect, turn).map(on);
    assert.deepEqual([tl, tr, bl], [[left, top], [right, top], [left, bottom]], `turn ${turn}`);
  }
});

test('a stroke of a million points: its bounds are found and it is drawn with at most the cap, first and last points kept', () => {
  const { A, Layer } = withPointer();
  const path = [];
  for (let i = 0; i < 1e6; i++) path.push(100 + 400 * i / 1e6, 450 + 80 * Math.sin(i / 3));
  const r = A.create('pen', 1, { paths: [path], thickness: 2 }, 'Ann');
  const b = A.boundsOf(r);
  assert.ok(Math.abs(b[0] - 98) < 1e-6 && Math.abs(b[3] - 532) < 0.01, JSON.stringify(b));
  const drawn = (view, pixel, cap) => Layer.shownPoints(Float64Array.from(view), pixel, cap).split(' ').map((p) => p.split(',').map(Number));
  // Turning back at every point, it is drawn coarser until the cap holds.
  const heavy = drawn(path, 1, 5000);
  assert.ok(heavy.length <= 5000 && heavy.length > 1000, `${heavy.length} points`);
  assert.deepEqual(heavy[0], [path[0], path[1]]);
  assert.deepEqual(heavy[heavy.length - 1], path.slice(-2));
  // A dense smooth stroke keeps a point per pixel it crosses and no more.
  const line = [];
  for (let i = 0; i <= 1e5; i++) line.push(i / 1000, 10);
  const light = drawn(line, 1, 20000);
  assert.equal(light.length, 101);
  assert.ok(light.every(([x], i) => i === 0 || x - light[i - 1][0] <= 1 + 1e-9), 'no step longer than a pixel');
  // A sparse one is drawn as it is.
  assert.deepEqual(drawn([0, 0, 5, 5, 10, 0], 1, 20000), [[0, 0], [5, 5], [10, 0]]);
  assert.equal(r.paths[0].length, 2e6, 'the record keeps every point');
});

test('a draft taking new words of a file\'s text box takes it off the canvas; Escape puts the file\'s own box back on it', async () => {
  const BOX = { id: '16R', subtype: 'FreeText', annotationType: 3, rect: [300, 150, 460, 190], contents: 'Old words', color: [0, 0, 255] };
  const { layer, pdf, refreshes } = make([BOX]);
  await layer.loadPage(1);
  const key = [...layer.set.records.values()].find((r) => r.ref === '16R').key;
  layer.editText(key, false);
  Object.assign(layer.editing, { text: 'New words' });
  const before = refreshes();
  layer.commitEdit();
  assert.equal(layer.editing.key, key);
  assert.equal(pdf.annotationStorage.modifiedIds.hash, 'tomel:16R');
  assert.ok(refreshes() > before, 'the canvas is drawn without the file\'s box');
  const changed = refreshes();
  layer.finishEdit(false);
  assert.equal(layer.set.records.get(key).text, 'Old words');
  assert.equal(pdf.annotationStorage.modifiedIds.hash, '');
  assert.ok(refreshes() > changed, 'the canvas is drawn with the file\'s box again');
  assert.equal(layer.set.past.length, 0);
});
