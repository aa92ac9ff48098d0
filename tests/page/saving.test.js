// The saving flow against a scripted native side and scripted answers to its
// questions: what Save does with each refusal, when drafts are written, what
// a copy is called, and what a restored draft brings back.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');
const { fakeWindow, build, FakeEvent } = require('./fake-dom');

// Values made inside the script's context carry its prototypes: compare as JSON.
const same = (got, want, what) => assert.deepEqual(JSON.parse(JSON.stringify(got)), want, what);

// A world with the real annotation model, timers the test fires itself and a
// native side that answers from `native[command]`.
function world({ native = {}, answers = [] } = {}) {
  const timers = [];
  const win = fakeWindow({
    setTimeout: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length; },
    clearTimeout: (id) => { if (timers[id - 1]) timers[id - 1].live = false; },
  });
  const { document } = win;
  for (const markup of [['span', { id: 'sb-save', class: 'saved' }, 'Saved'], ['p', { id: 'save-note', hidden: true }],
    ['button', { id: 'cmd-save', 'data-later': 'Saving is not ready yet', disabled: true }, 'Save']]) {
    document.body.appendChild(build(document, markup));
  }
  const A = load('annotations.js', 'TomelAnnotations', win);
  const calls = [];
  const invoke = async (name, args, options) => {
    calls.push({ name, args, options });
    const answer = native[name];
    return typeof answer === 'function' ? answer(args, options) : (answer === undefined ? null : answer);
  };
  const asked = [];
  win.TomelDialog = {
    ask: async (o) => {
      asked.push(o);
      const next = answers.shift();
      return typeof next === 'function' ? next(o) : (next === undefined ? o.cancel : next);
    },
  };
  const listeners = {};
  const docs = {
    list: [], active: null,
    on: (type, fn) => { (listeners[type] = listeners[type] || []).push(fn); },
    activate(d) { docs.active = d; (listeners.active || []).forEach((fn) => fn(d)); },
    async close(d) { docs.list.splice(docs.list.indexOf(d), 1); if (docs.active === d) docs.active = docs.list[0] || null; },
    async reload() { return true; },
    drawTabs() {},
  };
  const S = load('saving.js', 'TomelSaving', win);
  S.init({ docs, invoke, openChosen: async () => [] });

  function pdf(name, { id = 'id-' + name } = {}) {
    const said = [];
    const doc = {
      id, name, kind: 'pdf', opened: { read_only: null }, certified: false,
      pdf: { saveDocument: async () => new Uint8Array([37, 80, 68, 70]), annotationStorage: new Map() },
      annotations: { set: new A.AnnotationSet(), said, changed: (what) => said.push(what), toStorage() {} },
    };
    doc.pdf.annotationStorage.getRawValue = (k) => doc.pdf.annotationStorage.get(k);
    doc.pdf.annotationStorage.setValue = (k, v) => doc.pdf.annotationStorage.set(k, v);
    doc.pdf.annotationStorage.remove = (k) => doc.pdf.annotationStorage.delete(k);
    docs.list.push(doc);
    docs.activate(doc);
    return doc;
  }
  const edit = (doc, key = 'n' + doc.annotations.set.past.length) => {
    doc.annotations.set.apply([{ key, after: A.create('note', 1, { key }, '') }], 'Add note');
    S.edited(doc);
  };
  const fire = () => { const due = timers.filter((t) => t.live); due.forEach((t) => { t.live = false; t.fn(); }); return due; };
  const status = () => document.getElementById('sb-save').textContent;
  const note = () => document.getElementById('save-note').textContent;
  const named = (name) => calls.filter((c) => c.name === name);
  return { S, A, win, docs, calls, asked, timers, pdf, edit, fire, status, note, named };
}

