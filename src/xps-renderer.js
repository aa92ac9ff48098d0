// The XPS package reader and page painter: a package is a ZIP of XML fixed
// pages; each page becomes one SVG built element by element from values
// parsed here. The page markup never reaches the window as markup, so
// nothing in a file can add a script, an event handler or a reference outside
// the package. OpenXPS differs only in namespaces: names are matched locally.
// The viewer (xps-document.js) draws with it; it knows nothing of the viewer.
//
// TomelXpsRenderer:
//   openPackage(blob) -> {bytes(part), xml(part), rels(part) -> [{type, target}], over(), close()}
//   resolvePart(from, target) -> absolute part name ("" for an empty target)
//   fontMetrics(bytes) -> {unitsPerEm, advance(glyph), glyph(code)}
//   new Painter(pkg, openExternal): paint(part, svg) -> {runs} | {runs: [], failed: true, problem?};
//     a page holding more than PAGE_ELEMENTS elements or PAGE_CHARACTERS characters of
//     text is not drawn: its problem says so. Drawing yields to the window every SLICE_MS.
//     rasterize(part, width, height, scale, canvas) -> canvas; font(part); image(part); destroy()
//   textGlyphs(page) -> [{el, text}] the Glyphs runs with text, in the painter's numbering
//   svgEl(name, attrs), numberOr(text, fallback), firstNamed(root, localName)
//   zipCaps() -> the ZIP caps module (zip-caps.js)
(() => {
  'use strict';

  // A classic script's import() resolves against its own address.
  const ZIP_CAPS_URL = './zip-caps.js';
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const PATH_CHARS = /^[MLHVCQSAZmlhvcqsaz0-9.,eE+\-\s]*$/;

  // What one page may hold for it to be drawn: beyond this its drawing
  // would hold the window for minutes.
  const PAGE_ELEMENTS = 100000;
  const PAGE_CHARACTERS = 200000;
  // Drawing gives the window its turn this often, in milliseconds.
  const SLICE_MS = 12;
  const yieldToWindow = () => new Promise((resolve) => setTimeout(resolve, 0));

  const clamp01 = (x) => Math.min(1, Math.max(0, x));
  const numberOr = (text, fallback) => {
    if (text === null || text === undefined || String(text).trim() === '') return fallback;
    const n = Number(text);
    return Number.isFinite(n) ? n : fallback;
  };
  const numbers = (text) => {
    const t = typeof text === 'string' ? text.trim() : '';
    return t ? t.split(/[\s,]+/).map(Number) : [];
  };
  const finite = (list) => list.every(Number.isFinite);
  const point = (text) => {
    const n = numbers(text);
    return n.length === 2 && finite(n) ? n : null;
  };
  const matrix = (text) => {
    const n = numbers(text);
    return n.length === 6 && finite(n) ? 'matrix(' + n.join(' ') + ')' : null;
  };
  const childrenNamed = (el, name) => Array.from(el.children).filter((c) => c.localName === name);
  const firstNamed = (root, name) => root.getElementsByTagNameNS('*', name)[0] || null;

  function svgEl(name, attrs) {
    const el = document.createElementNS(SVG_NS, name);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value !== null && value !== undefined) el.setAttribute(key, String(value));
    }
    return el;
  }

  function base64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  // ---- values -----------------------------------------------------------------

  function colour(text) {
    const s = typeof text === 'string' ? text.trim() : '';
    let m = /^#([0-9a-f]{8}|[0-9a-f]{6})$/i.exec(s);
    if (m) {
      const h = m[1];
      const at = h.length - 6;
      const byte = (i) => parseInt(h.slice(i, i + 2), 16);
      return { r: byte(at), g: byte(at + 2), b: byte(at + 4), a: at ? byte(0) / 255 : 1 };
    }
    m = /^sc#(.*)$/i.exec(s);
    if (!m) return null;
    const n = numbers(m[1]);
    if ((n.length !== 3 && n.length !== 4) || !finite(n)) return null;
    const [a, r, g, b] = n.length === 4 ? n : [1, ...n];
    const srgb = (x) => {
      const v = clamp01(x);
      return Math.round(255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * Math.pow(v, 1 / 2.4) - 0.055));
    };
    return { r: srgb(r), g: srgb(g), b: srgb(b), a: clamp01(a) };
  }
  const rgb = (c) => 'rgb(' + c.r + ',' + c.g + ',' + c.b + ')';

  // Only path commands, numbers and separators pass: anything else (a url(),
  // a script fragment) drops the whole geometry.
  function abbreviated(text) {
    let s = typeof text === 'string' ? text.trim() : '';
    let rule = 'evenodd';
    const prefix = /^F\s*([01])/.exec(s);
    if (prefix) {
      rule = prefix[1] === '1' ? 'nonzero' : 'evenodd';
      s = s.slice(prefix[0].length).trim();
    }
    return s && PATH_CHARS.test(s) ? { d: s, rule } : null;
  }

  function resolvePart(from, target) {
    let t = typeof target === 'string' ? target : '';
    const hash = t.indexOf('#');
    if (hash >= 0) t = t.slice(0, hash);
    t = t.trim();
    if (!t) return '';
    const out = [];
    const add = (segment, decode) => {
      if (segment === '' || segment === '.') return;
      if (segment === '..') { out.pop(); return; }
      let s = segment;
      if (decode) { try { s = decodeURIComponent(segment); } catch (_) { s = segment; } }
      out.push(s);
    };
    if (!t.startsWith('/')) String(from || '/').split('/').slice(0, -1).forEach((s) => add(s, false));
    t.split('/').forEach((s) => add(s, true));
    return '/' + out.join('/');
  }

  // An attribute, or a property element "Owner.Name" holding the value.
  function prop(el, name) {
    if (el.hasAttribute(name)) return el.getAttribute(name);
    const holder = childrenNamed(el, el.localName + '.' + name)[0];
    return holder ? holder.firstElementChild : null;
  }

  function unicodeText(glyphs) {
    const text = glyphs.getAttribute('UnicodeString') || '';
    return text.startsWith('{}') ? text.slice(2) : text;
  }

  // The Glyphs runs a page has, in the order the painter numbers them.
  function textGlyphs(page) {
    const out = [];
    const walk = (el) => {
      for (const child of el.children) {
        if (child.localName === 'Canvas') walk(child);
        else if (child.localName === 'Glyphs') {
          const text = unicodeText(child);
          if (text) out.push({ el: child, text });
        }
      }
    };
    walk(page);
    return out;
  }

  // ---- the package ------------------------------------------------------------

  let zipModule = null;
  const zipLib = () => (zipModule = zipModule || import(ZIP_CAPS_URL));

  function decodeText(b) {
    if (b[0] === 0xff && b[1] === 0xfe) return new TextDecoder('utf-16le').decode(b);
    if (b[0] === 0xfe && b[1] === 0xff) return new TextDecoder('utf-16be').decode(b);
    return new TextDecoder('utf-8').decode(b);
  }

  function parseXml(bytes) {
    const doc = new DOMParser().parseFromString(decodeText(bytes), 'application/xml');
    if (!doc.documentElement || doc.getElementsByTagNameNS('*', 'parsererror').length) return null;
    return doc;
  }

  // What it unpacks is capped, counted as it inflates (zip-caps.js).
  async function openPackage(blob) {
    const zip = await (await zipLib()).openZip(blob);
    const { entries } = zip;
    const plain = new Map();
    const pieced = new Map();
    for (const entry of entries) {
      if (entry.directory) continue;
      const name = '/' + String(entry.filename).replace(/^\/+/, '');
      const piece = /^(.*)\/\[(\d+)\](\.last)?\.piece$/i.exec(name);
      if (!piece) { plain.set(name.toLowerCase(), entry); continue; }
      const key = piece[1].toLowerCase();
      if (!pieced.has(key)) pieced.set(key, []);
      pieced.get(key).push({ n: Number(piece[2]), entry });
    }
    const read = (entry, markup) => zip.bytes(entry, markup);
    // markup: read under the cap for text
    async function bytes(part, markup = false) {
      const key = String(part || '').toLowerCase();
      if (plain.has(key)) return read(plain.get(key), markup);
      const pieces = pieced.get(key);
      if (!pieces) return null;
      const datas = [];
      for (const p of [...pieces].sort((a, b) => a.n - b.n)) datas.push(await read(p.entry, markup));
      const out = new Uint8Array(datas.reduce((sum, d) => sum + d.length, 0));
      let at = 0;
      for (const d of datas) { out.set(d, at); at += d.length; }
      return out;
    }
    async function xml(part) {
      let data;
      try { data = await bytes(part, true); } catch (_) { return null; }
      return data ? parseXml(data) : null;
    }
    async function rels(part) {
      const p = String(part || '/');
      const slash = p.lastIndexOf('/');
      const relsPart = p === '/' ? '/_rels/.rels' : p.slice(0, slash + 1) + '_rels/' + p.slice(slash + 1) + '.rels';
      const doc = await xml(relsPart);
      if (!doc) return [];
      return Array.from(doc.getElementsByTagNameNS('*', 'Relationship'), (r) => ({
        type: r.getAttribute('Type') || '',
        target: resolvePart(p, r.getAttribute('Target') || ''),
      }));
    }
    return { bytes, xml, rels, over: zip.over, close: zip.close };
  }

  // ---- fonts ------------------------------------------------------------------

  // Lookups search the subtable when asked, so a hostile table of overlapping
  // segments costs nothing until a character is placed.
  function cmapLookup(view, at) {
    const u16 = (o) => view.getUint16(o);
    const u32 = (o) => view.getUint32(o);
    let best = null;
    let rank = 9;
    const count = u16(at + 2);
    for (let i = 0; i < count; i++) {
      const r = at + 4 + 8 * i;
      const platform = u16(r);
      const encoding = u16(r + 2);
      const offset = at + u32(r + 4);
      let format;
      try { format = u16(offset); } catch (_) { continue; }
      const k = format === 12 ? 0 : format === 4 && platform === 3 && encoding === 1 ? 1 : format === 4 ? 2 : 9;
      if (k < rank) { rank = k; best = { offset, format, symbol: platform === 3 && encoding === 0 }; }
    }
    if (!best) return () => undefined;
    const o = best.offset;
    let find;
    if (best.format === 12) {
      const groups = u32(o + 12);
      find = (code) => {
        for (let i = 0; i < groups; i++) {
          const g = o + 16 + 12 * i;
          const start = u32(g);
          const end = Math.min(u32(g + 4), start + 65535);
          if (code >= start && code <= end) return u32(g + 8) + (code - start);
        }
        return undefined;
      };
    } else {
      const segX2 = u16(o + 6);
      const ends = o + 14;
      const starts = ends + segX2 + 2;
      const deltas = starts + segX2;
      const ranges = deltas + segX2;
      find = (code) => {
        if (code === 0xffff) return undefined;
        for (let s = 0; s < segX2; s += 2) {
          const start = u16(starts + s);
          if (code < start || code > u16(ends + s)) continue;
          const delta = u16(deltas + s);
          const ro = u16(ranges + s);
          let g = ro === 0 ? code + delta : u16(ranges + s + ro + 2 * (code - start));
          if (ro !== 0 && g) g += delta;
          g &= 0xffff;
          return g || undefined;
        }
        return undefined;
      };
    }
    const safe = (code) => { try { return find(code); } catch (_) { return undefined; } };
    if (!best.symbol) return safe;
    return (code) => {
      const g = safe(code);
      return g === undefined && code >= 0 && code <= 0xff ? safe(code + 0xf000) : g;
    };
  }

  function fontMetrics(bytes) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const tables = new Map();
    let unitsPerEm = 2048;
    const advances = [];
    let lookup = () => undefined;
    const attempt = (fn) => { try { fn(); } catch (_) { /* a damaged table leaves the defaults */ } };
    attempt(() => {
      const base = view.getUint32(0) === 0x74746366 ? view.getUint32(12) : 0;
      const count = view.getUint16(base + 4);
      for (let i = 0; i < count; i++) {
        const r = base + 12 + 16 * i;
        tables.set(String.fromCharCode(bytes[r], bytes[r + 1], bytes[r + 2], bytes[r + 3]), view.getUint32(r + 8));
      }
    });
    attempt(() => { if (tables.has('head')) unitsPerEm = view.getUint16(tables.get('head') + 18) || 2048; });
    attempt(() => {
      if (!tables.has('hhea') || !tables.has('hmtx')) return;
      const n = view.getUint16(tables.get('hhea') + 34);
      for (let g = 0; g < n; g++) advances.push(view.getUint16(tables.get('hmtx') + 4 * g));
    });
    attempt(() => { if (tables.has('cmap')) lookup = cmapLookup(view, tables.get('cmap')); });
    const cache = new Map();
    return {
      unitsPerEm,
      advance(glyph) {
        if (!advances.length) return unitsPerEm / 2;
        return glyph >= 0 && glyph < advances.length ? advances[glyph] : advances[advances.length - 1];
      },
      glyph(code) {
        if (!cache.has(code)) cache.set(code, lookup(code));
        return cache.get(code);
      },
    };
  }

  function obfuscated(part, bytes) {
    if (/\.odttf$/i.test(part)) return true;
    const tag = String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]);
    return !((bytes[0] === 0 && bytes[1] === 1) || tag === 'OTTO' || tag === 'true' || tag === 'ttcf');
  }

  // The key is the GUID of the part's file name, in the order it is written.
  function deobfuscate(part, bytes) {
    const file = part.slice(part.lastIndexOf('/') + 1).replace(/\.[^.]*$/, '');
    const hex = file.replace(/[^0-9a-f]/gi, '');
    if (hex.length !== 32) return bytes;
    const key = [];
    for (let i = 0; i < 16; i++) key.push(parseInt(hex.slice(2 * i, 2 * i + 2), 16));
    for (let i = 0; i < 32 && i < bytes.length; i++) bytes[i] ^= key[15 - (i % 16)];
    return bytes;
  }

  // Character positions of one Glyphs run from its Indices, or from the font.
  function placeGlyphs({ text, indices, em, originX, originY, rtl, metrics }) {
    const specs = indices ? indices.split(';') : [];
    const parse = (s) => {
      const out = { c: 1, g: 1 };
      let body = (s || '').trim();
      const cluster = /^\(\s*(\d+)\s*(?::\s*(\d+)\s*)?\)/.exec(body);
      if (cluster) {
        out.c = Math.max(1, Number(cluster[1]));
        out.g = Math.max(1, Number(cluster[2] || 1));
        body = body.slice(cluster[0].length);
      }
      const [index, advance, u, v] = body.split(',').map((x) => (x.trim() === '' ? null : Number(x)));
      Object.assign(out, { index, advance, u, v });
      return out;
    };
    const scale = em / metrics.unitsPerEm;
    const xs = new Array(text.length);
    const ys = new Array(text.length);
    let pen = originX;
    let pos = 0;
    let si = 0;
    while (pos < text.length) {
      const head = parse(specs[si]);
      const chars = Math.min(head.c, text.length - pos);
      let total = 0;
      let firstX = pen;
      let firstY = originY;
      for (let k = 0; k < head.g; k++) {
        const spec = k === 0 ? head : parse(specs[si + k]);
        // A character the font does not map takes the advance of its missing glyph, 0.
        const glyph = Number.isFinite(spec.index) ? spec.index
          : metrics.glyph(text.codePointAt(Math.min(pos + k, text.length - 1))) || 0;
        const advance = Number.isFinite(spec.advance) ? (spec.advance * em) / 100 : metrics.advance(glyph) * scale;
        if (k === 0) {
          const u = Number.isFinite(spec.u) ? (spec.u * em) / 100 : 0;
          const v = Number.isFinite(spec.v) ? (spec.v * em) / 100 : 0;
          firstX = (rtl ? pen - advance : pen) + u;
          firstY = originY - v;
        }
        total += advance;
      }
      si += head.g;
      for (let j = 0; j < chars; j++) {
        xs[pos + j] = firstX + ((rtl ? -total : total) * j) / chars;
        ys[pos + j] = firstY;
      }
      pen += rtl ? -total : total;
      pos += chars;
    }
    return { xs, ys };
  }

  // ---- pictures -----------------------------------------------------------------

  function resolution(bytes, type) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const dpi = (x) => (Math.round(x) > 0 ? Math.round(x) : 96);
    try {
      if (type === 'image/png') {
        for (let at = 8; at + 8 <= bytes.length;) {
          const length = view.getUint32(at);
          const name = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
          if (name === 'IDAT') break;
          if (name === 'pHYs' && bytes[at + 16] === 1) {
            return [dpi(view.getUint32(at + 8) * 0.0254), dpi(view.getUint32(at + 12) * 0.0254)];
          }
          at += 12 + length;
        }
      } else if (type === 'image/jpeg') {
        for (let at = 2; at + 4 <= bytes.length && bytes[at] === 0xff;) {
          const marker = bytes[at + 1];
          if (marker === 0xda) break;
          const length = view.getUint16(at + 2);
          const jfif = String.fromCharCode(...bytes.subarray(at + 4, at + 9)) === 'JFIF\0';
          if (marker === 0xe0 && jfif) {
            const units = bytes[at + 11];
            const f = units === 1 ? 1 : units === 2 ? 2.54 : 0;
            if (f) return [dpi(view.getUint16(at + 12) * f), dpi(view.getUint16(at + 14) * f)];
            break;
          }
          at += 2 + length;
        }
      }
    } catch (_) { /* a short header reads as 96 */ }
    return [96, 96];
  }

  const PICTURE_TYPES = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif' };

  // ---- the painter --------------------------------------------------------------

  function tooLarge(holds, most) {
    return { runs: [], failed: true, problem: 'This page is too large to draw: it holds ' + holds + ', and Tomel draws at most ' + most + '.' };
  }

  let familyCounter = 0;

  class Painter {
    #pkg; #openExternal;
    #fonts = new Map();
    #images = new Map();
    #urls = [];
    #faces = [];
    #dataUrls = new Map();
    #ids = 0;
    #parts = new WeakMap();
    #destroyed = false;

    constructor(pkg, openExternal) {
      this.#pkg = pkg;
      this.#openExternal = openExternal;
    }

    font(part) {
      const key = String(part).toLowerCase();
      if (!this.#fonts.has(key)) this.#fonts.set(key, this.#loadFont(part).catch(() => null));
      return this.#fonts.get(key);
    }

    async #loadFont(part) {
      const read = await this.#pkg.bytes(part);
      if (!read || read.length < 4) return null;
      let bytes = new Uint8Array(read);
      if (obfuscated(part, bytes)) bytes = deobfuscate(part, bytes);
      const family = 'tomel-xps-' + (++familyCounter);
      const face = new FontFace(family, bytes);
      await face.load();
      if (this.#destroyed) return null;
      document.fonts.add(face);
      this.#faces.push(face);
      return { family, metrics: fontMetrics(bytes), data: 'data:font/ttf;base64,' + base64(bytes) };
    }

    image(part) {
      const key = String(part).toLowerCase();
      if (!this.#images.has(key)) this.#images.set(key, this.#loadImage(part).catch(() => null));
      return this.#images.get(key);
    }

    async #loadImage(part) {
      const ext = /\.([a-z]+)$/i.exec(part);
      const type = ext && PICTURE_TYPES[ext[1].toLowerCase()];
      if (!type) return null;
      const bytes = await this.#pkg.bytes(part);
      if (!bytes || this.#destroyed) return null;
      const url = URL.createObjectURL(new Blob([bytes], { type }));
      this.#urls.push(url);
      const img = new Image();
      img.src = url;
      await img.decode();
      const [dx, dy] = resolution(bytes, type);
      this.#dataUrls.set(url, 'data:' + type + ';base64,' + base64(bytes));
      return { url, width: (img.naturalWidth * 96) / dx, height: (img.naturalHeight * 96) / dy };
    }

    async #xml(part) {
      const doc = await this.#pkg.xml(part);
      if (doc) this.#parts.set(doc, part);
      return doc;
    }

    // Relative names resolve against the part an element was read from.
    #partOf(el) { return this.#parts.get(el.ownerDocument) || '/'; }
    #id() { return 'xps' + (++this.#ids); }

    async paint(part, svg) {
      const doc = await this.#xml(part);
      if (!doc || this.#destroyed) return { runs: [], failed: true };
      const page = doc.documentElement;
      const elements = page.getElementsByTagNameNS('*', '*').length;
      if (elements > PAGE_ELEMENTS) return tooLarge(elements.toLocaleString('en') + ' elements', PAGE_ELEMENTS.toLocaleString('en'));
      const glyphs = textGlyphs(page);
      const characters = glyphs.reduce((sum, g) => sum + g.text.length, 0);
      if (characters > PAGE_CHARACTERS) {
        return tooLarge(characters.toLocaleString('en') + ' characters of text', PAGE_CHARACTERS.toLocaleString('en'));
      }
      const defs = svgEl('defs');
      svg.append(defs);
      const numbersOf = new Map(glyphs.map((g, i) => [g.el, i]));
      const ctx = { defs, runs: [], numbersOf, slice: performance.now() };
      await this.#children(page, svg, ctx, [await this.#resources(page)]);
      if (this.#destroyed) return { runs: [], failed: true };
      return { runs: ctx.runs };
    }

    async #children(el, parent, ctx, scopes) {
      for (const child of el.children) {
        if (performance.now() - ctx.slice > SLICE_MS) {
          await yieldToWindow();
          if (this.#destroyed) return;
          ctx.slice = performance.now();
        }
        try {
          if (child.localName === 'Canvas') {
            const inner = [...scopes, await this.#resources(child)];
            const group = await this.#group(child, parent, ctx, inner);
            await this.#children(child, group, ctx, inner);
          } else if (child.localName === 'Path') await this.#path(child, parent, ctx, scopes);
          else if (child.localName === 'Glyphs') await this.#glyphs(child, parent, ctx, scopes);
        } catch (e) {
          console.error(e);
        }
      }
    }

    async #resources(el) {
      const map = new Map();
      const holder = Array.from(el.children).find((c) => c.localName.endsWith('.Resources'));
      const dict = holder && childrenNamed(holder, 'ResourceDictionary')[0];
      if (!dict) return map;
      let entries = Array.from(dict.children);
      const source = dict.getAttribute('Source');
      if (source) {
        const part = resolvePart(this.#partOf(dict), source);
        const remote = part ? await this.#xml(part) : null;
        entries = remote ? Array.from(remote.documentElement.children) : [];
      }
      for (const entry of entries) {
        const key = Array.from(entry.attributes).find((a) => a.localName === 'Key');
        if (key) map.set(key.value, entry);
      }
      return map;
    }

    #resolve(value, scopes) {
      if (typeof value !== 'string') return value;
      const ref = /^\{\s*StaticResource\s+([^}]*?)\s*\}$/.exec(value.trim());
      if (!ref) return value;
      for (let i = scopes.length - 1; i >= 0; i--) if (scopes[i].has(ref[1])) return scopes[i].get(ref[1]);
      return null;
    }

    #transform(el, name) {
      const value = prop(el, name);
      if (typeof value === 'string') return matrix(value);
      return value && value.localName === 'MatrixTransform' ? matrix(value.getAttribute('Matrix')) : null;
    }

    async #group(el, parent, ctx, scopes) {
      const g = svgEl('g', { transform: this.#transform(el, 'RenderTransform') });
      const opacity = numberOr(el.getAttribute('Opacity'), 1);
      if (opacity >= 0 && opacity < 1) g.setAttribute('opacity', opacity);
      const clip = this.#geometry(prop(el, 'Clip'), scopes);
      if (clip) g.setAttribute('clip-path', 'url(#' + this.#clipPath(clip, ctx) + ')');
      const address = (el.getAttribute('FixedPage.NavigateUri') || '').trim();
      if (/^(https?:\/\/|mailto:)/i.test(address)) {
        g.classList.add('xps-link');
        const title = svgEl('title');
        title.textContent = address;
        g.append(title);
        g.addEventListener('click', (e) => {
          e.preventDefault();
          if (this.#openExternal) this.#openExternal(address);
        });
      }
      parent.append(g);
      return g;
    }

    #clipPath(geometry, ctx) {
      const id = this.#id();
      const clip = svgEl('clipPath', { id });
      clip.append(svgEl('path', { d: geometry.d, 'clip-rule': geometry.rule, transform: geometry.transform }));
      ctx.defs.append(clip);
      return id;
    }

    #geometry(raw, scopes) {
      const value = this.#resolve(raw, scopes);
      if (!value) return null;
      if (typeof value === 'string') {
        const a = abbreviated(value);
        return a ? { ...a, transform: null } : null;
      }
      if (value.localName !== 'PathGeometry') return null;
      const rule = value.getAttribute('FillRule') === 'NonZero' ? 'nonzero' : 'evenodd';
      let d = '';
      if (value.hasAttribute('Figures')) {
        const a = abbreviated(value.getAttribute('Figures'));
        if (!a) return null;
        d = a.d;
      }
      for (const figure of childrenNamed(value, 'PathFigure')) {
        const start = point(figure.getAttribute('StartPoint'));
        if (!start) continue;
        d += ' M ' + start.join(' ');
        for (const seg of figure.children) {
          const pts = numbers(seg.getAttribute('Points') || '');
          const ok = pts.length > 0 && finite(pts);
          if (seg.localName === 'PolyLineSegment' && ok) d += ' L ' + pts.join(' ');
          else if (seg.localName === 'PolyBezierSegment' && ok) d += ' C ' + pts.join(' ');
          else if (seg.localName === 'PolyQuadraticBezierSegment' && ok) d += ' Q ' + pts.join(' ');
          else if (seg.localName === 'ArcSegment') {
            const size = point(seg.getAttribute('Size'));
            const end = point(seg.getAttribute('Point'));
            if (!size || !end) continue;
            const large = seg.getAttribute('IsLargeArc') === 'true' ? 1 : 0;
            const sweep = seg.getAttribute('SweepDirection') === 'Clockwise' ? 1 : 0;
            d += ' A ' + [...size, numberOr(seg.getAttribute('RotationAngle'), 0), large, sweep, ...end].join(' ');
          }
        }
        if (figure.getAttribute('IsClosed') === 'true') d += ' Z';
      }
      d = d.trim();
      if (!d || !PATH_CHARS.test(d)) return null;
      return { d, rule, transform: this.#transform(value, 'Transform') };
    }

    // -> {paint, opacity} | {picture, viewbox, viewport, transform, opacity} | null
    async #brush(raw, scopes, ctx) {
      const value = this.#resolve(raw, scopes);
      if (!value) return null;
      if (typeof value === 'string') {
        const c = colour(value);
        return c ? { paint: rgb(c), opacity: c.a } : null;
      }
      const opacity = clamp01(numberOr(value.getAttribute('Opacity'), 1));
      switch (value.localName) {
        case 'SolidColorBrush': {
          const c = colour(value.getAttribute('Color'));
          return c ? { paint: rgb(c), opacity: c.a * opacity } : null;
        }
        case 'LinearGradientBrush':
        case 'RadialGradientBrush':
          return this.#gradient(value, ctx, opacity);
        case 'ImageBrush':
          return this.#imageBrush(value, ctx, opacity);
        default:
          return null;
      }
    }

    #gradient(el, ctx, opacity) {
      const linear = el.localName === 'LinearGradientBrush';
      const id = this.#id();
      const spread = el.getAttribute('SpreadMethod');
      const attrs = {
        id,
        gradientUnits: el.getAttribute('MappingMode') === 'RelativeToBoundingBox' ? 'objectBoundingBox' : 'userSpaceOnUse',
        spreadMethod: spread === 'Reflect' ? 'reflect' : spread === 'Repeat' ? 'repeat' : 'pad',
      };
      let transform = this.#transform(el, 'Transform');
      if (linear) {
        const s = point(el.getAttribute('StartPoint'));
        const e = point(el.getAttribute('EndPoint'));
        if (!s || !e) return null;
        Object.assign(attrs, { x1: s[0], y1: s[1], x2: e[0], y2: e[1] });
      } else {
        const c = point(el.getAttribute('Center'));
        const o = point(el.getAttribute('GradientOrigin'));
        const rx = numberOr(el.getAttribute('RadiusX'), NaN);
        const ry = numberOr(el.getAttribute('RadiusY'), NaN);
        if (!c || !o || !(rx > 0) || !(ry > 0)) return null;
        const k = ry / rx;
        Object.assign(attrs, { cx: c[0], cy: c[1] / k, fx: o[0], fy: o[1] / k, r: rx });
        transform = (transform ? transform + ' ' : '') + 'scale(1 ' + k + ')';
      }
      attrs.gradientTransform = transform;
      const gradient = svgEl(linear ? 'linearGradient' : 'radialGradient', attrs);
      const holder = childrenNamed(el, el.localName + '.GradientStops')[0];
      const stops = holder ? childrenNamed(holder, 'GradientStop') : [];
      const parsed = stops.map((s) => ({ offset: clamp01(numberOr(s.getAttribute('Offset'), 0)), c: colour(s.getAttribute('Color')) }))
        .filter((s) => s.c)
        .sort((a, b) => a.offset - b.offset);
      for (const { offset, c } of parsed) {
        gradient.append(svgEl('stop', { offset, 'stop-color': rgb(c), 'stop-opacity': c.a < 1 ? c.a : null }));
      }
      ctx.defs.append(gradient);
      return { paint: 'url(#' + id + ')', opacity };
    }

    async #imageBrush(el, ctx, opacity) {
      const part = resolvePart(this.#partOf(el), el.getAttribute('ImageSource') || '');
      const picture = part ? await this.image(part) : null;
      if (!picture) return null;
      let viewbox = numbers(el.getAttribute('Viewbox') || '');
      const viewport = numbers(el.getAttribute('Viewport') || '');
      if (viewbox.length !== 4 || viewport.length !== 4 || !finite(viewbox) || !finite(viewport)) return null;
      if (viewbox[2] === 0 || viewbox[3] === 0) return null;
      if (el.getAttribute('ViewboxUnits') === 'RelativeToBoundingBox') {
        viewbox = [viewbox[0] * picture.width, viewbox[1] * picture.height, viewbox[2] * picture.width, viewbox[3] * picture.height];
      }
      const transform = this.#transform(el, 'Transform');
      const relative = el.getAttribute('ViewportUnits') === 'RelativeToBoundingBox';
      if ((el.getAttribute('TileMode') || 'None') === 'None' && !relative) {
        return { picture, viewbox, viewport, transform, opacity };
      }
      const id = this.#id();
      const pattern = svgEl('pattern', {
        id,
        patternUnits: relative ? 'objectBoundingBox' : 'userSpaceOnUse',
        x: viewport[0], y: viewport[1], width: viewport[2], height: viewport[3],
        viewBox: viewbox.join(' '),
        preserveAspectRatio: 'none',
        patternTransform: transform,
      });
      pattern.append(svgEl('image', { href: picture.url, width: picture.width, height: picture.height, preserveAspectRatio: 'none' }));
      ctx.defs.append(pattern);
      return { paint: 'url(#' + id + ')', opacity };
    }

    // The view box of the picture shown in the viewport; what lies outside is cut.
    #picture(brush) {
      const [x, y, width, height] = brush.viewport;
      if (!(width > 0) || !(height > 0)) return null;
      const g = svgEl('g', { transform: brush.transform, opacity: brush.opacity < 1 ? brush.opacity : null });
      const box = svgEl('svg', { x, y, width, height, viewBox: brush.viewbox.join(' '), preserveAspectRatio: 'none', overflow: 'hidden' });
      box.append(svgEl('image', { href: brush.picture.url, width: brush.picture.width, height: brush.picture.height, preserveAspectRatio: 'none' }));
      g.append(box);
      return g;
    }

    async #path(el, parent, ctx, scopes) {
      const geometry = this.#geometry(prop(el, 'Data'), scopes);
      if (!geometry) return;
      const group = await this.#group(el, parent, ctx, scopes);
      const fill = await this.#brush(prop(el, 'Fill'), scopes, ctx);
      const strokeBrush = await this.#brush(prop(el, 'Stroke'), scopes, ctx);
      const stroke = strokeBrush && strokeBrush.paint ? strokeBrush : null;
      if (fill && fill.picture) {
        const picture = this.#picture(fill);
        if (picture) {
          const holder = svgEl('g', { 'clip-path': 'url(#' + this.#clipPath(geometry, ctx) + ')' });
          holder.append(picture);
          group.append(holder);
        }
      }
      const filled = fill && fill.paint ? fill : null;
      if (!filled && !stroke) return;
      let target = group;
      if (geometry.transform) {
        target = svgEl('g', { transform: geometry.transform });
        group.append(target);
      }
      const path = svgEl('path', { d: geometry.d, 'fill-rule': geometry.rule, fill: filled ? filled.paint : 'none' });
      if (filled && filled.opacity < 1) path.setAttribute('fill-opacity', filled.opacity);
      if (stroke) {
        const width = Math.max(0, numberOr(el.getAttribute('StrokeThickness'), 1));
        path.setAttribute('stroke', stroke.paint);
        path.setAttribute('stroke-width', width);
        if (stroke.opacity < 1) path.setAttribute('stroke-opacity', stroke.opacity);
        const dashes = numbers(el.getAttribute('StrokeDashArray') || '');
        if (dashes.length && finite(dashes) && dashes.some((x) => x > 0)) {
          path.setAttribute('stroke-dasharray', dashes.map((x) => x * width).join(' '));
          const offset = numberOr(el.getAttribute('StrokeDashOffset'), 0);
          if (offset) path.setAttribute('stroke-dashoffset', offset * width);
        }
        const join = el.getAttribute('StrokeLineJoin');
        path.setAttribute('stroke-linejoin', join === 'Bevel' ? 'bevel' : join === 'Round' ? 'round' : 'miter');
        const cap = el.getAttribute('StrokeStartLineCap');
        path.setAttribute('stroke-linecap', cap === 'Square' ? 'square' : cap === 'Round' ? 'round' : 'butt');
        const miter = numberOr(el.getAttribute('StrokeMiterLimit'), NaN);
        if (miter >= 1) path.setAttribute('stroke-miterlimit', miter);
      }
      target.append(path);
    }

    async #glyphs(el, parent, ctx, scopes) {
      const number = ctx.numbersOf.get(el);
      if (number === undefined) return;
      const text = unicodeText(el);
      const fontPart = resolvePart(this.#partOf(el), el.getAttribute('FontUri') || '');
      const font = fontPart ? await this.font(fontPart) : null;
      const em = numberOr(el.getAttribute('FontRenderingEmSize'), 0);
      if (!font || !(em > 0)) return;
      const originX = numberOr(el.getAttribute('OriginX'), 0);
      const originY = numberOr(el.getAttribute('OriginY'), 0);
      const rtl = Math.abs(parseInt(el.getAttribute('BidiLevel') || '0', 10) || 0) % 2 === 1;
      const { xs, ys } = placeGlyphs({ text, indices: el.getAttribute('Indices'), em, originX, originY, rtl, metrics: font.metrics });
      const group = await this.#group(el, parent, ctx, scopes);
      const oneY = ys.every((y) => y === ys[0]);
      const brush = await this.#brush(prop(el, 'Fill'), scopes, ctx);
      const fill = brush && brush.paint ? brush : { paint: 'rgb(0,0,0)', opacity: 1 };
      const node = svgEl('text', {
        x: xs.map((x) => x.toFixed(2)).join(' '),
        y: oneY ? ys[0].toFixed(2) : ys.map((y) => y.toFixed(2)).join(' '),
        'font-family': font.family,
        'font-size': em,
        class: 'xps-text',
        // Every character has its own x, so the file's order is the visual one;
        // the engine's own reordering draws right-to-left runs on one spot.
        'unicode-bidi': 'bidi-override',
        fill: fill.paint,
        'fill-opacity': fill.opacity < 1 ? fill.opacity : null,
      });
      const simulations = el.getAttribute('StyleSimulations') || '';
      if (/Bold/.test(simulations)) {
        node.setAttribute('stroke', fill.paint);
        node.setAttribute('stroke-width', em / 30);
        node.setAttribute('paint-order', 'stroke');
        if (fill.opacity < 1) node.setAttribute('stroke-opacity', fill.opacity);
      }
      if (/Italic/.test(simulations)) {
        node.setAttribute('transform', 'translate(' + originX + ' ' + originY + ') skewX(-20) translate(' + -originX + ' ' + -originY + ')');
      }
      node.textContent = text;
      group.append(node);
      ctx.runs[number] = { text, node, xs, y: oneY ? ys[0] : ys, em };
    }

    // An SVG drawn as an image reaches neither the window's fonts nor its
    // object URLs, so both travel inside it as data.
    async rasterize(part, width, height, scale, canvas) {
      const pixelWidth = Math.max(1, Math.ceil(width * scale));
      const pixelHeight = Math.max(1, Math.ceil(height * scale));
      const svg = svgEl('svg', { width: pixelWidth, height: pixelHeight, viewBox: '0 0 ' + width + ' ' + height, preserveAspectRatio: 'none' });
      const painted = await this.paint(part, svg);
      if (painted.problem) throw new Error(painted.problem);
      const fonts = (await Promise.all(this.#fonts.values())).filter(Boolean);
      const style = svgEl('style');
      style.textContent = fonts.map((f) => '@font-face { font-family: "' + f.family + '"; src: url("' + f.data + '"); }')
        .concat('text { white-space: pre; }').join('\n');
      svg.prepend(style);
      for (const image of svg.querySelectorAll('image')) {
        const data = this.#dataUrls.get(image.getAttribute('href'));
        if (data) image.setAttribute('href', data);
        else image.remove();
      }
      const url = URL.createObjectURL(new Blob([new XMLSerializer().serializeToString(svg)], { type: 'image/svg+xml' }));
      try {
        const img = new Image();
        img.src = url;
        await img.decode();
        const out = canvas || document.createElement('canvas');
        out.width = pixelWidth;
        out.height = pixelHeight;
        const g = out.getContext('2d');
        g.fillStyle = '#fff';
        g.fillRect(0, 0, pixelWidth, pixelHeight);
        g.drawImage(img, 0, 0, pixelWidth, pixelHeight);
        return out;
      } finally {
        URL.revokeObjectURL(url);
      }
    }

    destroy() {
      this.#destroyed = true;
      for (const url of this.#urls.splice(0)) URL.revokeObjectURL(url);
      for (const face of this.#faces.splice(0)) document.fonts.delete(face);
      this.#dataUrls.clear();
    }
  }

  window.TomelXpsRenderer = Object.freeze({
    openPackage, resolvePart, fontMetrics, Painter, textGlyphs, svgEl, numberOr, firstNamed, zipCaps: zipLib,
    PAGE_ELEMENTS, PAGE_CHARACTERS,
  });
})();
