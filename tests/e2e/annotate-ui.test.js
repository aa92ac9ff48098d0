// The Annotate tab, the inspector, the Comments pane and the saved state in
// the real window: a PDF that forbids annotating keeps only Select text and
// Hand, a changed default leaves earlier strokes alone, the inspector previews
// without a step and applies as one, a fast search draws the list once, texts
// from the file stay text, the native window's title carries the unsaved dot,
// and with no document every control is off.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, By } = require('./harness');
const { Key } = require('selenium-webdriver');
const { makePdf } = require('../../tools/make_test_pdfs');
const F = require('./book-fixtures');

let app;
let dir;

// Words that would run or draw if they reached the page as markup.
const HOSTILE_CONTENTS = '<img src=x onerror="window.__ran=1">see <b>this</b>';
const HOSTILE_AUTHOR = '<i>Ann</i>';

const TOOL_IDS = ['tool-annotation', 'quick-highlight', 'quick-note', 'quick-pen', 'ann-select', 'ann-highlight', 'ann-underline',
  'ann-strike', 'ann-note', 'ann-textbox', 'ann-pen', 'ann-eraser', 'ann-line', 'ann-arrow', 'ann-rect', 'ann-ellipse'];
const CONTROL_IDS = ['ann-colour', 'ann-opacity', 'ann-width', 'ann-fill', 'ann-edit', 'ann-duplicate', 'ann-delete', 'ann-keep'];
const RED = 'rgb(204, 32, 48)';
const BLUE = 'rgb(120, 176, 255)';
const GREEN = 'rgb(158, 222, 120)';

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-annotate-'));
  const plain = path.join(dir, 'plain.pdf');
  const esc = (s) => s.replace(/[()\\]/g, (c) => '\\' + c);
  fs.writeFileSync(plain, makePdf({ pages: [{
    text: [{ x: 72, y: 740, size: 14, str: 'Annotate tab' }],
    annots: [
      `<< /Type /Annot /Subtype /Text /Rect [400 700 422 722] /C [1 0.8 0.2] /T (${esc(HOSTILE_AUTHOR)}) /Contents (${esc(HOSTILE_CONTENTS)}) /NM (note) >>`,
      '<< /Type /Annot /Subtype /Squiggly /Rect [72 600 200 612] /QuadPoints [72 612 200 612 72 600 200 600] /T (Bob) /Contents (wavy words) /NM (wavy) >>',
    ],
  }, { text: [{ x: 72, y: 740, size: 14, str: 'Second page' }] }] }));
  const open = path.join(dir, 'open.pdf');
  fs.writeFileSync(open, makePdf({ pages: [{ text: [{ x: 72, y: 740, size: 14, str: 'Locked' }] }] }));
  const locked = path.join(dir, 'locked.pdf');
  // No user password, so it opens; the owner's permissions refuse annotating.
  execFileSync('qpdf', ['--encrypt', '', 'owner-secret', '256', '--annotate=n', '--', open, locked]);
  const book = path.join(dir, 'river.epub');
  fs.writeFileSync(book, F.epub({ title: 'River', chapters: [{ id: 'one', title: 'One', paragraphs: [F.prose(3, 60)] }] }));
  app = await launch({ args: [book, plain, locked] });
  await app.web.manage().window().setRect({ x: 0, y: 0, width: 1400, height: 1000 });
  await app.until(`const names = TomelDocuments.list.filter((d) => !d.pdf || !!d.annotations).map((d) => d.name).sort();
    return names.join() === 'locked.pdf,plain.pdf,river.epub' ? true : names;`, { what: 'the book and both PDFs open, the PDFs with their layers' });
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Makes the named document active and waits until the tools have attached to it.
async function activate(name) {
  await app.value(`const doc = TomelDocuments.list.find((d) => d.name === arguments[0]);
    TomelDocuments.activate(doc); window.__doc = doc; window.__layer = doc.annotations; return true;`, name);
  await app.until(`return TomelAnnotateUI.annotateAllowed !== undefined && TomelDocuments.active === __doc
    && __doc.viewer.getPageView(0).renderingState === 3;`, { what: name + ' attached and drawn' });
}

const controls = (ids) => app.value(`return arguments[0].map((id) => {
  const el = document.getElementById(id);
  const tip = id === 'ann-keep' ? el.parentElement.title : el.title;
  return [id, el.disabled, tip];
});`, ids);

