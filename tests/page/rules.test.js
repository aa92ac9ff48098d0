// The rules module under node: zoom, page box and print range with their
// sentences, paper, sizes, dates, the location history, the recent list,
// find and snippets.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');

const Tomel = load('tomel.js', 'Tomel');
// Values made in the script's own realm carry its prototypes.
const plain = (v) => JSON.parse(JSON.stringify(v));

test('zoom steps from any scale, with the tolerance, and stop at the limits', () => {
  const cases = [
    [1.2, 1, 1.25], [1.2, -1, 1.1], [1.25, 1, 1.5], [1.25, -1, 1.1], [8, 1, 8], [0.1, -1, 0.1],
    [0.9999999, 1, 1.1], [1.0000001, -1, 0.9], [20, -1, 8], [0.01, 1, 0.1], [0.01, -1, 0.1], [1, 0, 0.9],
  ];
  for (const [scale, direction, next] of cases) {
    assert.equal(Tomel.zoomStep(scale, direction), next, `${scale} ${direction}`);
  }
  assert.deepEqual([Tomel.clampZoom(0.01), Tomel.clampZoom(9), Tomel.clampZoom(2)], [0.1, 8, 2]);
  assert.deepEqual([Tomel.ZOOM_MIN, Tomel.ZOOM_MAX], [0.1, 8]);
});

test('the page position repeats a label only when it says something new', () => {
  const cases = [
    [[12, 140, 'xii'], '12 of 140 · label xii'],
    [[5, 10, '5'], '5 of 10'],
    [[5, 10, null], '5 of 10'],
    [[5, 10, ''], '5 of 10'],
    [[5, 10, undefined], '5 of 10'],
  ];
  for (const [args, text] of cases) assert.equal(Tomel.pagePosition(...args), text);
});

test('the page box takes physical pages first, then labels, and names what it cannot find', () => {
  const labels = ['i', 'ii', '1', '2', '3', '1000', '7', '8', '9', '10'];
  const cases = [
    [' 7 ', null, { page: 7 }],
    ['0', null, { error: 'There is no page 0. Pages run from 1 to 10.' }],
    ['11', null, { error: 'There is no page 11. Pages run from 1 to 10.' }],
    ['', null, { error: 'Type a page number.' }],
    ['   ', null, { error: 'Type a page number.' }],
    ['ii', labels, { page: 2 }],
    ['1', labels, { page: 1 }],
    ['1000', labels, { page: 6 }],
    ['II', labels, { error: 'There is no page II. Pages run from 1 to 10.' }],
    ['x', null, { error: 'There is no page x. Pages run from 1 to 10.' }],
  ];
  for (const [text, l, answer] of cases) assert.deepEqual(plain(Tomel.parsePageInput(text, 10, l)), answer, text);
});

test('print ranges: pages in the order typed, each once, and a sentence for every refusal', () => {
  const cases = [
    ['1-3, 5; 8-', { pages: [1, 2, 3, 5, 8, 9, 10] }],
    ['3\u20135', { pages: [3, 4, 5] }],
    ['-3', { pages: [1, 2, 3] }],
    ['5, 1-6', { pages: [5, 1, 2, 3, 4, 6] }],
    ['4 - 4', { pages: [4] }],
    ['a', { error: '\u201ca\u201d is not a page or a range. Use numbers like 1-3, 5.' }],
    ['1, -', { error: '\u201c-\u201d is not a page or a range. Use numbers like 1-3, 5.' }],
    ['2-3-4', { error: '\u201c2-3-4\u201d is not a page or a range. Use numbers like 1-3, 5.' }],
    ['0-3', { error: 'There is no page 0 in \u201c0-3\u201d. Pages run from 1 to 10.' }],
    ['3-12', { error: 'There is no page 12 in \u201c3-12\u201d. Pages run from 1 to 10.' }],
    ['12-3', { error: 'There is no page 12 in \u201c12-3\u201d. Pages run from 1 to 10.' }],
    ['11', { error: 'There is no page 11 in \u201c11\u201d. Pages run from 1 to 10.' }],
    ['  ', { error: 'Type the pages to print, for example 1-3, 5.' }],
    [', ;, ', { error: 'Type the pages to print, for example 1-3, 5.' }],
  ];
  for (const [text, answer] of cases) assert.deepEqual(plain(Tomel.parsePageRange(text, 10)), answer, text);
});