test('copy names keep a known extension of the kind and add the kind\'s own otherwise', () => {
  const { S } = world();
  const cases = [
    ['report.pdf', 'pdf', 'report (copy).pdf'],
    ['Report.PDF', 'pdf', 'Report (copy).PDF'],
    ['scan.epub', 'pdf', 'scan (copy).pdf'],
    ['notes', 'pdf', 'notes (copy).pdf'],
    ['book.azw3', 'mobi', 'book (copy).azw3'],
    ['archive.tar.gz', 'pdf', 'archive.tar.gz (copy).pdf'],
    ['.pdf', 'pdf', ' (copy).pdf'],
    ['trailing.', 'pdf', 'trailing. (copy).pdf'],
    ['notes.md', 'markdown', 'notes (copy).md'],
    ['Notes.MARKDOWN', 'markdown', 'Notes (copy).MARKDOWN'],
    ['readme.txt', 'markdown', 'readme.txt (copy).md'],
    ['notes.md', 'pdf', 'notes (copy).pdf'],
    ['plan.oxps', 'xps', 'plan (copy).oxps'],
    ['plan.pdf', 'xps', 'plan (copy).xps'],
    ['odd.thing', 'unknown', 'odd.thing (copy).pdf'],
  ];
  for (const [name, kind, want] of cases) assert.equal(S.copyName(name, kind), want, `${name} (${kind})`);
});

test('an unmodified document saves without calling the native side', async () => {
  const w = world();
  const doc = w.pdf('a.pdf');
  assert.equal(await w.S.save(doc), true);
  assert.equal(w.calls.length, 0);
  assert.equal(w.status(), 'Saved');
});

test('a modified document is saved by id, marked saved, its draft dropped and its layer told', async () => {
  const w = world({ native: { save_pdf: { size: 4, modified: 1 } } });
  const doc = w.pdf('a.pdf');
  w.edit(doc);
  assert.equal(w.status(), 'Unsaved');
  assert.equal(await w.S.save(doc), true);
  const [saveCall] = w.named('save_pdf');
  same(Array.from(saveCall.args), [37, 80, 68, 70]);
  assert.equal(saveCall.options.headers['tomel-id'], 'id-a.pdf');
  assert.equal(doc.annotations.set.isModified(), false);
  same(w.named('discard_recovery').map((c) => c.args), [{ id: 'id-a.pdf' }]);
  assert.ok(doc.annotations.said.includes('saved'));
  assert.equal(w.status(), 'Saved');
  assert.equal(doc.modified, false);
});

test('a document that offers its update alone sends only it, saying the opened length it follows', async () => {
  const w = world({ native: { save_pdf: { size: 9, modified: 1 } } });
  const doc = w.pdf('a.pdf');
  doc.pdf.saveDocument = async () => { throw new Error('the whole document was built'); };
  doc.bytesForSave = async () => ({ bytes: new Uint8Array([10, 37, 37]), updateAfter: 6 });
  w.edit(doc);
  assert.equal(await w.S.save(doc), true);
  const [saveCall] = w.named('save_pdf');
  same(Array.from(saveCall.args), [10, 37, 37]);
  same(saveCall.options.headers, { 'tomel-id': 'id-a.pdf', 'tomel-update-after': '6' });
  assert.equal(w.status(), 'Saved');
});

test('a read-only answer turns Save into the copy question with the native sentence', async () => {
  const w = world({
    native: { save_pdf: () => { throw 'readonly:The file is read-only.'; } },
    answers: ['cancel'],
  });
  const doc = w.pdf('a.pdf');
  w.edit(doc);
  assert.equal(await w.S.save(doc), false);
  assert.equal(w.asked.length, 1);
  assert.equal(w.asked[0].title, 'Save to a copy');
  assert.equal(w.asked[0].text, 'The file is read-only. Changes must be saved to a copy.');
  same(w.asked[0].buttons.map((b) => b.label), ['Save a copy\u2026', 'Cancel']);
  assert.equal(w.S.directSaveBlocked(doc), 'The file is read-only. Changes must be saved to a copy.');
  // The next Save asks at once, without trying to write in place.
  await w.S.save(doc);
  assert.equal(w.named('save_pdf').length, 1);
});

test('an unsafe answer shows its sentence without the code and keeps a draft at once', async () => {
  const w = world({
    native: { save_pdf: () => { throw 'unsafe:Tomel could not keep the original file intact, so it was not saved over. Save a copy instead.'; } },
    answers: ['dismiss'],
  });
  const doc = w.pdf('a.pdf');
  w.edit(doc);
  assert.equal(await w.S.save(doc), false);
  assert.equal(w.asked[0].title, 'Save failed');
  same(w.asked[0].text, ['Tomel could not keep the original file intact, so it was not saved over. Save a copy instead.',
    'Your changes are still here and in a recovery draft.']);
  assert.equal(w.named('write_recovery').length, 1, 'written without waiting for the delay');
  assert.equal(w.status(), 'Save failed');
  assert.equal(doc.annotations.set.isModified(), true);
});

