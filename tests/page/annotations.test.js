// The annotation model: records, geometry, reading the renderer's annotations,
// the storage entries for the writers, and the undo history's saved state.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');

const fresh = () => load('annotations.js', 'TomelAnnotations');
// Values made inside the script's context carry its prototypes: compare as JSON.
const plain = (v) => JSON.parse(JSON.stringify(v));

const T0 = Date.UTC(2024, 0, 2, 3, 4, 5);

test('keys: records made in one millisecond differ, and carry the time and counter in base 36', () => {
  const A = fresh();
  const keys = [0, 1, 2, 3].map(() => A.create('note', 1, {}, '', T0).key);
  assert.equal(new Set(keys).size, 4);
  assert.deepEqual(keys, [0, 1, 2, 3].map((n) => 'a' + T0.toString(36) + n.toString(36)));
});

test('create: defaults, then the given fields, then the bounds', () => {
  const A = fresh();
  const r = A.create('rectangle', 2, { rect: [50, 80, 10, 20], fill: [1, 2, 3] }, 'Ann', T0);
  assert.deepEqual(plain(r), {
    key: r.key, kind: 'rectangle', page: 2, rect: [10, 20, 50, 80], contents: '', author: 'Ann',
    created: new Date(T0).toISOString(), modified: new Date(T0).toISOString(),
    ref: null, popupRef: null, editable: true,
    color: [204, 32, 48], opacity: 1, thickness: 2, dash: [], fill: [1, 2, 3],
  });
  // A record's defaults are its own copy.
  r.color[0] = 0;
  assert.equal(A.create('rectangle', 1, {}, '', T0).color[0], 204);
});

test('bounds: quads unpadded, paths and lines padded, an arrow grows by its head', () => {
  const A = fresh();
  const cases = [
    [{ kind: 'highlight', quads: [[10, 30, 50, 30, 10, 16, 50, 16], [12, 14, 40, 14, 12, 2, 40, 2]] }, [10, 2, 50, 30]],
    [{ kind: 'pen', thickness: 2, paths: [[10, 10, 20, 30]] }, [8, 8, 22, 32]],
    [{ kind: 'line', thickness: 2, line: [10, 10, 100, 10] }, [8, 8, 102, 12]],
    // pad 1.5 plus the head of 6 at 1 point
    [{ kind: 'arrow', thickness: 1, line: [10, 10, 100, 10] }, [2.5, 2.5, 107.5, 17.5]],
    // pad 2.5 plus the head of 12 at 3 points
    [{ kind: 'arrow', thickness: 3, line: [10, 10, 100, 10] }, [-4.5, -4.5, 114.5, 24.5]],
    [{ kind: 'rectangle', rect: [9, 8, 1, 2] }, [1, 2, 9, 8]],
  ];
  for (const [r, want] of cases) assert.deepEqual(plain(A.boundsOf(r)), want, JSON.stringify(r));
  const arrow = A.boundsOf({ kind: 'arrow', thickness: 0.5, line: [0, 0, 0, 100] });
  assert.ok(arrow[3] - 100 >= 6 && -arrow[1] >= 6);
});

test('moved and resized shift or scale every point and keep the bounds', () => {
  const A = fresh();
  const pen = A.create('pen', 1, { thickness: 2, paths: [[0, 0, 10, 20]] }, '', T0);
  const m = A.moved(pen, 5, -5);
  assert.deepEqual(plain(m.paths), [[5, -5, 15, 15]]);
  assert.deepEqual(plain(m.rect), [3, -7, 17, 17]);
  const line = A.create('line', 1, { thickness: 2, line: [0, 0, 10, 10] }, '', T0);
  const big = A.resized(line, [-1, -1, 23, 23]);
  // old bounds -2..12 (14 wide) onto -1..23 (24 wide)
  const s = 24 / 14;
  assert.deepEqual(plain(big.line).map((v) => +v.toFixed(6)), [-1 + 2 * s, -1 + 2 * s, -1 + 12 * s, -1 + 12 * s].map((v) => +v.toFixed(6)));
  const box = A.resized(A.create('rectangle', 1, { rect: [0, 0, 10, 10] }, '', T0), [30, 40, 20, 10]);
  assert.deepEqual(plain(box.rect), [20, 10, 30, 40]);
  assert.equal(A.movable({ editable: true, fixed: true }), false);
  assert.equal(A.movable({ editable: true }), true);
  assert.deepEqual(['pen', 'note', 'highlight', 'signature'].map((kind) => A.resizable({ kind })), [true, false, false, true]);
});

