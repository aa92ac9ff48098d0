// Saved signing styles under node: the stored record and its repairs, a
// full store that loses nothing, the WinAnsi rule, descriptions, and the
// geometry and operators a style composes to.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { load } = require('./load');

// Arrays made in the script's own context are compared by value.
const same = (a, b, m) => assert.deepEqual(a === undefined ? a : JSON.parse(JSON.stringify(a)), b, m);

const KEY = 'ui.tomel.signatures';
const NO_ROOM = 'There is no room on this device for another saved signature. Delete one you no longer use, or choose a smaller image.';
const CANNOT_READ = 'Tomel cannot read the signatures saved on this device now, so it leaves them as they are and cannot save new ones.';

function storage(initial) {
  const map = new Map(initial ? [[KEY, initial]] : []);
  return {
    full: false,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem(k, v) { if (this.full) { const e = new Error('quota'); e.name = 'QuotaExceededError'; throw e; } map.set(k, String(v)); },
    get record() { return JSON.parse(map.get(KEY)); },
  };
}

// Text is measured as 0.5 em a character, so widths are easy to follow.
const document = {
  createElement: () => ({ getContext: () => ({ font: '', measureText(t) { return { width: t.length * parseFloat(/([\d.]+)px/.exec(this.font)[1]) * 0.5 }; } }) }),
  fonts: { load: async () => [] },
};

function signatures(stored, extra) {
  const localStorage = storage(stored);
  const context = vm.createContext({ console, localStorage, document, crypto: { randomUUID: () => 'u' + Math.random() }, ...extra });
  const S = load('signatures.js', 'TomelSignatures', context);
  S.load();
  return { S, localStorage, context };
}

const style = (id, more) => ({ id, name: id, kind: 'draw', strokes: [[0, 0, 10, 10]], ...more });

test('a stored record is repaired on reading: bad JSON, a default that names no style, an empty list', () => {
  const cases = [
    ['{not json', [], null],
    [JSON.stringify({ styles: [style('a'), style('b')], defaultId: 'gone' }), ['a', 'b'], 'a'],
    [JSON.stringify({ styles: [style('a'), style('b')], defaultId: 'b' }), ['a', 'b'], 'b'],
    [JSON.stringify({ styles: 'nope', defaultId: 'a' }), [], null],
    [JSON.stringify({ version: 7, styles: [], defaultId: null }), [], null],
  ];
  for (const [text, ids, def] of cases) {
    const { S } = signatures(text);
    same(S.styles.map((s) => s.id), ids, text);
    assert.equal(S.defaultId, def, text);
  }
});

test('save appends or replaces, keeps created, and a full store leaves the styles as they were', () => {
  const { S, localStorage } = signatures();
  const heard = [];
  S.on(() => { throw new Error('a bad listener'); });
  S.on(() => heard.push(S.styles.length));
  S.save(style('a'), false);
  assert.equal(S.defaultId, 'a', 'the first style becomes the default');
  const created = S.get('a').created;
  S.save(style('b'), false);
  S.save({ ...style('a', { name: 'Again' }), created }, false);
  same(S.styles.map((s) => s.name), ['Again', 'b']);
  assert.equal(S.get('a').created, created);
  same(heard, [1, 2, 2], 'a listener that throws does not stop the next');
  same(localStorage.record.styles.map((s) => s.id), ['a', 'b']);
  assert.equal(localStorage.record.version, 1);

  localStorage.full = true;
  assert.throws(() => S.save(style('c'), true), { message: NO_ROOM });
  same(S.styles.map((s) => s.id), ['a', 'b']);
  assert.equal(S.defaultId, 'a');
  assert.throws(() => S.save({ ...style('b'), name: 'Changed' }, true), { message: NO_ROOM });
  assert.equal(S.get('b').name, 'b', 'a replaced style comes back too');
});