// A pen stroke through PDF points of page 1, as pointer events on the scroller.
const stroke = (points) => app.value(`const view = __doc.viewer.getPageView(0);
  const div = view.div;
  const b = div.getBoundingClientRect();
  const client = ([x, y]) => {
    const [vx, vy] = __layer.toView(1, x, y);
    return [b.left + div.clientLeft + vx * div.clientWidth / view.viewport.width, b.top + div.clientTop + vy * div.clientHeight / view.viewport.height];
  };
  const fire = (type, p) => {
    const [clientX, clientY] = client(p);
    __doc.scroller.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, clientX, clientY, button: 0, buttons: 1, pointerId: 7, pointerType: 'mouse', isPrimary: true }));
  };
  const pts = arguments[0];
  const before = new Set(__layer.set.records.keys());
  fire('pointerdown', pts[0]);
  for (const p of pts.slice(1)) fire('pointermove', p);
  fire('pointerup', pts[pts.length - 1]);
  return [...__layer.set.records.keys()].find((k) => !before.has(k)) || null;`, points);

// The stroke colour the overlay draws for a record.
const drawnColour = (key, draft = false) => app.value(`const g = document.querySelector('svg.tomel-annots[data-page="1"] g.tomel-annot'
  + (arguments[1] ? '.draft' : ':not(.draft)') + '[data-key="' + arguments[0] + '"] polyline');
  return g ? getComputedStyle(g).stroke : null;`, key, draft);

const click = async (css) => (await app.web.findElement(By.css(css))).click();
const showTab = (name) => click('.ribbon-tab[data-tab="' + name + '"]');
const keys = (...list) => {
  let a = app.web.actions();
  for (const k of list) a = typeof k === 'string' ? a.sendKeys(k) : k(a);
  return a.perform();
};
const ctrl = (letter) => (a) => a.keyDown(Key.CONTROL).sendKeys(letter).keyUp(Key.CONTROL);
// The texts of the listed comments.
const listed = 'return [...document.querySelectorAll("#comments-list .comment-text")].map((t) => t.textContent);';

test('a PDF that forbids annotating disables every annotating control with its reason; Select text and Hand still work', async () => {
  await activate('locked.pdf');
  for (const [id, disabled, tip] of await controls([...TOOL_IDS, ...CONTROL_IDS])) {
    assert.deepEqual([id, disabled, tip], [id, true, 'This PDF does not allow annotations']);
  }
  await click('#tool-hand');
  await app.until('return __layer.tool === "hand" && document.getElementById("sb-tool").textContent === "Hand";', { what: 'Hand is on' });
  assert.equal(await app.value('return document.getElementById("tool-hand").getAttribute("aria-pressed");'), 'true');
  await click('#tool-select');
  await app.until('return __layer.tool === "select";', { what: 'Select text is on' });
  // The status bar says so too: the renderer's permission flags were read.
  assert.deepEqual(await app.value('const b = document.getElementById("sb-permission"); return [b.textContent, b.title];'),
    ['Restricted', 'This PDF does not allow annotating.']);
  const refused = await app.value('TomelAnnotateUI.setTool("pen"); TomelAnnotateUI.setTool("annotation"); return __layer.tool;');
  assert.equal(refused, 'select', 'no annotating tool passes');
  // Switching to a document that allows annotating gives the controls their own tooltips back.
  await activate('plain.pdf');
  const [[, off, tip], [, keepOff]] = await controls(['ann-pen', 'ann-keep']);
  assert.deepEqual([off, tip, keepOff], [false, 'Pen', false]);
});

test('changing the pen default in the inspector recolours no earlier stroke', async () => {
  await activate('plain.pdf');
  await showTab('annotate');
  await click('#ann-pen');
  await app.until('return __layer.tool === "pen";', { what: 'the pen is on' });
  const first = await stroke([[100, 500], [130, 520], [160, 500]]);
  assert.ok(first, 'the stroke was made');
  assert.equal(await drawnColour(first), RED);
  // Pressing the pen again after the stroke: the tool comes back with nothing selected.
  await click('#ann-pen');
  await app.until('return __layer.tool === "pen" && __layer.selected === null && document.getElementById("inspector-title").textContent === "Pen defaults";',
    { what: 'the inspector shows the pen defaults' });
  assert.equal(await app.value('return document.getElementById("inspector").hidden;'), false);
  await click('#insp-colour .swatch[title="Blue"]');
  await app.until('return document.querySelector("#insp-colour .swatch.selected").title === "Blue";', { what: 'Blue is the pen default' });
  const second = await stroke([[100, 400], [130, 420], [160, 400]]);
  const colours = await app.value(`return [arguments[0], arguments[1]].map((k) => __layer.set.records.get(k).color.join());`, first, second);
  assert.deepEqual(colours, ['204,32,48', '120,176,255']);
  assert.equal(await drawnColour(first), RED, 'the earlier stroke keeps its colour on the page');
  assert.equal(await drawnColour(second), BLUE);
  // Pressing the button of the tool that is on goes back to Select annotation.
  await click('#ann-pen');
  await app.until('return __layer.tool === "pen";', { what: 'the pen is on again' });
  await click('#ann-pen');
  await app.until('return __layer.tool === "annotation" && document.getElementById("sb-tool").textContent === "Select annotation";',
    { what: 'a second press leaves the pen' });
  await app.value('__layer.undo(); __layer.undo(); return true;');
});

