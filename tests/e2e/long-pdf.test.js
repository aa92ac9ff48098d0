// A PDF of thousands of pages in the real window: the thumbnail list holds
// only the rows near the visible part of the pane yet reaches every page and
// steps through them by Tab; page views come as they are needed, so a jump to
// the last page before the others exist lands there, and once they all exist
// the document scrolls to its end and back through the history. Pages are
// found by number in any order whatever the shape of the file's page tree.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Key } = require('selenium-webdriver');
const { launch } = require('./harness');
const { makePdf, textPages } = require('../../tools/make_test_pdfs');

const PAGES = 6000;
let app;
let dir;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-long-'));
  const file = path.join(dir, 'long.pdf');
  fs.writeFileSync(file, makePdf({ pages: textPages(PAGES) }));
  app = await launch({ args: [file] });
  await app.until(`
    const doc = TomelDocuments.active;
    const view = doc && doc.viewer && doc.viewer.getPageView(0);
    const thumbs = document.querySelectorAll('#thumbs .thumb').length;
    return (!!view && view.renderingState === 3 && thumbs > 0) || [!!doc, view ? view.renderingState : -1, thumbs];`,
  { what: 'the first page and the thumbnails drawn' });
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The engine's bridge and the scheme must carry a document's bytes alike,
// the end of the file clamped and an empty range empty.
test('read_range gives the file\'s bytes through the bridge as over the scheme', async () => {
  const bytes = fs.readFileSync(path.join(dir, 'long.pdf'));
  const ranges = [[0, 1048576], [12345, 3000000], [bytes.length - 1000, 5000], [bytes.length, 10], [100, 0]];
  const { value, error } = await app.run(`
    const id = TomelDocuments.active.id;
    const hex = async (b) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', b)), (x) => x.toString(16).padStart(2, '0')).join('');
    const out = [];
    for (const [start, length] of args[0]) {
      const bridged = await zirnShell.invoke('read_range', { id, start, length });
      const scheme = await zirnShell.invoke('read_range', { id, start, length }, {});
      out.push([bridged instanceof ArrayBuffer, bridged.byteLength, await hex(bridged), scheme.byteLength, await hex(scheme)]);
    }
    return out;`, ranges);
  assert.equal(error, undefined);
  const crypto = require('node:crypto');
  ranges.forEach(([start, length], i) => {
    const want = bytes.subarray(start, Math.min(bytes.length, start + length));
    const digest = crypto.createHash('sha256').update(want).digest('hex');
    assert.deepEqual(value[i], [true, want.length, digest, want.length, digest], `range ${start}+${length}`);
  });
});

const FRAMES = 'const frames = async (n = 2) => { for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); };';

test('the thumbnail list holds a few rows, yet scrolls to the last page, draws it and goes there', async () => {
  const { value, error } = await app.run(`${FRAMES}
    TomelNav.show('thumbnails', true);
    const body = document.getElementById('nav-body');
    const rows = () => document.querySelectorAll('#thumbs .thumb').length;
    const atStart = rows();
    body.scrollTop = body.scrollHeight;
    await frames();
    const last = document.querySelector('#thumbs .thumb[data-page="${PAGES}"]');
    const box = body.getBoundingClientRect();
    const r = last ? last.getBoundingClientRect() : null;
    for (let i = 0; i < 200 && last && !last.dataset.drawn; i++) await frames(1);
    await new Promise((resolve) => setTimeout(resolve, 500));
    const canvas = last && last.querySelector('canvas');
    const data = canvas ? canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data : [];
    let ink = false;
    for (let i = 0; i < data.length; i += 4) if (data[i + 3] === 255 && data[i] < 200) { ink = true; break; }
    last.click();
    return { count: document.getElementById('nav-count').textContent, atStart, atEnd: rows(),
      seen: !!r && r.top >= box.top - 1 && r.bottom <= box.bottom + 1, ink,
      page: TomelDocuments.active.page, current: last.getAttribute('aria-current'),
      height: document.getElementById('thumbs').offsetHeight };`);
  assert.equal(error, undefined, error);
  assert.equal(value.count, String(PAGES));
  for (const n of [value.atStart, value.atEnd]) assert.ok(n > 0 && n < 100, `${n} rows in the list`);
  assert.ok(value.height > PAGES * 60, 'the list is as tall as all its rows');
  assert.equal(value.seen, true, 'the last row is in sight at the end of the list');
  assert.equal(value.ink, true, 'the last row is drawn');
  assert.equal(value.page, PAGES);
  assert.equal(value.current, 'page');
});

