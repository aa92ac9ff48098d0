// A book's annotation layer: highlights, underlines, strike-throughs and
// notes on the words of a book (EPUB, FictionBook, Mobipocket/KF8, comics,
// Markdown), drawn by foliate-js's overlayer and kept beside the book in a
// side-car the native side stores. It offers the PDF layer's interface, so
// the Annotate tab, inspector, Comments pane and Undo work on books too.
// A book reflows: a mark is anchored by its CFI and, when the words there
// are no longer the words marked (the book changed), found again by its
// words and the words either side. There is no Save: every change writes
// the whole collection, one write after another, and the document counts as
// modified only while the last write has failed. A document without a
// foliate-js view (XPS) keeps and lists its annotations without drawing them.
//
// new TomelBookAnnotationLayer(doc, {author, onChange, say})
//   doc: a loaded book document (id, name, page, foliate, renderer, invoke)
//   author() -> the name for new marks; onChange(layer, what): "loaded",
//   "saved", "edit", "edit-note", "select", "tool"; say(text, problem)
// Interface:
//   set (isModified: the last write failed), tool, keepTool, selected, defaults,
//   visible, allowed, preview, drawn (CFI -> key), lost (keys), failed, writing,
//   watched, unreadable, moved, ready
//   loadAll(), read(), persist(), exportAll() -> the saved file's name or null
//   setTool(tool), select(key), selectedRecord(), commit(changes, label),
//   update(key, patch, label), remove(key), undo(), redo(), setVisible(on),
//   showPreview(), duplicate() and toStorage() (nothing), fromSelection(kind),
//   drawAll(), relocate(record, sectionDoc), chapterAt(index, range),
//   changed(what), author()
(() => {
  'use strict';

  const A = window.TomelAnnotations;
  const SVG = 'http://www.w3.org/2000/svg';
  const OVERLAYER_URL = './vendor/foliate/overlayer.js';
  const CONTEXT = 32;
  const SELECTED = '#1a73e8';
  const NOTE_OPACITY = 0.35;
  const CANNOT_READ = "Tomel could not read this book's annotations, so new ones cannot be kept: ";
  const CANNOT_WRITE = "Tomel could not keep this book's annotations: ";
  const MOVED = 'This book was changed since its annotations were made, so they may not be where they were.';

  const textOf = (e) => (typeof e === 'string' ? e : (e && e.message !== undefined ? String(e.message) : String(e)));
  const squash = (text) => String(text).replace(/\s+/g, ' ').trim();
  const rgb = (c) => (Array.isArray(c) ? `rgb(${c[0]}, ${c[1]}, ${c[2]})` : 'currentColor');
  const isBookKind = (kind) => A.BOOK_KINDS.includes(kind);
  const kindLabel = (kind) => ((A.KINDS.find((k) => k.kind === kind) || { label: 'Annotation' }).label);
  const later = (fn) => setTimeout(fn, 0);

  // A collection the layer could not make sense of is refused whole, like one
  // that could not be read: the next write would otherwise replace it.
  function recordsOf(text) {
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      throw new Error('the annotations are not valid JSON (' + textOf(e) + ')');
    }
    if (!value || typeof value !== 'object' || value.type !== 'AnnotationCollection') {
      throw new Error('the annotations are not an annotation collection');
    }
    if (!Array.isArray(value.items)) throw new Error('the annotation collection has no items');
    return A.fromCollection(value);
  }

  // The section's text as the side-car counts it: every text node joined.
  function sectionText(doc) {
    const root = doc.body || doc.documentElement;
    const nodes = [];
    let text = '';
    const walk = (node) => {
      for (let child = node.firstChild; child; child = child.nextSibling) {
        if (child.nodeType === 3 || child.nodeType === 4) {
          nodes.push({ node: child, start: text.length });
          text += child.data;
        } else if (child.firstChild) {
          walk(child);
        }
      }
    };
    if (root) walk(root);
    return { root, text, nodes };
  }

  function boundaryAt(nodes, offset, isEnd) {
    for (const { node, start } of nodes) {
      const end = start + node.data.length;
      if (isEnd ? offset <= end : offset < end) return [node, offset - start];
    }
    const last = nodes[nodes.length - 1];
    return [last.node, last.node.data.length];
  }

  const sharedFromEnd = (a, b) => {
    let n = 0;
    while (n < a.length && n < b.length && a[a.length - 1 - n] === b[b.length - 1 - n]) n++;
    return n;
  };
  const sharedFromStart = (a, b) => {
    let n = 0;
    while (n < a.length && n < b.length && a[n] === b[n]) n++;
    return n;
  };

  // The occurrence of the quote whose neighbours match the kept context
  // best; the earlier one on equal scores. -1 when the quote is not there.
  function bestOccurrence(text, quote, around) {
    const prefix = (around && around.prefix) || '';
    const suffix = (around && around.suffix) || '';
    let best = -1;
    let bestScore = -1;
    for (let at = text.indexOf(quote); at >= 0; at = text.indexOf(quote, at + 1)) {
      const end = at + quote.length;
      const score = sharedFromEnd(text.slice(Math.max(0, at - CONTEXT), at), prefix)
        + sharedFromStart(text.slice(end, end + CONTEXT), suffix);
      if (score > bestScore) { best = at; bestScore = score; }
    }
    return best;
  }

  class TomelBookAnnotationLayer extends A.Layer {
    #invoke;
    #overlayer = null;
    #loaded = false;

    constructor(doc, options = {}) {
      super(doc, options);
      this.#invoke = [doc && doc.invoke, this.options.invoke, window.TomelWindow && window.TomelWindow.invoke]
        .find((f) => typeof f === 'function') || null;
      // Every change is written at once: only a failed write leaves anything unsaved.
      this.set.isModified = () => this.failed !== null;
      this.drawn = new Map();
      this.lost = new Set();
      this.failed = null;
      this.writing = Promise.resolve();
      this.watched = new WeakSet();
      this.unreadable = null;
      this.moved = false;
      if (doc) doc.annotations = this;
      this.#listen();
      this.ready = this.read();
    }

    #say(text, problem) {
      if (typeof this.options.say === 'function') this.options.say(text, !!problem);
      else console.warn(text);
    }

    #call(name, args) {
      if (!this.#invoke) return Promise.reject(new Error('the application is not reachable'));
      return Promise.resolve().then(() => this.#invoke(name, args));
    }

    get #foliate() {
      const f = this.doc && this.doc.foliate;
      return f && typeof f.addAnnotation === 'function' ? f : null;
    }

    #contents() {
      const r = this.doc && this.doc.renderer;
      try {
        return r && typeof r.getContents === 'function' ? r.getContents() || [] : [];
      } catch (_) {
        return [];
      }
    }

    // ---- reading and writing -------------------------------------------------

    async read() {
      try {
        this.#overlayer = (await import(OVERLAYER_URL)).Overlayer || null;
      } catch (e) {
        console.warn('The book overlayer did not load:', e);
      }
      let records = [];
      let answer;
      try {
        answer = await this.#call('book_annotations_read', { id: this.doc.id });
        if (answer && typeof answer.json === 'string') records = recordsOf(answer.json);
      } catch (e) {
        this.unreadable = textOf(e);
        this.#say(CANNOT_READ + this.unreadable, true);
        this.changed('loaded');
        return;
      }
      this.set.addFromFile(records);
      this.#loaded = true;
      this.moved = !!(answer && answer.moved === true) && records.length > 0;
      if (this.moved) this.#say(MOVED, false);
      this.drawAll();
      this.changed('loaded');
    }

    loadAll() { return this.ready; }

    #collection() {
      return JSON.stringify(A.toCollection(this.set.list(), this.doc.name));
    }

    // Whole collections, one after another: a write that failed is repaired
    // by the next, and nothing is written before the side-car was read.
    persist() {
      if (this.unreadable || !this.#loaded) return this.writing;
      const json = this.#collection();
      this.writing = this.writing
        .then(() => this.#call('book_annotations_write', { id: this.doc.id, json }))
        .then(() => {
          if (this.failed === null) return;
          this.failed = null;
          this.changed('saved');
        }, (e) => {
          const first = this.failed === null;
          this.failed = textOf(e);
          if (first) this.#say(CANNOT_WRITE + this.failed + '. It tries again with the next change.', true);
          this.changed('saved');
        });
      return this.writing;
    }

    async exportAll() {
      await this.ready;
      const name = await this.#call('book_annotations_export', { id: this.doc.id, json: this.#collection() });
      return typeof name === 'string' ? name : null;
    }

    // ---- foliate-js events ------------------------------------------------------

    #listen() {
      const f = this.#foliate;
      if (!f) return;
      // A section's overlay is attached only after foliate-js announces it.
      f.addEventListener('create-overlay', () => later(() => this.drawAll()));
      f.addEventListener('draw-annotation', (e) => this.#onDraw(e.detail || {}));
      f.addEventListener('show-annotation', (e) => this.#onShow(e.detail || {}));
      f.addEventListener('load', (e) => this.#watch(e.detail && e.detail.doc));
      for (const { doc } of this.#contents()) this.#watch(doc);
    }

    #watch(sectionDoc) {
      if (!sectionDoc || this.watched.has(sectionDoc)) return;
      this.watched.add(sectionDoc);
      // The selection is complete only after the release has been handled.
      sectionDoc.addEventListener('pointerup', () => later(() => this.fromSelection()));
      sectionDoc.addEventListener('keyup', (e) => {
        if (e.shiftKey || e.key === 'Shift') this.fromSelection();
      });
    }

    #recordFor(annotation) {
      const byKey = annotation && this.set.records.get(annotation.key);
      if (byKey) return byKey;
      const key = annotation && this.drawn.get(annotation.value);
      return (key && this.set.records.get(key)) || null;
    }

    #onDraw({ draw, annotation, doc: sectionDoc, range }) {
      const stored = this.#recordFor(annotation);
      if (!stored || typeof draw !== 'function') return;
      if (stored.quote && squash(range ? range.toString() : '') !== squash(stored.quote)) {
        this.relocate(stored, sectionDoc);
        return;
      }
      const shown = this.preview && this.preview.key === stored.key ? this.preview : stored;
      this.lost.delete(stored.key);
      draw((rects) => this.#paint(rects, shown), {});
    }

    #onShow({ value }) {
      const key = this.drawn.get(value);
      if (!key || !this.set.records.has(key)) return;
      if (!isBookKind(this.tool)) this.setTool('annotation');
      this.select(key);
    }

    #paint(rects, r) {
      const g = document.createElementNS(SVG, 'g');
      g.setAttribute('data-key', r.key);
      g.setAttribute('data-kind', r.kind);
      const O = this.#overlayer;
      if (!O) return g;
      const color = rgb(r.color);
      const opacity = typeof r.opacity === 'number' ? r.opacity : 1;
      let mark;
      if (r.kind === 'underline') mark = O.underline(rects, { color, width: 2 });
      else if (r.kind === 'strike') mark = O.strikethrough(rects, { color, width: 2 });
      else mark = O.highlight(rects, { color });
      mark.style.opacity = String(r.kind === 'note' ? Math.min(opacity, NOTE_OPACITY) : opacity);
      g.append(mark);
      const last = rects[rects.length - 1];
      if (r.kind === 'note' && last) {
        const tab = document.createElementNS(SVG, 'rect');
        for (const [k, v] of [['x', last.right - 3], ['y', last.top - 5], ['width', 8], ['height', 8], ['rx', 2], ['fill', color]]) {
          tab.setAttribute(k, String(v));
        }
        g.append(tab);
      }
      if (this.selected === r.key) g.append(O.outline(rects, { color: SELECTED, width: 2, radius: 2 }));
      return g;
    }

    // ---- drawing -------------------------------------------------------------------

    drawAll() {
      const f = this.#foliate;
      if (!f) return;
      const wanted = new Map();
      if (this.visible) {
        for (const r of this.set.list()) {
          // Of two marks on the same words the selected one shows.
          if (r.cfi && !(wanted.has(r.cfi) && wanted.get(r.cfi) === this.selected)) wanted.set(r.cfi, r.key);
        }
      }
      for (const cfi of [...this.drawn.keys()]) {
        if (wanted.has(cfi)) continue;
        this.drawn.delete(cfi);
        Promise.resolve().then(() => f.deleteAnnotation({ value: cfi })).catch(() => {});
      }
      for (const [cfi, key] of wanted) {
        this.drawn.set(cfi, key);
        Promise.resolve().then(() => f.addAnnotation({ value: cfi, key }))
          .catch(() => this.#unresolved(key, cfi));
      }
    }

    // The CFI no longer leads anywhere in its section (a paragraph shrank, an
    // element went): the words may still be there.
    #unresolved(key, cfi) {
      const r = this.set.records.get(key);
      if (!r || r.cfi !== cfi || this.drawn.get(cfi) !== key) return;
      const f = this.#foliate;
      let index = null;
      try {
        const at = f && f.resolveNavigation(cfi);
        index = at && typeof at.index === 'number' ? at.index : null;
      } catch (_) { /* nothing to go by */ }
      const shown = index === null ? null : this.#contents().find((c) => c.index === index);
      if (r.quote && shown && shown.doc) this.relocate(r, shown.doc);
      else this.#lose(key);
    }

    #lose(key) {
      if (this.lost.has(key)) return;
      this.lost.add(key);
      this.changed('loaded');
    }

    // Not an undo step: the words are where they are now, in every state the
    // history can bring back.
    relocate(record, sectionDoc) {
      const r = (record && this.set.records.get(record.key)) || record;
      if (!r || !r.quote || !sectionDoc) {
        if (r) this.#lose(r.key);
        return false;
      }
      const { text, nodes } = sectionText(sectionDoc);
      const at = bestOccurrence(text, r.quote, r.around);
      if (at < 0) {
        this.#lose(r.key);
        return false;
      }
      const range = sectionDoc.createRange();
      range.setStart(...boundaryAt(nodes, at, false));
      range.setEnd(...boundaryAt(nodes, at + r.quote.length, true));
      const shown = this.#contents().find((c) => c.doc === sectionDoc);
      const f = this.#foliate;
      if (!shown || !f) return false;
      const cfi = f.getCFI(shown.index, range);
      if (!cfi || cfi === r.cfi) return false;
      const old = r.cfi;
      r.cfi = cfi;
      for (const step of [...this.set.past, ...this.set.future]) {
        for (const c of step.changes || []) {
          for (const side of [c.before, c.after]) if (side && side.key === r.key && side.cfi === old) side.cfi = cfi;
        }
      }
      this.lost.delete(r.key);
      this.persist();
      later(() => this.drawAll());
      return true;
    }

    chapterAt(index, range) {
      const f = this.#foliate;
      if (!f || typeof f.getProgressOf !== 'function') return '';
      try {
        const start = range.cloneRange();
        start.collapse(true);
        const item = f.getProgressOf(index, start).tocItem;
        return item && typeof item.label === 'string' ? item.label.trim() : '';
      } catch (_) {
        return '';
      }
    }

    // ---- making marks -----------------------------------------------------------------

    fromSelection(kind) {
      const k = kind === undefined ? this.tool : kind;
      const f = this.#foliate;
      if (!isBookKind(k) || !this.allowed || this.unreadable || !this.#loaded || !f) return null;
      for (const { doc: sectionDoc, index } of this.#contents()) {
        const selection = sectionDoc && sectionDoc.getSelection ? sectionDoc.getSelection() : null;
        if (!selection || !selection.rangeCount || selection.isCollapsed) continue;
        const range = selection.getRangeAt(0);
        // The range's own text, so the words are found again in the section's text.
        const quote = range.toString();
        if (!quote.trim()) continue;
        const root = sectionDoc.body || sectionDoc.documentElement;
        const before = sectionDoc.createRange();
        before.setStart(root, 0);
        before.setEnd(range.startContainer, range.startOffset);
        const after = sectionDoc.createRange();
        after.setStart(range.endContainer, range.endOffset);
        after.setEnd(root, root.childNodes.length);
        const cfi = f.getCFI(index, range);
        const same = [...this.set.records.values()].find((r) => r.kind === k && r.cfi === cfi);
        if (same) {
          selection.removeAllRanges();
          this.setTool('annotation');
          this.select(same.key);
          return same;
        }
        const record = A.create(k, this.doc.page, {
          ...A.clone(this.defaults[k] || A.DEFAULTS[k]),
          cfi, quote,
          around: { prefix: before.toString().slice(-CONTEXT), suffix: after.toString().slice(0, CONTEXT) },
          chapter: this.chapterAt(index, range),
        }, this.author());
        selection.removeAllRanges();
        this.commit([{ key: record.key, after: record }], 'Add ' + kindLabel(k).toLowerCase());
        if (k === 'note' || !this.keepTool) {
          this.setTool('annotation');
          this.select(record.key);
        }
        if (k === 'note') this.changed('edit-note');
        return record;
      }
      return null;
    }

    // ---- changes -----------------------------------------------------------------------

    commit(changes, label) {
      const now = new Date().toISOString();
      const list = (changes || []).map((c) => (c.after && this.set.records.has(c.key)
        ? { key: c.key, after: { ...A.clone(c.after), modified: now } } : c));
      this.preview = null;
      this.set.apply(list, label);
      this.#afterChange();
    }

    #afterChange() {
      if (this.selected && !this.set.records.has(this.selected)) this.selected = null;
      this.drawAll();
      this.persist();
      this.changed('edit');
    }

    update(key, patch, label) {
      const r = this.set.records.get(key);
      if (!r || !r.editable) return;
      this.commit([{ key, after: { ...A.clone(r), ...A.clone(patch || {}) } }], label || 'Change annotation');
    }

    undo() {
      if (this.set.undo()) this.#afterChange();
    }

    redo() {
      if (this.set.redo()) this.#afterChange();
    }

    // A second mark on the same words would only hide the first.
    duplicate() {}

    // Nothing goes into the book's file.
    toStorage() {}

    setVisible(on) {
      this.visible = !!on;
      this.drawAll();
    }

    showPreview() { this.drawAll(); }

    setTool(tool) {
      this.tool = tool;
      if (tool !== 'annotation' && tool !== 'select') this.selected = null;
      this.drawAll();
      this.changed('tool');
      if (isBookKind(tool)) this.fromSelection(tool);
    }
  }

  window.TomelBookAnnotationLayer = TomelBookAnnotationLayer;
})();