test('the inspector previews a change, Cancel records no step, Apply records one', async () => {
  await activate('plain.pdf');
  await app.value('__layer.setTool("pen"); return true;');
  const key = await stroke([[300, 500], [330, 520], [360, 500]]);
  await app.until(`return __layer.selected === arguments[0] && document.getElementById("inspector-title").textContent === "Annotation properties";`,
    { what: 'the new stroke is selected in the inspector' }, key);
  const steps = () => app.value('return __layer.set.past.length;');
  const before = await steps();
  const own = await drawnColour(key);
  assert.notEqual(own, GREEN);
  await click('#insp-colour .swatch[title="Green"]');
  await app.until('return !document.getElementById("inspector-footer").hidden;', { what: 'the footer shows' });
  assert.equal(await drawnColour(key, true), GREEN, 'the page shows the change at once');
  assert.equal(await steps(), before, 'a preview is no step');
  await click('#inspector-cancel');
  await app.until('return document.getElementById("inspector-footer").hidden;', { what: 'Cancel hides the footer' });
  assert.equal(await drawnColour(key), own, 'Cancel puts the old colour back');
  assert.equal(await drawnColour(key, true), null, 'no preview is left drawn');
  assert.equal(await steps(), before);
  await click('#insp-colour .swatch[title="Green"]');
  await app.until('return !document.getElementById("inspector-footer").hidden;', { what: 'the footer shows again' });
  // The stroke is moved while the change waits: Apply keeps the move.
  const x = await app.value(`const r = __layer.set.records.get(arguments[0]);
    __layer.commit([{ key: r.key, after: TomelAnnotations.moved(r, 20, 0) }], 'Move annotation');
    return __layer.set.records.get(r.key).rect[0];`, key);
  assert.equal(await drawnColour(key, true), GREEN, 'the change still shows after the move');
  await click('#inspector-apply');
  await app.until('return document.getElementById("inspector-footer").hidden;', { what: 'Apply hides the footer' });
  const step = await app.value(`const s = __layer.set.top(); const r = __layer.set.records.get(arguments[0]);
    return [__layer.set.past.length, s.label, r.color.join(), r.rect[0]];`, key);
  assert.deepEqual(step, [before + 2, 'Change annotation properties', '158,222,120', x]);
  assert.equal(await drawnColour(key), GREEN);
  await app.value('__layer.undo(); __layer.undo(); __layer.undo(); return true;');
});

test('the ribbon\'s colour list recolours a selected text box as one step and leaves a visual signature alone', async () => {
  await activate('plain.pdf');
  const [box, sig] = await app.value(`const A = TomelAnnotations;
    const box = A.create('textbox', 1, { rect: [100, 100, 200, 140], text: 'Boxed' }, '');
    const sig = A.create('signature', 1, { rect: [300, 100, 400, 140], sig: { bbox: [0, 0, 100, 40], content: '', images: [] }, alt: 'Signed' }, '');
    __layer.commit([{ key: sig.key, after: sig }], 'Add signature');
    __layer.add(box);
    return [box.key, sig.key];`);
  const pick = (name) => app.value(`const s = document.getElementById('ann-colour');
    s.value = [...s.options].find((o) => o.textContent === arguments[0]).value;
    s.dispatchEvent(new Event('change')); return true;`, name);
  const state = (key) => app.value(`const s = document.getElementById('ann-colour');
    return [__layer.set.past.length, __layer.set.top().label, __layer.set.records.get(arguments[0]).color.join(), s.options[s.selectedIndex].textContent];`, key);
  await app.until('return __layer.selected === arguments[0];', { what: 'the text box is selected' }, box);
  const [steps, , , shown] = await state(box);
  assert.equal(shown, 'Black', 'the list shows the text box\'s colour');
  await pick('Blue');
  assert.deepEqual(await state(box), [steps + 1, 'Change appearance', '120,176,255', 'Blue']);
  await app.value('__layer.select(arguments[0]); return true;', sig);
  await pick('Red');
  const [after, label, colour] = await state(sig);
  assert.deepEqual([after, label, colour], [steps + 1, 'Change appearance', '0,0,0'], 'the signature keeps its colour and no step is made');
  await app.value('__layer.undo(); __layer.undo(); __layer.undo(); return true;');
});