test('serialize: a one-point pen stroke becomes a visible dot', () => {
  const A = fresh();
  const e = A.serialize(A.create('pen', 3, { paths: [[40, 50]] }, '', T0), new Date(T0));
  assert.equal(e.annotationType, 15);
  assert.equal(e.pageIndex, 2);
  const line = Array.from(e.paths.lines[0]);
  assert.equal(line.length, 12);
  assert.ok(line.slice(0, 4).every(Number.isNaN) && line.slice(6, 10).every(Number.isNaN));
  assert.deepEqual([line[4], line[5], +line[10].toFixed(4), line[11]], [40, 50, 40.01, 50]);
  assert.deepEqual(Array.from(e.paths.points[0]), [40, 50]);
});

test('serialize: entries of every kind carry what their writer needs', () => {
  const A = fresh();
  const now = new Date(T0);
  const q = [10, 30, 50, 30, 10, 16, 50, 16];
  const mk = (kind, fields) => A.serialize(A.create(kind, 1, fields, 'Ann', T0), now);

  const hl = mk('highlight', { quads: [q] });
  assert.deepEqual(plain({ ...hl, quadPoints: Array.from(hl.quadPoints) }), {
    annotationType: 9, pageIndex: 0, rotation: 0, rect: [10, 16, 50, 30], color: [255, 228, 92],
    opacity: 0.4, date: now.toISOString(), user: 'Ann', quadPoints: q,
    outlines: [[10, 16, 50, 16, 50, 30, 10, 30]], thickness: 0,
  });
  assert.deepEqual(Array.from(mk('strike', { quads: [q] }).quadPoints), q);
  assert.equal(mk('underline', { quads: [q] }).annotationType, 1010);

  const note = mk('note', { rect: [100, 200, 110, 260] });
  assert.deepEqual(plain(note.rect), [100, 238, 122, 260]);
  assert.equal(note.name, 'Comment');
  assert.deepEqual(plain(note.popup), { contents: '', rect: [114, 180, 294, 260] });

  const tb = mk('textbox', { rect: [0, 0, 100, 40], contents: 'ignored' });
  assert.deepEqual([tb.value, tb.fontSize, tb.popup], ['', 12, undefined]);

  const arrow = mk('arrow', { line: [0, 0, 50, 0], contents: 'why' });
  assert.deepEqual(plain([arrow.annotationType, arrow.line, arrow.lineEndings, arrow.thickness, arrow.dash]),
    [1004, [0, 0, 50, 0], ['None', 'OpenArrow'], 2, []]);
  assert.equal(arrow.popup.contents, 'why');
  assert.deepEqual(plain(mk('line', { line: [0, 0, 50, 0] }).lineEndings), ['None', 'None']);

  const sq = mk('rectangle', { rect: [0, 0, 10, 10], fill: [1, 2, 3], dash: [4, 3] });
  assert.deepEqual(plain([sq.annotationType, sq.interiorColor, sq.dash]), [1005, [1, 2, 3], [4, 3]]);
  assert.equal(mk('ellipse', { rect: [0, 0, 10, 10] }).interiorColor, null);

  // An author left empty is left out.
  assert.equal('user' in A.serialize(A.create('note', 1, { rect: [0, 0, 1, 1] }, '', T0), now), false);
});

test('serialize: a visual signature takes its image samples; missing samples refuse the write', () => {
  const A = fresh();
  const sig = { bbox: [0, 0, 100, 40], content: 'q /Im0 Do Q', images: [{ name: 'Im0', id: 'img-1' }] };
  const r = A.create('signature', 1, { rect: [10, 10, 110, 50], sig, alt: 'Signed' }, '', T0);
  assert.throws(() => A.serialize(r), { message: "The signature's image is not ready to be written" });
  A.imagePixels = (id) => (id === 'img-1' ? { width: 1, height: 1, rgb: [1, 2, 3], alpha: null } : null);
  const e = A.serialize(r, new Date(T0));
  assert.deepEqual(plain([e.annotationType, e.alt, e.signature]), [1013, 'Signed',
    { bbox: [0, 0, 100, 40], content: 'q /Im0 Do Q', images: [{ name: 'Im0', width: 1, height: 1, rgb: [1, 2, 3], alpha: null }] }]);
});

