// The title bar in the page. In the "integrated" mode the row that the page
// document marks with data-kz-caption-host (here the ribbon's tab strip)
// becomes the window's caption: its empty parts drag the window, a double
// click there toggles maximised, the window buttons sit at its ends, and a
// thin strip along the top edge resizes. In the "system" mode the desktop's
// caption stays and the module does nothing more. The native side builds the
// window for the mode at start, so a change of mode shows from the next start.
//
// Interface (global ZirnTitlebar):
//   mode()           "system" or "integrated"
//   setTitle(text)   the text of the first .kz-titlebar-title ("" when missing)
//   suppress(hide)   withdraws the caption for a mode that owns the whole window
//   setMode(next)    stores "system" or "integrated" as the setting `titlebar`
//   available()      a promise: whether the integrated caption is this system's default
//
// Starts itself once the caption's row is in the document.
(() => {
  'use strict';

  const shell = window.zirnShell || null;
  const invoke = shell && typeof shell.invoke === 'function' ? shell.invoke : null;
  const root = document.documentElement;

  const WINDOWS_APPEARANCE = Object.freeze({
    platform: 'windows', style: 'system', layout: ':minimize,maximize,close', icons: {}, cornerRadius: 0,
  });
  const NAMES = ['minimize', 'maximize', 'close'];
  const BUTTONS = {
    minimize: { cls: 'kz-caption-min', label: 'Minimise', picture: 'minimise' },
    maximize: { cls: 'kz-caption-max', label: 'Maximise', picture: 'maximise' },
    close: { cls: 'kz-caption-close', label: 'Close', picture: 'close' },
  };
  const GLYPHS = { minimise: '\uE921', maximise: '\uE922', restore: '\uE923', close: '\uE8BB' };
  const PICTURES = {
    minimise: [['path', { d: 'M0 5H10' }]],
    maximise: [['rect', { x: '0.5', y: '0.5', width: '9', height: '9' }]],
    restore: [
      ['rect', { x: '0.5', y: '2.5', width: '7', height: '7' }],
      ['path', { d: 'M2.5 2.5V0.5H9.5V7.5H7.5' }],
    ],
    close: [['path', { d: 'M0 0L10 10M10 0L0 10' }]],
  };
  const PNG_ADDRESS = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;
  const CONTROLS = 'button, a[href], input, select, textarea, label, summary, details, [role=button], '
    + '[role=textbox], [role=tab], [role=checkbox], [role=menuitem], [contenteditable], [data-kz-no-drag], '
    + '.kz-caption-buttons';
  const EDGES = [['kz-resize-n', 'North'], ['kz-resize-nw', 'NorthWest'], ['kz-resize-ne', 'NorthEast']];
  // A move started on the press itself swallows the double click in this engine.
  const DRAG_SLOP = 4;

  const state = {
    mode: 'system',
    appearance: WINDOWS_APPEARANCE,
    installed: false,
    hoverTimer: null,
    suppressed: false,
    live: false,  // the caption is wired and not fallen back
    iconFonts: false,
  };

  async function ask(command, args, fallback) {
    try {
      if (!invoke) throw new Error('the shell\'s command bridge is missing');
      return await invoke(command, args || {});
    } catch (error) {
      console.warn('[titlebar] ' + command + ' failed:', error);
      return fallback;
    }
  }

  const host = () => document.querySelector('[data-kz-caption-host]');
  const currentWindow = () => {
    try { return shell && shell.window ? shell.window.getCurrentWindow() : null; } catch (_) { return null; }
  };
  const onWindows = () => state.appearance.platform === 'windows';
  // Every write to the root restyles the whole window, even of the same value.
  const setRoot = (name, value) => { if (root.getAttribute(name) !== value) root.setAttribute(name, value); };
  const setRootVariable = (name, value) => {
    if (root.style.getPropertyValue(name) !== value) root.style.setProperty(name, value);
  };

  // "start:end" into the buttons of each side, each name once; without a colon
  // everything is at the start, as the desktop reads it.
  function layoutSides(layout) {
    const text = typeof layout === 'string' ? layout : WINDOWS_APPEARANCE.layout;
    const colon = text.indexOf(':');
    const parts = colon < 0 ? [text, ''] : [text.slice(0, colon), text.slice(colon + 1)];
    const seen = new Set();
    return parts.map((part) => part.split(',').filter((name) => {
      if (!NAMES.includes(name) || seen.has(name)) return false;
      seen.add(name);
      return true;
    }));
  }

  // What each button shows: drawing it again restyles the window.
  const drawn = new WeakMap();

  function paint(button, name) {
    const icons = state.appearance.icons || {};
    const picture = Object.prototype.hasOwnProperty.call(icons, name) ? icons[name] : null;
    const was = drawn.get(button);
    if (was && was.name === name && was.picture === picture && was.fonts === state.iconFonts) return;
    drawn.set(button, { name, picture, fonts: state.iconFonts });
    button.replaceChildren();
    if (typeof picture === 'string' && PNG_ADDRESS.test(picture)) {
      const span = document.createElement('span');
      span.className = 'kz-caption-theme-icon';
      span.style.setProperty('--caption-icon', 'url("' + picture + '")');
      button.appendChild(span);
      return;
    }
    if (state.iconFonts) {
      button.textContent = GLYPHS[name];
      return;
    }
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    for (const [k, v] of Object.entries({ viewBox: '0 0 10 10', width: '10', height: '10', fill: 'none',
      stroke: 'currentColor', 'stroke-width': '1', 'aria-hidden': 'true' })) svg.setAttribute(k, v);
    for (const [tag, attrs] of PICTURES[name]) {
      const shape = document.createElementNS(ns, tag);
      for (const [k, v] of Object.entries(attrs)) shape.setAttribute(k, v);
      svg.appendChild(shape);
    }
    button.appendChild(svg);
  }

  function iconFontsPresent() {
    if (!onWindows() || !document.fonts || typeof document.fonts.check !== 'function') return false;
    try {
      return document.fonts.check('10px "Segoe Fluent Icons"') || document.fonts.check('10px "Segoe MDL2 Assets"');
    } catch (_) {
      return false;
    }
  }

  function makeGroup(names) {
    const group = document.createElement('div');
    group.className = 'kz-caption-buttons';
    for (const name of names) {
      const button = document.createElement('button');
      button.type = 'button';
      button.tabIndex = -1;
      button.className = 'kz-caption-btn ' + BUTTONS[name].cls;
      button.setAttribute('aria-label', BUTTONS[name].label);
      paint(button, BUTTONS[name].picture);
      group.appendChild(button);
    }
    return group;
  }

  function build() {
    const row = host();
    if (!row) return;
    setRoot('data-titlebar-mount', 'host');
    if (row.querySelector(':scope > .kz-caption-buttons')) return;
    state.iconFonts = iconFontsPresent();
    // Windows draws its three buttons at the end whatever else is set.
    const [start, end] = onWindows() ? [[], NAMES] : layoutSides(state.appearance.layout);
    if (start.length) {
      const group = makeGroup(start);
      group.classList.add('kz-caption-start');
      row.insertBefore(group, row.firstChild);
    }
    if (end.length) row.appendChild(makeGroup(end));
  }

  const maxButton = () => {
    const row = host();
    return row ? row.querySelector('.kz-caption-max') : null;
  };

  function showMaximised(maximised) {
    const button = maxButton();
    if (button) {
      paint(button, maximised ? 'restore' : 'maximise');
      button.setAttribute('aria-label', maximised ? 'Restore' : 'Maximise');
    }
    setRoot('data-window-maximized', String(maximised));
    const r = window.devicePixelRatio || 1;
    setRootVariable('--kz-caption-inset', maximised ? Math.round(8 * r) / r + 'px' : '0px');
  }

  async function repaint(win, asked) {
    let maximised = false;
    try { maximised = (await (asked || win.isMaximized())) === true; } catch (_) { maximised = false; }
    showMaximised(maximised);
  }

  function report() {
    const row = host();
    const height = row ? row.getBoundingClientRect().height : 0;
    if (height > 0) setRootVariable('--kz-caption-height', height + 'px');
    // Only Windows offers snap layouts on a maximise button.
    if (!onWindows()) return;
    const button = maxButton();
    if (!button) return;
    let rect = { x: 0, y: 0, width: 0, height: 0 };
    if (!state.suppressed && state.mode === 'integrated') {
      const box = button.getBoundingClientRect();
      rect = { x: box.left, y: box.top, width: box.width, height: box.height };
    }
    ask('titlebar_set_max_button', rect, null);
  }

  function stopHover() {
    if (state.hoverTimer !== null) clearInterval(state.hoverTimer);
    state.hoverTimer = null;
    const button = maxButton();
    if (button) button.classList.remove('is-hovered');
  }

  function startHover() {
    if (state.hoverTimer !== null || !maxButton()) return;
    state.hoverTimer = setInterval(async () => {
      const hovered = (await ask('titlebar_max_hovered', {}, false)) === true;
      const button = maxButton();
      if (button && state.hoverTimer !== null) button.classList.toggle('is-hovered', hovered);
    }, 32);
  }

  function wireDragging(row, win) {
    let pending = null;
    const begin = () => {
      pending = null;
      win.startDragging();
    };
    row.addEventListener('mousedown', (e) => {
      if (!state.live || e.button !== 0) return;
      if (e.target instanceof Element && e.target.closest(CONTROLS)) return;
      if (e.detail === 2) {
        pending = null;
        win.toggleMaximize();
        return;
      }
      if (onWindows()) begin();
      else pending = { x: e.screenX, y: e.screenY };
    });
    document.addEventListener('mousemove', (e) => {
      if (!pending) return;
      if (!(e.buttons & 1)) { pending = null; return; }
      if (Math.hypot(e.screenX - pending.x, e.screenY - pending.y) >= DRAG_SLOP) begin();
    }, true);
    document.addEventListener('mouseup', () => { pending = null; }, true);
  }

  // The desktop's frame resizes too, but only outside the page; the strip
  // lets the window's top edge resize where the page covers it.
  function wireEdges(win) {
    for (const [cls, direction] of EDGES) {
      let edge = document.body.querySelector(':scope > .' + cls);
      if (!edge) {
        edge = document.createElement('div');
        edge.className = 'kz-resize-edge ' + cls;
        document.body.appendChild(edge);
      }
      edge.addEventListener('mousedown', (e) => {
        if (e.button !== 0 || !state.live) return;
        e.preventDefault();
        e.stopPropagation();
        const selection = window.getSelection && window.getSelection();
        if (selection) selection.removeAllRanges();
        if (typeof win.startResizeDragging === 'function') win.startResizeDragging(direction);
      });
    }
  }

  async function wire(maximised) {
    const win = currentWindow();
    if (!win) return;
    const row = host();
    state.live = true;
    if (row) wireDragging(row, win);
    wireEdges(win);
    if (row) {
      row.addEventListener('click', (e) => {
        const button = e.target instanceof Element ? e.target.closest('.kz-caption-btn') : null;
        if (!button || !row.contains(button)) return;
        if (button.classList.contains('kz-caption-min')) win.minimize();
        else if (button.classList.contains('kz-caption-max')) win.toggleMaximize();
        else if (button.classList.contains('kz-caption-close')) win.close();
      });
    }
    await repaint(win, maximised);
    win.onResized(() => { repaint(win); report(); });
    win.onFocusChanged((event) => {
      const active = !!(event && event.payload);
      root.setAttribute('data-window-active', String(active));
      if (!active) stopHover();
    });
    if (row && onWindows()) {
      row.addEventListener('mouseenter', startHover);
      row.addEventListener('mouseleave', stopHover);
    }
    window.addEventListener('resize', report);
    report();
  }

  // While the window grows, what the web view has not drawn yet shows the
  // window's background: keep it the page's.
  function keepBackground(win) {
    if (!win || typeof win.setBackgroundColor !== 'function') return;
    let last = null;
    const apply = () => {
      const m = /rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/.exec(getComputedStyle(document.body).backgroundColor);
      if (!m) return;
      const colour = [Number(m[1]), Number(m[2]), Number(m[3]), 255];
      const key = colour.join(',');
      if (key === last) return;
      last = key;
      Promise.resolve().then(() => win.setBackgroundColor(colour)).catch(() => {});
    };
    apply();
    new MutationObserver(apply).observe(root, { attributes: true, attributeFilter: ['class', 'data-theme', 'style'] });
    if (window.matchMedia) {
      const dark = window.matchMedia('(prefers-color-scheme: dark)');
      if (dark.addEventListener) dark.addEventListener('change', apply);
    }
  }

  // The caption as the last start left it, drawn before the window's first
  // paint: the shell's answers come only after it, and each change they made
  // then restyled the whole window while the document named at start opened.
  // The answers still decide; they redraw only what differs.
  const REMEMBERED = 'zirn.titlebar';

  function recall() {
    try {
      const last = JSON.parse(window.localStorage.getItem(REMEMBERED));
      if (last && (last.mode === 'system' || last.mode === 'integrated')
        && last.appearance && typeof last.appearance === 'object') return last;
    } catch (_) { /* drawn when the answers come */ }
    return null;
  }

  function keep() {
    const height = parseFloat(root.style.getPropertyValue('--kz-caption-height')) || 0;
    const record = { mode: state.mode, appearance: state.appearance, maximised: root.getAttribute('data-window-maximized') === 'true', height };
    try { window.localStorage.setItem(REMEMBERED, JSON.stringify(record)); } catch (_) { /* drawn when the answers come */ }
  }

  function unbuild() {
    for (const group of document.querySelectorAll('[data-kz-caption-host] > .kz-caption-buttons')) group.remove();
  }

  // What a remembered integrated caption drew, when the answers say "system".
  function forget() {
    unbuild();
    for (const name of ['data-titlebar-mount', 'data-caption-platform', 'data-caption-style', 'data-window-maximized']) {
      root.removeAttribute(name);
    }
    for (const name of ['--kz-caption-inset', '--kz-caption-height']) root.style.removeProperty(name);
  }

  function show(mode, appearance) {
    setRoot('data-titlebar', mode);
    if (mode !== 'integrated') return;
    if (JSON.stringify(appearance) !== JSON.stringify(state.appearance)) unbuild();
    state.appearance = appearance;
    setRoot('data-caption-platform', String(appearance.platform));
    setRoot('data-caption-style', String(appearance.style));
    build();
  }

  async function start() {
    if (state.installed) return;
    state.installed = true;
    const win = currentWindow();
    // Asked at once and together; one after another, they were three rounds.
    const maximised = win ? Promise.resolve().then(() => win.isMaximized()) : null;
    if (maximised) maximised.catch(() => {});
    const answers = Promise.all([
      ask('get_setting', { key: 'titlebar' }, null),
      ask('titlebar_default', {}, false),
      ask('titlebar_appearance', {}, WINDOWS_APPEARANCE),
    ]);
    const last = recall();
    if (last) {
      show(last.mode, last.appearance);
      if (last.mode === 'integrated') {
        showMaximised(last.maximised === true);
        if (last.height > 0) setRootVariable('--kz-caption-height', last.height + 'px');
      }
    }
    const [stored, byDefault, appearance] = await answers;
    if (stored === 'system' || stored === 'integrated') state.mode = stored;
    else state.mode = byDefault === true ? 'integrated' : 'system';
    const answered = appearance && typeof appearance === 'object' ? appearance : WINDOWS_APPEARANCE;
    if (state.mode !== 'integrated') {
      if (last && last.mode === 'integrated') forget();
      setRoot('data-titlebar', state.mode);
      // Kept for a change of mode (setMode), which shows from the next start.
      state.appearance = answered;
      keep();
      return;
    }
    show(state.mode, answered);

    try {
      await wire(maximised);
      if (!invoke) throw new Error('the shell\'s command bridge is missing');
      await invoke('titlebar_install', {});
    } catch (error) {
      state.mode = 'system';
      state.live = false;
      stopHover();
      root.setAttribute('data-titlebar', 'system');
      unbuild();
      console.warn('Could not install integrated window controls', error);
      report();
      keep();
      return;
    }
    keep();
    window.addEventListener('kz-titlebar-layout', () => window.dispatchEvent(new Event('resize')));
    if (onWindows()) keepBackground(currentWindow());
  }

  window.ZirnTitlebar = Object.freeze({
    mode: () => state.mode,
    setTitle(text) {
      const title = document.querySelector('.kz-titlebar-title');
      if (title) title.textContent = text === undefined || text === null ? '' : String(text);
    },
    suppress(hide) {
      state.suppressed = !!hide;
      root.setAttribute('data-caption-suppressed', String(state.suppressed));
      window.dispatchEvent(new Event('kz-titlebar-layout'));
    },
    setMode(next) {
      if (next !== 'system' && next !== 'integrated') return;
      state.mode = next;
      keep();
      ask('set_setting', { key: 'titlebar', value: next }, null);
    },
    available: async () => (await ask('titlebar_default', {}, false)) === true,
  });

  // The script stands after the caption's row: waiting for the whole document
  // would put the answers after the first paint.
  if (document.readyState === 'loading' && !host()) document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