test('rename, set default and remove', () => {
  const { S, localStorage } = signatures(JSON.stringify({ styles: [style('a'), style('b'), style('c')], defaultId: 'b' }));
  S.rename('a', '   ');
  S.rename('zz', 'Nobody');
  assert.equal(S.get('a').name, 'a');
  S.rename('a', '  Mine ');
  assert.equal(localStorage.record.styles[0].name, 'Mine');
  S.setDefault('zz');
  assert.equal(S.defaultId, 'b');
  S.remove('b');
  assert.equal(S.defaultId, 'a', 'the first remaining style becomes the default');
  S.remove('a');
  S.remove('c');
  assert.equal(S.defaultId, null);
  assert.equal(S.defaultStyle(), null);
});

test('describe names the kind and the details shown', () => {
  const { S } = signatures();
  const cases = [
    [{ kind: 'type' }, 'Typed signature'],
    [{ kind: 'draw', showDate: true }, 'Drawn signature with date'],
    [{ kind: 'image', showName: true, printedName: 'Ann', showDate: true }, 'Signature image with printed name and date'],
    [{ kind: 'type', showName: true, printedName: 'Ann', showDate: true, showReason: true, reason: 'OK' }, 'Typed signature with printed name, date and reason'],
    [{ kind: 'type', showName: true, printedName: '', showReason: true, reason: '' }, 'Typed signature'],
    [{ kind: 'stamp' }, 'Signature'],
  ];
  for (const [s, want] of cases) assert.equal(S.describe(s), want);
});

test('WinAnsi: Latin-1, the 0x80 row, escapes, and anything else refused', () => {
  const { S } = signatures();
  const cases = [
    ['Zoë Ångström', '(Zo\xEB \xC5ngstr\xF6m)'],
    ['€ – “x”', '(\x80 \x96 \x93x\x94)'],
    ['a(b)c\\', '(a\\(b\\)c\\\\)'],
    ['Σοφία', null],
    ['山田', null],
    ['tab\there', null],
  ];
  for (const [text, want] of cases) assert.equal(S.winAnsi(text), want, text);
  assert.equal(S.dateText(new Date(2026, 11, 4)), '4 Dec 2026');
});

test('compose: scaling, layouts, lines, dots and the nothing-to-draw error', async () => {
  const { S } = signatures();
  const when = new Date(2026, 11, 14);
  // A typed mark 300 wide and 40 high is held by the width limit: k = 0.6.
  const wide = { kind: 'type', outlines: [[0, 0, 300, 0, 300, 40, 0, 40]], layout: 'above' };
  let d = await S.compose(wide, when);
  same(d.bbox, [0, 0, 186, 30]);
  assert.match(d.content, /^q 0\.09 0\.14 0\.28 rg\n/);
  assert.match(d.content, /\nh\nf\*\nQ$/);
  assert.equal(d.alt, 'Visual signature');

  // A one-point stroke is a dot: a line of length 0.01 with round caps.
  d = await S.compose({ kind: 'draw', strokes: [[5, 5]], layout: 'above' }, when);
  same(d.bbox, [0, 0, 42, 42]);
  assert.match(d.content, /^q 0\.09 0\.14 0\.28 RG 36 w 1 J 1 j\n21 21 m\n21\.01 21 l\nS\nQ$/);
  assert.match(d.svg, /stroke-linecap="round"/);

  // Beside: name (9.5 bold) and date (8.5); reason on but empty draws nothing.
  const beside = { kind: 'type', outlines: [[0, 0, 36, 0, 36, 36, 0, 36]], layout: 'beside', printedName: 'Ann (A)', showName: true,
    showDate: true, showReason: true, reason: '  ' };
  d = await S.compose(beside, when);
  // The widest line sets the width: the date, 11 characters at 8.5.
  same(d.bbox, [0, 0, 3 + 36 + 10 + 11 * 8.5 * 0.5 + 3, 42]);
  const lines = d.content.split('\n').filter((l) => l.startsWith('BT'));
  assert.equal(lines.length, 2);
  const textTop = 3 + (36 - 1.3 * 18) / 2;
  assert.equal(lines[0], `BT /HeBo 9.5 Tf 0.19 0.19 0.19 rg 49 ${Math.round((42 - textTop - 1.02 * 9.5) * 100) / 100} Td (Ann \\(A\\)) Tj ET`);
  assert.match(lines[1], /^BT \/Helv 8\.5 Tf .* \(14 Dec 2026\) Tj ET$/);
  assert.equal(d.alt, 'Visual signature: Ann (A), 14 Dec 2026');
  assert.match(d.svg, /<text [^>]*font-weight="bold"[^>]*>Ann \(A\)<\/text>/);

  // Markup in a printed name stays text in the SVG.
  d = await S.compose({ ...beside, printedName: '<b>&' }, when);
  assert.match(d.svg, />&lt;b&gt;&amp;<\/text>/);

  await assert.rejects(S.compose({ kind: 'draw', strokes: [] }, when), { message: 'This signature has nothing to draw' });
  await assert.rejects(S.compose({ kind: 'image' }, when), { message: 'This signature has nothing to draw' });
});

