// Book annotations in the real window: marks made on an EPUB's words are drawn
// by foliate-js, written to the side-car at once and back after the book is
// closed and opened again, as they are in a FictionBook, a Mobipocket book and
// a Markdown file; a changed copy of the book (a paragraph inserted before the
// marked words) shows the marks on the same words and stores their new
// places; a book whose side-car cannot be read takes no marks and nothing is
// written over its side-car; a book opened again shows its open tab; and
// closing a book whose side-car write failed tries that write again.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch } = require('./harness');
const F = require('./book-fixtures');

const APP_ID = 'org.tomel.Tomel';
const MARKED = 'heron waited by the weir';
const UNDERLINED = 'keeper counted barrels';
const SENTENCE = 'Here the ' + MARKED + ' while the ' + UNDERLINED + ' by the door.';
const INSERTED = 'A paragraph the first printing did not have, set before the heron.';
// Not UTF-8: the native side refuses to read it as text.
const UNREADABLE = Buffer.from([0x7b, 0xc3, 0x28, 0xff, 0x7d]);

let app;
let dir;
let data;
let folder;
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

function river(changed) {
  const paragraphs = [F.prose(11, 40), F.prose(12, 40), F.prose(13, 40), SENTENCE, F.prose(14, 40)];
  if (changed) paragraphs.splice(1, 0, INSERTED);
  return F.epub({ title: 'The River Book', chapters: [
    { id: 'ch1', title: 'Chapter 1', paragraphs },
    { id: 'ch2', title: 'Chapter 2', paragraphs: [F.prose(21, 60), F.prose(22, 60)] },
  ] });
}

// The other readers' places, each kept across closing and opening again.
const OTHERS = [
  ['Tale.fb2', () => F.fb2({ title: 'A Plain Tale', sections: [{ title: 'First book', paragraphs: [F.prose(5, 30), SENTENCE] }] })],
  ['Mill.mobi', () => F.mobi({ title: 'The Mill', pages: [[F.prose(6, 30), SENTENCE], [F.prose(7, 200)]] })],
  ['Notes.md', () => '# Field notes\n\n' + F.prose(8, 30) + '\n\n' + SENTENCE + '\n'],
];

const files = {};
const bytes = {};

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-book-annotations-'));
  data = path.join(dir, 'data');
  folder = path.join(data, APP_ID, 'annotations');
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const put = (key, file, content) => {
    files[key] = path.join(dir, file);
    bytes[key] = content;
    fs.writeFileSync(files[key], content);
  };
  put('river', 'River.epub', river(false));
  bytes.changed = river(true);
  put('locked', 'Locked.epub', F.epub({ title: 'Locked', chapters: [{ id: 'l1', title: 'One', paragraphs: [SENTENCE] }] }));
  for (const [name, content] of OTHERS) put(name, name, content());
  fs.writeFileSync(path.join(folder, sha(bytes.locked) + '.json'), UNREADABLE, { mode: 0o600 });
  app = await launch({ args: [files.river, files.locked, ...OTHERS.map(([name]) => files[name])], env: { XDG_DATA_HOME: data } });
  await app.until('return TomelDocuments.list.length === arguments[0] || TomelDocuments.list.length;',
    { what: 'the books opened' }, 2 + OTHERS.length);
  await app.value(`
    window.__bl = {
      said: [],
      doc: (name) => TomelDocuments.list.find((d) => d.name === name),
      // The Annotate tab gives every document its layer.
      layer(d) {
        if (!(d.annotations instanceof TomelBookAnnotationLayer)) throw new Error(d.name + ' has no book layer');
        return d.annotations;
      },
      // What the tab showed in its "Annotations" dialogs (problems), answered here.
      problems() {
        const out = [];
        for (const dialog of document.querySelectorAll('dialog[open]')) {
          const h = dialog.querySelector('h2');
          if (!h || h.textContent !== 'Annotations') continue;
          out.push([...dialog.querySelectorAll('p')].map((p) => p.textContent).join(' '));
          const ok = [...dialog.querySelectorAll('button')].find((b) => b.textContent === 'OK');
          if (ok) ok.click();
        }
        return out;
      },
      sections: (d) => d.renderer.getContents(),
      select(d, words) {
        for (const { doc } of __bl.sections(d)) {
          const walker = doc.createTreeWalker(doc.body, 4);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            const at = n.data.indexOf(words);
            if (at < 0) continue;
            const r = doc.createRange();
            r.setStart(n, at);
            r.setEnd(n, at + words.length);
            doc.getSelection().removeAllRanges();
            doc.getSelection().addRange(r);
            return doc;
          }
        }
        throw new Error('not shown: ' + words);
      },
      // The marks in the overlays, with the words under each record's place.
      marks(d) {
        const layer = d.annotations;
        const out = [];
        for (const { doc, overlayer } of __bl.sections(d)) {
          if (!overlayer) continue;
          for (const g of overlayer.element.querySelectorAll('g[data-key]')) {
            const r = layer.set.records.get(g.dataset.key);
            const at = d.foliate.resolveNavigation(r.cfi);
            out.push({ key: g.dataset.key, kind: g.dataset.kind, cfi: r.cfi, words: at.anchor(doc).toString(),
              rects: g.querySelectorAll('rect').length });
          }
        }
        return out.sort((a, b) => a.kind.localeCompare(b.kind));
      },
      async reopen(place, name = 'River.epub') {
        const rows = await zirnShell.invoke('recent_pdfs', {});
        const row = rows.find((r) => r.name === name && r.place.endsWith(place));
        const choice = await zirnShell.invoke('open_recent_pdf', { key: row.key });
        const lines = await TomelDocuments.openChosen(choice.opened);
        if (lines.length) throw new Error(lines.join('; '));
        return TomelDocuments.list.length;
      },
    };`);
});

