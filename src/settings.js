// Every setting of the page, kept as one stored object and read once at start,
// so documents open with it. The Settings page edits a copy: Apply stores and
// applies it, Cancel puts the applied values back, Restore defaults fills the
// defaults in for Apply. Clearing the recent list and discarding drafts happen
// at once after a question, since neither can wait for Apply or be undone.
// Reading positions are remembered per recent key, the newest 200 kept.
//
// Interface (global TomelSettings):
//   DEFAULTS, merge(stored), values, positions, ready
//   init({docs, invoke}) -> ready, load(), save(), apply(values, previous), build()
//   showSection(id), fill(values), read(), drawState()
//   reading() -> the reading section, annotationDefaults(), adoptLayer(layer)
//   position(doc) -> start page | null, bookPlace(key) -> CFI | null
//   setBook(values), notePosition(doc), drawDrafts(), drawSource(), drawDefaultApp()
(() => {
  'use strict';

  const KEY = 'ui.tomel.settings';
  const THEME_KEY = 'uiTheme';
  const POSITIONS_KEY = 'ui.tomel.positions';
  const AUTHOR_KEY = 'ui.tomel.author';
  const KEEP_POSITIONS = 200;
  const POSITION_DELAY_MS = 1500;

  const freeze = (o) => { for (const v of Object.values(o)) if (v && typeof v === 'object') freeze(v); return Object.freeze(o); };
  const copy = (v) => JSON.parse(JSON.stringify(v));
  const typeOf = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);
  const isObject = (v) => typeOf(v) === 'object';
  const has = (obj, name) => !!obj && typeof obj[name] === 'function';
  const $ = (id) => document.getElementById(id);
  const quoted = (name) => '\u201c' + String(name) + '\u201d';
  // A backend failure without its leading code word.
  const messageOf = (e) => {
    const text = typeof e === 'string' ? e : (e && e.message !== undefined ? String(e.message) : String(e));
    return text.replace(/^[a-z-]+:(?=\S)/, '');
  };

  const DEFAULTS = freeze({
    general: { theme: 'light', scale: 100, rememberRecent: true },
    reading: { zoom: 'auto', layout: 'single', cover: false, scroll: 'continuous', direction: 'ltr', restorePosition: true },
    annotation: {
      author: '', highlight: '255,228,92', note: '255,214,64', pen: '204,32,48', shape: '204,32,48', text: '32,32,32',
      width: 2, opacity: 1, highlightOpacity: 0.4, keepTool: false,
    },
    recovery: { enabled: true, interval: 5 },
    book: { fontScale: 100, lineHeight: 1.5, margin: 'normal', page: 'light', publisherStyles: true, flow: 'paged' },
    touch: { fingerDraws: false, stylusInks: false },
    accessibility: { systemText: true, contrast: false, reduceMotion: 'system' },
  });

  const SWATCHES = [['255,228,92', 'Yellow'], ['158,222,120', 'Green'], ['120,176,255', 'Blue'], ['247,150,190', 'Pink'],
    ['204,32,48', 'Red'], ['32,32,32', 'Black']];
  const swatch = (key, label) => ({ key, label, options: SWATCHES });

  const SECTIONS = [
    { id: 'general', title: 'General', items: [
      { key: 'theme', label: 'Theme', options: [['light', 'Light'], ['dark', 'Dark'], ['system', 'Same as the system']] },
      { key: 'scale', label: 'Interface size', options: [[90, '90%'], [100, '100%'], [110, '110%'], [125, '125%'], [150, '150%']] },
      { key: 'rememberRecent', label: 'Remember recent files' },
      { action: 'clear-recent', label: 'Clear recent history\u2026',
        note: 'Removes every file from the recent list. The files themselves are not touched.' },
    ] },
    { id: 'reading', title: 'Reading', note: 'Documents open with these. The View tab changes the open document only.', items: [
      { key: 'zoom', label: 'Default zoom', options: [['auto', 'Automatic'], ['page-fit', 'Fit page'], ['page-width', 'Fit width'],
        ['page-actual', 'Actual size'], ['1.5', '150%'], ['2', '200%']] },
      { key: 'layout', label: 'Page layout', options: [['single', 'Single page'], ['spread', 'Two-page spread']] },
      { key: 'cover', label: 'Show the first page by itself in a spread' },
      { key: 'scroll', label: 'Scrolling', options: [['continuous', 'Continuous'], ['paged', 'Paged']] },
      { key: 'direction', label: 'Reading direction', options: [['ltr', 'Left to right'], ['rtl', 'Right to left']] },
      { key: 'restorePosition', label: 'Open a document at the page where I left it' },
    ] },
    { id: 'annotation', title: 'Annotation', items: [
      { key: 'author', label: 'Author name on new annotations', text: true, placeholder: 'Left empty, annotations have no author' },
      swatch('highlight', 'Highlight colour'), swatch('note', 'Note colour'), swatch('pen', 'Pen colour'),
      swatch('shape', 'Line and shape colour'), swatch('text', 'Text box colour'),
      { key: 'width', label: 'Pen and line width', options: [[1, '1 pt'], [2, '2 pt'], [3, '3 pt'], [4, '4 pt'], [6, '6 pt']] },
      { key: 'opacity', label: 'Pen and shape opacity', options: [[1, '100%'], [0.8, '80%'], [0.6, '60%'], [0.4, '40%']] },
      { key: 'highlightOpacity', label: 'Highlight opacity', options: [[0.25, '25%'], [0.4, '40%'], [0.6, '60%'], [1, '100%']] },
      { key: 'keepTool', label: 'Keep a tool active after using it' },
    ] },
    { id: 'recovery', title: 'Files and recovery', items: [
      { key: 'enabled', label: 'Keep recovery drafts of unsaved changes',
        note: 'A draft is kept in Tomel\u2019s data folder on this device, never next to your file.' },
      { key: 'interval', label: 'Write a draft after a change, within',
        options: [[2, '2 seconds'], [5, '5 seconds'], [15, '15 seconds'], [60, '1 minute']] },
      { action: 'drafts', label: 'Recovery drafts' },
      { action: 'source', label: 'This document' },
    ] },
    { id: 'touch', title: 'Touch and pen', items: [
      { key: 'fingerDraws', label: 'Draw with a finger when the Pen tool is on', note: 'Off, a finger scrolls and a stylus or mouse draws.' },
      { key: 'stylusInks', label: 'A stylus draws ink whatever tool is on' },
    ] },
    { id: 'accessibility', title: 'Accessibility', items: [
      { key: 'systemText', label: 'Follow the system text size', note: 'Applies on phones and tablets; on a computer, use Interface size.' },
      { key: 'contrast', label: 'Increase interface contrast' },
      { key: 'reduceMotion', label: 'Reduce motion', options: [['system', 'Same as the system'], ['on', 'On'], ['off', 'Off']] },
    ] },
    { id: 'default-app', title: 'Default application', items: [{ action: 'default-app', label: 'PDF files' }] },
  ];

  const state = {
    docs: null,
    invoke: null,
    built: false,
    positionTimer: null,
    starts: new WeakMap(),
  };

  // Stored values replace defaults only where section, key and JSON type all match.
  function merge(stored) {
    const out = copy(DEFAULTS);
    if (!isObject(stored)) return out;
    for (const section of Object.keys(out)) {
      const from = stored[section];
      if (!isObject(from)) continue;
      for (const key of Object.keys(out[section])) {
        if (Object.prototype.hasOwnProperty.call(from, key) && typeOf(from[key]) === typeOf(out[section][key])) {
          out[section][key] = copy(from[key]);
        }
      }
    }
    return out;
  }

  const settings = {
    DEFAULTS,
    merge,
    values: merge(null),
    positions: {},
    ready: Promise.resolve(),
  };

  const call = (command, args) => (state.invoke ? Promise.resolve().then(() => state.invoke(command, args)) : Promise.reject('no command interface'));
  const setStatus = (text) => { const el = $('settings-state'); if (el) el.textContent = text; };

  // ---- the form -------------------------------------------------------------------

  const controls = () => Array.from(document.querySelectorAll('#settings-sections [data-section][data-key]'));

  function make(tag, props, text) {
    const el = document.createElement(tag);
    if (props) for (const [k, v] of Object.entries(props)) el.setAttribute(k, v);
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function noteOf(text) { return make('p', { class: 'settings-note' }, text); }

  function controlRow(section, item) {
    const id = 'set-' + section + '-' + item.key;
    const row = make('div', { class: 'settings-row' });
    const kind = typeof DEFAULTS[section][item.key];
    if (kind === 'boolean') {
      const label = make('label', { class: 'settings-check' });
      const box = make('input', { type: 'checkbox', id, 'data-section': section, 'data-key': item.key });
      label.append(box, document.createTextNode(' ' + item.label));
      row.append(label);
    } else if (item.text) {
      const input = make('input', { type: 'text', id, class: 'ribbon-input', 'data-section': section, 'data-key': item.key });
      input.maxLength = 80;
      if (item.placeholder) input.placeholder = item.placeholder;
      row.append(make('label', { class: 'settings-label', for: id }, item.label), input);
    } else {
      const select = make('select', { id, class: 'ribbon-select', 'data-section': section, 'data-key': item.key });
      const values = item.options.map(([v]) => String(v));
      for (const [v, text] of item.options) select.append(make('option', { value: String(v) }, text));
      const fallback = String(DEFAULTS[section][item.key]);
      if (!values.includes(fallback)) select.append(make('option', { value: fallback }, 'Tomel default'));
      row.append(make('label', { class: 'settings-label', for: id }, item.label), select);
    }
    if (item.note) row.append(noteOf(item.note));
    return row;
  }

  function actionRow(item) {
    const row = make('div', { class: 'settings-row', 'data-action': item.action });
    if (item.action === 'clear-recent') {
      const button = make('button', { type: 'button', id: 'set-clear-recent', class: 'bs-btn' }, item.label);
      button.addEventListener('click', clearRecent);
      row.append(button);
    } else {
      row.append(make('h4', null, item.label));
    }
    // The clear-recent row's button holds its id; the others draw into their body.
    const body = make('div', { class: 'settings-action-body' });
    if (item.action !== 'clear-recent') body.id = 'set-' + item.action;
    row.append(body);
    if (item.note) row.append(noteOf(item.note));
    return row;
  }

  function build() {
    const nav = $('settings-nav');
    const host = $('settings-sections');
    if (!nav || !host) return;
    nav.textContent = '';
    host.textContent = '';
    for (const s of SECTIONS) {
      const tab = make('button', { type: 'button', class: 'settings-tab', 'data-section': s.id }, s.title);
      tab.addEventListener('click', () => showSection(s.id));
      nav.append(tab);
      const section = make('section', { class: 'settings-section', 'data-section': s.id, 'aria-label': s.title });
      section.append(make('h3', null, s.title));
      if (s.note) section.append(noteOf(s.note));
      for (const item of s.items) section.append(item.action ? actionRow(item) : controlRow(s.id, item));
      host.append(section);
    }
    host.addEventListener('input', drawState);
    host.addEventListener('change', drawState);
    state.built = true;
    showSection('general');
  }

  function showSection(id) {
    const known = SECTIONS.some((s) => s.id === id) ? id : 'general';
    for (const tab of document.querySelectorAll('#settings-nav .settings-tab')) {
      const on = tab.dataset.section === known;
      tab.classList.toggle('active', on);
      if (on) tab.setAttribute('aria-current', 'true');
      else tab.removeAttribute('aria-current');
    }
    for (const section of document.querySelectorAll('#settings-sections .settings-section')) section.hidden = section.dataset.section !== known;
    if (known === 'recovery') { drawDrafts(); drawSource(); }
    if (known === 'default-app') drawDefaultApp();
  }

  function fill(values) {
    for (const el of controls()) {
      const v = values[el.dataset.section] ? values[el.dataset.section][el.dataset.key] : undefined;
      if (el.type === 'checkbox') { el.checked = !!v; continue; }
      const text = v === undefined ? '' : String(v);
      // A stored value that is no option still shows, so Apply cannot turn it into another.
      if (el.tagName === 'SELECT' && !Array.from(el.options).some((o) => o.value === text)) el.append(make('option', { value: text }, text));
      el.value = text;
    }
    drawState();
  }

  function read() {
    const out = copy(settings.values);
    for (const el of controls()) {
      const { section, key } = el.dataset;
      const kind = typeof DEFAULTS[section][key];
      out[section][key] = kind === 'boolean' ? !!el.checked : kind === 'number' ? Number(el.value) : String(el.value);
    }
    out.annotation.author = out.annotation.author.trim();
    return out;
  }

  function drawState() {
    if (!state.built) return;
    const form = read();
    const changed = JSON.stringify(form) !== JSON.stringify(settings.values);
    for (const id of ['settings-apply', 'settings-cancel']) { const b = $(id); if (b) b.disabled = !changed; }
    setStatus(changed ? 'Changes not applied yet.' : '');
    const cover = $('set-reading-cover');
    if (cover) cover.disabled = form.reading.layout !== 'spread';
    const interval = $('set-recovery-interval');
    if (interval) interval.disabled = !form.recovery.enabled;
  }

  async function save() {
    const next = read();
    const previous = settings.values;
    settings.values = next;
    apply(next, previous);
    try {
      await call('set_setting', { key: KEY, value: next });
      if (next.general.theme !== previous.general.theme) await call('set_setting', { key: THEME_KEY, value: next.general.theme });
    } catch (e) {
      setStatus('Applied for now, but the settings could not be stored: ' + messageOf(e));
      return false;
    }
    drawState();
    setStatus('Applied.');
    return true;
  }

  function cancel() {
    fill(settings.values);
    setStatus('');
  }

  function restoreDefaults() {
    const values = copy(DEFAULTS);
    values.annotation.author = settings.values.annotation.author;
    fill(values);
    setStatus('Defaults filled in. Apply to use them. Your author name is kept.');
  }

  // ---- applying --------------------------------------------------------------------

  const reducedMotionQuery = () => (typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null);

  function setZoom(factor) {
    const shell = window.zirnShell;
    if (!shell || typeof shell.operation !== 'function') return;
    Promise.resolve().then(() => shell.operation('webview', 'setZoom', { factor })).catch(() => {});
  }

  function apply(values, previous) {
    if (has(window.TomelCommands, 'applyTheme')) window.TomelCommands.applyTheme(values.general.theme);
    if (!previous || previous.general.scale !== values.general.scale) setZoom(values.general.scale / 100);
    const root = document.documentElement;
    const a = values.accessibility;
    const query = reducedMotionQuery();
    root.classList.toggle('more-contrast', !!a.contrast);
    root.classList.toggle('reduce-motion', a.reduceMotion === 'on' || (a.reduceMotion === 'system' && !!query && query.matches));
    root.setAttribute('data-system-text', a.systemText ? 'on' : 'off');
    const ui = window.TomelAnnotateUI;
    if (ui && 'author' in ui) { try { ui.author = values.annotation.author; } catch (_) { /* read-only interface */ } }
    const keep = $('ann-keep');
    if (keep) keep.checked = !!values.annotation.keepTool;
    const saving = window.TomelSaving;
    if (saving) {
      saving.draftsEnabled = !!values.recovery.enabled;
      if (previous || values.recovery.interval !== DEFAULTS.recovery.interval) saving.draftDelay = values.recovery.interval * 1000;
    }
    for (const doc of documents()) if (doc.annotations) adoptLayer(doc.annotations);
  }

  const documents = () => (state.docs && Array.isArray(state.docs.list) ? state.docs.list : []);

  const colour = (text) => String(text).split(',').map((p) => Number(p));

  function annotationDefaults() {
    const rules = window.TomelAnnotateUI && window.TomelAnnotateUI.rules;
    if (rules && typeof rules.defaultsFromSettings === 'function') return rules.defaultsFromSettings(settings.values.annotation);
    const A = window.TomelAnnotations;
    const s = settings.values.annotation;
    const d = A && A.DEFAULTS ? copy(A.DEFAULTS) : {};
    const set = (kind, patch) => { d[kind] = Object.assign(d[kind] || {}, patch); };
    set('highlight', { color: colour(s.highlight), opacity: s.highlightOpacity });
    set('note', { color: colour(s.note) });
    set('textbox', { color: colour(s.text) });
    for (const kind of ['pen', 'line', 'arrow', 'rectangle', 'ellipse']) {
      set(kind, { color: colour(kind === 'pen' ? s.pen : s.shape), thickness: s.width, opacity: s.opacity });
    }
    return d;
  }

  function adoptLayer(layer) {
    if (!layer) return;
    layer.defaults = annotationDefaults();
    layer.keepTool = !!settings.values.annotation.keepTool;
    layer.fingerDraws = !!settings.values.touch.fingerDraws;
    layer.stylusInks = !!settings.values.touch.stylusInks;
  }

  // ---- loading ---------------------------------------------------------------------

  const readSetting = (key) => call('get_setting', { key }).catch(() => null);

  async function load() {
    const [stored, theme, positions] = await Promise.all([readSetting(KEY), readSetting(THEME_KEY), readSetting(POSITIONS_KEY)]);
    const values = merge(stored);
    const storedAuthor = isObject(stored) && isObject(stored.annotation) && typeof stored.annotation.author === 'string';
    if (!storedAuthor) {
      const legacy = await readSetting(AUTHOR_KEY);
      if (typeof legacy === 'string') values.annotation.author = legacy;
    }
    if (theme === 'light' || theme === 'dark' || theme === 'system') values.general.theme = theme;
    settings.values = values;
    settings.positions = isObject(positions) ? positions : {};
    apply(values, null);
    fill(values);
  }

  // ---- positions ----------------------------------------------------------------------

  const keyOf = (doc) => (doc && doc.opened && typeof doc.opened.key === 'string' && doc.opened.key ? doc.opened.key : null);

  // Decided once per document, when it has loaded: the viewer reports its
  // first page before the remembered one is shown.
  function position(doc) {
    if (!doc) return null;
    if (state.starts.has(doc)) return state.starts.get(doc);
    const key = keyOf(doc);
    const saved = key ? settings.positions[key] : null;
    const page = saved && typeof saved.page === 'number' ? saved.page : 0;
    const count = Number(doc.pageCount) || 0;
    const start = settings.values.reading.restorePosition && page > 1 && page <= count ? page : null;
    state.starts.set(doc, start);
    doc.leftAt = start;
    return start;
  }

  function bookPlace(key) {
    if (!settings.values.reading.restorePosition || typeof key !== 'string') return null;
    const saved = settings.positions[key];
    return saved && typeof saved.cfi === 'string' && saved.cfi ? saved.cfi : null;
  }

  function newest(positions) {
    const rows = Object.entries(positions).filter(([, v]) => isObject(v));
    rows.sort((a, b) => (Number(b[1].at) || 0) - (Number(a[1].at) || 0));
    return Object.fromEntries(rows.slice(0, KEEP_POSITIONS));
  }

  function storePositions() {
    state.positionTimer = null;
    settings.positions = newest(settings.positions);
    call('set_setting', { key: POSITIONS_KEY, value: settings.positions }).catch(() => {});
  }

  function notePosition(doc) {
    const key = keyOf(doc);
    if (!key) return;
    if (doc.kind === 'pdf' && !state.starts.has(doc)) return;
    const entry = { page: Number(doc.page) || 1, at: Date.now() };
    if (doc.kind !== 'pdf' && has(doc, 'place')) {
      let cfi = null;
      try { cfi = doc.place(); } catch (_) { /* no place yet */ }
      if (typeof cfi === 'string' && cfi) entry.cfi = cfi;
    }
    settings.positions[key] = entry;
    clearTimeout(state.positionTimer);
    state.positionTimer = setTimeout(storePositions, POSITION_DELAY_MS);
  }

  function setBook(values) {
    if (!isObject(values)) return;
    const book = settings.values.book;
    for (const [k, v] of Object.entries(values)) if (k in book && typeOf(v) === typeOf(book[k])) book[k] = v;
    call('set_setting', { key: KEY, value: settings.values }).catch(() => {});
  }

  function reading() { return settings.values.reading; }

  // ---- action rows ---------------------------------------------------------------------

  function whenText(ms) {
    const date = new Date(Number(ms) || 0);
    try { return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }); } catch (_) { return date.toLocaleString(); }
  }

  const ask = (options) => (has(window.TomelDialog, 'ask') ? window.TomelDialog.ask(options) : Promise.resolve(options.cancel));

  async function drawDrafts() {
    const body = $('set-drafts');
    if (!body) return;
    let rows;
    try { rows = await call('list_recoveries', {}); } catch (_) { rows = []; }
    if (!Array.isArray(rows) || rows.length === 0) {
      body.replaceChildren(make('p', null, 'There are no recovery drafts.'));
      return;
    }
    body.replaceChildren(...rows.map((row) => {
      const line = make('div', { class: 'settings-draft' });
      line.append(make('span', null, String(row.name) + ' \u00b7 ' + whenText(row.saved) + (row.missing ? ' \u00b7 the document is gone' : '')
        + (row.damaged ? ' \u00b7 it cannot be read' : '')));
      if (!row.missing && !row.damaged) {
        const restore = make('button', { type: 'button', class: 'bs-btn' }, 'Restore');
        restore.addEventListener('click', async () => {
          if (has(window.TomelSaving, 'restore')) await window.TomelSaving.restore(row);
          drawDrafts();
        });
        line.append(restore);
      }
      const discard = make('button', { type: 'button', class: 'bs-btn' }, 'Discard\u2026');
      discard.addEventListener('click', async () => {
        const answer = await ask({
          title: 'Discard recovery draft',
          text: 'The unsaved changes kept for ' + quoted(row.name) + ' will be gone. This cannot be undone.',
          buttons: [{ label: 'Discard draft', value: 'discard', danger: true }, { label: 'Cancel', value: 'cancel' }],
          cancel: 'cancel',
        });
        if (answer !== 'discard') return;
        try { await call('discard_recovery', { key: row.key }); } catch (_) { /* redrawn as it is */ }
        drawDrafts();
      });
      line.append(discard);
      return line;
    }));
  }

  function sourceText(doc) {
    if (!doc) return 'No document is open.';
    const name = quoted(doc.name);
    if (doc.certified) return name + ' was certified by its author with no changes allowed, so changes are saved to a copy.';
    if (doc.signed) return name + ' is signed. Save adds your changes after its signatures, and readers will show them as changes made after signing.';
    const readOnly = doc.opened && doc.opened.read_only;
    if (readOnly) return name + ' cannot be written in place: ' + readOnly + ' Save goes to a copy.';
    return name + ' can be saved in place. Tomel writes a new file beside it and swaps it in, so the original is never half written.';
  }

  function drawSource() {
    const body = $('set-source');
    if (body) body.replaceChildren(make('p', null, sourceText(state.docs ? state.docs.active : null)));
  }

  function defaultAppText(status) {
    if (status.platform === 'linux') {
      if (status.isDefault === true) return 'Tomel opens PDF files.';
      let text = status.current ? 'PDF files open with ' + String(status.current).replace(/\.desktop$/, '') + '.' : 'No app is set for PDF files.';
      if (status.action !== 'set') text += ' Tomel is not installed as an application yet, so it cannot be chosen here; install it with the Kestrune installer.';
      return text;
    }
    if (status.platform === 'windows') return 'Windows asks you to choose the PDF app yourself, in Settings > Apps > Default apps.';
    if (status.platform === 'android') return 'Open a PDF from your Files app, choose Tomel, then Always.';
    return 'Choose Tomel for PDF files in your system\u2019s file information or settings.';
  }

  const showsButton = (status) => (status.platform === 'linux' ? status.isDefault !== true && status.action === 'set' : status.platform === 'windows');

  async function drawDefaultApp() {
    const body = $('set-default-app');
    if (!body) return;
    let status;
    try {
      status = await call('default_app_status', {});
    } catch (_) {
      status = null;
    }
    if (!isObject(status)) { body.replaceChildren(make('p', null, 'This window cannot tell which app opens PDFs.')); return; }
    const line = make('p', null, defaultAppText(status));
    const parts = [line];
    if (showsButton(status)) {
      const button = make('button', { type: 'button', id: 'set-make-default', class: 'bs-btn' },
        status.action === 'set' ? 'Use Tomel for PDF files' : 'Open Default apps\u2026');
      button.addEventListener('click', async () => {
        try {
          await call('make_default_app', {});
        } catch (e) {
          line.textContent = messageOf(e);
          return;
        }
        drawDefaultApp();
      });
      parts.push(button);
    }
    body.replaceChildren(...parts);
  }

  async function clearRecent() {
    const answer = await ask({
      title: 'Clear recent history',
      text: 'Remove every file from the recent list? The files themselves are not touched.',
      buttons: [{ label: 'Clear', value: 'clear', danger: true }, { label: 'Cancel', value: 'cancel' }],
      cancel: 'cancel',
    });
    if (answer !== 'clear') return;
    try {
      await call('clear_recent_pdfs', {});
    } catch (e) {
      setStatus('The recent list could not be cleared: ' + messageOf(e));
      return;
    }
    if (has(window.TomelStart, 'refresh')) { try { await window.TomelStart.refresh(); } catch (_) { /* the list redraws next time */ } }
    setStatus('The recent list is empty.');
  }

  // ---- wiring ----------------------------------------------------------------------------

  function wire() {
    const on = (id, fn) => { const el = $(id); if (el) el.addEventListener('click', fn); };
    on('settings-apply', save);
    on('settings-cancel', cancel);
    on('settings-defaults', restoreDefaults);
    document.addEventListener('backstage-page', (event) => {
      if (event.detail !== 'settings') return;
      fill(settings.values);
      setStatus('');
      const tab = document.querySelector('#settings-nav .settings-tab.active');
      showSection(tab ? tab.dataset.section : 'general');
    });
    const theme = $('theme-select');
    if (theme) {
      theme.addEventListener('change', () => {
        const value = theme.value;
        if (value !== 'light' && value !== 'dark' && value !== 'system') return;
        settings.values.general.theme = value;
        fill(settings.values);
      });
    }
    const query = reducedMotionQuery();
    if (query && typeof query.addEventListener === 'function') query.addEventListener('change', () => apply(settings.values, settings.values));
    if (has(state.docs, 'on')) {
      state.docs.on('loaded', (doc) => {
        if (doc && doc.annotations) adoptLayer(doc.annotations);
        position(doc);
      });
      state.docs.on('page', (_, doc) => { if (doc && doc.kind === 'pdf') notePosition(doc); });
    }
  }

  function init(options) {
    const o = options || {};
    state.docs = o.docs || null;
    state.invoke = typeof o.invoke === 'function' ? o.invoke : null;
    build();
    wire();
    settings.ready = load().catch((e) => { console.error('The settings could not be loaded:', e); });
    return settings.ready;
  }

  Object.assign(settings, {
    init, load, save, apply, build, showSection, fill, read, drawState, reading, annotationDefaults, adoptLayer,
    position, bookPlace, setBook, notePosition, drawDrafts, drawSource, drawDefaultApp,
  });
  window.TomelSettings = settings;
})();