// What the renderer's getAnnotations gives for one annotation of each subtype.
function pdfjsData(subtype, extra) {
  return {
    annotationType: 0, subtype, id: '12R', rect: [10, 20, 30, 40], popupRef: null,
    color: new Uint8ClampedArray([10.4, 20.6, 30]), opacity: 1,
    borderStyle: { width: 1, style: 1, dashArray: [3] },
    contentsObj: { str: 'words', dir: 'ltr' }, titleObj: { str: 'Ann', dir: 'ltr' },
    creationDate: 'D:20240102030405Z', modificationDate: null, ...extra,
  };
}

test('fromPdf: subtypes become kinds; links, fields and popups are not records', () => {
  const A = fresh();
  const cases = [
    ['Highlight', { quadPoints: new Float32Array([1, 2, 3, 4, 5, 6, 7, 8, 9]) }, { kind: 'highlight', quads: [[1, 2, 3, 4, 5, 6, 7, 8]] }],
    ['Underline', { quadPoints: [1, 2, 3, 4, 5, 6, 7, 8] }, { kind: 'underline' }],
    ['StrikeOut', { quadPoints: [1, 2, 3, 4, 5, 6, 7, 8] }, { kind: 'strike' }],
    ['Text', {}, { kind: 'note' }],
    ['Stamp', {}, { kind: 'stamp', fixed: true }],
    ['FreeText', { textContent: ['one', 'two'], defaultAppearanceData: { fontSize: 14, fontColor: [1, 2, 3] } },
      { kind: 'textbox', text: 'one\ntwo', fontSize: 14, color: [1, 2, 3] }],
    ['FreeText', { defaultAppearanceData: { fontSize: 0 } }, { kind: 'textbox', text: 'words', fontSize: 12 }],
    ['Ink', { inkLists: [new Float32Array([1, 2, 3, 4]), [{ x: 5, y: 6 }]] }, { kind: 'pen', paths: [[1, 2, 3, 4], [5, 6]] }],
    ['Square', { interiorColor: new Uint8ClampedArray([9, 8, 7]) }, { kind: 'rectangle', fill: [9, 8, 7] }],
    ['Circle', { interiorColor: null }, { kind: 'ellipse', fill: null }],
    ['Line', { lineCoordinates: [1, 2, 3, 4], lineEndings: ['None', 'ClosedArrow'] }, { kind: 'arrow', line: [1, 2, 3, 4] }],
    ['Line', { lineEndings: ['None', 'None'] }, { kind: 'line', line: [10, 20, 30, 40] }],
    ['Squiggly', {}, { kind: 'other', editable: false, label: 'Squiggly' }],
    ['Polygon', {}, { kind: 'other', editable: false, label: 'Polygon' }],
  ];
  for (const [subtype, extra, want] of cases) {
    const r = plain(A.fromPdf(pdfjsData(subtype, extra), 4));
    assert.deepEqual({ ...r, ...want }, r, subtype);
    assert.deepEqual([r.key, r.ref, r.page, r.subtype, r.author, r.contents], ['f12R', '12R', 4, subtype, 'Ann', 'words']);
  }
  const note = plain(A.fromPdf(pdfjsData('Text', {}), 1));
  assert.deepEqual([note.color, note.thickness, note.dash, note.created], [[10, 21, 30], 1, [], '2024-01-02T03:04:05.000Z']);
  assert.equal(A.fromPdf(pdfjsData('Link', { annotationType: 2 }), 1), null);
  assert.equal(A.fromPdf(pdfjsData('Widget', {}), 1), null);
  assert.equal(A.fromPdf(pdfjsData('Popup', {}), 1), null);
});