after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const sidecar = (key) => path.join(folder, sha(bytes[key]) + '.json');

async function shown(name, where) {
  await app.value(`TomelDocuments.activate(TomelDocuments.list.find((d) => d.name === arguments[0]
    && (!arguments[1] || d.opened.location.endsWith(arguments[1]))));`, name, where || '');
  await app.until(`const d = TomelDocuments.active;
    return d.loc !== null && __bl.sections(d).some((s) => s.overlayer) && !!__bl.layer(d);`, { what: name + ' shown with its layer' });
  await app.value('await __bl.layer(TomelDocuments.active).loadAll();');
}

function screenshot(name) {
  const out = path.join(os.tmpdir(), 'tomel-book-annotations-' + name + '.png');
  try { execFileSync('import', ['-window', 'root', '-display', process.env.DISPLAY, out]); } catch (_) { /* a look, not a check */ }
}

test('a book whose side-car cannot be read shows no marks, takes none and writes nothing', async () => {
  await shown('Locked.epub');
  const got = await app.value(`const d = TomelDocuments.active;
    const layer = __bl.layer(d);
    __bl.select(d, arguments[0]);
    layer.setTool('highlight');
    __bl.select(d, 'counted');
    d.renderer.getContents()[0].doc.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
    await new Promise((r) => setTimeout(r, 0));
    await layer.writing;
    return { unreadable: layer.unreadable, records: layer.set.records.size, marks: __bl.marks(d).length,
      modified: layer.set.isModified(), said: __bl.problems() };`, MARKED);
  assert.equal(got.unreadable, "the book's annotations cannot be read (invalid data)");
  assert.equal(got.records, 0);
  assert.equal(got.marks, 0);
  assert.equal(got.modified, false);
  assert.deepEqual(got.said, ["Tomel could not read this book's annotations, so new ones cannot be kept: "
    + "the book's annotations cannot be read (invalid data)"]);
  assert.deepEqual(fs.readdirSync(folder), [sha(bytes.locked) + '.json'], 'no side-car is written');
  assert.deepEqual(fs.readFileSync(sidecar('locked')), UNREADABLE, 'and the unreadable one is left as it was');
});