test('a failure to make the bytes says so and keeps the edits', async () => {
  const w = world({ answers: ['dismiss'] });
  const doc = w.pdf('a.pdf');
  doc.pdf.saveDocument = async () => { throw new Error('an image of the wrong size'); };
  w.edit(doc);
  assert.equal(await w.S.save(doc), false);
  assert.equal(w.asked[0].text[0], 'Tomel could not prepare the file: an image of the wrong size');
  assert.equal(w.named('save_pdf').length, 0);
});

test('an edit made while the file is written stays unsaved and gets a draft at once', async () => {
  let release;
  const w = world({ native: { save_pdf: () => new Promise((r) => { release = r; }) } });
  const doc = w.pdf('a.pdf');
  w.edit(doc);
  const saved = w.S.save(doc);
  while (!release) await new Promise((r) => setImmediate(r));
  assert.equal(w.status(), 'Saving\u2026');
  w.edit(doc);
  release({ size: 1, modified: 1 });
  assert.equal(await saved, false);
  assert.equal(w.status(), 'Unsaved');
  assert.equal(w.named('write_recovery').length, 1, 'the draft is written at once');
  const draft = JSON.parse(w.named('write_recovery')[0].args.draft);
  same(draft.records.map((r) => r.key), ['n0', 'n1']);
  same(draft.saved.map((r) => r.key), ['n0'], 'the file holds what the bytes were made from');
  assert.equal(w.named('discard_recovery').length, 0);
  // The step the bytes were made from is the saved one: one undo makes it clean again.
  doc.annotations.set.undo();
  assert.equal(doc.annotations.set.isModified(), false);
});

test('drafts wait for the edits to pause for the delay, and none are written when turned off', async () => {
  const w = world({ native: { save_pdf: { size: 1, modified: 1 } } });
  const doc = w.pdf('a.pdf');
  w.edit(doc);
  w.edit(doc);
  const live = w.timers.filter((t) => t.live);
  same(live.map((t) => t.ms), [5000], 'each change restarts the one wait');
  w.fire();
  await new Promise((r) => setImmediate(r));
  const [write] = w.named('write_recovery');
  assert.equal(write.args.id, 'id-a.pdf');
  same(JSON.parse(write.args.draft), {
    version: 1, records: [...doc.annotations.set.records.values()].map((r) => JSON.parse(JSON.stringify(r))), deleted: [], fields: [],
  });

  w.S.draftsEnabled = false;
  w.edit(doc);
  assert.equal(w.timers.filter((t) => t.live).length, 0);
  await w.S.save(doc);
  assert.equal(w.named('write_recovery').length, 1, 'no further draft');
  assert.equal(w.named('discard_recovery').length, 1, 'saving still drops the existing draft');
});

test('a draft holds new and changed records, deletions of file records and touched field values', () => {
  const w = world();
  const doc = w.pdf('a.pdf');
  const set = doc.annotations.set;
  set.addFromFile([
    { key: 'f7R', kind: 'note', page: 1, ref: '7R', rect: [0, 0, 1, 1], editable: true },
    { key: 'f8R', kind: 'note', page: 1, ref: '8R', rect: [0, 0, 1, 1], editable: true },
    { key: 'f9R', kind: 'note', page: 1, ref: '9R', rect: [0, 0, 1, 1], editable: true },
  ]);
  set.apply([{ key: 'f7R', after: { ...set.records.get('f7R'), contents: 'changed', changedFromFile: true } },
    { key: 'f8R', after: null }], 'Edit');
  set.applyFields([{ id: '12R', before: null, after: { value: 'typed' } }], 'Fill field');
  doc.pdf.annotationStorage.set('12R', { value: 'typed' });
  const draft = JSON.parse(w.S.draftText(doc));
  same(draft.records.map((r) => r.key), ['f7R']);
  same(draft.deleted.map((r) => r.key), ['f8R']);
  same(draft.fields, [{ id: '12R', value: { value: 'typed' } }]);
});