test('keys: Ctrl+D duplicates, Delete removes, Ctrl+Z and Ctrl+Y step, Escape clears then leaves the tool', async () => {
  await activate('plain.pdf');
  await app.value('__layer.setTool("pen"); return true;');
  const key = await stroke([[300, 300], [330, 320], [360, 300]]);
  await app.until('return __layer.selected === arguments[0];', { what: 'the stroke is selected' }, key);
  await app.value('__doc.scroller.focus(); return true;');
  const count = () => app.value('return [...__layer.set.records.values()].filter((r) => r.kind === "pen").length;');
  await keys(ctrl('d'));
  await app.until('return [...__layer.set.records.values()].filter((r) => r.kind === "pen").length === 2;', { what: 'Ctrl+D duplicates' });
  await keys(Key.DELETE);
  await app.until('return [...__layer.set.records.values()].filter((r) => r.kind === "pen").length === 1;', { what: 'Delete removes the copy' });
  await keys(ctrl('z'));
  await app.until('return [...__layer.set.records.values()].filter((r) => r.kind === "pen").length === 2;', { what: 'Ctrl+Z brings it back' });
  await keys(ctrl('y'));
  await app.until('return [...__layer.set.records.values()].filter((r) => r.kind === "pen").length === 1;', { what: 'Ctrl+Y deletes it again' });
  assert.equal(await count(), 1);
  await app.value('__layer.select(arguments[0]); return true;', key);
  await keys(Key.ESCAPE);
  await app.until('return __layer.selected === null && __layer.tool === "annotation";', { what: 'Escape clears the selection' });
  await keys(Key.ESCAPE);
  await app.until('return __layer.tool === "select";', { what: 'a second Escape goes back to Select text' });
  // Typing in a text field keeps its keys.
  await app.value('const s = document.getElementById("comments-search"); TomelNav.show("comments", true); s.focus(); return true;');
  await keys(ctrl('z'));
  assert.equal(await count(), 1, 'Ctrl+Z in a text field undoes nothing of the annotations');
  await app.value('__layer.undo(); __layer.undo(); __layer.undo(); document.getElementById("comments-search").value = ""; return true;');
});

test('the Comments pane lists the file\'s texts as text, filters by type and author, and a fast search draws once', async () => {
  await activate('plain.pdf');
  await app.value('TomelNav.show("comments", true); return true;');
  await app.until('return document.querySelectorAll("#comments-list .comment-item").length === 2;', { what: 'two comments listed' });
  const items = await app.value(`return [...document.querySelectorAll('#comments-list .comment-item')].map((b) =>
    [b.querySelector('.comment-head').textContent, b.querySelector('.comment-text').textContent]);`);
  assert.deepEqual(items, [
    ['Note \u00b7 page 1 \u00b7 ' + HOSTILE_AUTHOR, HOSTILE_CONTENTS],
    ['Squiggly \u00b7 page 1 \u00b7 Bob', 'wavy words'],
  ]);
  assert.deepEqual(await app.value(`return [document.querySelectorAll('#comments-list img, #comments-list b, #comments-list i').length, !!window.__ran,
    [...document.getElementById('comments-author').options].map((o) => o.textContent)];`), [0, false, ['Any author', HOSTILE_AUTHOR, 'Bob']]);
  const pick = (id, value) => app.value(`const s = document.getElementById(arguments[0]); s.value = arguments[1];
    s.dispatchEvent(new Event('change')); return true;`, id, value);
  await pick('comments-type', 'other');
  await app.until(`const k = (() => { ${listed} })(); return k.join() === "wavy words" ? true : k;`,
    { what: 'Other lists only the squiggle' });
  await pick('comments-type', '');
  await pick('comments-author', 'Bob');
  await app.until(`const k = (() => { ${listed} })(); return k.join() === "wavy words" ? true : k;`,
    { what: 'the author filter keeps Bob\'s' });
  await pick('comments-author', '');

  // Every search waits for the pages' annotations; while they are held, three keys arrive.
  await app.value(`const list = document.getElementById('comments-list');
    window.__draws = 0;
    window.__watch = new MutationObserver((records) => { window.__draws += records.filter((r) => r.type === 'childList').length; });
    window.__watch.observe(list, { childList: true });
    const loadAll = __layer.loadAll.bind(__layer);
    let release;
    window.__gate = new Promise((r) => { release = r; });
    window.__release = release;
    __layer.loadAll = () => window.__gate.then(loadAll);
    return true;`);
  const search = await app.web.findElement(By.id('comments-search'));
  await search.click();
  await search.sendKeys('wav');
  await app.until('return document.getElementById("comments-search").value === "wav";', { what: 'the words were typed' });
  await app.value('__release(); return true;');
  await app.until(`const k = (() => { ${listed} })(); return k.join() === "wavy words" ? true : k;`,
    { what: 'the search for the last text is drawn' });
  await app.frames(2);
  assert.equal(await app.value('window.__watch.disconnect(); delete __layer.loadAll; return window.__draws;'), 1, 'one draw for three keys');
  await app.value('const s = document.getElementById("comments-search"); s.value = "nothing like it"; s.dispatchEvent(new Event("input")); return true;');
  await app.until('const e = document.getElementById("comments-empty"); return !e.hidden && e.textContent === "No annotation matches.";',
    { what: 'the empty line' });
  await app.value('const s = document.getElementById("comments-search"); s.value = ""; s.dispatchEvent(new Event("input")); TomelNav.show("thumbnails", true); return true;');
});

