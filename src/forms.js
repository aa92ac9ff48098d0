// Filling the form fields a PDF already has. pdf.js draws the fields, keeps
// what is typed in its annotation storage and writes it on save; this module
// adds the order of the fields across pages, undoable typing in the shared
// history of the document's annotation layer, a completeness check, Clear
// and Reset, and locked fields where the file or its certification forbids
// filling. Form scripts are never run, so a form that has them says so.
//
// Global TomelForms:
//   init({docs}), adopt(doc), attach(doc)
//   showValue(doc, id), decorate(doc, page), decorateAll(doc), highlight(on)
//   focusField(doc, field) -> promise of whether it could be focused
//   step(direction, byTab), checkRequired(), clearField(), reset(), say(text), drawState()
//   fieldsOf(doc) -> promise of the field records; valueOf(doc, field); isEmpty(doc, field)
//   state: {docs, lastField, typingPause, highlighted}
// Per document it sets formFields, missingFields, formsLocked, formsScripted
// and flushFields (turns pending typing into a step; the saving flow calls it).
(() => {
  'use strict';

  const EDITOR_PREFIX = 'pdfjs_internal_editor_';
  const FOCUS_TRIES = 60;
  const FOCUS_GAP_MS = 50;
  const LISTED = 4;
  const CONTROLS = ['form-highlight', 'form-prev', 'form-next', 'form-check', 'form-clear', 'form-reset'];
  const FILLABLE = new Set(['text', 'choice', 'checkbox', 'radio']);
  const SHOWN_CHARS = 65536;
  const CUT_TITLE_START = 'This field holds ';

  const CERTIFIED = 'This PDF was certified by its author with no changes allowed';
  const NO_FILL = 'This PDF does not allow filling its form';
  const XFA = 'This is a dynamic (XFA) form. Tomel cannot show or fill it.';
  const SCRIPTS = 'This form has scripts for calculations or checks. Tomel does not run them, so totals and checks are not updated as you type.';
  const SIGNED = 'This PDF is signed. Changes you save are added after its signatures, and readers will show them as changes made after signing.';
  const CHECKS_NOT_RUN = " Tomel does not run this form's scripts, so the checks they make were not run.";

  const state = { docs: null, lastField: null, typingPause: 1000, highlighted: true };
  const names = new Map();
  const own = new WeakMap();

  const $ = (id) => document.getElementById(id);
  const has = (o, k) => !!o && typeof o[k] === 'function';
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const isPdf = (doc) => !!doc && doc.kind === 'pdf' && !!doc.pdf && !!doc.pdf.annotationStorage;
  const active = () => (state.docs ? state.docs.active : null);
  const signing = () => window.TomelSignUI;

  function ownOf(doc) {
    let o = own.get(doc);
    if (!o) {
      o = { pending: new Map(), replaying: false, timer: null, reading: null, byId: new Map(), adopted: false };
      own.set(doc, o);
    }
    return o;
  }

  // ---- field records -------------------------------------------------------

  function countActions(actions) {
    if (!actions) return 0;
    if (actions instanceof Map) return actions.size;
    return typeof actions === 'object' ? Object.keys(actions).length : 0;
  }

  function kindOf(a) {
    switch (a.fieldType) {
      case 'Tx': return 'text';
      case 'Ch': return 'choice';
      case 'Sig': return 'signature';
      case 'Btn': return a.checkBox ? 'checkbox' : a.radioButton ? 'radio' : a.pushButton ? 'button' : 'other';
      default: return 'other';
    }
  }

  function recordOf(a, page) {
    const name = typeof a.fieldName === 'string' ? a.fieldName : '';
    return {
      id: a.id,
      name,
      page,
      type: a.fieldType,
      label: a.alternativeText || name || '',
      kind: kindOf(a),
      required: !!a.required,
      readOnly: !!a.readOnly,
      hidden: !!a.hidden,
      fieldValue: a.fieldValue,
      defaultValue: a.defaultFieldValue,
      exportValue: a.radioButton ? a.buttonValue : a.exportValue,
      options: Array.isArray(a.options) ? a.options : [],
      scripted: countActions(a.actions) > 0,
      rect: a.rect,
      signed: false,
    };
  }

  const fillable = (f) => FILLABLE.has(f.kind) && !f.readOnly && !f.hidden;
  const inOrder = (fields) => (fields || []).filter((f) => (fillable(f) || f.kind === 'signature') && !f.readOnly && !f.hidden);
  const isOn = (value, exportValue) => value !== undefined && value !== null && value !== '' && value !== 'Off' && value === exportValue;
  const isBox = (f) => f.kind === 'checkbox' || f.kind === 'radio';

  async function readFields(doc) {
    const list = [];
    for (let n = 1; n <= doc.pageCount; n++) {
      let annotations = [];
      try { annotations = await (await doc.pdf.getPage(n)).getAnnotations(); } catch (_) { annotations = []; }
      for (const a of annotations || []) {
        if (a && a.subtype === 'Widget' && a.fieldType) list.push(recordOf(a, n));
      }
    }
    if (list.some((f) => f.kind === 'signature') && has(signing(), 'signedFields')) {
      let signed = null;
      try { signed = await signing().signedFields(doc); } catch (_) { signed = null; }
      for (const f of list) if (f.kind === 'signature') f.signed = !!signed && has(signed, 'has') && signed.has(f.name);
    }
    return list;
  }

  function fieldsOf(doc) {
    const o = ownOf(doc);
    if (!o.reading) {
      o.reading = readFields(doc).then((list) => {
        doc.formFields = list;
        o.byId = new Map(list.map((f) => [f.id, f]));
        return list;
      });
    }
    return o.reading;
  }

  const fileValue = (f) => (isBox(f) ? isOn(f.fieldValue, f.exportValue) : f.fieldValue);
  const storedOf = (doc, id) => doc.pdf.annotationStorage.getRawValue(id);
  // A stored entry without a value (only a formatted text, say) still shows the file's value.
  const effective = (f, stored) => (stored !== undefined && stored !== null && 'value' in stored ? stored.value : fileValue(f));

  function valueOf(doc, f) {
    return effective(f, storedOf(doc, f.id));
  }

  function blank(value) {
    if (Array.isArray(value)) return value.every((v) => v === undefined || v === null || String(v).trim() === '');
    return value === undefined || value === null || String(value).trim() === '';
  }

  function isEmpty(doc, f, fields) {
    if (f.kind === 'signature') return !f.signed;
    if (f.kind === 'radio') {
      return !(fields || doc.formFields || [f]).some((g) => g.kind === 'radio' && g.name === f.name && valueOf(doc, g) === true);
    }
    if (f.kind === 'checkbox') return valueOf(doc, f) !== true;
    return blank(valueOf(doc, f));
  }

  // ---- history ---------------------------------------------------------------

  function layerOf(doc) {
    const layer = doc && doc.annotations;
    if (!layer || !layer.set) return null;
    if (layer.set.onField !== ownOf(doc).onField) layer.set.onField = ownOf(doc).onField;
    return layer;
  }

  // pdf.js itself stores values while it draws (the unchecked radios of a
  // checked group): a value that reads as the file's own is no change.
  function unchanged(doc, id, before, after) {
    const f = ownOf(doc).byId.get(id);
    if (!f) return same(before, after);
    return same(effective(f, before), effective(f, after));
  }

  function flush(doc) {
    const o = ownOf(doc);
    clearTimeout(o.timer);
    o.timer = null;
    if (!o.pending.size || !isPdf(doc)) return null;
    const changes = [];
    for (const [id, before] of o.pending) {
      const after = copy(storedOf(doc, id));
      if (!unchanged(doc, id, before, after)) changes.push({ id, before, after });
    }
    o.pending.clear();
    const layer = layerOf(doc);
    if (!changes.length || !layer) return null;
    const step = layer.set.applyFields(changes, 'Fill field');
    layer.changed('edit');
    return step;
  }

  function replay(doc, id, value) {
    const o = ownOf(doc);
    const storage = doc.pdf.annotationStorage;
    o.replaying = true;
    try {
      // setValue merges into what is there; a replayed value replaces it.
      storage.remove(id);
      if (value !== undefined && value !== null) storage.setValue(id, copy(value));
    } finally {
      o.replaying = false;
    }
    o.pending.delete(id);
    showValue(doc, id);
  }

  function inFormLayer(doc, target) {
    return target instanceof Element && doc.scroller && doc.scroller.contains(target) && !!target.closest('.annotationLayer');
  }

  function adopt(doc) {
    if (!isPdf(doc)) return;
    const o = ownOf(doc);
    if (o.adopted) return;
    o.adopted = true;
    const storage = doc.pdf.annotationStorage;
    const setValue = storage.setValue;
    storage.setValue = function setValueRemembered(key, value) {
      if (!o.replaying && typeof key === 'string' && !key.startsWith(EDITOR_PREFIX) && !o.pending.has(key)) {
        o.pending.set(key, copy(storage.getRawValue(key)));
      }
      return setValue.call(this, key, value);
    };
    o.onField = (id, value) => replay(doc, id, value);
    layerOf(doc);
    doc.flushFields = () => flush(doc);
    doc.missingFields = new Set();
    doc.formsLocked = null;
    doc.formsScripted = false;

    const scroller = doc.scroller;
    if (scroller) {
      scroller.classList.toggle('fields-plain', !state.highlighted);
      scroller.addEventListener('change', (event) => {
        if (!inFormLayer(doc, event.target)) return;
        clearTimeout(o.timer);
        o.timer = setTimeout(() => flush(doc), 0);
      }, true);
      scroller.addEventListener('input', (event) => {
        if (!inFormLayer(doc, event.target)) return;
        clearTimeout(o.timer);
        o.timer = setTimeout(() => flush(doc), state.typingPause);
      }, true);
      scroller.addEventListener('focusin', (event) => {
        const target = event.target;
        if (!inFormLayer(doc, target) || !target.hasAttribute('data-element-id')) return;
        state.lastField = { doc, id: target.getAttribute('data-element-id') };
        drawState();
      });
    }
    if (doc.eventBus) doc.eventBus.on('annotationlayerrendered', (event) => decorate(doc, event.pageNumber));
    fieldsOf(doc).then(() => { if (active() === doc) attach(doc); }, () => {});
  }

  // ---- showing and marking ---------------------------------------------------

  function pageElement(doc, page) {
    return doc.scroller ? doc.scroller.querySelector(`.page[data-page-number="${Number(page)}"]`) : null;
  }

  function elementOf(doc, id) {
    if (!doc.scroller) return null;
    return doc.scroller.querySelector(`.annotationLayer [data-element-id="${CSS.escape(String(id))}"]`);
  }

  function showValue(doc, id) {
    const el = elementOf(doc, id);
    if (!el) return;
    const f = ownOf(doc).byId.get(id);
    const stored = storedOf(doc, id);
    const value = stored !== undefined ? stored.value : f ? valueOf(doc, f) : undefined;
    if (el.type === 'checkbox' || el.type === 'radio') {
      el.checked = value === true;
    } else if (el.tagName === 'SELECT') {
      const wanted = Array.isArray(value) ? value.map(String) : value === undefined || value === null ? [] : [String(value)];
      let chosen = false;
      for (const option of el.options) {
        option.selected = !option.hasAttribute('data-tomel-blank') && wanted.includes(option.value);
        if (option.selected) chosen = true;
      }
      if (!chosen && !el.multiple && !(el.size > 1)) {
        let none = el.querySelector('option[data-tomel-blank]');
        if (!none) {
          none = document.createElement('option');
          none.value = ' ';
          none.hidden = true;
          none.setAttribute('data-tomel-blank', '');
          el.prepend(none);
        }
        none.selected = true;
      }
    } else if ('value' in el) {
      showText(el, value === undefined || value === null ? '' : String(value));
    }
  }

  // A value longer than any field box can show is drawn cut and not typed in
  // here (the renderer draws a file's value the same way); the annotation
  // storage keeps it whole, so saving writes it as it is.
  function showText(el, text) {
    const cut = text.length > SHOWN_CHARS;
    el.value = cut ? text.slice(0, SHOWN_CHARS) : text;
    if (cut) el.setAttribute('data-tomel-cut', String(text.length));
    else if (el.hasAttribute('data-tomel-cut')) el.removeAttribute('data-tomel-cut');
    el.readOnly = cut;
    if (cut) el.title = cutTitle(el);
    else if (el.title.startsWith(CUT_TITLE_START)) el.title = '';
  }

  function cutTitle(el) {
    const whole = Number(el.getAttribute('data-tomel-cut'));
    return CUT_TITLE_START + `${whole.toLocaleString('en-US')} characters, more than Tomel can show: the first ` +
      `${SHOWN_CHARS.toLocaleString('en-US')} are shown and the field cannot be typed in here. Its value is kept whole.`;
  }

  function mark(doc, page) {
    const root = pageElement(doc, page);
    if (!root) return;
    const missing = doc.missingFields || new Set();
    for (const el of root.querySelectorAll('[data-element-id]')) {
      el.classList.toggle('field-missing', missing.has(el.getAttribute('data-element-id')));
      if (el.hasAttribute('data-tomel-cut')) el.title = cutTitle(el);
      else if (el.title.startsWith(CUT_TITLE_START)) el.title = '';
    }
    if (doc.formsLocked) {
      for (const el of root.querySelectorAll('.annotationLayer input, .annotationLayer textarea, .annotationLayer select')) {
        el.disabled = true;
        el.title = doc.formsLocked;
      }
    }
  }

  async function decorate(doc, page) {
    if (!isPdf(doc)) return;
    mark(doc, page);
    if (has(signing(), 'drawFields')) {
      try { await signing().drawFields(doc, page); } catch (_) { /* the fields stay as the renderer drew them */ }
      mark(doc, page);
    }
  }

  function decorateAll(doc) {
    if (!isPdf(doc)) return;
    for (let n = 1; n <= doc.pageCount; n++) decorate(doc, n);
  }

  function highlight(on) {
    state.highlighted = !!on;
    for (const doc of (state.docs && state.docs.list) || []) {
      if (doc.scroller) doc.scroller.classList.toggle('fields-plain', !state.highlighted);
    }
    const button = $('form-highlight');
    if (button) {
      button.setAttribute('aria-pressed', String(state.highlighted));
      button.classList.toggle('active', state.highlighted);
    }
  }

  // ---- moving between fields -------------------------------------------------

  async function focusField(doc, field) {
    if (doc.page !== field.page) doc.goToPage(field.page, { jump: true });
    let el = elementOf(doc, field.id);
    for (let i = 1; !el && i < FOCUS_TRIES; i++) {
      await sleep(FOCUS_GAP_MS);
      el = elementOf(doc, field.id);
    }
    if (!el) return false;
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    el.focus({ preventScroll: true });
    state.lastField = { doc, id: field.id };
    drawState();
    return true;
  }

  async function signIfAsked(doc, field) {
    const sign = signing();
    if (!has(sign, 'loadFields') || !has(sign, 'signField')) return;
    let slots = [];
    try { slots = await sign.loadFields(doc, field.page); } catch (_) { slots = []; }
    const slot = (slots || []).find((s) => s.id === field.id || (field.name && s.name === field.name));
    if (slot) sign.signField({ page: field.page, rect: slot.rect || field.rect, name: field.name, label: field.label });
  }

  async function step(direction, byTab) {
    const doc = active();
    if (!isPdf(doc)) return;
    const list = inOrder(await fieldsOf(doc));
    if (!list.length || active() !== doc) return;
    const last = state.lastField;
    const at = last && last.doc === doc ? list.findIndex((f) => f.id === last.id) : -1;
    const next = at < 0 ? (direction > 0 ? 0 : list.length - 1) : (at + direction + list.length) % list.length;
    const field = list[next];
    state.lastField = { doc, id: field.id };
    const focused = await focusField(doc, field);
    if (!byTab && focused && field.kind === 'signature' && !field.signed) await signIfAsked(doc, field);
  }

  function onKey(event) {
    // Some engines report Shift+Tab as "Unidentified": the key code says Tab.
    if (!(event.key === 'Tab' || event.keyCode === 9) || event.ctrlKey || event.altKey || event.metaKey) return;
    const doc = active();
    if (!isPdf(doc) || !doc.formFields || !inFormLayer(doc, event.target)) return;
    const holder = event.target.closest('[data-element-id]');
    if (!holder) return;
    const list = inOrder(doc.formFields);
    const at = list.findIndex((f) => f.id === holder.getAttribute('data-element-id'));
    if (at < 0) return;
    const direction = event.shiftKey ? -1 : 1;
    // Past either end the browser takes the key, so Tab leaves the form.
    if (at + direction < 0 || at + direction >= list.length) return;
    event.preventDefault();
    state.lastField = { doc, id: list[at].id };
    step(direction, true);
  }

  // ---- checks, Clear and Reset -----------------------------------------------

  async function checkRequired() {
    const doc = active();
    if (!isPdf(doc)) return;
    flush(doc);
    const fields = await fieldsOf(doc);
    const required = [];
    const groups = new Set();
    for (const f of inOrder(fields)) {
      if (!f.required) continue;
      if (f.kind === 'radio') {
        if (groups.has(f.name)) continue;
        groups.add(f.name);
      }
      required.push(f);
    }
    const missing = required.filter((f) => isEmpty(doc, f, fields));
    doc.missingFields = new Set(missing.map((f) => f.id));
    decorateAll(doc);
    let text;
    if (!required.length) {
      text = 'This form marks no fields as required.';
    } else if (!missing.length) {
      text = 'Every required field has a value.';
    } else {
      const n = missing.length;
      const named = missing.slice(0, LISTED).map((f) => '\u201c' + (f.label || f.name || 'unnamed') + '\u201d on page ' + f.page);
      text = n + (n === 1 ? ' required field is' : ' required fields are') + ' empty: ' + named.join(', ') +
        (n > LISTED ? ', and ' + (n - LISTED) + ' more.' : '.');
    }
    if (doc.formsScripted) text += CHECKS_NOT_RUN;
    say(text);
    if (missing.length) await focusField(doc, missing[0]);
  }

  function fire(el, ...types) {
    for (const type of types) el.dispatchEvent(new Event(type, { bubbles: true }));
  }

  function clearField() {
    const doc = active();
    const last = state.lastField;
    if (!isPdf(doc) || !last || last.doc !== doc) return;
    const el = elementOf(doc, last.id);
    if (!el || el.disabled || el.readOnly || el.classList.contains('sig-field-slot')) return;
    if (el.type === 'checkbox' || el.type === 'radio') {
      el.checked = false;
      fire(el, 'change');
    } else if (el.tagName === 'SELECT') {
      for (const option of el.options) option.selected = false;
      fire(el, 'input', 'change');
    } else if ('value' in el) {
      el.value = '';
      fire(el, 'input', 'change');
    }
    el.focus({ preventScroll: true });
  }

  function defaultOf(f) {
    if (isBox(f)) return isOn(f.defaultValue, f.exportValue);
    return f.defaultValue === undefined || f.defaultValue === null ? '' : f.defaultValue;
  }

  // A list's value may be one text or several; "" and [] both choose nothing.
  function sameValue(f, a, b) {
    if (f.kind !== 'choice') return same(a === undefined || a === null ? '' : a, b === undefined || b === null ? '' : b);
    const list = (v) => (Array.isArray(v) ? v : blank(v) ? [] : [v]).map(String).sort();
    return same(list(a), list(b));
  }

  async function reset() {
    const doc = active();
    if (!isPdf(doc)) return;
    flush(doc);
    const dialog = window.TomelDialog;
    if (!has(dialog, 'ask')) return;
    const answer = await dialog.ask({
      title: 'Reset form',
      text: 'Put every field of \u201c' + doc.name + '\u201d back to its default value? You can undo this.',
      buttons: [{ label: 'Reset', value: 'reset', primary: true }, { label: 'Cancel', value: 'cancel' }],
      cancel: 'cancel',
    });
    if (answer !== 'reset') return;
    const fields = await fieldsOf(doc);
    const changes = [];
    for (const f of fields.filter(fillable)) {
      const after = defaultOf(f);
      const stored = storedOf(doc, f.id);
      if (sameValue(f, valueOf(doc, f), after)) continue;
      changes.push({ id: f.id, before: copy(stored), after: { value: after } });
    }
    if (!changes.length) {
      say('Every field already has its default value.');
      return;
    }
    for (const c of changes) replay(doc, c.id, c.after);
    const layer = layerOf(doc);
    if (!layer) return;
    layer.set.applyFields(changes, 'Reset form');
    layer.changed('edit');
  }

  // ---- the Forms tab ---------------------------------------------------------

  function say(text) {
    const note = $('form-note');
    const line = $('form-note-text');
    if (line) line.textContent = text || '';
    if (note) note.hidden = !text;
  }

  function drawState() {
    const doc = active();
    const pdf = isPdf(doc);
    const list = pdf ? inOrder(doc.formFields) : [];
    const locked = pdf ? doc.formsLocked : null;
    const reason = !doc ? 'Open a PDF first' : !list.length ? 'No supported form fields found' : locked || null;
    const none = !doc || !list.length;
    const set = (id, disabled, title) => {
      const el = $(id);
      if (!el) return;
      el.disabled = disabled;
      el.title = title;
    };
    set('form-highlight', none, reason || names.get('form-highlight') || '');
    for (const id of ['form-prev', 'form-next', 'form-check', 'form-reset']) set(id, none || !!locked, reason || names.get(id) || '');
    const last = state.lastField;
    const field = last && last.doc === doc ? list.find((f) => f.id === last.id) : null;
    const clearable = !!list.length && !locked && !!field && field.kind !== 'signature';
    set('form-clear', !clearable, clearable ? names.get('form-clear') || '' : reason || 'Click in a field to clear it');
  }

  async function isPureXfa(doc) {
    if (doc.pdf.isPureXfa) return true;
    // pdf.js answers isPureXfa only with XFA rendering on, which the window
    // keeps off: an XFA form with no AcroForm fields is as good as pure.
    try {
      const { info } = await doc.pdf.getMetadata();
      return !!info && !!info.IsXFAPresent && !info.IsAcroFormPresent;
    } catch (_) {
      return false;
    }
  }

  async function attach(doc) {
    say('');
    drawState();
    if (!isPdf(doc)) return;
    layerOf(doc);
    const fields = await fieldsOf(doc);
    if (active() !== doc) return;
    let permissions = null;
    try { permissions = await doc.permissions(); } catch (_) { permissions = null; }
    doc.formsLocked = doc.certified ? CERTIFIED : permissions && permissions.fill === false ? NO_FILL : null;
    let scripted = fields.some((f) => f.scripted);
    if (!scripted) {
      try { scripted = !!(await doc.pdf.hasJSActions()); } catch (_) { scripted = false; }
    }
    doc.formsScripted = scripted;
    const pureXfa = await isPureXfa(doc);
    if (active() !== doc) return;
    const canFill = fields.some(fillable);
    const parts = [];
    if (pureXfa) parts.push(XFA);
    else if (canFill && scripted) parts.push(SCRIPTS);
    if (doc.formsLocked && canFill) parts.push(doc.formsLocked + '.');
    if (doc.signed && !doc.certified) parts.push(SIGNED);
    say(parts.join(' '));
    drawState();
    decorateAll(doc);
  }

  function init(options) {
    state.docs = (options && options.docs) || null;
    document.addEventListener('keydown', onKey, true);
    for (const id of CONTROLS) {
      const el = $(id);
      if (!el) continue;
      el.disabled = false;
      names.set(id, el.title || el.textContent.trim());
    }
    const on = (id, fn) => { const el = $(id); if (el) el.addEventListener('click', fn); };
    on('form-highlight', () => highlight(!state.highlighted));
    on('form-prev', () => step(-1, false));
    on('form-next', () => step(1, false));
    on('form-check', () => checkRequired());
    on('form-clear', () => clearField());
    on('form-reset', () => reset());
    on('form-note-close', () => say(''));
    const docs = state.docs;
    if (docs && has(docs, 'on')) {
      docs.on('active', (doc) => attach(doc));
      docs.on('closed', (doc) => {
        if (state.lastField && state.lastField.doc === doc) state.lastField = null;
        drawState();
      });
    }
    highlight(true);
    drawState();
  }

  window.TomelForms = Object.freeze({
    state, init, adopt, attach, showValue, decorate, decorateAll, highlight, focusField, step,
    checkRequired, clearField, reset, say, drawState, fieldsOf, valueOf, isEmpty,
  });
})();
