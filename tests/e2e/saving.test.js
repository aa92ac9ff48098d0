// Saving in the real window over real files: Ctrl+S writes an annotated PDF
// in place as an update of the opened bytes, a file another program changed
// is never written over, quitting asks about each modified document, a
// killed application offers its draft back at the next start (each window
// keeping its own draft of one file, a damaged draft told by name), and the
// bar asks about files changed or deleted outside and says why a Reload failed.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { launch, scratch, shot } = require('./harness');
const { makePdf, sizedPdf } = require('../../tools/make_test_pdfs');

const { apps, folder } = scratch('tomel-saving-');

const pdf = (words, pages = 1) => makePdf({
  pages: Array.from({ length: pages }, (_, i) => ({ text: [{ x: 72, y: 720, size: 18, str: words + ' ' + (i + 1) }] })),
});

function write(dir, name, bytes) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch (_) { return false; } };

// Test helpers in the page; each PDF's layer is the one the annotation tools gave it.
const HELPERS = `
  window.__t = {
    doc: (name) => TomelDocuments.list.find((d) => d.name === name) || null,
    layer(d) {
      if (!(d.annotations instanceof TomelAnnotationLayer)) throw new Error(d.name + ' has no annotation layer yet');
      return d.annotations;
    },
    annotate(name, rect) {
      const d = __t.doc(name);
      __t.layer(d).add(TomelAnnotations.create('rectangle', 1, { rect }, 'Tester'));
      return d.annotations.set.isModified();
    },
    dialog(title) {
      return [...document.querySelectorAll('dialog[open]')].find((x) => {
        const h = x.querySelector('h2');
        return h && h.textContent === title;
      }) || null;
    },
    texts(title) { const d = __t.dialog(title); return d ? [...d.querySelectorAll('p')].map((p) => p.textContent) : null; },
    press(title, value) {
      const d = __t.dialog(title);
      const b = d && d.querySelector('button[data-value="' + value + '"]');
      if (!b) return false;
      b.click();
      return true;
    },
    status: () => document.getElementById('sb-save').textContent,
  };
  return true;`;

async function start(files, env) {
  const app = await launch({ args: files, env });
  apps.push(app);
  await app.web.manage().window().setRect({ x: 0, y: 0, width: 1400, height: 1000 });
  const names = files.map((f) => path.basename(f));
  // The window turns to the last one once its first page is shown.
  await app.until(`return arguments[0].every((n) => TomelDocuments.list.some((d) => d.name === n && !!d.pdf &&
      d.annotations instanceof TomelAnnotationLayer)) && (arguments[0].length === 0 || !!TomelDocuments.active);`, { what: 'the documents open with their annotation layers' }, names);
  await app.value(HELPERS);
  return app;
}

async function gone(app) {
  const i = apps.indexOf(app);
  if (i >= 0) apps.splice(i, 1);
  await app.close();
}

// A real click into the viewer, so the window has the keyboard.
async function focusPage(app) {
  const [x, y] = await app.value(`const b = document.getElementById('viewer-host').getBoundingClientRect();
    return [Math.round(b.left + b.width / 2), Math.round(b.top + 40)];`);
  await app.value(`window.__clicked = 0; document.addEventListener('mousedown', () => { __clicked++; }, { capture: true, once: true });`);
  xdo('mousemove', x, y);
  xdo('click', 1);
  await app.until('return window.__clicked > 0;', { what: 'the click reaches the page', step: 10000 });
}

const rectangles = `await __t.layer(__t.doc(arguments[0])).loadPage(1);
  return [...__t.doc(arguments[0]).annotations.set.records.values()].filter((r) => r.kind === 'rectangle' && r.ref).map((r) => r.rect.map(Math.round));`;

