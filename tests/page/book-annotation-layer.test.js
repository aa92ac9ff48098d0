// The book annotation layer's logic without a window: marks made from a
// selection and the side-car items they become and come back from, foreign
// collections, the search that finds marked words again after the book
// changed, and what an unreadable side-car or a failed write does. The
// section is a small tree of paragraphs; the stand-in for foliate-js names a
// place by the offsets of its words in the section's text, so a changed
// section makes a stored place point at other words, as a real CFI does.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load, pageContext } = require('./load');

const plain = (v) => JSON.parse(JSON.stringify(v));
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
async function settle() { for (let i = 0; i < 5; i++) await tick(); }

// ---- a section: body > p > text -------------------------------------------------

class Text {
  constructor(data) { this.nodeType = 3; this.data = data; this.firstChild = null; this.nextSibling = null; }
}
class Element {
  constructor(children) {
    this.nodeType = 1;
    this.childNodes = children;
    children.forEach((c, i) => { c.parentNode = this; c.nextSibling = children[i + 1] || null; });
    this.firstChild = children[0] || null;
    this.nextSibling = null;
  }
}

function section(paragraphs) {
  const body = new Element(paragraphs.map((p) => new Element([new Text(p)])));
  const texts = body.childNodes.map((p) => p.firstChild);
  const all = texts.map((t) => t.data).join('');
  // A boundary as an offset into the joined text.
  const offsetOf = (node, offset) => {
    let at = 0;
    for (const t of texts) {
      if (t === node) return at + offset;
      at += t.data.length;
    }
    if (node === body) return offset >= body.childNodes.length ? all.length : offsetOf(texts[offset], 0);
    throw new Error('not in this section');
  };
  class Range {
    setStart(node, offset) { this.startContainer = node; this.startOffset = offset; this.start = offsetOf(node, offset); }
    setEnd(node, offset) { this.endContainer = node; this.endOffset = offset; this.end = offsetOf(node, offset); }
    cloneRange() { return Object.assign(new Range(), this); }
    collapse(toStart) { if (toStart) this.end = this.start; else this.start = this.end; }
    toString() { return all.slice(this.start, Math.max(this.start, this.end)); }
  }
  let chosen = null;
  const doc = {
    body, all, documentElement: body, listeners: {},
    createRange: () => new Range(),
    addEventListener(type, fn) { (this.listeners[type] = this.listeners[type] || []).push(fn); },
    getSelection: () => ({
      get rangeCount() { return chosen ? 1 : 0; },
      get isCollapsed() { return !chosen || chosen.start === chosen.end; },
      getRangeAt: () => chosen,
      removeAllRanges: () => { chosen = null; },
    }),
    // Selects `words`, the nth time they occur.
    select(words, nth = 0) {
      let at = -1;
      for (let i = 0; i <= nth; i++) at = all.indexOf(words, at + 1);
      if (at < 0) throw new Error('no ' + words);
      chosen = rangeOver(at, at + words.length);
    },
    get chosen() { return chosen; },
  };
  function rangeOver(start, end) {
    const r = new Range();
    const place = (offset, isEnd) => {
      let at = 0;
      for (const t of texts) {
        if (isEnd ? offset <= at + t.data.length : offset < at + t.data.length) return [t, offset - at];
        at += t.data.length;
      }
      throw new Error('offset ' + offset + ' is past the section');
    };
    r.setStart(...place(start, false));
    r.setEnd(...place(end, true));
    return r;
  }
  doc.rangeOver = rangeOver;
  return doc;
}

// ---- foliate-js and the native side --------------------------------------------------

const cfiOf = (range) => `epubcfi(/6/2!/4,/${range.start},/${range.end})`;

function fakeFoliate(context) {
  const f = new context.EventTarget();
  f.sectionDoc = null;
  f.painted = [];
  f.removed = [];
  f.getCFI = (index, range) => cfiOf(range);
  f.resolveNavigation = (cfi) => (/^epubcfi\(\/6\/2!/.test(cfi) ? { index: 0 } : undefined);
  f.getProgressOf = () => ({ tocItem: { label: '  Chapter One \n' } });
  f.addAnnotation = async (annotation) => {
    const m = /,\/(\d+),\/(\d+)\)$/.exec(annotation.value);
    if (!m) throw new Error('not a place');
    const range = f.sectionDoc.rangeOver(Number(m[1]), Number(m[2]));
    const draw = (fn) => f.painted.push({ key: annotation.key, value: annotation.value, g: fn([{ left: 0, top: 10, right: 50, bottom: 20 }]) });
    f.dispatchEvent(new context.CustomEvent('draw-annotation', { detail: { draw, annotation, doc: f.sectionDoc, range } }));
  };
  f.deleteAnnotation = async (annotation) => { f.removed.push(annotation.value); };
  return f;
}