test('fromPdf: dates, partial or with a zone, read as UTC', () => {
  const A = fresh();
  const cases = [
    ['D:2024', '2024-01-01T00:00:00.000Z'],
    ['D:202403', '2024-03-01T00:00:00.000Z'],
    ['2024031512', '2024-03-15T12:00:00.000Z'],
    ['D:20240101120000Z', '2024-01-01T12:00:00.000Z'],
    ["D:20240101120000+05'00'", '2024-01-01T07:00:00.000Z'],
    ["D:20240101120000-03'30'", '2024-01-01T15:30:00.000Z'],
    ["D:20240101023000+05'", '2023-12-31T21:30:00.000Z'],
    ['yesterday', ''],
    [null, ''],
  ];
  for (const [text, want] of cases) {
    assert.equal(A.fromPdf(pdfjsData('Text', { creationDate: text }), 1).created, want, String(text));
  }
});

test('fromPdf: a border of width 0 stays 0; a dashed border without its own array takes the one dash pattern', () => {
  const A = fresh();
  const zero = A.fromPdf(pdfjsData('Square', { borderStyle: { width: 0, style: 1, dashArray: [3] } }), 1);
  assert.equal(zero.thickness, 0);
  assert.equal(A.serialize({ ...zero, changedFromFile: true }).thickness, 0);
  assert.equal(A.fromPdf(pdfjsData('Square', { borderStyle: undefined }), 1).thickness, 1);
  // No border entry in the file: shapes and lines take the format's width 1, a text box keeps none.
  const unset = { width: 0, style: 1, dashArray: [3], noEntry: true };
  for (const [subtype, want] of [['Ink', 1], ['Line', 1], ['Square', 1], ['Circle', 1], ['FreeText', 0]]) {
    assert.equal(A.fromPdf(pdfjsData(subtype, { borderStyle: unset }), 1).thickness, want, subtype);
  }
  const dashed = (dashArray) => plain(A.fromPdf(pdfjsData('Square', { borderStyle: { width: 2, style: 2, dashArray } }), 1).dash);
  assert.deepEqual(dashed([]), [4, 3]);
  assert.deepEqual(dashed([5, 1]), [5, 1]);
  assert.deepEqual(plain(A.DASH), [4, 3]);
});

test('stamps and file annotations the application only lists are never written; their deletion is', () => {
  const A = fresh();
  const stamp = A.fromPdf(pdfjsData('Stamp', { popupRef: '13R' }), 2);
  const squiggly = A.fromPdf(pdfjsData('Squiggly', {}), 2);
  assert.equal(A.serialize({ ...stamp, changedFromFile: true }), null);
  assert.equal(A.serialize(squiggly), null);
  assert.deepEqual(plain(A.serializeDeletion(stamp)), { id: '12R', deleted: true, pageIndex: 1, annotationType: 1013, popupRef: '13R' });
  assert.equal(A.serializeDeletion(squiggly).annotationType, 0);

  const set = new A.AnnotationSet();
  set.addFromFile([{ ...squiggly, key: 'fs', ref: '20R' }, { ...stamp, changedFromFile: true }]);
  assert.deepEqual(plain(set.storageEntries()), []);
});

test('history: saved step, undo and redo, markUnsaved', () => {
  const A = fresh();
  const set = new A.AnnotationSet();
  const a = A.create('note', 1, { rect: [0, 0, 1, 1] }, '', T0);
  const b = A.create('note', 1, { rect: [5, 5, 6, 6] }, '', T0);
  const modified = [];
  const see = () => modified.push(set.isModified());

  see(); // nothing done, never saved
  set.apply([{ key: a.key, after: a }], 'Add note'); see();
  set.markSaved(); see();
  set.apply([{ key: b.key, after: b }]); see();
  set.undo(); see(); // back to the saved step
  set.undo(); see(); // past it
  set.redo(); see();
  assert.deepEqual(modified, [false, true, false, true, false, true, false]);
  assert.equal(set.top().label, 'Add note');
  assert.deepEqual([...set.records.keys()], [a.key]);
  assert.equal(set.canRedo(), true);
  set.apply([{ key: a.key, after: null }], 'Delete');
  assert.equal(set.canRedo(), false);
  assert.equal(set.version, 6);

  const other = new A.AnnotationSet();
  other.apply([{ key: a.key, after: a }]);
  other.markSaved();
  other.markUnsaved();
  const states = [other.isModified()];
  other.undo(); states.push(other.isModified());
  other.redo(); states.push(other.isModified());
  assert.deepEqual(states, [true, true, true]);
});