test('Ctrl+S writes an annotated PDF in place as an update of its bytes; a file changed outside is not written over', async () => {
  const dir = folder();
  const file = write(dir, 'report.pdf', pdf('Report'));
  const opened = fs.readFileSync(file);
  const app = await start([file]);

  assert.equal(await app.value('return __t.annotate("report.pdf", [100, 100, 220, 180]);'), true);
  assert.equal(await app.value('return __t.status();'), 'Unsaved');
  await focusPage(app);
  xdo('key', 'ctrl+s');
  await app.until(`return __t.status() === 'Saved' && !__t.doc('report.pdf').annotations.set.isModified() ? true : __t.status();`,
    { what: 'the save' });
  const saved = fs.readFileSync(file);
  assert.ok(saved.length > opened.length);
  assert.ok(saved.subarray(0, opened.length).equals(opened), 'the file begins with the bytes that were opened');
  execFileSync('qpdf', ['--check', file], { stdio: 'pipe' });

  const again = await start([file]);
  // The layer may be reading the page already: wait for what it reads.
  await again.until(`const r = await (async () => { ${rectangles} })(); return r.length > 0 ? true : r;`,
    { what: 'the saved annotation is read' }, 'report.pdf');
  assert.deepEqual(await again.value(rectangles, 'report.pdf'), [[100, 100, 220, 180]], 'the annotation is in the file');
  await gone(again);

  // Another program replaces the file; the window's next save is refused and asks.
  const other = pdf('Their version', 2);
  fs.writeFileSync(file, other);
  await app.value('__t.annotate("report.pdf", [300, 300, 360, 360]); window.__saved = TomelSaving.save(); return true;');
  await app.until('return !!__t.dialog("Changed outside Tomel");', { what: 'the changed-outside question' });
  assert.deepEqual(await app.value('return __t.texts("Changed outside Tomel");'), [
    '\u201creport.pdf\u201d was changed by another program since Tomel opened it.',
    'Reload shows the new version and discards your unsaved changes here. Save a copy keeps them in a new file.',
  ]);
  assert.equal(await app.value('return __t.status();'), 'Not saved');
  await app.value('return __t.press("Changed outside Tomel", "cancel");');
  assert.equal(await app.value('return await window.__saved;'), false);
  assert.ok(fs.readFileSync(file).equals(other), 'the other program\'s bytes stay');
  await gone(app);
});

// A file past the size read whole is read in ranges: its save sends only the
// update, and the native side puts the opened bytes from the file before it.
test('Ctrl+S of a large PDF sends only the update; each save is the opened bytes and that update', async () => {
  const dir = folder();
  const file = write(dir, 'large.pdf', sizedPdf({ pages: [{ text: [{ x: 72, y: 720, size: 18, str: 'Large' }] }] }, 5 * 1048576));
  const opened = fs.readFileSync(file);
  const app = await start([file]);
  await app.value(`const d = __t.doc('large.pdf');
    window.__sent = [];
    const whole = d.pdf.saveDocument.bind(d.pdf);
    d.pdf.saveDocument = async (...a) => { const b = await whole(...a); __sent.push({ whole: b.length }); return b; };
    const update = d.pdf.saveUpdate.bind(d.pdf);
    d.pdf.saveUpdate = async () => { const r = await update(); __sent.push({ update: r.update.length, after: r.base }); return r; };
    return true;`);
  let first = null;
  for (const rect of [[100, 100, 220, 180], [300, 300, 360, 360]]) {
    assert.equal(await app.value('return __t.annotate("large.pdf", arguments[0]);', rect), true);
    await focusPage(app);
    xdo('key', 'ctrl+s');
    await app.until(`return __t.status() === 'Saved' && !__t.doc('large.pdf').annotations.set.isModified() ? true : __t.status();`,
      { what: 'the save' });
    const saved = fs.readFileSync(file);
    assert.ok(saved.subarray(0, opened.length).equals(opened), 'the file begins with the bytes that were opened');
    execFileSync('qpdf', ['--check', file], { stdio: 'pipe' });
    // The second save's update replaces the first's: it is again built on the opened bytes.
    if (first === null) first = saved.length;
    else assert.ok(saved.length - opened.length < 2 * (first - opened.length), 'the first save\'s update is not kept twice');
  }
  const sent = await app.value('return __sent;');
  assert.equal(sent.length, 2);
  for (const s of sent) {
    assert.equal(s.whole, undefined, 'the whole document is never built');
    assert.equal(s.after, opened.length);
    assert.ok(s.update > 0 && s.update < 65536, 'the update alone crosses: ' + s.update + ' bytes');
  }

  const again = await start([file]);
  await again.until(`const r = await (async () => { ${rectangles} })(); return r.length > 1 ? true : r;`,
    { what: 'the saved annotations are read' }, 'large.pdf');
  assert.deepEqual(await again.value(rectangles, 'large.pdf'), [[100, 100, 220, 180], [300, 300, 360, 360]]);
  await gone(again);
  await gone(app);
});