test('marks made in an EPUB are drawn, written at once, and back after closing and opening again', async () => {
  await shown('River.epub');
  const made = await app.value(`const d = TomelDocuments.active;
    const layer = __bl.layer(d);
    __bl.select(d, arguments[0]);
    layer.setTool('highlight');
    // The underline tool marks when the pointer is released over chosen words.
    layer.keepTool = true;
    layer.setTool('underline');
    const section = __bl.select(d, arguments[1]);
    section.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
    for (let i = 0; i < 100 && layer.set.records.size < 2; i++) await new Promise((r) => setTimeout(r, 10));
    await layer.writing;
    return layer.set.list().map((r) => ({ key: r.key, kind: r.kind, cfi: r.cfi, quote: r.quote, chapter: r.chapter }));`,
  MARKED, UNDERLINED);
  assert.deepEqual(made.map((r) => [r.kind, r.quote, r.chapter]),
    [['highlight', MARKED, 'Chapter 1'], ['underline', UNDERLINED, 'Chapter 1']]);
  await app.until('return __bl.marks(TomelDocuments.active).length === 2 || __bl.marks(TomelDocuments.active).length;',
    { what: 'both marks drawn' });
  const marks = await app.value('return __bl.marks(TomelDocuments.active);');
  assert.deepEqual(marks.map((m) => [m.kind, m.words]), [['highlight', MARKED], ['underline', UNDERLINED]]);
  assert.ok(marks.every((m) => m.rects > 0), 'each mark has its rectangles');
  await app.frames(2);
  screenshot('marked');

  const stored = JSON.parse(fs.readFileSync(sidecar('river'), 'utf8'));
  assert.equal(stored.tomel.name, 'River.epub');
  assert.equal(stored.tomel.path, files.river);
  assert.deepEqual(stored.items.map((i) => [i.id, i.target.selector[0].value, i.target.selector[1].exact]),
    made.map((r) => ['urn:tomel:' + r.key, r.cfi, r.quote]));
  const quote = stored.items[0].target.selector[1];
  assert.equal(quote.suffix, (' while the ' + UNDERLINED + ' by the door.').slice(0, 32));
  // The section's text nodes joined: nothing stands between two paragraphs here.
  assert.ok(quote.prefix.length === 32 && quote.prefix.endsWith('.Here the '), quote.prefix);
  assert.equal((fs.statSync(sidecar('river')).mode & 0o777).toString(8), '600');

  await app.value('await TomelDocuments.close(TomelDocuments.active);');
  await app.value('return __bl.reopen(arguments[0]);', path.basename(dir));
  await shown('River.epub');
  const back = await app.value(`const layer = __bl.layer(TomelDocuments.active);
    return { records: layer.set.list().map((r) => ({ key: r.key, kind: r.kind, cfi: r.cfi, quote: r.quote, chapter: r.chapter })),
      moved: layer.moved };`);
  assert.deepEqual(back.records, made);
  assert.equal(back.moved, false);
  await app.until('return __bl.marks(TomelDocuments.active).length === 2 || __bl.marks(TomelDocuments.active).length;',
    { what: 'both marks drawn again' });
  assert.deepEqual((await app.value('return __bl.marks(TomelDocuments.active);')).map((m) => [m.key, m.words]),
    made.map((r) => [r.key, r.quote]));
});

test('a changed copy of the book shows the marks on the same words and keeps their new places', async () => {
  const before = JSON.parse(fs.readFileSync(sidecar('river'), 'utf8'));
  await app.value('await TomelDocuments.close(TomelDocuments.active);');
  // The copy has its own bytes, so the native side finds the side-car by the book's name.
  fs.writeFileSync(files.river, bytes.changed);
  bytes.river = bytes.changed;
  // What the tab says on the message line from here on.
  await app.value(`const say = TomelSaving.say;
    TomelSaving.say = (text) => { __bl.said.push(text); return say.call(TomelSaving, text); };
    return true;`);
  await app.value('return __bl.reopen(arguments[0]);', path.basename(dir));
  await shown('River.epub');
  await app.until(`const m = __bl.marks(TomelDocuments.active);
    return (m.length === 2 && m.every((x) => x.words === arguments[0][x.kind])) || m;`,
  { what: 'marks on their words in the changed book' }, { highlight: MARKED, underline: UNDERLINED });
  const got = await app.value(`const layer = __bl.layer(TomelDocuments.active);
    await layer.writing;
    return { moved: layer.moved, lost: layer.lost.size, modified: layer.set.isModified(),
      cfis: layer.set.list().map((r) => r.cfi),
      said: __bl.said };`);
  assert.equal(got.moved, true);
  assert.equal(got.lost, 0);
  assert.equal(got.modified, false);
  assert.notDeepEqual(got.cfis, before.items.map((i) => i.target.selector[0].value), 'the places moved');
  assert.deepEqual(got.said, ['This book was changed since its annotations were made, so they may not be where they were.']);
  await app.frames(2);
  screenshot('changed');
  // The changed book's own side-car holds the same marks at their new places.
  const now = JSON.parse(fs.readFileSync(path.join(folder, sha(bytes.changed) + '.json'), 'utf8'));
  assert.deepEqual(now.items.map((i) => i.target.selector[0].value), got.cfis);
  assert.deepEqual(now.items.map((i) => i.id), before.items.map((i) => i.id));
});

test('marks in a FictionBook, a Mobipocket book and a Markdown file come back on their words', async () => {
  for (const [name] of OTHERS) {
    await shown(name);
    const made = await app.value(`const d = TomelDocuments.active;
      const layer = __bl.layer(d);
      __bl.select(d, arguments[0]);
      layer.setTool('highlight');
      await layer.writing;
      return { records: layer.set.list().map((r) => [r.key, r.quote]), failed: layer.failed };`, MARKED);
    assert.deepEqual(made.records.map((r) => r[1]), [MARKED], name);
    assert.equal(made.failed, null, name);
    await app.until('return __bl.marks(TomelDocuments.active).length === 1 || __bl.marks(TomelDocuments.active).length;',
      { what: name + ' mark drawn' });
    await app.value('await TomelDocuments.close(TomelDocuments.active);');
    await app.value('return __bl.reopen(arguments[0], arguments[1]);', path.basename(dir), name);
    await shown(name);
    await app.until('const m = __bl.marks(TomelDocuments.active); return (m.length === 1 && m[0].words === arguments[0]) || m;',
      { what: name + ' mark drawn again on its words' }, MARKED);
    const back = await app.value('return __bl.marks(TomelDocuments.active).map((m) => m.key);');
    assert.deepEqual(back, [made.records[0][0]], name);
  }
});