test('Tab steps from the last row made to the next page\'s row, and Shift+Tab back', async () => {
  const edge = await app.run(`${FRAMES}
    const body = document.getElementById('nav-body');
    body.scrollTop = 0;
    await frames();
    const pages = [...document.querySelectorAll('#thumbs .thumb')].map((t) => Number(t.dataset.page));
    const last = Math.max(...pages);
    // Out of sight, so the pane does not scroll to it and make more rows.
    document.querySelector('#thumbs .thumb[data-page="' + last + '"]').focus({ preventScroll: true });
    await frames();
    return [last, !!document.querySelector('#thumbs .thumb[data-page="' + (last + 1) + '"]')];`);
  assert.deepEqual(edge.value.slice(1), [false], 'the next page has no row yet');
  const focused = () => app.run('return Number(document.activeElement.dataset.page) || 0;');
  await app.web.actions().sendKeys(Key.TAB).perform();
  assert.equal((await focused()).value, edge.value[0] + 1);
  await app.web.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
  assert.equal((await focused()).value, edge.value[0]);
});

test('page views come as needed: a jump to the last page lands, then the whole document scrolls', async () => {
  const { value, error } = await app.run(`${FRAMES}
    const [row] = await zirnShell.invoke('recent_pdfs', {});
    const choice = await zirnShell.invoke('open_recent_pdf', { key: row.key });
    const lines = await TomelDocuments.openChosen(choice.opened);
    if (lines.length) throw new Error(lines.join('; '));
    const doc = TomelDocuments.active;
    const out = { early: doc.view.querySelectorAll('.page').length };
    doc.goToPage(${PAGES}, { jump: true });
    const drawn = (n) => doc.viewer.getPageView(n - 1).renderingState === 3;
    for (let i = 0; i < 600 && !drawn(${PAGES}); i++) await frames(1);
    out.jumped = [doc.page, drawn(${PAGES})];
    await doc.viewer.pagesPromise;
    out.all = doc.view.querySelectorAll('.page').length;
    doc.back();
    out.back = doc.page;
    doc.scroller.scrollTop = doc.scroller.scrollHeight;
    for (let i = 0; i < 100 && doc.page !== ${PAGES}; i++) await frames(1);
    out.scrolled = doc.page;
    await TomelDocuments.close(doc);
    return out;`);
  assert.equal(error, undefined, error);
  assert.ok(value.early < PAGES, `${value.early} page views at first`);
  assert.deepEqual(value.jumped, [PAGES, true]);
  assert.equal(value.all, PAGES);
  assert.equal(value.back, 1);
  assert.equal(value.scrolled, PAGES);
});

