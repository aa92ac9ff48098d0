// The layout for pages narrower than 600 CSS pixels: a top bar, a row of the
// chosen task's tools, a strip of four tasks, a menu of the File page's
// actions and bottom sheets take the place of the ribbon, the status bar, the
// pane strips and the document tabs. Every phone control presses the
// ribbon's own button or calls the operation the ribbon uses, so a command
// does the same in either layout and the ribbon's state stays the one truth.
// The width alone decides, so a desktop window at a large interface size
// shows it too.
//
// Interface (global TomelPhone):
//   init()        builds the parts, applies the layout and follows the page
//   back() -> true when one step of Back was handled, false when nothing is left
//   done()        puts the tool down and closes what is open over the page
//   refresh()     brings the phone controls in line with the desktop ones
//   insets({top, bottom, left, right, ime})  safe areas and keyboard, CSS px
//   task, wide, navWasOpen  (read only)
// A phone host calls back() for the system Back gesture and insets() when
// the safe areas or the keyboard change.
(() => {
  'use strict';

  const WIDE = 600;
  const SVG = '<svg viewBox="0 0 24 24" width="22" height="22" fill="none" stroke="currentColor" stroke-width="2"'
    + ' stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">';
  const BACK_GLYPH = SVG + '<path d="M15 5l-7 7 7 7"/></svg>';
  const MORE_GLYPH = '<svg viewBox="0 0 24 24" width="22" height="22" fill="currentColor" aria-hidden="true">'
    + '<circle cx="12" cy="5" r="1.8"/><circle cx="12" cy="12" r="1.8"/><circle cx="12" cy="19" r="1.8"/></svg>';

  const TASKS = [
    { name: 'read', label: 'Read', icon: 'readingMode', tab: 'home' },
    { name: 'annotate', label: 'Annotate', icon: 'pen', tab: 'annotate' },
    { name: 'forms', label: 'Forms', icon: 'formFields', tab: 'forms' },
    { name: 'view', label: 'View', icon: 'singlePage', tab: 'view' },
  ];

  const nav = (mode) => () => { const n = window.TomelNav; if (n) n.show(mode, true); };
  const TOOLS = {
    read: [
      { label: 'Pages', icon: 'thumbnails', run: nav('thumbnails'), pdfOnly: true, xpsToo: true },
      { label: 'Bookmarks', icon: 'bookmark', bookLabel: 'Contents', bookIcon: 'toc', run: nav('bookmarks') },
      { label: 'Search', icon: 'find', run: nav('search') },
      { label: 'Comments', icon: 'comments', run: nav('comments') },
      { label: 'Signatures', icon: 'signatures', run: nav('signatures'), pdfOnly: true },
    ],
    annotate: [
      { label: 'Highlight', icon: 'highlighter', press: 'ann-highlight' },
      { label: 'Underline', icon: 'underline', press: 'ann-underline' },
      { label: 'Strike', icon: 'strike', press: 'ann-strike' },
      { label: 'Note', icon: 'commentAdd', press: 'ann-note' },
      { label: 'More', icon: 'shapes', run: () => openMoreTools(), pdfOnly: true },
    ],
    forms: [
      { label: 'Previous', icon: 'fieldPrevious', press: 'form-prev' },
      { label: 'Next', icon: 'fieldNext', press: 'form-next' },
      { label: 'Fields', icon: 'formFields', press: 'form-highlight' },
      { label: 'Sign', icon: 'sign', press: 'sign-place' },
      { label: 'Check', icon: 'requiredCheck', press: 'form-check' },
    ],
    view: [
      { label: 'Reading', icon: 'spacing', run: () => openReading(), booksOnly: true },
      { label: 'Fit width', icon: 'fitWidth', press: 'view-fit-width', pdfOnly: true },
      { label: 'Fit page', icon: 'fitPage', press: 'view-fit-page', pdfOnly: true },
      { label: 'Zoom out', icon: 'zoomOut', press: 'view-zoom-out' },
      { label: 'Zoom in', icon: 'zoomIn', press: 'view-zoom-in' },
      { label: 'Actual size', icon: 'actualSize', press: 'view-actual-size' },
    ],
  };

  const MORE_TOOLS = [
    { label: 'Text box', icon: 'textBox', press: 'ann-textbox' },
    { label: 'Pen', icon: 'pen', press: 'ann-pen' },
    { label: 'Eraser', icon: 'eraser', press: 'ann-eraser' },
    { label: 'Line', icon: 'line', press: 'ann-line' },
    { label: 'Arrow', icon: 'arrow', press: 'ann-arrow' },
    { label: 'Rectangle', icon: 'rectangle', press: 'ann-rect' },
    { label: 'Ellipse', icon: 'ellipse', press: 'ann-ellipse' },
    { label: 'Signature', icon: 'sign', press: 'sign-place' },
    { label: 'Select', icon: 'selectAnnotation', press: 'ann-select' },
  ];

  const READING = ['book-spacing', 'book-margin', 'book-page', 'scroll-select'];

  const byId = (id) => document.getElementById(id);
  const root = () => document.documentElement;
  const doc = () => (window.TomelDocuments && window.TomelDocuments.active) || null;
  const kind = () => { const d = doc(); return d ? d.kind : null; };
  const isPhone = () => root().getAttribute('data-layout') === 'phone';
  const pressedEl = (el) => !!el && (el.getAttribute('aria-pressed') === 'true' || el.classList.contains('active'));
  const shown = (el) => !!el && !el.hidden;

  // Clicks the ribbon's button when it is there and enabled; says whether it did.
  function press(id) {
    const el = byId(id);
    if (!el || el.disabled) return false;
    el.click();
    return true;
  }

  function backstage(page) {
    const w = window.TomelWindow;
    if (w && typeof w.showBackstage === 'function') w.showBackstage(true, page);
  }

  function saving(name) {
    const s = window.TomelSaving;
    const d = doc();
    if (s && d && typeof s[name] === 'function') s[name](d);
  }

  const MENU = [
    { label: 'Open', run: () => press('cmd-open') },
    { label: 'Save', run: () => press('cmd-save'), needs: () => kind() === 'pdf' },
    { label: 'Save a copy', run: () => saving('saveCopy'), needs: () => !!doc() },
    { label: 'Export annotations', run: () => saving('exportAnnotations'), needs: () => !!doc(), shows: () => !!doc() && kind() !== 'pdf' },
    { label: 'Share', run: () => backstage('share'), needs: () => !!doc() },
    { label: 'Print', run: () => press('cmd-print'), needs: () => kind() === 'pdf' || kind() === 'xps' },
    { label: 'Properties', run: () => backstage('info'), needs: () => !!doc() },
    { label: 'Settings', run: () => backstage('settings') },
    { label: 'Help', run: () => backstage('help') },
    { label: 'Close', run: () => saving('close'), needs: () => !!doc() },
  ];

  let task = 'read';
  let navWasOpen = false;
  let parts = null;
  let started = false;

  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The icon set's markup is our own; the words go in as text.
  function draw(button, icon, label) {
    const icons = window.Icons && window.Icons.ICONS;
    button.innerHTML = (icons && icons[icon]) || '';
    button.appendChild(el('span', {}, label));
  }

  function toolButton(tool, inSheet) {
    const b = el('button', { type: 'button', class: 'phone-tool', 'aria-label': tool.label });
    if (tool.press) b.setAttribute('data-press', tool.press);
    if (tool.pdfOnly) b.setAttribute('data-pdf-only', '');
    if (tool.xpsToo) b.setAttribute('data-xps-too', '');
    if (tool.booksOnly) b.setAttribute('data-books-only', '');
    b.phoneTool = tool;
    draw(b, tool.icon, tool.label);
    b.addEventListener('click', () => {
      if (tool.run) tool.run();
      else press(tool.press);
      if (inSheet) closeSheet();
      refresh();
    });
    return b;
  }

  function build() {
    const top = el('header', { id: 'phone-top', class: 'phone-top' });
    const back = el('button', { type: 'button', id: 'phone-back', class: 'phone-icon', 'aria-label': 'Back', title: 'Back' });
    back.innerHTML = BACK_GLYPH;
    const title = el('div', { class: 'phone-title' });
    title.append(
      el('img', { class: 'phone-mark', src: 'tomel-mark.png', alt: '' }),
      el('span', { id: 'phone-name', class: 'phone-name' }, 'Tomel'),
      el('span', { id: 'phone-dot', class: 'phone-dot', role: 'img', 'aria-label': 'Unsaved changes', hidden: '' }, '•'));
    const search = el('button', { type: 'button', id: 'phone-search', class: 'phone-icon', 'aria-label': 'Search', title: 'Search' });
    search.innerHTML = (window.Icons && window.Icons.ICONS.find) || '';
    const more = el('button', { type: 'button', id: 'phone-more', class: 'phone-icon', 'aria-label': 'More', title: 'More',
      'aria-haspopup': 'menu', 'aria-expanded': 'false' });
    more.innerHTML = MORE_GLYPH;
    top.append(back, title, search, more);

    const tools = el('div', { id: 'phone-tools', class: 'phone-tools', role: 'toolbar', 'aria-label': 'Tools' });
    const badge = el('button', { type: 'button', id: 'phone-page', class: 'phone-page', 'aria-label': 'Pages', hidden: '' });
    const edit = el('div', { id: 'phone-edit', class: 'phone-edit', role: 'toolbar', 'aria-label': 'Editing', hidden: '' });
    const undo = el('button', { type: 'button', id: 'phone-undo', class: 'phone-edit-btn' }, 'Undo');
    const redo = el('button', { type: 'button', id: 'phone-redo', class: 'phone-edit-btn' }, 'Redo');
    const doneBtn = el('button', { type: 'button', id: 'phone-done', class: 'phone-edit-btn phone-done' }, 'Done');
    edit.append(undo, redo, doneBtn);

    const tasks = el('nav', { id: 'phone-tasks', class: 'phone-tasks', 'aria-label': 'Tasks' });
    for (const t of TASKS) {
      const b = el('button', { type: 'button', class: 'phone-task', 'data-task': t.name, 'aria-pressed': 'false' });
      draw(b, t.icon, t.label);
      b.addEventListener('click', () => setTask(t.name));
      tasks.appendChild(b);
    }

    const menu = el('div', { id: 'phone-menu', class: 'phone-menu', role: 'menu', 'aria-label': 'More', hidden: '' });
    for (const item of MENU) {
      const b = el('button', { type: 'button', class: 'phone-menu-item', role: 'menuitem' }, item.label);
      b.phoneItem = item;
      b.addEventListener('click', () => { closeMenu(); item.run(); });
      menu.appendChild(b);
    }
    const sheet = el('div', { id: 'phone-sheet', class: 'phone-sheet', role: 'dialog', 'aria-label': 'More tools', hidden: '' });
    const scrim = el('div', { id: 'phone-scrim', class: 'phone-scrim', hidden: '' });

    const editor = byId('editor') || document.body;
    editor.insertBefore(tools, editor.firstChild);
    editor.insertBefore(top, tools);
    const status = byId('statusbar');
    const host = status && status.parentNode ? status.parentNode : editor;
    host.insertBefore(edit, status && status.parentNode ? status : null);
    host.insertBefore(tasks, status && status.parentNode ? status : null);
    (byId('doc-area') || editor).appendChild(badge);
    document.body.append(scrim, menu, sheet);

    back.addEventListener('click', () => api.back());
    search.addEventListener('click', () => { if (doc()) nav('search')(); });
    more.addEventListener('click', () => (menu.hidden ? openMenu() : closeMenu()));
    badge.addEventListener('click', nav('thumbnails'));
    scrim.addEventListener('click', () => { closeMenu(); closeSheet(); });
    const undoRedo = (annId, cmdId) => () => {
      if (!press(task === 'annotate' ? annId : cmdId)) press(cmdId);
      refresh();
    };
    undo.addEventListener('click', undoRedo('ann-undo', 'cmd-undo'));
    redo.addEventListener('click', undoRedo('ann-redo', 'cmd-redo'));
    doneBtn.addEventListener('click', () => api.done());

    parts = { top, tools, badge, edit, undo, redo, tasks, menu, sheet, scrim, more, search };
  }

  function setTask(name) {
    task = name;
    const t = TASKS.find((x) => x.name === name);
    // Commands that look at the active tab behave as on the desktop.
    const tab = t && document.querySelector('.ribbon-tab[data-tab="' + t.tab + '"]');
    if (tab) tab.click();
    if (parts) {
      parts.tools.textContent = '';
      for (const tool of TOOLS[name] || []) parts.tools.appendChild(toolButton(tool, false));
    }
    refresh();
  }

  function showScrim() {
    parts.scrim.hidden = parts.menu.hidden && parts.sheet.hidden;
  }

  function openMenu() {
    const { menu, more } = parts;
    for (const b of menu.children) {
      const item = b.phoneItem;
      b.disabled = !!item.needs && !item.needs();
      b.hidden = !!item.shows && !item.shows();
    }
    menu.hidden = false;
    more.setAttribute('aria-expanded', 'true');
    showScrim();
    const first = Array.prototype.find.call(menu.children, (b) => !b.disabled && !b.hidden);
    if (first) first.focus();
  }

  function closeMenu() {
    if (!parts) return;
    parts.menu.hidden = true;
    parts.more.setAttribute('aria-expanded', 'false');
    showScrim();
  }

  function sheetHead(title) {
    const head = el('div', { class: 'phone-sheet-head' });
    const close = el('button', { type: 'button', class: 'pane-close phone-sheet-close', 'aria-label': 'Close', title: 'Close' }, '×');
    close.addEventListener('click', closeSheet);
    head.append(el('span', {}, title), close);
    return head;
  }

  function openSheet(title, body, first) {
    const { sheet } = parts;
    sheet.textContent = '';
    sheet.setAttribute('aria-label', title);
    sheet.append(sheetHead(title), body);
    sheet.hidden = false;
    showScrim();
    refresh();
    const target = sheet.querySelector(first);
    if (target) target.focus();
  }

  function openMoreTools() {
    const grid = el('div', { class: 'phone-sheet-grid' });
    for (const tool of MORE_TOOLS) grid.appendChild(toolButton(tool, true));
    openSheet('More tools', grid, '.phone-tool');
  }

  // Each change goes to the ribbon's own control as a bubbling change, so the
  // setting is applied and kept exactly as on the desktop.
  function openReading() {
    const form = el('div', { class: 'phone-sheet-form' });
    for (const id of READING) {
      const source = byId(id);
      if (!source) continue;
      const row = el('label', { class: 'phone-sheet-row' });
      const select = el('select', { class: 'phone-select' });
      for (const o of source.options) select.appendChild(el('option', { value: o.value }, o.textContent));
      select.value = source.value;
      select.addEventListener('change', () => {
        source.value = select.value;
        source.dispatchEvent(new Event('change', { bubbles: true }));
      });
      row.append(el('span', {}, source.getAttribute('aria-label') || ''), select);
      form.appendChild(row);
    }
    const publisher = byId('book-publisher');
    if (publisher) {
      const row = el('label', { class: 'phone-sheet-row' });
      const box = el('input', { type: 'checkbox' });
      box.checked = publisher.checked;
      box.addEventListener('change', () => {
        publisher.checked = box.checked;
        publisher.dispatchEvent(new Event('change', { bubbles: true }));
      });
      row.append(el('span', {}, "Book's own styles"), box);
      form.appendChild(row);
    }
    openSheet('Reading', form, 'select');
  }

  function closeSheet() {
    if (!parts) return;
    parts.sheet.hidden = true;
    showScrim();
  }

  function refreshTool(b, d) {
    const tool = b.phoneTool;
    const other = !!d && d.kind !== 'pdf';
    b.hidden = (tool.pdfOnly && other && !(tool.xpsToo && d.kind === 'xps')) || (tool.booksOnly && (!d || d.kind === 'pdf'));
    if (tool.bookLabel) {
      const label = other ? tool.bookLabel : tool.label;
      if (b.getAttribute('aria-label') !== label) {
        b.setAttribute('aria-label', label);
        draw(b, other ? tool.bookIcon : tool.icon, label);
      }
    }
    if (tool.press) {
      const target = byId(tool.press);
      b.disabled = !d || !target || target.disabled;
      b.setAttribute('aria-pressed', pressedEl(target) ? 'true' : 'false');
    } else {
      b.disabled = !d;
    }
  }

  function badgeText(d) {
    if (!d) return '';
    const own = typeof d.phonePositionText === 'function' ? d.phonePositionText() : d.phonePositionText;
    if (typeof own === 'string' && own) return own;
    const page = byId('sb-page');
    const m = page && /\bPage\s+(\d+)\s+of\s+(\d+)/.exec(page.textContent);
    return m ? m[1] + ' / ' + m[2] : '';
  }

  function refresh() {
    if (!parts) return;
    const d = doc();
    byId('phone-name').textContent = d ? String(d.name) : 'Tomel';
    const save = byId('sb-save');
    byId('phone-dot').hidden = !(d && save && save.textContent.includes('Unsaved'));
    parts.search.disabled = !d;

    const formsTab = document.querySelector('.ribbon-tab[data-tab="forms"]');
    const noForms = !!formsTab && formsTab.hidden;
    const formsTask = parts.tasks.querySelector('[data-task="forms"]');
    if (formsTask) formsTask.hidden = noForms;
    if (noForms && task === 'forms') {
      setTask('read');
      return;
    }
    for (const b of parts.tasks.children) b.setAttribute('aria-pressed', b.getAttribute('data-task') === task ? 'true' : 'false');
    for (const b of [...parts.tools.children, ...parts.sheet.querySelectorAll('.phone-tool')]) refreshTool(b, d);

    parts.edit.hidden = !(d && (task === 'annotate' || task === 'forms'));
    const usable = (id) => { const b = byId(id); return !!b && !b.disabled; };
    parts.undo.disabled = !usable(task === 'annotate' ? 'ann-undo' : 'cmd-undo');
    parts.redo.disabled = !usable(task === 'annotate' ? 'ann-redo' : 'cmd-redo');
    // Measured only on a phone: on the desktop the strips are not laid out,
    // and asking would lay the whole page out before its first paint.
    if (isPhone()) {
      const below = parts.tasks.getBoundingClientRect().height + (parts.edit.hidden ? 0 : parts.edit.getBoundingClientRect().height);
      root().style.setProperty('--phone-below', Math.round(below) + 'px');
    }

    const text = badgeText(d);
    parts.badge.textContent = text;
    parts.badge.hidden = !text;
  }

  function layout() {
    const phone = window.innerWidth < WIDE;
    const was = isPhone();
    if (phone) root().setAttribute('data-layout', 'phone');
    else root().removeAttribute('data-layout');
    const n = window.TomelNav;
    if (phone && !was) {
      setTask(task);
      // On a phone the navigation pane is a sheet over the page.
      navWasOpen = !!(n && n.open);
      if (n) n.show(null, false);
    } else if (!phone && was) {
      closeMenu();
      closeSheet();
      if (navWasOpen && n) n.show(null, true);
      // A task's tab click drops a collapsed ribbon's panel, unseen while the
      // ribbon is away; it must not greet the desktop over the document.
      const dropped = document.querySelector('.ribbon.is-open');
      const collapse = dropped && window.ZirnRibbonCollapse && window.ZirnRibbonCollapse.init({ ribbon: dropped });
      if (collapse) collapse.close();
    }
    refresh();
  }

  const number = (v) => {
    const n = Number(v);
    return Number.isFinite(n) && n > 0 ? n : 0;
  };

  function insets(v) {
    if (!v) return;
    const style = root().style;
    style.setProperty('--safe-top', number(v.top) + 'px');
    style.setProperty('--safe-bottom', number(v.bottom) + 'px');
    style.setProperty('--safe-left', number(v.left) + 'px');
    style.setProperty('--safe-right', number(v.right) + 'px');
    style.setProperty('--ime-bottom', number(v.ime) + 'px');
    refresh();
    // A field being typed in stays above the keyboard.
    const focused = document.activeElement;
    if (number(v.ime) > 0 && focused && focused.closest
      && focused.closest('.annotationLayer, .backstage, dialog, .doc-panel')) {
      setTimeout(() => focused.scrollIntoView({ block: 'center' }), 50);
    }
  }

  function follow() {
    const shell = window.zirnShell;
    if (shell && typeof shell.invoke === 'function' && /Android/.test(navigator.userAgent)) {
      shell.invoke('phone_insets', {}).then(insets, () => {});
    }
    window.addEventListener('resize', layout);
    const onPhone = () => { if (isPhone()) refresh(); };
    if (typeof MutationObserver === 'function') {
      const texts = new MutationObserver(onPhone);
      for (const id of ['sb-save', 'sb-page']) {
        const t = byId(id);
        if (t) texts.observe(t, { characterData: true, childList: true, subtree: true });
      }
      const content = document.querySelector('.ribbon-content');
      if (content) {
        new MutationObserver(onPhone).observe(content,
          { attributes: true, attributeFilter: ['aria-pressed', 'class', 'disabled'], subtree: true });
      }
    }
    const docs = window.TomelDocuments;
    if (docs && typeof docs.on === 'function') {
      // On the desktop the phone's controls are brought in line when the
      // window becomes a phone's (layout).
      docs.on('loaded', () => {
        if (!isPhone()) return;
        refresh();
        // A page fits the phone's width when it opens.
        setTimeout(() => press('fit-width'), 50);
      });
      docs.on('active', onPhone);
      docs.on('closed', onPhone);
    }
  }

  const api = {
    get task() { return task; },
    wide: WIDE,
    get navWasOpen() { return navWasOpen; },

    init() {
      if (started) return;
      started = true;
      build();
      layout();
      follow();
    },

    // The innermost thing first.
    back() {
      if (!parts) return false;
      if (!parts.menu.hidden) { closeMenu(); return true; }
      if (!parts.sheet.hidden) { closeSheet(); return true; }
      const dialog = document.querySelector('dialog[open]');
      if (dialog) {
        dialog.dispatchEvent(new Event('cancel', { cancelable: true }));
        if (dialog.open) dialog.close();
        return true;
      }
      const pane = [['sign-pane', 'sign-pane-close'], ['sigdetail', 'sigdetail-close'], ['inspector', 'inspector-close'],
        ['nav-pane', 'nav-close']].find(([id]) => shown(byId(id)));
      if (pane && press(pane[1])) return true;
      if (task === 'annotate' && !pressedEl(byId('ann-select'))) {
        const panel = document.querySelector('.ribbon-panel[data-tab="annotate"]');
        const busy = panel && Array.prototype.some.call(panel.querySelectorAll('[aria-pressed="true"], .active'), (e) => e !== panel);
        if (busy) { api.done(); return true; }
      }
      const d = doc();
      const w = window.TomelWindow;
      if (d && w && typeof w.backstageOpen === 'function' && w.backstageOpen()) {
        w.showBackstage(false);
        return true;
      }
      const s = window.TomelSaving;
      if (d && s && typeof s.close === 'function') {
        s.close(d);
        return true;
      }
      return false;
    },

    done() {
      if (shown(byId('sign-pane'))) press('sign-cancel');
      if (shown(byId('inspector'))) press('inspector-close');
      press('ann-select');
      closeSheet();
      refresh();
    },

    refresh,
    insets,
  };

  window.TomelPhone = Object.freeze(api);
})();