test('history: a deleted file record comes back on undo and its deletion entry goes', () => {
  const A = fresh();
  const set = new A.AnnotationSet();
  const file = A.fromPdf(pdfjsData('Square', { popupRef: '13R' }), 1);
  set.addFromFile([file]);
  assert.deepEqual(plain(set.storageEntries()), []);
  set.apply([{ key: file.key, after: null }], 'Delete annotation');
  assert.deepEqual(plain(set.storageEntries()), [{ id: '12R', deleted: true, pageIndex: 0, annotationType: 1005, popupRef: '13R' }]);
  assert.deepEqual(plain(set.hiddenRefs()), ['12R']);
  assert.equal(set.isChanged(file.key), true);
  // Reading the page again does not bring the deleted record back.
  set.addFromFile([file]);
  assert.equal(set.records.has(file.key), false);
  set.undo();
  assert.deepEqual(plain(set.storageEntries()), []);
  assert.equal(set.records.has(file.key), true);
  assert.equal(set.deleted.size, 0);
  assert.deepEqual(plain(set.hiddenRefs()), []);

  // A change with new contents also drops the old popup.
  set.apply([{ key: file.key, after: { ...file, contents: 'new', changedFromFile: true, contentsChanged: true } }]);
  const entries = plain(set.storageEntries(new Date(T0)));
  assert.deepEqual(entries.map((e) => [e.id, e.annotationType, !!e.deleted]), [['12R', 1005, false], ['13R', 16, true]]);
  assert.deepEqual(plain(set.drawnOn(1).map((r) => r.key)), [file.key]);
  assert.equal(set.drawnOn(2).length, 0);
});

test('isWrittenCopy: a record made here is found again as the renderer reads it from the saved file', () => {
  const A = fresh();
  const mk = (kind, fields) => A.create(kind, 1, fields, 'Ann', T0);
  // What the renderer gives back: 32-bit coordinates, the words as contents.
  const read = (r, subtype, rect, extra) => A.fromPdf(pdfjsData(subtype, {
    rect: rect.map(Math.fround), color: r.color, contentsObj: undefined, contents: '', ...extra }), 1);
  const box = mk('rectangle', { rect: [100.37, 100.71, 200.13, 160.99] });
  const note = mk('note', { rect: [400, 678, 422, 700], contents: 'A note' });
  const words = mk('textbox', { rect: [300, 400, 460, 440], text: 'two\nlines' });
  const arrow = mk('arrow', { line: [100, 300, 200, 330], thickness: 2 });
  const sig = mk('signature', { rect: [400, 100, 500, 140], alt: 'Signed by Ann' });
  const cases = [
    ['a rectangle within the slack', box, read(box, 'Square', [100.37, 100.71, 200.13, 160.99]), true],
    ['a rectangle a fifth of a point off', box, read(box, 'Square', [100.17, 100.71, 200.13, 161.19]), true],
    ['a rectangle half a point off', box, read(box, 'Square', [100.37, 100.71, 200.13, 161.49]), false],
    ['an ellipse where the rectangle was', box, read(box, 'Circle', [100.37, 100.71, 200.13, 160.99]), false],
    ['the same place on another page', box, { ...read(box, 'Square', [100.37, 100.71, 200.13, 160.99]), page: 2 }, false],
    ['a rectangle with words of its own', box, read(box, 'Square', [100.37, 100.71, 200.13, 160.99], { contents: 'x' }), false],
    ['a rectangle of another colour', box, read(box, 'Square', [100.37, 100.71, 200.13, 160.99], { color: [204, 32, 51] }), false],
    ['a colour two steps off', box, read(box, 'Square', [100.37, 100.71, 200.13, 160.99], { color: [202, 34, 48] }), true],
    ['a rectangle by another author', box, read(box, 'Square', [100.37, 100.71, 200.13, 160.99], { titleObj: { str: 'Bob' } }), false],
    ['a note with its comment', note, read(note, 'Text', [400, 678, 422, 700], { contents: 'A note' }), true],
    ['a note with another comment', note, read(note, 'Text', [400, 678, 422, 700], { contents: 'A note!' }), false],
    ['a text box, its words as contents', words, read(words, 'FreeText', [300, 400, 460, 440], { contents: 'two\r\nlines' }), true],
    ['a text box, its words as lines', words, read(words, 'FreeText', [300, 400, 460, 440], { textContent: ['two', 'lines'] }), true],
    ['a text box with other words', words, read(words, 'FreeText', [300, 400, 460, 440], { contents: 'two lines' }), false],
    ['an arrow, its head inside the bounds', arrow, read(arrow, 'Line', A.boundsOf(arrow), { lineEndings: ['None', 'OpenArrow'] }), true],
    ['a plain line where the arrow was', arrow, read(arrow, 'Line', A.boundsOf(arrow), { lineEndings: ['None', 'None'] }), false],
    ['a signature, read back as a stamp', sig, read(sig, 'Stamp', [400, 100, 500, 140], { contents: 'Signed by Ann' }), true],
  ];
  for (const [what, record, found, want] of cases) assert.equal(A.isWrittenCopy(record, found), want, what);
});

