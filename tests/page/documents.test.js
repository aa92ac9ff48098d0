'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');
const { fakeWindow } = require('./fake-dom');

// A window with the documents module over viewers whose first page is drawn
// when the test says.
function setUp() {
  // The window's timers run when the test moves its clock.
  let now = 0;
  const timers = [];
  const clock = {
    setTimeout: (fn, ms = 0) => { timers.push({ at: now + ms, fn }); return timers.length; },
    advance(ms) {
      now += ms;
      for (const timer of timers.filter((x) => x.at <= now)) { timers.splice(timers.indexOf(timer), 1); timer.fn(); }
    },
  };
  const win = fakeWindow({ setTimeout: clock.setTimeout });
  const host = win.document.createElement('div');
  host.id = 'viewer-host';
  win.document.body.appendChild(host);
  load('tomel.js', 'Tomel', win);
  const made = [];
  win.TomelPdfDocument = class {
    constructor({ id, name }) {
      Object.assign(this, { id, name, kind: 'pdf', shown: false, scroller: null });
      this.painted = () => this.drawn;
      this.drawn = new Promise((resolve) => { this.draw = resolve; });
      made.push(this);
    }
    async load() {}
    on() {}
    show() { this.shown = true; }
    hide() { this.shown = false; }
    destroy() {}
  };
  const docs = load('documents.js', 'TomelDocuments', win);
  docs.init(async (command, args) => (command === 'open_document' ? { kind: 'pdf', name: 'n' + args.id + '.pdf' } : null));
  const turns = [];
  docs.on('active', (doc) => turns.push(doc && doc.id));
  return { win, docs, made, turns, clock };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('the window turns to an opened document only once its first page is drawn and painted', async () => {
  const { win, docs, made, turns, clock } = setUp();
  let answered = false;
  const opening = docs.openChosen([{ id: '1', name: 'one.pdf' }]).then((lines) => { answered = true; return lines; });
  for (let i = 0; i < 5; i++) await settle();
  assert.equal(made.length, 1);
  assert.deepEqual(turns, [], 'not before the page is drawn');
  assert.equal(docs.active, null);

  made[0].draw();
  for (let i = 0; i < 5; i++) await settle();
  assert.deepEqual(turns, [], 'not before the frame with the page is painted');
  win.flushFrames();
  clock.advance(0);
  assert.equal((await opening).length, 0);
  assert.ok(answered);
  assert.deepEqual(turns, ['1']);
  assert.equal(docs.active, made[0]);
  assert.ok(made[0].shown);
});

test('a first page that is never drawn holds the turn back for a second at the most, and a document closed meanwhile is not turned to', async () => {
  const { docs, made, turns, clock } = setUp();
  const first = docs.openChosen([{ id: '1', name: 'one.pdf' }]);
  for (let i = 0; i < 5; i++) await settle();
  clock.advance(999);
  for (let i = 0; i < 5; i++) await settle();
  assert.deepEqual(turns, []);
  clock.advance(1);
  assert.equal((await first).length, 0);
  assert.deepEqual(turns, ['1']);

  const second = docs.openChosen([{ id: '2', name: 'two.pdf' }]);
  for (let i = 0; i < 5; i++) await settle();
  assert.equal(made.length, 2);
  await docs.close(made[1]);
  clock.advance(1000);
  await second;
  assert.deepEqual(turns, ['1'], 'the closed one never became the active document');
  assert.equal(docs.active, made[0]);
});
