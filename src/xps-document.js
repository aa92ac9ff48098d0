// XPS and OpenXPS documents in the window: the document object over our own
// package reader and page painter (xps-renderer.js, loaded before this
// script), which draws each page as one SVG built from values it parsed
// itself, so nothing in a file can add a script, an event handler or a
// reference outside the package. Here: reading, structure, layout, drawing
// only what is in view, positions, search and teardown.
//
// new TomelXpsDocument({id, name, opened, invoke, host, startAt, openExternal})
//   The document interface of pdf-document.js in its page-based form (one page
//   across, scrolled; no rotation, spreads, dimming, tools or history), plus:
//   kind "xps", fixed true; place() -> "xps:page=N"; goToPlace(place);
//   positionText(), phonePositionText(); metadata() -> {title, author, publisher,
//   language, published, identifier, description};
//   search(query, {caseSensitive, wholeWords}, onResult({label, items}), onProgress(f)) -> count,
//     each item {cfi: "xps:page=N;run=R;at=I;len=L", excerpt: {pre, match, post}};
//   showMatch(location); renderPage(n, pixelsPerPoint) -> {canvas, width, height} in points;
//   pageSize(n) -> {width, height} in points or null; setReading() does nothing.
//   invoke (the command caller, for the annotation layer).
//   Events: "page" n, "scale" {scale, preset}, "selection" text.
// TomelXpsDocument.renderer: the renderer it draws with (xps-renderer.js, TomelXpsRenderer).
(() => {
  'use strict';

  const MAX_SIZE = 536870912;
  const PIECE = 16777216;
  const AROUND = 2;
  const DEFAULT_WIDTH = 816;
  const DEFAULT_HEIGHT = 1056;
  const POINTS_PER_UNIT = 0.75;
  const DRAW_QUIET_MS = 60;
  const GO_TO_MARGIN = 16;
  const SEQUENCE_TYPES = ['/xps/2005/06/fixedrepresentation', '/oxps/v1.0/fixedrepresentation'];
  const textOf = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

  const { openPackage, resolvePart, Painter, textGlyphs, svgEl, numberOr, firstNamed, zipCaps } = window.TomelXpsRenderer;

  // ---- the document -------------------------------------------------------------

  class Sentence extends Error {}
  const opening = (reason) => new Sentence('This XPS document could not be opened: ' + reason);
  const pageOfPlace = (place) => {
    const m = /^xps:page=(\d+)/.exec(typeof place === 'string' ? place : '');
    return m ? Number(m[1]) : null;
  };

  class TomelXpsDocument {
    #invoke; #host; #openExternal;
    #listeners = new window.Tomel.Listeners();
    #cleanups = [];
    #pkg = null;
    #painter = null;
    #sheet = null;
    #pages = [];
    #page = 1;
    #zoom = { preset: 'page-width', value: 1 };
    #scale = null;
    #ownTop = null;
    #drawTimer = null;
    #observer = null;
    #searchRun = 0;
    #mark = null;
    #meta = {};
    #outline = [];
    #destroyed = false;

    constructor({ id, name, opened, invoke, host, startAt, openExternal }) {
      this.kind = 'xps';
      this.fixed = true;
      this.id = id;
      this.name = name;
      this.opened = opened || null;
      this.signed = false;
      this.certified = false;
      this.modified = false;
      this.keepId = false;
      this.view = null;
      this.scroller = null;
      this.labels = null;
      this.startAt = startAt === undefined ? null : startAt;
      this.layout = Object.freeze({ spread: 'none', scroll: 'continuous', direction: 'ltr' });
      this.history = Object.freeze({ canGoBack: () => false, canGoForward: () => false });
      this.#invoke = invoke;
      this.#host = host;
      this.#openExternal = openExternal;
    }

    on(type, fn) { this.#listeners.on(type, fn); }

    // The command caller, for the annotation layer's side-car commands.
    get invoke() { return this.#invoke; }

    #emit(type, detail) { this.#listeners.emit(type, detail); }

    // ---- loading ----------------------------------------------------------------

    async load() {
      this.#build();
      try {
        const size = Number(this.opened && this.opened.size) || 0;
        if (size > MAX_SIZE) throw new Sentence('This document is larger than Tomel opens (' + Math.round(size / 1048576) + ' MB).');
        let blob;
        try {
          blob = await this.#read(size);
          this.#pkg = await openPackage(blob);
        } catch (e) {
          throw e instanceof Sentence ? e : opening(textOf(e));
        }
        this.#painter = new Painter(this.#pkg, (address) => this.openExternal(address));
        // Parts that fail to read are skipped; one past the unpacking caps refuses the package.
        const tooLarge = async () => opening((await zipCaps()).TOO_LARGE);
        try {
          await this.#structure();
        } catch (e) {
          throw this.#pkg.over() ? await tooLarge() : e;
        }
        if (this.#pkg.over()) throw await tooLarge();
        if (!this.#pages.length) throw new Sentence('This XPS document has no pages Tomel can read.');
      } catch (e) {
        this.#release();
        throw e;
      }
      this.#boxes();
      this.#wire();
      this.#layout();
      const start = pageOfPlace(this.startAt);
      if (start) this.goToPage(start);
      this.#drawVisible();
    }

    #build() {
      const { view, scroller } = window.Tomel.documentFrame(document, this.name);
      const sheet = document.createElement('div');
      sheet.className = 'xps-pages';
      scroller.append(sheet);
      this.#host.append(view);
      this.view = view;
      this.scroller = scroller;
      this.#sheet = sheet;
    }

    async #read(size) {
      const pieces = [];
      for (let start = 0; start < size && !this.#destroyed; start += PIECE) {
        const length = Math.min(PIECE, size - start);
        const part = await this.#invoke('read_range', { id: this.id, start, length });
        pieces.push(part);
        if (part.byteLength < length) break;
      }
      return (await zipCaps()).archiveOf(pieces);
    }

    async #structure() {
      const pkg = this.#pkg;
      const rels = await pkg.rels('/');
      const sequence = rels.find((r) => SEQUENCE_TYPES.some((t) => r.type.endsWith(t)));
      if (!sequence) throw opening('it has no fixed document sequence');
      const seq = await pkg.xml(sequence.target);
      if (!seq) throw opening('its document sequence cannot be read');
      const core = rels.find((r) => r.type.endsWith('/metadata/core-properties'));
      if (core) await this.#core(core.target);
      const outline = [];
      for (const ref of seq.getElementsByTagNameNS('*', 'DocumentReference')) {
        const docPart = resolvePart(sequence.target, ref.getAttribute('Source') || '');
        const fixed = docPart ? await pkg.xml(docPart) : null;
        if (!fixed) continue;
        for (const content of fixed.getElementsByTagNameNS('*', 'PageContent')) {
          const part = resolvePart(docPart, content.getAttribute('Source') || '');
          if (!part) continue;
          let width = numberOr(content.getAttribute('Width'), NaN);
          let height = numberOr(content.getAttribute('Height'), NaN);
          if (!(width > 0 && height > 0)) {
            const page = await pkg.xml(part);
            const root = page && page.documentElement;
            width = numberOr(root && root.getAttribute('Width'), NaN);
            height = numberOr(root && root.getAttribute('Height'), NaN);
            if (!(width > 0 && height > 0)) { width = DEFAULT_WIDTH; height = DEFAULT_HEIGHT; }
          }
          this.#pages.push({ n: this.#pages.length + 1, part, width, height, box: null, svg: null, drawn: null, drawing: false, runs: [], textRuns: null });
        }
        const structure = (await pkg.rels(docPart)).find((r) => r.type.endsWith('/documentstructure'));
        if (structure) outline.push(...await this.#entries(structure.target));
      }
      this.#outline = this.#nest(outline);
    }

    async #core(part) {
      const doc = await this.#pkg.xml(part);
      const text = (name) => {
        const el = doc && firstNamed(doc, name);
        return el ? el.textContent.trim() : '';
      };
      this.#meta = {
        title: text('title'),
        author: text('creator'),
        description: text('description') || text('subject'),
        language: text('language'),
        published: text('created').slice(0, 10),
        identifier: text('identifier'),
      };
    }

    async #entries(part) {
      const doc = await this.#pkg.xml(part);
      if (!doc) return [];
      return Array.from(doc.getElementsByTagNameNS('*', 'OutlineEntry'), (entry) => {
        const target = resolvePart(part, entry.getAttribute('OutlineTarget') || '').toLowerCase();
        const page = target ? this.#pages.find((p) => p.part.toLowerCase() === target) : null;
        return {
          level: Math.max(1, parseInt(entry.getAttribute('OutlineLevel'), 10) || 1),
          item: { title: (entry.getAttribute('Description') || '').trim(), dest: page ? 'xps:page=' + page.n : null, items: [] },
        };
      });
    }

    // Each entry goes under the nearest earlier entry of a lower level.
    #nest(flat) {
      const top = [];
      const stack = [];
      for (const { level, item } of flat) {
        while (stack.length && stack[stack.length - 1].level >= level) stack.pop();
        (stack.length ? stack[stack.length - 1].item.items : top).push(item);
        stack.push({ level, item });
      }
      return top;
    }

    #boxes() {
      for (const page of this.#pages) {
        const box = document.createElement('div');
        box.className = 'xps-page';
        box.setAttribute('role', 'img');
        box.setAttribute('aria-label', 'Page ' + page.n);
        page.box = box;
        this.#sheet.append(box);
      }
    }

    #wire() {
      const add = (target, type, fn, options) => {
        target.addEventListener(type, fn, options);
        this.#cleanups.push(() => target.removeEventListener(type, fn, options));
      };
      add(this.scroller, 'scroll', () => this.#scrolled(), { passive: true });
      add(document, 'selectionchange', () => {
        if (this.view && !this.view.hidden) this.#emit('selection', this.selectedText());
      });
      let size = null;
      this.#observer = new ResizeObserver(() => {
        const now = this.scroller.clientWidth + 'x' + this.scroller.clientHeight;
        if (!this.scroller.clientWidth || now === size) return;
        size = now;
        if (this.#zoom.preset) this.#layout();
        this.#drawVisible();
      });
      this.#observer.observe(this.scroller);
    }

    // ---- zoom and layout --------------------------------------------------------

    get scale() { return this.#scale === null ? 1 : this.#scale; }
    get zoomPreset() { return this.#zoom.preset; }

    setZoom(value) {
      if (typeof value === 'string') {
        this.#zoom = { preset: value, value: this.#zoom.value };
        this.#layout();
        return;
      }
      const n = typeof value === 'number' && Number.isFinite(value) && value !== 0 ? window.Tomel.clampZoom(value) : 1;
      this.#zoom = { preset: null, value: n };
      if (!this.#layout()) this.#emit('scale', { scale: this.scale, preset: null });
    }

    #fit(preset) {
      const w = this.scroller.clientWidth;
      const h = this.scroller.clientHeight;
      const narrow = w < 600;
      const usableWidth = Math.max(100, w - (narrow ? 16 : 48));
      const usableHeight = Math.max(100, h - (narrow ? 16 : 32));
      const current = this.#pages[this.#page - 1];
      if (preset === 'page-fit') return Math.min(usableWidth / current.width, usableHeight / current.height);
      if (preset === 'page-actual') return 1;
      // The most common width, so one landscape page does not shrink the rest.
      const counts = new Map();
      for (const p of this.#pages) counts.set(p.width, (counts.get(p.width) || 0) + 1);
      let common = 0;
      let most = 0;
      for (const [width, count] of counts) {
        if (count > most || (count === most && width > common)) { common = width; most = count; }
      }
      return Math.min(4, usableWidth / common);
    }

    #layout() {
      if (!this.scroller || !this.#pages.length) return false;
      const scale = this.#zoom.preset ? this.#fit(this.#zoom.preset) : this.#zoom.value;
      for (const p of this.#pages) {
        p.box.style.width = Math.round(p.width * scale) + 'px';
        p.box.style.height = Math.round(p.height * scale) + 'px';
      }
      if (this.#scale !== null && Math.abs(scale - this.#scale) < 1e-9) return false;
      this.#scale = scale;
      this.#scrollToPage(this.#page);
      this.scroller.scrollLeft = (this.scroller.scrollWidth - this.scroller.clientWidth) / 2;
      this.#emit('scale', { scale, preset: this.#zoom.preset });
      return true;
    }

    setLayout() {}
    rotate() {}
    setDim() {}
    setTool() {}
    setReading() {}

    // ---- pages and places -------------------------------------------------------

    get pageCount() { return Math.max(1, this.#pages.length); }
    get page() { return this.#page; }
    label() { return null; }
    positionText() { return 'Page ' + this.page + ' of ' + this.pageCount; }
    phonePositionText() { return this.page + ' of ' + this.pageCount; }

    #clamp(n) { return Math.min(this.pageCount, Math.max(1, Math.round(Number(n)) || 1)); }

    // Our own scrolls are not the reader's: they never recount the page.
    #scrollToPage(n) {
      const page = this.#pages[n - 1];
      if (!page || !this.scroller) return;
      this.scroller.scrollTop = page.box.offsetTop - GO_TO_MARGIN;
      this.#ownTop = this.scroller.scrollTop;
    }

    #scrolled() {
      if (this.scroller.scrollTop !== this.#ownTop) {
        this.#ownTop = null;
        const line = this.scroller.scrollTop + this.scroller.clientHeight / 3;
        let current = 1;
        for (const p of this.#pages) {
          if (p.box.offsetTop <= line) current = p.n;
          else break;
        }
        if (current !== this.#page) {
          this.#page = current;
          this.#moved();
        }
      }
      clearTimeout(this.#drawTimer);
      this.#drawTimer = setTimeout(() => this.#drawVisible(), DRAW_QUIET_MS);
    }

    #moved() {
      this.#emit('page', this.#page);
      const settings = window.TomelSettings;
      if (settings && typeof settings.notePosition === 'function') {
        try { settings.notePosition(this); } catch (e) { console.error(e); }
      }
    }

    goToPage(n) {
      if (!this.#pages.length) return;
      this.#page = this.#clamp(n);
      this.#scrollToPage(this.#page);
      this.#moved();
      this.#drawVisible();
    }

    nextPage() { this.goToPage(this.#page + 1); }
    previousPage() { this.goToPage(this.#page - 1); }
    location() { return { page: this.#page }; }
    restore(loc) { if (loc && loc.page) this.goToPage(loc.page); }
    back() {}
    forward() {}
    place() { return 'xps:page=' + this.#page; }
    goToPlace(place) { const n = pageOfPlace(place); if (n) this.goToPage(n); }
    goToDestination(dest) { this.goToPlace(dest); return Promise.resolve(); }
    destinationPage(dest) {
      const n = pageOfPlace(dest);
      return n && n <= this.#pages.length ? n : null;
    }
    outline() { return Promise.resolve(this.#outline); }

    metadata() {
      const m = this.#meta;
      return {
        title: m.title || '', author: m.author || '', publisher: '', language: m.language || '',
        published: m.published || '', identifier: m.identifier || '', description: m.description || '',
      };
    }

    // ---- drawing ----------------------------------------------------------------

    #drawVisible() {
      if (this.#destroyed || !this.scroller || !this.#pages.length || !this.scroller.clientHeight) return;
      const top = this.scroller.scrollTop;
      const bottom = top + this.scroller.clientHeight;
      let first = 0;
      let last = -1;
      for (const p of this.#pages) {
        const y = p.box.offsetTop;
        if (y < bottom && y + p.box.offsetHeight > top) {
          if (!first) first = p.n;
          last = p.n;
        }
      }
      if (!first) { first = this.#page; last = this.#page; }
      const from = first - AROUND;
      const to = last + AROUND;
      for (const p of this.#pages) {
        if (p.n >= from && p.n <= to) this.#draw(p);
        else if (p.drawn && !p.drawing) this.#undraw(p);
      }
    }

    #draw(page) {
      if (page.drawn) return page.drawn;
      page.drawing = true;
      page.drawn = (async () => {
        const svg = svgEl('svg', { viewBox: '0 0 ' + page.width + ' ' + page.height, class: 'xps-svg' });
        const result = await this.#painter.paint(page.part, svg);
        if (this.#destroyed || !page.drawn) return;
        page.runs = result.runs;
        page.box.classList.toggle('xps-failed', !!result.failed);
        if (result.problem) page.box.dataset.problem = result.problem;
        else delete page.box.dataset.problem;
        page.box.replaceChildren(svg);
        page.svg = svg;
        if (this.#mark && this.#mark.page === page.n) this.#drawMark(false);
      })().catch((e) => console.error(e)).finally(() => { page.drawing = false; });
      return page.drawn;
    }

    #undraw(page) {
      if (page.svg) page.svg.remove();
      page.svg = null;
      page.drawn = null;
      page.runs = [];
    }

    // ---- text and search ----------------------------------------------------------

    async #textRuns(page) {
      if (!page.textRuns) {
        const doc = await this.#pkg.xml(page.part);
        page.textRuns = doc ? textGlyphs(doc.documentElement).map((g) => g.text) : [];
      }
      return page.textRuns;
    }

    async pageText(n) {
      const page = this.#pages[n - 1];
      return page ? (await this.#textRuns(page)).join(' ') : '';
    }

    async search(query, options = {}, onResult, onProgress) {
      const run = ++this.#searchRun;
      if (!String(query || '').trim()) return 0;
      // The same matching and excerpts as a PDF's search in the navigation pane.
      const { findInText, snippet } = window.Tomel;
      let total = 0;
      for (const page of this.#pages) {
        const runs = await this.#textRuns(page);
        if (run !== this.#searchRun || this.#destroyed) return total;
        const items = [];
        runs.forEach((text, r) => {
          for (const { start, end } of findInText(text, query, options)) {
            const { before, match, after } = snippet(text, start, end);
            items.push({
              cfi: 'xps:page=' + page.n + ';run=' + r + ';at=' + start + ';len=' + (end - start),
              excerpt: { pre: before, match, post: after },
            });
          }
        });
        total += items.length;
        if (items.length && onResult) onResult({ label: 'Page ' + page.n, items });
        if (onProgress) onProgress(page.n / this.#pages.length);
      }
      return total;
    }

    async showMatch(location) {
      const m = /^xps:page=(\d+);run=(\d+);at=(\d+);len=(\d+)$/.exec(typeof location === 'string' ? location : '');
      if (!m) return;
      const [page, run, at, len] = m.slice(1).map(Number);
      if (!this.#pages[page - 1]) return;
      this.#mark = { page, run, at, len };
      this.goToPage(page);
      await this.#draw(this.#pages[page - 1]);
      this.#drawMark(true);
    }

    #drawMark(scroll) {
      for (const old of this.#sheet.querySelectorAll('.xps-match')) old.remove();
      const mark = this.#mark;
      const page = mark && this.#pages[mark.page - 1];
      const run = page && page.runs[mark.run];
      if (!run || mark.at >= run.xs.length) return;
      const lastIndex = Math.min(run.xs.length, mark.at + mark.len);
      const x0 = run.xs[mark.at];
      const x1 = lastIndex < run.xs.length ? run.xs[lastIndex] : run.xs[lastIndex - 1] + 0.6 * run.em;
      const y = Array.isArray(run.y) ? run.y[mark.at] : run.y;
      const rect = svgEl('rect', {
        class: 'xps-match', x: Math.min(x0, x1), y: y - 0.9 * run.em, width: Math.abs(x1 - x0), height: 1.15 * run.em,
      });
      run.node.before(rect);
      if (!scroll) return;
      const box = rect.getBoundingClientRect();
      const view = this.scroller.getBoundingClientRect();
      this.scroller.scrollTop += box.top + box.height / 2 - (view.top + view.height / 2);
      this.scroller.scrollLeft += box.left + box.width / 2 - (view.left + view.width / 2);
    }

    clearHighlight() {
      this.#searchRun++;
      this.#mark = null;
      if (this.#sheet) for (const old of this.#sheet.querySelectorAll('.xps-match')) old.remove();
    }

    highlightMatch() {}

    selectedText() {
      const selection = window.getSelection();
      if (!selection || selection.rangeCount === 0 || selection.isCollapsed || !this.scroller) return '';
      return this.scroller.contains(selection.getRangeAt(0).startContainer) ? selection.toString() : '';
    }

    permissions() { return Promise.resolve({ print: true, copy: true }); }

    // ---- pictures of pages --------------------------------------------------------

    pageSize(n) {
      const page = this.#pages[n - 1];
      return page ? { width: page.width * POINTS_PER_UNIT, height: page.height * POINTS_PER_UNIT } : null;
    }

    async renderThumbnail(n, width, canvas) {
      const page = this.#pages[n - 1];
      if (!page) return;
      const ratio = window.devicePixelRatio || 1;
      await this.#painter.rasterize(page.part, page.width, page.height, (width / page.width) * ratio, canvas);
      canvas.style.width = width + 'px';
      canvas.style.height = Math.round((width * page.height) / page.width) + 'px';
    }

    async renderPage(n, scale) {
      const page = this.#pages[n - 1];
      if (!page) return null;
      const canvas = await this.#painter.rasterize(page.part, page.width, page.height, scale * POINTS_PER_UNIT, null);
      return { canvas, width: page.width * POINTS_PER_UNIT, height: page.height * POINTS_PER_UNIT };
    }

    // ---- visibility and teardown --------------------------------------------------

    openExternal(address) {
      if (this.#openExternal) this.#openExternal(address);
    }

    show() {
      if (!this.view) return;
      this.view.hidden = false;
      if (this.#zoom.preset) this.#layout();
      this.#drawVisible();
    }

    hide() { if (this.view) this.view.hidden = true; }

    #release() {
      this.#destroyed = true;
      clearTimeout(this.#drawTimer);
      if (this.#observer) this.#observer.disconnect();
      for (const off of this.#cleanups.splice(0)) off();
      if (this.#painter) this.#painter.destroy();
      if (this.#pkg) this.#pkg.close();
      if (this.view) this.view.remove();
    }

    async destroy() {
      this.#searchRun++;
      if (this.annotations && this.annotations.writing) {
        try { await this.annotations.writing; } catch (_) { /* the layer shows its own failure */ }
      }
      this.#release();
      if (!this.keepId) {
        try { await this.#invoke('close_pdf', { id: this.id }); } catch (_) { /* the id is dropped either way */ }
      }
    }
  }

  TomelXpsDocument.renderer = window.TomelXpsRenderer;
  window.TomelXpsDocument = TomelXpsDocument;
})();