test('a name line outside WinAnsi is drawn from its outlines, scaled to the line', async () => {
  const asked = [];
  let context = null;
  const SignatureExtractor = {
    extractContoursFromText(text, font) {
      asked.push([text, font.fontWeight, context.OffscreenCanvas !== Offscreen]);
      return { newCurves: [[0, 0, 50, 0, 50, 100, 0, 100], [1, 1]] };
    },
  };
  const Offscreen = function Offscreen() {};
  const made = signatures(null, { pdfjsLib: { SignatureExtractor }, OffscreenCanvas: Offscreen });
  const S = made.S;
  context = made.context;
  const d = await S.compose({ kind: 'draw', strokes: [[0, 0, 100, 0]], layout: 'above', printedName: 'Σοφία', showName: true }, new Date());
  // Bold for the name line; the page's canvas stands in while pdf.js draws, and the real one comes back.
  same(asked, [['Σοφία', 'bold', true]]);
  assert.equal(context.OffscreenCanvas, Offscreen);
  assert.ok(!/Tj/.test(d.content));
  // s = 0.92 × 9.5 / 100: the outline is 8.74 high, its top 0.12 × 9.5 below the line top.
  const markH = 2.6 * 180 / 102.6;
  const top = 3 + markH + 4 + 0.12 * 9.5;
  const ys = [...d.svg.matchAll(/fill="rgb\(48,48,48\)"/g)];
  assert.equal(ys.length, 1);
  const path = /<path d="([^"]+)" fill="rgb\(48,48,48\)"/.exec(d.svg)[1];
  const nums = path.match(/-?[\d.]+/g).map(Number);
  const yValues = nums.filter((_, i) => i % 2 === 1);
  assert.ok(Math.abs(Math.min(...yValues) - top) < 0.02 && Math.abs(Math.max(...yValues) - (top + 8.74)) < 0.02, path);

  const none = signatures(null, { pdfjsLib: { SignatureExtractor: { extractContoursFromText: () => null } } }).S;
  await assert.rejects(none.outlines('x', none.FONTS.formal), { message: 'This name could not be drawn as a signature' });
  await assert.rejects(signatures().S.outlines('x', {}), { message: 'The PDF engine is not ready' });
});

// WebKit takes a write at once and its storage process drops it later when
// the data folder is read-only or full: the page's copy then reads as stored.
function droppingStorage(initial) {
  const map = new Map(initial ? [[KEY, initial]] : []);
  const taken = new Map();
  return {
    mode: 'keeps', // 'keeps', 'drops' (the storage process refuses), 'blank' (nothing can be read any more)
    writes: 0,
    getItem(k) { if (taken.has(k)) return taken.get(k); return this.mode === 'blank' ? null : (map.has(k) ? map.get(k) : null); },
    setItem(k, v) {
      this.writes++;
      if (this.mode === 'keeps') map.set(k, String(v));
      else taken.set(k, String(v));
    },
    answer() { taken.clear(); },
    get record() { return JSON.parse(map.get(KEY)); },
  };
}

function withTimers(stored) {
  const localStorage = droppingStorage(stored);
  const timers = [];
  const context = vm.createContext({ console, localStorage, document, setTimeout: (fn) => timers.push(fn), crypto: { randomUUID: () => 'u' + Math.random() } });
  const S = load('signatures.js', 'TomelSignatures', context);
  S.load();
  const later = () => { localStorage.answer(); while (timers.length) timers.shift()(); };
  return { S, localStorage, later };
}