test('quitting asks about each modified document; Cancel on the second keeps the window, and after Save it closes without asking', async () => {
  const dir = folder();
  const files = [write(dir, 'first.pdf', pdf('First')), write(dir, 'second.pdf', pdf('Second'))];
  const app = await start(files);
  await app.value('__t.annotate("first.pdf", [100, 100, 200, 200]); __t.annotate("second.pdf", [100, 100, 200, 200]); return true;');
  const first = fs.readFileSync(files[0]);

  // Ctrl+W asks about the active document; Cancel keeps it open.
  await focusPage(app);
  xdo('key', 'ctrl+w');
  await app.until('const t = __t.texts("Unsaved changes"); return !!t && t[0] === "\u201csecond.pdf\u201d has changes that are not saved." ? true : t;',
    { what: 'Ctrl+W asks' });
  await shot(app, 'close-question');
  await app.value('return __t.press("Unsaved changes", "cancel");');
  await app.until('return !document.querySelector("dialog[open]") && TomelDocuments.list.length === 2;', { what: 'the question to close' });

  await app.value('zirnShell.window.getCurrentWindow().close(); return true;');
  await app.until('const t = __t.texts("Unsaved changes"); return !!t && t[0] === "\u201cfirst.pdf\u201d has changes that are not saved." ? true : t;',
    { what: 'the question about the first document' });
  await app.value('return __t.press("Unsaved changes", "save");');
  await app.until('const t = __t.texts("Unsaved changes"); return !!t && t[0] === "\u201csecond.pdf\u201d has changes that are not saved." ? true : t;',
    { what: 'the question about the second document' });
  assert.ok(fs.readFileSync(files[0]).length > first.length, 'the first was saved before the second was asked about');
  await app.value('return __t.press("Unsaved changes", "cancel");');
  await app.until('return !document.querySelector("dialog[open]") && TomelDocuments.list.length === 2;', { what: 'the question to close' });
  assert.ok(alive(app.pid), 'the window stays');
  assert.equal(await app.value('return TomelDocuments.active.name;'), 'second.pdf');

  assert.equal(await app.value('return await TomelSaving.save(__t.doc("second.pdf"));'), true);
  await app.value('zirnShell.window.getCurrentWindow().close(); return true;');
  for (let i = 0; alive(app.pid); i++) {
    // A question would hold the window: fail at once rather than wait for it.
    const asked = await app.run('return !!document.querySelector("dialog[open]");').catch(() => ({ value: false }));
    assert.notEqual(asked.value, true, 'closing after Save asks nothing');
    assert.ok(i < 600, 'the application ends');
    await sleep(100);
  }
  await gone(app);
});

test('a killed application offers its draft at the next start, and restoring is one undo step', async () => {
  const dir = folder();
  const data = path.join(folder(), 'data');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  const file = write(dir, 'crash.pdf', pdf('Crash'));
  const off = write(dir, 'off.pdf', pdf('Off'));
  const app = await start([file, off], { XDG_DATA_HOME: data });
  const drafts = () => {
    const found = [];
    const walk = (d) => {
      for (const e of fs.readdirSync(d, { withFileTypes: true })) {
        const p = path.join(d, e.name);
        if (e.isDirectory()) walk(p);
        else if (path.basename(d) === 'recovery' && e.name.endsWith('.json')) found.push(JSON.parse(fs.readFileSync(p, 'utf8')));
      }
    };
    walk(data);
    return found;
  };

  // Drafts turned off for one document's edit, on again for the other's: the
  // second draft is written after the first would have been.
  await app.value('TomelSaving.draftsEnabled = false; __t.annotate("off.pdf", [50, 50, 90, 90]); TomelSaving.draftsEnabled = true; return true;');
  await app.value('return __t.annotate("crash.pdf", [120, 140, 260, 200]);');
  for (let i = 0; !drafts().some((d) => d.name === 'crash.pdf'); i++) {
    assert.ok(i < 1200, 'a draft of crash.pdf is written');
    await sleep(100);
  }
  assert.deepEqual(drafts().map((d) => d.name), ['crash.pdf'], 'no draft of the document edited with drafts off');

  process.kill(app.pid, 'SIGKILL');
  for (let i = 0; alive(app.pid) && i < 100; i++) await sleep(100);
  await gone(app);

  const next = await launch({ env: { XDG_DATA_HOME: data } });
  apps.push(next);
  await next.until('return typeof TomelSaving.restore === "function";', { what: 'the page starts' });
  await next.value(HELPERS);
  await next.until('return !!__t.dialog("Recovery draft found");', { what: 'the draft is offered' });
  const texts = await next.value('return __t.texts("Recovery draft found");');
  assert.match(texts[0], /^Tomel kept unsaved changes to \u201ccrash\.pdf\u201d from .+\. A recovery draft is not a saved file: restoring opens the document with these changes unsaved\.$/);
  await next.value('return __t.press("Recovery draft found", "restore");');
  await next.until(`const d = __t.doc('crash.pdf'); if (!d || !d.annotations) return 'opening';
    const s = d.annotations.set; return s.past.length === 1 && s.records.size > 0 ? true : s.past.length;`, { what: 'the draft is applied' });
  const got = await next.value(`const s = __t.doc('crash.pdf').annotations.set;
    return { label: s.past[0].label, rects: [...s.records.values()].filter((r) => r.kind === 'rectangle').map((r) => r.rect.map(Math.round)),
      modified: s.isModified(), status: __t.status() };`);
  assert.deepEqual(got, { label: 'Restore recovery draft', rects: [[120, 140, 260, 200]], modified: true, status: 'Unsaved' });
  assert.equal(await next.value('__t.doc("crash.pdf").annotations.undo(); return __t.doc("crash.pdf").annotations.set.records.size;'), 0,
    'one undo takes the whole draft back');
});

