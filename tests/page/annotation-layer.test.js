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
