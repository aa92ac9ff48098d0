// A draggable boundary between a side pane and the rest of the window. The
// width travels in a custom property; how the layout reads it is the style
// sheet's business. Widths are remembered per machine in local storage: a
// width is a fact about one screen, not about a document or an account.
//
// Interface (global Panes):
//   resizable({handle, variable, key, min = 120, max = 640, initial = min,
//              target = root element, edge = 'start' | 'end', onChange})
//       -> {set(width), reset(), width(), destroy()}, or null without a handle
//   remembered(key) -> the remembered width, or null
//   forget(key)     -> removes the remembered width
(() => {
  'use strict';

  const PREFIX = 'kestrune.pane.';
  const STEP = 16;
  const BIG_STEP = 48;

  function storage() {
    try { return window.localStorage || null; } catch (_) { return null; }
  }

  function remembered(key) {
    let text = null;
    try {
      const store = storage();
      text = store ? store.getItem(PREFIX + key) : null;
    } catch (_) { return null; }
    if (text === null || text === undefined) return null;
    const value = parseFloat(text);
    return Number.isFinite(value) ? value : null;
  }

  function remember(key, width) {
    try {
      const store = storage();
      if (store) store.setItem(PREFIX + key, String(Math.round(width)));
    } catch (_) { /* a private window remembers nothing */ }
  }

  function forget(key) {
    try {
      const store = storage();
      if (store) store.removeItem(PREFIX + key);
    } catch (_) { /* nothing to forget */ }
  }

  const numberOr = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

  function resizable(options) {
    const o = options || {};
    const handle = o.handle;
    if (!handle) return null;
    const key = o.key;
    const variable = o.variable;
    const min = numberOr(o.min, 120);
    const max = numberOr(o.max, 640);
    const clamp = (w) => Math.min(Math.max(w, min), max);
    const initial = clamp(numberOr(o.initial, min));
    const target = o.target || document.documentElement;
    const end = o.edge === 'end';
    const onChange = typeof o.onChange === 'function' ? o.onChange : null;

    let width = initial;
    let drag = null;

    function apply(next, keep) {
      width = clamp(next);
      target.style.setProperty(variable, width + 'px');
      handle.setAttribute('aria-valuenow', String(Math.round(width)));
      if (keep) remember(key, width);
      if (onChange) onChange(width);
    }

    handle.setAttribute('role', 'separator');
    handle.setAttribute('aria-orientation', 'vertical');
    handle.setAttribute('aria-valuemin', String(Math.round(min)));
    handle.setAttribute('aria-valuemax', String(Math.round(max)));
    if (!handle.hasAttribute('tabindex')) handle.setAttribute('tabindex', '0');
    if (!handle.hasAttribute('aria-label') && !handle.hasAttribute('aria-labelledby')) {
      handle.setAttribute('aria-label', 'Resize panel');
    }
    const stored = remembered(key);
    apply(stored === null ? initial : stored, false);

    const root = () => document.documentElement;

    function down(e) {
      // A right click is a context menu; a middle click a paste on some systems.
      if (e.button !== 0) return;
      drag = { x: e.clientX, width, pointer: e.pointerId };
      try { handle.setPointerCapture(e.pointerId); } catch (_) { /* capture is a nicety */ }
      root().classList.add('pane-resizing');
      e.preventDefault();
    }

    function move(e) {
      if (!drag) return;
      const delta = e.clientX - drag.x;
      apply(end ? drag.width - delta : drag.width + delta, false);
      e.preventDefault();
    }

    // Saved on release: a drag is one decision, and storage per move is a write per frame.
    function up() {
      if (!drag) return;
      const pointer = drag.pointer;
      drag = null;
      try { handle.releasePointerCapture(pointer); } catch (_) { /* already released */ }
      root().classList.remove('pane-resizing');
      remember(key, width);
    }

    function onKey(e) {
      const step = e.shiftKey ? BIG_STEP : STEP;
      let next;
      switch (e.key) {
        case 'ArrowLeft': next = end ? width + step : width - step; break;
        case 'ArrowRight': next = end ? width - step : width + step; break;
        case 'Home': next = min; break;
        case 'End': next = max; break;
        case 'Enter': case ' ': next = initial; break;
        default: return;
      }
      apply(next, true);
      e.preventDefault();
    }

    function reset() {
      forget(key);
      apply(initial, false);
    }

    const listeners = [
      ['pointerdown', down], ['pointermove', move], ['pointerup', up], ['pointercancel', up],
      ['keydown', onKey], ['dblclick', reset],
    ];
    for (const [type, fn] of listeners) handle.addEventListener(type, fn);

    return Object.freeze({
      set: (w) => apply(Number(w), true),
      reset,
      width: () => width,
      destroy() {
        for (const [type, fn] of listeners) handle.removeEventListener(type, fn);
      },
    });
  }

  window.Panes = Object.freeze({ resizable, remembered, forget });
})();