test('a draft kept after a save restores each annotation once, where it was last, and saves that way', async () => {
  const dir = folder();
  const data = path.join(folder(), 'data');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  const file = write(dir, 'twice.pdf', pdf('Twice'));
  const app = await start([file], { XDG_DATA_HOME: data });
  const draftOf = () => {
    const dirOf = path.join(data, fs.readdirSync(data)[0] || '', 'recovery');
    if (!fs.existsSync(dirOf)) return null;
    const found = fs.readdirSync(dirOf).filter((n) => n.endsWith('.json')).map((n) => JSON.parse(fs.readFileSync(path.join(dirOf, n), 'utf8')));
    return found.length ? JSON.parse(found[0].draft) : null;
  };
  // Every annotation of the document as its set holds it: what the window shows, each once.
  const shown = `const s = __t.doc('twice.pdf').annotations.set;
    return [...s.records.values()].map((r) => [r.kind, r.rect.map(Math.round).join(' '), r.text || r.contents || '']).sort();`;

  const keys = await app.value(`const L = __t.layer(__t.doc('twice.pdf'));
    const mk = (kind, fields) => TomelAnnotations.create(kind, 1, fields, 'Tester');
    const made = [mk('rectangle', { rect: [100, 100, 180, 160] }), mk('rectangle', { rect: [300, 100, 380, 160] }),
      mk('note', { rect: [400, 600, 422, 622], contents: 'A note' }), mk('textbox', { rect: [100, 400, 260, 440], text: 'Saved words' })];
    for (const r of made) L.add(r);
    return made.map((r) => r.key);`);
  assert.equal(await app.value('return await TomelSaving.save(__t.doc("twice.pdf"));'), true);
  assert.equal(draftOf(), null, 'the save leaves no draft');

  // More edits after the save: one moved, one deleted, one added.
  await app.value(`const L = __t.layer(__t.doc('twice.pdf'));
    L.commit([{ key: arguments[0], after: TomelAnnotations.moved(L.set.records.get(arguments[0]), 20, 100) }], 'Move annotation');
    L.remove(arguments[1]);
    L.add(TomelAnnotations.create('ellipse', 1, { rect: [300, 300, 360, 340] }, 'Tester'));
    return true;`, keys[0], keys[1]);
  const before = await app.value(shown);
  const want = [['ellipse', '300 300 360 340', ''], ['note', '400 600 422 622', 'A note'],
    ['rectangle', '120 200 200 260', ''], ['textbox', '100 400 260 440', 'Saved words']];
  assert.deepEqual(before, want);
  for (let i = 0; !(draftOf() || { records: [] }).records.some((r) => r.kind === 'ellipse'); i++) {
    assert.ok(i < 1200, 'a draft of the edits after the save is written');
    await sleep(100);
  }
  process.kill(app.pid, 'SIGKILL');
  for (let i = 0; alive(app.pid) && i < 100; i++) await sleep(100);
  await gone(app);

  const next = await launch({ env: { XDG_DATA_HOME: data } });
  apps.push(next);
  await next.until('return typeof TomelSaving.restore === "function";', { what: 'the page starts' });
  await next.value(HELPERS);
  await next.until('return !!__t.dialog("Recovery draft found");', { what: 'the draft is offered' });
  await next.value('return __t.press("Recovery draft found", "restore");');
  await next.until(`const d = __t.doc('twice.pdf'); if (!d || !d.annotations) return 'opening';
    return d.annotations.set.past.length === 1 ? true : d.annotations.set.past.length;`, { what: 'the draft is applied' });
  assert.deepEqual(await next.value(shown), want, 'each annotation once, where it was last');
  await next.until('return document.querySelectorAll(".tomel-annots g.tomel-annot").length === 2 ? true : document.querySelectorAll(".tomel-annots g.tomel-annot").length;',
    { what: 'the overlay draws the moved and the new one; the canvas the rest' });
  await shot(next, 'restored-after-save');

  // Saved now, the file holds the same four, each once.
  assert.equal(await next.value('return await TomelSaving.save(__t.doc("twice.pdf"));'), true);
  execFileSync('qpdf', ['--check', file], { stdio: 'pipe' });
  await gone(next);
  const last = await start([file]);
  await last.value("await __t.layer(__t.doc('twice.pdf')).loadPage(1); return true;");
  assert.deepEqual(await last.value(shown), want);
  await gone(last);
});