test('words chosen across two paragraphs are marked and drawn as they were chosen', async () => {
  await shown('River.epub');
  const got = await app.value(`const d = TomelDocuments.active;
    const layer = __bl.layer(d);
    const start = __bl.select(d, 'by the door').getSelection().getRangeAt(0);
    const end = __bl.select(d, 'And counted').getSelection().getRangeAt(0);
    const r = start.startContainer.ownerDocument.createRange();
    r.setStart(start.startContainer, start.startOffset);
    r.setEnd(end.endContainer, end.endOffset);
    const selection = r.startContainer.ownerDocument.getSelection();
    selection.removeAllRanges();
    selection.addRange(r);
    const seen = selection.toString();
    layer.setTool('strike');
    await layer.writing;
    const record = layer.set.list().find((x) => x.kind === 'strike');
    return { seen, quote: record.quote, key: record.key };`);
  // The engine's text of a selection puts line breaks between paragraphs; the section's text has none.
  assert.notEqual(got.seen, got.quote);
  assert.equal(got.quote, 'by the door.And counted');
  await app.until(`const m = __bl.marks(TomelDocuments.active).find((x) => x.key === arguments[0]);
    return (!!m && m.words === arguments[1] && !TomelDocuments.active.annotations.lost.size) || m || null;`,
  { what: 'the mark across paragraphs drawn' }, got.key, got.quote);
});

// Each tab writes its whole collection to the book's one side-car: a second
// opening of a book already open (here from the recent list) shows its tab.
test('opening a book that is already open shows its tab, so no tab writes over another\'s marks', async () => {
  for (const name of ['River.epub', 'Notes.md']) {
    await shown(name);
    const before = await app.value('return { count: TomelDocuments.list.length, id: TomelDocuments.active.id };');
    await app.value('TomelDocuments.activate(TomelDocuments.list.find((d) => d.name !== arguments[0])); return true;', name);
    assert.equal(await app.value('return __bl.reopen(arguments[0], arguments[1]);', path.basename(dir), name), before.count, name + ': no second tab');
    assert.equal(await app.value('return TomelDocuments.active.id;'), before.id, name + ': the open tab is shown');
  }
});

// A book has no PDF to write: closing one whose side-car write failed tries
// that write again, and says so.
test('closing a book whose marks could not be written tries the write again', async () => {
  await shown('Tale.fb2');
  const own = path.join(folder, sha(fs.readFileSync(files['Tale.fb2'])) + '.json');
  const earlier = fs.readFileSync(own);
  // A folder where the side-car goes: the safe writer cannot rename over it.
  fs.renameSync(own, own + '.aside');
  fs.mkdirSync(own);
  const failed = await app.value(`const layer = __bl.layer(TomelDocuments.active);
    __bl.select(TomelDocuments.active, arguments[0]);
    layer.setTool('underline');
    await layer.writing;
    __bl.problems();
    return { failed: layer.failed, modified: TomelDocuments.active.annotations.set.isModified() };`, 'keeper counted');
  assert.ok(failed.failed && failed.modified, JSON.stringify(failed));
  await app.value('TomelSaving.close(TomelDocuments.active); return true;');
  const question = `const d = [...document.querySelectorAll('dialog[open]')].find((x) => (x.querySelector('h2') || {}).textContent === 'Unsaved changes');
    return d ? { text: [...d.querySelectorAll('p')].map((p) => p.textContent), buttons: [...d.querySelectorAll('button')].map((b) => b.textContent) } : null;`;
  await app.until(`return !!(() => { ${question} })();`, { what: 'the close question' });
  const asked = await app.value(question);
  assert.match(asked.text[0], /^\u201cTale\.fb2\u201d has annotations Tomel could not keep beside it: .+\.$/);
  assert.deepEqual(asked.buttons, ['Try again', 'Export annotations\u2026', 'Discard changes', 'Cancel']);
  fs.rmdirSync(own);
  await app.value(`[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Try again').click(); return true;`);
  await app.until('return !TomelDocuments.list.some((d) => d.name === "Tale.fb2");', { what: 'the book closes once its marks are written' });
  assert.equal(await app.value('return document.getElementById("save-note").textContent;'),
    'The annotations of \u201cTale.fb2\u201d are kept beside it now.');
  const stored = JSON.parse(fs.readFileSync(own, 'utf8'));
  assert.equal(stored.items.length, JSON.parse(earlier).items.length + 1);
  fs.rmSync(own + '.aside');
});