test('Share explains that the desktop has no share sheet and offers a copy', async () => {
  const w = world({ answers: ['cancel'] });
  const doc = w.pdf('a.pdf');
  assert.equal(await w.S.share(doc), false);
  assert.equal(w.asked[0].title, 'Share a copy');
  assert.equal(w.asked[0].text, 'This computer has no system share sheet for Tomel to hand the file to. Save a copy with your changes, then share it from where you saved it.');
  assert.equal(w.calls.length, 0);
});

test('a copy of a modified PDF carries its bytes and name; an unchanged one is copied by id', async () => {
  const w = world({ native: { save_copy: { name: 'a (copy).pdf' }, save_copy_unchanged: { name: 'b (copy).pdf' } } });
  const a = w.pdf('a.pdf');
  w.edit(a);
  assert.equal(await w.S.saveCopy(a), true);
  assert.equal(w.named('save_copy')[0].options.headers['tomel-name'], 'a%20(copy).pdf');
  assert.equal(w.note(), 'Saved a copy as \u201ca (copy).pdf\u201d. \u201ca.pdf\u201d still has its unsaved changes.');
  assert.equal(a.annotations.set.isModified(), true, 'a copy never marks the document saved');
  const b = w.pdf('b.pdf');
  assert.equal(await w.S.saveCopy(b), true);
  same(w.named('save_copy_unchanged')[0].args, { id: 'id-b.pdf', name: 'b (copy).pdf' });
  // Every name reaches the native side, percent-encoded, since a header holds ASCII only.
  for (const name of ['\u65e5\u672c.pdf', '\u00c9t\u00e9.pdf', '100% sure.pdf']) {
    const c = w.pdf(name);
    w.edit(c);
    await w.S.saveCopy(c);
    const header = w.named('save_copy').at(-1).options.headers['tomel-name'];
    assert.match(header, /^[\x21-\x7e]*$/, name);
    assert.equal(decodeURIComponent(header), w.S.copyName(name, 'pdf'), name);
  }
});

// A copy written over the document's own file is its save: the native answer
// names the documents whose state on disk it became.
test('a copy over the document itself leaves it saved, and what came during the copy unsaved', async () => {
  let during = null;
  const w = world({ native: { save_copy: () => { if (during) during(); return { name: 'doc.pdf', documents: ['id-doc.pdf'] }; } } });
  const doc = w.pdf('doc.pdf');
  w.edit(doc);
  assert.equal(await w.S.saveCopy(doc), true);
  assert.equal(doc.annotations.set.isModified(), false);
  assert.equal(w.status(), 'Saved');
  assert.equal(w.note(), 'Saved \u201cdoc.pdf\u201d.');
  same(w.named('discard_recovery').at(-1).args, { id: doc.id });
  assert.deepEqual(doc.annotations.said.slice(-1), ['saved']);

  // An edit made while the copy was written stays unsaved, with its draft at once.
  w.edit(doc);
  during = () => w.edit(doc);
  assert.equal(await w.S.saveCopy(doc), false);
  assert.equal(doc.annotations.set.isModified(), true);
  assert.equal(w.status(), 'Unsaved');
  assert.equal(w.named('write_recovery').length, 1);

  // A copy over another document's file leaves this one as it was.
  const other = w.pdf('other.pdf');
  w.edit(other);
  during = null;
  assert.equal(await w.S.saveCopy(other), true);
  assert.equal(other.annotations.set.isModified(), true);
  assert.equal(w.status(), 'Unsaved');
});

test('quitting asks about each modified document in turn; cancelling the second keeps the window', async () => {
  const w = world({ native: { save_pdf: { size: 1, modified: 1 } }, answers: ['save', 'cancel'] });
  const a = w.pdf('a.pdf');
  const b = w.pdf('b.pdf');
  w.pdf('clean.pdf');
  w.edit(a);
  w.edit(b);
  assert.equal(await w.S.settleBeforeRestart(), false);
  same(w.asked.map((o) => o.text[0]), ['\u201ca.pdf\u201d has changes that are not saved.',
    '\u201cb.pdf\u201d has changes that are not saved.']);
  assert.equal(a.annotations.set.isModified(), false, 'the first was saved');
  assert.equal(b.annotations.set.isModified(), true);
  assert.equal(w.docs.active, b, 'each document is brought to the front when asked about');
});