// A word on every page: the hits reach the list in batches while pages' text
// is asked for ahead, and still every hit is listed, in page order, and counted;
// a hit far down the list is shown when chosen. Pages' text is kept only up to
// a bound (here a few pages' worth): the oldest is asked of the engine again,
// the newest is not, and both read the same.
test('a search for a word on every page lists and counts every hit in page order, and keeps only some pages\' text', async () => {
  await app.value(`window.__textKept = TomelPdfDocument.textKeptChars;
    TomelPdfDocument.textKeptChars = 100;
    TomelNav.find();
    const box = document.getElementById('search-query');
    box.value = 'page';
    box.dispatchEvent(new Event('input'));`);
  // The status names the page reached: each change is progress.
  await app.until(`const status = document.getElementById('search-status').textContent;
    return (document.getElementById('search-cancel').hidden && TomelNav.search.query === 'page' && status !== '') || status;`,
  { what: 'the search of every page' });
  // The list holds the rows near sight only: walked from top to bottom, it
  // shows every heading and hit once, in page order.
  const found = await app.task(`
    const body = document.getElementById('nav-body');
    const list = document.getElementById('search-results');
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    // Every block in sight has its rows.
    const filled = () => {
      const view = body.getBoundingClientRect();
      return [...list.children].every((b) => {
        const r = b.getBoundingClientRect();
        return r.bottom < view.top || r.top > view.bottom || b.childElementCount > 0;
      });
    };
    const heads = new Set();
    const hits = new Map();
    let ordered = true;
    let most = 0;
    body.scrollTop = 0;
    for (;;) {
      for (let i = 0; i < 100 && !filled(); i++) await frame();
      const rows = [...list.querySelectorAll('.search-page, .search-hit')];
      most = Math.max(most, rows.length);
      let last = -1;
      for (const row of rows) {
        if (row.classList.contains('search-page')) { heads.add(row.textContent); continue; }
        const index = Number(row.dataset.result);
        if (index <= last) ordered = false;
        last = index;
        hits.set(index, row.textContent.trim());
      }
      step();
      if (body.scrollTop + body.clientHeight >= body.scrollHeight - 1) break;
      body.scrollTop += body.clientHeight + 1000;
      await frame();
    }
    return {
      status: document.getElementById('search-status').textContent,
      count: document.getElementById('nav-count').textContent,
      heads: heads.size,
      headsAll: Array.from({ length: ${PAGES} }, (_, i) => 'Page ' + (i + 1)).every((h) => heads.has(h)),
      hits: hits.size,
      hitsAll: [...hits].every(([i, text]) => text === 'Page ' + (i + 1)),
      ordered,
      fewHeld: most < ${PAGES} / 4,
      results: TomelNav.search.results.every((r, i) => r.page === i + 1 && r.index === 0),
    };`, { what: 'the walk down the hit list' });
  assert.deepEqual(found, {
    status: PAGES + ' matches', count: String(PAGES), heads: PAGES, headsAll: true, hits: PAGES, hitsAll: true,
    ordered: true, fewHeld: true, results: true,
  });
  const { value: later, error } = await app.run(`
    try {
      const doc = TomelDocuments.active;
      const getPage = doc.pdf.getPage;
      // The highlight's find reads the hit's own page first, not every page before it.
      const findAsked = [];
      doc.pdf.getPage = (n) => { findAsked.push(n); return getPage.call(doc.pdf, n); };
      TomelNav.search.select(${PAGES} - 2);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      doc.pdf.getPage = getPage;
      const reads = doc.findController._extractTextPromises;
      await Promise.all([reads[0], reads[${PAGES} - 1]]);
      const hit = document.querySelector('#search-results .search-hit[data-result="${PAGES - 2}"]');
      const pane = document.getElementById('nav-body').getBoundingClientRect();
      const box = hit.getBoundingClientRect();
      const asked = [];
      doc.pdf.getPage = (n) => { asked.push(n); return getPage.call(doc.pdf, n); };
      const texts = [(await doc.pageText(1)).trim(), (await doc.pageText(${PAGES})).trim()];
      doc.pdf.getPage = getPage;
      return {
        firstRead: findAsked[0],
        current: hit.classList.contains('current') && document.querySelectorAll('#search-results .current').length === 1,
        seen: box.top >= pane.top && box.bottom <= pane.bottom,
        // The view asks for the pages it draws meanwhile.
        asked: asked.filter((n) => n === 1 || n === ${PAGES}),
        texts,
      };
    } finally {
      TomelPdfDocument.textKeptChars = window.__textKept;
    }`);
  assert.equal(error, undefined, error);
  assert.deepEqual(later, { firstRead: PAGES - 1, current: true, seen: true, asked: [1], texts: ['Page 1', 'Page ' + PAGES] });
});

