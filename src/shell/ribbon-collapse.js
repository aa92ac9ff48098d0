// Folds the ribbon down to its tab strip. Collapsed, a tab click drops its
// panel over the document as an overlay; the panel container leaves the flow
// instead of shrinking, so the document never moves when the overlay opens or
// closes. The application still chooses the active tab; this module only says
// whether its panel is in the flow, over the document or away.
//
// The toggle sits in the panel's corner, not in the tab strip: beside window
// controls drawn as chevrons, a chevron in the strip reads as Minimise.
//
// Interface (global ZirnRibbonCollapse):
//   init({ribbon, tabs, content, storageKey, destination, keep, collapsed,
//          onChange}) -> instance, or null without ribbon, strip or container
//     toggle(), collapse(), expand(), open(), close(), isCollapsed(),
//     isOpen(), handleKey(keydownEvent) -> true when it took the key
//   One instance per ribbon: a second init answers the first.
(() => {
  'use strict';

  const instances = new WeakMap();
  const DESTINATION = '[data-destination], [data-tab="file"]';
  const FOCUSABLE = "button, [href], input, select, textarea, summary, [tabindex]:not([tabindex='-1'])";
  const CONTROL = 'button, [role=button], label, input, a, .ribbon-btn';
  const CHOOSER = 'summary, select, textarea, '
    + 'input:not([type=checkbox]):not([type=radio]):not([type=button]):not([type=submit]), '
    + '[aria-haspopup]:not([aria-haspopup=false]), [data-keep-ribbon]';
  const POPUP = 'details[open], .ribbon-gallery:not(.hidden), [aria-haspopup]:not([aria-haspopup=false])[aria-expanded=true]';
  const GLYPHS = '<svg class="rc-up" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor"'
    + ' stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">'
    + '<path d="M3.5 10.5 8 6l4.5 4.5"/></svg>'
    + '<svg class="rc-pin" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor"'
    + ' stroke-width="1.2" stroke-linejoin="round" aria-hidden="true" focusable="false">'
    + '<path d="M9.8 1.8 14.2 6.2l-1.3.4-2.2 2.2.3 3-.9.9-2.6-2.6-3.7 3.7-.7-.7 3.7-3.7L3.2 6.8l.9-.9 3 .3 2.2-2.2z"/></svg>';

  const find = (value, scope, fallback) => {
    if (!value) return scope.querySelector(fallback);
    return typeof value === 'string' ? scope.querySelector(value) : value;
  };
  const summaryOf = (d) => Array.prototype.find.call(d.children, (c) => c.tagName === 'SUMMARY') || null;
  const innermost = (list) => list.find((d) => !list.some((o) => o !== d && d.contains(o))) || null;

  function readStored(key) {
    if (!key) return null;
    try {
      const value = window.localStorage.getItem(key);
      return value === '1' ? true : value === '0' ? false : null;
    } catch (_) { return null; }
  }

  function store(key, collapsed) {
    if (!key) return;
    try { window.localStorage.setItem(key, collapsed ? '1' : '0'); } catch (_) { /* remembered nowhere */ }
  }

  function init(options) {
    const o = options || {};
    const ribbon = find(o.ribbon, document, '.ribbon');
    if (!ribbon) return null;
    if (instances.has(ribbon)) return instances.get(ribbon);
    const tabs = find(o.tabs, ribbon, '.ribbon-tabs');
    const content = find(o.content, ribbon, '.ribbon-content');
    if (!tabs || !content) return null;
    const destination = o.destination || DESTINATION;
    const keep = o.keep || null;
    const onChange = typeof o.onChange === 'function' ? o.onChange : null;
    const stored = readStored(o.storageKey);
    let collapsed = stored === null ? !!o.collapsed : stored;
    let open = false;
    let returnTo = null;

    if (!content.id) content.id = 'ribbon-content';
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'ribbon-collapse-btn';
    button.setAttribute('aria-controls', content.id);
    button.innerHTML = GLYPHS;
    content.appendChild(button);

    const up = () => collapsed && open;
    const activeTab = () => tabs.querySelector('.ribbon-tab.active');
    const isDestination = (tab) => tab.matches(destination);

    function paint() {
      ribbon.classList.toggle('is-collapsed', collapsed);
      ribbon.classList.toggle('is-open', up());
      button.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
      button.setAttribute('aria-label', collapsed ? 'Expand the ribbon' : 'Collapse the ribbon');
      button.title = (collapsed ? 'Keep the ribbon open' : 'Collapse the ribbon') + ' (Ctrl+F1)';
      // Tab never walks through controls nobody can see.
      const away = collapsed && !open;
      content.setAttribute('aria-hidden', away ? 'true' : 'false');
      content.toggleAttribute('inert', away);
    }

    function changed() {
      paint();
      if (onChange) onChange({ collapsed, open: up() });
      const fit = window.RibbonFit;
      if (fit && typeof fit.relayout === 'function') fit.relayout();
    }

    function focusFirst() {
      const panel = content.querySelector('.ribbon-panel.active');
      if (!panel) return;
      const first = Array.prototype.find.call(panel.querySelectorAll(FOCUSABLE), (el) => !el.disabled
        && el.tabIndex >= 0 && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden');
      if (first) first.focus();
    }

    function openOverlay(fromKeys) {
      if (!collapsed) return;
      if (!open) {
        const a = document.activeElement;
        returnTo = a && a !== document.body && !ribbon.contains(a) ? a : null;
      }
      open = true;
      changed();
      if (fromKeys) focusFirst();
    }

    function closeOverlay(giveBack) {
      if (!up()) return;
      const a = document.activeElement;
      const inside = !!a && ribbon.contains(a) && a !== button;
      for (const d of content.querySelectorAll('details')) if (d.open) d.open = false;
      open = false;
      changed();
      if (inside && giveBack !== false) {
        const back = returnTo && document.contains(returnTo) ? returnTo : activeTab();
        if (back) back.focus();
      }
      returnTo = null;
    }

    function setCollapsed(next) {
      next = !!next;
      if (next === collapsed) return;
      const hadFocus = document.activeElement === button;
      // So focus is not stranded on a control that has just moved.
      if (up()) closeOverlay(true);
      collapsed = next;
      open = false;
      store(o.storageKey, collapsed);
      changed();
      if (hadFocus && collapsed) {
        const tab = activeTab();
        if (tab) tab.focus();
      }
    }

    const toggle = () => setCollapsed(!collapsed);

    function handleKey(e) {
      if (e.key === 'F1' && e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey) {
        e.preventDefault();
        toggle();
        return true;
      }
      if (e.key === 'Escape' && up()) {
        // One level per press, as in the expanded ribbon; the prevented
        // default keeps ribbon fitting from closing a second level.
        const inner = innermost(Array.from(content.querySelectorAll('details')).filter((d) => d.open));
        e.preventDefault();
        if (inner) {
          inner.open = false;
          const summary = summaryOf(inner);
          if (summary) summary.focus();
        } else {
          closeOverlay(true);
        }
        return true;
      }
      return false;
    }

    button.addEventListener('click', toggle);

    // Capture runs before the application's own handler on the tab picks the
    // active tab, so only then can a click on the open tab be told apart.
    let closing = false;
    tabs.addEventListener('click', (e) => {
      const tab = e.target.closest('.ribbon-tab');
      closing = !!tab && up() && tab.classList.contains('active') && !isDestination(tab);
    }, true);
    tabs.addEventListener('click', (e) => {
      const tab = e.target.closest('.ribbon-tab');
      const wasClosing = closing;
      closing = false;
      if (!tab || !collapsed) return;
      if (isDestination(tab)) closeOverlay(false);
      else if (wasClosing) closeOverlay(true);
      else openOverlay(e.detail === 0);
    });
    tabs.addEventListener('dblclick', (e) => {
      const tab = e.target.closest('.ribbon-tab');
      if (tab && !isDestination(tab)) toggle();
    });

    // A command closes the overlay once its own handlers have run; a control
    // that only opens something to choose from leaves it up.
    content.addEventListener('click', (e) => {
      if (!up()) return;
      const control = e.target.closest(CONTROL);
      if (!control || control === button || control.closest(CHOOSER)) return;
      setTimeout(() => {
        if (!up()) return;
        const more = control.closest('details');
        if (more && more.open) more.open = false;
        if (content.querySelector(POPUP)) return;
        closeOverlay(true);
      }, 0);
    }, true);
    content.addEventListener('change', (e) => {
      if (!up() || !e.target.matches('select, input[type=color]')) return;
      setTimeout(() => { if (up()) closeOverlay(true); }, 0);
    }, true);

    document.addEventListener('pointerdown', (e) => {
      if (!up()) return;
      const t = e.target;
      if (ribbon.contains(t) || (keep && t.closest && t.closest(keep))) return;
      closeOverlay(false);
    }, true);
    // A click into a frame never reaches the page as a pointer event.
    window.addEventListener('blur', () => {
      setTimeout(() => {
        const a = document.activeElement;
        if (up() && a && a.tagName === 'IFRAME') closeOverlay(false);
      }, 0);
    });
    document.addEventListener('keydown', handleKey, true);

    paint();
    const instance = Object.freeze({
      toggle,
      collapse: () => setCollapsed(true),
      expand: () => setCollapsed(false),
      open: () => openOverlay(false),
      close: () => closeOverlay(true),
      isCollapsed: () => collapsed,
      isOpen: up,
      handleKey,
    });
    instances.set(ribbon, instance);
    return instance;
  }

  window.ZirnRibbonCollapse = Object.freeze({ init });
})();