test('closing: Discard drops the draft and closes; Cancel keeps it; a certified PDF offers a copy', async () => {
  const w = world({ answers: ['discard', 'cancel', 'cancel'] });
  const a = w.pdf('a.pdf');
  w.edit(a);
  await w.S.close(a);
  assert.equal(w.docs.list.includes(a), false);
  same(w.named('discard_recovery').map((c) => c.args), [{ id: 'id-a.pdf' }]);
  const b = w.pdf('b.pdf');
  w.edit(b);
  await w.S.close(b);
  assert.equal(w.docs.list.includes(b), true);
  b.certified = true;
  await w.S.close(b);
  same(w.asked[2].buttons.map((x) => x.label), ['Save a copy and close', 'Discard changes', 'Cancel']);
  assert.equal(w.asked[2].text[1], 'This PDF was certified by its author with no changes allowed, so it opens read-only. Changes must be saved to a copy.');
});

test('a changed file refuses the save with the other program\'s question and never writes over it', async () => {
  const w = world({
    native: { save_pdf: () => { throw 'changed:The file was changed outside Tomel since it was opened.'; } },
    answers: [(o) => { assert.equal(o.text[0], '\u201ca.pdf\u201d was changed by another program since Tomel opened it.'); return 'cancel'; }],
  });
  const doc = w.pdf('a.pdf');
  w.edit(doc);
  assert.equal(await w.S.save(doc), false);
  assert.equal(w.status(), 'Not saved');
  assert.equal(w.asked[0].title, 'Changed outside Tomel');
  assert.equal(w.asked[0].buttons.find((b) => b.primary).label, 'Save a copy\u2026');
  assert.equal(w.named('save_pdf').length, 1);
});

test('restoring a draft of a changed document keeps only the new records and says so in one sentence', async () => {
  const w = world();
  const file = { key: 'f5R', kind: 'note', page: 1, ref: '5R', rect: [0, 0, 1, 1], editable: true, contents: 'file' };
  const fresh = { key: 'anew', kind: 'note', page: 1, ref: null, rect: [0, 0, 1, 1], editable: true, contents: 'mine' };
  const draft = JSON.stringify({
    version: 1,
    records: [fresh, { ...file, contents: 'changed', changedFromFile: true }],
    deleted: [{ ...file, key: 'f6R', ref: '6R' }],
    fields: [],
  });
  w.calls.length = 0;
  const opened = [];
  const doc = w.pdf('r.pdf', { id: 'restored' });
  w.docs.list.splice(w.docs.list.indexOf(doc), 1);
  const S = load('saving.js', 'TomelSaving', w.win);
  S.init({
    docs: w.docs,
    invoke: async (name) => (name === 'restore_recovery' ? { chosen: { id: 'restored', name: 'r.pdf' }, draft } : null),
    openChosen: async (list) => {
      opened.push(...list);
      doc.annotations.set.addFromFile([{ ...file }, { ...file, key: 'f6R', ref: '6R', contents: 'another' }]);
      w.docs.list.push(doc);
    },
  });
  assert.equal(await S.restore({ key: 'abc', changed: true }), true);
  same(opened, [{ id: 'restored', name: 'r.pdf' }]);
  const set = doc.annotations.set;
  assert.equal(set.past.length, 1, 'one undo step');
  assert.equal(set.past[0].label, 'Restore recovery draft');
  assert.equal(set.records.get('anew').contents, 'mine');
  assert.equal(set.records.get('f5R').contents, 'file', 'the file annotation under that number is left alone');
  assert.ok(set.records.has('f6R'), 'nothing of the new file is deleted');
  const note = w.win.document.getElementById('save-note').textContent;
  assert.match(note, /^The document changed since the draft was kept, so 2 changes to its own annotations could not be restored; your new annotations are back\.$/);

  // The same draft over an unchanged document brings everything back.
  set.undo();
  set.past.length = 0;
  set.future.length = 0;
  w.docs.list.splice(w.docs.list.indexOf(doc), 1);
  await S.restore({ key: 'abc', changed: false });
  assert.equal(set.records.get('f5R').contents, 'changed');
  assert.equal(set.records.has('f6R'), false);
});