test('an edit shows Unsaved in the status bar, the tab strip and the native window title; undoing it shows Saved', async () => {
  await activate('plain.pdf');
  const windowName = () => {
    const id = execFileSync('xdotool', ['search', '--onlyvisible', '--name', 'Tomel$'], { encoding: 'utf8' }).trim().split('\n')[0];
    return execFileSync('xprop', ['-id', id, '_NET_WM_NAME'], { encoding: 'utf8' });
  };
  // The native title follows the page's through the shell; it is read here from the X server.
  const nativeTitle = async (want) => {
    await app.until('return document.title === arguments[0] ? true : document.title;', { what: 'the page title ' + want }, want);
    for (let i = 0; i < 300; i++) {
      const line = windowName();
      if (line.includes('"' + want + '"')) return line;
      await new Promise((r) => setTimeout(r, 100));
    }
    return windowName();
  };
  assert.match(await nativeTitle('plain.pdf \u00b7 Tomel'), /= "plain\.pdf · Tomel"/);
  await app.value('__layer.setTool("pen"); return true;');
  await stroke([[200, 200], [230, 220], [260, 200]]);
  assert.match(await nativeTitle('\u2022 plain.pdf \u00b7 Tomel'), /= "• plain\.pdf · Tomel"/);
  const shown = await app.value(`const s = document.getElementById('sb-save');
    const tab = [...document.querySelectorAll('#doc-tabs .document-tab')].find((t) => t.textContent.includes('plain.pdf'));
    return [s.textContent, s.className, !!tab.querySelector('.modified'), document.querySelector('.kz-titlebar-title').textContent];`);
  assert.deepEqual(shown, ['Unsaved', 'unsaved', true, '\u2022 plain.pdf \u00b7 Tomel']);
  await showTab('home');
  await click('#cmd-undo');
  assert.match(await nativeTitle('plain.pdf \u00b7 Tomel'), /= "plain\.pdf · Tomel"/);
  assert.deepEqual(await app.value(`const s = document.getElementById('sb-save');
    return [s.textContent, s.className, !!document.querySelector('#doc-tabs .document-tab .modified'),
      document.getElementById('cmd-undo').disabled, document.getElementById('cmd-redo').disabled];`), ['Saved', 'saved', false, true, false]);
});

// The book layer as its interface stands, so the tools' side of books is
// tried whatever the layer itself does; it is given to a book opened again.
const FAKE_BOOK_LAYER = `window.TomelBookAnnotationLayer = class {
  constructor(doc, options) {
    Object.assign(this, { doc, options, set: new TomelAnnotations.AnnotationSet(), tool: 'select', keepTool: false, selected: null,
      defaults: TomelAnnotations.clone(TomelAnnotations.DEFAULTS), visible: true, allowed: true, preview: null,
      lost: new Set(), failed: null, unreadable: window.__sidecar || null });
  }
  loadAll() { return Promise.resolve(); }
  setTool(tool) { this.tool = tool; this.options.onChange(this, 'tool'); }
  select(key) { this.selected = key; this.options.onChange(this, 'select'); }
  selectedRecord() { return this.set.records.get(this.selected) || null; }
  undo() {} redo() {} update() {} remove() {} duplicate() {} setVisible() {} showPreview() {} drawAll() {} toStorage() {}
  changed(what) { this.options.onChange(this, what); }
};`;

