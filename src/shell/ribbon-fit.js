// Makes every ribbon panel fit the width it has by moving controls into a
// drop-down of their own group (its More) and back as room returns. A control
// is moved, never copied: it keeps its id, listeners and state, so there is
// one of each at any width. Groups give up controls in rounds, one each per
// round, so the loss spreads over the panel; each keeps a floor while any
// other way to fit remains, and an emptied group becomes one button wearing
// its name. Nothing is dropped: a panel that still cannot fit scrolls.
//
// Markup contract: `data-shed` (order of leaving, 1 first) on the drawn
// element of a control; `data-floor` on a `.ribbon-group`; `data-more-menu`
// on the container inside the group's More (a `details`); `data-permanent`
// on a More with content of its own.
//
// Starts itself once the document is parsed, when it has a `.ribbon-content`.
// Interface (global RibbonFit):
//   relayout() -> asks for a layout on the next animation frame
//   layout()   -> lays out every `.ribbon-panel` now
(() => {
  'use strict';

  const MARGIN = 8;
  const records = new WeakMap();
  const placed = new WeakSet();
  let running = false;
  let asked = false;

  const fits = (panel) => panel.scrollWidth <= panel.clientWidth;
  const hasBox = (el) => el.getClientRects().length > 0;
  const indexIn = (el) => Array.prototype.indexOf.call(el.parentNode.childNodes, el);
  const summaryOf = (more) => Array.prototype.find.call(more.children, (c) => c.tagName === 'SUMMARY') || null;

  function floorOf(group) {
    const n = Number(group.getAttribute('data-floor'));
    return n >= 1 ? n : 1;
  }

  function record(group) {
    const menu = group.querySelector('[data-more-menu]');
    const more = menu ? menu.closest('details') : null;
    const all = Array.from(group.querySelectorAll('[data-shed]'));
    const items = all
      .filter((el) => !(menu && menu.contains(el)))
      .map((el) => ({ el, order: Number(el.getAttribute('data-shed')), parent: el.parentNode, next: el.nextSibling, at: indexIn(el) }))
      .sort((a, b) => a.order - b.order);
    if (more && menu && !placed.has(more)) {
      placed.add(more);
      more.addEventListener('toggle', () => { if (more.open) place(more, menu); });
    }
    return { group, menu, more, items, floor: floorOf(group), total: all.length, shed: [], queue: [] };
  }

  function recordOf(group) {
    const old = records.get(group);
    const count = group.querySelectorAll('[data-shed]').length;
    if (old && old.total === count) return old;
    // Controls were built or removed after load: put ours back before counting again.
    if (old) restoreAll(old);
    const fresh = record(group);
    records.set(group, fresh);
    return fresh;
  }

  // By former position, last first: restoring in shed order breaks when a
  // group sheds right to left, as an item would go back before a sibling
  // that is itself still in the More.
  function restoreAll(rec) {
    const back = rec.shed.slice().sort((a, b) => b.at - a.at);
    for (const item of back) {
      if (item.next && item.next.parentNode === item.parent) item.parent.insertBefore(item.el, item.next);
      else item.parent.appendChild(item.el);
    }
    rec.shed = [];
  }

  // A row always holds white space between its controls, so no emptiness
  // selector can hide it.
  function syncRows(rec) {
    for (const row of rec.group.querySelectorAll('.ribbon-row')) row.hidden = row.children.length === 0;
  }

  function shedBox(rec) {
    let box = Array.prototype.find.call(rec.menu.children, (c) => c.classList.contains('more-shed'));
    if (!box) {
      box = document.createElement('div');
      box.className = 'more-shed';
      rec.menu.insertBefore(box, rec.menu.firstChild);
    }
    return box;
  }

  function syncMore(rec) {
    const more = rec.more;
    if (!more) return;
    const empty = rec.shed.length === 0;
    if (!more.hasAttribute('data-permanent')) more.hidden = empty;
    if (empty && more.open) more.open = false;
    const collapsed = rec.queue.length > 0 && rec.shed.length >= rec.queue.length;
    more.classList.toggle('collapsed', collapsed);
    const label = rec.group.querySelector('.ribbon-group-label');
    if (label) label.hidden = collapsed;
    const summary = summaryOf(more);
    if (!summary) return;
    const name = (label && label.textContent.trim()) || 'More';
    let span = summary.querySelector('.more-name');
    if (collapsed) {
      if (!span) {
        span = document.createElement('span');
        span.className = 'more-name';
        summary.appendChild(span);
      }
      span.textContent = name;
      summary.title = name;
    } else {
      if (span) span.remove();
      if (summary.getAttribute('title') === name) summary.removeAttribute('title');
    }
  }

  // Right-aligned under its button where that fits, never nearer than 8 px
  // to the window's left edge, 8 px from the right edge where there is room.
  // An offset by `left`, not a transform, keeps its own scrolling and hit box.
  function place(more, menu) {
    menu.style.left = '';
    menu.style.right = '';
    const anchor = more.getBoundingClientRect();
    const w = menu.getBoundingClientRect().width;
    const edge = Math.min(Math.max(anchor.right - w, MARGIN), Math.max(MARGIN, window.innerWidth - w - MARGIN));
    menu.style.right = 'auto';
    menu.style.left = (edge - anchor.left) + 'px';
  }

  function shedItem(rec, item) {
    shedBox(rec).appendChild(item.el);
    rec.shed.push(item);
    syncMore(rec);
    syncRows(rec);
  }

  // Leaves exactly `list` (a first part of the group's shed controls) shed:
  // everything goes back where it sat, then the list leaves again.
  function shedOnly(rec, list) {
    restoreAll(rec);
    for (const item of list) shedItem(rec, item);
    syncMore(rec);
    syncRows(rec);
  }

  // The rounds test the fit after each move, and a move can gain nothing (a
  // control from a row narrower than its neighbour, a More as wide as what it
  // took), so a pass can end with room for controls it shed. They come back
  // while the panel still fits: last out first, each only while the ones
  // its group shed after it stay out, then each emptied group whole. One
  // sweep is enough, as a control given back only takes room.
  function giveBack(panel, moves) {
    for (let i = moves.length - 1; i >= 0; i--) {
      const { rec, item } = moves[i];
      const out = rec.shed;
      if (out[out.length - 1] !== item) continue;
      shedOnly(rec, out.slice(0, -1));
      if (!fits(panel)) shedOnly(rec, out);
    }
    for (const rec of new Set(moves.map((m) => m.rec))) {
      const out = rec.shed.slice();
      if (!out.length) continue;
      shedOnly(rec, []);
      if (!fits(panel)) shedOnly(rec, out);
    }
  }

  function shedPass(panel, recs) {
    // Rows show before controls are asked for boxes, and the queue exists
    // before the More is synced; otherwise the queue comes back short.
    for (const rec of recs) {
      restoreAll(rec);
      syncRows(rec);
      rec.queue = rec.items.filter((item) => hasBox(item.el));
      syncMore(rec);
    }
    if (fits(panel)) return;
    const cap = recs.reduce((n, rec) => n + rec.queue.length, 0) + 1;
    const moves = [];
    for (const keepFloors of [true, false]) {
      for (let round = 0; round < cap; round++) {
        let moved = false;
        for (const rec of recs) {
          if (!rec.menu) continue;
          const limit = keepFloors ? rec.queue.length - rec.floor : rec.queue.length;
          if (rec.shed.length >= limit) continue;
          const item = rec.queue[rec.shed.length];
          shedItem(rec, item);
          moves.push({ rec, item });
          moved = true;
          if (fits(panel)) { giveBack(panel, moves); return; }
        }
        if (!moved) break;
      }
    }
    // Nothing was enough: a group that its More leaves no narrower (two small
    // buttons behind a longer name) is shown whole again.
    for (const rec of recs) {
      const out = rec.shed.slice();
      if (!out.length) continue;
      const width = panel.scrollWidth;
      shedOnly(rec, []);
      if (fits(panel)) { giveBack(panel, moves); return; }
      if (panel.scrollWidth > width) shedOnly(rec, out);
    }
  }

  function layoutPanel(panel) {
    panel.classList.remove('ribbon-overflowing');
    const recs = Array.from(panel.querySelectorAll('.ribbon-group'), recordOf);
    const open = recs.filter((rec) => rec.more && rec.more.open);
    try {
      shedPass(panel, recs);
    } catch (e) {
      console.error(e);
    } finally {
      // The pass empties and closes each More on its way; a resize must not
      // shut one the user has open.
      for (const rec of open) {
        if (rec.more.hidden) continue;
        rec.more.open = true;
        place(rec.more, rec.menu);
      }
      panel.classList.toggle('ribbon-overflowing', !fits(panel));
    }
  }

  function layout() {
    if (running) return;
    running = true;
    try {
      for (const panel of document.querySelectorAll('.ribbon-panel')) layoutPanel(panel);
    } finally {
      running = false;
    }
  }

  // Moving a control changes the observed box: a request made while a
  // layout runs would call the layout straight back.
  function relayout() {
    if (asked || running) return;
    asked = true;
    requestAnimationFrame(() => {
      asked = false;
      layout();
    });
  }

  const openMores = () => Array.from(document.querySelectorAll('details.group-more')).filter((d) => d.open);

  function closeAll(except) {
    for (const more of openMores()) if (!except || !more.contains(except)) more.open = false;
  }

  function wireMores() {
    // `toggle` does not bubble.
    document.addEventListener('toggle', (e) => {
      const d = e.target;
      if (!d || !d.matches || !d.matches('details.group-more') || !d.open) return;
      for (const other of openMores()) if (other !== d) other.open = false;
    }, true);
    document.addEventListener('click', (e) => closeAll(e.target), true);
    // A click into a frame never reaches the page as a click.
    window.addEventListener('blur', () => {
      setTimeout(() => {
        const active = document.activeElement;
        if (active && active.tagName === 'IFRAME') closeAll(null);
      }, 0);
    });

    // One level per press, innermost first, chosen before anyone handles
    // the key and closed only if nobody took it.
    let target = null;
    document.addEventListener('keydown', (e) => {
      target = null;
      if (e.key !== 'Escape' || e.isComposing) return;
      const list = [];
      for (const more of openMores()) {
        list.push(more);
        for (const inner of more.querySelectorAll('details')) if (inner.open) list.push(inner);
      }
      target = list.find((d) => !list.some((o) => o !== d && d.contains(o))) || null;
    }, true);
    document.addEventListener('keydown', (e) => {
      const d = target;
      target = null;
      if (!d || e.key !== 'Escape' || !d.open || e.defaultPrevented) return;
      d.open = false;
      const summary = summaryOf(d);
      if (summary) summary.focus();
      e.preventDefault();
    });
  }

  function start() {
    const content = document.querySelector('.ribbon-content');
    if (!content) return;
    wireMores();
    layout();
    // The content box, not the window: the ribbon narrows when a side pane opens too.
    if (typeof ResizeObserver === 'function') new ResizeObserver(relayout).observe(content);
    else window.addEventListener('resize', relayout);
    // A tab click serves panels an application fills when their tab first opens.
    document.addEventListener('click', (e) => {
      if (e.target && e.target.closest && e.target.closest('.ribbon-tab')) relayout();
    });
    // Fonts that land after the first paint change every text control's width.
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(relayout, () => {});
  }

  window.RibbonFit = Object.freeze({ relayout, layout });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