// Opens `draft` the way a restart does, over a file whose page 1 the renderer
// reads as `annots`, and answers the restored document.
async function restoreOver(w, draft, annots, row = { key: 'abc', changed: false }) {
  const doc = w.pdf('r.pdf', { id: 'restored-' + w.docs.list.length });
  w.docs.list.splice(w.docs.list.indexOf(doc), 1);
  const S = load('saving.js', 'TomelSaving', w.win);
  S.init({
    docs: w.docs,
    invoke: async (name) => (name === 'restore_recovery' ? { chosen: { id: doc.id, name: 'r.pdf' }, draft } : null),
    openChosen: async () => {
      doc.annotations.set.addFromFile(annots.map((a) => w.A.fromPdf(a, 1)));
      w.docs.list.push(doc);
    },
  });
  assert.equal(await S.restore(row), true);
  return doc;
}

test('a draft kept after a save brings each annotation back once, where it was last, over the saved file', async () => {
  const w = world({ native: { save_pdf: { size: 1, modified: 1 } } });
  const { A } = w;
  const doc = w.pdf('a.pdf');
  const set = doc.annotations.set;
  set.addFromFile([A.fromPdf({ id: '5R', subtype: 'Square', rect: [0, 0, 50, 50] }, 1)]);
  const box = A.create('rectangle', 1, { rect: [100.37, 100.71, 200.13, 160.99] }, 'Ann');
  const note = A.create('note', 1, { rect: [400, 678, 422, 700], contents: 'Deleted later' }, 'Ann');
  const words = A.create('textbox', 1, { rect: [300, 400, 460, 440], text: 'two\nlines' }, 'Ann');
  const ink = A.create('pen', 1, { paths: [[10, 10, 40, 20]] }, 'Ann');
  set.apply([box, note, words, ink].map((r) => ({ key: r.key, after: r })), 'Add');
  w.S.edited(doc);
  assert.equal(await w.S.save(doc), true);

  // After the save: move one, delete one, add one; the draft follows.
  set.apply([{ key: box.key, after: A.moved(box, 50, 20) }], 'Move annotation');
  set.apply([{ key: note.key, after: null }], 'Delete annotation');
  const added = A.create('ellipse', 1, { rect: [10, 300, 60, 340] }, 'Ann');
  set.apply([{ key: added.key, after: added }], 'Add ellipse');
  w.S.edited(doc);
  w.fire();
  await new Promise((r) => setImmediate(r));
  const { draft } = w.named('write_recovery').at(-1).args;
  same(JSON.parse(draft).saved.map((r) => r.key), [box.key, note.key, words.key, ink.key]);

  // The saved file as the renderer reads it: the four are its own annotations now.
  // The file had a note just like the one deleted later; the save appended its own after it.
  const twin = { subtype: 'Text', rect: [400, 678, 422, 700], contents: 'Deleted later', color: [255, 214, 64], title: 'Ann' };
  const saved = [
    { id: '4R', ...twin },
    { id: '5R', subtype: 'Square', rect: [0, 0, 50, 50] },
    { id: '20R', subtype: 'Square', rect: A.boundsOf(box).map(Math.fround), color: [204, 32, 48], borderStyle: { width: 2 }, title: 'Ann' },
    { id: '21R', ...twin, popupRef: '22R' },
    { id: '23R', subtype: 'FreeText', rect: [300, 400, 460, 440], contents: 'two\r\nlines', textContent: ['two', 'lines'], color: [32, 32, 32], title: 'Ann' },
    { id: '24R', subtype: 'Ink', rect: A.boundsOf(ink).map(Math.fround), inkLists: [[10, 10, 40, 20]], borderStyle: { width: 2 }, color: [204, 32, 48], title: 'Ann' },
  ];
  const back = await restoreOver(w, draft, saved);
  const got = back.annotations.set;
  assert.equal(got.past.length, 1, 'one undo step');
  same(got.past[0].changes.map((c) => [c.key, !!c.after]), [['f20R', true], [added.key, true], ['f21R', false]],
    'the moved one, the new one and the deleted one; the two left as saved are the file\'s');
  same([...got.records.keys()].sort(), ['f20R', 'f23R', 'f24R', 'f4R', 'f5R', added.key].sort());
  same(got.records.get('f20R').rect, [...A.moved(box, 50, 20).rect]);
  assert.equal(got.records.get('f20R').changedFromFile, true);
  assert.ok(got.deleted.has('f21R'), 'the note the save wrote goes, not its twin the file had before');
  // The next save writes each once: the move over its file object, the deletion, the new one.
  same(got.storageEntries(new Date(0)).map((e) => e.deleted ? 'deleted ' + e.id : (e.id || 'new') + ' ' + e.annotationType),
    ['20R 1005', 'new 1006', 'deleted 21R']);
  back.annotations.set.undo();
  same([...got.records.keys()].sort(), ['f20R', 'f21R', 'f23R', 'f24R', 'f4R', 'f5R'], 'undone, the file as it was saved');

  // A copy the file does not hold leaves the draft's record a new one, never lost.
  const without = await restoreOver(w, draft, saved.filter((a) => a.id !== '24R' && a.id !== '20R'));
  const rest = without.annotations.set;
  same([...rest.records.keys()].sort(), ['f23R', 'f4R', 'f5R', added.key, box.key, ink.key].sort());
  same(rest.records.get(box.key).rect, [...A.moved(box, 50, 20).rect]);
});