test('a range typed backwards is refused with a sentence that says so', () => {
  const { error } = Tomel.parsePageRange('1, 3-1', 10);
  assert.equal(error, 'The range \u201c3-1\u201d runs backwards. Write the lower page first, like 1-3.');
  assert.doesNotMatch(error, /There is no page/);
});

test('paper follows the choice and, when automatic, the page\'s shape', () => {
  const wide = { width: 842, height: 595 };
  const tall = { width: 595, height: 842 };
  const cases = [
    [['a4', 'auto', wide], { name: 'A4', width: 841.89, height: 595.28, landscape: true }],
    [['a4', 'portrait', wide], { name: 'A4', width: 595.28, height: 841.89, landscape: false }],
    [['letter', 'landscape', tall], { name: 'Letter', width: 792, height: 612, landscape: true }],
    [['page', 'portrait', wide], { name: 'Page size', width: 595, height: 842, landscape: false }],
    [['constructor', 'auto', tall], { name: 'Page size', width: 595, height: 842, landscape: false }],
  ];
  for (const [args, paper] of cases) assert.deepEqual(plain(Tomel.printPaper(...args)), paper, args[0]);
  assert.equal(Tomel.PAPER.a3.height, 1190.55);
});

test('file sizes in bytes, KB and MB', () => {
  const cases = [[0, '0 bytes'], [1, '1 byte'], [512, '512 bytes'], [1023, '1023 bytes'], [1024, '1 KB'],
    [839680, '820 KB'], [1468006, '1.4 MB'], [1572864, '1.5 MB'], [10485760, '10 MB'], [24117248, '23 MB']];
  for (const [bytes, text] of cases) assert.equal(Tomel.fileSize(bytes), text, String(bytes));
});

test('PDF dates read as UTC with their offset applied', () => {
  const cases = [
    ['2026', '2026-01-01T00:00:00.000Z'],
    ['D:20261027134500Z', '2026-10-27T13:45:00.000Z'],
    ['D:20261027134500+02\'00\'', '2026-10-27T11:45:00.000Z'],
    ['D:20261027134500-0530', '2026-10-27T19:15:00.000Z'],
    ['  D:202610  trailing words', '2026-10-01T00:00:00.000Z'],
    ['D:0050', '0050-01-01T00:00:00.000Z'],
  ];
  for (const [text, iso] of cases) assert.equal(Tomel.pdfDate(text).toISOString(), iso, text);
  for (const text of ['', undefined, null, 'D:', 'D:26', 'x2026', 'D:20261327', 'D:20260230']) {
    assert.equal(Tomel.pdfDate(text), null, String(text));
  }
});

test('the location history keeps the newest jumps, skips a repeat and clears forward on a new jump', () => {
  const h = new Tomel.LocationHistory(50);
  for (let p = 1; p <= 60; p++) h.jumped({ page: p, top: 0 });
  assert.equal(h.back.length, 50);
  assert.equal(h.back[0].page, 11);

  h.jumped({ page: 60, top: 0.5 });
  assert.equal(h.back.length, 50, 'same page within a pixel');
  h.jumped(null);
  assert.equal(h.back.length, 50);

  assert.equal(h.goBack({ page: 99 }).page, 60);
  assert.equal(h.goBack({ page: 60 }).page, 59);
  assert.equal(h.canForward, true);
  assert.equal(h.goForward({ page: 59 }).page, 60);
  h.jumped({ page: 3 });
  assert.equal(h.canForward, false);
  assert.deepEqual(h.forward.length, 0);

  const empty = new Tomel.LocationHistory();
  assert.equal(empty.limit, 50);
  assert.equal(empty.canBack, false);
  assert.equal(empty.goBack({ page: 1 }), null);
  assert.equal(empty.goForward({ page: 1 }), null);
  assert.equal(empty.forward.length, 0, 'a refused step records nothing');
});

test('a viewer\'s listeners all hear an event even when one of them throws', () => {
  const events = new Tomel.Listeners();
  const heard = [];
  events.on('page', (n) => heard.push(['first', n]));
  events.on('page', () => { throw new Error('a broken listener'); });
  events.on('page', (n) => heard.push(['last', n]));
  events.on('scale', () => heard.push(['scale']));
  const errors = [];
  const real = console.error;
  console.error = (e) => errors.push(e.message);
  try {
    events.emit('page', 7);
    events.emit('nobody-listens', 1);
  } finally {
    console.error = real;
  }
  assert.deepEqual(heard, [['first', 7], ['last', 7]]);
  assert.deepEqual(errors, ['a broken listener']);
});

