// The wheel and pinch arithmetic and the event handling, without a window.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');
const { fakeWindow, FakeEvent } = require('./fake-dom');

function setup(navigator) {
  const win = fakeWindow(navigator ? { navigator } : {});
  const Z = load('shell/wheel-zoom.js', 'ZirnWheelZoom', win);
  return { win, Z, doc: win.document };
}

const wheel = (init) => new FakeEvent('wheel', { deltaMode: 0, deltaY: 0, clientX: 0, clientY: 0, ...init });
const close = (a, b) => Math.abs(a - b) < 1e-12;
// Objects made inside the script's context have that context's prototypes.
const plain = (o) => ({ ...o });

test('factors: a notch zooms by the notch factor, a pinch in proportion, lines and pages scaled', () => {
  const { Z } = setup();
  const cases = [
    [{ deltaY: -100 }, 1.1, 1.1],
    [{ deltaY: 100 }, 1.2, 1 / 1.2],
    [{ deltaY: -100 }, 1, 1.1],
    [{ deltaY: -100 }, 0.5, 1.1],
    [{ deltaY: -50 }, 1.1, Math.pow(1.1, 0.5)],
    [{ deltaY: -3, deltaMode: 1 }, 1.1, Math.pow(1.1, 0.48)],
    [{ deltaY: -1, deltaMode: 2 }, 1.1, Math.pow(1.1, 3)],
    [{ deltaY: -4000 }, 1.1, Math.pow(1.1, 3)],
    [{ deltaY: 4000 }, 1.1, Math.pow(1.1, -3)],
    [{ deltaY: 0 }, 1.1, 1],
    [{ deltaY: undefined, deltaX: 30 }, 1.1, 1],
  ];
  for (const [init, notch, want] of cases) {
    assert.ok(close(Z.factorFor(wheel(init), notch), want), JSON.stringify(init) + ' ' + notch);
  }
  const p2 = Z.factorFor(wheel({ deltaY: -2 }), 1.1);
  const p8 = Z.factorFor(wheel({ deltaY: -8 }), 1.1);
  const m8 = Z.factorFor(wheel({ deltaY: 8 }), 1.1);
  assert.ok(p2 > 1 && p2 < 1.05);
  assert.ok(p8 > p2 && p8 < 1.1);
  assert.ok(close(p8 * m8, 1), 'zooming out by a delta undoes zooming in by it');
});

test('a zoom gesture is Ctrl, or Meta only on macOS, whatever attach was told of the platform', () => {
  const { Z } = setup();
  assert.equal(Z.wants(wheel({ ctrlKey: true }), false), true);
  assert.equal(Z.wants(wheel({ metaKey: true }), false), false);
  assert.equal(Z.wants(wheel({ metaKey: true }), true), true);
  assert.equal(Z.wants(wheel({}), true), false);
});

test('the platform decides whether Cmd counts: the platform text, else the user agent', () => {
  for (const [navigator, mac] of [
    [{ platform: 'MacIntel', userAgent: '' }, true],
    [{ platform: '', userAgent: 'Mozilla/5.0 (iPad; CPU OS 17_0)' }, true],
    [{ platform: 'Linux x86_64', userAgent: 'Macintosh' }, false],
    [{ platform: 'Win32', userAgent: '' }, false],
  ]) {
    const { Z, doc } = setup(navigator);
    let zoom = 1;
    Z.attach({ get: () => zoom, set: (z) => { zoom = z; } });
    doc.dispatchEvent(wheel({ metaKey: true, deltaY: -100 }));
    assert.equal(zoom !== 1, mac, JSON.stringify(navigator));
  }
});

test('handling: a plain wheel passes untouched; a notch sets, prevents and stops', () => {
  const { Z, doc } = setup();
  const sets = [];
  let zoom = 1;
  Z.attach({ get: () => zoom, set: (z, at) => { sets.push([z, at]); zoom = z; }, isMac: false });
  const bare = wheel({ deltaY: -100 });
  doc.dispatchEvent(bare);
  assert.equal(bare.defaultPrevented, false);
  assert.equal(sets.length, 0);

  const e = wheel({ ctrlKey: true, deltaY: -100, clientX: 40, clientY: 60 });
  let reachedBody = false;
  doc.body.addEventListener('wheel', () => { reachedBody = true; });
  doc.body.dispatchEvent(e);
  assert.ok(close(zoom, 1.1));
  assert.ok(e.defaultPrevented);
  assert.ok(e.stopped);
  assert.equal(reachedBody, false, 'the capture listener keeps it from the page below');
  assert.deepEqual(plain(sets[0][1]), { clientX: 40, clientY: 60 });

  const cmd = wheel({ metaKey: true, deltaY: -100 });
  doc.dispatchEvent(cmd);
  assert.equal(sets.length, 1, 'Cmd is nothing off macOS');
  assert.equal(cmd.defaultPrevented, false);
});