test('Ctrl+S saves, Ctrl+Shift+S copies, never with Alt, and only with a document', async () => {
  const w = world({ native: { save_pdf: { size: 1, modified: 1 }, save_copy_unchanged: null } });
  const key = (init) => {
    const e = new FakeEvent('keydown', { key: 's', ...init });
    w.win.document.dispatchEvent(e);
    return e.defaultPrevented;
  };
  assert.equal(key({ ctrlKey: true }), false, 'no document');
  const doc = w.pdf('a.pdf');
  w.edit(doc);
  assert.equal(key({ ctrlKey: true, altKey: true }), false);
  assert.equal(key({ metaKey: true }), true);
  await new Promise((r) => setImmediate(r));
  assert.equal(w.named('save_pdf').length, 1);
  assert.equal(key({ ctrlKey: true, shiftKey: true, key: 'S' }), true);
  await new Promise((r) => setImmediate(r));
  assert.equal(w.named('save_copy_unchanged').length, 1, 'the saved document is copied as it is on disk');
});

test('start enables the save controls the markup left for later', () => {
  const w = world();
  const button = w.win.document.getElementById('cmd-save');
  assert.equal(button.hasAttribute('data-later'), false);
});

// A restored draft's edits move into the restored document's own draft; the
// draft they came from is discarded only after that write answered.
test('a restored draft becomes the document\'s own draft before the one it came from is discarded', async () => {
  const w = world();
  const fresh = { key: 'anew', kind: 'note', page: 1, ref: null, rect: [0, 0, 1, 1], editable: true, contents: 'mine' };
  const draft = JSON.stringify({ version: 1, records: [fresh], deleted: [], fields: [] });
  const doc = w.pdf('r.pdf', { id: 'restored' });
  w.docs.list.splice(w.docs.list.indexOf(doc), 1);
  const order = [];
  let writes = true;
  const S = load('saving.js', 'TomelSaving', w.win);
  S.init({
    docs: w.docs,
    invoke: async (name, args) => {
      order.push([name, args]);
      if (name === 'restore_recovery') return { chosen: { id: 'restored', name: 'r.pdf' }, draft };
      if (name === 'write_recovery' && !writes) throw new Error('the disk is full');
      return null;
    },
    openChosen: async () => { w.docs.list.push(doc); },
  });
  assert.equal(await S.restore({ key: 'k1-a1', changed: false }), true);
  same(order.slice(1).map(([name, args]) => [name, name === 'write_recovery' ? args.id : args]),
    [['write_recovery', 'restored'], ['discard_recovery', { key: 'k1-a1' }]]);

  // When the document's own draft cannot be written, the restored one stays.
  order.length = 0;
  writes = false;
  doc.annotations.set.undo();
  w.docs.list.splice(w.docs.list.indexOf(doc), 1);
  assert.equal(await S.restore({ key: 'k1-a1', changed: false }), true);
  same(order.map(([name]) => name), ['restore_recovery', 'write_recovery']);
});