// A lookup steps over the kids before its page by the counts it has learnt:
// each shape below, asked for its pages shuffled (the worker's caches emptied
// halfway), must give every number its own page, with what the page inherits;
// a /Count the tree does not hold is not believed.
test('pages are found by number in any order, whatever the shape of the page tree', async () => {
  const pagesOf = (count, inherits = false) => Array.from({ length: count },
    (_, i) => ({ inherits, text: [{ x: 20, y: 50, size: 12, str: 'Page ' + (i + 1) }] }));
  const range = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);
  // Page i, then a node holding the rest.
  const chain = (from, to) => (to - from <= 1 ? [from] : [from, chain(from + 1, to)]);
  const balanced = (from, size, fan) => (size <= fan ? range(from, from + size)
    : range(0, fan).map((i) => balanced(from + i * size / fan, size / fan, fan)));
  const letter = { view: '0 0 612 792', rotate: 0 };
  const shapes = [
    { name: 'flat', pages: pagesOf(1500) },
    { name: 'wide nodes under a wide root', pages: pagesOf(1600), tree: range(0, 40).map((i) => range(i * 40, i * 40 + 40)) },
    { name: 'deep', pages: pagesOf(60), tree: chain(0, 60) },
    { name: 'balanced', pages: pagesOf(81), tree: balanced(0, 81, 3) },
    { name: 'empty nodes, lone pages and a node without /Count', pages: pagesOf(24),
      tree: [[], 0, [1, 2], [[], [3], []], { count: null, kids: [4, [5, 6], 7] }, 8, range(9, 20), [[[20]]], [], 21, 22, 23] },
    { name: 'inherited size and turn', pages: pagesOf(6, true), tree: { resources: true, entries: '/MediaBox [0 0 300 400]',
      kids: [0, 1, { entries: '/Rotate 90 /MediaBox [0 0 500 200]', kids: [2, 3] }, { kids: [4, [5]] }] },
    expect: (n) => (n === 3 || n === 4 ? { view: '0 0 500 200', rotate: 90 } : { view: '0 0 300 400', rotate: 0 }) },
    { name: 'a node /Count below its pages', pages: pagesOf(30), tree: [range(0, 10), { count: 4, kids: range(10, 20) }, range(20, 30)] },
    { name: 'a root /Count above its pages', pages: pagesOf(30), tree: { count: 45, kids: [range(0, 10), range(10, 30)] } },
  ];
  let seed = 7;
  const shuffled = (count) => {
    const order = range(1, count + 1);
    for (let i = count - 1; i > 0; i--) {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      const j = seed % (i + 1);
      [order[i], order[j]] = [order[j], order[i]];
    }
    return order;
  };
  for (const shape of shapes) {
    const count = shape.pages.length;
    const order = shuffled(count);
    const found = await app.value(`
      const { pdfjsLib, documentOptions, worker } = await window.Tomel.engine();
      const data = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
      const task = pdfjsLib.getDocument({ ...documentOptions, data, worker: worker() });
      const pdf = await task.promise;
      try {
        const seen = {};
        for (const [i, n] of arguments[1].entries()) {
          if (i === arguments[1].length >> 1) await pdf.cleanup();
          const page = await pdf.getPage(n);
          const text = (await page.getTextContent()).items.map((item) => item.str).join('');
          seen[n] = { text, view: page.view.join(' '), rotate: page.rotate };
        }
        return { pages: pdf.numPages, seen };
      } finally {
        await task.destroy();
      }`, makePdf({ pages: shape.pages, tree: shape.tree }).toString('base64'), order);
    assert.equal(found.pages, count, `${shape.name}: the page count`);
    const expect = shape.expect || (() => letter);
    const wrong = order.filter((n) => {
      const { text, view, rotate } = found.seen[n];
      const want = expect(n);
      return text !== 'Page ' + n || view !== want.view || rotate !== want.rotate;
    }).map((n) => [n, found.seen[n]]);
    assert.deepEqual(wrong.slice(0, 5), [], `${shape.name}: ${wrong.length} of ${count} pages wrong`);
  }
});
