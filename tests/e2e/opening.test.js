// Opening into an empty window: the document is laid out once, in the room it
// keeps. The navigation pane and the status bar take their places before its
// first layout (a book laid out again narrower pages itself all over again),
// and an opening that fails gives the pane's room back.
'use strict';

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, scratch } = require('./harness');
const F = require('./book-fixtures');
const { makePdf, textPages } = require('../../tools/make_test_pdfs');

const { apps, folder } = scratch('tomel-opening-');
let app;
let dir;

before(async () => {
  dir = folder();
  app = await launch();
  apps.push(app);
  // Every size the documents' area takes while it shows, from the moment a
  // document is on its way.
  await app.value(`
    const host = document.getElementById('viewer-host');
    window.__room = { sizes: [], events: [] };
    const seen = () => { if (!host.hidden) __room.sizes.push(host.clientWidth + 'x' + host.clientHeight); };
    new ResizeObserver(seen).observe(host);
    TomelDocuments.on('opening', (d) => { __room.events.push(d ? 'opening' : 'gave up'); if (d) seen(); });
    TomelDocuments.on('active', (d) => __room.events.push(d ? 'active' : 'none'));
    return true;`);
});

const chapters = [1, 2].map((n) => ({
  id: 'ch' + n, title: 'Chapter ' + n, paragraphs: Array.from({ length: 20 }, (_, i) => F.prose(n * 13 + i, 80)),
}));

// Page scripts: every open document closed; the active one's first page shown.
const CLOSE_ALL = 'for (const d of [...TomelDocuments.list]) await TomelDocuments.close(d);';
const BOOK_SHOWN = 'const d = TomelDocuments.active; return !!d && d.loc !== null;';
const PDF_SHOWN = 'const d = TomelDocuments.active; return !!d && !!d.viewer && d.viewer.getPageView(0).renderingState === 3;';

// pdf.js's viewer styles match no medium until a PDF asks for the engine;
// without them the text layer's words would be drawn over the page.
const TEXT_HIDDEN = `const s = document.querySelector('.textLayer span');
  return !!s && getComputedStyle(s).color === 'rgba(0, 0, 0, 0)';`;
const cases = [
  ['a book', 'River.epub', () => F.epub({ title: 'River', chapters }), BOOK_SHOWN, 'not all'],
  ['a PDF', 'Three.pdf', () => makePdf({ pages: textPages(3) }), PDF_SHOWN, 'all'],
];

for (const [what, name, bytes, shown, viewerStyles] of cases) {
  test(`${what} opened into an empty window keeps the room it was first laid out in`, async () => {
    await app.value(CLOSE_ALL + ' __room.sizes = []; __room.events = []; return true;');
    const bar = await app.value('return document.getElementById("statusbar").getBoundingClientRect().height;');
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes());
    await app.drop(file);
    await app.until(shown, { what: name + ' shown' });
    // Whatever settles after the first page (the ribbon's fitting, the pane's list) has its frames.
    await app.frames(6);
    const got = await app.value(`return { ...__room, pane: !document.getElementById('nav-pane').hidden,
      bar: document.getElementById('statusbar').getBoundingClientRect().height };`);
    assert.ok(got.pane, 'the navigation pane shows beside the document');
    assert.equal(new Set(got.sizes).size, 1, 'one size from the first layout on: ' + got.sizes.join(', '));
    assert.equal(got.bar, bar, 'the status bar keeps its height as the document\'s controls come');
    assert.deepEqual(got.events, ['opening', 'active']);
    assert.equal(await app.value(`return document.getElementById('pdf-viewer-styles').media;`), viewerStyles);
    if (viewerStyles === 'all') await app.until(TEXT_HIDDEN, { what: 'the text layer under pdf.js\'s styles' });
  });
}

test('a PDF\'s first page is drawn once, at the scale it keeps', async () => {
  await app.value(`${CLOSE_ALL}
    const { viewer: V } = await Tomel.engine();
    if (!window.__draws) {
      window.__draws = [];
      const draw = V.PDFPageView.prototype.draw;
      V.PDFPageView.prototype.draw = function (...args) { __draws.push({ page: this.id, scale: this.scale }); return draw.apply(this, args); };
    }
    __draws.length = 0;
    return true;`);
  const file = path.join(dir, 'Once.pdf');
  fs.writeFileSync(file, makePdf({ pages: textPages(2) }));
  await app.drop(file);
  await app.until(PDF_SHOWN, { what: 'Once.pdf shown' });
  await app.frames(4);
  const got = await app.value('return { draws: __draws.filter((d) => d.page === 1), scale: TomelDocuments.active.scale };');
  assert.deepEqual(got.draws, [{ page: 1, scale: got.scale }]);
});

test('an opening that fails gives the pane\'s room back', async () => {
  await app.value(CLOSE_ALL + ' __room.events = []; return true;');
  const file = path.join(dir, 'Broken.pdf');
  fs.writeFileSync(file, '%PDF-1.7\nnothing that is a PDF follows\n');
  await app.drop(file);
  await app.until('return document.body.innerText.includes("Broken.pdf: ");', { what: 'the opening\'s problem told' });
  const got = await app.value(`return { pane: !document.getElementById('nav-pane').hidden,
    host: !document.getElementById('viewer-host').hidden, open: TomelDocuments.list.length };`);
  assert.deepEqual(got, { pane: false, host: false, open: 0 });
  assert.deepEqual(await app.value('return __room.events;'), ['opening', 'gave up']);
});