test('a damaged draft is told once by name, kept, and discarded only when asked', async () => {
  for (const [answer, discards] of [['later', 0], ['discard', 1]]) {
    const w = world({
      native: { list_recoveries: [{ key: 'k1-a1', name: '\u00c9t\u00e9.pdf', saved: 1, missing: false, changed: false, damaged: true }] },
      answers: [answer],
    });
    await w.S.offerDrafts();
    assert.equal(w.asked.length, 1);
    assert.equal(w.asked[0].text[0], 'The recovery draft of \u201c\u00c9t\u00e9.pdf\u201d could not be read, so nothing was restored.');
    assert.equal(w.asked[0].buttons.some((b) => b.value === 'restore'), false, 'nothing to restore');
    assert.equal(w.named('restore_recovery').length, 0);
    same(w.named('discard_recovery').map((c) => c.args), discards ? [{ key: 'k1-a1' }] : []);
  }
});

// A draft that parses but is not a draft's shape restores nothing and says so,
// never "Saved" over an empty restore.
test('a restored draft of the wrong shape is told as unreadable and restores nothing', async () => {
  const note = { key: 'anew', kind: 'note', page: 1, ref: null, rect: [0, 0, 1, 1], editable: true, contents: 'mine' };
  const shapes = [
    ['not JSON', '{"version":1,"rec'],
    ['records not a list', JSON.stringify({ version: 1, records: { anew: note }, deleted: [], fields: [] })],
    ['a record without a key', JSON.stringify({ version: 1, records: [{ ...note, key: 5 }], deleted: [], fields: [] })],
    ['a list of numbers', JSON.stringify({ version: 1, records: [1, 2], deleted: [], fields: [] })],
    ['fields without ids', JSON.stringify({ version: 1, records: [], deleted: [], fields: [{ value: 'x' }] })],
    ['an array', '[]'],
    ['another version', JSON.stringify({ version: 2, records: [note], deleted: [], fields: [] })],
  ];
  for (const [what, draft] of shapes) {
    const w = world();
    const doc = w.pdf('r.pdf', { id: 'restored' });
    w.docs.list.splice(w.docs.list.indexOf(doc), 1);
    const calls = [];
    const S = load('saving.js', 'TomelSaving', w.win);
    S.init({
      docs: w.docs,
      invoke: async (name, args) => { calls.push(name); return name === 'restore_recovery' ? { chosen: { id: 'restored', name: 'r.pdf' }, draft } : null; },
      openChosen: async () => { w.docs.list.push(doc); },
    });
    assert.equal(await S.restore({ key: 'k1-a1', changed: false }), false, what);
    assert.equal(w.note(), 'The recovery draft of \u201cr.pdf\u201d could not be read, so nothing was restored.', what);
    assert.equal(doc.annotations.set.past.length, 0, what);
    assert.equal(calls.includes('discard_recovery'), false, what + ': the draft is kept');
  }
});

// A book's marks live beside it: the close question of a book whose side-car
// write failed tries that write again, never a PDF save.
test('closing a book whose marks could not be kept offers to write them again and says how it went', async () => {
  const w = world({ answers: ['retry', 'retry'] });
  const set = new w.A.AnnotationSet();
  const outcomes = ['the disk is full', null];
  const layer = {
    set, failed: 'the disk is full', persists: 0,
    async persist() { this.persists++; this.failed = outcomes.shift(); },
    changed() {},
  };
  set.isModified = () => layer.failed !== null;
  const book = { id: 'id-b', name: 'book.epub', kind: 'epub', opened: {}, annotations: layer };
  w.docs.list.push(book);
  w.docs.activate(book);
  assert.equal(await w.S.confirmClose(book), true);
  assert.equal(layer.persists, 2);
  assert.equal(w.asked.length, 2, 'asked again after the retry failed');
  assert.equal(w.asked[0].text[0], '\u201cbook.epub\u201d has annotations Tomel could not keep beside it: the disk is full.');
  same(w.asked[0].buttons.map((b) => b.value), ['retry', 'export', 'discard', 'cancel']);
  assert.equal(w.note(), 'The annotations of \u201cbook.epub\u201d are kept beside it now.');
  assert.equal(w.status(), 'Saved');
  assert.equal(w.asked.some((o) => o.title === 'Save failed'), false, 'no PDF save was tried');

  // Cancel keeps it open; Save (Ctrl+S) on a book writes its marks again.
  layer.failed = 'the disk is full';
  outcomes.push('the disk is full');
  assert.equal(await w.S.confirmClose(book), false);
  assert.equal(await w.S.save(book), false);
  assert.equal(w.status(), 'Save failed');
  assert.equal(layer.persists, 3);
});
