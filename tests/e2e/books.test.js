// Books in the real window: one small generated book of each kind opens from
// the start-up list, reads its metadata and contents and pages; keys, text
// size, colours, search and saved places behave; a hostile EPUB shows its
// text while nothing in it runs, nothing is fetched and no command is
// reached; hostile Mobipocket files fail at once instead of hanging the page.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch } = require('./harness');
const F = require('./book-fixtures');
const B = require('./zip-bombs');

const MIB = 1048576;
let app;
let server;
const hits = [];
let dir;

const chapters = [1, 2, 3].map((n) => ({
  id: 'ch' + n, title: 'Chapter ' + n, paragraphs: Array.from({ length: 14 }, (_, i) => F.prose(n * 31 + i, 70)),
}));
chapters[1].paragraphs[5] = 'Here the heron waited by the weir.';
const fb2Sections = [1, 2].map((n) => ({
  title: ['First', 'Second'][n - 1] + ' book', paragraphs: Array.from({ length: 10 }, (_, i) => F.prose(n * 7 + i, 60)),
  links: n === 1 ? [{ href: 'https://example.org/fb2-page', text: 'a web page' }] : [],
}));
const COMIC_INFO = '<?xml version="1.0"?><ComicInfo xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
  + '<Series>Harbour Lights</Series><Number>3</Number><Writer>Dee Inker</Writer><Publisher>Quay Comics</Publisher>'
  + '<LanguageISO>en</LanguageISO><Summary>Boats at night.</Summary><Year>2019</Year><Month>7</Month><Day>4</Day></ComicInfo>';

function hostileEpub(port) {
  const at = (p) => 'http://127.0.0.1:' + port + '/' + p;
  const page = `<?xml version="1.0" encoding="utf-8"?>
<html xmlns="http://www.w3.org/1999/xhtml">
<head><title>Hostile</title>
<meta http-equiv="refresh" content="0; url=${at('refresh')}"/>
<link rel="stylesheet" href="${at('link.css')}"/>
<link rel="stylesheet" href="../style.css"/>
<style>
@\\69mport url(${at('escaped-import')});
body { background-image: \\75 rl(${at('escaped-url')}); }
.x { background: url("${at('url')}"); }
</style>
<script><![CDATA[
window.top.__bookPwned = 'inline script';
window.top.zirnShell.invoke('set_setting', { key: 'ui.tomel.pwned', value: 'script' });
fetch('tomel://app/__ipc/set_setting', { method: 'POST', body: '{"key":"ui.tomel.pwned","value":"fetch"}' });
]]></script>
<script src="../evil.js"></script>
</head>
<body>
<h1>Hostile chapter</h1>
<p class="x" id="readable">This text is still there to read.</p>
<img src="${at('img.png')}" onerror="window.top.__bookPwned = 'onerror'" alt="web"/>
<img src="nowhere.png" onerror="window.top.__bookPwned = 'onerror'" alt="missing"/>
<p><a id="js-link" href="javascript:window.top.__bookPwned='javascript link'">a javascript link</a></p>
<iframe src="${at('iframe')}"></iframe>
<object data="${at('object')}"></object>
<video poster="${at('poster')}" src="${at('video')}"></video>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="40" height="40"><image xlink:href="${at('svg-image')}" width="10" height="10"/></svg>
<form action="${at('form')}" method="post"><p><input name="q" value="1"/><button id="submit" type="submit">Send</button></p></form>
<div style="background: url(${at('inline-style')})">inline style</div>
<img id="ipc" src="tomel://app/__ipc/set_setting" alt="ipc"/>
<img id="outside" src="../../../../../../tomel-mark.png" alt="outside"/>
<img id="inside" src="../../../../../../root.png" alt="inside"/>
</body></html>`;
  return F.epub({
    title: 'Hostile Book',
    chapters: [{ id: 'hostile', title: 'Hostile chapter', xhtml: page },
      { id: 'after', title: 'After', paragraphs: [F.prose(99, 80)] }],
    css: `@import url(${at('css-import')}); body { background: url(${at('css-url')}); }
@font-face { font-family: Evil; src: url(${at('font')}); } p { font-family: Evil, serif; }`,
    items: [{ id: 'evil', href: 'evil.js', type: 'application/javascript', data: "window.top.__bookPwned = 'script file';" },
      { id: 'root', href: '../root.png', type: 'image/png' }],
    files: [{ name: 'root.png', data: F.png(20, 20, () => [0, 128, 0]) }],
  });
}