const ITEM_CFI = 'epubcfi(/6/2!/4,/0,/3)';

function make({ paragraphs, read = { json: null, moved: false }, write, exported = null, author = 'Ann' } = {}) {
  const element = () => ({ attrs: {}, children: [], style: {}, setAttribute(k, v) { this.attrs[k] = v; }, append(c) { this.children.push(c); } });
  // Under node the overlayer module cannot be imported: its warning is expected.
  const quiet = { ...console, warn: () => {} };
  const context = pageContext({ console: quiet, setTimeout, document: { createElementNS: element } });
  load('annotations.js', 'TomelAnnotations', context);
  const Layer = load('book-annotation-layer.js', 'TomelBookAnnotationLayer', context);
  const calls = [];
  const invoke = async (name, args) => {
    calls.push({ name, args });
    if (name === 'book_annotations_read') return typeof read === 'function' ? read() : read;
    if (name === 'book_annotations_write') return write ? write(args, calls.filter((c) => c.name === name).length) : null;
    if (name === 'book_annotations_export') return exported;
    throw new Error('no command ' + name);
  };
  const foliate = fakeFoliate(context);
  const sectionDoc = section(paragraphs || ['The river ran past the mill. ', 'The keeper counted barrels by the door.']);
  foliate.sectionDoc = sectionDoc;
  const doc = {
    id: 'd1', name: 'River.epub', kind: 'epub', page: 7, invoke, foliate,
    renderer: { getContents: () => [{ doc: sectionDoc, index: 0, overlayer: {} }] },
  };
  const seen = [];
  const said = [];
  const layer = new Layer(doc, { author: () => author, onChange: (_, what) => seen.push(what), say: (text, problem) => said.push([text, problem]) });
  const writes = () => calls.filter((c) => c.name === 'book_annotations_write').map((c) => JSON.parse(c.args.json));
  return { layer, doc, calls, writes, seen, said, foliate, sectionDoc, context, A: context.TomelAnnotations };
}

// ---- tests ----------------------------------------------------------------------

test('a mark made from a selection becomes a side-car item, and the item becomes the same mark again', async () => {
  const one = make();
  await one.layer.loadAll();
  one.sectionDoc.select('counted barrels');
  one.layer.setTool('note');
  await one.layer.writing;
  const [r] = one.layer.set.list();
  assert.equal(one.sectionDoc.chosen, null, 'the selection is cleared');
  assert.equal(one.layer.tool, 'annotation');
  assert.equal(one.layer.selected, r.key);
  assert.deepEqual(one.seen.slice(-4), ['edit', 'tool', 'select', 'edit-note']);
  assert.equal(one.layer.set.top().label, 'Add note');
  assert.deepEqual(plain(r.around), { prefix: 'river ran past the mill. The keeper '.slice(-32), suffix: ' by the door.' });
  assert.equal(r.chapter, 'Chapter One');
  assert.equal(r.page, 7);
  one.layer.update(r.key, { contents: 'Count them again', color: [158, 222, 120] });
  await one.layer.writing;

  const written = one.writes();
  assert.equal(written.length, 2, 'one whole write per change');
  const last = written[1];
  assert.equal(last.tomel.name, 'River.epub');
  assert.equal(last.total, 1);
  const item = last.items[0];
  assert.equal(item.id, 'urn:tomel:' + r.key);
  assert.equal(item.motivation, 'commenting');
  assert.equal(item.target.source, 'River.epub');
  assert.deepEqual(item.target.selector.map((s) => s.type), ['FragmentSelector', 'TextQuoteSelector']);
  assert.equal(item.target.selector[0].value, r.cfi);
  assert.deepEqual(item.target.selector[1], { type: 'TextQuoteSelector', exact: 'counted barrels', prefix: r.around.prefix, suffix: ' by the door.' });
  assert.deepEqual(item.tomel, { kind: 'note', color: [158, 222, 120], opacity: 1, location: 7, chapter: 'Chapter One' });
  assert.deepEqual(item.creator, { type: 'Person', name: 'Ann' });
  assert.deepEqual(item.body, [{ type: 'TextualBody', value: 'Count them again', format: 'text/plain', purpose: 'commenting' }]);
  assert.ok(item.modified >= item.created);

  const two = make({ read: { json: JSON.stringify(last), moved: false } });
  await two.layer.loadAll();
  const back = two.layer.set.records.get(r.key);
  const fields = ['key', 'kind', 'cfi', 'quote', 'around', 'page', 'chapter', 'color', 'opacity', 'contents', 'author', 'created', 'modified'];
  const pick = (x) => Object.fromEntries(fields.map((k) => [k, plain(x[k])]));
  assert.deepEqual(pick(back), pick(one.layer.set.records.get(r.key)));
  assert.deepEqual(two.writes(), [], 'reading writes nothing');
  assert.deepEqual(two.foliate.painted.map((p) => p.key), [r.key], 'the mark is drawn where it was');
  assert.equal(two.foliate.painted[0].g.attrs['data-kind'], 'note');
});

