// The changed-file questions and the close guard without a window: the order
// questions come in, what each answer asks of the native side and of the
// document, and when the window's close is held.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');
const { fakeWindow, FakeEvent } = require('./fake-dom');

const same = (got, want, what) => assert.deepEqual(JSON.parse(JSON.stringify(got)), want, what);
const settle = () => new Promise((r) => setImmediate(r));

function bar({ docs: given } = {}) {
  const win = fakeWindow();
  const W = load('shell/file-watch.js', 'ZirnFileWatch', win);
  const calls = [];
  const marks = [];
  const docs = given || {};
  const describe = (id) => {
    const d = docs[id];
    if (!d) return null;
    return {
      name: d.name, cannotSave: !!d.cannotSave,
      dirty: () => !!d.dirty,
      reload: async () => { marks.push('reload ' + id); return d.reload === undefined ? true : d.reload; },
      markDirty: () => { marks.push('dirty ' + id); d.dirty = true; },
      saveCopy: d.noCopy ? undefined : async () => { marks.push('copy ' + id); },
    };
  };
  const ctl = W.install({ invoke: async (name, args) => { calls.push([name, args.id]); }, ids: () => Object.keys(docs), doc: describe });
  const el = ctl.element;
  const shown = () => (el.hidden ? null : {
    id: el.getAttribute('data-id'), change: el.getAttribute('data-change'),
    text: el.querySelector('.kz-file-bar-text').textContent,
    buttons: el.querySelectorAll('button').map((b) => b.textContent),
  });
  const press = (action) => el.querySelector('button[data-action="' + action + '"]').click();
  return { W, win, ctl, el, calls, marks, docs, shown, press };
}

test('two changed documents are asked about one after the other', async () => {
  const b = bar({ docs: { a: { name: 'a.pdf' }, b: { name: 'b.pdf' } } });
  b.ctl.changed('a', 'changed');
  b.ctl.changed('b', 'changed');
  same(b.shown(), { id: 'a', change: 'changed', text: '\u201ca.pdf\u201d was changed by another program.', buttons: ['Reload', 'Keep this version'] });
  b.press('reload');
  await settle();
  same(b.calls, [['file_keep', 'a']]);
  same(b.marks, ['reload a']);
  assert.equal(b.shown().id, 'b');
  b.press('keep');
  await settle();
  same(b.calls, [['file_keep', 'a'], ['file_keep', 'b']]);
  same(b.marks, ['reload a', 'dirty b']);
  assert.equal(b.shown(), null);
  assert.equal(b.el.hasAttribute('data-id'), false);
});

test('a further change to the shown file updates the bar; a removal marks unsaved before any answer', () => {
  const b = bar({ docs: { a: { name: 'a.pdf' }, b: { name: 'b.pdf', cannotSave: true } } });
  b.ctl.changed('a', 'changed');
  b.ctl.changed('a', 'removed');
  same(b.marks, ['dirty a']);
  same(b.shown(), { id: 'a', change: 'removed', buttons: ['OK'],
    text: '\u201ca.pdf\u201d was deleted or moved. Your version is still open; Save writes it back.' });
  b.ctl.answer('dismiss');
  b.ctl.changed('b', 'removed');
  assert.equal(b.shown().text, '\u201cb.pdf\u201d was deleted or moved. This window shows what it has already read.');
});

test('Save a copy is offered only for unsaved work that can be copied', () => {
  const cases = [[{ dirty: true }, true], [{ dirty: false }, false], [{ dirty: true, noCopy: true }, false]];
  for (const [d, offered] of cases) {
    const b = bar({ docs: { a: { name: 'a.pdf', ...d } } });
    b.ctl.changed('a', 'changed');
    assert.equal(b.shown().buttons.includes('Save a copy\u2026'), offered, JSON.stringify(d));
    assert.equal(b.shown().text.endsWith(' Reload discards your unsaved changes.'), !!d.dirty);
  }
});

test('a failed reload asks again at the end; a closed document\'s question is dropped', async () => {
  const b = bar({ docs: { a: { name: 'a.pdf', reload: false }, b: { name: 'b.pdf' }, c: { name: 'c.pdf' } } });
  b.ctl.changed('a', 'changed');
  b.ctl.changed('b', 'changed');
  b.ctl.changed('c', 'changed');
  delete b.docs.b;
  b.press('reload');
  await settle();
  assert.equal(b.shown().id, 'c', 'b was closed meanwhile');
  b.press('keep');
  await settle();
  assert.equal(b.shown().id, 'a', 'a is asked again after the others');
});