test('history: a save keeps copies of the records made here as it wrote them', () => {
  const A = fresh();
  const set = new A.AnnotationSet();
  set.addFromFile([A.fromPdf(pdfjsData('Square'), 1), A.fromPdf(pdfjsData('Squiggly', { id: '13R' }), 1)]);
  const a = A.create('rectangle', 1, { rect: [0, 0, 10, 10] }, '', T0);
  const b = A.create('note', 1, { rect: [20, 20, 42, 42] }, '', T0);
  set.apply([{ key: a.key, after: a }, { key: b.key, after: b }, { key: 'f12R', after: { ...set.records.get('f12R'), changedFromFile: true } }]);
  const made = set.madeHere();
  assert.deepEqual(plain(made.map((r) => r.key)), [a.key, b.key], 'the file\'s own records, changed or only listed, are not made here');
  set.markSaved(set.top(), made);
  // Later edits leave the copies as they were written.
  set.apply([{ key: a.key, after: A.moved(a, 5, 5) }, { key: b.key, after: null }]);
  assert.deepEqual(plain(set.written.get(a.key).rect), [0, 0, 10, 10]);
  assert.deepEqual(plain([...set.written.keys()]), [a.key, b.key]);
  // A mark without copies keeps them; the next save's copies replace them all.
  set.markSaved();
  assert.equal(set.written.size, 2);
  set.markSaved(set.top(), set.madeHere());
  assert.deepEqual(plain([...set.written.values()].map((r) => [r.key, r.rect])), [[a.key, [5, 5, 15, 15]]]);
});

test('history: field steps put values back through onField and list what they touched', () => {
  const A = fresh();
  const set = new A.AnnotationSet();
  const put = [];
  set.onField = (id, value) => put.push([id, value]);
  set.applyFields([{ id: 'f1', before: undefined, after: 'x' }]);
  assert.deepEqual(put, []);
  set.undo();
  set.redo();
  assert.deepEqual(put, [['f1', undefined], ['f1', 'x']]);
  assert.deepEqual(plain(set.touchedFields()), ['f1']);
  assert.equal(set.top().label, 'Fill field');
});

test('list: by page, then top edge down, then left edge', () => {
  const A = fresh();
  const set = new A.AnnotationSet();
  const mk = (page, rect) => A.create('rectangle', page, { rect }, '', T0);
  const rs = [mk(2, [0, 0, 10, 500]), mk(1, [50, 0, 60, 300]), mk(1, [10, 0, 20, 300]), mk(1, [0, 0, 10, 700])];
  set.apply(rs.map((r) => ({ key: r.key, after: r })));
  assert.deepEqual(plain(set.list().map((r) => r.key)), [rs[3], rs[2], rs[1], rs[0]].map((r) => r.key));
});

// ---- book annotation collections ------------------------------------------------

const CFI_A = 'epubcfi(/6/4!/4/2,/1:0,/1:12)';
const bookRecords = (A) => [
  A.create('highlight', 3, {
    cfi: CFI_A, quote: 'Call me Ishm', around: { prefix: 'Chapter 1. ', suffix: 'ael. Some years' },
    chapter: 'Loomings', color: [1, 2, 3], opacity: 0.5,
  }, 'Ann', T0),
  A.create('note', 7, {
    cfi: 'epubcfi(/6/8!/4/10,/1:3,/1:9)', quote: 'whale', around: { prefix: 'the ', suffix: ' spouted' },
    contents: 'See <b>chapter 3</b> & "notes"',
  }, '', T0 + 1),
];

