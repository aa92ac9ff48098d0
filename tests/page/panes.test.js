// The pane boundary's limits, keys and memory, without a window.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');
const { fakeWindow, memoryStorage, FakeEvent } = require('./fake-dom');

function setup({ stored = {}, storage, ...options } = {}) {
  const win = fakeWindow();
  const store = storage || memoryStorage(stored);
  Object.defineProperty(win, 'localStorage', { get: () => (typeof store === 'function' ? store() : store) });
  const Panes = load('shell/panes.js', 'Panes', win);
  const handle = win.document.createElement('div');
  win.document.body.appendChild(handle);
  const root = win.document.documentElement;
  const pane = Panes.resizable({ handle, variable: '--pane-nav', key: 'tomel.nav', min: 160, max: 480, initial: 232, ...options });
  const prop = () => root.style.getPropertyValue(options.variable || '--pane-nav');
  const fire = (type, init) => {
    const e = new FakeEvent(type, init);
    handle.dispatchEvent(e);
    return e;
  };
  return { win, Panes, pane, handle, root, store, prop, fire };
}

const NAV = 'kestrune.pane.tomel.nav';

test('set up with nothing remembered shows the initial width and describes the separator', () => {
  const { prop, handle, store } = setup();
  assert.equal(prop(), '232px');
  assert.equal(handle.getAttribute('role'), 'separator');
  assert.equal(handle.getAttribute('aria-orientation'), 'vertical');
  assert.equal(handle.getAttribute('aria-valuemin'), '160');
  assert.equal(handle.getAttribute('aria-valuemax'), '480');
  assert.equal(handle.getAttribute('aria-valuenow'), '232');
  assert.equal(handle.getAttribute('tabindex'), '0');
  assert.equal(handle.getAttribute('aria-label'), 'Resize panel');
  assert.equal(store.map.size, 0, 'showing the start width stores nothing');
});

test('the markup keeps its own label and tab index', () => {
  const win = fakeWindow();
  const Panes = load('shell/panes.js', 'Panes', win);
  const handle = win.document.createElement('div');
  handle.setAttribute('aria-label', 'Resize the navigation pane');
  handle.setAttribute('tabindex', '-1');
  Panes.resizable({ handle, variable: '--x', key: 'k' });
  assert.equal(handle.getAttribute('aria-label'), 'Resize the navigation pane');
  assert.equal(handle.getAttribute('tabindex'), '-1');
});

test('a remembered width comes back clamped, and unreadable text counts as nothing', () => {
  for (const [text, width] of [['312', '312px'], ['9000', '480px'], ['10', '160px'], ['not a number', '232px'], ['250.7px', '250.7px']]) {
    assert.equal(setup({ stored: { [NAV]: text } }).prop(), width, text);
  }
});

test('dragging follows the pointer on either edge, clamps, and stores once on release', () => {
  const start = setup({ stored: { [NAV]: '200' } });
  start.fire('pointerdown', { button: 0, clientX: 500, pointerId: 1 });
  assert.ok(start.root.classList.contains('pane-resizing'));
  start.fire('pointermove', { clientX: 560 });
  assert.equal(start.pane.width(), 260);
  assert.equal(start.store.getItem(NAV), '200', 'nothing stored during the drag');
  start.fire('pointermove', { clientX: 5000 });
  assert.equal(start.pane.width(), 480);
  start.fire('pointermove', { clientX: -5000 });
  assert.equal(start.pane.width(), 160);
  start.fire('pointermove', { clientX: 550.25 });
  start.fire('pointerup', {});
  assert.equal(start.store.getItem(NAV), '250');
  assert.equal(start.prop(), '250.25px', 'the property keeps the fraction');
  assert.equal(start.handle.getAttribute('aria-valuenow'), '250');
  assert.ok(!start.root.classList.contains('pane-resizing'));

  const end = setup({ key: 'tomel.inspector', variable: '--pane-inspector', edge: 'end', min: 220, max: 520, initial: 280,
    stored: { 'kestrune.pane.tomel.inspector': '200' } });
  assert.equal(end.pane.width(), 220, 'clamped on the way in');
  end.pane.set(200);
  assert.equal(end.pane.width(), 220);
  end.fire('pointerdown', { button: 0, clientX: 500, pointerId: 1 });
  end.fire('pointermove', { clientX: 440 });
  assert.equal(end.pane.width(), 280);
  end.fire('pointercancel', {});
  assert.equal(end.store.getItem('kestrune.pane.tomel.inspector'), '280');
  assert.ok(!end.root.classList.contains('pane-resizing'));
});

