// The application's annotations as data: kinds, defaults, the record an
// annotation is held as, reading the renderer's annotations into records,
// the renderer storage entries its writers put into the PDF, and a document's
// set of records with its undo history and saved state. Nothing here needs
// the window, so the page logic tests run it as it is.
//
// Interface (global TomelAnnotations):
//   T                      type codes the renderer's writers take
//   KINDS                  [{kind, label, subtype, type, markup}] in menu order
//   DEFAULTS               kind -> the fields a new record starts with
//   SWATCHES               [{name, rgb}]; NOTE_SIZE the note icon's side (pt)
//   DASH                   the one dashed pattern, for the model and inspector
//   create(kind, page, fields, author, now) -> record
//   boundsOf(record) -> [x1, y1, x2, y2]; moved(record, dx, dy); resized(record, rect)
//   resizable(record), movable(record) -> boolean
//   fromPdf(annotation, page) -> record or null   (annotation: renderer data)
//   serialize(record, now) -> storage entry or null; serializeDeletion(record)
//   isWrittenCopy(record, found) -> whether `found`, read from a file, is what a
//                          save wrote of `record` (a record made here)
//   BOOK_KINDS; AnnotationSet; clone(value); imagePixels (set by signing)
//   Layer                  what a document's annotation layer holds whatever
//                          the document: doc, options, set, tool, selection,
//                          defaults; author(), changed(what), select(key),
//                          selectedRecord(), remove(key). A layer gives drawAll().
//   toCollection(records, bookName) -> a book's annotation collection
//   fromCollection(json) -> the book records of a collection that can be anchored
(() => {
  'use strict';

  const T = Object.freeze({
    FREETEXT: 3, HIGHLIGHT: 9, INK: 15,
    TEXT: 1001, LINE: 1004, SQUARE: 1005, CIRCLE: 1006,
    UNDERLINE: 1010, STRIKEOUT: 1012, SIGNATURE: 1013,
  });

  const KINDS = Object.freeze([
    ['highlight', 'Highlight', 'Highlight', T.HIGHLIGHT, true],
    ['underline', 'Underline', 'Underline', T.UNDERLINE, true],
    ['strike', 'Strike through', 'StrikeOut', T.STRIKEOUT, true],
    ['note', 'Note', 'Text', T.TEXT, false],
    ['textbox', 'Text box', 'FreeText', T.FREETEXT, false],
    ['pen', 'Pen', 'Ink', T.INK, false],
    ['line', 'Line', 'Line', T.LINE, false],
    ['arrow', 'Arrow', 'Line', T.LINE, false],
    ['rectangle', 'Rectangle', 'Square', T.SQUARE, false],
    ['ellipse', 'Ellipse', 'Circle', T.CIRCLE, false],
    ['signature', 'Signature', 'Stamp', T.SIGNATURE, false],
    ['stamp', 'Stamp', 'Stamp', T.SIGNATURE, false],
  ].map(([kind, label, subtype, type, markup]) => Object.freeze({ kind, label, subtype, type, markup })));
  const KIND = new Map(KINDS.map((k) => [k.kind, k]));

  const DASH = Object.freeze([4, 3]);
  const NOTE_SIZE = 22;

  const shape = (color) => ({ color, opacity: 1, thickness: 2, dash: [] });
  const DEFAULTS = deepFreeze({
    highlight: { color: [255, 228, 92], opacity: 0.4 },
    underline: { color: [0, 102, 204], opacity: 1 },
    strike: { color: [204, 32, 48], opacity: 1 },
    note: { color: [255, 214, 64], opacity: 1 },
    textbox: { color: [32, 32, 32], opacity: 1, fontSize: 12 },
    pen: { color: [204, 32, 48], opacity: 1, thickness: 2 },
    line: shape([32, 32, 32]),
    arrow: shape([32, 32, 32]),
    rectangle: { ...shape([204, 32, 48]), fill: null },
    ellipse: { ...shape([204, 32, 48]), fill: null },
    signature: { color: [0, 0, 0], opacity: 1 },
    stamp: { color: [0, 0, 0], opacity: 1 },
  });

  const SWATCHES = deepFreeze([
    { name: 'Yellow', rgb: [255, 228, 92] },
    { name: 'Green', rgb: [158, 222, 120] },
    { name: 'Blue', rgb: [120, 176, 255] },
    { name: 'Pink', rgb: [247, 150, 190] },
    { name: 'Red', rgb: [204, 32, 48] },
    { name: 'Black', rgb: [32, 32, 32] },
  ]);

  const BOOK_KINDS = Object.freeze(['highlight', 'underline', 'strike', 'note']);
  const RESIZABLE = new Set(['rectangle', 'ellipse', 'textbox', 'pen', 'line', 'arrow', 'signature']);

  function deepFreeze(o) {
    if (o && typeof o === 'object') {
      for (const v of Object.values(o)) deepFreeze(v);
      Object.freeze(o);
    }
    return o;
  }

  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  // ---- keys and records --------------------------------------------------------

  let counter = 0;
  function newKey(now) {
    const ms = Number.isFinite(now) ? now : Date.now();
    const key = 'a' + Math.floor(ms).toString(36) + counter.toString(36);
    counter += 1;
    return key;
  }

  function isoOf(now) {
    if (now instanceof Date) return now.toISOString();
    if (typeof now === 'string' && now) return new Date(now).toISOString();
    return new Date(Number.isFinite(now) ? now : Date.now()).toISOString();
  }

  function create(kind, page, fields, author, now) {
    const time = now instanceof Date ? now.getTime() : (Number.isFinite(now) ? now : Date.now());
    const when = isoOf(time);
    const record = {
      key: newKey(time), kind, page, rect: [0, 0, 0, 0],
      contents: '', author: author || '', created: when, modified: when,
      ref: null, popupRef: null, editable: true,
      ...clone(DEFAULTS[kind] || {}),
      ...clone(fields || {}),
    };
    record.rect = boundsOf(record);
    return record;
  }

  // ---- geometry ------------------------------------------------------------------

  // A loop, not Math.min(...xs): an ink of a million points is more
  // arguments than a call may take.
  function box(xs, ys, pad) {
    let x1 = Infinity, y1 = Infinity, x2 = -Infinity, y2 = -Infinity;
    for (const x of xs) { if (x < x1) x1 = x; if (x > x2) x2 = x; }
    for (const y of ys) { if (y < y1) y1 = y; if (y > y2) y2 = y; }
    return [x1 - pad, y1 - pad, x2 + pad, y2 + pad];
  }

  function boundsOf(r) {
    const pad = (r.thickness || 1) / 2 + 1;
    if (Array.isArray(r.quads) && r.quads.length) {
      const xs = [], ys = [];
      for (const q of r.quads) for (let i = 0; i + 1 < q.length; i += 2) { xs.push(q[i]); ys.push(q[i + 1]); }
      return box(xs, ys, 0);
    }
    if (Array.isArray(r.paths) && r.paths.some((p) => p.length >= 2)) {
      const xs = [], ys = [];
      for (const p of r.paths) for (let i = 0; i + 1 < p.length; i += 2) { xs.push(p[i]); ys.push(p[i + 1]); }
      return box(xs, ys, pad);
    }
    if (Array.isArray(r.line) && r.line.length === 4) {
      const l = r.line;
      const grow = pad + (r.kind === 'arrow' ? Math.max(6, (r.thickness || 1) * 4) : 0);
      return box([l[0], l[2]], [l[1], l[3]], grow);
    }
    const q = r.rect || [0, 0, 0, 0];
    return [Math.min(q[0], q[2]), Math.min(q[1], q[3]), Math.max(q[0], q[2]), Math.max(q[1], q[3])];
  }

  const shiftPairs = (list, dx, dy) => list.map((v, i) => v + (i % 2 ? dy : dx));

  function moved(r, dx, dy) {
    const out = clone(r);
    if (Array.isArray(out.quads)) out.quads = out.quads.map((q) => shiftPairs(q, dx, dy));
    if (Array.isArray(out.paths)) out.paths = out.paths.map((p) => shiftPairs(p, dx, dy));
    if (Array.isArray(out.line)) out.line = shiftPairs(out.line, dx, dy);
    if (Array.isArray(out.rect)) out.rect = shiftPairs(out.rect, dx, dy);
    out.rect = boundsOf(out);
    return out;
  }

  function resized(r, rect) {
    const out = clone(r);
    const nr = [Math.min(rect[0], rect[2]), Math.min(rect[1], rect[3]), Math.max(rect[0], rect[2]), Math.max(rect[1], rect[3])];
    const old = boundsOf(r);
    const sx = (nr[2] - nr[0]) / Math.max(old[2] - old[0], 0.000001);
    const sy = (nr[3] - nr[1]) / Math.max(old[3] - old[1], 0.000001);
    const scale = (list) => list.map((v, i) => (i % 2 ? nr[1] + (v - old[1]) * sy : nr[0] + (v - old[0]) * sx));
    if (Array.isArray(out.line) && out.line.length === 4) out.line = scale(out.line);
    else if (Array.isArray(out.paths) && out.paths.length) out.paths = out.paths.map(scale);
    else out.rect = nr;
    out.rect = boundsOf(out);
    return out;
  }

  const resizable = (r) => !!r && RESIZABLE.has(r.kind);
  const movable = (r) => !!r && !!r.editable && !r.fixed;

  // ---- reading the renderer's annotations --------------------------------------

  // D:YYYYMMDDHHmmSS then an optional zone: Z, or +/- hours and minutes.
  const DATE = /^(?:D:)?(\d{4})(\d{2})?(\d{2})?(\d{2})?(\d{2})?(\d{2})?(?:([Zz+-])(?:(\d{2})'?(?:(\d{2})'?)?)?)?/;
  function pdfDate(text) {
    const m = typeof text === 'string' ? DATE.exec(text.trim()) : null;
    if (!m) return '';
    const n = (v, d) => (v === undefined ? d : Number(v));
    let ms = Date.UTC(n(m[1]), n(m[2], 1) - 1, n(m[3], 1), n(m[4], 0), n(m[5], 0), n(m[6], 0));
    if (m[7] === '+' || m[7] === '-') {
      const offset = (n(m[8], 0) * 60 + n(m[9], 0)) * 60000;
      ms += m[7] === '+' ? -offset : offset;
    }
    const d = new Date(ms);
    return Number.isNaN(d.getTime()) ? '' : d.toISOString();
  }

  const textOf = (v) => (v && typeof v === 'object' ? (typeof v.str === 'string' ? v.str : '') : (typeof v === 'string' ? v : ''));
  const rgbOf = (c) => (c && c.length >= 3 ? [0, 1, 2].map((i) => Math.round(Number(c[i]) || 0)) : null);
  const nums = (a) => Array.from(a || [], Number);

  function quadsOf(points) {
    const flat = nums(points);
    const quads = [];
    for (let i = 0; i + 8 <= flat.length; i += 8) quads.push(flat.slice(i, i + 8));
    return quads;
  }

  function inkPaths(lists) {
    return Array.from(lists || [], (list) => {
      const out = [];
      for (const v of Array.from(list || [])) {
        if (v && typeof v === 'object') out.push(Number(v.x), Number(v.y));
        else out.push(Number(v));
      }
      return out;
    });
  }

  const DASHED_STYLE = 2;
  const STROKED = new Set(['Square', 'Circle', 'Line', 'Ink', 'Polygon', 'PolyLine']);
  function fromPdf(a, page) {
    if (!a || a.annotationType === 2 || a.subtype === 'Link' || a.subtype === 'Widget' || a.subtype === 'Popup') return null;
    const border = a.borderStyle || {};
    const dashed = border.style === DASHED_STYLE || border.style === 'dashed';
    const r = {
      key: 'f' + a.id, page, rect: nums(a.rect).slice(0, 4), ref: a.id || null, popupRef: a.popupRef || null,
      color: rgbOf(a.color) || [0, 0, 0],
      opacity: typeof a.opacity === 'number' ? a.opacity : 1,
      // A file's border of width 0 is no border: it stays 0 when edited. A shape
      // or line with no border entry at all has the format's default width, 1.
      thickness: border.noEntry && STROKED.has(a.subtype) ? 1
        : typeof border.width === 'number' && border.width >= 0 ? border.width : 1,
      dash: dashed ? (border.dashArray && border.dashArray.length ? nums(border.dashArray) : DASH.slice()) : [],
      contents: textOf(a.contentsObj !== undefined ? a.contentsObj : a.contents),
      author: textOf(a.titleObj !== undefined ? a.titleObj : a.title),
      created: pdfDate(a.creationDate), modified: pdfDate(a.modificationDate),
      editable: true, subtype: a.subtype,
    };
    if (r.rect.length < 4) r.rect = [0, 0, 0, 0];
    switch (a.subtype) {
      case 'Highlight': case 'Underline': case 'StrikeOut':
        r.kind = a.subtype === 'Highlight' ? 'highlight' : a.subtype === 'Underline' ? 'underline' : 'strike';
        r.quads = quadsOf(a.quadPoints);
        break;
      case 'Text': r.kind = 'note'; break;
      case 'Stamp': r.kind = 'stamp'; r.fixed = true; break;
      case 'FreeText': {
        r.kind = 'textbox';
        const lines = Array.isArray(a.textContent) ? a.textContent : null;
        r.text = lines && lines.length ? lines.join('\n') : r.contents;
        const da = a.defaultAppearanceData || {};
        r.fontSize = da.fontSize > 0 ? da.fontSize : 12;
        r.color = rgbOf(da.fontColor) || r.color;
        break;
      }
      case 'Ink': r.kind = 'pen'; r.paths = inkPaths(a.inkLists); break;
      case 'Square': case 'Circle':
        r.kind = a.subtype === 'Square' ? 'rectangle' : 'ellipse';
        r.fill = rgbOf(a.interiorColor);
        break;
      case 'Line':
        r.kind = Array.from(a.lineEndings || []).some((e) => String(e).includes('Arrow')) ? 'arrow' : 'line';
        r.line = a.lineCoordinates && a.lineCoordinates.length === 4 ? nums(a.lineCoordinates) : r.rect.slice();
        break;
      default:
        r.kind = 'other';
        r.editable = false;
        r.label = a.subtype || 'Annotation';
    }
    return r;
  }

  // ---- writing for the renderer ---------------------------------------------------

  const f32 = (list) => Float32Array.from(list);

  function inkLine(path) {
    const pts = path.length === 2 ? [path[0], path[1], path[0] + 0.01, path[1]] : path;
    const out = [];
    for (let i = 0; i + 1 < pts.length; i += 2) out.push(NaN, NaN, NaN, NaN, pts[i], pts[i + 1]);
    return f32(out);
  }

  function signatureImages(sig) {
    const pixels = api.imagePixels;
    return Array.from((sig && sig.images) || [], (img) => {
      const name = typeof img === 'string' ? img : img.name;
      const id = typeof img === 'string' ? img : (img.id || img.name);
      const p = typeof pixels === 'function' ? pixels(id) : null;
      if (!p) throw new Error("The signature's image is not ready to be written");
      return { name, width: p.width, height: p.height, rgb: p.rgb, alpha: p.alpha };
    });
  }

  function serialize(r, now) {
    const kind = KIND.get(r.kind);
    if (!kind || r.kind === 'stamp') return null;
    const rect = boundsOf(r);
    const e = {
      annotationType: kind.type, pageIndex: r.page - 1, rotation: 0, rect,
      color: (r.color || [0, 0, 0]).slice(), opacity: typeof r.opacity === 'number' ? r.opacity : 1,
      date: now === undefined ? new Date() : now,
    };
    if (r.author) e.user = r.author;
    if (r.ref) e.id = r.ref;
    if (r.kind !== 'textbox' && r.contents) {
      e.popup = { contents: r.contents, rect: [rect[2] + 4, rect[3] - 80, rect[2] + 184, rect[3]] };
    }
    const quads = r.quads || [];
    switch (r.kind) {
      case 'highlight':
        e.quadPoints = f32(quads.flat());
        e.outlines = quads.map((q) => {
          const x1 = Math.min(q[0], q[4]), x2 = Math.max(q[2], q[6]);
          const y1 = Math.min(q[5], q[7]), y2 = Math.max(q[1], q[3]);
          return [x1, y1, x2, y1, x2, y2, x1, y2];
        });
        e.thickness = 0;
        break;
      case 'underline': case 'strike':
        e.quadPoints = f32(quads.flat());
        break;
      case 'note':
        e.rect = [rect[0], rect[3] - NOTE_SIZE, rect[0] + NOTE_SIZE, rect[3]];
        e.name = 'Comment';
        e.popup = { contents: r.contents || '', rect: [rect[2] + 4, rect[3] - 80, rect[2] + 184, rect[3]] };
        break;
      case 'textbox':
        e.value = r.text || '';
        e.fontSize = r.fontSize || 12;
        break;
      case 'pen': {
        const paths = (r.paths || []).filter((p) => p.length >= 2);
        e.thickness = r.thickness;
        e.paths = { lines: paths.map(inkLine), points: paths.map(f32) };
        break;
      }
      case 'line': case 'arrow':
        e.line = (r.line || rect).slice();
        e.lineEndings = ['None', r.kind === 'arrow' ? 'OpenArrow' : 'None'];
        e.thickness = r.thickness;
        e.dash = (r.dash || []).slice();
        break;
      case 'rectangle': case 'ellipse':
        e.thickness = r.thickness;
        e.dash = (r.dash || []).slice();
        e.interiorColor = r.fill ? r.fill.slice() : null;
        break;
      case 'signature': {
        const sig = r.sig || {};
        e.alt = r.alt || '';
        e.signature = { bbox: clone(sig.bbox), content: sig.content, images: signatureImages(sig) };
        break;
      }
    }
    return e;
  }

  function serializeDeletion(r) {
    const kind = KIND.get(r.kind);
    const e = { id: r.ref, deleted: true, pageIndex: r.page - 1, annotationType: kind ? kind.type : 0 };
    if (r.popupRef) e.popupRef = r.popupRef;
    return e;
  }

  // A record made here and saved comes back from the file under a file key:
  // a signature as a stamp, a note at its icon's square, a text box's words
  // as its contents; the numbers may lose a little on the way.
  const WRITTEN_SLACK = 0.25;
  const COLOUR_SLACK = 2;
  const readBackKind = (kind) => (kind === 'signature' ? 'stamp' : kind);
  const lineBreaks = (text) => String(text || '').replace(/\r\n?/g, '\n');

  function writtenRect(r) {
    const b = boundsOf(r);
    return r.kind === 'note' ? [b[0], b[3] - NOTE_SIZE, b[0] + NOTE_SIZE, b[3]] : b;
  }

  function writtenWords(r) {
    if (r.kind === 'textbox') return lineBreaks(r.text);
    if (r.kind === 'signature') return lineBreaks(r.contents || r.alt);
    return lineBreaks(r.contents);
  }

  function isWrittenCopy(record, found) {
    if (!record || !found || record.page !== found.page || readBackKind(record.kind) !== found.kind) return false;
    const want = writtenRect(record);
    const got = Array.isArray(found.rect) ? found.rect : [];
    if (!want.every((v, i) => Math.abs(v - Number(got[i])) <= WRITTEN_SLACK)) return false;
    const colour = record.color || [0, 0, 0];
    if (!Array.isArray(found.color) || ![0, 1, 2].every((i) => Math.abs(colour[i] - found.color[i]) <= COLOUR_SLACK)) return false;
    if ((record.author || '') !== (found.author || '')) return false;
    return writtenWords(record) === lineBreaks(found.kind === 'textbox' ? found.text : found.contents);
  }

  // ---- a document's records and history --------------------------------------

  const NEVER = Symbol('never saved');
  const POPUP_TYPE = 16;

  class AnnotationSet {
    constructor() {
      this.records = new Map();
      this.fileKeys = new Set();
      this.deleted = new Map();
      this.past = [];
      this.future = [];
      this.savedStep = null;
      this.version = 0;
      this.onField = null;
      // The records made here as the last save wrote them: the file now holds
      // them as its own annotations, which a recovery draft must be able to name.
      this.written = new Map();
    }

    addFromFile(records) {
      for (const r of records || []) {
        if (!r || this.records.has(r.key) || this.deleted.has(r.key)) continue;
        this.records.set(r.key, r);
        this.fileKeys.add(r.key);
      }
    }

    push(step) {
      this.past.push(step);
      this.future = [];
      this.version += 1;
      return step;
    }

    apply(changes, label) {
      const step = {
        label: label || 'Edit',
        changes: (changes || []).map((c) => ({
          key: c.key,
          before: this.records.has(c.key) ? clone(this.records.get(c.key)) : null,
          after: c.after ? clone(c.after) : null,
        })),
      };
      this.run(step, 'after');
      return this.push(step);
    }

    applyFields(fields, label) {
      return this.push({ label: label || 'Fill field', changes: [], fields: clone(fields || []) });
    }

    touchedFields() {
      const ids = new Set();
      for (const step of this.past) for (const f of step.fields || []) ids.add(f.id);
      return [...ids];
    }

    run(step, side) {
      for (const f of step.fields || []) {
        if (typeof this.onField === 'function') this.onField(f.id, f[side]);
      }
      for (const c of step.changes || []) {
        const value = c[side];
        if (value) {
          this.records.set(c.key, clone(value));
          this.deleted.delete(c.key);
        } else {
          const gone = this.records.get(c.key);
          this.records.delete(c.key);
          if (gone && gone.ref) this.deleted.set(c.key, gone);
        }
      }
    }

    undo() {
      const step = this.past.pop();
      if (!step) return null;
      this.run(step, 'before');
      this.future.push(step);
      this.version += 1;
      return step;
    }

    redo() {
      const step = this.future.pop();
      if (!step) return null;
      this.run(step, 'after');
      this.past.push(step);
      this.version += 1;
      return step;
    }

    canUndo() { return this.past.length > 0; }
    canRedo() { return this.future.length > 0; }
    top() { return this.past.length ? this.past[this.past.length - 1] : null; }
    // written: what madeHere() gave when the saved bytes were made.
    markSaved(step, written) {
      this.savedStep = step === undefined ? this.top() : step;
      if (Array.isArray(written)) this.written = new Map(written.map((r) => [r.key, clone(r)]));
    }

    // Copies of the records made here that a save now writes into the file.
    madeHere() {
      return [...this.records.values()]
        .filter((r) => r.editable && !this.fileKeys.has(r.key) && KIND.has(r.kind) && r.kind !== 'stamp')
        .map(clone);
    }

    markUnsaved() { this.savedStep = NEVER; }
    isModified() { return this.top() !== this.savedStep; }

    isChanged(key) {
      if (this.deleted.has(key)) return true;
      const r = this.records.get(key);
      return !!r && this.fileKeys.has(key) && !!r.changedFromFile;
    }

    isNewOrChanged(r) {
      return !this.fileKeys.has(r.key) || !!r.changedFromFile;
    }

    drawnOn(page) {
      return [...this.records.values()].filter((r) => r.page === page && this.isNewOrChanged(r));
    }

    hiddenRefs() {
      const refs = [];
      for (const r of this.records.values()) if (r.ref && this.fileKeys.has(r.key) && r.changedFromFile) refs.push(r.ref);
      for (const r of this.deleted.values()) if (r.ref) refs.push(r.ref);
      return refs;
    }

    storageEntries(now) {
      const out = [];
      for (const r of this.records.values()) {
        if (!r.editable || !this.isNewOrChanged(r)) continue;
        const e = serialize(r, now);
        if (e) out.push(e);
        if (this.fileKeys.has(r.key) && r.contentsChanged && r.popupRef) {
          out.push({ id: r.popupRef, deleted: true, pageIndex: r.page - 1, annotationType: POPUP_TYPE });
        }
      }
      for (const r of this.deleted.values()) out.push(serializeDeletion(r));
      return out;
    }

    list() {
      const top = (r) => (r.rect ? r.rect[3] : 0);
      const left = (r) => (r.rect ? r.rect[0] : 0);
      return [...this.records.values()].sort((a, b) => (a.page - b.page)
        || (top(b) - top(a)) || (left(a) - left(b))
        || String(a.created || '').localeCompare(String(b.created || '')));
    }
  }

  // ---- book annotation collections --------------------------------------------

  const ANNO_CONTEXT = 'http://www.w3.org/ns/anno.jsonld';
  const CFI_SPEC = 'http://www.idpf.org/epub/linking/cfi/epub-cfi.html';
  const KEY_PREFIX = 'urn:tomel:';
  const KEEPABLE_KEY = /^[A-Za-z0-9_-]{1,64}$/;
  const CFI = /^epubcfi\(.+\)$/s;
  const isText = (v) => typeof v === 'string';
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

  function bookItem(r, name) {
    const around = r.around || {};
    const item = {
      id: KEY_PREFIX + r.key, type: 'Annotation',
      motivation: r.kind === 'note' ? 'commenting' : 'highlighting',
    };
    if (r.created) item.created = r.created;
    if (r.modified) item.modified = r.modified;
    item.target = {
      source: name,
      selector: [
        { type: 'FragmentSelector', conformsTo: CFI_SPEC, value: r.cfi },
        { type: 'TextQuoteSelector', exact: r.quote || '', prefix: around.prefix || '', suffix: around.suffix || '' },
      ],
    };
    item.tomel = {
      kind: r.kind, color: clone(r.color), opacity: r.opacity, location: r.page, chapter: r.chapter || '',
    };
    if (r.author) item.creator = { type: 'Person', name: r.author };
    if (r.contents) item.body = [{ type: 'TextualBody', value: r.contents, format: 'text/plain', purpose: 'commenting' }];
    return item;
  }

  // records: in the set's list order; book: its display name.
  function toCollection(records, book) {
    const name = isObject(book) ? book.name : book;
    const items = Array.from(records || [], (r) => bookItem(r, name));
    return {
      '@context': ANNO_CONTEXT, type: 'AnnotationCollection', generator: 'ZirnTomel',
      tomel: { name }, total: items.length, items,
    };
  }

  const listOf = (v) => (Array.isArray(v) ? v : v === undefined || v === null ? [] : [v]);

  // Collections written by other programs come through here too: an item
  // that cannot be anchored by a CFI is dropped, anything else odd falls back
  // to a default, and no value other than a string ever becomes text.
  function bookRecord(item, taken) {
    if (!isObject(item)) return null;
    const selectors = listOf(isObject(item.target) ? item.target.selector : undefined).filter(isObject);
    const fragment = selectors.find((s) => s.type === 'FragmentSelector' && isText(s.value) && CFI.test(s.value));
    if (!fragment) return null;
    const quote = selectors.find((s) => s.type === 'TextQuoteSelector') || {};
    const extra = isObject(item.tomel) ? item.tomel : {};
    const kind = BOOK_KINDS.includes(extra.kind) ? extra.kind
      : item.motivation === 'commenting' ? 'note' : 'highlight';
    const defaults = DEFAULTS[kind];
    const rest = isText(item.id) && item.id.startsWith(KEY_PREFIX) ? item.id.slice(KEY_PREFIX.length) : item.id;
    // A repeated id would make one mark replace another in the set.
    const key = isText(rest) && KEEPABLE_KEY.test(rest) && !taken.has(rest) ? rest : newKey(Date.now());
    taken.add(key);
    const color = Array.isArray(extra.color) && extra.color.length === 3
      && extra.color.every((c) => typeof c === 'number' && c >= 0 && c <= 255)
      ? extra.color.map(Math.round) : defaults.color.slice();
    const opacity = typeof extra.opacity === 'number' && extra.opacity > 0 && extra.opacity <= 1
      ? extra.opacity : defaults.opacity;
    const body = listOf(item.body).find((b) => isObject(b) && b.type === 'TextualBody' && isText(b.value));
    return {
      key, kind, cfi: fragment.value,
      quote: isText(quote.exact) ? quote.exact : '',
      around: { prefix: isText(quote.prefix) ? quote.prefix : '', suffix: isText(quote.suffix) ? quote.suffix : '' },
      page: typeof extra.location === 'number' && Number.isFinite(extra.location) ? extra.location : 0,
      chapter: isText(extra.chapter) ? extra.chapter : '',
      color, opacity,
      contents: body ? body.value : '',
      author: isObject(item.creator) && isText(item.creator.name) ? item.creator.name : '',
      created: isText(item.created) ? item.created : '',
      modified: isText(item.modified) ? item.modified : '',
      rect: [0, 0, 0, 0], ref: null, popupRef: null, editable: true,
    };
  }

  // json: the collection's text or its parsed value -> records ([] when it
  // is not a collection with items).
  function fromCollection(json) {
    let value = json;
    if (isText(json)) {
      try { value = JSON.parse(json); } catch { return []; }
    }
    if (!isObject(value) || !Array.isArray(value.items)) return [];
    const taken = new Set();
    const out = [];
    for (const item of value.items) {
      const r = bookRecord(item, taken);
      if (r) out.push(r);
    }
    return out;
  }

  class Layer {
    #options;

    constructor(doc, options) {
      this.doc = doc;
      this.#options = options || {};
      this.set = new AnnotationSet();
      this.tool = 'select';
      this.keepTool = false;
      this.selected = null;
      this.defaults = clone(DEFAULTS);
      this.visible = true;
      this.allowed = true;
      this.preview = null;
    }

    get options() { return this.#options; }

    author() {
      const a = this.#options.author;
      return typeof a === 'function' ? (a() || '') : '';
    }

    changed(what) {
      if (typeof this.#options.onChange === 'function') this.#options.onChange(this, what);
    }

    select(key) {
      this.selected = key && this.set.records.has(key) ? key : null;
      this.drawAll();
      this.changed('select');
    }

    selectedRecord() {
      return (this.selected && this.set.records.get(this.selected)) || null;
    }

    remove(key) {
      const old = this.set.records.get(key);
      if (!old || !old.editable) return;
      this.commit([{ key, after: null }], 'Delete annotation');
    }
  }

  const api = {
    T, KINDS, DEFAULTS, SWATCHES, NOTE_SIZE, DASH, BOOK_KINDS,
    create, boundsOf, moved, resized, resizable, movable,
    fromPdf, serialize, serializeDeletion, isWrittenCopy, AnnotationSet, clone,
    Layer, toCollection, fromCollection,
    imagePixels: null,
  };
  window.TomelAnnotations = api;
})();