test('the file bar: questions in turn, Reload, Keep, a removal, Escape, and a look at every file on focus', async () => {
  const dir = folder();
  // A name with markup in it stays text.
  const files = ['one.pdf', 'two.pdf', '<img src=x onerror=window.__pwned=1>.pdf'].map((n) => write(dir, n, pdf(n)));
  const app = await start(files);
  const bar = `const b = document.querySelector('.kz-file-bar');
    return b.hidden ? null : { name: (TomelDocuments.list.find((d) => d.id === b.dataset.id) || {}).name, change: b.dataset.change,
      text: b.querySelector('.kz-file-bar-text').textContent, buttons: [...b.querySelectorAll('button')].map((x) => x.textContent) };`;
  const answer = (action) => app.value(`document.querySelector('.kz-file-bar button[data-action="${action}"]').click(); return true;`);

  // Two files change at once: one question, then the other once it is answered.
  fs.writeFileSync(files[0], pdf('one, changed', 2));
  fs.writeFileSync(files[1], pdf('two, changed', 2));
  await app.until(`const v = (() => { ${bar} })(); return !!v && v.name !== '<img src=x onerror=window.__pwned=1>.pdf' ? true : v;`, { what: 'the first question' });
  const first = await app.value(bar);
  const second = first.name === 'one.pdf' ? 'two.pdf' : 'one.pdf';
  assert.deepEqual(first, { name: first.name, change: 'changed', text: '\u201c' + first.name + '\u201d was changed by another program.',
    buttons: ['Reload', 'Keep this version'] });
  await answer('reload');
  await app.until(`const v = (() => { ${bar} })(); return !!v && v.name === arguments[0] ? true : v;`, { what: 'the second question' }, second);
  await app.until(`const d = __t.doc(arguments[0]); return !!d && d.pageCount === 2;`, { what: 'Reload reads the file again' }, first.name);
  assert.equal(await app.value('return __t.doc(arguments[0]).annotations.set.isModified();', first.name), false);

  await answer('keep');
  await app.until(`const d = __t.doc(arguments[0]); return d.annotations.set.isModified() && d.modified;`, { what: 'Keep marks it unsaved' }, second);
  assert.equal(await app.value('return __t.doc(arguments[0]).pageCount;', second), 1, 'Keep keeps the version on screen');
  assert.equal(await app.value(bar), null);

  fs.rmSync(files[2]);
  await app.until(`const v = (() => { ${bar} })(); return !!v && v.name === '<img src=x onerror=window.__pwned=1>.pdf' ? true : v;`, { what: 'the removal' });
  assert.deepEqual(await app.value(bar), { name: '<img src=x onerror=window.__pwned=1>.pdf', change: 'removed', buttons: ['OK'],
    text: '\u201c<img src=x onerror=window.__pwned=1>.pdf\u201d was deleted or moved. Your version is still open; Save writes it back.' });
  assert.equal(await app.value('return document.querySelector(".kz-file-bar img");'), null);
  assert.equal(await app.value('return __t.doc("<img src=x onerror=window.__pwned=1>.pdf").annotations.set.isModified();'), true, 'unsaved before any answer');
  await shot(app, 'file-bar');

  // Escape in the bar answers it: OK for a removal, Keep for a change.
  await focusPage(app);
  await app.value('document.querySelector(".kz-file-bar button").focus(); return true;');
  xdo('key', 'Escape');
  await app.until(`return document.querySelector('.kz-file-bar').hidden;`, { what: 'Escape dismisses the removal' });
  // The document Reload read again is clean: Escape on its next change keeps it, unsaved.
  fs.writeFileSync(files[first.name === 'one.pdf' ? 0 : 1], pdf('changed again', 4));
  await app.until(`const v = (() => { ${bar} })(); return !!v && v.name === arguments[0] ? true : v;`, { what: 'another change' }, first.name);
  assert.equal(await app.value('return __t.doc(arguments[0]).annotations.set.isModified();', first.name), false);
  await app.value('document.querySelector(".kz-file-bar button").focus(); return true;');
  xdo('key', 'Escape');
  await app.until(`return document.querySelector('.kz-file-bar').hidden && __t.doc(arguments[0]).annotations.set.isModified();`,
    { what: 'Escape keeps the change' }, first.name);
  assert.equal(await app.value('return __t.doc(arguments[0]).pageCount;', first.name), 2, 'the version on screen stays');

  // A Reload that cannot read the file puts the question back and says why.
  const pages = await app.value('return __t.doc("two.pdf").pageCount;');
  fs.writeFileSync(files[1], 'no PDF any more');
  await app.until(`const v = (() => { ${bar} })(); return !!v && v.name === 'two.pdf' ? true : v;`, { what: 'the change to two.pdf' });
  await answer('reload');
  await app.until(`const v = (() => { ${bar} })(); return !!v && v.name === 'two.pdf' ? true : v;`, { what: 'the question comes back' });
  assert.equal(await app.value('const n = document.getElementById("save-note"); return n.hidden ? null : n.textContent;'),
    'Tomel could not read \u201ctwo.pdf\u201d as it is now: two.pdf cannot be opened: it is not a PDF or a book Tomel reads. What you see here is unchanged.');
  assert.equal(await app.value('return __t.doc("two.pdf").pageCount;'), pages, 'the version on screen stays');

  // A second bar that counts its calls, to see the window's focus at work.
  await app.value(`window.__checks = [];
    ZirnFileWatch.install({ invoke: (n, a) => { __checks.push(n + ' ' + a.id); return zirnShell.invoke(n, a); },
      ids: () => TomelDocuments.list.map((d) => d.id), doc: () => null });
    return true;`);
  const focused = xdo('search', '--onlyvisible', '--pid', app.pid).trim().split('\n')[0];
  const root = execFileSync('xwininfo', ['-root'], { encoding: 'utf8' }).match(/Window id: (0x[0-9a-f]+)/)[1];
  xdo('windowfocus', '--sync', root);
  await app.until('return document.documentElement.dataset.windowActive !== "true";', { what: 'the window loses the focus', step: 10000 })
    .catch(() => {});
  xdo('windowfocus', '--sync', focused);
  await app.until('return __checks.length >= 3;', { what: 'the checks on focus' });
  const ids = await app.value('return TomelDocuments.list.map((d) => "file_check " + d.id);');
  assert.deepEqual((await app.value('return __checks;')).sort(), ids.sort());

  await gone(app);
});