test('book collection: the side-car form, and back to the same records', () => {
  const A = fresh();
  const records = bookRecords(A);
  const c = plain(A.toCollection(records, 'Moby Dick.epub'));
  assert.deepEqual(Object.keys(c), ['@context', 'type', 'generator', 'tomel', 'total', 'items']);
  assert.equal(c['@context'], 'http://www.w3.org/ns/anno.jsonld');
  assert.equal(c.type, 'AnnotationCollection');
  assert.equal(c.generator, 'ZirnTomel');
  assert.deepEqual(c.tomel, { name: 'Moby Dick.epub' });
  assert.equal(c.total, 2);
  assert.deepEqual(c.items[0], {
    id: 'urn:tomel:' + records[0].key, type: 'Annotation', motivation: 'highlighting',
    created: records[0].created, modified: records[0].modified,
    target: {
      source: 'Moby Dick.epub',
      selector: [
        { type: 'FragmentSelector', conformsTo: 'http://www.idpf.org/epub/linking/cfi/epub-cfi.html', value: CFI_A },
        { type: 'TextQuoteSelector', exact: 'Call me Ishm', prefix: 'Chapter 1. ', suffix: 'ael. Some years' },
      ],
    },
    tomel: { kind: 'highlight', color: [1, 2, 3], opacity: 0.5, location: 3, chapter: 'Loomings' },
    creator: { type: 'Person', name: 'Ann' },
  });
  // A note without an author has a body and no creator.
  assert.equal(c.items[1].motivation, 'commenting');
  assert.equal(c.items[1].creator, undefined);
  assert.deepEqual(c.items[1].body, [{ type: 'TextualBody', value: 'See <b>chapter 3</b> & "notes"', format: 'text/plain', purpose: 'commenting' }]);
  // Empty times are left out.
  const bare = plain(A.toCollection([{ ...records[0], created: '', modified: '' }], 'b')).items[0];
  assert.ok(!('created' in bare) && !('modified' in bare));

  // Back through the text the side-car holds.
  const back = plain(A.fromCollection(JSON.stringify(c)));
  const want = plain(records).map((r) => ({
    key: r.key, kind: r.kind, cfi: r.cfi, quote: r.quote, around: r.around, page: r.page,
    chapter: r.chapter || '', color: r.color, opacity: r.opacity, contents: r.contents,
    author: r.author, created: r.created, modified: r.modified,
    rect: [0, 0, 0, 0], ref: null, popupRef: null, editable: true,
  }));
  assert.deepEqual(back, want);
  // The parsed value reads the same as its text.
  assert.deepEqual(plain(A.fromCollection(c)), want);
});

