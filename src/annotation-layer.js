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
//   allowed, fingerDraws, stylusInks, keepProportions, snapPlacing (flags other modules set)
//   loadPage(n), loadAll(), drawPage(n), drawAll(), showPreview(n), rerender(), backdrop(n, rect)
//   commit(changes, label), add(record), update(key, patch, label), remove(key), duplicate(key)
//   undo(), redo(), select(key), selectedRecord(), setVisible(on), setTool(tool)
//   editText(key, isNew), commitEdit(), finishEdit(keep)
//   startPlacing(record), movePlacing(page, rect), finishPlacing() -> record, cancelPlacing()
//   toStorage(), pageAt(x, y), hit(n, x, y), toPdf(n, x, y), toView(n, x, y), viewRect(n, rect)
//   dragRecord(tool, n, a, b, constrain), erase(gesture, event), markupFromSelection(kind)
//   cancelGesture() -> true when a press, drag or stroke in progress was called off
//   textRects(range), changed(what), author(), destroy()
// Static: TomelAnnotationLayer.mergeQuads(quads), .keepRatio(b, rect, corner), .signatureNodes(markup),
//   .shownCorners(rect, turn), .shownPoints(viewXY, pixel, cap) -> the SVG points a stroke is drawn with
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
  const DRAWN_POINTS = 5000;
  // Gestures that carry a record already on the page rather than draw one.
  const HELD_GESTURES = new Set(['move', 'resize', 'place-move', 'place-resize']);
  const DEFAULT_BOX = [160, 40];
  const NOTE_INK = '#403820';
  const DOUBLE_PRESS_MS = 500;
  const DOUBLE_PRESS_PX = 6;
  const LINE_SLACK = 2;
  const MIN_SIGNATURE = 8;
  const FORM_FIELD = '.annotationLayer input, .annotationLayer textarea, .annotationLayer select';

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

  // What the screen can show of a stroke: a point less than a device pixel
  // from the last one kept is left out; when more than `cap` stay (a stroke
  // that turns back at every point), every k-th of them is drawn. The first
  // and last points always stay. The record keeps every point; only the
  // drawing is lighter. Answers an SVG points list.
  function shownPoints(view, pixel, cap) {
    const walk = (stride, out) => {
      let kept = 0, lx = 0, ly = 0;
      const n = view.length;
      for (let i = 0; i + 1 < n; i += 2) {
        const x = view[i], y = view[i + 1];
        const last = i + 2 >= n;
        if (i > 0 && !last && Math.abs(x - lx) < pixel && Math.abs(y - ly) < pixel) continue;
        lx = x;
        ly = y;
        if (out && (kept % stride === 0 || last)) out.push(x + ',' + y);
        kept++;
      }
      return kept;
    };
    const out = [];
    walk(Math.max(1, Math.ceil(walk(1, null) / Math.max(1, cap - 1))), out);
    return out.join(' ');
  }

  const inside = (b, x, y, pad) => x >= b[0] - pad && x <= b[2] + pad && y >= b[1] - pad && y <= b[3] + pad;

  function quadBox(q) {
    const xs = [q[0], q[2], q[4], q[6]], ys = [q[1], q[3], q[5], q[7]];
    return [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)];
  }

  const noteBox = (r) => { const b = A.boundsOf(r); return [b[0], b[3] - A.NOTE_SIZE, b[0] + A.NOTE_SIZE, b[3]]; };

  // One quad per printed line: the browser gives a box per text run, and a
  // phrase saved as many touching boxes draws seams in other readers.
  function mergeQuads(quads) {
    const boxes = quads.map((q) => ({ left: Math.min(q[0], q[4]), right: Math.max(q[2], q[6]), top: Math.max(q[1], q[3]), bottom: Math.min(q[5], q[7]) }))
      .sort((a, b) => b.top - a.top || a.left - b.left);
    const lines = [];
    for (const b of boxes) {
      const line = lines[lines.length - 1];
      if (line && Math.abs(b.top - line.top) < LINE_SLACK && Math.abs(b.bottom - line.bottom) < LINE_SLACK && b.left <= line.right + LINE_SLACK) {
        line.right = Math.max(line.right, b.right);
        line.left = Math.min(line.left, b.left);
      } else {
        lines.push({ ...b });
      }
    }
    return lines.map((l) => [l.left, l.top, l.right, l.top, l.left, l.bottom, l.right, l.bottom]);
  }

  // A signature resized by a corner keeps its shape; the corner opposite the
  // dragged one stays put. Rectangles are in PDF points, y up.
  function keepRatio(b, rect, corner) {
    const ratio = (b[2] - b[0]) / Math.max(1e-6, b[3] - b[1]);
    let w = Math.max(MIN_SIGNATURE, Math.abs(rect[2] - rect[0]));
    let h = Math.max(MIN_SIGNATURE / ratio, Math.abs(rect[3] - rect[1]));
    if (w / h > ratio) w = h * ratio; else h = w / ratio;
    const west = corner.includes('w'), north = corner.includes('n');
    const x1 = west ? b[2] - w : b[0];
    const y1 = north ? b[1] : b[3] - h;
    return [x1, y1, x1 + w, y1 + h];
  }

  // A placed signature's drawing can come back from a recovery draft on
  // disk, so its markup is parsed, never inserted: only drawing elements and
  // presentation attributes pass, pictures only as embedded data.
  const SIG_ELEMENTS = new Set(['g', 'path', 'rect', 'circle', 'ellipse', 'line', 'polyline', 'polygon', 'text', 'tspan', 'image']);
  const SIG_ATTRIBUTES = new Set(['d', 'x', 'y', 'width', 'height', 'cx', 'cy', 'r', 'rx', 'ry', 'x1', 'y1', 'x2', 'y2', 'points',
    'transform', 'fill', 'fill-opacity', 'fill-rule', 'stroke', 'stroke-width', 'stroke-opacity', 'stroke-linecap',
    'stroke-linejoin', 'stroke-dasharray', 'opacity', 'font-family', 'font-size', 'font-weight', 'font-style',
    'text-anchor', 'dx', 'dy', 'preserveAspectRatio']);
  const SIG_PICTURE = /^data:image\/(png|jpeg|gif|webp);base64,[a-z0-9+/=\s]*$/i;
  const sigCache = new Map();

  function cleanSignature(from, into) {
    for (const child of from.childNodes) {
      if (child.nodeType === 3) {
        if (into.localName === 'text' || into.localName === 'tspan') into.append(document.createTextNode(child.data));
        continue;
      }
      if (child.nodeType !== 1 || child.namespaceURI !== SVG || !SIG_ELEMENTS.has(child.localName)) continue;
      const node = document.createElementNS(SVG, child.localName);
      for (const attr of child.attributes) {
        const name = attr.localName;
        if (name === 'href' && child.localName === 'image') {
          if (SIG_PICTURE.test(attr.value.trim())) node.setAttribute('href', attr.value.trim());
        } else if (!attr.namespaceURI && SIG_ATTRIBUTES.has(name) && !/url\s*\(|javascript:/i.test(attr.value)) {
          node.setAttribute(name, attr.value);
        }
      }
      if (child.localName === 'image' && !node.hasAttribute('href')) continue;
      cleanSignature(child, node);
      into.append(node);
    }
  }

  // The PDF points of a rectangle's corners that a page turned by /Rotate
  // `turn` shows at its top left, top right and bottom left: a signature's
  // drawing goes upright there, as the signed file draws it.
  function shownCorners(rect, turn) {
    const [x1, y1, x2, y2] = rect;
    switch (((turn % 360) + 360) % 360) {
      case 90: return [[x1, y1], [x1, y2], [x2, y1]];
      case 180: return [[x2, y1], [x1, y1], [x2, y2]];
      case 270: return [[x2, y2], [x2, y1], [x1, y2]];
      default: return [[x1, y2], [x2, y2], [x1, y1]];
    }
  }

  // The drawing's elements as a detached group (an empty one for markup that
  // does not parse).
  function signatureNodes(markup) {
    const text = typeof markup === 'string' ? markup : '';
    let group = sigCache.get(text);
    if (!group) {
      group = document.createElementNS(SVG, 'g');
      const parsed = new DOMParser().parseFromString(`<svg xmlns="${SVG}">${text}</svg>`, 'image/svg+xml');
      const root = parsed.documentElement;
      if (root && root.localName === 'svg' && !parsed.getElementsByTagName('parsererror').length) cleanSignature(root, group);
      if (sigCache.size > 32) sigCache.clear();
      sigCache.set(text, group);
    }
    return group.cloneNode(true);
  }

  class TomelAnnotationLayer extends A.Layer {
    #order = new Map();
    #sequence = 0;
    #fileRefs = new Set();
    #reading = new Map();  // page number -> the read under way
    #gesture = null;
    #cleanups = [];
    #redrawing = false;
    #lastPress = null;

    constructor(doc, options = {}) {
      super(doc, options);
      this.loadedPages = new Set();
      this.editing = null;
      this.draft = null;
      this.placing = null;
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

    #modifiedIds() {
      const ids = [...(this.visible ? new Set(this.set.hiddenRefs()) : this.#fileRefs)].map(String).sort();
      return { ids: new Set(ids), hash: ids.length ? 'tomel:' + ids.join(',') : '' };
    }

    // ---- file annotations ------------------------------------------------

    // A second caller while a page is being read waits for that same read:
    // answering at once would let it act before the file's records are in.
    loadPage(n) {
      if (!this.doc.pdf) return Promise.resolve();
      const reading = this.#reading.get(n);
      if (reading) return reading;
      if (this.loadedPages.has(n)) return Promise.resolve();
      const read = this.#readPage(n).finally(() => this.#reading.delete(n));
      this.#reading.set(n, read);
      return read;
    }

    async #readPage(n) {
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
      const editing = this.editing && this.editing.page === n ? this.editing : null;
      svg.setAttribute('viewBox', `0 0 ${vp.width} ${vp.height}`);
      // The editor leaving with the old contents is not the person leaving it.
      this.#redrawing = true;
      try { svg.replaceChildren(); } finally { this.#redrawing = false; }
      svg.classList.toggle('interactive', !PASSIVE_TOOLS.has(this.tool) || !!editing);
      svg.style.display = this.visible ? '' : 'none';
      // A finger that may draw must not pan the page instead.
      svg.style.touchAction = this.fingerDraws && this.tool === 'pen' ? 'none' : '';
      const preview = this.preview && this.preview.page === n ? this.preview : null;
      const records = this.set.drawnOn(n);
      if (editing && !records.some((r) => r.key === editing.key)) {
        const r = this.set.records.get(editing.key);
        if (r) records.push(r);
      }
      for (const r of records) {
        if (preview && preview.key === r.key) continue;
        this.#drawRecord(svg, n, r, false);
      }
      const shown = preview || (this.selected && this.set.records.get(this.selected));
      if (preview) this.#drawRecord(svg, n, preview, true);
      if (shown && shown.page === n) this.#drawSelection(svg, n, shown, !!editing && shown.key === editing.key);
      if (this.draft && this.draft.page === n) this.#drawRecord(svg, n, this.draft, true);
      if (editing) this.#focusEditor(svg, editing);
      if (this.placing && this.placing.page === n) {
        this.#drawRecord(svg, n, this.placing, false).classList.add('placing');
        this.#drawSelection(svg, n, this.placing, false);
      }
      this.#hideReplaced(view.div);
    }

    // Some file annotations the renderer draws in elements of its own, which
    // the canvas's modified ids do not reach: a note that keeps its size at
    // every zoom gets its own canvas, and popups carry the old words. What the
    // overlay replaced or deleted leaves those too, and comes back with Undo.
    #hideReplaced(pageDiv) {
      const html = pageDiv.querySelector('.annotationLayer');
      if (!html) return;
      const gone = new Set(this.set.hiddenRefs().map(String));
      for (const r of [...this.set.records.values(), ...this.set.deleted.values()]) {
        if (r.ref && r.popupRef && gone.has(String(r.ref))) gone.add(String(r.popupRef));
      }
      for (const el of html.querySelectorAll('[data-annotation-id]')) {
        const own = el.getAttribute('data-annotation-id') || '';
        const ids = [own, own.replace(/^popup_/, ''),
          ...(el.getAttribute('aria-controls') || '').split(',').map((id) => id.trim().replace(/^pdfjs_internal_id_/, ''))];
        const hide = ids.some((id) => id && gone.has(id));
        if (hide && !el.hasAttribute('data-tomel-replaced')) {
          el.setAttribute('data-tomel-replaced', '');
          el.style.setProperty('display', 'none', 'important');
        } else if (!hide && el.hasAttribute('data-tomel-replaced')) {
          el.removeAttribute('data-tomel-replaced');
          el.style.removeProperty('display');
        }
      }
    }

    #focusEditor(svg, editing) {
      const field = svg.querySelector('textarea.tomel-textbox-edit');
      if (!field || field.dataset.key !== editing.key) return;
      if (document.activeElement !== field) field.focus({ preventScroll: true });
      try { field.setSelectionRange(editing.start, editing.end); } catch (_) { /* a field that cannot take a range keeps its own */ }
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

    // The colour the canvas shows most under a rectangle: a box from the file
    // stays on the canvas until its edit is kept, and its old words must not
    // show through the new ones.
    backdrop(n, rect) {
      try {
        const view = this.#view(n);
        const canvas = view && view.div.querySelector('canvas');
        if (!canvas || !canvas.width || !canvas.height) return '#fff';
        const ctx = canvas.getContext('2d');
        const sx = canvas.width / view.viewport.width, sy = canvas.height / view.viewport.height;
        const v = this.viewRect(n, rect);
        const counts = new Map();
        let best = null, most = 0;
        for (let i = 0; i < 8; i++) {
          for (let j = 0; j < 8; j++) {
            const x = Math.min(canvas.width - 1, Math.max(0, Math.floor((v[0] + (i + 0.5) * (v[2] - v[0]) / 8) * sx)));
            const y = Math.min(canvas.height - 1, Math.max(0, Math.floor((v[1] + (j + 0.5) * (v[3] - v[1]) / 8) * sy)));
            const d = ctx.getImageData(x, y, 1, 1).data;
            if (d[3] !== 255) continue;
            const colour = `rgb(${d[0]}, ${d[1]}, ${d[2]})`;
            const count = (counts.get(colour) || 0) + 1;
            counts.set(colour, count);
            if (count > most) { most = count; best = colour; }
          }
        }
        return best || '#fff';
      } catch (_) {
        return '#fff';
      }
    }

    #drawRecord(svg, n, r, draft) {
      const g = el('g', { class: 'tomel-annot kind-' + r.kind + (draft ? ' draft' : ''), 'data-key': r.key }, svg);
      const g0 = this.#gesture;
      if (g0 && g0.kind === 'erase' && g0.keys.has(r.key)) g.setAttribute('opacity', '0.2');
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
        case 'pen': {
          const pixel = 1 / (window.devicePixelRatio || 1);
          for (const path of r.paths || []) {
            const view = new Float64Array(path.length - (path.length % 2));
            for (let i = 0; i + 1 < path.length; i += 2) {
              const [vx, vy] = pt(path[i], path[i + 1]);
              view[i] = vx;
              view[i + 1] = vy;
            }
            el('polyline', { points: shownPoints(view, pixel, DRAWN_POINTS), fill: 'none', stroke, 'stroke-opacity': opacity, 'stroke-width': width,
              'stroke-linecap': 'round', 'stroke-linejoin': 'round' }, g);
          }
          break;
        }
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
          const edit = this.editing && this.editing.key === r.key ? this.editing : null;
          const block = document.createElement(edit ? 'textarea' : 'div');
          block.className = edit ? 'tomel-textbox tomel-textbox-edit' : 'tomel-textbox';
          block.style.color = rgb(r.color);
          block.style.opacity = String(opacity);
          block.style.fontSize = ((r.fontSize || 12) * scale) + 'px';
          block.style.width = '100%';
          block.style.height = '100%';
          block.style.boxSizing = 'border-box';
          if (edit) {
            block.value = edit.text;
            block.dataset.key = r.key;
            block.setAttribute('aria-label', 'Text box text');
            if (r.ref) block.style.background = this.backdrop(n, A.boundsOf(r));
            this.#wireEditor(block, edit);
          } else {
            block.textContent = r.text || '';
          }
          fo.append(block);
          break;
        }
        case 'signature': {
          const v = box();
          const sig = r.sig || {};
          const bb = Array.isArray(sig.bbox) ? sig.bbox : [0, 0, 1, 1];
          const W = Math.max(1e-6, bb[2] - bb[0]), H = Math.max(1e-6, bb[3] - bb[1]);
          const rect = A.boundsOf(r);
          // The box's corners go to the record's corners as the page's own turn
          // shows them, so the drawing stands upright on the page; a turn of
          // the view alone turns it with the page.
          const view = this.#view(n);
          const turn = view && view.pdfPage && Number.isInteger(view.pdfPage.rotate) ? view.pdfPage.rotate : 0;
          const [tl, tr, bl] = shownCorners(rect, turn);
          const [tlx, tly] = pt(...tl);
          const [trx, try_] = pt(...tr);
          const [blx, bly] = pt(...bl);
          const m = [(trx - tlx) / W, (try_ - tly) / W, (blx - tlx) / H, (bly - tly) / H, tlx, tly];
          const drawing = signatureNodes(sig.svg);
          drawing.setAttribute('transform', `matrix(${m.join(' ')}) translate(${-bb[0]} ${-bb[1]})`);
          g.append(drawing);
          el('rect', { class: 'hit', x: v[0], y: v[1], width: v[2] - v[0], height: v[3] - v[1], fill: 'transparent' }, g);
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

    #drawSelection(svg, n, r, outlineOnly) {
      const v = this.#selectionBox(n, r);
      const outline = el('rect', { class: 'tomel-selection', x: v[0], y: v[1], width: v[2] - v[0], height: v[3] - v[1] }, svg);
      // Handles would cover the words being typed.
      if (outlineOnly) { outline.style.pointerEvents = 'none'; return; }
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
      const step = this.commit([{ key: record.key, after: record }], 'Add ' + kindLabel(record.kind).toLowerCase());
      if (this.keepTool) {
        this.select(null);
      } else {
        this.setTool('annotation');
        this.select(record.key);
      }
      return step;
    }

    update(key, patch, label) {
      const old = this.set.records.get(key);
      if (!A.movable(old)) return;
      const next = { ...A.clone(old), ...A.clone(patch) };
      next.rect = A.boundsOf(next);
      this.commit([{ key, after: next }], label || 'Change annotation');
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

    setVisible(on) {
      this.visible = !!on;
      if (this.doc.scroller) this.doc.scroller.classList.toggle('annotations-hidden', !this.visible);
      this.rerender();
      this.drawAll();
    }

    setTool(tool) {
      if (!TOOLS.has(tool)) return;
      // A drag or stroke under way belongs to the tool it began with.
      this.#endGesture();
      if (this.editing) this.finishEdit(true);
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
      if (MARKUP_TOOLS.has(tool)) this.markupFromSelection(tool);
    }

    // ---- typing in a text box ------------------------------------------------

    editText(key, isNew) {
      const r = this.set.records.get(key);
      if (!r || r.kind !== 'textbox' || r.editable === false) return;
      if (this.editing && this.editing.key === key) { this.select(key); return; }
      if (this.editing) this.finishEdit(true);
      const text = r.text || '';
      // before: the words to go back to on Escape; step: the step this edit made last.
      this.editing = { key, page: r.page, text, isNew: !!isNew, start: text.length, end: text.length, before: text, step: null };
      this.select(key);
    }

    // Takes the words typed so far (a save, a draft, a signature) and leaves
    // the box open with its caret: the person is still typing.
    commitEdit() {
      const e = this.editing;
      if (e) this.#takeText(e, e.text);
    }

    finishEdit(keep) {
      const e = this.editing;
      if (!e) return;
      this.editing = null;
      if (!this.#takeText(e, keep ? e.text : e.before)) this.drawAll();
      const now = this.set.records.get(e.key);
      const top = this.set.top();
      // A stray drag with the text box tool leaves nothing behind.
      if (e.isNew && now && !(now.text || '') && top && top.changes.length === 1 && top.changes[0].key === e.key && !top.changes[0].before) {
        this.set.undo();
        this.set.future = [];
        this.#afterChange();
      }
      this.changed('select');
    }

    // One edit of a box is one step however often its words were taken: the
    // step it made last is replaced while nothing came after it and no save
    // has claimed it.
    #ownStep(e) {
      const top = this.set.top();
      return !!e.step && top === e.step && top !== this.set.savedStep;
    }

    // Answers whether the page was drawn again.
    #takeText(e, text) {
      if (!this.set.records.has(e.key)) return false;
      const replaced = this.#ownStep(e);
      if (replaced) {
        this.set.undo();
        this.set.future = [];
        e.step = null;
      }
      const r = this.set.records.get(e.key);
      if (r && text !== (r.text || '')) {
        this.update(e.key, { text }, 'Edit text');
        e.step = this.set.top();
        return true;
      }
      if (replaced) {
        // Back to the file's own words: the canvas draws the file's box again.
        if (this.set.fileKeys.has(e.key)) this.rerender();
        this.#afterChange();
      }
      return replaced;
    }

    #wireEditor(field, edit) {
      const remember = () => {
        if (this.editing !== edit) return;
        edit.text = field.value;
        edit.start = field.selectionStart;
        edit.end = field.selectionEnd;
      };
      field.addEventListener('input', remember);
      field.addEventListener('keyup', remember);
      field.addEventListener('pointerup', remember);
      field.addEventListener('keydown', (e) => {
        if (this.editing !== edit) return;
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          this.finishEdit(false);
        } else if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          e.stopPropagation();
          remember();
          this.finishEdit(true);
        }
      });
      field.addEventListener('blur', () => {
        // A redraw (a scroll, a zoom) replaces the field; the box stays open.
        if (this.#redrawing || !field.isConnected || this.editing !== edit) return;
        remember();
        this.finishEdit(true);
      });
    }

    // ---- placing a visual signature --------------------------------------------

    startPlacing(record) {
      this.setTool('place-signature');
      this.placing = A.clone(record);
      this.drawAll();
      this.changed('placing');
    }

    movePlacing(page, rect) {
      if (!this.placing) return;
      this.placing = A.resized({ ...this.placing, page }, rect);
      this.drawAll();
      this.changed('placing');
    }

    finishPlacing() {
      const r = this.placing;
      if (!r) return null;
      r.created = r.modified = new Date().toISOString();
      this.placing = null;
      this.commit([{ key: r.key, after: r }], 'Add signature');
      this.setTool('annotation');
      this.select(r.key);
      return r;
    }

    cancelPlacing() {
      if (!this.placing && this.tool !== 'place-signature') return;
      this.placing = null;
      this.setTool('select');
      this.changed('placing');
    }

    // Hands the records to the renderer, replacing what an earlier save stored.
    toStorage() {
      this.commitEdit();
      const storage = this.doc.pdf.annotationStorage;
      const stored = storage.serializable;
      if (stored && stored.map) {
        for (const key of [...stored.map.keys()]) if (String(key).startsWith(STORAGE_PREFIX)) storage.remove(key);
      }
      this.set.storageEntries().forEach((entry, i) => storage.setValue(STORAGE_PREFIX + i, entry));
    }

    // ---- finding records -------------------------------------------------------

    hit(n, clientX, clientY) { return this.#hitWhere(n, clientX, clientY, () => true); }

    #hitWhere(n, clientX, clientY, accept) {
      const [x, y] = this.toPdf(n, clientX, clientY);
      const tol = HIT_PX / this.#scale(n);
      this.#syncOrder();
      const records = [...this.set.records.values()].filter((r) => r.page === n && accept(r))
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

    // ---- text markup -----------------------------------------------------------

    markupFromSelection(kind) {
      if (!MARKUP_TOOLS.has(kind) || this.allowed === false) return false;
      const selection = window.getSelection ? window.getSelection() : null;
      const scroller = this.doc.scroller;
      if (!selection || !selection.rangeCount || selection.isCollapsed || !scroller) return false;
      const range = selection.getRangeAt(0);
      if (!scroller.contains(range.commonAncestorContainer)) return false;
      const byPage = new Map();
      for (const box of this.textRects(range)) {
        if (box.width < 1 || box.height < 1) continue;
        const n = this.pageAt(box.left + box.width / 2, box.top + box.height / 2);
        if (!n) continue;
        const a = this.toPdf(n, box.left, box.top), b = this.toPdf(n, box.right, box.bottom);
        const x1 = Math.min(a[0], b[0]), x2 = Math.max(a[0], b[0]), y1 = Math.min(a[1], b[1]), y2 = Math.max(a[1], b[1]);
        if (!byPage.has(n)) byPage.set(n, []);
        byPage.get(n).push([x1, y2, x2, y2, x1, y1, x2, y1]);
      }
      if (!byPage.size) return false;
      const quote = byPage.size === 1 ? selection.toString().replace(/\s+/g, ' ').trim() : '';
      const records = [...byPage].map(([n, quads]) => A.create(kind, n,
        { ...A.clone(this.defaults[kind] || {}), quads: mergeQuads(quads), quote }, this.author()));
      selection.removeAllRanges();
      this.commit(records.map((r) => ({ key: r.key, after: r })), 'Add ' + kindLabel(kind).toLowerCase());
      if (!this.keepTool) {
        this.setTool('annotation');
        this.select(records[records.length - 1].key);
      }
      return true;
    }

    // The browser's boxes of selected text are as tall as the text layer's
    // stand-in font, which reaches past the printed line; the span pdf.js
    // sized to the printed glyphs gives the line's real extent.
    textRects(range) {
      const nodes = [];
      const root = range.commonAncestorContainer;
      if (root.nodeType === 3) {
        nodes.push(root);
      } else {
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let t = walker.nextNode(); t; t = walker.nextNode()) if (range.intersectsNode(t)) nodes.push(t);
      }
      const plain = (b) => ({ left: b.left, top: b.top, right: b.right, bottom: b.bottom, width: b.right - b.left, height: b.bottom - b.top });
      const out = [];
      for (const node of nodes) {
        const start = node === range.startContainer ? range.startOffset : 0;
        const end = node === range.endContainer ? range.endOffset : node.length;
        if (end <= start) continue;
        const part = document.createRange();
        part.setStart(node, start);
        part.setEnd(node, end);
        const boxes = [...part.getClientRects()];
        const span = node.parentElement;
        const layer = span && span.closest('.textLayer');
        const sb = layer && span !== layer ? span.getBoundingClientRect() : null;
        if (!sb || sb.width < 1 || sb.height < 1 || this.#turned(span)) {
          out.push(...boxes.map(plain));
          continue;
        }
        const quarter = ['90', '270'].includes(layer.getAttribute('data-main-rotation'));
        for (const b of boxes) {
          out.push(plain(quarter ? { left: sb.left, right: sb.right, top: b.top, bottom: b.bottom }
            : { left: b.left, right: b.right, top: sb.top, bottom: sb.bottom }));
        }
      }
      return out.length ? out : [...range.getClientRects()].map(plain);
    }

    #turned(span) {
      const t = getComputedStyle(span).transform;
      const m = /^matrix\(([^)]*)\)$/.exec(t || '');
      if (!m) return false;
      const terms = m[1].split(',').map(Number);
      return Math.abs(terms[1]) >= 1e-6 || Math.abs(terms[2]) >= 1e-6;
    }

    // ---- erasing -----------------------------------------------------------------

    // Only pen strokes go; shapes, notes, text and the page stay untouched.
    // A shape over a stroke does not shield it: ink circled by an unfilled
    // rectangle can still be erased.
    erase(gesture, event) {
      const n = this.pageAt(event.clientX, event.clientY);
      if (!n) return;
      const r = this.#hitWhere(n, event.clientX, event.clientY, (c) => c.kind === 'pen' && c.editable !== false && !gesture.keys.has(c.key));
      if (!r) return;
      gesture.keys.add(r.key);
      this.drawPage(n);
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
        add(scroller, 'mouseup', () => {
          if (MARKUP_TOOLS.has(this.tool)) setTimeout(() => { if (MARKUP_TOOLS.has(this.tool)) this.markupFromSelection(this.tool); }, 0);
        });
        add(scroller, 'dblclick', (e) => this.#doubleClick(e));
        // In the capture phase, after the Annotate keys have seen the record
        // being drawn, and before anything in the page can keep the key.
        const owner = scroller.ownerDocument;
        if (owner && typeof owner.addEventListener === 'function') {
          const onKey = (e) => { if (e.key === 'Escape' && this.#gesture) this.cancelGesture(); };
          owner.addEventListener('keydown', onKey, true);
          this.#cleanups.push(() => owner.removeEventListener('keydown', onKey, true));
        }
      }
      const bus = this.doc.eventBus;
      if (bus) {
        const rendered = ({ pageNumber }) => {
          this.drawPage(pageNumber);
          this.loadPage(pageNumber);
        };
        const later = () => setTimeout(() => this.drawAll(), 0);
        // The renderer's own annotation elements come after the page's canvas.
        const elements = ({ pageNumber }) => this.drawPage(pageNumber);
        bus.on('pagerendered', rendered);
        bus.on('annotationlayerrendered', elements);
        bus.on('scalechanging', later);
        bus.on('rotationchanging', later);
        this.#cleanups.push(() => {
          bus.off('pagerendered', rendered); bus.off('annotationlayerrendered', elements);
          bus.off('scalechanging', later); bus.off('rotationchanging', later);
        });
      }
    }

    destroy() {
      for (const off of this.#cleanups.splice(0)) off();
    }

    #closest(e, selector) {
      return e.target && typeof e.target.closest === 'function' ? e.target.closest(selector) : null;
    }

    #start(e, gesture) {
      gesture.pointerId = e.pointerId;
      gesture.client = [e.clientX, e.clientY];
      this.#gesture = gesture;
      e.preventDefault();
      try { this.doc.scroller.setPointerCapture(e.pointerId); } catch (_) { /* goes on uncaptured */ }
    }

    #down(e) {
      if (this.editing) {
        if (this.#closest(e, 'textarea.tomel-textbox-edit')) return;
        this.finishEdit(true);
      }
      if (e.pointerType === 'pen' && e.button === 0 && this.stylusInks && this.allowed !== false
          && ['select', 'hand', 'annotation'].includes(this.tool) && !this.#closest(e, FORM_FIELD)) {
        const n = this.pageAt(e.clientX, e.clientY);
        if (!n) return;
        const p = this.toPdf(n, e.clientX, e.clientY);
        this.draft = A.create('pen', n, { ...A.clone(this.defaults.pen), paths: [[p[0], p[1]]] }, this.author());
        this.#start(e, { kind: 'draw', page: n, stylus: true });
        return;
      }
      if (e.button !== 0 || PASSIVE_TOOLS.has(this.tool) || this.allowed === false) return;
      const n = this.pageAt(e.clientX, e.clientY);
      if (!n) return;
      if (e.pointerType === 'touch' && this.tool === 'pen' && !this.fingerDraws) return;
      const p = this.toPdf(n, e.clientX, e.clientY);
      let gesture = null;
      switch (this.tool) {
        case 'annotation': {
          const handle = this.#closest(e, '.tomel-handle');
          const current = this.selectedRecord();
          if (handle && current && current.page === n) {
            gesture = { kind: 'resize', page: n, record: current, corner: handle.dataset.handle, start: p };
            break;
          }
          const r = this.hit(n, e.clientX, e.clientY);
          const last = this.#lastPress;
          const time = e.timeStamp;
          this.#lastPress = r ? { key: r.key, time, x: e.clientX, y: e.clientY } : null;
          // The first press redraws the page under the pointer, so the
          // browser's own double click cannot be relied on.
          if (r && r.kind === 'textbox' && r.editable !== false && last && last.key === r.key
              && time - last.time < DOUBLE_PRESS_MS && Math.hypot(e.clientX - last.x, e.clientY - last.y) < DOUBLE_PRESS_PX) {
            this.#lastPress = null;
            this.editText(r.key, false);
            e.preventDefault();
            return;
          }
          this.select(r ? r.key : null);
          if (r && A.movable(r)) gesture = { kind: 'move', page: n, record: r, start: p, moved: false };
          break;
        }
        case 'place-signature': {
          const sig = this.placing;
          if (!sig) break;
          const handle = this.#closest(e, '.tomel-handle');
          if (handle && sig.page === n) {
            gesture = { kind: 'place-resize', page: n, record: A.clone(sig), corner: handle.dataset.handle, start: p, moved: false, from: A.clone(sig) };
          } else if (sig.page === n && inside(A.boundsOf(sig), p[0], p[1], 0)) {
            gesture = { kind: 'place-move', page: n, record: A.clone(sig), start: p, moved: false, from: A.clone(sig) };
          } else {
            const b = A.boundsOf(sig);
            const w = b[2] - b[0], h = b[3] - b[1];
            this.placing = A.resized({ ...sig, page: n }, [p[0] - w / 2, p[1] - h / 2, p[0] + w / 2, p[1] + h / 2]);
            gesture = { kind: 'place-move', page: n, record: A.clone(this.placing), start: p, moved: true, from: A.clone(sig) };
            this.drawAll();
            this.changed('placing');
          }
          break;
        }
        case 'eraser':
          gesture = { kind: 'erase', page: n, keys: new Set() };
          this.erase(gesture, e);
          break;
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
      if (gesture) this.#start(e, gesture);
    }

    // Where a held record's pressed point goes: the press point moved by the
    // pointer's travel on the screen, both read in the page's layout of now.
    // The press may open a pane that moves or rescales the page under the
    // held pointer; that shift is not the person's.
    #travelled(g, e) {
      const a = this.toPdf(g.page, g.client[0], g.client[1]);
      const b = this.toPdf(g.page, e.clientX, e.clientY);
      return [g.start[0] + b[0] - a[0], g.start[1] + b[1] - a[1]];
    }

    // The rectangle a corner drag asks for, in PDF points; corners are named
    // on screen, so the edges they move are found through the page's view.
    #cornerRect(g, p) {
      const b = A.boundsOf(g.record);
      const view = this.#view(g.page);
      if (!view) {
        const r = b.slice();
        if (g.corner.includes('w')) r[0] = p[0]; else r[2] = p[0];
        if (g.corner.includes('n')) r[3] = p[1]; else r[1] = p[1];
        return { rect: r, corner: g.corner };
      }
      const vp = view.viewport;
      const [vx, vy] = this.toView(g.page, p[0], p[1]);
      const v = this.viewRect(g.page, b);
      const cx = g.corner.includes('w') ? v[0] : v[2], cy = g.corner.includes('n') ? v[1] : v[3];
      if (g.corner.includes('w')) v[0] = vx; else v[2] = vx;
      if (g.corner.includes('n')) v[1] = vy; else v[3] = vy;
      const c1 = vp.convertToPdfPoint(v[0], v[1]);
      const c2 = vp.convertToPdfPoint(v[2], v[3]);
      // Which corner of the record, in its own points, is being dragged.
      const [px, py] = vp.convertToPdfPoint(cx, cy);
      const corner = (py > (b[1] + b[3]) / 2 ? 'n' : 's') + (px < (b[0] + b[2]) / 2 ? 'w' : 'e');
      return { rect: [Math.min(c1[0], c2[0]), Math.min(c1[1], c2[1]), Math.max(c1[0], c2[0]), Math.max(c1[1], c2[1])], corner };
    }

    // Ends the gesture in progress without making anything: the record being
    // drawn and a move's preview go, a signature being placed goes back to
    // where the press found it, struck strokes stay. Answers the gesture ended.
    #endGesture() {
      const g = this.#gesture;
      if (!g) return null;
      this.#gesture = null;
      try { this.doc.scroller.releasePointerCapture(g.pointerId); } catch (_) { /* not captured, or already let go */ }
      if (g.kind === 'draw' || g.kind === 'drag') this.draft = null;
      if (g.kind === 'move' || g.kind === 'resize') this.preview = null;
      if (g.from && this.placing) this.placing = g.from;
      return g;
    }

    cancelGesture() {
      const g = this.#endGesture();
      if (!g) return false;
      this.drawAll();
      if (g.from) this.changed('placing');
      return true;
    }

    // A drawing whose record was dropped from outside (the Annotate keys do
    // that on Escape) is over, whichever of the two saw the key first.
    #dropped(g) {
      return (g.kind === 'draw' || (g.kind === 'drag' && g.drew)) && !this.draft;
    }

    #move(e) {
      const g = this.#gesture;
      if (!g) return;
      if (this.#dropped(g)) { this.cancelGesture(); return; }
      if (g.kind === 'erase') { this.erase(g, e); return; }
      const p = HELD_GESTURES.has(g.kind) ? this.#travelled(g, e) : this.toPdf(g.page, e.clientX, e.clientY);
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
          g.drew = true;
          this.drawPage(g.page);
          break;
        case 'move':
          g.moved = true;
          this.preview = A.moved(g.record, p[0] - g.start[0], p[1] - g.start[1]);
          this.showPreview(g.page);
          break;
        case 'place-move':
          g.moved = true;
          this.placing = A.moved(g.record, p[0] - g.start[0], p[1] - g.start[1]);
          this.drawPage(g.page);
          this.changed('placing');
          break;
        case 'resize': case 'place-resize': {
          const { rect, corner } = this.#cornerRect(g, p);
          const ratio = g.record.kind === 'signature' && (g.kind === 'resize' || this.keepProportions !== false);
          const next = A.resized(g.record, ratio ? keepRatio(A.boundsOf(g.record), rect, corner) : rect);
          g.moved = true;
          if (g.kind === 'resize') {
            this.preview = next;
            this.showPreview(g.page);
          } else {
            this.placing = next;
            this.drawPage(g.page);
            this.changed('placing');
          }
          break;
        }
      }
    }

    #up() {
      const g = this.#gesture;
      if (!g) return;
      if (this.#dropped(g)) { this.cancelGesture(); return; }
      this.#gesture = null;
      switch (g.kind) {
        case 'draw': {
          const draft = this.draft;
          this.draft = null;
          if (!draft || draft.paths[0].length < 4) this.drawPage(g.page);
          else if (g.stylus) this.commit([{ key: draft.key, after: draft }], 'Add ink');
          else this.add(draft);
          break;
        }
        case 'drag': {
          const draft = this.draft;
          this.draft = null;
          const b = draft ? A.boundsOf(draft) : null;
          let made = null;
          if (b && (b[2] - b[0] > SMALL_DRAG || b[3] - b[1] > SMALL_DRAG)) {
            made = draft;
          } else if (this.tool === 'textbox') {
            const [x, y] = g.start;
            made = A.create('textbox', g.page, { ...A.clone(this.defaults.textbox), text: '',
              rect: [x, y - DEFAULT_BOX[1], x + DEFAULT_BOX[0], y] }, this.author());
          }
          if (!made) { this.drawPage(g.page); break; }
          this.add(made);
          if (made.kind === 'textbox') this.editText(made.key, true);
          break;
        }
        case 'move': case 'resize': {
          const preview = this.preview;
          this.preview = null;
          if (preview && g.moved) {
            this.commit([{ key: preview.key, after: preview }], g.kind === 'move' ? 'Move annotation' : 'Resize annotation');
          } else {
            this.drawPage(g.page);
          }
          break;
        }
        case 'place-move': case 'place-resize': {
          if (g.moved && this.placing && typeof this.snapPlacing === 'function') {
            const snapped = this.snapPlacing(this.placing);
            if (snapped) this.placing = snapped;
          }
          this.drawAll();
          this.changed('placing');
          break;
        }
        case 'erase':
          if (g.keys.size) this.commit([...g.keys].map((key) => ({ key, after: null })), 'Erase');
          break;
      }
    }

    #doubleClick(e) {
      if (this.tool !== 'annotation' || this.editing || this.#closest(e, 'textarea.tomel-textbox-edit')) return;
      const n = this.pageAt(e.clientX, e.clientY);
      const r = n ? this.hit(n, e.clientX, e.clientY) : null;
      if (!r || r.editable === false) return;
      if (r.kind === 'textbox') {
        this.editText(r.key, false);
      } else {
        this.select(r.key);
        this.changed('edit-note');
      }
    }
  }

  TomelAnnotationLayer.mergeQuads = mergeQuads;
  TomelAnnotationLayer.shownPoints = shownPoints;
  TomelAnnotationLayer.keepRatio = keepRatio;
  TomelAnnotationLayer.signatureNodes = signatureNodes;
  TomelAnnotationLayer.shownCorners = shownCorners;

  window.TomelAnnotationLayer = TomelAnnotationLayer;
})();