test('marking the same words again selects the first mark; another tool adds a second; undo writes too', async () => {
  const t = make();
  await t.layer.loadAll();
  t.sectionDoc.select('the mill');
  t.layer.setTool('highlight');
  const first = t.layer.selected;
  t.layer.setTool('highlight');
  t.sectionDoc.select('the mill');
  t.layer.fromSelection();
  assert.equal(t.layer.set.records.size, 1);
  assert.equal(t.layer.selected, first);
  assert.equal(t.layer.tool, 'annotation');
  t.sectionDoc.select('the mill');
  t.layer.setTool('underline');
  assert.equal(t.layer.set.records.size, 2);
  assert.deepEqual([...t.layer.set.records.values()].map((r) => r.kind), ['highlight', 'underline']);
  t.layer.undo();
  await t.layer.writing;
  assert.deepEqual(t.writes().map((c) => c.items.map((i) => i.tomel.kind)), [['highlight'], ['highlight', 'underline'], ['highlight']]);
  // Whitespace alone is no selection; nor does any mark come without a book kind.
  t.sectionDoc.select(' ');
  t.layer.setTool('strike');
  t.sectionDoc.select('keeper');
  t.layer.setTool('select');
  t.layer.fromSelection();
  assert.equal(t.layer.set.records.size, 1);
});

test('writes go one after another, whole; a failure is said once per run and keeps the document modified', async () => {
  const pending = [];
  const t = make({ write: () => new Promise((resolve, reject) => pending.push({ resolve, reject })) });
  await t.layer.loadAll();
  t.sectionDoc.select('The river');
  t.layer.setTool('highlight');
  t.sectionDoc.select('the door');
  t.layer.setTool('underline');
  await settle();
  assert.equal(pending.length, 1, 'the second write waits for the first');
  pending[0].reject(new Error('the disk is full'));
  await settle();
  assert.equal(pending.length, 2);
  assert.equal(t.layer.failed, 'the disk is full');
  assert.equal(t.layer.set.isModified(), true);
  pending[1].reject(new Error('the disk is still full'));
  await settle();
  assert.deepEqual(t.said.filter((s) => s[1]).map((s) => s[0]),
    ["Tomel could not keep this book's annotations: the disk is full. It tries again with the next change."]);
  assert.equal(t.layer.failed, 'the disk is still full');
  t.layer.remove(t.layer.set.list()[0].key);
  await settle();
  pending[2].resolve(null);
  await settle();
  assert.equal(t.layer.failed, null);
  assert.equal(t.layer.set.isModified(), false);
  assert.equal(t.seen.filter((w) => w === 'saved').length, 3);
  assert.deepEqual(t.calls.filter((c) => c.name === 'book_annotations_write').map((c) => JSON.parse(c.args.json).total), [1, 2, 1]);
});

test('a collection another program wrote: items with only a CFI come back as notes, the others go', async () => {
  const foreign = {
    type: 'AnnotationCollection',
    items: [
      { type: 'Annotation', motivation: 'commenting', target: { selector: { type: 'FragmentSelector', value: ITEM_CFI } } },
      { type: 'Annotation', target: { selector: [{ type: 'TextQuoteSelector', exact: 'river' }] } },
      { type: 'Annotation', target: { selector: { type: 'FragmentSelector', value: 'page=3' } } },
      'not an item',
    ],
  };
  const t = make({ read: { json: JSON.stringify(foreign), moved: true } });
  await t.layer.loadAll();
  const records = t.layer.set.list();
  assert.equal(records.length, 1);
  const [r] = records;
  assert.equal(r.kind, 'note');
  assert.deepEqual(plain(r.color), plain(t.A.DEFAULTS.note.color));
  assert.equal(r.quote, '');
  assert.equal(t.layer.moved, true);
  assert.deepEqual(t.said, [['This book was changed since its annotations were made, so they may not be where they were.', false]]);
  await settle();
  // Without quoted words nothing checks the place: it is drawn as it is.
  assert.deepEqual(t.foliate.painted.map((p) => p.value), [ITEM_CFI]);
  assert.equal(t.layer.lost.size, 0);
  assert.deepEqual(t.writes(), []);
  t.layer.update(r.key, { contents: 'kept' });
  await t.layer.writing;
  const [item] = t.writes()[0].items;
  assert.equal(item.id, 'urn:tomel:' + r.key);
  assert.equal(item.target.selector[0].value, ITEM_CFI);
  assert.deepEqual(item.target.selector[1], { type: 'TextQuoteSelector', exact: '', prefix: '', suffix: '' });
});

