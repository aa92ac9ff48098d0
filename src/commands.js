// What the ribbon, the status bar and the keyboard do to the active document.
// Every action has exactly one implementation, named by the data-cmd of each
// control that offers it, so the same action in Home, View, the status bar,
// the File page and a shortcut cannot behave differently. The module also
// keeps the controls in step with the active document: what is enabled and
// with what tooltip, the page and zoom read-outs, what the PDF allows, the
// window title; and it owns the View tab's layout, panel and theme controls.
// View changes never mark a document modified.
//
// Interface (global TomelCommands):
//   init({docs, nav, invoke})   once, from the page wiring
//   run(name)                   a data-cmd by name; without a document only
//                               open, full-screen, reading-mode, settings, help
//   copy(), setTool(tool), readingMode(on), fullScreen(), applyTheme(choice)
//   drawDocument(), drawPage(), drawZoom(), drawHistory(), drawPermissions(), drawSelection()
//   applyRememberedView(doc)    a newly opened document's starting view
//   keysFrom(frameDocument)     sends the keys pressed in a document's frame on to the page
//   copyAllowed                 whether the active document allows copying
(() => {
  'use strict';

  const state = { docs: null, nav: null, invoke: null, copyAllowed: true, theme: 'light' };
  const $ = (id) => document.getElementById(id);
  const all = (selector) => Array.from(document.querySelectorAll(selector));
  const has = (obj, name) => !!obj && typeof obj[name] === 'function';
  const active = () => (state.docs && state.docs.active) || null;
  const isBook = (doc) => !!doc && doc.kind !== 'pdf';
  const tomelWindow = () => window.TomelWindow || null;
  // A document may offer these as values or as methods.
  const selectedOf = (doc) => String((typeof doc.selectedText === 'function' ? doc.selectedText() : doc.selectedText) || '');
  const permissionsOf = (doc) => (typeof doc.permissions === 'function' ? doc.permissions() : doc.permissions);

  const PRESETS = [['page-fit', 'Fit page'], ['page-width', 'Fit width'], ['page-actual', 'Actual size']];
  const PERCENTS = [50, 75, 100, 125, 150, 200, 300, 400];
  const VIEW_KEY = 'tomel.view';

  function shellWindow() {
    const shell = window.zirnShell;
    if (!shell || !shell.window || typeof shell.window.getCurrentWindow !== 'function') return null;
    try { return shell.window.getCurrentWindow(); } catch (_) { return null; }
  }

  function setTitle(el, title) {
    if (!el) return;
    if (title) el.setAttribute('title', title);
    else el.removeAttribute('title');
  }

  // ---- the commands --------------------------------------------------------

  function backstage(page) {
    const w = tomelWindow();
    if (w && has(w, 'showBackstage')) w.showBackstage(true, page);
  }

  function saving(name, doc) {
    const s = window.TomelSaving;
    return has(s, name) ? s[name](doc) : undefined;
  }

  const COMMANDS = {
    open: { any: true, run: () => (has(window.TomelStart, 'pick') ? window.TomelStart.pick() : undefined) },
    close: { run: (d) => saving('close', d) },
    save: { run: (d) => saving('save', d) },
    'save-copy': { run: (d) => saving('saveCopy', d) },
    'page-previous': { run: (d) => d.previousPage() },
    'page-next': { run: (d) => d.nextPage() },
    'page-first': { run: (d) => d.goToPage(1, { jump: true }) },
    'page-last': { run: (d) => d.goToPage(d.pageCount, { jump: true }) },
    'location-back': { run: (d) => d.back() },
    'location-forward': { run: (d) => d.forward() },
    'zoom-in': { run: (d) => d.setZoom(window.Tomel.zoomStep(Number(d.scale) || 1, 1)) },
    'zoom-out': { run: (d) => d.setZoom(window.Tomel.zoomStep(Number(d.scale) || 1, -1)) },
    'fit-page': { run: (d) => d.setZoom('page-fit') },
    'fit-width': { run: (d) => d.setZoom('page-width') },
    'actual-size': { run: (d) => d.setZoom('page-actual') },
    // The page wiring redraws the thumbnails on the document's rotation event.
    'rotate-left': { run: (d) => d.rotate(-90) },
    'rotate-right': { run: (d) => d.rotate(90) },
    find: { run: () => (has(state.nav, 'find') ? state.nav.find() : undefined) },
    copy: { run: () => copy() },
    'reading-mode': { any: true, run: () => readingMode(!document.body.classList.contains('reading-mode')) },
    'full-screen': { any: true, run: () => fullScreen() },
    print: { run: () => backstage('print') },
    properties: { run: () => (has(window.TomelProperties, 'show') ? window.TomelProperties.show() : undefined) },
    settings: { any: true, run: () => backstage('settings') },
    help: { any: true, run: () => backstage('help') },
  };

  function run(name) {
    if (!Object.prototype.hasOwnProperty.call(COMMANDS, name)) return undefined;
    const command = COMMANDS[name];
    const doc = active();
    if (!doc && !command.any) return undefined;
    return command.run(doc);
  }

  function copy() {
    const doc = active();
    if (!doc || !state.copyAllowed) return undefined;
    const text = selectedOf(doc);
    if (!text) return undefined;
    const engineCopy = () => { try { document.execCommand('copy'); } catch (_) { /* nothing more to try */ } };
    const board = navigator.clipboard;
    if (!board || typeof board.writeText !== 'function') { engineCopy(); return undefined; }
    return board.writeText(text).catch(engineCopy);
  }

  function setTool(tool) {
    const doc = active();
    if (!doc) return;
    const layer = doc.annotations;
    if (layer && has(layer, 'setTool')) layer.setTool(tool);
    else if (has(doc, 'setTool')) doc.setTool(tool);
  }

  function readingMode(on) {
    const body = document.body;
    body.classList.toggle('reading-mode', !!on);
    const button = $('reading-mode');
    if (button) button.setAttribute('aria-pressed', String(!!on));
    if (on) {
      const exit = $('exit-reading');
      if (exit) exit.focus();
    } else {
      const doc = active();
      if (doc && doc.scroller) doc.scroller.focus({ preventScroll: true });
    }
  }

  function fullScreen() {
    const button = $('full-screen');
    const pressed = (on) => { if (button) button.setAttribute('aria-pressed', String(!!on)); };
    const w = shellWindow();
    if (w && has(w, 'isFullscreen') && has(w, 'setFullscreen')) {
      return Promise.resolve()
        .then(() => w.isFullscreen())
        .then((on) => Promise.resolve(w.setFullscreen(!on)).then(() => pressed(!on)))
        .catch(() => {});
    }
    const root = document.documentElement;
    const change = document.fullscreenElement
      ? () => document.exitFullscreen()
      : () => root.requestFullscreen();
    return Promise.resolve()
      .then(change)
      .then(() => pressed(!!document.fullscreenElement))
      .catch(() => {});
  }

  const darkScheme = () => (typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null);

  function applyTheme(choice) {
    const theme = choice === 'dark' || choice === 'system' ? choice : 'light';
    state.theme = theme;
    const scheme = darkScheme();
    const dark = theme === 'dark' || (theme === 'system' && !!scheme && scheme.matches);
    if (dark) document.documentElement.setAttribute('data-theme', 'dark');
    else document.documentElement.removeAttribute('data-theme');
    const list = $('theme-select');
    if (list) list.value = theme;
  }

  // ---- read-outs -------------------------------------------------------------

  function drawZoom() {
    const doc = active();
    if (!doc) return;
    const scale = Number(doc.scale) || 1;
    const percent = Math.round(scale * 100);
    for (const list of all('.zoom-select')) {
      const custom = list.querySelector('option[value="custom"]');
      const preset = doc.zoomPreset && doc.zoomPreset !== 'auto'
        ? list.querySelector('option[value="' + doc.zoomPreset + '"]') : null;
      if (preset) {
        list.value = doc.zoomPreset;
      } else if (PERCENTS.includes(percent) && Math.abs(scale * 100 - percent) <= 0.01) {
        list.value = String(percent / 100);
      } else if (custom) {
        custom.textContent = percent + '%';
        list.value = 'custom';
      }
    }
    const label = $('zoom-label');
    if (label) label.textContent = percent + '%';
    const slider = $('sb-zoom');
    if (slider) {
      const { ZOOM_MIN, ZOOM_MAX } = window.Tomel;
      slider.value = String(Math.round((100 * Math.log(scale / ZOOM_MIN)) / Math.log(ZOOM_MAX / ZOOM_MIN)));
      slider.setAttribute('aria-valuetext', percent + '%');
    }
  }

  function drawPage() {
    const doc = active();
    if (!doc) return;
    const box = $('page-input');
    if (box && document.activeElement !== box) box.value = String(doc.page);
    const total = $('page-total');
    if (total) total.textContent = '/ ' + doc.pageCount;
    const position = $('sb-page');
    if (position) {
      const label = has(doc, 'label') ? doc.label(doc.page) : null;
      // The viewers offer it as a method; a plain value is taken as it is.
      const own = typeof doc.positionText === 'function' ? doc.positionText() : doc.positionText;
      position.textContent = typeof own === 'string' && own
        ? own
        : 'Page ' + window.Tomel.pagePosition(doc.page, doc.pageCount, label);
    }
    const atStart = doc.page <= 1;
    const atEnd = doc.page >= doc.pageCount;
    for (const [id, off] of [['nav-prev', atStart], ['nav-first', atStart], ['nav-next', atEnd], ['nav-last', atEnd]]) {
      const b = $(id);
      if (b) b.disabled = off;
    }
    if (has(state.nav, 'markPage')) state.nav.markPage(doc.page);
  }

  function historyCan(history, own, book) {
    if (!history) return false;
    const value = own in history ? history[own] : history[book];
    return !!(typeof value === 'function' ? value.call(history) : value);
  }

  function drawHistory() {
    const doc = active();
    const history = doc && doc.history;
    const back = $('nav-back');
    const forward = $('nav-forward');
    if (back) back.disabled = !historyCan(history, 'canBack', 'canGoBack');
    if (forward) forward.disabled = !historyCan(history, 'canForward', 'canGoForward');
  }

  function drawSelection() {
    const button = $('cmd-copy');
    if (!button) return;
    const doc = active();
    let title = 'Copy selected text (Ctrl+C)';
    if (!doc) title = 'Open a document first';
    else if (!state.copyAllowed) title = 'This PDF does not allow copying its text';
    else if (!selectedOf(doc)) title = 'Select some text to copy it';
    button.disabled = !doc || !state.copyAllowed || !selectedOf(doc);
    button.title = title;
  }

  function permissionText(doc, allows) {
    if (doc.certified) {
      return ['Certified: read-only', 'This PDF was certified by its author with no changes allowed. Open the Signatures pane to see who certified it.'];
    }
    if (doc.signed) {
      const n = Number(doc.opened && doc.opened.signatures) || 1;
      return ['Signed', 'This PDF has ' + (n === 1 ? 'a signature' : n + ' signatures')
        + '. Open the Signatures pane to see who signed it and whether it changed since.'];
    }
    const refused = [['copy', 'copying'], ['print', 'printing'], ['annotate', 'annotating']]
      .filter(([key]) => !allows(key)).map(([, word]) => word);
    if (refused.length) return ['Restricted', 'This PDF does not allow ' + refused.join(', ') + '.'];
    const readOnly = doc.opened && doc.opened.read_only;
    if (readOnly) return ['Read-only file', readOnly + ' Changes must be saved to a copy.'];
    return ['Editing allowed', 'This PDF allows copying, printing and annotating.'];
  }

  async function drawPermissions() {
    const doc = active();
    if (!doc) { drawSelection(); return; }
    let permissions = {};
    try { permissions = (await permissionsOf(doc)) || {}; } catch (_) { permissions = {}; }
    if (active() !== doc) return;
    const allows = (key) => permissions[key] !== false;
    state.copyAllowed = allows('copy');
    const print = $('cmd-print');
    if (print) {
      print.disabled = !allows('print');
      if (doc.kind === 'pdf' || allows('print')) {
        print.title = allows('print') ? 'Print (Ctrl+P)' : 'This PDF does not allow printing';
      }
    }
    const button = $('sb-permission');
    if (button && doc.kind === 'pdf') {
      const [text, tooltip] = permissionText(doc, allows);
      button.textContent = text;
      button.title = tooltip;
      if (doc.signed && !doc.certified && has(window.TomelSignaturesPane, 'drawStatus')) window.TomelSignaturesPane.drawStatus();
    }
    drawSelection();
  }

  function drawDocument() {
    const doc = active();
    const book = isBook(doc);

    for (const el of all('[data-ready-title]')) {
      if (el.hasAttribute('data-later')) continue;
      setTitle(el, el.getAttribute('data-ready-title'));
      el.removeAttribute('data-ready-title');
    }
    for (const el of all('[data-needs="document"]')) el.disabled = !doc || el.hasAttribute('data-later');
    for (const el of all('[data-with="document"]')) el.hidden = !doc;
    const permission = $('sb-permission');
    if (permission) permission.hidden = !(doc && doc.kind === 'pdf');

    for (const el of all('[data-book-only]')) el.hidden = !book;
    if (book && doc.reading) {
      const r = doc.reading;
      const set = (id, value) => { const el = $(id); if (el && value !== undefined) el.value = String(value); };
      set('book-spacing', r.lineHeight);
      set('book-margin', r.margin);
      set('book-page', r.page);
      const own = $('book-publisher');
      if (own) own.checked = !!r.publisherStyles;
    }

    for (const el of all('[data-pdf-only]')) {
      if (el.classList.contains('ribbon-tab')) {
        el.hidden = book;
        const w = tomelWindow();
        if (book && el.classList.contains('active') && w && has(w, 'highlightTab')) w.highlightTab('home');
        continue;
      }
      if (book && !(doc.kind === 'xps' && el.hasAttribute('data-xps-too'))) {
        if (!('pdfTitle' in el.dataset)) el.dataset.pdfTitle = el.getAttribute('title') || '';
        el.disabled = true;
        el.title = el.getAttribute('data-pdf-only');
      } else if ('pdfTitle' in el.dataset) {
        setTitle(el, el.dataset.pdfTitle);
        delete el.dataset.pdfTitle;
        if (!el.hasAttribute('data-needs')) el.disabled = false;
      }
    }

    // A document with unsaved changes keeps its dot however the title is redrawn.
    const title = doc ? (doc.modified ? '\u2022 ' : '') + doc.name + ' \u00b7 Tomel' : 'Tomel';
    document.title = title;
    const caption = document.querySelector('.kz-titlebar-title');
    if (caption) caption.textContent = title;
    const w = shellWindow();
    if (w && has(w, 'setTitle')) Promise.resolve().then(() => w.setTitle(title)).catch(() => {});

    if (!doc) {
      const position = $('sb-page');
      if (position) position.textContent = 'No document open';
      const box = $('page-input');
      if (box) box.value = '';
      const total = $('page-total');
      if (total) total.textContent = '/ 0';
      if (document.body.classList.contains('reading-mode')) readingMode(false);
      drawSelection();
      return;
    }

    const layout = doc.layout || {};
    const spread = layout.spread || 'none';
    const value = (id, v) => { const el = $(id); if (el && v !== undefined) el.value = v; };
    value('layout-select', spread === 'none' ? 'single' : 'spread');
    const cover = $('cover-check');
    if (cover) {
      cover.checked = spread === 'even';
      cover.disabled = book || spread === 'none';
    }
    value('scroll-select', layout.scroll);
    value('direction-select', layout.direction);
    value('page-look-select', doc.scroller && doc.scroller.classList.contains('dim') ? 'dim' : 'original');

    drawPage();
    drawZoom();
    drawHistory();
    drawPermissions();
    const save = $('sb-save');
    if (save) {
      save.textContent = doc.modified ? 'Unsaved' : 'Saved';
      save.classList.remove('saving', 'unsaved', 'saved');
      save.classList.add(doc.modified ? 'unsaved' : 'saved');
    }
  }

  // ---- view preferences ----------------------------------------------------------

  function readView() {
    try {
      const v = JSON.parse(window.localStorage.getItem(VIEW_KEY));
      return v && typeof v === 'object' ? { dim: !!v.dim } : { dim: false };
    } catch (_) {
      return { dim: false };
    }
  }

  function writeView(doc) {
    const dim = doc && doc.scroller ? doc.scroller.classList.contains('dim') : ($('page-look-select') || {}).value === 'dim';
    try { window.localStorage.setItem(VIEW_KEY, JSON.stringify({ dim: !!dim })); } catch (_) { /* holds until reload */ }
  }

  function settingsPart(name) {
    const s = window.TomelSettings;
    if (!s) return undefined;
    const part = s[name];
    return typeof part === 'function' ? part.call(s) : part;
  }

  function setBook(values) {
    if (has(window.TomelSettings, 'setBook')) window.TomelSettings.setBook(values);
  }

  function applyRememberedView(doc) {
    if (!doc) return;
    if (doc.kind !== 'pdf') {
      const values = settingsPart('values');
      const flow = values && values.book && values.book.flow;
      if (has(doc, 'setLayout')) doc.setLayout({ scroll: flow === 'scrolled' ? 'continuous' : 'paged' });
      if (doc === active()) drawDocument();
      return;
    }
    const r = Object.assign({ zoom: 'auto', layout: 'single', cover: false, scroll: 'continuous', direction: 'ltr' },
      settingsPart('reading') || {});
    const spread = r.layout === 'spread' ? (r.cover ? 'even' : 'odd') : 'none';
    doc.setLayout({ spread, scroll: r.scroll, direction: r.direction });
    const zoom = String(r.zoom);
    if (zoom !== 'auto') doc.setZoom(/^[0-9.]+$/.test(zoom) ? Number(zoom) : zoom);
    doc.setDim(readView().dim);
    const s = window.TomelSettings;
    const page = has(s, 'position') ? s.position(doc) : null;
    if (page) doc.goToPage(page, { jump: true });
    // The document was drawn when it became active, before this view applied.
    if (doc === active()) drawDocument();
  }

  // ---- wiring --------------------------------------------------------------------

  function fillZoomLists() {
    for (const list of all('.zoom-select')) {
      list.textContent = '';
      const add = (value, label) => {
        const option = document.createElement('option');
        option.value = value;
        option.textContent = label;
        list.appendChild(option);
        return option;
      };
      for (const [value, label] of PRESETS) add(value, label);
      for (const p of PERCENTS) add(String(p / 100), p + '%');
      add('custom', '').hidden = true;
      list.addEventListener('change', () => {
        const doc = active();
        const v = list.value;
        if (!doc || v === 'custom') return;
        doc.setZoom(/^[0-9.]+$/.test(v) ? Number(v) : v);
      });
    }
    const slider = $('sb-zoom');
    if (slider) {
      slider.addEventListener('input', () => {
        const doc = active();
        if (!doc) return;
        const { ZOOM_MIN, ZOOM_MAX } = window.Tomel;
        const scale = ZOOM_MIN * Math.pow(ZOOM_MAX / ZOOM_MIN, Number(slider.value) / 100);
        doc.setZoom(Math.round(scale * 100) / 100);
      });
    }
  }

  function wirePageBox() {
    const box = $('page-input');
    const error = $('page-error');
    if (!box) return;
    const say = (text) => {
      if (!error) return;
      error.textContent = text || '';
      error.hidden = !text;
    };
    box.addEventListener('focus', () => box.select());
    // A click that enters the box would put the caret back on its mouseup.
    let entering = false;
    box.addEventListener('mousedown', () => { entering = document.activeElement !== box; });
    box.addEventListener('mouseup', (event) => {
      if (!entering) return;
      entering = false;
      event.preventDefault();
      box.select();
    });
    box.addEventListener('keydown', (event) => {
      const doc = active();
      if (event.key === 'Enter') {
        event.preventDefault();
        if (!doc) return;
        const answer = window.Tomel.parsePageInput(box.value, doc.pageCount, doc.labels || null);
        if (answer.error) { say(answer.error); return; }
        say('');
        doc.goToPage(answer.page, { jump: true });
        if (doc.scroller) doc.scroller.focus({ preventScroll: true });
      } else if (event.key === 'Escape') {
        say('');
        box.value = doc ? String(doc.page) : '';
        box.blur();
      }
    });
    box.addEventListener('blur', () => {
      say('');
      const doc = active();
      if (doc) box.value = String(doc.page);
    });
  }

  function onChange(id, handler) {
    const el = $(id);
    if (el) el.addEventListener('change', () => handler(el));
  }

  function wireView() {
    const withDoc = (fn) => (el) => { const doc = active(); if (doc) fn(doc, el); };
    const cover = $('cover-check');
    onChange('layout-select', withDoc((doc, el) => {
      if (el.value === 'single') {
        doc.setLayout({ spread: 'none' });
        if (cover) cover.disabled = true;
      } else {
        doc.setLayout({ spread: cover && cover.checked ? 'even' : 'odd' });
        if (cover) cover.disabled = false;
      }
      writeView(doc);
    }));
    onChange('cover-check', withDoc((doc, el) => {
      doc.setLayout({ spread: el.checked ? 'even' : 'odd' });
      writeView(doc);
    }));
    onChange('scroll-select', withDoc((doc, el) => {
      doc.setLayout({ scroll: el.value });
      if (doc.kind === 'pdf') writeView(doc);
      else setBook({ flow: el.value === 'continuous' ? 'scrolled' : 'paged' });
    }));
    onChange('direction-select', withDoc((doc, el) => {
      doc.setLayout({ direction: el.value });
      writeView(doc);
    }));
    onChange('page-look-select', withDoc((doc, el) => {
      doc.setDim(el.value === 'dim');
      writeView(doc);
    }));
    const reading = (id, key, read) => onChange(id, withDoc((doc, el) => {
      if (!doc.reading) return;
      const values = { [key]: read(el) };
      if (has(doc, 'setReading')) doc.setReading(values);
      setBook(values);
    }));
    reading('book-spacing', 'lineHeight', (el) => Number(el.value));
    reading('book-margin', 'margin', (el) => el.value);
    reading('book-page', 'page', (el) => el.value);
    reading('book-publisher', 'publisherStyles', (el) => el.checked);

    const inspector = (on) => {
      for (const id of ['inspector', 'inspector-handle']) { const el = $(id); if (el) el.hidden = !on; }
    };
    onChange('panel-nav-check', (el) => { if (has(state.nav, 'show')) state.nav.show(null, el.checked); });
    onChange('nav-mode-select', (el) => { if (has(state.nav, 'show')) state.nav.show(el.value, true); });
    onChange('panel-inspector-check', (el) => inspector(el.checked));
    const close = $('inspector-close');
    if (close) {
      close.addEventListener('click', () => {
        inspector(false);
        const check = $('panel-inspector-check');
        if (check) check.checked = false;
      });
    }

    onChange('theme-select', (el) => {
      applyTheme(el.value);
      if (state.invoke) Promise.resolve().then(() => state.invoke('set_setting', { key: 'uiTheme', value: state.theme })).catch(() => {});
    });
    const scheme = darkScheme();
    if (scheme && typeof scheme.addEventListener === 'function') {
      scheme.addEventListener('change', () => { if (state.theme === 'system') applyTheme('system'); });
    }
  }

  function loadTheme() {
    if (!state.invoke) { applyTheme('light'); return; }
    Promise.resolve()
      .then(() => state.invoke('get_setting', { key: 'uiTheme' }))
      .then((value) => applyTheme(value), () => applyTheme('light'));
  }

  // ---- keys ------------------------------------------------------------------------

  const TEXT_FIELD = 'input, textarea, select, [contenteditable=true], .annotationLayer';
  const inTextField = (target) => !!(target && target.closest && target.closest(TEXT_FIELD));

  function pageKeysReach(doc) {
    const focus = document.activeElement;
    return !focus || focus === document.body || !!(doc.scroller && doc.scroller.contains(focus));
  }

  function onKey(event) {
    const ctrl = event.ctrlKey || event.metaKey;
    const alt = event.altKey;
    const key = event.key || '';
    const lower = key.length === 1 ? key.toLowerCase() : key;
    const doc = active();
    const act = (name, suppress = true) => { if (suppress) event.preventDefault(); run(name); };

    if (ctrl && !alt) {
      if (lower === 'o') { act('open'); return; }
      if (lower === 'p' && !event.shiftKey) { event.preventDefault(); if (doc) run('print'); return; }
      if (lower === 'f') { if (doc) act('find'); return; }
      if (lower === 'w') { if (doc) act('close'); return; }
      if (key === '+' || key === '=') { if (doc) act('zoom-in'); return; }
      if (key === '-' || key === '_') { if (doc) act('zoom-out'); return; }
      if (key === '0') { if (doc) act('actual-size'); return; }
      const list = (state.docs && state.docs.list) || [];
      if ((key === 'Tab' || event.keyCode === 9) && list.length >= 2) {
        event.preventDefault();
        const at = list.indexOf(doc);
        const next = event.shiftKey ? (at - 1 + list.length) % list.length : (at + 1) % list.length;
        if (has(state.docs, 'activate')) state.docs.activate(list[next]);
        return;
      }
      if (lower === 'c' && doc && !inTextField(event.target) && !state.copyAllowed && selectedOf(doc)) {
        event.preventDefault();
        return;
      }
    }
    if (alt && !ctrl && doc) {
      if (key === 'ArrowLeft') { act('location-back'); return; }
      if (key === 'ArrowRight') { act('location-forward'); return; }
    }
    if (key === 'F11') { act('full-screen'); return; }
    if (key === 'Escape' && document.body.classList.contains('reading-mode')) { readingMode(false); return; }
    if (!doc || ctrl || alt || inTextField(event.target) || !pageKeysReach(doc)) return;
    if (key === 'Home') { act('page-first'); return; }
    if (key === 'End') { act('page-last'); return; }
    if (!doc.layout || doc.layout.scroll !== 'paged') return;
    if (['PageDown', 'ArrowRight', 'ArrowDown', ' '].includes(key)) { act('page-next'); return; }
    if (['PageUp', 'ArrowLeft', 'ArrowUp'].includes(key)) act('page-previous');
  }

  // Keys pressed while a book's frame has the focus reach that frame's
  // document only. Each one nobody there took goes on to the page from the
  // frame's element, so every key handler of the page sees it as pressed in
  // the document. In a text field of the frame, typing and moving the caret
  // stay there; Ctrl, Alt, the function keys and Escape still go on.
  const forwarding = new WeakSet();

  function keysFrom(frameDocument) {
    const view = frameDocument && frameDocument.defaultView;
    if (!view || forwarding.has(view)) return;
    forwarding.add(view);
    // On the frame's window, so the frame document's own handlers (a page turn) come first.
    view.addEventListener('keydown', (event) => {
      const frame = view.frameElement;
      if (!frame || !frame.isConnected || event.defaultPrevented || event.isComposing) return;
      const typing = !(event.ctrlKey || event.metaKey || event.altKey) && event.key !== 'Escape' && !/^F\d+$/.test(event.key);
      if (typing && inTextField(event.target)) return;
      const copy = new KeyboardEvent('keydown', {
        key: event.key, code: event.code, location: event.location, repeat: event.repeat, keyCode: event.keyCode,
        ctrlKey: event.ctrlKey, shiftKey: event.shiftKey, altKey: event.altKey, metaKey: event.metaKey,
        bubbles: true, cancelable: true, composed: true,
      });
      if (!frame.dispatchEvent(copy)) event.preventDefault();
    });
  }

  function onCopy(event) {
    const doc = active();
    if (doc && !state.copyAllowed && selectedOf(doc)) event.preventDefault();
  }

  function init(options) {
    const o = options || {};
    state.docs = o.docs || null;
    state.nav = o.nav || null;
    state.invoke = typeof o.invoke === 'function' ? o.invoke : null;

    for (const el of all('[data-later]')) {
      if (!el.hasAttribute('data-ready-title')) el.setAttribute('data-ready-title', el.getAttribute('title') || '');
      el.title = el.getAttribute('data-later');
      el.disabled = true;
    }
    for (const el of all('[data-cmd]')) el.addEventListener('click', () => run(el.dataset.cmd));
    for (const id of ['tool-select', 'tool-hand']) {
      const el = $(id);
      if (el) el.addEventListener('click', () => setTool(el.dataset.tool));
    }
    fillZoomLists();
    wirePageBox();
    wireView();
    loadTheme();
    document.addEventListener('keydown', onKey);
    document.addEventListener('copy', onCopy);
    if (has(state.docs, 'on')) {
      state.docs.on('active', drawDocument);
      state.docs.on('page', drawPage);
      state.docs.on('rotation', drawPage);
      state.docs.on('scale', drawZoom);
      state.docs.on('history', drawHistory);
      state.docs.on('selection', drawSelection);
    }
    drawDocument();
  }

  window.TomelCommands = Object.freeze({
    init, run, copy, setTool, readingMode, fullScreen, applyTheme,
    drawDocument, drawPage, drawZoom, drawHistory, drawPermissions, drawSelection,
    applyRememberedView, keysFrom,
    get copyAllowed() { return state.copyAllowed; },
  });
})();