test('bounds: clamped to min and max, read at every event; at the bound nothing is set', () => {
  const { Z, doc } = setup();
  let zoom = 2.45;
  let max = 2.5;
  const sets = [];
  Z.attach({ get: () => zoom, set: (z) => { sets.push(z); zoom = z; }, min: () => 0.25, max: () => max });
  const notches = (n) => doc.dispatchEvent(wheel({ ctrlKey: true, deltaY: -100 * n }));
  notches(3);
  assert.equal(zoom, 2.5);
  notches(3);
  assert.equal(sets.length, 1);
  max = 4;
  notches(1);
  assert.ok(close(zoom, 2.75));
  zoom = 0.26;
  notches(-3);
  assert.equal(zoom, 0.25);
  const e = wheel({ ctrlKey: true, deltaY: 100 });
  doc.dispatchEvent(e);
  assert.equal(zoom, 0.25);
  assert.ok(e.defaultPrevented, 'at the bound the engine still does not zoom');
});

test('declined, travel-less or zoom-less gestures only stop the engine', () => {
  // The last column: whether the gesture got far enough to be kept from the page.
  const cases = [
    [{ enabled: () => false }, { deltaY: -100 }, false],
    [{}, { deltaY: 0, deltaX: 40 }, false],
    [{ get: () => 0 }, { deltaY: -100 }, true],
    [{ get: () => NaN }, { deltaY: -100 }, true],
    [{ get: () => -1 }, { deltaY: -100 }, true],
  ];
  for (const [opts, init, stopped] of cases) {
    const { Z, doc } = setup();
    let set = 0;
    Z.attach({ get: () => 1, set: () => { set++; }, ...opts });
    const e = wheel({ ctrlKey: true, ...init });
    doc.dispatchEvent(e);
    assert.equal(set, 0, JSON.stringify(init));
    assert.ok(e.defaultPrevented);
    assert.equal(e.stopped, stopped);
  }
});

test('zoomBy takes the factor and the position instead of get and set', () => {
  const { Z, doc } = setup();
  const calls = [];
  Z.attach({ zoomBy: (f, at) => calls.push([f, at]), get: () => { throw new Error('not used'); }, notch: 1.2 });
  doc.dispatchEvent(wheel({ ctrlKey: true, deltaY: -100, clientX: 40, clientY: 60 }));
  assert.equal(calls.length, 1);
  assert.ok(close(calls[0][0], 1.2));
  assert.deepEqual(plain(calls[0][1]), { clientX: 40, clientY: 60 });
});

test('the spot under the pointer stays put, from the offsets taken before the zoom', () => {
  const { Z, doc } = setup();
  const scroller = doc.createElement('div');
  scroller.rect = { left: 10, top: 20, width: 500, height: 500 };
  scroller.scrollLeft = 100;
  scroller.scrollTop = 300;
  let zoom = 1;
  Z.attach({
    get: () => zoom,
    set: (z) => { zoom = z; scroller.scrollLeft = 7; scroller.scrollTop = 9; },
    scroller: () => scroller,
  });
  doc.dispatchEvent(wheel({ ctrlKey: true, deltaY: -100, clientX: 110, clientY: 120 }));
  assert.ok(close(scroller.scrollLeft, 120));
  assert.ok(close(scroller.scrollTop, 340));
});

test('the ratio is what the application actually took', () => {
  const { Z, doc } = setup();
  const scroller = doc.createElement('div');
  scroller.rect = { left: 0, top: 0, width: 100, height: 100 };
  scroller.scrollLeft = 0;
  scroller.scrollTop = 0;
  let zoom = 1;
  Z.attach({ get: () => zoom, set: () => { zoom = 1; }, scroller: () => scroller });
  doc.dispatchEvent(wheel({ ctrlKey: true, deltaY: -100, clientX: 50, clientY: 50 }));
  assert.equal(scroller.scrollLeft, 0, 'an application that kept its zoom keeps its scroll');
});

test('frames: added once, mapped to window coordinates; detach removes every listener', () => {
  const { Z, doc, win } = setup();
  const frame = fakeWindow().document;
  const seen = [];
  const zoom = Z.attach({ get: () => 1, set: (z, at) => seen.push(at) });
  const toTop = (e) => ({ clientX: e.clientX + 200, clientY: e.clientY + 30 });
  zoom.add(frame, toTop);
  zoom.add(frame, toTop);
  zoom.add(null);
  assert.equal(frame.listeners.filter((l) => l.type === 'wheel').length, 1);
  frame.dispatchEvent(wheel({ ctrlKey: true, deltaY: -100, clientX: 5, clientY: 6 }));
  assert.deepEqual(seen.map(plain), [{ clientX: 205, clientY: 36 }]);

  zoom.handle(wheel({ ctrlKey: true, deltaY: -100, clientX: 1, clientY: 2 }), toTop);
  assert.deepEqual(plain(seen[1]), { clientX: 201, clientY: 32 });

  zoom.remove(frame);
  assert.equal(frame.listeners.length, 0);
  zoom.add(frame, toTop);
  zoom.detach();
  assert.equal(frame.listeners.length, 0);
  assert.equal(doc.listeners.filter((l) => l.type === 'wheel').length, 0);
  assert.ok(win);
});