const BOOKS = [
  { file: 'River Book.epub', kind: 'epub', title: 'The River Book', author: 'Ada Example', fixed: false,
    outline: ['Chapter 1', 'Chapter 2', 'Chapter 3'], text: 'Chapter 1', phone: /^Chapter 1 · 1\/\d+ · \d+%$/,
    bytes: () => F.epub({ title: 'The River Book', chapters, cover: true, subjects: ['Rivers', 'Mills'],
      css: 'html body { color: rgb(200, 0, 0); } p { margin: 0 0 .8em; }' }) },
  { file: 'Tale.fb2', kind: 'fb2', title: 'A Plain Tale', author: 'Boris Sample', fixed: false,
    outline: ['First book', 'Second book'], text: 'First book', phone: /^First book · 1\/\d+ · \d+%$/,
    bytes: () => F.fb2({ title: 'A Plain Tale', sections: fb2Sections }) },
  // Zipped: it opens only when foliate-js is handed it under the zipped name.
  { file: 'Zipped Tale.fbz', kind: 'fb2', title: 'A Zipped Tale', author: 'Boris Sample', fixed: false,
    outline: ['First book', 'Second book'], text: 'First book', phone: /^First book · 1\/\d+ · \d+%$/,
    bytes: () => F.zip([{ name: 'tale.fb2', data: F.fb2({ title: 'A Zipped Tale', sections: fb2Sections }) }]) },
  { file: 'Mill.mobi', kind: 'mobi', title: 'The Mill', author: 'Cora Writer', fixed: false, outline: [], phone: /^1\/\d+ · \d+%$/,
    text: 'The mill wheel turned.',
    bytes: () => F.mobi({ title: 'The Mill',
      pages: [['The mill wheel turned.', F.prose(3, 400)], [F.prose(4, 400)], [F.prose(5, 400)]] }) },
  { file: 'Strip.cbz', kind: 'cbz', title: 'Harbour Lights 3', author: 'Dee Inker', fixed: true,
    outline: ['001.png', '002.png', '003.png'], text: '', phone: /^1 of 3$/,
    bytes: () => F.comic({ pages: [[230, 80, 60], [60, 160, 90], [70, 90, 200]], info: COMIC_INFO }) },
];

const run = (body, ...params) => app.value(body, ...params);
const waitFor = (body, ms = 15000, ...args) => app.web.wait(async () => !!(await app.run(body, ...args)).value, ms,
  'waiting for: ' + body + ' ' + JSON.stringify(args));

