// The PDF document: pdf.js behind the one document interface every viewer
// offers, so nothing above it knows which kind of document it has. Bytes come
// only from read_range by id: a small file in one read, a large one in ranges
// as pdf.js asks, so the first page shows before the rest is read.
//
// new TomelPdfDocument({id, name, opened, invoke, host, askPassword, openExternal})
//   askPassword({name, again}) -> promise of the typed text, or null to cancel
//   openExternal(address)      -> the window's route for outside addresses
// Interface:
//   kind "pdf", id, name, opened; signed, certified (set by the documents set);
//   modified, keepId; view, scroller; history (Tomel.LocationHistory);
//   pdf, viewer, eventBus, linkService, findController (pdf.js objects, after load)
//   load() -> rejects with Error(sentence) or {cancelled: true}
//   on(type, fn): "page" n, "scale" {scale, preset}, "rotation" r, "history",
//     "selection" text, "failed" sentence, "render-failed" n
//   pageCount, page, labels, label(n), goToPage(n, {jump}), nextPage(), previousPage()
//   location(), restore(loc), back(), forward()
//   scale, zoomPreset, setZoom(number | preset), layout, setLayout({spread, scroll, direction})
//   rotation, rotate(delta), setDim(on), setTool("select" | "hand")
//   outline(), goToDestination(dest), destinationPage(dest)
//   pageText(n), highlightMatch(query, options, page, index), clearHighlight(), selectedText()
//   permissions() -> promise of {restricted, copy, print, annotate, fill, edit}
//   bytesForSave() -> promise of {bytes, updateAfter}: the file's new bytes, or
//     (updateAfter set) only the update to follow that many opened bytes
//   renderThumbnail(n, width, canvas), pageSize(n) -> {width, height}
//   painted() -> promise, settled once the first page is drawn (or failed to be)
//   openExternal(address), show(), hide(), destroy()
(() => {
  'use strict';

  const WHOLE_FILE_LIMIT = 4194304;
  const FIRST_READ = 1048576;
  const RANGE_CHUNK = 1048576;
  const UNKNOWN_SIZE = 536870912;
  // Scales a drawing down onto a smaller canvas by halves, so that every
  // source pixel still counts toward the result.
  function scaleOnto(source, target) {
    let from = source;
    let w = source.width;
    let h = source.height;
    while (w / 2 > target.width && h / 2 > target.height) {
      w = Math.ceil(w / 2);
      h = Math.ceil(h / 2);
      const step = document.createElement('canvas');
      step.width = w;
      step.height = h;
      const c = step.getContext('2d');
      c.imageSmoothingQuality = 'high';
      c.drawImage(from, 0, 0, w, h);
      if (from !== source) { from.width = 0; from.height = 0; }
      from = step;
    }
    const ctx = target.getContext('2d');
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(from, 0, 0, target.width, target.height);
    if (from !== source) { from.width = 0; from.height = 0; }
  }

  // read_range answers at most this much per call; pdf.js asks for more.
  const READ_LIMIT = 16777216;
  const PRESETS = ['page-fit', 'page-width', 'page-actual', 'auto'];
  const SPREADS = { none: 0, odd: 1, even: 2 };
  const FIND_WAIT_MS = 3000;
  const FIND_STEPS = 500;

  const textOf = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

  // A sentence of ours, shown as it is; pdf.js's own errors are Errors too.
  class Sentence extends Error {}

  // Reads [start, start + length) in calls of at most READ_LIMIT, as one buffer.
  async function readBytes(invoke, id, start, length) {
    if (length <= READ_LIMIT) return new Uint8Array(await invoke('read_range', { id, start, length }));
    const out = new Uint8Array(length);
    let done = 0;
    while (done < length) {
      const want = Math.min(READ_LIMIT, length - done);
      const part = new Uint8Array(await invoke('read_range', { id, start: start + done, length: want }));
      out.set(part, done);
      done += part.length;
      if (part.length < want) break;
    }
    return done === length ? out : out.slice(0, done);
  }

  function loadError(e) {
    if (e instanceof Sentence || (e && e.cancelled)) return e;
    if (e && e.readFailure) return new Sentence(e.message);
    const name = e && e.name;
    if (name === 'InvalidPDFException') return new Sentence('This file is damaged or is not a PDF Tomel can read.');
    if (name === 'MissingPDFException' || (name === 'ResponseException' && e.missing)) return new Sentence('The file could not be found.');
    if (name === 'PasswordException') return new Sentence('This PDF needs a password.');
    return new Sentence('This PDF could not be opened: ' + textOf(e));
  }

  const quarter = (deg) => ((Math.round(Number(deg) / 90) * 90) % 360 + 360) % 360;

  class TomelPdfDocument {
    // Pages' text is kept for the next search up to this many characters in
    // all, the first asked let go first: a search of 100,000 pages otherwise
    // held every page's text for as long as the document was open. A class
    // field so that a test can make it small.
    static textKeptChars = 16777216;
    #invoke; #host; #askPassword; #openExternal;
    #listeners = new window.Tomel.Listeners();
    #cleanups = [];
    #task = null;
    #worker = null;
    #inner = null;
    #status = null;
    #layout = { spread: 'none', scroll: 'continuous', direction: 'ltr' };
    #tool = 'select';
    #texts = new Map();  // page number -> {text: promise, chars}
    // The entries in the order they were made, let go from the front: a walk
    // of the map from its start steps over every entry deleted before.
    #textOrder = [];
    #textFirst = 0;
    #textChars = 0;
    #thumbs = new WeakMap();
    #renderingStates = null;
    #ring = null;
    #failed = false;
    #onFailure = null;
    #lib = null;
    #V = null;
    #findState = null;
    #findWaiters = new Set();
    #inRanges = false;

    constructor({ id, name, opened, invoke, host, askPassword, openExternal }) {
      this.kind = 'pdf';
      this.id = id;
      this.name = name;
      this.opened = opened || null;
      this.signed = false;
      this.certified = false;
      this.modified = false;
      this.keepId = false;
      this.view = null;
      this.scroller = null;
      this.history = new window.Tomel.LocationHistory(50);
      this.labels = null;
      this.pdf = null;
      this.viewer = null;
      this.eventBus = null;
      this.linkService = null;
      this.findController = null;
      this.#invoke = invoke;
      this.#host = host;
      this.#askPassword = askPassword;
      this.#openExternal = openExternal;
    }

    on(type, fn) { this.#listeners.on(type, fn); }

    #emit(type, detail) { this.#listeners.emit(type, detail); }

    // ---- loading ---------------------------------------------------------

    async load() {
      const { pdfjsLib, viewer: V, documentOptions, takeWorker } = await window.Tomel.engine();
      this.#lib = pdfjsLib;
      this.#V = V;
      this.#build();
      const failure = new Promise((_, reject) => { this.#onFailure = reject; });
      failure.catch(() => {});
      let cancel;
      const cancelled = new Promise((_, reject) => { cancel = () => reject({ cancelled: true }); });
      cancelled.catch(() => {});
      try {
        const source = await this.#source(pdfjsLib);
        this.#worker = takeWorker();
        const task = pdfjsLib.getDocument({ ...documentOptions, ...source, worker: this.#worker.worker });
        this.#task = task;
        task.onPassword = (update, reason) => {
          const again = reason === pdfjsLib.PasswordResponses.INCORRECT_PASSWORD;
          Promise.resolve(this.#askPassword({ name: this.name, again })).then((typed) => {
            if (typed === null || typed === undefined) { cancel(); task.destroy(); } else update(typed);
          }, () => { cancel(); task.destroy(); });
        };
        const pdf = await Promise.race([task.promise, cancelled, failure]);
        this.pdf = pdf;
        await Promise.race([this.#attach(V, pdfjsLib, pdf), failure]);
      } catch (e) {
        this.#teardownView();
        try { if (this.#task) await this.#task.destroy(); } catch (_) { /* already gone */ }
        this.#task = null;
        this.pdf = null;
        this.#giveBackWorker();
        throw loadError(e);
      }
      this.#status.remove();
      this.#status = null;
    }

    #build() {
      const { view, scroller, status } = window.Tomel.documentFrame(document, this.name, { opening: true });
      const inner = document.createElement('div');
      inner.className = 'pdfViewer';
      scroller.append(inner);
      this.#host.append(view);
      this.view = view;
      this.scroller = scroller;
      this.#inner = inner;
      this.#status = status;
    }

    async #source(pdfjsLib) {
      const size = Number(this.opened && this.opened.size) || 0;
      if (size > WHOLE_FILE_LIMIT) {
        this.#inRanges = true;
        let first;
        try {
          first = await readBytes(this.#invoke, this.id, 0, FIRST_READ);
        } catch (e) {
          throw new Sentence('The file could not be read: ' + textOf(e));
        }
        const doc = this;
        const invoke = this.#invoke;
        const id = this.id;
        class Transport extends pdfjsLib.PDFDataRangeTransport {
          requestDataRange(begin, end) {
            readBytes(invoke, id, begin, end - begin).then((bytes) => {
              if (this.aborted) return;
              // pdf.js may have given up this range meanwhile (a closing document).
              try { this.onDataRange(begin, bytes); } catch (_) { /* nobody waits for it now */ }
            }, (e) => { if (!this.aborted) doc.#fail(e); });
          }
          abort() { this.aborted = true; }
        }
        return { range: new Transport(size, first), rangeChunkSize: RANGE_CHUNK, disableAutoFetch: true };
      }
      let bytes;
      try {
        bytes = await this.#invoke('read_range', { id: this.id, start: 0, length: size > 0 ? size : UNKNOWN_SIZE });
      } catch (e) {
        throw new Sentence('The file could not be read: ' + textOf(e));
      }
      return { data: new Uint8Array(bytes) };
    }

    #fail(e) {
      if (this.#failed) return;
      this.#failed = true;
      const message = 'The file could not be read: ' + textOf(e);
      if (this.#onFailure) this.#onFailure({ readFailure: true, message });
      this.#emit('failed', message);
    }

    async #attach(V, pdfjsLib, pdf) {
      const eventBus = new V.EventBus();
      const linkService = new V.PDFLinkService({ eventBus, externalLinkTarget: V.LinkTarget.NONE });
      const findController = new V.PDFFindController({ eventBus, linkService });
      const viewer = new V.PDFViewer({
        container: this.scroller,
        viewer: this.#inner,
        eventBus,
        linkService,
        findController,
        textLayerMode: 1,
        annotationMode: pdfjsLib.AnnotationMode.ENABLE_FORMS,
        annotationEditorMode: pdfjsLib.AnnotationEditorType.DISABLE,
        imageResourcesPath: 'vendor/pdfjs/images/',
      });
      linkService.setViewer(viewer);
      const goToDestination = linkService.goToDestination.bind(linkService);
      linkService.goToDestination = (dest) => { this.#jump(); return goToDestination(dest); };
      const goToPage = linkService.goToPage.bind(linkService);
      linkService.goToPage = (value) => { this.#jump(); return goToPage(value); };
      this.eventBus = eventBus;
      this.linkService = linkService;
      this.findController = findController;
      this.viewer = viewer;
      this.#renderingStates = V.RenderingStates;
      this.#listen(eventBus);
      this.#wireView();

      // Set as the pages are made, before the viewer draws any: the first
      // page is drawn once, at the scale it keeps.
      const initialised = new Promise((resolve) => eventBus.on('pagesinit', () => {
        viewer.currentScaleValue = 'auto';
        resolve();
      }, { once: true }));
      viewer.setDocument(pdf);
      linkService.setDocument(pdf, null);
      findController.setDocument(pdf);
      try { this.labels = await pdf.getPageLabels(); } catch (_) { this.labels = null; }
      await Promise.race([initialised, viewer.pagesPromise]);
      this.#layout.scroll = viewer.scrollMode === V.ScrollMode.PAGE ? 'paged' : 'continuous';
    }

    #listen(bus) {
      bus.on('pagechanging', ({ pageNumber }) => { this.#emit('page', pageNumber); this.#tabOrder(); });
      bus.on('scalechanging', ({ scale }) => this.#emit('scale', { scale, preset: this.zoomPreset }));
      bus.on('rotationchanging', ({ pagesRotation }) => this.#emit('rotation', pagesRotation));
      bus.on('pagerendered', ({ pageNumber, error }) => { if (error) this.#emit('render-failed', pageNumber); });
      bus.on('textlayerrendered', () => this.#tabOrder());
      bus.on('annotationlayerrendered', () => this.#tabOrder());
      bus.on('updatefindcontrolstate', ({ state }) => {
        this.#findState = state;
        for (const wake of this.#findWaiters) wake();
      });
    }

    // ---- the view's own behaviour -------------------------------------------

    #wireView() {
      const scroller = this.scroller;
      const add = (target, type, fn, options) => {
        target.addEventListener(type, fn, options);
        this.#cleanups.push(() => target.removeEventListener(type, fn, options));
      };
      const outsideLink = (target) => {
        const a = target && target.closest ? target.closest('a[href]') : null;
        if (!a || !scroller.contains(a)) return null;
        return (a.getAttribute('href') || '').startsWith('#') ? null : a;
      };
      // The viewer never opens a link itself: outside addresses go to the window.
      add(scroller, 'click', (e) => {
        const a = outsideLink(e.target);
        if (!a) return;
        e.preventDefault();
        e.stopPropagation();
        this.openExternal(a.href);
      }, true);
      const middle = (e) => {
        if (e.button === 1 && outsideLink(e.target)) { e.preventDefault(); e.stopPropagation(); }
      };
      add(scroller, 'auxclick', middle, true);
      add(scroller, 'mousedown', middle, true);
      add(scroller, 'mouseover', (e) => {
        const a = outsideLink(e.target);
        if (a && !a.title) a.title = a.href;
      }, true);

      // pdf.js clips some annotation sections, which hides their focus outline.
      add(scroller, 'focusin', (e) => {
        this.#dropRing();
        const layer = e.target.closest && e.target.closest('.annotationLayer');
        if (!layer || !scroller.contains(layer)) return;
        let el = e.target;
        while (el && el !== layer) {
          const style = getComputedStyle(el);
          const clip = style.clipPath || style.webkitClipPath || 'none';
          if (clip !== 'none') break;
          el = el.parentElement;
        }
        if (!el || el === layer) return;
        const style = getComputedStyle(el);
        const ring = document.createElement('div');
        ring.className = 'tomel-focus-ring';
        ring.style.left = el.offsetLeft + 'px';
        ring.style.top = el.offsetTop + 'px';
        ring.style.width = el.offsetWidth + 'px';
        ring.style.height = el.offsetHeight + 'px';
        ring.style.transform = style.transform;
        ring.style.transformOrigin = style.transformOrigin;
        el.after(ring);
        this.#ring = ring;
      });
      add(scroller, 'focusout', () => this.#dropRing());

      let drag = null;
      add(scroller, 'mousedown', (e) => {
        if (this.#tool !== 'hand' || e.button !== 0) return;
        drag = { x: e.clientX, y: e.clientY, left: scroller.scrollLeft, top: scroller.scrollTop };
        scroller.classList.add('grabbing');
        scroller.focus({ preventScroll: true });
        e.preventDefault();
      });
      add(window, 'mousemove', (e) => {
        if (!drag) return;
        scroller.scrollLeft = drag.left - (e.clientX - drag.x);
        scroller.scrollTop = drag.top - (e.clientY - drag.y);
      });
      add(window, 'mouseup', () => {
        if (!drag) return;
        drag = null;
        scroller.classList.remove('grabbing');
      });

      // A fit preset keeps fitting when the view's size changes (a pane
      // opens, the window is resized), as the preset in force says it does.
      const resized = new ResizeObserver(() => {
        const preset = this.zoomPreset;
        if (preset && scroller.clientWidth > 0 && scroller.clientHeight > 0) this.viewer.currentScaleValue = preset;
      });
      resized.observe(scroller);
      this.#cleanups.push(() => resized.disconnect());

      add(document, 'selectionchange', () => {
        if (this.view && !this.view.hidden) this.#emit('selection', this.selectedText());
      });
    }

    #dropRing() {
      if (this.#ring) this.#ring.remove();
      this.#ring = null;
    }

    // One tab stop for the document; inside it only the current page's links,
    // annotations and fields, never pdf.js's text layers.
    #tabOrder() {
      if (!this.#inner) return;
      const current = this.page;
      for (const layer of this.#inner.querySelectorAll('.textLayer')) {
        if (layer.tabIndex !== -1) layer.tabIndex = -1;
      }
      for (const layer of this.#inner.querySelectorAll('.annotationLayer')) {
        const page = layer.closest('.page');
        const index = page && Number(page.dataset.pageNumber) === current ? 0 : -1;
        for (const el of layer.querySelectorAll('a, input, select, textarea, button, [tabindex]')) {
          if (el.tabIndex !== index) el.tabIndex = index;
        }
      }
    }

    // ---- pages and places -------------------------------------------------

    get pageCount() { return this.pdf ? this.pdf.numPages : 0; }
    get page() { return this.viewer ? this.viewer.currentPageNumber : 1; }
    label(n) { return (this.labels && this.labels[n - 1]) || null; }

    #clampPage(n) {
      const count = this.pageCount || 1;
      return Math.min(count, Math.max(1, Math.round(Number(n)) || 1));
    }

    #jump() {
      this.history.jumped(this.location());
      this.#emit('history');
    }

    goToPage(n, { jump = false } = {}) {
      if (!this.viewer) return;
      if (jump) this.#jump();
      this.viewer.currentPageNumber = this.#clampPage(n);
    }

    nextPage() { if (this.viewer) this.viewer.nextPage(); }
    previousPage() { if (this.viewer) this.viewer.previousPage(); }

    location() {
      return {
        page: this.page,
        top: this.scroller ? this.scroller.scrollTop : 0,
        left: this.scroller ? this.scroller.scrollLeft : 0,
        scale: this.scale,
        rotation: this.rotation,
      };
    }

    restore(loc) {
      if (!loc || !this.viewer) return;
      const exact = Math.abs(Number(loc.scale) - this.scale) < 1e-6 && loc.rotation === this.rotation;
      this.viewer.currentPageNumber = this.#clampPage(loc.page);
      if (exact) {
        this.scroller.scrollTop = loc.top || 0;
        this.scroller.scrollLeft = loc.left || 0;
      }
    }

    back() {
      const loc = this.history.goBack(this.location());
      if (loc) this.restore(loc);
      this.#emit('history');
    }

    forward() {
      const loc = this.history.goForward(this.location());
      if (loc) this.restore(loc);
      this.#emit('history');
    }

    // ---- zoom, layout, rotation, look -------------------------------------

    get scale() { return this.viewer ? this.viewer.currentScale : 1; }

    get zoomPreset() {
      const value = this.viewer ? this.viewer.currentScaleValue : null;
      return PRESETS.includes(value) ? value : null;
    }

    setZoom(value) {
      if (!this.viewer) return;
      if (typeof value === 'number' && Number.isFinite(value)) this.viewer.currentScale = window.Tomel.clampZoom(value);
      else if (PRESETS.includes(value)) this.viewer.currentScaleValue = value;
    }

    get layout() { return { ...this.#layout }; }

    setLayout(part = {}) {
      const next = { ...this.#layout };
      if (part.spread in SPREADS) next.spread = part.spread;
      if (part.scroll === 'continuous' || part.scroll === 'paged') next.scroll = part.scroll;
      if (part.direction === 'ltr' || part.direction === 'rtl') next.direction = part.direction;
      this.#layout = next;
      if (this.scroller) this.scroller.classList.toggle('rtl', next.direction === 'rtl');
      if (!this.viewer) return;
      const V = this.#V;
      const page = this.page;
      this.viewer.scrollMode = next.scroll === 'paged' ? V.ScrollMode.PAGE : V.ScrollMode.VERTICAL;
      this.viewer.spreadMode = SPREADS[next.spread];
      this.#layout.scroll = this.viewer.scrollMode === V.ScrollMode.PAGE ? 'paged' : 'continuous';
      this.viewer.currentPageNumber = page;
    }

    get rotation() { return this.viewer ? this.viewer.pagesRotation : 0; }

    rotate(delta) {
      if (!this.viewer) return;
      this.viewer.pagesRotation = quarter(this.rotation + quarter(delta));
    }

    setDim(on) { if (this.scroller) this.scroller.classList.toggle('dim', !!on); }

    setTool(tool) {
      this.#tool = tool === 'hand' ? 'hand' : 'select';
      if (this.scroller) this.scroller.classList.toggle('hand', this.#tool === 'hand');
    }

    // ---- outline and destinations -----------------------------------------

    async outline() {
      try {
        const items = this.pdf ? await this.pdf.getOutline() : null;
        const map = (list) => (list || []).map((item) => ({
          title: item.title,
          dest: item.dest === undefined ? null : item.dest,
          url: item.url || null,
          bold: !!item.bold,
          italic: !!item.italic,
          count: item.count,
          items: map(item.items),
        }));
        return map(items);
      } catch (_) {
        return [];
      }
    }

    goToDestination(dest) {
      if (!this.linkService) return Promise.resolve();
      return this.linkService.goToDestination(dest);
    }

    async destinationPage(dest) {
      try {
        const explicit = typeof dest === 'string' ? await this.pdf.getDestination(dest) : dest;
        if (!Array.isArray(explicit)) return null;
        const ref = explicit[0];
        if (Number.isInteger(ref)) return ref + 1;
        return (await this.pdf.getPageIndex(ref)) + 1;
      } catch (_) {
        return null;
      }
    }

    // ---- saving -------------------------------------------------------------

    // A file read in ranges is never read whole to be saved: pdf.js gives
    // only its update, and the native side puts the opened bytes before it.
    // A small file held whole is sent whole, so it can still be written
    // where it was removed.
    async bytesForSave() {
      if (!this.#inRanges) return { bytes: await this.pdf.saveDocument() };
      const { base, update } = await this.pdf.saveUpdate();
      return { bytes: update, updateAfter: base };
    }

    // ---- text and search --------------------------------------------------

    pageText(n) {
      const kept = this.#texts.get(n);
      if (kept) return kept.text;
      const entry = { n, text: null, chars: 0 };
      entry.text = (async () => {
        const page = await this.pdf.getPage(n);
        const content = await page.getTextContent();
        return content.items.map((item) => ('str' in item ? item.str + (item.hasEOL ? '\n' : '') : '')).join('');
      })();
      this.#texts.set(n, entry);
      this.#textOrder.push(entry);
      entry.text.then((text) => {
        if (this.#texts.get(n) !== entry) return;
        entry.chars = text.length;
        this.#textChars += text.length;
        while (this.#textChars > TomelPdfDocument.textKeptChars && this.#textFirst < this.#textOrder.length - 1) {
          const old = this.#textOrder[this.#textFirst++];
          if (this.#texts.get(old.n) !== old) continue;
          this.#texts.delete(old.n);
          this.#textChars -= old.chars;
        }
        if (this.#textFirst > 4096 && this.#textFirst * 2 > this.#textOrder.length) {
          this.#textOrder = this.#textOrder.slice(this.#textFirst);
          this.#textFirst = 0;
        }
      }, () => { if (this.#texts.get(n) === entry) this.#texts.delete(n); });
      return entry.text;
    }

    // Resolves once pdf.js's find is no longer pending, or after `ms`.
    #findSettled(ms) {
      return new Promise((resolve) => {
        const done = () => { clearTimeout(timer); this.#findWaiters.delete(check); resolve(); };
        const check = () => { if (this.#findState !== this.#V.FindState.PENDING) done(); };
        const timer = setTimeout(done, ms);
        this.#findWaiters.add(check);
      });
    }

    async highlightMatch(query, options = {}, page, index = 0) {
      if (!this.viewer) return;
      this.#jump();
      this.goToPage(page);
      const params = {
        source: this,
        query,
        caseSensitive: !!options.caseSensitive,
        entireWord: !!options.wholeWords,
        highlightAll: true,
        findPrevious: false,
        matchDiacritics: false,
      };
      const wanted = page - 1;
      let settled = this.#findSettled(FIND_WAIT_MS);
      this.eventBus.dispatch('find', { ...params, type: '' });
      await settled;
      for (let step = 0; step < FIND_STEPS; step++) {
        const { pageIdx, matchIdx } = this.findController.selected;
        if (pageIdx < 0 || pageIdx > wanted || (pageIdx === wanted && matchIdx >= index)) return;
        settled = this.#findSettled(FIND_WAIT_MS);
        this.eventBus.dispatch('find', { ...params, type: 'again' });
        await settled;
      }
    }

    clearHighlight() {
      if (this.eventBus) this.eventBus.dispatch('findbarclose', { source: this });
    }

    selectedText() {
      const selection = window.getSelection();
      if (!selection || selection.rangeCount === 0 || selection.isCollapsed || !this.scroller) return '';
      if (!this.scroller.contains(selection.getRangeAt(0).commonAncestorContainer)) return '';
      return selection.toString();
    }

    async permissions() {
      let flags = null;
      try { flags = this.pdf ? await this.pdf.getPermissions() : null; } catch (_) { flags = null; }
      if (!flags) return { restricted: false, copy: true, print: true, annotate: true, fill: true, edit: true };
      const P = this.#lib.PermissionFlag;
      // pdf.js answers a Set of the flags (an array in older versions).
      const granted = new Set(flags);
      const has = (flag) => granted.has(flag);
      return {
        restricted: true,
        // Extraction for accessibility is for assistive tools, not the clipboard.
        copy: has(P.COPY),
        print: has(P.PRINT) || has(P.PRINT_HIGH_QUALITY),
        annotate: has(P.MODIFY_ANNOTATIONS),
        fill: has(P.FILL_INTERACTIVE_FORMS) || has(P.MODIFY_ANNOTATIONS),
        edit: has(P.MODIFY_CONTENTS),
      };
    }

    // ---- thumbnails -------------------------------------------------------

    async #viewport(n, scale) {
      const page = await this.pdf.getPage(n);
      return { page, viewport: page.getViewport({ scale, rotation: (page.rotate + this.rotation) % 360 }) };
    }

    async pageSize(n) {
      const { viewport } = await this.#viewport(n, 1);
      return { width: viewport.width, height: viewport.height };
    }

    painted() {
      return this.viewer && this.viewer.onePageRendered ? this.viewer.onePageRendered : Promise.resolve();
    }

    // A canvas takes one drawing at a time, so a redraw waits for the last.
    renderThumbnail(n, width, canvas) {
      const before = this.#thumbs.get(canvas) || Promise.resolve();
      const drawing = before.catch(() => {}).then(async () => {
        const { page, viewport: base } = await this.#viewport(n, 1);
        const ratio = window.devicePixelRatio || 1;
        const viewport = page.getViewport({ scale: (width / base.width) * ratio, rotation: base.rotation });
        canvas.width = Math.max(1, Math.round(viewport.width));
        canvas.height = Math.max(1, Math.round(viewport.height));
        canvas.style.width = width + 'px';
        canvas.style.height = Math.round((width * base.height) / base.width) + 'px';
        const drawn = await this.#viewCanvas(n, base.rotation);
        if (drawn) scaleOnto(drawn, canvas);
        else await page.render({ canvasContext: canvas.getContext('2d'), viewport }).promise;
      });
      this.#thumbs.set(canvas, drawing);
      return drawing;
    }

    // The view's own drawing of page n when it has one as the page stands
    // (turned as asked, no colours of its own): a thumbnail made from it
    // does not draw the page a second time, which for a page with a large
    // picture keeps the worker from decoding it again ahead of everything
    // asked after it. A drawing under way is waited for.
    async #viewCanvas(n, rotation) {
      const states = this.#renderingStates;
      const view = states && this.viewer && this.viewer.getPageView(n - 1);
      if (!view) return null;
      while (view.renderingState === states.RUNNING && this.viewer) {
        await new Promise((resolve) => {
          const done = ({ pageNumber }) => { if (pageNumber === n) finish(); };
          const timer = setTimeout(() => finish(), 250);
          const finish = () => { clearTimeout(timer); if (this.eventBus) this.eventBus.off('pagerendered', done); resolve(); };
          this.eventBus.on('pagerendered', done);
        });
      }
      if (view.renderingState !== states.FINISHED || !view.viewport || view.viewport.rotation !== rotation) return null;
      const drawing = view.thumbnailCanvas;
      return drawing && drawing.width > 0 && drawing.height > 0 ? drawing : null;
    }

    // ---- visibility and teardown ------------------------------------------

    openExternal(address) {
      if (this.#openExternal) this.#openExternal(address);
    }

    show() {
      if (!this.view) return;
      this.view.hidden = false;
      if (this.viewer) this.viewer.update();
    }

    hide() { if (this.view) this.view.hidden = true; }

    #teardownView() {
      for (const off of this.#cleanups.splice(0)) off();
      this.#dropRing();
      if (this.view) this.view.remove();
    }

    #giveBackWorker() {
      if (this.#worker) this.#worker.giveBack();
      this.#worker = null;
    }

    async destroy() {
      this.hide();
      try {
        // Each page gives back its canvas's pixels now, not when the collector finds it.
        if (this.viewer) for (const view of this.viewer._pages || []) view.destroy();
        if (this.viewer) this.viewer.setDocument(null);
        if (this.linkService) this.linkService.setDocument(null);
        if (this.findController) this.findController.setDocument(null);
      } catch (e) { console.error(e); }
      try {
        if (this.#task) await this.#task.destroy();
        else if (this.pdf) await this.pdf.destroy();
      } catch (_) { /* already gone */ }
      this.#task = null;
      this.#giveBackWorker();
      this.#teardownView();
      if (!this.keepId) {
        try { await this.#invoke('close_pdf', { id: this.id }); } catch (_) { /* the id is dropped either way */ }
      }
    }
  }

  window.TomelPdfDocument = TomelPdfDocument;
})();