test('two windows of one PDF keep a draft each; a killed one\'s is offered after the other saved, beside a damaged one', async () => {
  const dir = folder();
  const data = path.join(folder(), 'data');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  const file = write(dir, 'shared.pdf', pdf('Shared'));
  const recovery = () => {
    const app = fs.existsSync(data) ? fs.readdirSync(data).find((n) => fs.existsSync(path.join(data, n, 'recovery'))) : null;
    return app ? path.join(data, app, 'recovery') : null;
  };
  const drafts = () => {
    const dirOf = recovery();
    return dirOf ? fs.readdirSync(dirOf).filter((n) => n.endsWith('.json') && !n.startsWith('.')).sort() : [];
  };
  const a = await start([file], { XDG_DATA_HOME: data });
  const b = await start([file], { XDG_DATA_HOME: data });
  await a.value('return __t.annotate("shared.pdf", [100, 100, 160, 160]);');
  await b.value('return __t.annotate("shared.pdf", [300, 300, 380, 360]);');
  for (let i = 0; drafts().length < 2; i++) {
    assert.ok(i < 1200, 'each window writes its own draft');
    await sleep(100);
  }
  const both = drafts();
  assert.equal(await a.value('return await TomelSaving.save(__t.doc("shared.pdf"));'), true);
  for (let i = 0; drafts().length !== 1; i++) {
    assert.ok(i < 300, 'the save removes its own draft only');
    await sleep(100);
  }
  const kept = drafts();
  assert.ok(both.includes(kept[0]));
  // A third window neither offers nor discards the draft of a window still running.
  const third = await start([], { XDG_DATA_HOME: data });
  assert.deepEqual(await third.value(`return await zirnShell.invoke('list_recoveries', {});`), []);
  assert.match(await third.value(`try { await zirnShell.invoke('discard_recovery', { key: arguments[0] }); return 'discarded'; }
    catch (e) { return String(e.message || e); }`, kept[0].replace(/\.json$/, '')), /still open/);
  assert.deepEqual(drafts(), kept);
  await gone(third);
  process.kill(b.pid, 'SIGKILL');
  for (let i = 0; alive(b.pid) && i < 100; i++) await sleep(100);
  await gone(b);
  await gone(a);
  // A draft cut short, as a full disk or another program leaves one.
  const damaged = '0123456789abcdef0123-00112233445566778899.json';
  fs.writeFileSync(path.join(recovery(), damaged), '{"path":"/gone/\u00c9t\u00e9.pdf","name":"\u00c9t\u00e9.pdf","base_sha":"00');

  const next = await launch({ env: { XDG_DATA_HOME: data } });
  apps.push(next);
  await next.until('return typeof TomelSaving.restore === "function";', { what: 'the page starts' });
  await next.value(HELPERS);
  const offered = [];
  for (let i = 0; i < 2; i++) {
    await next.until('return !!__t.dialog("Recovery draft found") && __t.texts("Recovery draft found").join(" ") !== arguments[0];',
      { what: 'draft ' + (i + 1) + ' is offered' }, offered.length ? offered[offered.length - 1].join(' ') : '');
    const texts = await next.value('return __t.texts("Recovery draft found");');
    offered.push(texts);
    await next.value('return __t.press("Recovery draft found", arguments[0]);', texts[0].includes('could not be read') ? 'later' : 'restore');
  }
  const unreadable = offered.find((t) => t[0].includes('could not be read'));
  assert.deepEqual(unreadable, ['The recovery draft of \u201c\u00c9t\u00e9.pdf\u201d could not be read, so nothing was restored.',
    'The draft is kept in Tomel\u2019s recovery folder until you discard it.']);
  assert.ok(offered.some((t) => /^Tomel kept unsaved changes to \u201cshared\.pdf\u201d/.test(t[0])), JSON.stringify(offered));
  await next.until(`const d = __t.doc('shared.pdf'); if (!d || !d.annotations) return 'opening';
    return d.annotations.set.past.length === 1 ? true : d.annotations.set.past.length;`, { what: 'the killed window\'s draft is applied' });
  assert.deepEqual(await next.value(rectangles, 'shared.pdf'), [[100, 100, 160, 160]], 'the saved one is in the file');
  assert.deepEqual(await next.value(`return [...__t.doc('shared.pdf').annotations.set.records.values()]
    .filter((r) => r.kind === 'rectangle' && !r.ref).map((r) => r.rect.map(Math.round));`), [[300, 300, 380, 360]], 'the unsaved one is back');
  // The restored edits moved into the new window's own draft; the damaged file stays.
  for (let i = 0; drafts().includes(kept[0]); i++) {
    assert.ok(i < 300, 'the restored draft gives way to the document\'s own');
    await sleep(100);
  }
  assert.equal(drafts().length, 2);
  assert.ok(drafts().includes(damaged));
  await gone(next);
});