before(async () => {
  server = http.createServer((req, res) => { hits.push(req.url); res.end(''); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-books-'));
  const files = BOOKS.map((b) => {
    const file = path.join(dir, b.file);
    fs.writeFileSync(file, b.bytes());
    return file;
  });
  const hostile = path.join(dir, 'Hostile Book.epub');
  fs.writeFileSync(hostile, hostileEpub(server.address().port));
  const looping = path.join(dir, 'Looping.mobi');
  fs.writeFileSync(looping, F.huff({ codeLength: 0 }));
  // A chapter and a comic page of 1 GiB in files of about 1 MB, opened first
  // so that what comes after shows they hold nothing up; a chapter whose
  // headers claim 100 bytes.
  const bombs = [
    ['Bomb.epub', F.epub({ title: 'Bomb', chapters: chapters.slice(0, 2),
      writer: B.writer({ 'OEBPS/text/ch1.xhtml': { zeros: 1024 * MIB } }) })],
    ['Bomb.cbz', F.comic({ pages: [[200, 0, 0], [0, 200, 0]], writer: B.writer({ '001.png': { zeros: 1024 * MIB } }) })],
    ['Understated.epub', F.epub({ title: 'Understated', chapters: chapters.slice(0, 2),
      writer: B.writer({ 'OEBPS/text/ch1.xhtml': { claim: 100 } }) })],
  ].map(([name, bytes]) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    return file;
  });
  app = await launch({ args: [bombs[0], bombs[1], ...files, looping, hostile, bombs[2]] });
  await app.until('const n = window.TomelDocuments ? TomelDocuments.list.length : 0; return n === 7 || n;',
    { what: 'seven books opened' });
  await run(`
    window.__t = {
      doc: (name) => TomelDocuments.list.find((d) => d.name === name),
      sections: (d) => d.renderer.getContents().map((c) => c.doc),
      text: (d) => __t.sections(d).map((s) => (s.body ? s.body.textContent : '')).join(' '),
      // A second view of an open book, on its id, which it leaves open.
      async side(name, options) {
        const base = __t.doc(name);
        const d = new TomelBookDocument({ id: base.id, name: base.name, opened: base.opened, invoke: zirnShell.invoke,
          host: document.getElementById('viewer-host'), ...options });
        d.keepId = true;
        await d.load();
        return d;
      },
    };`);
});

after(async () => {
  if (app) await app.close();
  if (server) server.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function show(name) {
  await run('TomelDocuments.activate(__t.doc(arguments[0]));', name);
  await waitFor('const d = __t.doc(arguments[0]); return d.loc !== null && __t.sections(d).length > 0;', 15000, name);
}

test('each kind opens from the start-up list, with its metadata, contents and pages', async () => {
  for (const book of BOOKS) {
    await show(book.file);
    if (!book.text) {
      await waitFor('return __t.sections(__t.doc(arguments[0])).some((s) => s.images.length && s.images[0].naturalWidth > 0);',
        10000, book.file);
    }
    const got = await run(`const d = __t.doc(arguments[0]);
      return { kind: d.kind, fixed: d.fixed, meta: d.metadata(), outline: d.outline().map((e) => e.title),
        pages: d.pageCount, page: d.page, position: d.positionText(), phone: d.phonePositionText(), text: __t.text(d),
        pictures: __t.sections(d).flatMap((s) => Array.from(s.images, (i) => i.naturalWidth)) };`, book.file);
    assert.equal(got.kind, book.kind, book.file);
    assert.equal(got.fixed, book.fixed, book.file);
    assert.equal(got.meta.title, book.title, book.file);
    assert.equal(got.meta.author, book.author, book.file);
    assert.deepEqual(got.outline, book.outline, book.file);
    assert.ok(got.pages > 1, book.file + ' has more than one page');
    assert.equal(got.page, 1, book.file);
    assert.match(got.position, book.fixed ? /^Page 1 of 3$/ : new RegExp('^Location 1 of ' + got.pages + ' · \\d+%$'));
    assert.match(got.phone, book.phone, book.file);
    if (book.text) assert.ok(got.text.includes(book.text), book.file + ' shows its first text');
    else assert.ok(got.pictures.length === 1 && got.pictures[0] === 300, book.file + ' shows its first picture');

    // Each move is awaited: foliate-js drops a move asked while it is still turning.
    await run('await __t.doc(arguments[0]).nextPage();', book.file);
    await waitFor('return __t.doc(arguments[0]).page > 1;', 10000, book.file);
    // A reflowable book goes to the fraction of the page asked, which for the last page lies in its last section.
    await run('await __t.doc(arguments[0]).goToPage(arguments[1]);', book.file, got.pages);
    await waitFor(`const d = __t.doc(arguments[0]);
      return arguments[1] ? d.page === d.pageCount : d.loc.section.current === d.loc.section.total - 1;`, 10000,
      book.file, book.fixed);
    await run('await __t.doc(arguments[0]).goToPage(1);', book.file);
    await waitFor('return __t.doc(arguments[0]).page === 1;', 10000, book.file);
  }
});

test('a book that unpacks past the caps is refused, and the rest of the opening still opens', async () => {
  await waitFor('return document.body.innerText.includes("Looping.mobi: ");');
  const text = await run('return document.body.innerText;');
  for (const [name, what] of [['Bomb.epub', 'EPUB book'], ['Bomb.cbz', 'comic book']]) {
    assert.ok(text.includes(name + ': This ' + what + ' could not be opened: it is a ZIP file that unpacks to more than any book needs'),
      text);
  }
  const names = await run('return TomelDocuments.list.map((d) => d.name);');
  assert.deepEqual(names.filter((n) => /Bomb/.test(n)), []);
  for (const name of [...BOOKS.map((b) => b.file), 'Hostile Book.epub', 'Understated.epub']) assert.ok(names.includes(name), name);
});

test('a section that cannot be read says so in the page, and the next one reads', async () => {
  await show('Understated.epub');
  await waitFor('return __t.text(__t.doc("Understated.epub")).trim() === arguments[0];', 15000,
    'This part of the book cannot be shown: it is a damaged ZIP file.');
  await run('await __t.doc("Understated.epub").nextPage();');
  await waitFor('return __t.text(__t.doc("Understated.epub")).includes("Chapter 2");');
});

// zip-caps.js itself, on archives whose entries are told apart by name.
test('what a ZIP unpacks is counted as it inflates, per entry and per archive, never as claimed', async () => {
  const counted = B.archive(['a', 'b', 'c'].map((name) => ({ name, body: B.zeros(3 * MIB), unpacks: 3 * MIB }))
    .concat([{ name: 'exact', body: B.zeros(4 * MIB), unpacks: 4 * MIB }]));
  const bomb = B.zeros(1024 * MIB);
  const lying = B.archive([{ name: 'liar', data: F.prose(5, 2000), claim: 100 },
    { name: 'bomb', body: bomb, unpacks: 1024 * MIB }, { name: 'small', data: 'fine' }]);
  const got = await run(`const { openZip, LIMITS } = await import('./zip-caps.js');
    const open = async (data, limits) => {
      const blob = new Blob([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))]);
      // what the reader takes of the file, to see where inflating stopped
      const slice = blob.slice.bind(blob);
      blob.read = 0;
      blob.slice = (start, end, type) => { blob.read += (end === undefined ? blob.size : end) - start; return slice(start, end, type); };
      const zip = await openZip(blob, limits);
      const by = (name) => zip.entries.find((e) => e.filename === name);
      const tries = async (how, name) => {
        try { const r = await zip[how](by(name)); return r.length === undefined ? r.size : r.length; } catch (e) { return e.message; }
      };
      return { zip, blob, tries };
    };
    const MIB = 1048576;
    const one = await open(arguments[0], { text: 4 * MIB, entry: 4 * MIB, total: 8 * MIB });
    const counted = [];
    for (const name of ['a', 'exact', 'b', 'a', 'c']) counted.push([name, await one.tries('bytes', name)]);
    const two = await open(arguments[1]);
    const liar = await two.tries('text', 'liar');
    two.blob.read = 0;
    const bomb = await two.tries('text', 'bomb');
    const read = two.blob.read;
    const again = await two.tries('text', 'bomb');
    const small = await two.tries('text', 'small');
    return { counted, liar, bomb, read, again, small, over: [one.zip.over(), two.zip.over()], limits: LIMITS };`,
  counted.toString('base64'), lying.toString('base64'));
  const TOO_LARGE = 'it is a ZIP file that unpacks to more than any book needs';
  assert.deepEqual(got.counted, [['a', 3 * MIB], ['exact', 4 * MIB], ['b', TOO_LARGE], ['a', 3 * MIB], ['c', TOO_LARGE]]);
  assert.equal(got.liar, 'it is a damaged ZIP file');
  assert.equal(got.bomb, TOO_LARGE);
  assert.equal(got.again, TOO_LARGE);
  assert.equal(got.small, 4, 'one entry past its cap leaves the others readable');
  assert.deepEqual(got.over, [true, true]);
  assert.ok(got.read < bomb.length / 4, 'inflating stopped at the cap: ' + got.read + ' of ' + bomb.length + ' bytes read');
  assert.deepEqual(got.limits, { text: 64 * MIB, entry: 256 * MIB, total: 1024 * MIB });
});

test('an archive read in pieces is unzipped from the bytes the page holds, under the same caps, and what it gives owns its buffer', async () => {
  const text = '\ufeffÉtude — «quotes» and 中文';
  const held = B.archive([{ name: 'stored.xhtml', data: text, store: true }, { name: 'packed.css', data: F.prose(3, 400) },
    { name: 'bomb', body: B.zeros(1024 * MIB), unpacks: 1024 * MIB }]);
  const got = await run(`const { openZip, archiveOf } = await import('./zip-caps.js');
    const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
    // as read_range gives it, in pieces
    const cut = bytes.length >> 1;
    const blob = archiveOf([bytes.slice(0, cut).buffer, bytes.slice(cut).buffer], 'held.epub');
    const same = new Uint8Array(await blob.arrayBuffer()).every((b, i) => b === bytes[i]) && blob.size === bytes.length;
    let reads = 0;
    const slice = blob.slice.bind(blob);
    blob.slice = (...a) => { reads++; return slice(...a); };
    const zip = await openZip(blob);
    const by = (name) => zip.entries.find((e) => e.filename === name);
    const stored = await zip.bytes(by('stored.xhtml'));
    let bomb;
    try { await zip.text(by('bomb')); } catch (e) { bomb = e.message; }
    return {
      file: [blob instanceof File, blob.name, same],
      reads,
      text: await zip.text(by('stored.xhtml')),
      asBlob: await new Blob([stored]).text(),
      owns: stored.buffer.byteLength === stored.length && stored.buffer !== bytes.buffer,
      packed: (await zip.text(by('packed.css'))).length,
      bomb, over: zip.over(),
    };`, held.toString('base64'));
  assert.deepEqual(got.file, [true, 'held.epub', true], 'the pieces make the file, in order');
  assert.equal(got.reads, 0, 'nothing is read from the blob');
  assert.equal(got.text, text.slice(1), 'UTF-8, its byte order mark dropped, as a blob reads it');
  assert.equal(got.asBlob, got.text);
  assert.ok(got.owns, 'a stored entry is a copy, never a view of the whole archive');
  assert.equal(got.packed, F.prose(3, 400).length);
  assert.equal(got.bomb, 'it is a ZIP file that unpacks to more than any book needs');
  assert.equal(got.over, true);
});

test('a Mobipocket file that would loop for ever is refused and the window goes on', async () => {
  await waitFor('return document.body.innerText.includes("Looping.mobi: ");');
  const text = await run('return document.body.innerText;');
  assert.ok(text.includes('Looping.mobi: This Kindle book could not be opened: Invalid HUFF code'), text);
  assert.equal(await run('return TomelDocuments.list.some((d) => d.name === "Looping.mobi");'), false);
  await run(`for (const b of document.querySelectorAll('dialog[open] button')) if (b.textContent === 'OK') b.click();`);
});

test('comic metadata comes from ComicInfo.xml', async () => {
  const meta = await run('return __t.doc("Strip.cbz").metadata();');
  assert.deepEqual({ ...meta, identifier: undefined }, {
    title: 'Harbour Lights 3', author: 'Dee Inker', publisher: 'Quay Comics', language: 'en',
    published: '2019-07-04', identifier: undefined, description: 'Boats at night.', tags: '', frontMatter: '',
  });
  const epub = await run('return __t.doc("River Book.epub").metadata();');
  assert.equal(epub.tags, 'Rivers, Mills');
  assert.equal(epub.published, '2021-04-05');
});

test('a book without a saved place opens at its text, not its cover; one with a place opens there', async () => {
  const start = await run(`const d = await __t.side('River Book.epub', { startAt: null });
    const out = { section: d.loc.section.current, text: __t.text(d) };
    await d.destroy();
    return out;`);
  assert.equal(start.section, 1, 'the cover is section 0');
  assert.ok(start.text.includes('Chapter 1') && !start.text.includes('cover-page'));

  await show('River Book.epub');
  const from = await run('return __t.doc("River Book.epub").loc.section.current;');
  await run('await __t.doc("River Book.epub").goToDestination("OEBPS/text/ch2.xhtml");');
  await waitFor('return __t.doc("River Book.epub").loc.section.current === 2;');
  const place = await run('return __t.doc("River Book.epub").place();');
  assert.match(place, /^epubcfi\(/);
  const reopened = await run(`const d = await __t.side('River Book.epub', { startAt: arguments[0] });
    const out = { place: d.place(), section: d.loc.section.current, text: __t.text(d) };
    await d.destroy();
    return out;`, place);
  assert.equal(reopened.section, 2);
  assert.equal(reopened.place, place);
  assert.ok(reopened.text.includes('Chapter 2'));

  // The jump to chapter 2 is in foliate-js's history: back returns, forward goes again.
  await run(`const d = __t.doc("River Book.epub"); window.__histories = 0; d.on('history', () => { __histories++; });
    window.__could = [d.history.canGoBack(), d.history.canGoForward()]; d.back();`);
  await waitFor('return __t.doc("River Book.epub").loc.section.current === arguments[0];', 15000, from);
  const moved = await run(`const d = __t.doc("River Book.epub"); const after = d.history.canGoForward();
    d.forward(); return { before: __could, after, told: __histories > 0 };`);
  assert.deepEqual(moved, { before: [true, false], after: true, told: true });
  await waitFor('return __t.doc("River Book.epub").loc.section.current === 2;');
  await run('await new Promise((r) => setTimeout(r, 200)); await __t.doc("River Book.epub").goToPage(1);');
  await waitFor('return __t.doc("River Book.epub").page === 1;');
});

test('keys in a page turn it, unless a modifier is held', async () => {
  await show('River Book.epub');
  await run('await __t.doc("River Book.epub").goToPage(1);');
  // foliate-js holds every move for 100 ms after a turn, so keys are pressed after that.
  const press = (key, mods) => run(`const d = __t.doc("River Book.epub");
    await new Promise((r) => setTimeout(r, 200));
    const doc = __t.sections(d)[0];
    const e = new doc.defaultView.KeyboardEvent('keydown', { key: arguments[0], bubbles: true, cancelable: true, ...arguments[1] });
    doc.body.dispatchEvent(e);
    return e.defaultPrevented;`, key, mods);
  for (const [key, mods] of [['ArrowRight', { ctrlKey: true }], ['PageDown', { altKey: true }], [' ', { metaKey: true }]]) {
    assert.equal(await press(key, mods), false, key + ' with ' + Object.keys(mods)[0] + ' is left alone');
  }
  const steps = [['ArrowRight', {}, 1], ['PageDown', {}, 1], [' ', {}, 1], ['PageUp', {}, -1], [' ', { shiftKey: true }, -1],
    ['ArrowLeft', {}, -1]];
  for (const [key, mods, way] of steps) {
    const before = await run('return __t.doc("River Book.epub").loc.fraction;');
    assert.equal(await press(key, mods), true, JSON.stringify(key) + ' is taken');
    await waitFor('const f = __t.doc("River Book.epub").loc.fraction; return arguments[1] > 0 ? f > arguments[0] : f < arguments[0];',
      10000, before, way);
  }
});

test('the text size follows the zoom within 50% to 300%, and the reading colours apply to the pages', async () => {
  // On a view of its own, so no turn of another test is still under way.
  await run(`window.__zoomed = await __t.side('River Book.epub', {});
    window.__scales = [];
    __zoomed.on('scale', (s) => __scales.push(s.scale));`);
  const shown = (what) => `const doc = __t.sections(__zoomed)[0]; const style = (el) => doc.defaultView.getComputedStyle(el);
    return ${what};`;
  // The engine draws no text below 9 px, so 50% of 16 px shows at 9.
  const cases = [[5, 300, '48px'], [0.1, 50, '9px'], ['page-fit', 100, '16px'], [1.25, 125, '20px']];
  for (const [value, fontScale, size] of cases) {
    const got = await run('__zoomed.setZoom(arguments[0]); return { fontScale: __zoomed.reading.fontScale, scale: __zoomed.scale };', value);
    assert.deepEqual(got, { fontScale, scale: fontScale / 100 }, String(value));
    await waitFor(shown('style(doc.documentElement).fontSize === arguments[0]'), 10000, size);
  }
  assert.deepEqual(await run('return __scales;'), [3, 0.5, 1, 1.25]);

  // The book's own "html body" colour wins until the reader sets its styles aside.
  const pages = [
    [{ page: 'light' }, 'rgb(200, 0, 0)', 'rgb(255, 255, 255)'],
    [{ page: 'dark' }, 'rgb(200, 0, 0)', 'rgb(28, 28, 30)'],
    [{ page: 'sepia', publisherStyles: false }, 'rgb(59, 47, 30)', 'rgb(244, 236, 216)'],
  ];
  for (const [values, text, background] of pages) {
    await run('__zoomed.setReading(arguments[0]);', values);
    await waitFor(shown('[style(doc.body).color, style(doc.documentElement).backgroundColor, __zoomed.view.style.backgroundColor].join()'
      + ' === arguments[0]'), 10000, [text, background, background].join());
  }

  // Two columns only for a paged view at least 1000 px wide and wider than high; the view follows its size.
  const layout = () => run(`const r = __zoomed.renderer;
    return [r.getAttribute('flow'), r.getAttribute('max-column-count'), r.getAttribute('max-inline-size')].join(' ');`);
  const wide = await run('const s = __zoomed.scroller; return s.clientWidth >= 1000 && s.clientWidth > s.clientHeight;');
  assert.ok(wide, 'the window gives the view room for two columns');
  assert.equal(await layout(), 'paginated 2 1400px');
  await run("__zoomed.setLayout({ scroll: 'continuous' });");
  assert.equal(await layout(), 'scrolled 1 760px');
  await run("__zoomed.setLayout({ scroll: 'paged' }); __zoomed.view.style.width = '900px';");
  await waitFor('return __zoomed.renderer.getAttribute("max-column-count") === "1";');
  assert.equal(await layout(), 'paginated 1 760px');
  await run('await __zoomed.destroy();');
});

test('search finds matches section by section, shows one, and stops when cleared', async () => {
  await show('River Book.epub');
  const found = await run(`const d = __t.doc("River Book.epub"); const groups = []; let progress = 0;
    const count = await d.search('heron', { caseSensitive: false, wholeWords: true },
      (g) => groups.push(g), (p) => { progress = p; });
    return { count, groups, progress };`);
  assert.equal(found.count, 1);
  assert.equal(found.groups.length, 1);
  assert.equal(found.groups[0].label, 'Chapter 2');
  assert.equal(found.groups[0].items[0].excerpt.match, 'heron');
  assert.equal(found.progress, 1);
  await run('await __t.doc("River Book.epub").showMatch(arguments[0]);', found.groups[0].items[0].cfi);
  await waitFor('return __t.text(__t.doc("River Book.epub")).includes("heron waited");');

  const all = await run('return await __t.doc("River Book.epub").search("the", {}, () => {}, () => {});');
  const stopped = await run(`const d = __t.doc("River Book.epub"); const groups = [];
    const count = await d.search('the', {}, (g) => { groups.push(g); d.clearHighlight(); }, () => {});
    return { count, groups: groups.length };`);
  assert.equal(stopped.groups, 1);
  assert.ok(stopped.count < all, 'a cleared search stops at its next result');
  await run('__t.doc("River Book.epub").clearHighlight(); await __t.doc("River Book.epub").goToPage(1);');
  await waitFor('return __t.doc("River Book.epub").page === 1;');
});

test('a FictionBook web link goes to the window, not into the book', async () => {
  const clicked = await run(`const links = [];
    const d = await __t.side('Tale.fb2', { openExternal: (href) => links.push(href) });
    await new Promise((r) => requestAnimationFrame(r));
    const a = __t.sections(d)[0].querySelector('a[href^="https:"]');
    const page = d.page;
    a.click();
    await new Promise((r) => setTimeout(r, 0));
    const out = { links, page, after: d.page };
    await d.destroy();
    return out;`);
  assert.deepEqual(clicked.links, ['https://example.org/fb2-page']);
  assert.equal(clicked.after, clicked.page);
});

test('a hostile EPUB shows its text while nothing runs, nothing is fetched and no command is reached', async () => {
  await show('Hostile Book.epub');
  const got = await run(`const d = __t.doc('Hostile Book.epub');
    const doc = __t.sections(d)[0];
    const inside = doc.getElementById('inside');
    if (!inside.complete) await new Promise((r) => { inside.onload = r; inside.onerror = r; });
    const attributes = Array.from(doc.querySelectorAll('*')).flatMap((el) => Array.from(el.attributes, (a) => a.name));
    const sheets = Array.from(doc.styleSheets, (sheet) => Array.from(sheet.cssRules, (r) => r.cssText).join(' '));
    doc.getElementById('js-link').click();
    const submit = doc.getElementById('submit');
    if (submit) submit.click();
    return {
      text: doc.getElementById('readable').textContent,
      policy: Array.from(doc.querySelectorAll('meta[http-equiv]'), (m) => [m.getAttribute('http-equiv'), m.getAttribute('content')]),
      sheetCount: sheets.length,
      gone: doc.querySelectorAll('script, iframe, object, form').length,
      handlers: attributes.filter((n) => /^on/i.test(n)),
      jsHref: doc.getElementById('js-link').getAttribute('href'),
      ipc: doc.getElementById('ipc').getAttribute('src'),
      outside: [doc.getElementById('outside').getAttribute('src'), doc.getElementById('outside').naturalWidth],
      inside: [String(inside.getAttribute('src')).slice(0, 5), inside.naturalWidth],
      markup: doc.documentElement.outerHTML.includes('127.0.0.1'),
      sheets: sheets.some((s) => s.includes('127.0.0.1')),
      expected: TomelBookSafety.SECTION_POLICY,
    };`);
  assert.equal(got.text, 'This text is still there to read.');
  assert.deepEqual(got.policy, [['Content-Security-Policy', got.expected]], 'only the section policy is left');
  assert.ok(got.sheetCount >= 2, 'the book\'s own style sheet and its style element are there');
  assert.equal(got.gone, 0);
  assert.deepEqual(got.handlers, []);
  assert.equal(got.jsHref, null);
  assert.equal(got.ipc, null);
  // ../ climbs to the archive's root and no further: the page's own assets stay out of reach.
  assert.deepEqual(got.outside, [null, 0]);
  assert.deepEqual(got.inside, ['blob:', 20]);
  assert.equal(got.markup, false, 'no outside address is left in the section');
  assert.equal(got.sheets, false, 'no outside address is left in its style sheets');

  await run('await __t.doc("Hostile Book.epub").nextPage();');
  await waitFor('return __t.text(__t.doc("Hostile Book.epub")).includes("After");');
  await run('await __t.doc("Hostile Book.epub").goToPage(1);');
  await waitFor('return __t.text(__t.doc("Hostile Book.epub")).includes("Hostile chapter");');
  await app.frames(4);
  assert.equal(await run('return window.__bookPwned === undefined ? null : window.__bookPwned;'), null);
  assert.equal(await run('return await zirnShell.invoke("get_setting", { key: "ui.tomel.pwned" });'), null);
  const control = 'http://127.0.0.1:' + server.address().port + '/control';
  await new Promise((resolve) => http.get(control, (res) => res.resume().on('end', resolve)));
  assert.deepEqual(hits, ['/control'], 'the server records, and the book reached it never');
});

// Each file would hang or exhaust the page without its bound; the reader
// must give up at once instead.
test('hostile Mobipocket files are refused at once', async () => {
  const records = () => {
    const n = 4000;
    const header = F.mobiHeader({ title: 'Records', textLength: 1, textRecords: n, resourceStart: n + 1, exth: [[503, 'Records']] });
    const start = 78 + 8 * (n + 1) + 2;
    const size = start + header.length;
    // every second record would be the whole file again
    const offsets = [start, ...Array.from({ length: n }, (_, i) => (i % 2 ? 0 : size))];
    return F.pdb([header, ...Array(n).fill(Buffer.alloc(0))], { offsets });
  };
  const cases = [
    ['an EXTH record of no length among four billion', () => F.mobi({ title: 'EXTH book', pages: [[F.prose(1, 20)]],
      exth: [[503, 'EXTH book'], [999, '', 0]], exthCount: 0xffffffff }), { title: 'EXTH book' }],
    ['a Huffman code of no length', () => F.huff({ codeLength: 0 }), { error: 'Invalid HUFF code' }],
    ['a Huffman entry made of itself', () => F.huff({ codeLength: 8, literal: false }),
      { error: 'MOBI dictionary nesting exceeds what Tomel reads' }],
    ['a tag table four gigabytes long', () => F.kf8([F.indxHeader({ tagxLength: 0xffffffff })]), { error: 'Invalid TAGX section' }],
    ['index values past the end of their record', () => F.kf8([F.indxHeader({ tags: [[1, 1, 0x03, 0], [0, 0, 0, 1]] }),
      F.indxEntries([Buffer.from([0, 0x03, 0x85])], { idxtFirst: true })]), { error: /./ }],
    ['records that overlap the whole file', records, { error: 'Invalid record table' }],
  ];
  for (const [name, make, expected] of cases) {
    const got = await run(`const { MOBI } = await import('./vendor/foliate/mobi.js');
      const fflate = await import('./vendor/foliate/vendor/fflate.js');
      const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
      try {
        const book = await new MOBI({ unzlib: fflate.unzlibSync }).open(new File([bytes], 'book.mobi'));
        return { title: book.metadata.title };
      } catch (e) { return { error: e.message }; }`, make().toString('base64'));
    if (expected.error instanceof RegExp) assert.match(got.error, expected.error, name);
    else assert.deepEqual(got, expected, name);
  }
});

test('the file is read whole in 16 MiB requests, and refused above 512 MiB before any read', async () => {
  const cases = [
    [16 * MIB + 1, [[0, 16 * MIB], [16 * MIB, 1]], 'The file is empty.'],
    [512 * MIB, Array.from({ length: 32 }, (_, i) => [i * 16 * MIB, 16 * MIB]), 'The file is empty.'],
    [512 * MIB + 1, [], 'This EPUB book could not be opened: This book is larger than Tomel opens (512 MB).'],
    [0, [], 'The file is empty.'],
  ];
  for (const [size, reads, message] of cases) {
    const got = await run(`const reads = [];
      const invoke = async (name, args) => { reads.push([args.start, args.length]); return new ArrayBuffer(0); };
      const d = new TomelBookDocument({ id: 'nowhere', name: 'Big.epub', opened: { size: arguments[0], kind: 'epub' },
        invoke, host: document.getElementById('viewer-host') });
      try { await d.load(); return { loaded: true }; } catch (e) { return { reads, message: e.message, view: d.view }; }`, size);
    assert.deepEqual(got, { reads, message, view: null }, String(size));
  }
});

test('a load failure is told in the words for its kind', async () => {
  const encrypted = F.zip([{ name: 'mimetype', data: 'application/epub+zip', store: true },
    { name: 'META-INF/container.xml', data: '<container/>' }]);
  // The container entry marked encrypted in its local and central headers.
  for (const [signature, flags, name] of [[0x04034b50, 6, 30], [0x02014b50, 8, 46]]) {
    for (let i = 0; i + name + 4 <= encrypted.length; i++) {
      if (encrypted.readUInt32LE(i) === signature && encrypted.toString('latin1', i + name, i + name + 4) === 'META') {
        encrypted.writeUInt16LE(encrypted.readUInt16LE(i + flags) | 1, i + flags);
      }
    }
  }
  const cases = [
    ['mobi', Buffer.from('not a Mobipocket file at all'), null, 'This Kindle book is in a form Tomel cannot read.'],
    ['epub', encrypted, null, 'This book is protected (DRM), and Tomel cannot read protected books.'],
    ['cbz', Buffer.from('PK'), 'the file went away', 'This comic book could not be opened: the file went away'],
    ['fb2', Buffer.from('<FictionBook'), null, /^This FictionBook could not be opened: /],
  ];
  for (const [kind, bytes, failure, message] of cases) {
    const got = await run(`const bytes = Uint8Array.from(atob(arguments[1]), (c) => c.charCodeAt(0));
      const invoke = async () => { if (arguments[2]) throw arguments[2]; return bytes.buffer; };
      const d = new TomelBookDocument({ id: 'nowhere', name: 'x', opened: { size: bytes.length, kind: arguments[0] },
        invoke, host: document.getElementById('viewer-host') });
      try { await d.load(); return 'loaded'; } catch (e) { return e.message; }`, kind, bytes.toString('base64'), failure);
    if (message instanceof RegExp) assert.match(got, message, kind);
    else assert.equal(got, message, kind);
  }
});

test('closing waits for the last annotation write, then releases the id unless it is kept', async () => {
  const got = await run(`const base = __t.doc('Mill.mobi'); const out = [];
    for (const keep of [false, true]) {
      const calls = [];
      const invoke = (name, args) => {
        if (name === 'close_pdf') { calls.push(name); return Promise.resolve(null); }
        return zirnShell.invoke(name, args);
      };
      const d = new TomelBookDocument({ id: base.id, name: base.name, opened: base.opened, invoke,
        host: document.getElementById('viewer-host') });
      await d.load();
      const view = d.view;
      let finish;
      d.annotations = { writing: new Promise((r) => { finish = r; }) };
      d.keepId = keep;
      const closed = d.destroy();
      await new Promise((r) => setTimeout(r, 0));
      const before = calls.length;
      finish();
      await closed;
      out.push({ before, after: calls, attached: view.isConnected });
    }
    return out;`);
  assert.deepEqual(got, [{ before: 0, after: ['close_pdf'], attached: false }, { before: 0, after: [], attached: false }]);
});

test('the Contents entry follows the reading position, not the entry last clicked', async () => {
  await show('River Book.epub');
  const pane = await run('return { mode: TomelNav.mode, open: TomelNav.open };');
  await run('TomelNav.show("bookmarks", true);');
  await waitFor('return document.querySelectorAll("#bm-tree .bm-link").length === 3;');
  const marked = () => run('return Array.from(document.querySelectorAll("#bm-tree .bm-link.current"), (b) => b.textContent);');
  const section = () => run('return __t.doc("River Book.epub").loc.section.current;');
  await run('Array.from(document.querySelectorAll("#bm-tree .bm-link")).find((b) => b.textContent === "Chapter 1").click();');
  await waitFor('return __t.doc("River Book.epub").loc.section.current === 1;');
  assert.deepEqual(await marked(), ['Chapter 1']);
  // Paged on, a page at a time, into the next chapter.
  for (let turns = 0; (await section()) === 1; turns++) {
    assert.ok(turns < 100, 'chapter 2 is reached by paging');
    const before = await run('return __t.doc("River Book.epub").loc.fraction;');
    await run('await new Promise((r) => setTimeout(r, 200)); await __t.doc("River Book.epub").nextPage();');
    await waitFor('return __t.doc("River Book.epub").loc.fraction > arguments[0];', 10000, before);
  }
  await waitFor('return document.querySelector("#bm-tree .bm-link.current").textContent === "Chapter 2";');
  assert.deepEqual(await marked(), ['Chapter 2']);
  await run('await __t.doc("River Book.epub").goToDestination("OEBPS/text/ch3.xhtml");');
  await waitFor('return document.querySelector("#bm-tree .bm-link.current").textContent === "Chapter 3";');
  assert.deepEqual(await marked(), ['Chapter 3']);
  await run('TomelNav.show(arguments[0].mode, arguments[0].open); await __t.doc("River Book.epub").goToPage(1);', pane);
  await waitFor('return __t.doc("River Book.epub").page === 1;');
});

test('what the window shows of a book', async () => {
  for (const [name, at] of [['River Book.epub', 'OEBPS/text/ch1.xhtml'], ['Hostile Book.epub', 'OEBPS/text/hostile.xhtml']]) {
    await show(name);
    await run('await __t.doc(arguments[0]).goToDestination(arguments[1]);', name, at);
    await app.frames(3);
    const shot = path.join(dir, name + '.png');
    execFileSync('import', ['-window', 'root', shot], { env: process.env });
    assert.ok(fs.statSync(shot).size > 0);
    if (process.env.TOMEL_SHOTS) fs.copyFileSync(shot, path.join(process.env.TOMEL_SHOTS, name + '.png'));
  }
});