// A mark on `quote` whose stored place points at other words; the section
// holds the quote in several places with the text around it.
const RELOCATIONS = [
  ['the best context wins, though it comes second',
    ['A lantern swayed. He waited by the weir, alone. ', 'The keeper waited by the weir at dusk. '],
    { prefix: 'by the weir, alone. The keeper ', suffix: ' at dusk.' }, 'waited by the weir', 1],
  ['the first occurrence, when its context is better',
    ['He waited by the weir, alone. ', 'She waited by the weir at dusk. '],
    { prefix: 'He ', suffix: ', alone. She' }, 'waited by the weir', 0],
  ['equal scores: the earlier',
    ['x waited by the weir y ', 'x waited by the weir y '],
    { prefix: '', suffix: '' }, 'waited by the weir', 0],
  ['occurrences may overlap', ['x aaaa!'], { prefix: 'a', suffix: '!' }, 'aaa', 1],
];

for (const [name, paragraphs, around, quote, nth] of RELOCATIONS) {
  test('relocation: ' + name, async () => {
    const wrong = 'epubcfi(/6/2!/4,/0,/' + quote.length + ')';
    const item = {
      type: 'Annotation', id: 'urn:tomel:m1', target: { selector: [{ type: 'FragmentSelector', value: wrong },
        { type: 'TextQuoteSelector', exact: quote, ...around }] }, tomel: { kind: 'highlight' },
    };
    const t = make({ paragraphs, read: { json: JSON.stringify({ type: 'AnnotationCollection', items: [item] }) } });
    await t.layer.loadAll();
    await settle();
    let at = -1;
    for (let i = 0; i <= nth; i++) at = t.sectionDoc.all.indexOf(quote, at + 1);
    const want = 'epubcfi(/6/2!/4,/' + at + ',/' + (at + quote.length) + ')';
    assert.equal(t.layer.set.records.get('m1').cfi, want);
    assert.equal(t.layer.lost.size, 0);
    assert.deepEqual(t.writes().map((c) => c.items[0].target.selector[0].value), [want], 'the new place is written once');
    assert.deepEqual(t.foliate.painted.map((p) => p.value), [want], 'drawn at the new place only');
    assert.ok(t.foliate.removed.includes(wrong), 'the old place is taken off');
    assert.equal(t.layer.set.canUndo(), false, 'no undo step');
  });
}

test('relocation: words that are gone leave the mark lost and written as it was; a place past the text is searched', async () => {
  const item = (id, cfi, exact) => ({ id: 'urn:tomel:' + id, target: { selector: [{ type: 'FragmentSelector', value: cfi },
    { type: 'TextQuoteSelector', exact, prefix: '', suffix: '' }] } });
  const t = make({ read: { json: JSON.stringify({ type: 'AnnotationCollection', items: [
    item('gone', 'epubcfi(/6/2!/4,/0,/5)', 'a heron'),
    // Past the end of the shortened section: the stand-in refuses it as foliate-js does.
    item('far', 'epubcfi(/6/2!/4,/900,/915)', 'counted barrels'),
  ] }) } });
  await t.layer.loadAll();
  await settle();
  assert.deepEqual([...t.layer.lost], ['gone']);
  assert.equal(t.seen.filter((w) => w === 'loaded').length, 2, 'lost is reported once');
  t.layer.drawAll();
  await settle();
  assert.equal(t.seen.filter((w) => w === 'loaded').length, 2, 'and not again');
  const at = t.sectionDoc.all.indexOf('counted barrels');
  assert.equal(t.layer.set.records.get('far').cfi, 'epubcfi(/6/2!/4,/' + at + ',/' + (at + 15) + ')');
  assert.equal(t.layer.set.records.get('gone').cfi, 'epubcfi(/6/2!/4,/0,/5)');
  const moved = t.layer.set.records.get('far').cfi;
  assert.ok(t.foliate.painted.some((p) => p.key === 'far' && p.value === moved), 'drawn where its words are');
  assert.ok(!t.foliate.painted.some((p) => p.key === 'gone'));
});