async function reopenBook(sidecar) {
  await app.value(`${FAKE_BOOK_LAYER}
    window.__sidecar = arguments[0];
    const old = TomelDocuments.list.find((d) => d.kind === 'epub');
    if (old) await TomelDocuments.close(old);
    const row = (await zirnShell.invoke('recent_pdfs', {})).find((r) => r.name === 'river.epub');
    const choice = await zirnShell.invoke('open_recent_pdf', { key: row.key });
    const lines = await TomelDocuments.openChosen(choice.opened);
    if (lines.length) throw new Error(lines.join('; '));
    window.__doc = TomelDocuments.active;
    window.__layer = __doc.annotations;
    return true;`, sidecar);
  await app.until('return TomelAnnotateUI.annotateAllowed !== undefined && TomelDocuments.active === __doc && __layer instanceof TomelBookAnnotationLayer;',
    { what: 'the book attached' });
}

test('a book takes only its marks; an unreadable side-car turns annotating off; a failed write shows as unsaved', async () => {
  const REFUSAL = "A book's text reflows, so it takes highlights, underlines, strike-throughs and notes";
  await reopenBook(null);
  const got = Object.fromEntries((await controls(['ann-highlight', 'ann-note', 'ann-select', 'ann-pen', 'ann-textbox', 'ann-rect',
    'ann-colour', 'ann-width', 'ann-fill', 'ann-duplicate'])).map(([id, off, tip]) => [id, [off, tip]]));
  assert.deepEqual(got, {
    'ann-highlight': [false, 'Highlight'], 'ann-note': [false, 'Add note'], 'ann-select': [false, 'Select annotation'],
    'ann-pen': [true, REFUSAL], 'ann-textbox': [true, REFUSAL], 'ann-rect': [true, REFUSAL],
    'ann-colour': [false, 'Colour'], 'ann-width': [true, REFUSAL], 'ann-fill': [true, REFUSAL],
    'ann-duplicate': [true, 'A second mark on the same words would only hide the first'],
  });
  assert.deepEqual(await app.value('TomelAnnotateUI.setTool("pen"); const a = __layer.tool; TomelAnnotateUI.setTool("underline"); return [a, __layer.tool];'),
    ['select', 'underline']);
  await app.until('return document.getElementById("inspector-title").textContent === "Underline defaults"'
    + ' && !!document.getElementById("insp-opacity") && !document.getElementById("insp-width");', { what: 'the underline defaults, without a width' });
  await app.value('TomelNav.show("comments", true); return true;');
  await app.until(`const e = document.getElementById('comments-empty');
    return !e.hidden && e.textContent.startsWith("This book has no annotations.") ? true : e.textContent;`, { what: 'the book\'s empty line' });
  await app.value('__layer.failed = "the disk is full"; __layer.set.markUnsaved(); __layer.changed("saved"); TomelNav.show("thumbnails", true); return true;');
  assert.deepEqual(await app.value('const s = document.getElementById("sb-save"); return [s.textContent, s.title];'),
    ['Unsaved', "Tomel could not keep this book's annotations: the disk is full"]);

  await reopenBook('entity not found');
  for (const [id, disabled, tip] of await controls(['ann-highlight', 'ann-note', 'ann-select', 'ann-colour', 'ann-keep'])) {
    assert.deepEqual([id, disabled, tip], [id, true, "Tomel could not read this book's annotations"]);
  }
});

test('with no document every annotating control is disabled and the inspector hidden', async () => {
  await app.value('TomelAnnotateUI.showInspector(true); for (const d of [...TomelDocuments.list]) await TomelDocuments.close(d); return true;');
  await app.until('return TomelDocuments.active === null && document.getElementById("inspector").hidden;', { what: 'everything closed' });
  for (const [id, disabled] of await controls([...TOOL_IDS, ...CONTROL_IDS, 'cmd-undo', 'cmd-redo', 'ann-undo', 'ann-redo', 'show-annotations-check'])) {
    assert.deepEqual([id, disabled], [id, true]);
  }
  assert.equal(await app.value('TomelAnnotateUI.setTool("pen"); return document.getElementById("sb-tool").hidden;'), true);
});