test('only the primary button drags, and a move without a drag changes nothing', () => {
  const { fire, pane, root } = setup({ stored: { [NAV]: '200' } });
  fire('pointermove', { clientX: 900 });
  fire('pointerdown', { button: 2, clientX: 500 });
  fire('pointermove', { clientX: 600 });
  assert.equal(pane.width(), 200);
  assert.ok(!root.classList.contains('pane-resizing'));
  const down = fire('pointerdown', { button: 0, clientX: 500 });
  assert.ok(down.defaultPrevented);
});

test('keys step by 16 or 48 on the start edge, go to the limits and store each press', () => {
  const { fire, pane, store } = setup({ stored: { [NAV]: '200' } });
  const steps = [
    [{ key: 'ArrowRight' }, 216], [{ key: 'ArrowRight', shiftKey: true }, 264], [{ key: 'ArrowLeft' }, 248],
    [{ key: 'End' }, 480], [{ key: 'Home' }, 160], [{ key: 'Enter' }, 232], [{ key: 'End' }, 480], [{ key: ' ' }, 232],
  ];
  for (const [init, width] of steps) {
    const e = fire('keydown', init);
    assert.equal(pane.width(), width, JSON.stringify(init));
    assert.equal(store.getItem(NAV), String(width));
    assert.ok(e.defaultPrevented);
  }
  const other = fire('keydown', { key: 'a' });
  assert.ok(!other.defaultPrevented);
  assert.equal(pane.width(), 232);
});

test('the arrows run the other way for a pane on the end side', () => {
  const { fire, pane } = setup({ edge: 'end', stored: { [NAV]: '300' } });
  fire('keydown', { key: 'ArrowLeft' });
  assert.equal(pane.width(), 316);
  fire('keydown', { key: 'ArrowRight', shiftKey: true });
  assert.equal(pane.width(), 268);
});

test('a double-click or reset shows the initial width and forgets the stored one', () => {
  const { fire, pane, store, prop, Panes } = setup();
  fire('keydown', { key: 'End' });
  assert.equal(Panes.remembered('tomel.nav'), 480);
  fire('dblclick', {});
  assert.equal(prop(), '232px');
  assert.equal(store.getItem(NAV), null);
  pane.set(300);
  pane.reset();
  assert.equal(pane.width(), 232);
  assert.equal(Panes.remembered('tomel.nav'), null);
});

test('local storage that throws on every access never stops the pane', () => {
  const { fire, pane, Panes } = setup({ storage: () => { throw new Error('denied'); } });
  assert.equal(pane.width(), 232);
  fire('pointerdown', { button: 0, clientX: 0 });
  fire('pointermove', { clientX: 50 });
  fire('pointerup', {});
  assert.equal(pane.width(), 282);
  fire('dblclick', {});
  assert.equal(Panes.remembered('tomel.nav'), null);
  Panes.forget('tomel.nav');
});

test('a missing handle answers null; destroy removes the listeners and keeps the width', () => {
  const { Panes, fire, pane, prop } = setup();
  assert.equal(Panes.resizable({ variable: '--x', key: 'k' }), null);
  assert.equal(Panes.resizable(), null);
  pane.destroy();
  fire('keydown', { key: 'End' });
  assert.equal(pane.width(), 232);
  assert.equal(prop(), '232px');
});

test('defaults: limits of 120 and 640, the initial width is the minimum, a change reaches onChange', () => {
  const seen = [];
  const { pane, fire, handle } = setup({ min: 'wide', max: undefined, initial: undefined, onChange: (w) => seen.push(w) });
  assert.equal(pane.width(), 120);
  assert.equal(handle.getAttribute('aria-valuemax'), '640');
  fire('keydown', { key: 'End' });
  assert.deepEqual(seen, [120, 640]);
});