test('the recent list searches names only, pinned rows first, each newest first', () => {
  const rows = [
    { key: 'a', name: 'Annual Report.pdf', opened: '2026-03-01T10:00:00Z', place: 'report' },
    { key: 'b', name: 'notes.md', opened: '2026-03-04T10:00:00Z', place: '~' },
    { key: 'c', name: 'REPORT draft.pdf', opened: '2026-03-03T10:00:00Z', place: '~' },
    { key: 'd', name: 'old report.pdf', opened: '2020-01-01T00:00:00Z', place: '~' },
    { key: 'e', name: 'twin report.pdf', opened: '2026-03-03T10:00:00Z', place: '~' },
  ];
  const shown = plain(Tomel.recentShown(rows, ['d', 'gone'], '  RePoRt  '));
  assert.deepEqual(shown.map((r) => [r.key, r.pinned]), [['d', true], ['c', false], ['e', false], ['a', false]]);
  assert.equal(shown[3].place, 'report', 'other fields pass through');
  assert.equal(rows[0].pinned, undefined, 'rows are copied');
  assert.equal(Tomel.recentShown(rows, [], '').length, 5);
  assert.equal(Tomel.recentShown(rows, [], '~').length, 0, 'the folder is not searched');
});

test('when a document was opened, in local calendar days', () => {
  const at = (y, m, d, h, min) => new Date(y, m - 1, d, h, min);
  const now = at(2026, 10, 27, 0, 1);
  const cases = [
    [at(2026, 10, 27, 0, 0).toISOString(), 'Today 00:00'],
    [at(2026, 10, 26, 23, 59).toISOString(), 'Yesterday'],
    [at(2026, 10, 25, 12, 0).getTime(), '25 Oct 2026'],
    [at(2026, 10, 30, 9, 0).toISOString(), '30 Oct 2026'],
    ['not a date', ''],
    [null, ''],
    ['', ''],
  ];
  for (const [value, text] of cases) assert.equal(Tomel.whenOpened(value, now), text, String(value));
  assert.match(Tomel.whenOpened(new Date().toISOString()), /^Today \d\d:\d\d$/);
});

test('the tab strip shows from two documents on', () => {
  assert.deepEqual([0, 1, 2, 5].map(Tomel.showsTabStrip), [false, false, true, true]);
});

test('find matches phrases across line breaks, whole words and letter case', () => {
  const text = 'The quick\n   brown fox. The Quick brown dog.';
  assert.deepEqual(plain(Tomel.findInText(text, ' quick   brown ')), [{ start: 4, end: 18 }, { start: 28, end: 39 }]);
  assert.deepEqual(plain(Tomel.findInText(text, 'Quick', { caseSensitive: true })), [{ start: 28, end: 33 }]);
  const cases = [['concatenate', 0], ['cat_2', 0], ['the cat.', 1], ['cat cat', 2], ['écat', 0], ['cat9', 0]];
  for (const [t, n] of cases) assert.equal(Tomel.findInText(t, 'cat', { wholeWords: true }).length, n, t);
  assert.equal(Tomel.findInText('a (b) [c] $1.5*', '(b) [c] $1.5*').length, 1, 'special characters are literal');
  assert.deepEqual(plain(Tomel.findInText(text, '   ')), []);
});

test('snippets complete cut words and mark what was left out', () => {
  const start = Tomel.snippet('Match at the start of a sentence.', 0, 5);
  assert.deepEqual(plain(start), { before: '', match: 'Match', after: ' at the start of a sentence.' });

  const long = 'word '.repeat(100) + 'needle' + ' word'.repeat(100);
  const mid = Tomel.snippet(long, 500, 506);
  assert.equal(mid.before[0], '\u2026');
  assert.equal(mid.after[mid.after.length - 1], '\u2026');
  assert.equal(mid.match, 'needle');
  assert.match(mid.before, /^\u2026(word )+$/, 'the cut word is completed');

  const spaced = Tomel.snippet('a   b\n\nMATCH\t\tc  d', 7, 12, 7);
  assert.deepEqual(plain(spaced), { before: 'a b ', match: 'MATCH', after: ' c d' });
});