test('an unreadable side-car: said as a problem, nothing marked, nothing ever written', async () => {
  const cases = [
    ['the native read fails', () => { throw new Error("the book's annotations cannot be read (permission denied)"); },
      "the book's annotations cannot be read (permission denied)"],
    ['the text is not JSON', () => ({ json: '{"type": "AnnotationCollection", "items": [', moved: false }), /^the annotations are not valid JSON \(/],
    ['the text is not a collection', () => ({ json: '[]', moved: false }), 'the annotations are not an annotation collection'],
  ];
  for (const [name, read, message] of cases) {
    const t = make({ read });
    await t.layer.loadAll();
    if (typeof message === 'string') assert.equal(t.layer.unreadable, message, name);
    else assert.match(t.layer.unreadable, message, name);
    assert.deepEqual(t.said, [["Tomel could not read this book's annotations, so new ones cannot be kept: " + t.layer.unreadable, true]], name);
    assert.deepEqual(t.seen, ['loaded'], name);
    t.sectionDoc.select('the mill');
    t.layer.setTool('highlight');
    assert.equal(t.layer.set.records.size, 0, name);
    t.layer.persist();
    await t.layer.writing;
    assert.deepEqual(t.writes(), [], name);
    assert.equal(t.layer.set.isModified(), false, name);
  }
});

test('a mark made before the side-car was read waits: nothing is written over what is not read yet', async () => {
  let answer;
  const t = make({ read: () => new Promise((resolve) => { answer = resolve; }) });
  await settle();
  t.sectionDoc.select('the mill');
  t.layer.setTool('highlight');
  assert.equal(t.layer.set.records.size, 0);
  answer({ json: null, moved: false });
  await t.layer.loadAll();
  t.layer.setTool('highlight');
  await t.layer.writing;
  assert.equal(t.writes().length, 1);
});

test('a preview is drawn in place of its mark; hiding takes every mark off and showing puts them back', async () => {
  const t = make();
  await t.layer.loadAll();
  t.sectionDoc.select('the mill');
  t.layer.setTool('highlight');
  await settle();
  const r = t.layer.selectedRecord();
  t.foliate.painted.length = 0;
  t.layer.preview = { ...r, kind: 'strike' };
  t.layer.showPreview();
  await settle();
  assert.deepEqual(t.foliate.painted.map((p) => [p.key, p.g.attrs['data-kind']]), [[r.key, 'strike']]);
  t.layer.setVisible(false);
  await settle();
  assert.deepEqual(t.foliate.removed, [r.cfi]);
  assert.equal(t.layer.drawn.size, 0);
  t.foliate.painted.length = 0;
  t.layer.preview = null;
  t.layer.setVisible(true);
  await settle();
  assert.deepEqual(t.foliate.painted.map((p) => [p.key, p.g.attrs['data-kind']]), [[r.key, 'highlight']]);
  assert.deepEqual(t.writes().length, 1, 'showing and hiding write nothing');
});

test('a click on a mark selects it, switching to the annotation tool unless a marking tool is on', async () => {
  const t = make();
  await t.layer.loadAll();
  t.sectionDoc.select('the mill');
  t.layer.setTool('underline');
  const r = t.layer.set.list()[0];
  const show = (value) => t.foliate.dispatchEvent(new t.context.CustomEvent('show-annotation', { detail: { value, index: 0 } }));
  for (const [tool, after] of [['select', 'annotation'], ['strike', 'strike']]) {
    t.layer.setTool(tool);
    t.layer.select(null);
    show(r.cfi);
    assert.equal(t.layer.tool, after, tool);
    assert.equal(t.layer.selected, r.key, tool);
  }
  show('epubcfi(/6/2!/4,/1,/2)');
  assert.equal(t.layer.selected, r.key, 'a place without a mark changes nothing');
});

test('export waits for the read and sends the collection; the answer is the file name or null', async () => {
  const item = { id: 'urn:tomel:k1', target: { selector: { type: 'FragmentSelector', value: ITEM_CFI } } };
  for (const answer of ['River annotations.json', null]) {
    let release;
    const read = () => new Promise((resolve) => {
      release = () => resolve({ json: JSON.stringify({ type: 'AnnotationCollection', items: [item] }) });
    });
    const t = make({ read, exported: answer });
    const exported = t.layer.exportAll();
    await settle();
    assert.deepEqual(t.calls.map((c) => c.name), ['book_annotations_read'], 'nothing is exported before the read');
    release();
    assert.equal(await exported, answer);
    const call = t.calls.find((c) => c.name === 'book_annotations_export');
    assert.equal(call.args.id, 'd1');
    assert.deepEqual(JSON.parse(call.args.json).items.map((i) => i.id), ['urn:tomel:k1']);
  }
});
