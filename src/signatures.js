// The person's saved signing styles, kept in the page's local storage, and
// the drawing a style composes to. A placed signature keeps its own copy of
// that drawing, so later changes to a style never reach signed pages.
//
// Interface (global TomelSignatures):
//   styles, defaultId; load(), store(), get(id), defaultStyle(), newId()
//   save(style, makeDefault), rename(id, name), setDefault(id), remove(id): each
//     stores, and throws the store's sentence (the list as stored) when it fails
//   problem, takeProblem(): the store's sentence for a failure found later
//     (a write the storage dropped, a store that cannot be read), once;
//     init() also tries whether the storage keeps a write at all
//   describe(style), on(fn) -> off(), emit(); FONTS, LAYOUTS
//   dateText(date), winAnsi(text) -> PDF literal string or null
//   outlines(text, {css, weight, style}) -> Promise of closed polylines
//   readImage(src, {removeWhite, trim}) -> Promise of {src, width, height}
//   prepare(drawing), pixels(imageId) -> {width, height, rgb, alpha} or null
//   compose(style, when) -> Promise of {bbox, content, svg, images, alt}
//   svgElement(drawing, maxWidth, maxHeight), init()
(() => {
  'use strict';

  const KEY = 'ui.tomel.signatures';
  const NO_ROOM = 'There is no room on this device for another saved signature. Delete one you no longer use, or choose a smaller image.';
  const CANNOT_READ = 'Tomel cannot read the signatures saved on this device now, so it leaves them as they are and cannot save new ones.';
  // Written once a run beside the record, to learn whether the storage keeps writes.
  const PROBE = KEY + '.probe';
  const SVG = 'http://www.w3.org/2000/svg';
  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const FONTS = Object.freeze({
    handwritten: Object.freeze({ label: 'Handwritten', css: "'TomelCaveat', cursive", weight: 'normal', style: 'normal' }),
    formal: Object.freeze({ label: 'Formal', css: "'Noto Serif', Georgia, 'Times New Roman', serif", weight: 'normal', style: 'italic' }),
  });
  const LAYOUTS = Object.freeze({ above: 'Signature above details', beside: 'Signature beside details' });
  const DETAIL_FONT = "'Liberation Sans', Arial, Helvetica, sans-serif";
  const INK = [24, 36, 72];
  const TEXT = [48, 48, 48];
  const MARK_H = 36, MARK_W = 180, PAD = 3, STROKE = 2.6, IMAGE_MAX = 1200;
  const WIN_ANSI = new Map([[0x20AC, 0x80], [0x201A, 0x82], [0x0192, 0x83], [0x201E, 0x84], [0x2026, 0x85], [0x2020, 0x86],
    [0x2021, 0x87], [0x02C6, 0x88], [0x2030, 0x89], [0x0160, 0x8A], [0x2039, 0x8B], [0x0152, 0x8C], [0x017D, 0x8E],
    [0x2018, 0x91], [0x2019, 0x92], [0x201C, 0x93], [0x201D, 0x94], [0x2022, 0x95], [0x2013, 0x96], [0x2014, 0x97],
    [0x02DC, 0x98], [0x2122, 0x99], [0x0161, 0x9A], [0x203A, 0x9B], [0x0153, 0x9C], [0x017E, 0x9E], [0x0178, 0x9F]]);

  const listeners = [];
  const samples = new Map();
  // problem: the store's sentence when the store failed and the person has
  // not been told yet (taken with takeProblem); readable: the last reading
  // worked, so writing the record cannot replace one never read.
  // stored: the record's text as last read or found kept, what a store that
  // lost everything leaves in view.
  // blind: the storage was found to read as empty while dropping writes, so
  // an empty reading proves nothing for the rest of the run.
  const state = { styles: [], defaultId: null, problem: null, readable: true, written: null, stored: null, blind: false };
  // WebKit takes a write at once and stores it on its storage process: a
  // write that process refuses (a read-only or full data folder) is dropped
  // there and from the page's copy some moments later, with no error. So
  // what was written is read back once its answer has had time to come.
  const CONFIRM_MS = [250, 2000];

  // ---- the stored record ---------------------------------------------------------

  function storage() {
    try { return window.localStorage; } catch (_) { return null; }
  }

  function load() {
    let text = null;
    let readable = true;
    try {
      const s = storage();
      if (!s) throw new Error('no storage');
      text = s.getItem(KEY);
    } catch (_) { readable = false; }
    if (readable && text === null && state.blind) {
      // Nothing new read: what is in view stays.
      state.readable = false;
      return state.styles;
    }
    show(text);
    state.stored = text;
    state.readable = readable;
    if (!readable) state.problem = CANNOT_READ;
    return state.styles;
  }

  // A storage that cannot open its database reads as empty and drops every
  // write: a dropped probe with nothing read means the record may be there
  // unread, so it is not written over.
  function probe() {
    const s = storage();
    if (!s || !state.readable || typeof setTimeout !== 'function') return;
    const text = String(Date.now());
    const dropped = () => {
      if (state.stored !== null || state.written !== null) return;
      // Said when the styles are next shown, not at start.
      state.readable = false;
      state.blind = true;
      state.problem = CANNOT_READ;
    };
    try { s.setItem(PROBE, text); } catch (_) { dropped(); return; }
    setTimeout(() => {
      let now = null;
      try { now = s.getItem(PROBE); } catch (_) { now = null; }
      if (now !== text) dropped();
    }, CONFIRM_MS[0]);
  }

  function show(text) {
    let record = null;
    try { record = text ? JSON.parse(text) : null; } catch (_) { record = null; }
    const styles = record && Array.isArray(record.styles) ? record.styles.filter((x) => x && typeof x === 'object') : [];
    state.styles = styles;
    const wanted = record ? record.defaultId : null;
    state.defaultId = styles.some((x) => x.id === wanted) ? wanted : (styles[0] ? styles[0].id : null);
  }

  function emit() {
    for (const fn of listeners.slice()) {
      try { fn(); } catch (e) { console.error(e); }
    }
  }

  // A write the storage dropped after taking it: the styles go back to what
  // is stored, and the person is told.
  function confirmLater(text) {
    if (typeof setTimeout !== 'function') return;
    for (const ms of CONFIRM_MS) {
      setTimeout(() => {
        if (state.written !== text) return;
        let now = null;
        try { const s = storage(); now = s ? s.getItem(KEY) : null; } catch (_) { now = null; }
        if (now === text) { state.stored = text; return; }
        state.written = null;
        // A store that now reads nothing lost more than this write: what it
        // held stays in view, and nothing more is written over it.
        if (now === null && state.stored !== null) {
          show(state.stored);
          state.readable = false;
          state.blind = true;
        } else {
          show(now);
          state.stored = now;
        }
        state.problem = NO_ROOM;
        emit();
      }, ms);
    }
  }

  function store() {
    const text = JSON.stringify({ version: 1, styles: state.styles, defaultId: state.defaultId });
    let kept = false;
    try {
      const s = storage();
      if (s && state.readable) {
        s.setItem(KEY, text);
        kept = s.getItem(KEY) === text;
      }
    } catch (_) {
      kept = false;
    }
    if (!kept) throw new Error(state.readable ? NO_ROOM : CANNOT_READ);
    state.written = text;
    confirmLater(text);
    emit();
  }

  // The store's sentence once, for whoever shows the styles.
  function takeProblem() {
    const text = state.problem;
    state.problem = null;
    return text;
  }

  // A change is made on copies and kept only when stored, so a failed
  // write leaves the list as it is stored.
  function change(fn) {
    const before = { styles: state.styles.map((x) => ({ ...x })), defaultId: state.defaultId };
    state.styles = state.styles.slice();
    fn();
    try {
      store();
    } catch (e) {
      state.styles = before.styles;
      state.defaultId = before.defaultId;
      throw e;
    }
  }

  const get = (id) => state.styles.find((x) => x.id === id) || null;
  const defaultStyle = () => get(state.defaultId) || state.styles[0] || null;

  function newId() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    let tail = '';
    for (let i = 0; i < 6; i++) tail += Math.floor(Math.random() * 36).toString(36);
    return 's' + Date.now().toString(36) + tail;
  }

  function save(style, makeDefault) {
    const now = new Date().toISOString();
    change(() => {
      style.modified = now;
      const at = state.styles.findIndex((x) => x.id === style.id);
      if (at >= 0) state.styles[at] = style;
      else {
        if (!style.created) style.created = now;
        state.styles.push(style);
      }
      if (makeDefault || !get(state.defaultId)) state.defaultId = style.id;
    });
    return style;
  }

  function rename(id, name) {
    const text = typeof name === 'string' ? name.trim() : '';
    const at = state.styles.findIndex((x) => x.id === id);
    if (at < 0 || !text) return;
    change(() => { state.styles[at] = { ...state.styles[at], name: text, modified: new Date().toISOString() }; });
  }

  function setDefault(id) {
    if (!get(id)) return;
    change(() => { state.defaultId = id; });
  }

  function remove(id) {
    change(() => {
      state.styles = state.styles.filter((x) => x.id !== id);
      if (state.defaultId === id || !get(state.defaultId)) state.defaultId = state.styles[0] ? state.styles[0].id : null;
    });
  }

  function describe(style) {
    const s = style || {};
    const kind = { type: 'Typed signature', draw: 'Drawn signature', image: 'Signature image' }[s.kind] || 'Signature';
    const parts = [];
    if (s.showName && s.printedName) parts.push('printed name');
    if (s.showDate) parts.push('date');
    if (s.showReason && s.reason) parts.push('reason');
    if (!parts.length) return kind;
    const said = parts.length === 3 ? 'printed name, date and reason' : parts.join(' and ');
    return kind + ' with ' + said;
  }

  // Answers the function that takes the listener off again.
  function on(fn) {
    if (typeof fn !== 'function') return () => {};
    listeners.push(fn);
    return () => { const at = listeners.indexOf(fn); if (at >= 0) listeners.splice(at, 1); };
  }

  // ---- texts ---------------------------------------------------------------------------

  function dateText(date) {
    const d = date instanceof Date ? date : new Date(date);
    return d.getDate() + ' ' + MONTHS[d.getMonth()] + ' ' + d.getFullYear();
  }

  function winAnsi(text) {
    let out = '';
    for (const ch of String(text)) {
      const c = ch.codePointAt(0);
      let byte;
      if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) byte = c;
      else if (WIN_ANSI.has(c)) byte = WIN_ANSI.get(c);
      else return null;
      const b = String.fromCharCode(byte);
      out += b === '(' || b === ')' || b === '\\' ? '\\' + b : b;
    }
    return '(' + out + ')';
  }

  const escapeMarkup = (text) => String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');

  // ---- outlines of a text ------------------------------------------------------------

  // pdf.js measures and draws the text on an offscreen canvas, which does not
  // see the page's own font faces; an ordinary canvas element does.
  class PageCanvas {
    constructor(width, height) {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      return canvas;
    }
  }

  async function outlines(text, font) {
    const lib = window.pdfjsLib || (window.Tomel ? (await window.Tomel.engine()).pdfjsLib : null);
    const extractor = lib && lib.SignatureExtractor;
    if (!extractor || typeof extractor.extractContoursFromText !== 'function') throw new Error('The PDF engine is not ready');
    const f = font || {};
    try { await document.fonts.load(`${f.style} ${f.weight} 200px ${f.css}`, text); } catch (_) { /* the fallback font draws */ }
    const real = window.OffscreenCanvas;
    let result = null;
    window.OffscreenCanvas = PageCanvas;
    try {
      result = extractor.extractContoursFromText(text, { fontFamily: f.css, fontStyle: f.style, fontWeight: f.weight }, 612, 792, 0, 0);
    } finally {
      window.OffscreenCanvas = real;
    }
    // Two decimals of a pixel are far below what a signature shows, and keep
    // the stored record small.
    const curves = ((result && result.newCurves) || [])
      .filter((c) => c && c.length >= 6)
      .map((c) => Array.from(c, (v) => Math.round(v * 100) / 100));
    if (!curves.length) throw new Error('This name could not be drawn as a signature');
    return curves;
  }

  // ---- images ---------------------------------------------------------------------------

  function loadImage(src) {
    return new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => (img.naturalWidth > 0 && img.naturalHeight > 0 ? resolve(img) : reject(new Error('empty')));
      img.onerror = () => reject(new Error('unreadable'));
      img.src = src;
    });
  }

  async function readImage(src, options) {
    const o = options || {};
    let img;
    try { img = await loadImage(src); } catch (_) { throw new Error('This file is not an image Tomel can read'); }
    const scale = Math.min(1, IMAGE_MAX / Math.max(img.naturalWidth, img.naturalHeight));
    const w = Math.max(1, Math.round(img.naturalWidth * scale));
    const h = Math.max(1, Math.round(img.naturalHeight * scale));
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(img, 0, 0, w, h);
    const data = ctx.getImageData(0, 0, w, h);
    const px = data.data;
    if (o.removeWhite) {
      for (let i = 0; i < px.length; i += 4) {
        const light = Math.min(px[i], px[i + 1], px[i + 2]);
        if (light >= 245) px[i + 3] = 0;
        else if (light > 215) px[i + 3] = Math.round(px[i + 3] * (245 - light) / 30);
      }
      ctx.putImageData(data, 0, 0);
    }
    let box = [0, 0, w, h];
    if (o.trim) {
      let x1 = w, y1 = h, x2 = -1, y2 = -1;
      for (let y = 0; y < h; y++) {
        for (let x = 0; x < w; x++) {
          const i = (y * w + x) * 4;
          if (px[i + 3] > 24 && Math.min(px[i], px[i + 1], px[i + 2]) < 235) {
            if (x < x1) x1 = x;
            if (x > x2) x2 = x;
            if (y < y1) y1 = y;
            if (y > y2) y2 = y;
          }
        }
      }
      if (x2 >= 0) {
        const m = Math.round(0.03 * Math.max(x2 - x1 + 1, y2 - y1 + 1)) + 1;
        box = [Math.max(0, x1 - m), Math.max(0, y1 - m), Math.min(w, x2 + 1 + m), Math.min(h, y2 + 1 + m)];
      }
    }
    const out = document.createElement('canvas');
    out.width = box[2] - box[0];
    out.height = box[3] - box[1];
    out.getContext('2d').drawImage(canvas, box[0], box[1], out.width, out.height, 0, 0, out.width, out.height);
    return { src: out.toDataURL('image/png'), width: out.width, height: out.height };
  }

  function imageId(src) {
    let h = 5381;
    for (let i = 0; i < src.length; i++) h = (Math.imul(h, 33) + src.charCodeAt(i)) >>> 0;
    return 'img-' + h.toString(36) + '-' + src.length.toString(36);
  }

  async function prepare(drawing) {
    for (const image of (drawing && drawing.images) || []) {
      if (!image || samples.has(image.id)) continue;
      const img = await loadImage(image.src);
      const w = img.naturalWidth, h = img.naturalHeight;
      const canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = h;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(img, 0, 0);
      const px = ctx.getImageData(0, 0, w, h).data;
      const rgb = new Uint8Array(w * h * 3);
      const alpha = new Uint8Array(w * h);
      let opaque = true;
      for (let i = 0, j = 0; i < w * h; i++, j += 3) {
        rgb[j] = px[i * 4];
        rgb[j + 1] = px[i * 4 + 1];
        rgb[j + 2] = px[i * 4 + 2];
        alpha[i] = px[i * 4 + 3];
        if (alpha[i] !== 255) opaque = false;
      }
      samples.set(image.id, { width: w, height: h, rgb, alpha: opaque ? null : alpha });
    }
  }

  const pixels = (id) => samples.get(id) || null;

  // ---- composing a drawing ------------------------------------------------------------

  const num = (v) => {
    const r = Math.round(v * 100) / 100;
    return String(Object.is(r, -0) ? 0 : r);
  };
  const colour = (rgb) => rgb.map((c) => num(c / 255)).join(' ');

  // Each polyline becomes quadratic pieces through the midpoints of its
  // segments, written as cubics for PDF. `map` takes a point to [x, down].
  function pathOf(points, closed, map, H) {
    const pts = [];
    for (let i = 0; i + 1 < points.length; i += 2) pts.push(map(points[i], points[i + 1]));
    const pdf = [];
    const svg = [];
    const move = ([x, y]) => { pdf.push(`${num(x)} ${num(H - y)} m`); svg.push(`M${num(x)} ${num(y)}`); };
    const line = ([x, y]) => { pdf.push(`${num(x)} ${num(H - y)} l`); svg.push(`L${num(x)} ${num(y)}`); };
    const quad = (a, c, b) => {
      const c1 = [a[0] + 2 / 3 * (c[0] - a[0]), a[1] + 2 / 3 * (c[1] - a[1])];
      const c2 = [b[0] + 2 / 3 * (c[0] - b[0]), b[1] + 2 / 3 * (c[1] - b[1])];
      pdf.push(`${num(c1[0])} ${num(H - c1[1])} ${num(c2[0])} ${num(H - c2[1])} ${num(b[0])} ${num(H - b[1])} c`);
      svg.push(`C${num(c1[0])} ${num(c1[1])} ${num(c2[0])} ${num(c2[1])} ${num(b[0])} ${num(b[1])}`);
    };
    const mid = (p, q) => [(p[0] + q[0]) / 2, (p[1] + q[1]) / 2];
    if (!pts.length) return { pdf, svg };
    if (pts.length === 1) {
      move(pts[0]);
      line([pts[0][0] + 0.01, pts[0][1]]);
    } else if (pts.length === 2 || (closed && pts.length < 3)) {
      move(pts[0]);
      line(pts[1]);
    } else if (closed) {
      let from = mid(pts[pts.length - 1], pts[0]);
      move(from);
      for (let i = 0; i < pts.length; i++) {
        const to = mid(pts[i], pts[(i + 1) % pts.length]);
        quad(from, pts[i], to);
        from = to;
      }
      pdf.push('h');
      svg.push('Z');
    } else {
      move(pts[0]);
      let from = pts[0];
      for (let i = 1; i <= pts.length - 2; i++) {
        const to = mid(pts[i], pts[i + 1]);
        quad(from, pts[i], to);
        from = to;
      }
      line(pts[pts.length - 1]);
    }
    return { pdf, svg };
  }

  function extremes(lists) {
    let x1 = Infinity, y1 = Infinity, x2 = -Infinity, y2 = -Infinity;
    for (const list of lists) {
      for (let i = 0; i + 1 < list.length; i += 2) {
        x1 = Math.min(x1, list[i]); x2 = Math.max(x2, list[i]);
        y1 = Math.min(y1, list[i + 1]); y2 = Math.max(y2, list[i + 1]);
      }
    }
    return x1 <= x2 ? [x1, y1, x2, y2] : null;
  }

  const numbers = (list) => Array.isArray(list) && list.length >= 2 && list.every((v) => typeof v === 'number' && Number.isFinite(v));

  function markOf(style) {
    const s = style || {};
    if (s.kind === 'image') {
      const img = s.image;
      if (img && typeof img.src === 'string' && img.width > 0 && img.height > 0) return { kind: 'image', box: [0, 0, img.width, img.height], image: img };
      return null;
    }
    if (s.kind === 'type') {
      const lists = (Array.isArray(s.outlines) ? s.outlines : []).filter((l) => numbers(l) && l.length >= 6);
      const box = extremes(lists);
      return box ? { kind: 'type', box, lists } : null;
    }
    if (s.kind === 'draw') {
      const lists = (Array.isArray(s.strokes) ? s.strokes : []).filter(numbers);
      const width = typeof s.strokeWidth === 'number' && s.strokeWidth > 0 ? s.strokeWidth : STROKE;
      const box = extremes(lists);
      if (!box) return null;
      const half = width / 2;
      return { kind: 'draw', box: [box[0] - half, box[1] - half, box[2] + half, box[3] + half], lists, width };
    }
    return null;
  }

  function detailLines(style, when) {
    const s = style || {};
    const lines = [];
    const printed = typeof s.printedName === 'string' ? s.printedName.trim() : '';
    const reason = typeof s.reason === 'string' ? s.reason.trim() : '';
    if (s.showName && printed) lines.push({ text: printed, size: 9.5, bold: true });
    if (s.showDate) lines.push({ text: dateText(when), size: 8.5, bold: false });
    if (s.showReason && reason) lines.push({ text: reason, size: 8.5, bold: false });
    return lines;
  }

  let measurer = null;
  function measure(text, size, bold) {
    if (!measurer) measurer = document.createElement('canvas').getContext('2d');
    measurer.font = `${bold ? 'bold ' : ''}${size}px ${DETAIL_FONT}`;
    return measurer.measureText(text).width;
  }

  async function compose(style, when) {
    // A date from another frame is not an instance of this one's Date.
    const date = when && typeof when.getTime === 'function' && !Number.isNaN(when.getTime()) ? new Date(when.getTime()) : new Date();
    const mark = markOf(style);
    if (!mark) throw new Error('This signature has nothing to draw');
    const lines = detailLines(style, date);
    const mw = mark.box[2] - mark.box[0], mh = mark.box[3] - mark.box[1];
    let k = MARK_H / Math.max(1, mh);
    if (mw * k > MARK_W) k = MARK_W / Math.max(1, mw);
    const markW = mw * k, markH = mh * k;
    for (const l of lines) l.width = measure(l.text, l.size, l.bold);
    const textW = lines.reduce((m, l) => Math.max(m, l.width), 0);
    const textH = lines.reduce((sum, l) => sum + 1.3 * l.size, 0);
    const beside = style.layout === 'beside' && lines.length > 0;
    let W, H, markX, markTop, top;
    if (beside) {
      W = PAD + markW + 10 + textW + PAD;
      H = PAD + Math.max(markH, textH) + PAD;
      markX = PAD;
      markTop = PAD + (H - 2 * PAD - markH) / 2;
      top = PAD + (H - 2 * PAD - textH) / 2;
      for (const l of lines) l.left = PAD + markW + 10;
    } else {
      W = PAD + Math.max(markW, textW) + PAD;
      H = PAD + markH + (lines.length ? 4 + textH : 0) + PAD;
      markX = (W - markW) / 2;
      markTop = PAD;
      top = PAD + markH + 4;
      for (const l of lines) l.left = (W - l.width) / 2;
    }
    W = Math.round(W * 100) / 100;
    H = Math.round(H * 100) / 100;

    const content = [];
    const svg = [];
    const images = [];
    const map = (x, y) => [markX + (x - mark.box[0]) * k, markTop + (y - mark.box[1]) * k];
    const ink = `rgb(${INK.join(',')})`;
    if (mark.kind === 'type') {
      content.push(`q ${colour(INK)} rg`);
      const d = [];
      for (const list of mark.lists) {
        const p = pathOf(list, true, map, H);
        content.push(...p.pdf);
        d.push(...p.svg);
      }
      content.push('f*', 'Q');
      svg.push(`<path d="${d.join(' ')}" fill="${ink}" fill-rule="evenodd"/>`);
    } else if (mark.kind === 'draw') {
      const w = mark.width * k;
      content.push(`q ${colour(INK)} RG ${num(w)} w 1 J 1 j`);
      const d = [];
      for (const list of mark.lists) {
        const p = pathOf(list, false, map, H);
        content.push(...p.pdf);
        d.push(...p.svg);
      }
      content.push('S', 'Q');
      svg.push(`<path d="${d.join(' ')}" fill="none" stroke="${ink}" stroke-width="${num(w)}" stroke-linecap="round" stroke-linejoin="round"/>`);
    } else {
      const img = mark.image;
      images.push({ id: imageId(img.src), name: 'Im0', src: img.src, width: img.width, height: img.height });
      content.push(`q ${num(markW)} 0 0 ${num(markH)} ${num(markX)} ${num(H - markTop - markH)} cm /Im0 Do Q`);
      svg.push(`<image x="${num(markX)}" y="${num(markTop)}" width="${num(markW)}" height="${num(markH)}" href="${escapeMarkup(img.src)}" preserveAspectRatio="none"/>`);
    }

    const grey = `rgb(${TEXT.join(',')})`;
    for (const l of lines) {
      const literal = winAnsi(l.text);
      if (literal !== null) {
        const baseline = top + 1.02 * l.size;
        content.push(`BT /${l.bold ? 'HeBo' : 'Helv'} ${num(l.size)} Tf ${colour(TEXT)} rg ${num(l.left)} ${num(H - baseline)} Td ${literal} Tj ET`);
        svg.push(`<text x="${num(l.left)}" y="${num(baseline)}" font-family="${escapeMarkup(DETAIL_FONT)}" font-size="${num(l.size)}"`
          + `${l.bold ? ' font-weight="bold"' : ''} fill="${grey}">${escapeMarkup(l.text)}</text>`);
      } else {
        // Text the standard fonts cannot encode is drawn as its outlines.
        const lists = await outlines(l.text, { css: DETAIL_FONT, weight: l.bold ? 'bold' : 'normal', style: 'normal' });
        const box = extremes(lists);
        const s = 0.92 * l.size / Math.max(1, box[3] - box[1]);
        const lineTop = top + 0.12 * l.size;
        const at = (x, y) => [l.left + (x - box[0]) * s, lineTop + (y - box[1]) * s];
        content.push(`q ${colour(TEXT)} rg`);
        const d = [];
        for (const list of lists) {
          const p = pathOf(list, true, at, H);
          content.push(...p.pdf);
          d.push(...p.svg);
        }
        content.push('f*', 'Q');
        svg.push(`<path d="${d.join(' ')}" fill="${grey}" fill-rule="evenodd"/>`);
      }
      top += 1.3 * l.size;
    }

    let alt = 'Visual signature';
    const named = lines.find((l) => l.bold);
    if (named) alt += ': ' + named.text;
    if (style.showDate) alt += ', ' + dateText(date);
    return { bbox: [0, 0, W, H], content: content.join('\n'), svg: svg.join(''), images, alt };
  }

  // The drawing's markup passes the annotation layer's allow-list, as a
  // placed signature's does.
  function svgElement(drawing, maxWidth, maxHeight) {
    const bb = (drawing && drawing.bbox) || [0, 0, 1, 1];
    const W = Math.max(1e-6, bb[2] - bb[0]), H = Math.max(1e-6, bb[3] - bb[1]);
    const k = maxHeight === undefined || maxHeight === null ? maxWidth / W : Math.min(maxWidth / W, maxHeight / H);
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
    svg.setAttribute('width', String(Math.round(W * k)));
    svg.setAttribute('height', String(Math.round(H * k)));
    svg.setAttribute('aria-hidden', 'true');
    const layer = window.TomelAnnotationLayer;
    if (layer && typeof layer.signatureNodes === 'function') svg.append(layer.signatureNodes(drawing.svg));
    return svg;
  }

  function init() {
    load();
    probe();
    if (window.TomelAnnotations) window.TomelAnnotations.imagePixels = pixels;
  }

  window.TomelSignatures = Object.freeze({
    get styles() { return state.styles; },
    set styles(list) { state.styles = Array.isArray(list) ? list : []; },
    get defaultId() { return state.defaultId; },
    set defaultId(id) { state.defaultId = typeof id === 'string' ? id : null; },
    get problem() { return state.problem; },
    load, store, get, defaultStyle, newId, save, rename, setDefault, remove, describe, on, emit, takeProblem,
    FONTS, LAYOUTS, dateText, winAnsi, outlines, readImage, prepare, pixels, compose, svgElement, init,
  });
})();
