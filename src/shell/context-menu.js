// Every right-click menu of the page, drawn by the page: once installed, the
// engine's own menu (Back, Reload, which act on nothing the user clicked)
// never appears, and a text field the application has nothing for still gets
// Cut, Copy, Paste and Select All. The menu is always drawn in the top page,
// even for a request from a book's frame.
//
// Interface (global ContextMenu):
//   open(items, {x, y, label, returnFocus, touch}) -> the top menu element, or null
//   close(restore)        closes every menu; with restore the focus goes back
//   isOpen()              whether a menu is open
//   install({doc, frame, label, provide(event, target)}) -> uninstall()
//     provide answers items, a promise of items, or nothing
//   item: {label, icon, shortcut ("Mod+C"), disabled (true or a sentence),
//          danger, checked, swatch (CSS colour), action, submenu} or {separator: true}
//   pure helpers: place, step, firstUsable, shortcut, textItems, textState, editableFrom
(() => {
  'use strict';

  const GAP = 4;          // kept from the window's edges
  const OVERLAP = 2;      // a submenu over its parent
  const ANCHOR = 24;      // keyboard anchor, at most this far into the element
  const TEXT_TYPES = ['text', 'search', 'email', 'url', 'tel', 'password', 'number'];

  const platformIsMac = () => /mac/i.test((typeof navigator !== 'undefined' && navigator.platform) || '');

  // ---- pure pieces -------------------------------------------------------

  function shortcut(keys, mac) {
    if (!keys) return '';
    const onMac = mac === undefined ? platformIsMac() : !!mac;
    if (!onMac) return String(keys).replace(/\bMod\b/g, 'Ctrl');
    const MAC = { Mod: '\u2318', Shift: '\u21e7', Alt: '\u2325', Ctrl: '\u2303', Delete: '\u232b' };
    return String(keys).split('+').map((k) => (k in MAC ? MAC[k] : k)).join('');
  }

  function place(x, y, w, h, vw, vh, beside) {
    let left;
    let top;
    if (beside) {
      left = beside.right - OVERLAP;
      if (left + w > vw - GAP) left = beside.left - w + OVERLAP;
      top = beside.top - 4;
    } else {
      left = x;
      top = y;
      if (left + w > vw - GAP) left = x - w;
      if (top + h > vh - GAP) top = y - h;
    }
    left = Math.max(GAP, Math.min(left, vw - w - GAP));
    top = Math.max(GAP, Math.min(top, vh - h - GAP));
    return { left: Math.round(left), top: Math.round(top) };
  }

  const isSeparator = (entry) => !!(entry && entry.separator);
  const isDisabled = (entry) => !!((entry && entry.item ? entry.item : entry) || {}).disabled;

  function step(entries, from, delta) {
    const n = entries.length;
    for (let k = 1; k <= n; k++) {
      const i = (((from + k * delta) % n) + n) % n;
      if (!isSeparator(entries[i])) return i;
    }
    return -1;
  }

  function firstUsable(entries) {
    const usable = entries.findIndex((e) => !isSeparator(e) && !isDisabled(e));
    return usable >= 0 ? usable : entries.findIndex((e) => !isSeparator(e));
  }

  function editableFrom(target) {
    let el = target && target.nodeType === 3 ? target.parentNode : target;
    for (; el && el.nodeType === 1; el = el.parentNode) {
      const tag = el.tagName;
      if (tag === 'TEXTAREA') return el;
      if (tag === 'INPUT') return TEXT_TYPES.includes((el.getAttribute('type') || 'text').toLowerCase()) ? el : null;
      if (el.isContentEditable) {
        let host = el;
        while (host.parentNode && host.parentNode.nodeType === 1 && host.parentNode.isContentEditable) host = host.parentNode;
        return host;
      }
    }
    return null;
  }

  const isFormField = (field) => field.tagName === 'INPUT' || field.tagName === 'TEXTAREA';

  function textState(field, doc) {
    if (isFormField(field)) {
      let selected = false;
      try {
        selected = field.selectionStart !== null && field.selectionStart !== field.selectionEnd;
      } catch (_) { /* a type without a selection */ }
      return {
        writable: !field.disabled && !field.readOnly,
        selected,
        secret: (field.getAttribute('type') || '').toLowerCase() === 'password',
      };
    }
    const sel = (doc || field.ownerDocument).getSelection();
    const selected = !!(sel && !sel.isCollapsed && sel.rangeCount && field.contains(sel.getRangeAt(0).startContainer));
    return { writable: !!field.isContentEditable, selected, secret: false };
  }

  // ---- the text menu ------------------------------------------------------

  let savedSelection = null;

  function putSelectionBack(field, doc) {
    if (isFormField(field) || !savedSelection) return;
    const sel = doc.getSelection();
    if (!sel) return;
    sel.removeAllRanges();
    sel.addRange(savedSelection);
  }

  function selectedText(field, doc) {
    if (isFormField(field)) {
      const s = field.selectionStart;
      const e = field.selectionEnd;
      return s === null || s === undefined ? '' : field.value.slice(s, e);
    }
    const sel = doc.getSelection();
    return sel ? sel.toString() : '';
  }

  function insert(field, doc, text) {
    if (!isFormField(field)) {
      doc.execCommand('insertText', false, text);
      return;
    }
    let s = null;
    let e = null;
    try { s = field.selectionStart; e = field.selectionEnd; } catch (_) { /* no selection for this type */ }
    const value = field.value;
    if (s === null || s === undefined) { s = value.length; e = value.length; }
    field.value = value.slice(0, s) + text + value.slice(e);
    try { field.setSelectionRange(s + text.length, s + text.length); } catch (_) { /* no caret for this type */ }
    const View = (doc.defaultView || window);
    field.dispatchEvent(new View.InputEvent('input', { bubbles: true, inputType: 'insertFromPaste', data: text }));
  }

  function announce(text) {
    let live = document.getElementById('context-menu-live');
    if (!live) {
      live = document.createElement('div');
      live.id = 'context-menu-live';
      live.className = 'kz-visually-hidden';
      live.setAttribute('role', 'status');
      live.setAttribute('aria-live', 'polite');
      document.body.appendChild(live);
    }
    live.textContent = '';
    live.textContent = text;
  }

  function clipboard(doc) {
    const nav = (doc.defaultView || window).navigator;
    return nav && nav.clipboard ? nav.clipboard : null;
  }

  function cutOrCopy(field, doc, cut) {
    field.focus();
    putSelectionBack(field, doc);
    let ran = false;
    try { ran = doc.execCommand(cut ? 'cut' : 'copy'); } catch (_) { ran = false; }
    if (ran) return;
    const text = selectedText(field, doc);
    const board = clipboard(doc);
    if (!board || typeof board.writeText !== 'function') return;
    board.writeText(text).then(() => {
      if (!cut) return;
      field.focus();
      putSelectionBack(field, doc);
      insert(field, doc, '');
    }, () => {});
  }

  function paste(field, doc) {
    field.focus();
    const fallback = () => {
      field.focus();
      putSelectionBack(field, doc);
      let ran = false;
      try { ran = doc.execCommand('paste'); } catch (_) { ran = false; }
      if (!ran) announce('This window cannot read the clipboard. Paste with ' + shortcut('Mod+V') + '.');
    };
    const board = clipboard(doc);
    if (!board || typeof board.readText !== 'function') { fallback(); return; }
    board.readText().then((text) => {
      field.focus();
      putSelectionBack(field, doc);
      insert(field, doc, text);
    }, fallback);
  }

  function selectAll(field, doc) {
    field.focus();
    if (isFormField(field)) { field.select(); return; }
    const range = doc.createRange();
    range.selectNodeContents(field);
    const sel = doc.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }

  function textItems(field, doc) {
    const d = doc || field.ownerDocument;
    const { writable, selected, secret } = textState(field, d);
    const SECRET = 'A password is not copied out of its field.';
    const LOCKED = 'This field cannot be edited.';
    return [
      { label: 'Cut', icon: 'cut', shortcut: 'Mod+X',
        disabled: !writable ? LOCKED : secret ? SECRET : !selected ? 'Select some text to cut it.' : false,
        action: () => cutOrCopy(field, d, true) },
      { label: 'Copy', icon: 'copy', shortcut: 'Mod+C',
        disabled: secret ? SECRET : !selected ? 'Select some text to copy it.' : false,
        action: () => cutOrCopy(field, d, false) },
      { label: 'Paste', icon: 'paste', shortcut: 'Mod+V', disabled: writable ? false : LOCKED,
        action: () => paste(field, d) },
      { separator: true },
      { label: 'Select All', icon: 'selectAll', shortcut: 'Mod+A', disabled: false,
        action: () => selectAll(field, d) },
    ];
  }

  // ---- drawing -------------------------------------------------------------

  const menus = new WeakMap();   // menu element -> {entries, focused, depth, parentEl}
  let state = null;              // {stack, returnFocus, touch, width}

  function iconMarkup(name) {
    const set = window.Icons && window.Icons.ICONS;
    return set && name && set[name] ? set[name] : '';
  }

  function drawItem(item) {
    const el = document.createElement('button');
    el.type = 'button';
    el.tabIndex = -1;
    el.className = 'context-menu-item' + (item.danger ? ' danger' : '');
    if (typeof item.checked === 'boolean') {
      el.setAttribute('role', 'menuitemcheckbox');
      el.setAttribute('aria-checked', String(item.checked));
    } else {
      el.setAttribute('role', 'menuitem');
    }
    if (item.submenu) {
      el.setAttribute('aria-haspopup', 'menu');
      el.setAttribute('aria-expanded', 'false');
    }
    if (item.disabled) {
      el.setAttribute('aria-disabled', 'true');
      if (typeof item.disabled === 'string') {
        el.title = item.disabled;
        el.setAttribute('aria-description', item.disabled);
      }
    }
    const icon = document.createElement('span');
    icon.className = 'context-menu-icon';
    icon.setAttribute('aria-hidden', 'true');
    if (item.swatch) {
      const dot = document.createElement('span');
      dot.className = 'context-menu-swatch';
      dot.style.backgroundColor = item.swatch;
      icon.appendChild(dot);
    } else {
      // Only the icon set's own constants are markup; labels are text.
      icon.innerHTML = item.checked === true ? iconMarkup('check') : iconMarkup(item.icon);
    }
    const label = document.createElement('span');
    label.className = 'context-menu-label';
    label.textContent = item.label === undefined ? '' : String(item.label);
    const right = document.createElement('span');
    right.setAttribute('aria-hidden', 'true');
    if (item.submenu) {
      right.className = 'context-menu-arrow';
      right.textContent = '\u203a';
    } else {
      right.className = 'context-menu-shortcut';
      if (item.shortcut) {
        right.textContent = shortcut(item.shortcut);
        el.setAttribute('aria-keyshortcuts', String(item.shortcut).replace(/\bMod\b/g, platformIsMac() ? 'Meta' : 'Control'));
      } else if (item.swatch && item.checked === true) {
        right.textContent = '\u2713';
      }
    }
    el.append(icon, label, right);
    return el;
  }

  function draw(items, depth, label) {
    const menu = document.createElement('div');
    menu.className = 'context-menu';
    menu.setAttribute('role', 'menu');
    if (label) menu.setAttribute('aria-label', String(label));
    menu.dataset.depth = String(depth);
    const entries = [];
    for (const item of items || []) {
      if (!item) continue;
      if (item.separator) {
        if (!entries.length || isSeparator(entries[entries.length - 1])) continue;
        const el = document.createElement('div');
        el.className = 'context-menu-separator';
        el.setAttribute('role', 'separator');
        entries.push({ separator: true, el });
      } else {
        entries.push({ item, el: drawItem(item) });
      }
    }
    while (entries.length && isSeparator(entries[entries.length - 1])) entries.pop();
    if (!entries.length) return null;
    for (const e of entries) menu.appendChild(e.el);
    menus.set(menu, { entries, focused: -1, depth, parentEl: null });
    return menu;
  }

  function viewport() {
    const root = document.documentElement;
    return { w: root.clientWidth || window.innerWidth, h: root.clientHeight || window.innerHeight };
  }

  function position(menu, x, y, beside) {
    const v = viewport();
    const r = menu.getBoundingClientRect();
    const at = place(x, y, r.width, r.height, v.w, v.h, beside);
    menu.style.left = at.left + 'px';
    menu.style.top = at.top + 'px';
  }

  function focusEntry(menu, index) {
    const data = menus.get(menu);
    if (!data || index < 0 || index >= data.entries.length) return;
    data.focused = index;
    data.entries[index].el.focus({ preventScroll: true });
  }

  function closeFrom(level) {
    if (!state) return;
    while (state.stack.length > level) {
      const menu = state.stack.pop();
      const data = menus.get(menu);
      if (data && data.parentEl) data.parentEl.setAttribute('aria-expanded', 'false');
      menu.remove();
    }
  }

  function openSubmenu(menu, index, focusInside) {
    const data = menus.get(menu);
    const entry = data.entries[index];
    if (!state || !entry || !entry.item || !entry.item.submenu) return;
    const level = data.depth + 1;
    const existing = state.stack[level];
    if (existing && menus.get(existing).parentEl === entry.el) {
      if (focusInside) focusEntry(existing, firstUsable(menus.get(existing).entries));
      return;
    }
    closeFrom(level);
    const sub = draw(entry.item.submenu, level, entry.item.label);
    if (!sub) return;
    menus.get(sub).parentEl = entry.el;
    document.body.appendChild(sub);
    wire(sub);
    position(sub, 0, 0, entry.el.getBoundingClientRect());
    entry.el.setAttribute('aria-expanded', 'true');
    state.stack.push(sub);
    if (focusInside) focusEntry(sub, firstUsable(menus.get(sub).entries));
  }

  function choose(menu, index) {
    const entry = menus.get(menu).entries[index];
    if (!entry || !entry.item || entry.item.disabled) return;
    if (entry.item.submenu) { openSubmenu(menu, index, true); return; }
    close(true);
    if (typeof entry.item.action === 'function') entry.item.action();
  }

  function backToParent(menu) {
    const data = menus.get(menu);
    const parent = state.stack[data.depth - 1];
    const parentEl = data.parentEl;
    closeFrom(data.depth);
    if (parent && parentEl) focusEntry(parent, menus.get(parent).entries.findIndex((e) => e.el === parentEl));
  }

  function onMenuKey(event) {
    const menu = event.currentTarget;
    const data = menus.get(menu);
    if (!state || !data) return;
    const { entries, focused, depth } = data;
    const key = event.key;
    const entry = entries[focused];
    let handled = true;
    if (key === 'ArrowDown') focusEntry(menu, step(entries, focused, 1));
    else if (key === 'ArrowUp') focusEntry(menu, step(entries, focused < 0 ? entries.length : focused, -1));
    else if (key === 'Home') focusEntry(menu, step(entries, -1, 1));
    else if (key === 'End') focusEntry(menu, step(entries, entries.length, -1));
    else if (key === 'Enter' || key === ' ') { if (focused >= 0) choose(menu, focused); }
    else if (key === 'ArrowRight') {
      if (entry && entry.item && entry.item.submenu && !entry.item.disabled) openSubmenu(menu, focused, true);
    } else if (key === 'ArrowLeft') { if (depth > 0) backToParent(menu); }
    else if (key === 'Escape') { if (depth > 0) backToParent(menu); else close(true); }
    else if (key === 'Tab' || event.keyCode === 9) close(true);
    else if (key && key.length === 1 && /\S/.test(key) && !event.ctrlKey && !event.metaKey && !event.altKey) {
      const ch = key.toLowerCase();
      for (let k = 1; k <= entries.length; k++) {
        const i = (focused + k + entries.length) % entries.length;
        const e = entries[i];
        if (e.item && String(e.item.label || '').toLowerCase().startsWith(ch)) { focusEntry(menu, i); break; }
      }
    } else handled = false;
    if (handled) {
      event.preventDefault();
      event.stopPropagation();
    }
  }

  function wire(menu) {
    const data = menus.get(menu);
    menu.addEventListener('keydown', onMenuKey);
    menu.addEventListener('focusin', (event) => {
      const at = data.entries.findIndex((e) => e.el === event.target);
      if (at >= 0) data.focused = at;
    });
    data.entries.forEach((entry, index) => {
      if (!entry.item) return;
      entry.el.addEventListener('pointerenter', () => {
        if (!state) return;
        focusEntry(menu, index);
        if (entry.item.submenu && !entry.item.disabled) openSubmenu(menu, index, false);
        else closeFrom(data.depth + 1);
      });
      entry.el.addEventListener('click', (event) => {
        event.preventDefault();
        choose(menu, index);
      });
    });
  }

  // ---- open and close ---------------------------------------------------------

  const inMenus = (node) => !!(state && state.stack.some((m) => m.contains(node)));

  function onPointerDown(event) {
    if (!inMenus(event.target)) close(false);
  }

  function onScroll(event) {
    if (state.touch || inMenus(event.target)) return;
    close(false);
  }

  function onResize() {
    if (state.touch && viewport().w === state.width) return;
    close(false);
  }

  function onBlur() {
    if (!state.touch) close(false);
  }

  function listen(on) {
    const method = on ? 'addEventListener' : 'removeEventListener';
    document[method]('pointerdown', onPointerDown, true);
    document[method]('scroll', onScroll, true);
    window[method]('resize', onResize);
    window[method]('blur', onBlur);
  }

  function open(items, options) {
    const o = options || {};
    close(false);
    const menu = draw(items, 0, o.label);
    if (!menu) return null;
    document.body.appendChild(menu);
    state = {
      stack: [menu],
      returnFocus: o.returnFocus !== undefined ? o.returnFocus : document.activeElement,
      touch: !!o.touch,
      width: viewport().w,
    };
    wire(menu);
    position(menu, o.x || 0, o.y || 0, null);
    focusEntry(menu, firstUsable(menus.get(menu).entries));
    listen(true);
    return menu;
  }

  function close(restore) {
    if (!state) return;
    const back = state.returnFocus;
    closeFrom(0);
    state = null;
    listen(false);
    // Not scrolling: the chosen action may just have moved the page.
    if (restore && back && back.isConnected && typeof back.focus === 'function') back.focus({ preventScroll: true });
  }

  const isOpen = () => !!state;

  // ---- installing --------------------------------------------------------------

  function install(options) {
    const o = options || {};
    const doc = o.doc || document;
    const frame = o.frame || null;
    let requests = 0;

    function toWindow(point) {
      if (!frame) return point;
      const r = frame.getBoundingClientRect();
      const view = doc.defaultView;
      const iw = view ? view.innerWidth : 0;
      const ih = view ? view.innerHeight : 0;
      const sx = iw ? r.width / iw : 1;
      const sy = ih ? r.height / ih : 1;
      return { x: r.left + point.x * sx, y: r.top + point.y * sy };
    }

    function offer(event, target, point) {
      const id = ++requests;
      const field = editableFrom(target);
      const sel = doc.getSelection();
      const range = sel && sel.rangeCount ? sel.getRangeAt(0).cloneRange() : null;
      const focus = doc.activeElement;
      const touch = event.pointerType === 'touch';
      const at = toWindow(point);
      const show = (items) => {
        if (id !== requests) return;
        let list = Array.isArray(items) && items.length ? items : null;
        if (!list && field) list = textItems(field, doc);
        if (!list) return;
        savedSelection = range;
        open(list, { x: at.x, y: at.y, label: o.label, returnFocus: focus, touch });
      };
      let answer = null;
      try {
        answer = typeof o.provide === 'function' ? o.provide(event, target) : null;
      } catch (error) {
        console.error('A context menu provider failed:', error);
      }
      if (answer && typeof answer.then === 'function') answer.then(show, () => show(null));
      else show(answer);
    }

    function onContextMenu(event) {
      if (event.defaultPrevented) return;
      event.preventDefault();
      offer(event, event.target, { x: event.clientX, y: event.clientY });
    }

    function onKey(event) {
      const f10 = event.key === 'F10' && event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey;
      if (!f10 && event.key !== 'ContextMenu') return;
      event.preventDefault();
      const el = doc.activeElement || doc.body;
      const r = el.getBoundingClientRect();
      offer(event, el, { x: r.left + Math.min(ANCHOR, r.width / 2), y: r.top + Math.min(r.height, ANCHOR) });
    }

    doc.addEventListener('contextmenu', onContextMenu);
    doc.addEventListener('keydown', onKey);
    return () => {
      doc.removeEventListener('contextmenu', onContextMenu);
      doc.removeEventListener('keydown', onKey);
    };
  }

  window.ContextMenu = Object.freeze({
    open, close, isOpen, install,
    place, step, firstUsable, shortcut, textItems, textState, editableFrom,
  });
})();