test('a write the storage takes and drops later: the styles go back to what is stored, and the store says so once', () => {
  const { S, localStorage, later } = withTimers(JSON.stringify({ styles: [style('a'), style('b')], defaultId: 'a' }));
  let heard = 0;
  S.on(() => { heard++; });
  localStorage.mode = 'drops';
  S.save(style('c'), true);
  same(S.styles.map((s) => s.id), ['a', 'b', 'c'], 'taken at first');
  later();
  same(S.styles.map((s) => s.id), ['a', 'b']);
  assert.equal(S.defaultId, 'a');
  assert.equal(heard, 2, 'told when taken and when dropped');
  assert.equal(S.takeProblem(), NO_ROOM);
  assert.equal(S.takeProblem(), null, 'said once');
  same(localStorage.record.styles.map((s) => s.id), ['a', 'b']);

  // Kept writes are read back as they were and say nothing.
  localStorage.mode = 'keeps';
  S.rename('a', 'Mine');
  later();
  assert.equal(S.get('a').name, 'Mine');
  assert.equal(S.problem, null);
});

test('a store that reads nothing after dropping a write keeps what was shown and is not written over', () => {
  const { S, localStorage, later } = withTimers(JSON.stringify({ styles: [style('a'), style('b')], defaultId: 'b' }));
  localStorage.mode = 'blank';
  S.remove('a');
  later();
  same(S.styles.map((s) => s.id), ['a', 'b'], 'the earlier styles stay in view');
  assert.equal(S.defaultId, 'b');
  assert.equal(S.takeProblem(), NO_ROOM);
  S.load();
  same(S.styles.map((s) => s.id), ['a', 'b'], 'reading nothing again changes nothing');
  const writes = localStorage.writes;
  assert.throws(() => S.save(style('c'), false), { message: CANNOT_READ });
  assert.equal(localStorage.writes, writes, 'nothing more is written over what it holds');
  same(S.styles.map((s) => s.id), ['a', 'b']);
});

test('failed writes of every change leave the list as stored, and a store that cannot be read is never written', () => {
  const stored = JSON.stringify({ styles: [style('a'), style('b')], defaultId: 'a' });
  const { S, localStorage } = signatures(stored);
  localStorage.full = true;
  for (const [what, change] of [['rename', () => S.rename('a', 'Other')], ['default', () => S.setDefault('b')], ['remove', () => S.remove('a')]]) {
    assert.throws(change, { message: NO_ROOM }, what);
    same(S.styles.map((s) => [s.id, s.name]), [['a', 'a'], ['b', 'b']], what);
    assert.equal(S.defaultId, 'a', what);
  }
  // A storage that takes a write without keeping it.
  const deaf = signatures(stored);
  deaf.localStorage.setItem = () => {};
  assert.throws(() => deaf.S.save(style('c'), false), { message: NO_ROOM });
  same(deaf.S.styles.map((s) => s.id), ['a', 'b']);

  // Reading fails: nothing is shown as stored, the store says why, and no write replaces the record.
  const unreadable = signatures(stored);
  let writes = 0;
  unreadable.localStorage.getItem = () => { throw new Error('SecurityError'); };
  unreadable.localStorage.setItem = () => { writes++; };
  unreadable.S.load();
  same(unreadable.S.styles, []);
  assert.equal(unreadable.S.takeProblem(), CANNOT_READ);
  assert.throws(() => unreadable.S.save(style('c'), false), { message: CANNOT_READ });
  assert.equal(writes, 0);
});

test('a storage that reads as empty and drops the first write of the run: the record may be there unread and is not written over', () => {
  const cases = [
    ['drops, nothing read', null, 'drops', CANNOT_READ],
    ['keeps, nothing read', null, 'keeps', null],
    ['drops, a record read', JSON.stringify({ styles: [style('a')], defaultId: 'a' }), 'drops', null],
  ];
  for (const [what, stored, mode, problem] of cases) {
    const { S, localStorage, later } = withTimers(stored);
    localStorage.mode = mode;
    S.init();
    later();
    assert.equal(S.takeProblem(), problem, what);
    if (problem) {
      S.load();
      const writes = localStorage.writes;
      assert.throws(() => S.save(style('c'), false), { message: problem }, what);
      assert.equal(localStorage.writes, writes, what);
    }
  }
});