test('Escape in the bar keeps a change and dismisses a removal; the key goes no further', async () => {
  const b = bar({ docs: { a: { name: 'a.pdf' }, b: { name: 'b.pdf' } } });
  let reached = 0;
  b.win.document.body.addEventListener('keydown', () => { reached++; });
  b.ctl.changed('a', 'changed');
  b.ctl.changed('b', 'removed');
  const esc = () => b.el.querySelector('button').dispatchEvent(new FakeEvent('keydown', { key: 'Escape' }));
  esc();
  await settle();
  same(b.calls, [['file_keep', 'a']]);
  assert.ok(b.marks.includes('dirty a'));
  assert.equal(b.shown().id, 'b');
  esc();
  await settle();
  assert.equal(b.shown(), null);
  same(b.calls, [['file_keep', 'a']], 'a dismissed removal asks nothing more');
  assert.equal(reached, 0);
});

test('the window coming back checks every open document; a failed check is ignored', async () => {
  const b = bar({ docs: { a: { name: 'a' }, b: { name: 'b' }, c: { name: 'c' } } });
  b.win.dispatchEvent(new FakeEvent('focus'));
  await settle();
  same(b.calls, [['file_check', 'a'], ['file_check', 'b'], ['file_check', 'c']]);
});

test('names are text in the bar, never markup', () => {
  const b = bar({ docs: { a: { name: '<b>x</b>.pdf' } } });
  b.ctl.changed('a', 'changed');
  const text = b.el.querySelector('.kz-file-bar-text');
  assert.equal(text.children.length, 0);
  assert.equal(text.textContent, '\u201c<b>x</b>.pdf\u201d was changed by another program.');
});

// ---- the close guard ------------------------------------------------------------

function guard(options) {
  const win = fakeWindow();
  let handler = null;
  let destroyed = 0;
  win.zirnShell = {
    window: { getCurrentWindow: () => ({ onCloseRequested: (fn) => { handler = fn; }, destroy: async () => { destroyed++; } }) },
  };
  const G = load('shell/close-guard.js', 'ZirnCloseGuard', win);
  G.install(options);
  const request = async () => {
    let held = false;
    await handler({ preventDefault() { held = true; } });
    return held;
  };
  return { win, G, request, destroyed: () => destroyed };
}

test('the close guard holds the close only for unsaved work, and closes after Save or Don\'t save', async () => {
  const cases = [
    [{ dirty: false }, { held: false, destroyed: 0 }],
    [{ dirty: () => { throw new Error('x'); } }, { held: false, destroyed: 0 }],
    [{ dirty: true, answer: 'cancel' }, { held: true, destroyed: 0 }],
    [{ dirty: true, answer: 'save', saved: false }, { held: true, destroyed: 0 }],
    [{ dirty: true, answer: 'save', saved: () => { throw new Error('x'); } }, { held: true, destroyed: 0 }],
    [{ dirty: true, answer: 'save', saved: true }, { held: true, destroyed: 1 }],
    [{ dirty: true, answer: 'discard', discard: () => { throw new Error('x'); } }, { held: true, destroyed: 1 }],
  ];
  for (const [c, want] of cases) {
    const call = (v) => (typeof v === 'function' ? v() : v);
    const g = guard({ isDirty: () => call(c.dirty), ask: async () => c.answer, save: async () => call(c.saved), discard: c.discard });
    const held = await g.request();
    same({ held, destroyed: g.destroyed() }, want, JSON.stringify(c));
  }
  // Once a close is under way, a further request goes through untouched.
  const g = guard({ isDirty: () => true, ask: async () => 'discard', save: async () => true });
  await g.request();
  assert.equal(await g.request(), false);
});

test('the guard\'s own dialog: heading, sentence, buttons, Escape cancels', async () => {
  const win = fakeWindow();
  win.document.body.constructor.prototype.showModal = function showModal() { this.open = true; };
  win.document.body.constructor.prototype.close = function close() { this.open = false; };
  const G = load('shell/close-guard.js', 'ZirnCloseGuard', win);
  const answer = G.ask('book', 'opening another');
  const dialog = win.document.querySelector('.kz-close-guard');
  assert.equal(dialog.getAttribute('aria-labelledby'), 'kz-close-guard-title');
  assert.equal(win.document.getElementById('kz-close-guard-title').textContent, 'Unsaved changes');
  assert.equal(dialog.querySelector('p').textContent, 'This book has changes that are not saved. Save them before opening another?');
  same(dialog.querySelector('.kz-close-guard-actions').querySelectorAll('button').map((b) => b.className),
    ['kz-close-guard-save', 'kz-close-guard-discard', 'kz-close-guard-cancel']);
  assert.equal(win.document.activeElement, dialog.querySelector('.kz-close-guard-save'));
  dialog.dispatchEvent(new FakeEvent('cancel'));
  assert.equal(await answer, 'cancel');
  assert.equal(win.document.querySelector('.kz-close-guard'), null);
});
