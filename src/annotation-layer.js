// A PDF's annotation layer: the records the application adds or changes are
// drawn in one SVG overlay per page, while the file's unchanged annotations
// stay on pdf.js's canvas. A changed or deleted file annotation is left off
// the canvas through the storage's modified ids, so the renderer is touched
// only when a save or a print asks for the storage entries.
//
// new TomelAnnotationLayer(doc, {author, onChange})
//   doc: a loaded TomelPdfDocument (pdf, viewer, scroller, eventBus, pageCount, setTool)
// Interface:
//   set, tool, keepTool, selected, defaults, visible, loadedPages, editing, draft, preview, placing
//   allowed, fingerDraws, stylusInks (flags other modules set)
//   loadPage(n), loadAll(), drawPage(n), drawAll(), showPreview(n), rerender()
//   commit(changes, label), add(record), update(key, patch, label), remove(key), duplicate(key)
//   undo(), redo(), select(key), selectedRecord(), setVisible(on), setTool(tool)
//   toStorage(), pageAt(x, y), hit(n, x, y), toPdf(n, x, y), toView(n, x, y), viewRect(n, rect)
//   dragRecord(tool, n, a, b, constrain), changed(what), author(), destroy()
(() => {
  'use strict';

  const A = window.TomelAnnotations;
  const SVG = 'http://www.w3.org/2000/svg';
  const STORAGE_PREFIX = 'pdfjs_internal_editor_tomel';
  const DRAG_TOOLS = new Set(['textbox', 'line', 'arrow', 'rectangle', 'ellipse']);
  const MARKUP_TOOLS = new Set(['highlight', 'underline', 'strike']);
  const PASSIVE_TOOLS = new Set(['select', 'hand', ...MARKUP_TOOLS]);
  const TOOLS = new Set(['select', 'hand', 'annotation', 'note', 'textbox', 'pen', 'eraser',
    'line', 'arrow', 'rectangle', 'ellipse', 'place-signature', ...MARKUP_TOOLS]);
  const PEN_STEP = 0.75;
  const HIT_PX = 4;
  const HANDLE_PX = 8;
  const SMALL_DRAG = 4;
  const DEFAULT_BOX = [160, 40];
  const NOTE_INK = '#403820';

  const rgb = (c) => (Array.isArray(c) ? `rgb(${c[0]}, ${c[1]}, ${c[2]})` : 'none');
  const kindLabel = (kind) => ((A.KINDS.find((k) => k.kind === kind) || { label: 'Annotation' }).label);

  function el(name, attrs, parent) {
    const node = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs || {})) if (v !== undefined && v !== null) node.setAttribute(k, String(v));
    if (parent) parent.append(node);
    return node;
  }

  function segmentDistance(px, py, x1, y1, x2, y2) {
    const dx = x2 - x1, dy = y2 - y1;
    const len = dx * dx + dy * dy;
    const t = len > 0 ? Math.max(0, Math.min(1, ((px - x1) * dx + (py - y1) * dy) / len)) : 0;
    return Math.hypot(px - (x1 + t * dx), py - (y1 + t * dy));
  }

  const inside = (b, x, y, pad) => x >= b[0] - pad && x <= b[2] + pad && y >= b[1] - pad && y <= b[3] + pad;

  function quadBox(q) {
    const xs = [q[0], q[2], q[4], q[6]], ys = [q[1], q[3], q[5], q[7]];
    return [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)];
  }

  const noteBox = (r) => { const b = A.boundsOf(r); return [b[0], b[3] - A.NOTE_SIZE, b[0] + A.NOTE_SIZE, b[3]]; };

  class TomelAnnotationLayer {
    #options;
    #order = new Map();
    #sequence = 0;
    #fileRefs = new Set();
    #gesture = null;
    #cleanups = [];

    constructor(doc, options = {}) {
      this.doc = doc;
      this.#options = options;
      this.set = new A.AnnotationSet();
      this.tool = 'select';
      this.keepTool = false;
      this.selected = null;
      this.defaults = A.clone(A.DEFAULTS);
      this.visible = true;
      this.loadedPages = new Set();
      this.editing = null;
      this.draft = null;
      this.preview = null;
      this.placing = null;
      this.allowed = true;
      this.fingerDraws = false;
      this.stylusInks = false;
      this.keepProportions = true;
      this.snapPlacing = null;

      const storage = doc.pdf && doc.pdf.annotationStorage;
      if (storage) {
        // An own property wins over the prototype's getter, so the renderer
        // asks us which file annotations to leave off the canvas.
        Object.defineProperty(storage, 'modifiedIds', { configurable: true, get: () => this.#modifiedIds() });
      }
      this.#listen();
    }

    author() {
      const a = this.#options.author;
      return typeof a === 'function' ? (a() || '') : '';
    }

    changed(what) {
      if (typeof this.#options.onChange === 'function') this.#options.onChange(this, what);
    }

    #modifiedIds() {
      const ids = [...(this.visible ? new Set(this.set.hiddenRefs()) : this.#fileRefs)].map(String).sort();
      return { ids: new Set(ids), hash: ids.length ? 'tomel:' + ids.join(',') : '' };
    }

    // ---- file annotations ------------------------------------------------

    async loadPage(n) {
      if (this.loadedPages.has(n) || !this.doc.pdf) return;
      this.loadedPages.add(n);
      try {
        const page = await this.doc.pdf.getPage(n);
        const list = await page.getAnnotations();
        const records = list.map((a) => A.fromPdf(a, n)).filter(Boolean);
        this.set.addFromFile(records);
        let fresh = false;
        for (const r of records) {
          if (r.ref && !this.#fileRefs.has(r.ref)) { this.#fileRefs.add(r.ref); fresh = true; }
        }
        this.#syncOrder();
        if (fresh && !this.visible) this.rerender();
        this.drawPage(n);
        this.changed('loaded');
      } catch (e) {
        this.loadedPages.delete(n);
      }
    }

    async loadAll() {
      for (let n = 1; n <= this.doc.pageCount; n++) await this.loadPage(n);
    }

    // Records are hit-tested newest first: a key keeps its place while it
    // stays in the set, and one brought back after removal counts as new.
    #syncOrder() {
      for (const key of [...this.#order.keys()]) if (!this.set.records.has(key)) this.#order.delete(key);
      for (const key of this.set.records.keys()) if (!this.#order.has(key)) this.#order.set(key, this.#sequence++);
    }

    // ---- coordinates -----------------------------------------------------

    #view(n) {
      const viewer = this.doc.viewer;
      const view = viewer && viewer.getPageView ? viewer.getPageView(n - 1) : null;
      return view && view.viewport && view.div ? view : null;
    }

    #scale(n) {
      const view = this.#view(n);
      return view ? view.viewport.scale : 1;
    }

    toView(n, x, y) {
      const view = this.#view(n);
      return view ? view.viewport.convertToViewportPoint(x, y) : [x, y];
    }

    toPdf(n, clientX, clientY) {
      const view = this.#view(n);
      if (!view) return [clientX, clientY];
      const div = view.div;
      const box = div.getBoundingClientRect();
      const left = box.left + div.clientLeft, top = box.top + div.clientTop;
      const vp = view.viewport;
      const sx = div.clientWidth ? vp.width / div.clientWidth : 1;
      const sy = div.clientHeight ? vp.height / div.clientHeight : 1;
      return vp.convertToPdfPoint((clientX - left) * sx, (clientY - top) * sy);
    }

    viewRect(n, rect) {
      const [x1, y1] = this.toView(n, rect[0], rect[1]);
      const [x2, y2] = this.toView(n, rect[2], rect[3]);
      return [Math.min(x1, x2), Math.min(y1, y2), Math.max(x1, x2), Math.max(y1, y2)];
    }

    pageAt(clientX, clientY) {
      const scroller = this.doc.scroller;
      if (!scroller) return 0;
      for (const div of scroller.querySelectorAll('[data-page-number]')) {
        const b = div.getBoundingClientRect();
        if (clientX >= b.left && clientX <= b.right && clientY >= b.top && clientY <= b.bottom) return Number(div.dataset.pageNumber) || 0;
      }
      return 0;
    }

    // ---- drawing -----------------------------------------------------------

    #overlay(n) {
      const view = this.#view(n);
      if (!view) return null;
      let svg = view.div.querySelector(':scope > svg.tomel-annots');
      if (!svg) {
        svg = el('svg', { class: 'tomel-annots', 'data-page': n });
        view.div.append(svg);
      }
      return svg;
    }

    drawPage(n) {
      const view = this.#view(n);
      const svg = this.#overlay(n);
      if (!view || !svg) return;
      const vp = view.viewport;
      svg.setAttribute('viewBox', `0 0 ${vp.width} ${vp.height}`);
      svg.replaceChildren();
      svg.classList.toggle('interactive', !PASSIVE_TOOLS.has(this.tool));
      svg.style.display = this.visible ? '' : 'none';
      const preview = this.preview && this.preview.page === n ? this.preview : null;
      for (const r of this.set.drawnOn(n)) {
        if (preview && preview.key === r.key) continue;
        this.#drawRecord(svg, n, r, false);
      }
      const shown = preview || (this.selected && this.set.records.get(this.selected));
      if (preview) this.#drawRecord(svg, n, preview, true);
      if (shown && shown.page === n) this.#drawSelection(svg, n, shown);
      if (this.draft && this.draft.page === n) this.#drawRecord(svg, n, this.draft, true);
    }

    drawAll() {
      const scroller = this.doc.scroller;
      if (!scroller) return;
      for (const div of scroller.querySelectorAll('[data-page-number]')) {
        if (div.querySelector('canvas, .canvasWrapper')) this.drawPage(Number(div.dataset.pageNumber));
      }
    }

    showPreview(n) { this.drawPage(n); }

    rerender() {
      try { if (this.doc.viewer) this.doc.viewer.refresh(); } catch (_) { /* the next scroll draws them */ }
    }

    #drawRecord(svg, n, r, draft) {
      const g = el('g', { class: 'tomel-annot kind-' + r.kind + (draft ? ' draft' : ''), 'data-key': r.key }, svg);
      this.#shape(g, n, r);
      return g;
    }

    #shape(g, n, r) {
      const scale = this.#scale(n);
      const stroke = rgb(r.color);
      const opacity = typeof r.opacity === 'number' ? r.opacity : 1;
      const width = Math.max(1, (typeof r.thickness === 'number' ? r.thickness : 1) * scale);
      const dash = Array.isArray(r.dash) && r.dash.length ? r.dash.map((d) => d * scale).join(' ') : null;
      const pt = (x, y) => this.toView(n, x, y);
      const box = () => this.viewRect(n, A.boundsOf(r));
      switch (r.kind) {
        case 'highlight':
          for (const q of r.quads || []) {
            const v = this.viewRect(n, [Math.min(q[0], q[4]), Math.max(q[1], q[3]), Math.max(q[2], q[6]), Math.min(q[5], q[7])]);
            el('rect', { class: 'markup', x: v[0], y: v[1], width: v[2] - v[0], height: v[3] - v[1], fill: stroke, 'fill-opacity': opacity }, g);
          }
          break;
        case 'underline': case 'strike':
          for (const q of r.quads || []) {
            const v = this.viewRect(n, quadBox(q));
            const h = v[3] - v[1];
            const y = v[1] + h * (r.kind === 'underline' ? 0.9 : 0.58);
            el('line', { x1: v[0], y1: y, x2: v[2], y2: y, stroke, 'stroke-opacity': opacity, 'stroke-width': Math.max(1, h / 14) }, g);
            el('rect', { class: 'hit', x: v[0], y: v[1], width: v[2] - v[0], height: h, fill: 'transparent' }, g);
          }
          break;
        case 'pen':
          for (const path of r.paths || []) {
            const points = [];
            for (let i = 0; i + 1 < path.length; i += 2) points.push(pt(path[i], path[i + 1]).join(','));
            el('polyline', { points: points.join(' '), fill: 'none', stroke, 'stroke-opacity': opacity, 'stroke-width': width,
              'stroke-linecap': 'round', 'stroke-linejoin': 'round' }, g);
          }
          break;
        case 'line': case 'arrow': {
          const l = r.line || A.boundsOf(r);
          const [x1, y1] = pt(l[0], l[1]);
          const [x2, y2] = pt(l[2], l[3]);
          const common = { stroke, 'stroke-opacity': opacity, 'stroke-width': width, 'stroke-linecap': 'round' };
          el('line', { x1, y1, x2, y2, ...common, 'stroke-dasharray': dash }, g);
          if (r.kind === 'arrow') {
            const len = Math.max(6, (r.thickness || 1) * 4) * scale;
            const back = Math.atan2(y1 - y2, x1 - x2);
            const ends = [-0.45, 0.45].map((d) => `${x2 + len * Math.cos(back + d)},${y2 + len * Math.sin(back + d)}`);
            el('polyline', { points: `${ends[0]} ${x2},${y2} ${ends[1]}`, fill: 'none', ...common, 'stroke-linejoin': 'round' }, g);
          }
          el('line', { class: 'hit', x1, y1, x2, y2, stroke: 'transparent', 'stroke-width': width + 10 }, g);
          break;
        }
        case 'rectangle': case 'ellipse': {
          const v = box();
          const inset = Math.max(0, Math.min(width / 2, (v[2] - v[0]) / 2, (v[3] - v[1]) / 2));
          const w = Math.max(0, v[2] - v[0] - 2 * inset), h = Math.max(0, v[3] - v[1] - 2 * inset);
          const paint = { fill: r.fill ? rgb(r.fill) : 'none', 'fill-opacity': opacity, stroke, 'stroke-opacity': opacity,
            'stroke-width': width, 'stroke-dasharray': dash };
          if (r.kind === 'rectangle') el('rect', { x: v[0] + inset, y: v[1] + inset, width: w, height: h, ...paint }, g);
          else el('ellipse', { cx: (v[0] + v[2]) / 2, cy: (v[1] + v[3]) / 2, rx: w / 2, ry: h / 2, ...paint }, g);
          if (!r.fill) {
            el('rect', { class: 'hit edge', x: v[0], y: v[1], width: v[2] - v[0], height: v[3] - v[1], fill: 'none',
              stroke: 'transparent', 'stroke-width': 8 }, g);
          }
          break;
        }
        case 'note': {
          const v = this.viewRect(n, noteBox(r));
          const [x, y, w, h] = [v[0], v[1], v[2] - v[0], v[3] - v[1]];
          el('rect', { x: x + 1, y: y + h * 0.04, width: w - 2, height: h * 0.74, rx: 2, fill: rgb(r.color), stroke: NOTE_INK, 'stroke-width': 1 }, g);
          el('path', { d: `M${x + w * 0.3},${y + h * 0.78} L${x + w * 0.22},${y + h - 1} L${x + w * 0.5},${y + h * 0.78} Z`, fill: NOTE_INK }, g);
          for (const f of [0.24, 0.4, 0.56]) el('line', { x1: x + w * 0.2, y1: y + h * f, x2: x + w * 0.8, y2: y + h * f, stroke: NOTE_INK, 'stroke-width': 1 }, g);
          break;
        }
        case 'textbox': {
          const v = box();
          const fo = el('foreignObject', { x: v[0], y: v[1], width: Math.max(4, v[2] - v[0]), height: Math.max(4, v[3] - v[1]) }, g);
          const div = document.createElement('div');
          div.className = 'tomel-textbox';
          div.style.color = rgb(r.color);
          div.style.opacity = String(opacity);
          div.style.fontSize = ((r.fontSize || 12) * scale) + 'px';
          div.style.width = '100%';
          div.style.height = '100%';
          div.textContent = r.text || '';
          fo.append(div);
          break;
        }
        default: {
          // Signatures, stamps and kinds only listed: a box the pointer can find.
          const v = box();
          el('rect', { class: 'hit', x: v[0], y: v[1], width: v[2] - v[0], height: v[3] - v[1], fill: 'transparent' }, g);
        }
      }
    }

    #selectionBox(n, r) {
      const v = this.viewRect(n, r.kind === 'note' ? noteBox(r) : A.boundsOf(r));
      return [v[0] - 3, v[1] - 3, v[2] + 3, v[3] + 3];
    }

    #drawSelection(svg, n, r) {
      const v = this.#selectionBox(n, r);
      el('rect', { class: 'tomel-selection', x: v[0], y: v[1], width: v[2] - v[0], height: v[3] - v[1] }, svg);
      if (!A.resizable(r) || !A.movable(r)) return;
      const half = HANDLE_PX / 2;
      const corners = { nw: [v[0], v[1]], ne: [v[2], v[1]], sw: [v[0], v[3]], se: [v[2], v[3]] };
      for (const [name, [x, y]] of Object.entries(corners)) {
        el('rect', { class: 'tomel-handle', 'data-handle': name, x: x - half, y: y - half, width: HANDLE_PX, height: HANDLE_PX }, svg);
      }
    }

    // ---- changes -------------------------------------------------------------

    #touchesFile(changes) {
      return changes.some((c) => this.set.fileKeys.has(c.key));
    }

    commit(changes, label) {
      const list = (changes || []).map((c) => ({ key: c.key, after: c.after ? A.clone(c.after) : null }));
      const now = new Date().toISOString();
      let canvas = false;
      for (const c of list) {
        const before = this.set.records.get(c.key);
        if (this.set.fileKeys.has(c.key)) canvas = true;
        if (c.after && this.set.fileKeys.has(c.key)) {
          c.after.changedFromFile = true;
          c.after.modified = now;
          if (before && (c.after.contents || '') !== (before.contents || '')) c.after.contentsChanged = true;
        }
      }
      const step = this.set.apply(list, label);
      if (canvas) this.rerender();
      this.#afterChange();
      return step;
    }

    #afterChange() {
      this.#syncOrder();
      if (this.selected && !this.set.records.has(this.selected)) this.selected = null;
      if (this.editing && !this.set.records.has(this.editing.key)) this.editing = null;
      this.preview = null;
      this.drawAll();
      this.changed('edit');
    }

    add(record) {
      this.commit([{ key: record.key, after: record }], 'Add ' + kindLabel(record.kind).toLowerCase());
      if (this.keepTool) {
        this.select(null);
      } else {
        this.setTool('annotation');
        this.select(record.key);
      }
    }

    update(key, patch, label) {
      const old = this.set.records.get(key);
      if (!A.movable(old)) return;
      const next = { ...A.clone(old), ...A.clone(patch) };
      next.rect = A.boundsOf(next);
      this.commit([{ key, after: next }], label || 'Change annotation');
    }

    remove(key) {
      const old = this.set.records.get(key);
      if (!old || !old.editable) return;
      this.commit([{ key, after: null }], 'Delete annotation');
    }

    duplicate(key) {
      const old = this.set.records.get(key);
      if (!A.movable(old)) return;
      const fresh = A.create(old.kind, old.page, {}, this.author());
      const copy = A.moved(old, 12, -12);
      Object.assign(copy, { key: fresh.key, ref: null, popupRef: null, created: fresh.created, modified: fresh.modified, author: this.author() });
      delete copy.changedFromFile;
      delete copy.contentsChanged;
      this.commit([{ key: copy.key, after: copy }], 'Duplicate annotation');
      this.select(copy.key);
    }

    #step(step) {
      if (!step) return null;
      if (this.#touchesFile(step.changes || [])) this.rerender();
      this.#afterChange();
      return step;
    }

    undo() { return this.#step(this.set.undo()); }
    redo() { return this.#step(this.set.redo()); }

    select(key) {
      this.selected = key && this.set.records.has(key) ? key : null;
      this.drawAll();
      this.changed('select');
    }

    selectedRecord() {
      return (this.selected && this.set.records.get(this.selected)) || null;
    }

    setVisible(on) {
      this.visible = !!on;
      if (this.doc.scroller) this.doc.scroller.classList.toggle('annotations-hidden', !this.visible);
      this.rerender();
      this.drawAll();
    }

    setTool(tool) {
      if (!TOOLS.has(tool)) return;
      const dropped = this.tool === 'place-signature' && tool !== 'place-signature' && !!this.placing;
      if (dropped) this.placing = null;
      this.tool = tool;
      this.draft = null;
      if (this.doc.scroller) this.doc.scroller.dataset.tool = tool;
      if (typeof this.doc.setTool === 'function') this.doc.setTool(tool === 'hand' ? 'hand' : 'select');
      if (tool !== 'annotation' && tool !== 'select') this.selected = null;
      this.drawAll();
      this.changed('tool');
      if (dropped) this.changed('placing');
    }

    // Hands the records to the renderer, replacing what an earlier save stored.
    toStorage() {
      const storage = this.doc.pdf.annotationStorage;
      const stored = storage.serializable;
      if (stored && stored.map) {
        for (const key of [...stored.map.keys()]) if (String(key).startsWith(STORAGE_PREFIX)) storage.remove(key);
      }
      this.set.storageEntries().forEach((entry, i) => storage.setValue(STORAGE_PREFIX + i, entry));
    }

    // ---- finding records -------------------------------------------------------

    hit(n, clientX, clientY) {
      const [x, y] = this.toPdf(n, clientX, clientY);
      const tol = HIT_PX / this.#scale(n);
      this.#syncOrder();
      const records = [...this.set.records.values()].filter((r) => r.page === n)
        .sort((a, b) => this.#order.get(b.key) - this.#order.get(a.key));
      for (const r of records) {
        if (this.#reaches(r, x, y, tol)) return r;
      }
      return null;
    }

    #reaches(r, x, y, tol) {
      const half = (typeof r.thickness === 'number' ? r.thickness : 1) / 2;
      if (r.kind === 'pen' && Array.isArray(r.paths)) {
        for (const p of r.paths) {
          if (p.length === 2 && Math.hypot(x - p[0], y - p[1]) <= half + tol) return true;
          for (let i = 0; i + 3 < p.length; i += 2) {
            if (segmentDistance(x, y, p[i], p[i + 1], p[i + 2], p[i + 3]) <= half + tol) return true;
          }
        }
        return false;
      }
      if ((r.kind === 'line' || r.kind === 'arrow') && Array.isArray(r.line)) {
        const l = r.line;
        return segmentDistance(x, y, l[0], l[1], l[2], l[3]) <= half + tol;
      }
      if (Array.isArray(r.quads) && r.quads.length) return r.quads.some((q) => inside(quadBox(q), x, y, tol));
      if (r.kind === 'note') return inside(noteBox(r), x, y, tol);
      return inside(A.boundsOf(r), x, y, tol);
    }

    // ---- what a drag makes -------------------------------------------------------

    dragRecord(tool, n, a, b, constrain) {
      const fields = A.clone(this.defaults[tool] || {});
      if (tool === 'line' || tool === 'arrow') {
        let [bx, by] = b;
        if (constrain) {
          const len = Math.hypot(bx - a[0], by - a[1]);
          const angle = Math.round(Math.atan2(by - a[1], bx - a[0]) / (Math.PI / 4)) * (Math.PI / 4);
          bx = a[0] + len * Math.cos(angle);
          by = a[1] + len * Math.sin(angle);
        }
        fields.line = [a[0], a[1], bx, by];
      } else {
        let [bx, by] = b;
        if (constrain) {
          const side = Math.max(Math.abs(bx - a[0]), Math.abs(by - a[1]));
          bx = a[0] + (bx - a[0] < 0 ? -side : side);
          by = a[1] + (by - a[1] < 0 ? -side : side);
        }
        fields.rect = [Math.min(a[0], bx), Math.min(a[1], by), Math.max(a[0], bx), Math.max(a[1], by)];
        if (tool === 'textbox') fields.text = '';
      }
      return A.create(tool, n, fields, this.author());
    }

    // ---- pointer gestures ------------------------------------------------------

    #listen() {
      const scroller = this.doc.scroller;
      const add = (target, type, fn) => {
        target.addEventListener(type, fn);
        this.#cleanups.push(() => target.removeEventListener(type, fn));
      };
      if (scroller) {
        add(scroller, 'pointerdown', (e) => this.#down(e));
        add(scroller, 'pointermove', (e) => this.#move(e));
        add(scroller, 'pointerup', (e) => this.#up(e));
        add(scroller, 'pointercancel', (e) => this.#up(e));
      }
      const bus = this.doc.eventBus;
      if (bus) {
        const rendered = ({ pageNumber }) => {
          this.drawPage(pageNumber);
          this.loadPage(pageNumber);
        };
        const later = () => setTimeout(() => this.drawAll(), 0);
        bus.on('pagerendered', rendered);
        bus.on('scalechanging', later);
        bus.on('rotationchanging', later);
        this.#cleanups.push(() => { bus.off('pagerendered', rendered); bus.off('scalechanging', later); bus.off('rotationchanging', later); });
      }
    }

    destroy() {
      for (const off of this.#cleanups.splice(0)) off();
    }

    #down(e) {
      if (e.button !== 0 || PASSIVE_TOOLS.has(this.tool) || this.allowed === false) return;
      const n = this.pageAt(e.clientX, e.clientY);
      if (!n) return;
      if (e.pointerType === 'touch' && this.tool === 'pen' && !this.fingerDraws) return;
      const p = this.toPdf(n, e.clientX, e.clientY);
      let gesture = null;
      switch (this.tool) {
        case 'annotation': {
          const handle = e.target && e.target.closest ? e.target.closest('.tomel-handle') : null;
          const current = this.selectedRecord();
          if (handle && current && current.page === n) {
            gesture = { kind: 'resize', page: n, record: current, corner: handle.dataset.handle, start: p };
            break;
          }
          const r = this.hit(n, e.clientX, e.clientY);
          this.select(r ? r.key : null);
          if (r && A.movable(r)) gesture = { kind: 'move', page: n, record: r, start: p, moved: false };
          break;
        }
        case 'note': {
          const note = A.create('note', n, { ...A.clone(this.defaults.note), rect: [p[0], p[1] - A.NOTE_SIZE, p[0] + A.NOTE_SIZE, p[1]] }, this.author());
          this.add(note);
          this.changed('edit-note');
          e.preventDefault();
          return;
        }
        case 'pen':
          this.draft = A.create('pen', n, { ...A.clone(this.defaults.pen), paths: [[p[0], p[1]]] }, this.author());
          gesture = { kind: 'draw', page: n };
          break;
        default:
          if (DRAG_TOOLS.has(this.tool)) gesture = { kind: 'drag', page: n, start: p };
      }
      if (!gesture) return;
      this.#gesture = gesture;
      e.preventDefault();
      try { this.doc.scroller.setPointerCapture(e.pointerId); } catch (_) { /* goes on uncaptured */ }
    }

    #move(e) {
      const g = this.#gesture;
      if (!g) return;
      const p = this.toPdf(g.page, e.clientX, e.clientY);
      switch (g.kind) {
        case 'draw': {
          const path = this.draft.paths[0];
          if (Math.hypot(p[0] - path[path.length - 2], p[1] - path[path.length - 1]) < PEN_STEP) return;
          path.push(p[0], p[1]);
          this.draft.rect = A.boundsOf(this.draft);
          this.drawPage(g.page);
          break;
        }
        case 'drag':
          this.draft = this.dragRecord(this.tool, g.page, g.start, p, e.shiftKey);
          this.drawPage(g.page);
          break;
        case 'move':
          g.moved = true;
          this.preview = A.moved(g.record, p[0] - g.start[0], p[1] - g.start[1]);
          this.showPreview(g.page);
          break;
        case 'resize': {
          const b = A.boundsOf(g.record);
          // Corners are named on screen, so find which PDF edges they move.
          const [vx, vy] = this.toView(g.page, p[0], p[1]);
          const v = this.viewRect(g.page, b);
          if (g.corner.includes('w')) v[0] = vx; else v[2] = vx;
          if (g.corner.includes('n')) v[1] = vy; else v[3] = vy;
          const view = this.#view(g.page).viewport;
          const c1 = view.convertToPdfPoint(v[0], v[1]);
          const c2 = view.convertToPdfPoint(v[2], v[3]);
          this.preview = A.resized(g.record, [c1[0], c1[1], c2[0], c2[1]]);
          this.showPreview(g.page);
          break;
        }
      }
    }

    #up() {
      const g = this.#gesture;
      if (!g) return;
      this.#gesture = null;
      switch (g.kind) {
        case 'draw': {
          const draft = this.draft;
          this.draft = null;
          if (draft && draft.paths[0].length >= 4) this.add(draft);
          else this.drawPage(g.page);
          break;
        }
        case 'drag': {
          const draft = this.draft;
          this.draft = null;
          const b = draft ? A.boundsOf(draft) : null;
          if (b && (b[2] - b[0] > SMALL_DRAG || b[3] - b[1] > SMALL_DRAG)) {
            this.add(draft);
          } else if (this.tool === 'textbox') {
            const [x, y] = g.start;
            this.add(A.create('textbox', g.page, { ...A.clone(this.defaults.textbox), text: '',
              rect: [x, y - DEFAULT_BOX[1], x + DEFAULT_BOX[0], y] }, this.author()));
          } else {
            this.drawPage(g.page);
          }
          break;
        }
        case 'move': case 'resize': {
          const preview = this.preview;
          this.preview = null;
          if (preview && (g.kind === 'resize' || g.moved)) {
            this.commit([{ key: preview.key, after: preview }], g.kind === 'move' ? 'Move annotation' : 'Resize annotation');
          } else {
            this.drawPage(g.page);
          }
          break;
        }
      }
    }
  }

  window.TomelAnnotationLayer = TomelAnnotationLayer;
})();
