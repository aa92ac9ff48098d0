// The annotation controls around the pages: the Annotate tab and the Home
// tab's Quick annotation group, the properties inspector, the Comments pane,
// Undo and Redo, and the saved state in the status bar, the tab strip and the
// window title. Each loaded document gets its layer here (a PDF's, or the book
// layer for every other kind); the controls only ask the active document's
// layer and redraw whenever a layer reports a change. The inspector edits a
// copy of the selection that becomes one step on Apply; with nothing selected
// it edits the tool's own defaults, which later marks copy, so earlier work
// never changes colour.
//
// Interface (global TomelAnnotateUI):
//   init({docs, invoke})   once, from the page wiring
//   adopt(doc)             gives a loaded document its annotation layer (doc.annotations)
//   attach(doc), setTool(tool), drawTools(), drawInspector(focus), apply(), cancel(),
//   showInspector(on), applyAppearance(patch), drawComments(), drawState()
//   author                 the name given to new annotations (the settings set it)
//   docs, draft, annotateAllowed (read only)
//   rules                  the pure parts: defaultsFromSettings, commentsShown, authorsOf
(() => {
  'use strict';

  const A = window.TomelAnnotations;
  const $ = (id) => document.getElementById(id);
  const all = (selector) => Array.from(document.querySelectorAll(selector));
  const has = (obj, name) => !!obj && typeof obj[name] === 'function';

  const OPACITIES = [0.25, 0.4, 0.6, 0.8, 1];
  const WIDTHS = [1, 2, 3, 4, 6];
  const TEXT_SIZES = [8, 10, 12, 14, 18, 24];
  const DASHED = [4, 3];
  const BOOK_TOOLS = new Set(['select', 'annotation', 'highlight', 'underline', 'strike', 'note']);
  const BOOK_REFUSAL = "A book's text reflows, so it takes highlights, underlines, strike-throughs and notes";
  const KIND_TOOLS = new Set(['highlight', 'underline', 'strike', 'note', 'textbox', 'pen', 'line', 'arrow', 'rectangle', 'ellipse']);
  const STROKED = new Set(['pen', 'line', 'arrow', 'rectangle', 'ellipse']);
  const DASHABLE = new Set(['line', 'arrow', 'rectangle', 'ellipse']);
  // What the inspector changes; the rest of a record (its place above all) stays the layer's.
  const EDITED = ['color', 'opacity', 'thickness', 'dash', 'fill', 'fontSize', 'text', 'contents'];
  const FILLABLE = new Set(['rectangle', 'ellipse']);
  // The eight controls of the Annotate tab that change annotations.
  const CONTROL_IDS = ['ann-colour', 'ann-opacity', 'ann-width', 'ann-fill', 'ann-edit', 'ann-duplicate', 'ann-delete', 'ann-keep'];
  const BOOK_OFF = new Set(['ann-width', 'ann-fill', 'ann-duplicate']);
  const HISTORY_IDS = ['cmd-undo', 'ann-undo', 'cmd-redo', 'ann-redo'];
  const TOOL_NAMES = { select: 'Select text', hand: 'Hand', annotation: 'Select annotation', eraser: 'Eraser', 'place-signature': 'Placing a signature' };
  const NO_SELECTION = 'Select an annotation or an annotation tool to see its properties.';
  const SHOW_TITLE = 'Show or hide annotations on screen; they stay in the file';
  const TYPING = 'input, textarea, select, [contenteditable=""], [contenteditable="true"], .annotationLayer';
  const SAY_MS = 8000;

  const state = {
    docs: null,
    invoke: null,
    draft: null,
    author: '',
    annotateAllowed: undefined,
    reason: '',
    attaching: 0,
    comments: 0,
    shownTitle: null,
  };
  const ownTitle = new Map();

  const active = () => (state.docs && state.docs.active) || null;
  const layerOf = (doc) => (doc && doc.annotations) || null;
  const isPdf = (doc) => !!doc && doc.kind === 'pdf';
  const kindLabel = (kind) => ((A.KINDS.find((k) => k.kind === kind) || {}).label || 'Annotation');
  const swatchName = (rgb) => {
    const s = Array.isArray(rgb) ? A.SWATCHES.find((w) => w.rgb.every((v, i) => v === rgb[i])) : null;
    return s ? s.name : '';
  };
  const typeOf = (r) => (r.kind === 'other' ? (r.label || r.subtype || 'Annotation') : kindLabel(r.kind));
  const curly = (text) => '\u201c' + text + '\u201d';

  // ---- the pure parts ---------------------------------------------------------

  function colourOf(text, fallback) {
    if (typeof text !== 'string') return fallback.slice();
    const parts = text.split(',').map((p) => Number(p.trim()));
    return parts.length === 3 && parts.every((v) => Number.isFinite(v) && v >= 0 && v <= 255) ? parts.map(Math.round) : fallback.slice();
  }

  // The settings page's annotation section as a layer's whole set of defaults.
  function defaultsFromSettings(section) {
    const s = section && typeof section === 'object' ? section : {};
    const d = A.clone(A.DEFAULTS);
    const num = (v, fallback, ok) => (typeof v === 'number' && Number.isFinite(v) && ok(v) ? v : fallback);
    d.highlight.color = colourOf(s.highlight, [255, 228, 92]);
    d.highlight.opacity = num(s.highlightOpacity, 0.4, (v) => v > 0 && v <= 1);
    d.note.color = colourOf(s.note, [255, 214, 64]);
    d.textbox.color = colourOf(s.text, [32, 32, 32]);
    const width = num(s.width, 2, (v) => v > 0);
    const opacity = num(s.opacity, 1, (v) => v > 0 && v <= 1);
    for (const kind of STROKED) {
      d[kind].color = colourOf(kind === 'pen' ? s.pen : s.shape, [204, 32, 48]);
      d[kind].thickness = width;
      d[kind].opacity = opacity;
    }
    return d;
  }

  const wordsOf = (r) => [r.contents, r.text, r.author].filter((t) => typeof t === 'string').join('\n').toLowerCase();
  const timeOf = (r) => { const t = Date.parse(r.modified || r.created || ''); return Number.isFinite(t) ? t : 0; };

  // The records the Comments pane lists, from the set's own order.
  function commentsShown(records, { type = '', author = '', query = '', sort = 'page' } = {}) {
    const q = String(query || '').trim().toLowerCase();
    let out = records.filter((r) => {
      if (type === 'other' ? r.kind !== 'other' : (type && r.kind !== type)) return false;
      if (author && (r.author || '') !== author) return false;
      return !q || wordsOf(r).includes(q);
    });
    if (sort === 'date') out = out.map((r, i) => [r, i]).sort((a, b) => (timeOf(b[0]) - timeOf(a[0])) || (a[1] - b[1])).map(([r]) => r);
    return out;
  }

  function authorsOf(records) {
    return [...new Set(records.map((r) => r.author).filter((a) => typeof a === 'string' && a))].sort();
  }

  // ---- settings ----------------------------------------------------------------

  function settingsValues() {
    const s = window.TomelSettings;
    const v = s && s.values;
    return v && typeof v === 'object' ? v : null;
  }

  function applySettings(layer) {
    const s = window.TomelSettings;
    if (has(s, 'adoptLayer')) { s.adoptLayer(layer); return; }
    const values = settingsValues() || {};
    const annotation = values.annotation || {};
    const touch = values.touch || {};
    layer.defaults = defaultsFromSettings(annotation);
    if (settingsValues()) {
      layer.keepTool = !!annotation.keepTool;
      const keep = $('ann-keep');
      if (keep) keep.checked = layer.keepTool;
      if (typeof annotation.author === 'string') state.author = annotation.author.trim();
    }
    layer.fingerDraws = !!touch.fingerDraws;
    layer.stylusInks = !!touch.stylusInks;
  }

  // ---- messages -----------------------------------------------------------------

  let sayTimer = null;
  function say(text, problem) {
    if (problem) {
      if (has(window.TomelDialog, 'ask')) {
        window.TomelDialog.ask({ title: 'Annotations', text: String(text), buttons: [{ label: 'OK', value: true, primary: true }], cancel: true });
      }
      return;
    }
    if (has(window.TomelSaving, 'say')) { window.TomelSaving.say(text); return; }
    const note = $('save-note');
    if (!note) return;
    note.textContent = String(text);
    note.hidden = false;
    clearTimeout(sayTimer);
    sayTimer = setTimeout(() => { note.hidden = true; }, SAY_MS);
  }

  // ---- layers --------------------------------------------------------------------

  function adopt(doc) {
    if (!doc || doc.annotations) return doc && doc.annotations;
    const options = { author: () => state.author, say, onChange };
    let layer = null;
    try {
      if (isPdf(doc)) {
        if (typeof window.TomelAnnotationLayer === 'function') layer = new window.TomelAnnotationLayer(doc, options);
      } else if (typeof window.TomelBookAnnotationLayer === 'function') {
        layer = new window.TomelBookAnnotationLayer(doc, options);
      }
    } catch (e) {
      console.error('The annotation layer could not be made:', e);
      layer = null;
    }
    if (!layer) return null;
    doc.annotations = layer;
    layer.allowed = false;
    const keep = $('ann-keep');
    applySettings(layer);
    layer.keepTool = !!(keep && keep.checked);
    return layer;
  }

  function commentsOpen() {
    const nav = window.TomelNav;
    return !!nav && nav.open !== false && nav.mode === 'comments';
  }

  function dropPreview(layer) {
    if (!layer || !layer.preview) return;
    const page = layer.preview.page;
    layer.preview = null;
    if (has(layer, 'showPreview')) layer.showPreview(page);
  }

  function onChange(layer, what) {
    const doc = layer && layer.doc;
    if (what === 'edit' && isPdf(doc) && has(window.TomelSaving, 'edited')) window.TomelSaving.edited(doc);
    if (!doc || doc !== active()) return;
    if (what === 'saved') { drawState(); return; }
    if (what === 'select' || what === 'tool') {
      if (state.draft) dropPreview(layer);
      state.draft = null;
    }
    if ((what === 'placing' || what === 'tool') && has(window.TomelSignUI, 'layerChanged')) window.TomelSignUI.layerChanged(layer, what);
    if (what === 'placing') return;
    drawState();
    // A tool change may drop the selection without a redraw of the list.
    if (what === 'tool') markCurrent(layer);
    if (what !== 'loaded') drawInspector(what === 'edit-note');
    if (commentsOpen() && what !== 'tool') drawComments();
  }

  // ---- tools and controls ------------------------------------------------------------

  function toolButtons() {
    return all('[data-tool]').filter((el) => el.dataset.tool !== 'select' && el.dataset.tool !== 'hand');
  }

  function setTool(tool) {
    const doc = active();
    const layer = layerOf(doc);
    if (!layer || !has(layer, 'setTool')) return;
    if (state.annotateAllowed !== true && tool !== 'select' && tool !== 'hand') return;
    if (!isPdf(doc) && !BOOK_TOOLS.has(tool)) return;
    layer.setTool(tool);
  }

  function drawTools() {
    const layer = layerOf(active());
    const tool = layer ? layer.tool : 'select';
    for (const el of all('[data-tool]')) {
      const on = el.dataset.tool === tool;
      el.setAttribute('aria-pressed', String(on));
      el.classList.toggle('active', on);
    }
    const status = $('sb-tool');
    if (status) status.textContent = TOOL_NAMES[tool] || kindLabel(tool);
  }

  function setControl(el, enabled, title) {
    if (!el) return;
    el.disabled = !enabled;
    if (title) el.title = title;
    else el.removeAttribute('title');
    // The keep-tool box sits in a label that carries the tooltip.
    if (el.id === 'ann-keep' && el.parentElement) {
      if (title) el.parentElement.title = title;
      else el.parentElement.removeAttribute('title');
    }
  }

  function own(el) { return ownTitle.has(el) ? ownTitle.get(el) : (el.getAttribute('title') || ''); }

  function drawControls() {
    const doc = active();
    const layer = layerOf(doc);
    const allowed = !!doc && !!layer && state.annotateAllowed === true;
    const book = !!doc && !isPdf(doc);
    const record = layer ? layer.selectedRecord() : null;
    const editable = !!record && record.editable !== false;
    const offFor = (el, id) => (book && (BOOK_OFF.has(id) || (el.dataset.tool && !BOOK_TOOLS.has(el.dataset.tool))));
    const refused = (el) => (doc && state.reason ? state.reason : own(el));
    for (const el of toolButtons()) {
      if (!allowed) setControl(el, false, refused(el));
      else if (offFor(el, '')) setControl(el, false, BOOK_REFUSAL);
      else setControl(el, true, own(el));
    }
    for (const id of CONTROL_IDS) {
      const el = $(id);
      if (!el) continue;
      if (!allowed) { setControl(el, false, refused(el)); continue; }
      if (offFor(el, id)) { setControl(el, false, BOOK_REFUSAL); continue; }
      if (id === 'ann-edit') setControl(el, editable, editable ? 'Edit the note or text' : 'Select an annotation to edit its note or text');
      else if (id === 'ann-duplicate') setControl(el, editable, editable ? 'Duplicate (Ctrl+D)' : 'Select an annotation to duplicate it');
      else if (id === 'ann-delete') setControl(el, editable, editable ? 'Delete (Delete)' : 'Select an annotation to delete it');
      else setControl(el, true, own(el));
    }
    // A book never takes a duplicate, whatever is selected.
    if (allowed && book) setControl($('ann-duplicate'), false, 'A second mark on the same words would only hide the first');
    const show = $('show-annotations-check');
    if (show) {
      show.disabled = !layer;
      show.checked = !layer || layer.visible !== false;
      if (show.parentElement) show.parentElement.title = SHOW_TITLE;
    }
  }

  function shellWindow() {
    const shell = window.zirnShell;
    if (!shell || !shell.window || typeof shell.window.getCurrentWindow !== 'function') return null;
    try { return shell.window.getCurrentWindow(); } catch (_) { return null; }
  }

  function drawTitle(doc, modified) {
    const title = doc ? (modified ? '\u2022 ' : '') + doc.name + ' \u00b7 Tomel' : 'Tomel';
    // The command module writes the plain title on its own draws, to the page and the window alike.
    const same = document.title === title;
    document.title = title;
    const caption = document.querySelector('.kz-titlebar-title');
    if (caption) caption.textContent = title;
    if (same && title === state.shownTitle) return;
    state.shownTitle = title;
    const w = shellWindow();
    if (w && has(w, 'setTitle')) Promise.resolve().then(() => w.setTitle(title)).catch(() => {});
  }

  function drawState() {
    const doc = active();
    const layer = layerOf(doc);
    const set = layer && layer.set;
    const can = (name) => !!set && has(set, name) && set[name]();
    for (const id of HISTORY_IDS) {
      const undo = id.endsWith('undo');
      setControl($(id), can(undo ? 'canUndo' : 'canRedo'), undo ? 'Undo (Ctrl+Z)' : 'Redo (Ctrl+Y)');
    }
    drawControls();
    const modified = can('isModified');
    const save = $('sb-save');
    if (save && doc) {
      save.textContent = modified ? 'Unsaved' : 'Saved';
      save.classList.remove('saving', 'saved', 'unsaved');
      save.classList.add(modified ? 'unsaved' : 'saved');
      if (!isPdf(doc) && layer && layer.failed) save.title = "Tomel could not keep this book's annotations: " + layer.failed;
      else save.removeAttribute('title');
    }
    if (doc && layer && !!doc.modified !== modified) {
      doc.modified = modified;
      if (has(state.docs, 'drawTabs')) state.docs.drawTabs();
    }
    drawTitle(doc, !!doc && !!doc.modified);
    drawRibbonLists(layer);
    drawTools();
  }

  // ---- a document becomes active --------------------------------------------------------

  async function attach(doc) {
    const run = ++state.attaching;
    if (state.draft) dropPreview(layerOf(active()));
    state.draft = null;
    state.annotateAllowed = undefined;
    state.reason = '';
    if (!doc) {
      drawState();
      showInspector(false);
      return;
    }
    drawState();
    const layer = layerOf(doc);
    let permissions = {};
    try { permissions = (await doc.permissions()) || {}; } catch (_) { permissions = {}; }
    if (!isPdf(doc) && layer && has(layer, 'loadAll')) {
      try { await layer.loadAll(); } catch (_) { /* an unreadable side-car is the layer's to say */ }
    }
    if (run !== state.attaching || active() !== doc) return;
    let reason = '';
    if (!isPdf(doc)) {
      if (!layer || layer.unreadable) reason = "Tomel could not read this book's annotations";
      else if (doc.fixed) reason = 'Annotations on fixed-layout pages and comics are not available yet';
    } else if (doc.certified) {
      reason = 'This PDF was certified by its author with no changes allowed';
    } else if (permissions.annotate === false) {
      reason = 'This PDF does not allow annotations';
    }
    state.annotateAllowed = !reason && !!layer;
    state.reason = reason;
    if (layer) layer.allowed = state.annotateAllowed;
    drawState();
    drawInspector(false);
    if (commentsOpen()) drawComments();
  }

  // ---- the inspector ------------------------------------------------------------------

  function showInspector(on) {
    for (const id of ['inspector', 'inspector-handle']) { const el = $(id); if (el) el.hidden = !on; }
    const check = $('panel-inspector-check');
    if (check) check.checked = !!on;
  }

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  const sameValue = (a, b) => JSON.stringify(a === undefined ? null : a) === JSON.stringify(b === undefined ? null : b);

  const editedOf = (draft) => Object.fromEntries(EDITED.filter((k) => k in draft).map((k) => [k, A.clone(draft[k])]));

  function differs(draft, record) {
    if (!draft || !record) return false;
    return EDITED.some((k) => (k in draft || k in record) && !sameValue(draft[k], record[k]));
  }

  function dateText(iso) {
    const t = Date.parse(iso || '');
    if (!Number.isFinite(t)) return '';
    try { return new Date(t).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }); } catch (_) { return new Date(t).toLocaleString(); }
  }

  function field(body, label, control, id) {
    const block = make('div', 'inspector-field');
    const name = make(control.tagName === 'DIV' ? 'span' : 'label', 'field-label', label);
    if (id) {
      control.id = id;
      if (name.tagName === 'LABEL') name.htmlFor = id;
      else { name.id = id + '-label'; control.setAttribute('aria-labelledby', name.id); }
    }
    block.append(name, control);
    body.append(block);
    return block;
  }

  function swatchGroup(current, pick, withNone) {
    const group = make('div', 'swatches');
    group.setAttribute('role', 'radiogroup');
    const add = (name, rgb) => {
      const on = rgb === null ? current === null || current === undefined : sameValue(current, rgb);
      const b = make('button', 'swatch' + (rgb === null ? ' none' : '') + (on ? ' selected' : ''));
      b.type = 'button';
      b.setAttribute('role', 'radio');
      b.setAttribute('aria-checked', String(on));
      b.setAttribute('aria-label', name);
      b.title = name;
      if (rgb) b.style.background = `rgb(${rgb[0]}, ${rgb[1]}, ${rgb[2]})`;
      b.addEventListener('click', () => pick(rgb ? rgb.slice() : null));
      group.append(b);
    };
    if (withNone) add('No fill', null);
    for (const s of A.SWATCHES) add(s.name, s.rgb);
    return group;
  }

  function list(values, label, current, pick) {
    const select = make('select', 'ribbon-select');
    for (const v of values) {
      const option = make('option', '', label(v));
      option.value = String(v);
      select.append(option);
    }
    select.value = String(current);
    select.addEventListener('change', () => pick(select.value));
    return select;
  }

  function drawInspector(focus) {
    const body = $('inspector-body');
    const footer = $('inspector-footer');
    const heading = $('inspector-title');
    if (!body) return;
    body.textContent = '';
    if (footer) footer.hidden = true;
    const doc = active();
    const layer = layerOf(doc);
    const record = layer ? layer.selectedRecord() : null;
    const tool = layer ? layer.tool : 'select';
    if (!record && !KIND_TOOLS.has(tool)) {
      body.append(make('p', 'pane-empty', NO_SELECTION));
      if (state.draft) dropPreview(layer);
      state.draft = null;
      return;
    }
    showInspector(true);
    const book = !isPdf(doc);
    let target;
    if (record) {
      // A working copy follows the record's own changes (a move), keeping only what was edited here.
      target = A.clone(record);
      if (state.draft && state.draft.key === record.key) {
        Object.assign(target, editedOf(state.draft));
        target.rect = A.boundsOf(target);
        if (differs(target, record) && !(layer.preview && layer.preview.key === record.key)) {
          layer.preview = A.clone(target);
          if (has(layer, 'showPreview')) layer.showPreview(target.page);
        }
      }
      state.draft = target;
    } else {
      state.draft = null;
      target = layer.defaults[tool];
    }
    const kind = record ? record.kind : tool;
    if (heading) heading.textContent = record ? 'Annotation properties' : kindLabel(tool) + ' defaults';

    const facts = make('dl', 'inspector-facts');
    const fact = (name, value) => { facts.append(make('dt', '', name), make('dd', '', String(value))); };
    fact('Type', record ? typeOf(record) : kindLabel(tool));
    if (record && book) {
      fact('Chapter', record.chapter || '');
      fact('Location', record.page);
    } else if (record) {
      fact('Page', record.page);
      fact('Author', record.author || 'Not given');
      if (record.modified && record.modified !== record.created && dateText(record.modified)) fact('Modified', dateText(record.modified));
      else if (dateText(record.created)) fact('Created', dateText(record.created));
    }
    body.append(facts);

    const quote = (label, text) => {
      body.append(make('span', 'field-label', label));
      const q = make('blockquote');
      q.textContent = text;
      body.append(q);
    };
    if (record && (record.kind === 'other' || record.editable === false)) {
      body.append(make('p', 'pane-empty', 'Tomel shows this annotation as it is in the file and keeps it unchanged when saving.'));
      if (record.contents) quote('Comment text', record.contents);
      return;
    }
    if (record && (record.kind === 'signature' || (record.kind === 'stamp' && record.fixed))) {
      body.append(make('p', 'pane-empty', record.kind === 'signature'
        ? 'A visual signature is a mark on the page, not a certificate signature. Drag it to move it, drag a corner to resize it, or press Delete to remove it.'
        : 'Tomel keeps this stamp as it is in the file. It can be deleted, but not moved.'));
      const alt = record.alt || record.contents;
      if (alt) quote('Text for other readers', alt);
      return;
    }
    if (record && record.quote) quote('Selected text', curly(record.quote));
    if (record && book && layer.lost && has(layer.lost, 'has') && layer.lost.has(record.key)) {
      body.append(make('p', 'pane-empty', 'Tomel could not find these words in the book as it is now, so this annotation is not shown on the page.'));
    }

    const change = (patch) => {
      if (record) {
        Object.assign(target, A.clone(patch));
        target.rect = A.boundsOf(target);
        layer.preview = A.clone(target);
        if (has(layer, 'showPreview')) layer.showPreview(target.page);
      } else {
        Object.assign(target, A.clone(patch));
      }
      drawInspector(false);
    };

    field(body, kind === 'textbox' ? 'Text colour' : 'Colour', swatchGroup(target.color, (rgb) => change({ color: rgb })), 'insp-colour');
    if (kind !== 'textbox' && !(book && kind === 'note')) {
      const wrap = make('div', 'inspector-slider');
      const slider = make('input');
      slider.type = 'range';
      slider.min = '10';
      slider.max = '100';
      slider.step = '5';
      const percent = Math.round((typeof target.opacity === 'number' ? target.opacity : 1) * 100);
      slider.value = String(percent);
      slider.id = 'insp-opacity';
      const shown = make('output', '', percent + '%');
      slider.addEventListener('input', () => { shown.textContent = slider.value + '%'; });
      slider.addEventListener('change', () => change({ opacity: Number(slider.value) / 100 }));
      wrap.append(slider, shown);
      const block = field(body, 'Opacity', wrap);
      block.querySelector('.field-label').htmlFor = 'insp-opacity';
    }
    if (STROKED.has(kind) && !book) {
      field(body, 'Line width', list(WIDTHS, (w) => w + ' pt', target.thickness || 1, (v) => change({ thickness: Number(v) })), 'insp-width');
    }
    if (DASHABLE.has(kind)) {
      const dashed = Array.isArray(target.dash) && target.dash.length > 0;
      field(body, 'Line style', list(['solid', 'dashed'], (v) => (v === 'solid' ? 'Solid' : 'Dashed'), dashed ? 'dashed' : 'solid',
        (v) => change({ dash: v === 'dashed' ? DASHED.slice() : [] })), 'insp-dash');
    }
    if (FILLABLE.has(kind)) field(body, 'Fill', swatchGroup(target.fill, (rgb) => change({ fill: rgb }), true), 'insp-fill');
    if (kind === 'textbox') {
      field(body, 'Text size', list(TEXT_SIZES, (s) => s + ' pt', target.fontSize || 12, (v) => change({ fontSize: Number(v) })), 'insp-size');
    }
    if (record) {
      const words = kind === 'textbox' ? 'text' : 'contents';
      const area = make('textarea');
      area.rows = 4;
      area.value = target[words] || '';
      area.addEventListener('input', () => {
        target[words] = area.value;
        if (kind === 'textbox') {
          layer.preview = A.clone(target);
          if (has(layer, 'showPreview')) layer.showPreview(target.page);
        }
        if (footer) footer.hidden = !differs(target, record);
      });
      field(body, kind === 'textbox' ? 'Text' : 'Comment text', area, 'insp-text');
      if (focus) area.focus();
    }
    if (footer) footer.hidden = !(record && differs(target, record));
    drawRibbonLists(layer);
  }

  function apply() {
    const layer = layerOf(active());
    const draft = state.draft;
    if (!layer || !draft || !layer.selectedRecord() || layer.selectedRecord().key !== draft.key) return;
    state.draft = null;
    const patch = editedOf(draft);
    layer.preview = null;
    layer.update(draft.key, patch, 'Change annotation properties');
  }

  function cancel() {
    const layer = layerOf(active());
    state.draft = null;
    dropPreview(layer);
    drawInspector(false);
  }

  // ---- appearance from the ribbon or the right-click menu ----------------------------------

  function applyAppearance(patch) {
    const layer = layerOf(active());
    if (!layer || !patch) return;
    const record = layer.selectedRecord();
    if (record && A.movable(record) && record.kind !== 'signature') {
      const p = {};
      for (const [k, v] of Object.entries(patch)) if (k in record || k === 'fill' || k === 'dash') p[k] = A.clone(v);
      if (Object.keys(p).length) layer.update(record.key, p, 'Change appearance');
      return;
    }
    if (!record && KIND_TOOLS.has(layer.tool) && layer.defaults && layer.defaults[layer.tool]) {
      Object.assign(layer.defaults[layer.tool], A.clone(patch));
      drawInspector(false);
    }
  }

  // The lists show what the selection or the tool has, so choosing any other entry is a change.
  function drawRibbonLists(layer) {
    const record = layer ? layer.selectedRecord() : null;
    const target = record || (layer && KIND_TOOLS.has(layer.tool) && layer.defaults ? layer.defaults[layer.tool] : null) || {};
    const show = (id, index, fallback) => { const el = $(id); if (el) el.value = String(index >= 0 ? index : fallback); };
    const swatch = (rgb) => A.SWATCHES.findIndex((w) => sameValue(w.rgb, rgb));
    show('ann-colour', swatch(target.color), 0);
    show('ann-opacity', OPACITIES.findIndex((o) => Math.abs(o - (typeof target.opacity === 'number' ? target.opacity : 1)) < 1e-6), OPACITIES.indexOf(1));
    show('ann-width', WIDTHS.indexOf(typeof target.thickness === 'number' ? target.thickness : 2), WIDTHS.indexOf(2));
    show('ann-fill', target.fill ? swatch(target.fill) + 1 : 0, 0);
  }

  function fillRibbonLists() {
    const fill = (id, entries, shown) => {
      const select = $(id);
      if (!select) return;
      select.textContent = '';
      entries.forEach(([label], i) => {
        const option = make('option', '', label);
        option.value = String(i);
        select.append(option);
      });
      select.value = String(shown);
      select.addEventListener('change', () => {
        const entry = entries[Number(select.value)];
        if (entry) applyAppearance(entry[1]);
      });
    };
    fill('ann-colour', A.SWATCHES.map((s) => [s.name, { color: s.rgb.slice() }]), 0);
    fill('ann-opacity', OPACITIES.map((o) => [Math.round(o * 100) + '%', { opacity: o }]), OPACITIES.indexOf(1));
    fill('ann-width', WIDTHS.map((w) => [w + ' pt', { thickness: w }]), WIDTHS.indexOf(2));
    fill('ann-fill', [['No fill', { fill: null }], ...A.SWATCHES.map((s) => ['Fill: ' + s.name.toLowerCase(), { fill: s.rgb.slice() }])], 0);
  }

  // ---- the Comments pane ------------------------------------------------------------

  function placeOf(doc, r) {
    if (isPdf(doc)) return 'page ' + r.page;
    return r.chapter ? r.chapter : 'location ' + r.page;
  }

  function textOfRecord(r) {
    if (r.kind === 'textbox' && r.text) return r.text;
    if (r.kind === 'signature' && r.alt) return r.alt;
    if (r.contents) return r.contents;
    return r.quote ? curly(r.quote) : '';
  }

  function goTo(doc, layer, r) {
    try {
      if (!isPdf(doc) && r.cfi && has(doc, 'goToPlace')) doc.goToPlace(r.cfi);
      else if (has(doc, 'goToPage')) doc.goToPage(r.page, { jump: true });
    } catch (_) { /* the list still selects it */ }
    if (layer.tool !== 'annotation') setTool('annotation');
    if (has(layer, 'select')) layer.select(r.key);
  }

  function commentItem(doc, layer, r) {
    const li = make('li');
    // Long lists of buttons are slow to build in this engine, so each entry is a div that acts as one.
    const item = make('div', 'comment-item' + (layer.selected === r.key ? ' current' : ''));
    item.setAttribute('role', 'button');
    item.tabIndex = 0;
    item.dataset.key = r.key;
    const head = [typeOf(r), placeOf(doc, r)];
    if (r.author) head.push(r.author);
    item.append(make('span', 'comment-head', head.join(' \u00b7 ')), make('span', 'comment-text', textOfRecord(r)));
    const go = () => goTo(doc, layer, r);
    item.addEventListener('click', go);
    item.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      go();
    });
    li.append(item);
    return li;
  }

  // Every page read reports, and each report redraws the list: the draws
  // share one reading of the pages rather than each starting its own.
  const reading = new WeakMap();
  function readAll(layer) {
    let pending = reading.get(layer);
    if (!pending) {
      pending = Promise.resolve().then(() => layer.loadAll()).finally(() => reading.delete(layer));
      reading.set(layer, pending);
    }
    return pending;
  }

  function markCurrent(layer) {
    for (const item of all('#comments-list .comment-item')) item.classList.toggle('current', item.dataset.key === layer.selected);
  }

  async function drawComments() {
    const run = ++state.comments;
    const listEl = $('comments-list');
    const empty = $('comments-empty');
    const doc = active();
    const layer = layerOf(doc);
    if (!listEl) return;
    if (!doc || !layer || !layer.set) {
      listEl.replaceChildren();
      if (empty) empty.hidden = true;
      return;
    }
    if (has(layer, 'loadAll')) {
      try { await readAll(layer); } catch (_) { /* lists what could be read */ }
    }
    if (run !== state.comments || active() !== doc) return;
    const records = layer.set.list();
    const authorList = $('comments-author');
    const wanted = authorList ? authorList.value : '';
    if (authorList) {
      const names = authorsOf(records);
      const options = [make('option', '', 'Any author')];
      options[0].value = '';
      for (const name of names) {
        const o = make('option', '', name);
        o.value = name;
        options.push(o);
      }
      authorList.replaceChildren(...options);
      authorList.value = names.includes(wanted) ? wanted : '';
    }
    const shown = commentsShown(records, {
      type: ($('comments-type') || {}).value || '',
      author: authorList ? authorList.value : '',
      query: ($('comments-search') || {}).value || '',
      sort: ($('comments-sort') || {}).value || 'page',
    });
    listEl.replaceChildren(...shown.map((r) => commentItem(doc, layer, r)));
    if (empty) {
      empty.hidden = shown.length > 0;
      if (records.length) empty.textContent = 'No annotation matches.';
      else if (!isPdf(doc)) empty.textContent = 'This book has no annotations. Select some words and choose Highlight, Underline, Strike through or Add note.';
      else empty.textContent = 'This PDF has no annotations.';
    }
    if (has(window.TomelNav, 'drawCount')) window.TomelNav.drawCount();
  }

  // ---- keys ------------------------------------------------------------------------

  function typing(target) {
    const focus = target && target.closest ? target : document.activeElement;
    if (focus && focus.isContentEditable) return true;
    return !!(focus && focus.closest && focus.closest(TYPING));
  }

  function onKey(event) {
    const doc = active();
    const layer = layerOf(doc);
    if (!layer || event.defaultPrevented || event.altKey) return;
    if (document.querySelector('dialog[open], .context-menu')) return;
    const ctrl = event.ctrlKey || event.metaKey;
    const key = event.key || '';
    const lower = key.length === 1 ? key.toLowerCase() : key;
    const writing = typing(event.target);
    if (ctrl && !writing) {
      if (lower === 'z' && !event.shiftKey) { event.preventDefault(); layer.undo(); return; }
      if (lower === 'y' || (lower === 'z' && event.shiftKey)) { event.preventDefault(); layer.redo(); return; }
    }
    if (writing) return;
    const record = layer.selectedRecord();
    if (ctrl && lower === 'd') {
      if (!record) return;
      event.preventDefault();
      if (state.annotateAllowed === true && isPdf(doc)) layer.duplicate(record.key);
      return;
    }
    if (ctrl) return;
    if ((key === 'Delete' || key === 'Backspace') && record && layer.tool === 'annotation') {
      event.preventDefault();
      if (state.annotateAllowed === true) layer.remove(record.key);
      return;
    }
    if (key === 'Escape' && !document.body.classList.contains('reading-mode')) {
      if (layer.draft) {
        layer.draft = null;
        if (has(layer, 'drawAll')) layer.drawAll();
      } else if (record || layer.selected) {
        layer.select(null);
      } else if (layer.tool !== 'select' && layer.tool !== 'hand') {
        setTool('select');
      }
    }
  }

  // ---- wiring -------------------------------------------------------------------------

  function wire() {
    for (const el of [...toolButtons(), ...CONTROL_IDS.map($), ...HISTORY_IDS.map($)]) {
      if (!el) continue;
      ownTitle.set(el, el.getAttribute('data-ready-title') || el.getAttribute('title') || '');
      el.removeAttribute('data-later');
    }
    for (const el of toolButtons()) {
      el.addEventListener('click', () => {
        const layer = layerOf(active());
        const tool = el.dataset.tool;
        setTool(layer && layer.tool === tool && tool !== 'annotation' ? 'annotation' : tool);
      });
    }
    for (const id of HISTORY_IDS) {
      const el = $(id);
      if (!el) continue;
      el.addEventListener('click', () => {
        const layer = layerOf(active());
        if (!layer) return;
        if (id.endsWith('undo')) layer.undo();
        else layer.redo();
      });
    }
    fillRibbonLists();
    const on = (id, type, fn) => { const el = $(id); if (el) el.addEventListener(type, () => fn(el)); };
    on('ann-edit', 'click', () => {
      const layer = layerOf(active());
      if (!layer || !layer.selectedRecord()) return;
      showInspector(true);
      drawInspector(true);
    });
    on('ann-duplicate', 'click', () => {
      const layer = layerOf(active());
      const r = layer && layer.selectedRecord();
      if (r) layer.duplicate(r.key);
    });
    on('ann-delete', 'click', () => {
      const layer = layerOf(active());
      const r = layer && layer.selectedRecord();
      if (r) layer.remove(r.key);
    });
    on('ann-keep', 'change', (el) => {
      for (const doc of (state.docs && state.docs.list) || []) if (layerOf(doc)) layerOf(doc).keepTool = el.checked;
    });
    on('show-annotations-check', 'change', (el) => {
      const layer = layerOf(active());
      if (layer && has(layer, 'setVisible')) layer.setVisible(el.checked);
    });
    on('inspector-apply', 'click', apply);
    on('inspector-cancel', 'click', cancel);
    on('inspector-delete', 'click', () => {
      const layer = layerOf(active());
      const r = layer && layer.selectedRecord();
      state.draft = null;
      if (r) layer.remove(r.key);
    });
    on('comments-search', 'input', drawComments);
    for (const id of ['comments-type', 'comments-author', 'comments-sort']) on(id, 'change', drawComments);
    // In the capture phase, so reading mode is still on when its own Escape handler runs.
    document.addEventListener('keydown', onKey, true);
  }

  function init(options) {
    const o = options || {};
    state.docs = o.docs || null;
    state.invoke = typeof o.invoke === 'function' ? o.invoke : null;
    const values = settingsValues();
    if (values && values.annotation && typeof values.annotation.author === 'string') state.author = values.annotation.author.trim();
    wire();
    if (has(state.docs, 'on')) {
      state.docs.on('active', attach);
      state.docs.on('closed', (doc) => { const layer = layerOf(doc); if (has(layer, 'destroy')) layer.destroy(); });
    }
    for (const doc of (state.docs && state.docs.list) || []) adopt(doc);
    attach(active());
  }

  window.TomelAnnotateUI = Object.freeze({
    init, adopt, attach, setTool, drawTools, drawInspector, apply, cancel, showInspector,
    applyAppearance, drawComments, drawState,
    get author() { return state.author; },
    set author(value) { state.author = typeof value === 'string' ? value.trim() : ''; },
    get docs() { return state.docs; },
    get draft() { return state.draft; },
    get annotateAllowed() { return state.annotateAllowed; },
    rules: Object.freeze({ defaultsFromSettings, commentsShown, authorsOf }),
  });
})();