test('book collection: damaged items are skipped or fall back, the rest kept', () => {
  const A = fresh();
  const frag = (value) => ({ type: 'FragmentSelector', value });
  const item = (over) => ({ id: 'urn:tomel:k1', target: { selector: [frag(CFI_A)] }, ...over });
  const cases = [
    // [what, item, null when skipped, else the fields expected]
    ['not an object', 'urn:tomel:x', null],
    ['a list', [item({})], null],
    ['no target', { id: 'urn:tomel:k1' }, null],
    ['no fragment selector', item({ target: { selector: [{ type: 'TextQuoteSelector', exact: 'x' }] } }), null],
    ['empty CFI', item({ target: { selector: frag('epubcfi()') } }), null],
    ['not a CFI', item({ target: { selector: frag('/6/4!/4') } }), null],
    ['CFI not text', item({ target: { selector: frag(42) } }), null],
    ['one selector, not a list; commenting, nothing else', item({ target: { selector: frag(CFI_A) }, motivation: 'commenting' }),
      { kind: 'note', cfi: CFI_A, color: [255, 214, 64], opacity: 1, page: 0, chapter: '', quote: '', around: { prefix: '', suffix: '' } }],
    ['unknown kind, highlighting', item({ tomel: { kind: 'squiggly' }, motivation: 'highlighting' }),
      { kind: 'highlight', color: [255, 228, 92], opacity: 0.4 }],
    ['kind wins over motivation', item({ tomel: { kind: 'strike' }, motivation: 'commenting' }), { kind: 'strike' }],
    ['colour of two numbers', item({ tomel: { kind: 'underline', color: [1, 2] } }), { color: [0, 102, 204] }],
    ['colour out of range', item({ tomel: { kind: 'underline', color: [1, 2, 256] } }), { color: [0, 102, 204] }],
    ['colour as text', item({ tomel: { kind: 'underline', color: ['1', 2, 3] } }), { color: [0, 102, 204] }],
    ['colour rounded', item({ tomel: { color: [0.4, 127.5, 254.6] } }), { color: [0, 128, 255] }],
    ['opacity 0', item({ tomel: { opacity: 0 } }), { opacity: 0.4 }],
    ['opacity above 1', item({ tomel: { opacity: 1.5 } }), { opacity: 0.4 }],
    ['opacity 1', item({ tomel: { opacity: 1 } }), { opacity: 1 }],
    ['location not finite', item({ tomel: { location: 'NaN' } }), { page: 0 }],
    ['location', item({ tomel: { location: 12.5, chapter: 7 } }), { page: 12.5, chapter: '' }],
  ];
  const kept = A.fromCollection({ type: 'AnnotationCollection', items: cases.map((c) => c[1]) });
  const expected = cases.filter((c) => c[2]);
  assert.equal(kept.length, expected.length);
  expected.forEach(([what, , fields], i) => {
    const got = plain(kept[i]);
    for (const [k, v] of Object.entries(fields)) assert.deepEqual(got[k], v, what + ': ' + k);
  });

  // Not a collection at all: nothing, and no throw.
  for (const bad of ['{"items":', '[]', 'null', '{"items":{}}', 42, null]) {
    assert.deepEqual(plain(A.fromCollection(bad)), [], String(bad));
  }
});

test('book collection: keys kept only when safe and unique', () => {
  const A = fresh();
  const at = (id) => ({ id, target: { selector: { type: 'FragmentSelector', value: CFI_A } } });
  const sixtyFour = 'k'.repeat(64);
  const got = plain(A.fromCollection({
    items: [at('urn:tomel:' + sixtyFour), at('urn:tomel:' + 'k'.repeat(65)), at('urn:tomel:'),
      at('urn:tomel:a/b'), at('plain_key-1'), at('plain_key-1'), at(7)],
  })).map((r) => r.key);
  assert.equal(got[0], sixtyFour);
  assert.equal(got[4], 'plain_key-1');
  // New keys for the rest, all different, in the model's own form.
  for (const i of [1, 2, 3, 5, 6]) assert.match(got[i], /^a[0-9a-z]+$/, 'item ' + i);
  assert.equal(new Set(got).size, got.length);
});

test('book collection: texts are kept as text, never markup or other values', () => {
  const A = fresh();
  const markup = '<img src=x onerror="alert(1)"> &amp; <b>bold</b>';
  const item = {
    id: 'urn:tomel:t1', created: 20240101, modified: { at: 'now' },
    creator: { name: ['Ann'] },
    target: { selector: [
      { type: 'FragmentSelector', value: CFI_A },
      { type: 'TextQuoteSelector', exact: markup, prefix: 5, suffix: null },
      { type: 'TextQuoteSelector', exact: 'second', prefix: 'p', suffix: 's' },
    ] },
    body: [{ type: 'TextualBody', value: 12 }, { type: 'Image', value: 'no' }, { type: 'TextualBody', value: markup }],
  };
  const [r] = plain(A.fromCollection(JSON.stringify({ items: [item] })));
  assert.equal(r.quote, markup);
  // Only the first quote selector counts, and its non-text parts are empty.
  assert.deepEqual(r.around, { prefix: '', suffix: '' });
  assert.equal(r.contents, markup);
  assert.equal(r.author, '');
  assert.equal(r.created, '');
  assert.equal(r.modified, '');
  // And the same text goes back out as it came in.
  const out = plain(A.toCollection([r], 'b')).items[0];
  assert.equal(out.target.selector[1].exact, markup);
  assert.equal(out.body[0].value, markup);
  // A body given as one object rather than a list.
  const [one] = plain(A.fromCollection({ items: [{ ...item, body: { type: 'TextualBody', value: 'x' } }] }));
  assert.equal(one.contents, 'x');
});
