// Ctrl with the wheel (Cmd as well on macOS), and a touchpad pinch, which the
// engines deliver as a Ctrl wheel, zoom the document rather than the page.
// Left alone the engine scales the chrome too and the application's zoom
// falls out of step with the screen, so every zoom gesture has the engine's
// default stopped, and the application's zoom keeps the spot under the
// pointer still. A wheel notch zooms by a fixed factor; the few units of a
// pinch zoom smoothly in proportion, so the pinch follows the fingers.
//
// Interface (global ZirnWheelZoom):
//   attach({get, set, min, max, scroller, zoomBy, notch = 1.1, enabled,
//           isMac, target = document})
//       -> {add(doc, toTop), remove(doc), detach(), handle(event, toTop)}
//     get() -> zoom now; set(zoom, {clientX, clientY}); min and max are
//     numbers or functions, read at every event; scroller() -> the element
//     whose spot under the pointer stays still; zoomBy(factor, position)
//     replaces get/set/min/max/scroller; enabled(event) -> false declines;
//     toTop(event) -> {clientX, clientY} in the window, for a frame's events.
//   factorFor(event, notch) -> the factor the event zooms by (above 1 is in)
//   wants(event, isMac)     -> whether the event is a zoom gesture
(() => {
  'use strict';

  const NOTCH = 100;
  const MAX_NOTCHES = 3;
  const PINCH_RATE = 0.01;
  const LINE = 16;
  const PAGE = 800;
  const NOTCH_FACTOR = 1.1;

  function travel(e) {
    const dy = Number(e.deltaY) || 0;
    if (e.deltaMode === 1) return dy * LINE;
    if (e.deltaMode === 2) return dy * PAGE;
    return dy;
  }

  function factorFor(e, notch) {
    const px = travel(e);
    if (px === 0) return 1;
    const base = notch > 1 ? notch : NOTCH_FACTOR;
    // Lines, pages or half a notch and more is a mouse wheel; less is a pinch.
    if (e.deltaMode === 1 || e.deltaMode === 2 || Math.abs(px) >= NOTCH / 2) {
      const notches = Math.min(Math.max(px / NOTCH, -MAX_NOTCHES), MAX_NOTCHES);
      return Math.pow(base, -notches);
    }
    return Math.exp(-px * PINCH_RATE);
  }

  const wants = (e, isMac) => !!(e.ctrlKey || (isMac && e.metaKey));

  function platformIsMac() {
    const nav = window.navigator || {};
    const text = nav.platform || nav.userAgent || '';
    return /mac|iphone|ipad/i.test(text);
  }

  const read = (bound) => (typeof bound === 'function' ? bound() : bound);
  const isNumber = (v) => typeof v === 'number' && !Number.isNaN(v);

  function attach(options) {
    const o = options || {};
    const isMac = o.isMac === undefined ? platformIsMac() : !!o.isMac;
    const watched = new Map();

    function zoomed(e, toTop) {
      if (!wants(e, isMac)) return;
      // Always: the engine's page zoom stays off even when the application declines.
      e.preventDefault();
      if (typeof o.enabled === 'function' && !o.enabled(e)) return;
      const factor = factorFor(e, o.notch);
      if (factor === 1) return;
      e.stopPropagation();
      const at = typeof toTop === 'function' ? toTop(e) : { clientX: e.clientX, clientY: e.clientY };
      const position = { clientX: at.clientX, clientY: at.clientY };
      if (typeof o.zoomBy === 'function') {
        o.zoomBy(factor, position);
        return;
      }
      const before = Number(o.get());
      let next = before * factor;
      const min = read(o.min);
      const max = read(o.max);
      if (isNumber(min)) next = Math.max(next, min);
      if (isNumber(max)) next = Math.min(next, max);
      if (!(before > 0) || Math.abs(next - before) < 1e-9) return;
      const scroller = typeof o.scroller === 'function' ? o.scroller() : null;
      let hold = null;
      if (scroller) {
        const box = scroller.getBoundingClientRect();
        hold = {
          x: position.clientX - box.left, y: position.clientY - box.top,
          left: scroller.scrollLeft, top: scroller.scrollTop,
        };
      }
      o.set(next, position);
      if (hold) {
        // Absolute, from the offsets taken before: a zoom that already moved
        // the scroll position is not moved twice.
        const ratio = Number(o.get()) / before;
        if (ratio > 0 && ratio !== 1) {
          scroller.scrollLeft = (hold.left + hold.x) * ratio - hold.x;
          scroller.scrollTop = (hold.top + hold.y) * ratio - hold.y;
        }
      }
    }

    function add(doc, toTop) {
      if (!doc || watched.has(doc)) return;
      // Capture, so a map or paged view of its own never sees the gesture;
      // not passive, so the engine's zoom can be stopped.
      const listener = (e) => zoomed(e, toTop);
      doc.addEventListener('wheel', listener, { capture: true, passive: false });
      watched.set(doc, listener);
    }

    function remove(doc) {
      const listener = watched.get(doc);
      if (!listener) return;
      doc.removeEventListener('wheel', listener, { capture: true });
      watched.delete(doc);
    }

    add(o.target || document);

    return Object.freeze({
      add,
      remove,
      detach() { for (const doc of Array.from(watched.keys())) remove(doc); },
      handle: (e, toTop) => zoomed(e, toTop),
    });
  }

  window.ZirnWheelZoom = Object.freeze({ attach, factorFor, wants });
})();