test('counted nouns', () => {
  assert.deepEqual([Tomel.plural(1, 'match', 'matches'), Tomel.plural(12, 'match', 'matches'), Tomel.plural(0, 'page', 'pages')],
    ['1 match', '12 matches', '0 pages']);
});

test('the engine promise is one promise, resolved once by the loader', async () => {
  assert.equal(Tomel.engine(), Tomel.engine());
  const record = { pdfjsLib: {} };
  Tomel.engineLoaded(record);
  assert.equal(await Tomel.engine(), record);
});

test('the viewers a launch will want follow the extensions, whatever their case', () => {
  const cases = [
    [['pdf'], { pdf: true, book: false }],
    [['PDF', 'epub'], { pdf: true, book: true }],
    [['fb2'], { pdf: false, book: true }], [['azw3'], { pdf: false, book: true }], [['markdown'], { pdf: false, book: true }],
    [['xps', 'txt', ''], { pdf: false, book: false }],
    [[], { pdf: false, book: false }], [null, { pdf: false, book: false }],
  ];
  for (const [extensions, wants] of cases) assert.deepEqual(plain(Tomel.viewersFor(extensions)), wants, String(extensions));
});

// Every address the page preloads must be one the build serves: a wrong one
// costs a fetch and saves nothing, without a word.
const served = (() => {
  const fs = require('node:fs');
  const path = require('node:path');
  const src = path.join(__dirname, '..', '..', 'src');
  const vendor = fs.readFileSync(path.join(src, 'vendor', 'files.txt'), 'utf8').split('\n')
    .filter((line) => line.trim() && !line.startsWith('#')).map((line) => line.trim().split(/\s+/)[1].slice(1));
  return (href) => vendor.includes(href) || fs.existsSync(path.join(src, href));
})();

test('the launch hint is read from the address once and taken off it, starts no worker for books, and preloads what the viewers import', () => {
  // With a PDF, pdf.js's viewer styles apply with the engine; without one they match nothing.
  const pdfjs = ['engine.js', 'vendor/pdfjs/pdf.mjs', 'vendor/pdfjs/pdf_viewer.mjs'];
  const foliate = ['vendor/foliate/view.js', 'vendor/foliate/paginator.js'];
  const cases = [
    ['#launch=pdf,epub', ['pdf', 'epub'], 1, [...pdfjs, ...foliate, 'vendor/foliate/epub.js', 'vendor/foliate/vendor/zip.js']],
    ['#launch=', [], 0, []],
    ['#launch=epub,..,X%20', ['epub'], 0, [...foliate, 'vendor/foliate/epub.js']],
    ['#launch=fb2', ['fb2'], 0, foliate],
    ['#help', null, 0, []],
    ['', null, 0, []],
  ];
  for (const [hash, hint, workers, preloads] of cases) {
    const replaced = [];
    const started = [];
    const links = [];
    const styles = { media: 'not all' };
    const context = {
      location: { hash, pathname: '/index.html', search: '' },
      history: { state: null, replaceState: (state, title, url) => replaced.push(url) },
      document: {
        createElement: () => ({}), head: { append: (link) => links.push(link) },
        getElementById: (id) => (id === 'pdf-viewer-styles' ? styles : null),
      },
      Worker: class { constructor(url) { started.push(url); } addEventListener() {} },
    };
    const rules = load('tomel.js', 'Tomel', context);
    assert.deepEqual(rules.launchHint === null ? null : plain(rules.launchHint), hint, hash);
    assert.deepEqual(replaced, hint === null ? [] : ['/index.html'], hash);
    assert.equal(started.length, workers, hash);
    if (workers) {
      assert.equal(started[0], 'vendor/pdfjs/pdf.worker.mjs');
      assert.ok(rules.takeEarlyWorker(), hash);
    }
    assert.equal(rules.takeEarlyWorker(), null, hash);
    assert.equal(styles.media, workers ? 'all' : 'not all', hash);
    assert.ok(links.every((link) => link.rel === 'modulepreload'), hash);
    const hrefs = links.map((link) => link.href);
    for (const href of preloads) assert.ok(hrefs.includes(href), `${hash} preloads ${href}`);
    if (!preloads.length) assert.deepEqual(hrefs, [], hash);
    if (!preloads.some((href) => href.includes('pdfjs'))) assert.ok(!hrefs.some((href) => href.includes('pdfjs')), hash);
    for (const href of hrefs) assert.ok(served(href), `${href} is served`);
  }
});
