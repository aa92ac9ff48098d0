// Books (EPUB, FictionBook and zipped FictionBook, Mobipocket and KF8, comic
// archives) and rendered Markdown, shown by foliate-js behind the one
// document interface every viewer offers (see pdf-document.js), so tabs,
// ribbon, navigation pane and status bar treat every document alike. What
// keeps a book's scripts from running is the section sanitiser and the
// section policy (book-safety.js, applied inside foliate-js by our patch),
// not this module.
//
// new TomelBookDocument({id, name, opened, invoke, host, openExternal,
//                        openLinked, reading, startAt})
//   opened: the OpenedFile; reading: saved book settings; startAt: a CFI or null
//   openExternal(address): web and mail addresses; openLinked(path): another
//   Markdown file the document links to
// Interface:
//   kind, id, name, opened, invoke; signed, certified, modified, keepId; view, scroller
//   reading {fontScale, lineHeight, margin, page, publisherStyles}
//   layout {spread, scroll, direction}; loc (foliate's last "relocate" detail)
//   book, foliate, renderer, fixed, rotation 0, labels null, codeStyles (Markdown)
//   annotations (set by the book annotation layer)
//   load(); on(type, fn): "page" n, "scale" {scale, preset}, "history", "selection" text
//   pageCount, page, goToPage(n), nextPage(), previousPage()
//   place(), goToPlace(cfi), location() -> {cfi, page}, restore(loc), recordJump()
//   back(), forward(), history {canGoBack(), canGoForward()}
//   positionText(), phonePositionText()
//   scale, zoomPreset (null), setZoom(value), setLayout({scroll}), setReading(values)
//   outline() -> [{title, dest, items}], goToDestination(href), destinationPage() -> null
//   search(query, {caseSensitive, wholeWords}, onResult({label, items: [{cfi, excerpt}]}),
//          onProgress(fraction)) -> number of matches; showMatch(cfi), clearHighlight()
//   selectedText(), pageText() -> "", permissions() -> promise of {copy, print, annotate}
//   renderThumbnail(), pageSize(), label() -> null; rotate(), setDim(), setTool(): nothing
//   metadata() -> {title, author, publisher, language, published, identifier,
//                  description, tags, frontMatter}
//   show(), hide(), destroy()
// TomelBookDocument.warm() starts loading the viewer before a book asks.
(() => {
  'use strict';

  const FILE_NAME = { epub: 'book.epub', fb2: 'book.fb2', fbz: 'book.fbz', mobi: 'book.mobi', cbz: 'book.cbz' };
  const MAX_BOOK = 536870912;
  const READ_CHUNK = 16777216;
  const MIB = 1048576;
  const MARGINS = { narrow: '4%', normal: '8%', wide: '14%' };
  const PAGES = {
    light: { background: '#ffffff', text: '#1d1d1f', link: '#1a5fb4' },
    sepia: { background: '#f4ecd8', text: '#3b2f1e', link: '#7a4a12' },
    dark: { background: '#1c1c1e', text: '#e3e3e6', link: '#8ab4f8' },
  };
  const WHAT = { epub: 'EPUB book', fb2: 'FictionBook', mobi: 'Kindle book', cbz: 'comic book', markdown: 'Markdown file' };
  const COMIC_INFO_MAX = MIB;
  // A classic script's import() resolves against its own address.
  const VIEW_URL = './vendor/foliate/view.js';
  const MARKDOWN_URL = './markdown-book.js';
  const ZIP_CAPS_URL = './zip-caps.js';

  const textOf = (e) => (typeof e === 'string' ? e : (e && e.message !== undefined ? e.message : String(e)));
  const clamp = (n, low, high) => Math.min(high, Math.max(low, n));
  const withoutExtension = (name) => {
    const text = String(name || '');
    const dot = text.lastIndexOf('.');
    return dot > 0 ? text.slice(0, dot) : text;
  };

  // foliate's error classes keep Error's own name, so the class is asked too.
  const isNamed = (e, name) => !!e && (e.name === name || (e.constructor && e.constructor.name === name));

  function describeLoadError(e, kind) {
    const what = WHAT[kind] || 'book';
    if (isNamed(e, 'UnsupportedTypeError')) return 'This ' + what + ' is in a form Tomel cannot read.';
    if (isNamed(e, 'NotFoundError')) return 'The file is empty.';
    const message = textOf(e);
    if (/encrypt|drm/i.test(message)) return 'This book is protected (DRM), and Tomel cannot read protected books.';
    return 'This ' + what + ' could not be opened: ' + message;
  }

  // The whole book, in requests read_range can answer, one after another:
  // foliate-js unzips in memory.
  async function readAll(invoke, id, size) {
    if (size > MAX_BOOK) {
      throw new Error('This book is larger than Tomel opens (' + Math.round(size / MIB) + ' MB).');
    }
    const pieces = [];
    for (let offset = 0; offset < size; offset += READ_CHUNK) {
      pieces.push(await invoke('read_range', { id, start: offset, length: Math.min(READ_CHUNK, size - offset) }));
    }
    return pieces;
  }

  // A language map gives its first value.
  function plainText(value) {
    if (value === null || value === undefined) return '';
    if (typeof value === 'string') return value;
    if (typeof value === 'object' && !Array.isArray(value)) {
      const first = Object.values(value)[0];
      return typeof first === 'string' ? first : '';
    }
    return String(value);
  }

  function names(value) {
    const one = (c) => (typeof c === 'string' ? c : (c && (plainText(c.name) || plainText(c.value))) || '');
    const list = Array.isArray(value) ? value : (value ? [value] : []);
    return list.map(one).filter((n) => n).join(', ');
  }

  function comicFields(xml, name) {
    const doc = new DOMParser().parseFromString(xml, 'application/xml');
    if (doc.getElementsByTagName('parsererror').length) throw new Error('ComicInfo.xml does not parse');
    const field = (tag) => {
      const el = doc.getElementsByTagName(tag)[0];
      return el ? el.textContent.trim() : '';
    };
    const out = {};
    const series = field('Series');
    const number = field('Number');
    out.title = field('Title') || (series ? series + (number ? ' ' + number : '') : withoutExtension(name));
    const copy = [['author', 'Writer'], ['publisher', 'Publisher'], ['language', 'LanguageISO'], ['description', 'Summary']];
    for (const [key, tag] of copy) {
      const value = field(tag);
      if (value) out[key] = value;
    }
    const year = field('Year');
    if (year) {
      out.published = [year, field('Month'), field('Day')].filter((p) => p)
        .map((p, i) => (i ? p.padStart(2, '0') : p)).join('-');
    }
    return out;
  }

  // The viewer is imported once; a start with a book on its command line asks early.
  let viewLoad = null;
  const loadView = () => {
    if (!viewLoad) viewLoad = import(VIEW_URL).catch((e) => { viewLoad = null; throw e; });
    return viewLoad;
  };

  class TomelBookDocument {
    static warm() { loadView().catch(() => {}); }

    #invoke; #host; #openExternal; #openLinked; #startAt;
    #listeners = new window.Tomel.Listeners();
    #status = null;
    #resize = null;
    #searchToken = 0;
    #file = null;
    #applied = {};
    // The Markdown book's mark on links to other Markdown files.
    #linked = null;
    // While the book opens, a read past the unpacking caps refuses it whole.
    #opening = false;
    #refusal = null;
    #notices = [];

    constructor({ id, name, opened, invoke, host, openExternal, openLinked, reading, startAt }) {
      this.opened = opened || null;
      this.kind = (this.opened && this.opened.kind) || 'epub';
      this.id = id;
      this.name = name;
      this.signed = false;
      this.certified = false;
      this.modified = false;
      this.keepId = false;
      this.view = null;
      this.scroller = null;
      this.reading = { fontScale: 100, lineHeight: 1.5, margin: 'normal', page: 'light', publisherStyles: true,
        ...(reading && typeof reading === 'object' ? reading : {}) };
      this.layout = { spread: 'none', scroll: 'paged', direction: 'ltr' };
      this.loc = null;
      this.book = null;
      this.foliate = null;
      this.renderer = null;
      this.fixed = false;
      this.rotation = 0;
      this.labels = null;
      this.codeStyles = null;
      this.annotations = null;
      this.zoomPreset = null;
      this.#invoke = invoke;
      this.#host = host;
      this.#openExternal = typeof openExternal === 'function' ? openExternal : () => {};
      this.#openLinked = typeof openLinked === 'function' ? openLinked : () => {};
      this.#startAt = startAt || null;
      const doc = this;
      this.history = Object.freeze({
        canGoBack: () => !!(doc.foliate && doc.foliate.history && doc.foliate.history.canGoBack),
        canGoForward: () => !!(doc.foliate && doc.foliate.history && doc.foliate.history.canGoForward),
      });
    }

    on(type, fn) { this.#listeners.on(type, fn); }

    // The command caller, for the annotation layer's side-car commands.
    get invoke() { return this.#invoke; }

    #emit(type, detail) { this.#listeners.emit(type, detail); }

    // ---- loading ---------------------------------------------------------

    async load() {
      this.#build();
      try {
        // The file is read while the viewer loads.
        const viewer = loadView();
        viewer.catch(() => {});
        const source = this.kind === 'markdown' ? await this.#markdownBook() : await this.#bookFile();
        await viewer;
        const foliate = document.createElement('foliate-view');
        foliate.className = 'book-frame';
        this.scroller.append(foliate);
        this.foliate = foliate;
        await foliate.open(source);
        this.book = foliate.book;
        this.#guardSections();
        if (this.kind === 'cbz') await this.#comicInfo();
        this.renderer = foliate.renderer;
        this.fixed = !!foliate.isFixedLayout;
        this.layout.direction = this.book && this.book.dir === 'rtl' ? 'rtl' : 'ltr';
        this.#wire(foliate);
        this.#applyLayout();
        this.#applyReading();
        this.#resize = new ResizeObserver(() => this.#applyLayout());
        this.#resize.observe(this.scroller);
        this.#opening = true;
        try {
          await foliate.init({ lastLocation: this.#startAt || undefined, showTextStart: !this.#startAt });
        } catch (e) {
          // A remembered place the book no longer has (it changed on disk) must not keep it shut.
          if (!this.#startAt || this.#refusal) throw e;
          this.#startAt = null;
          await foliate.init({ showTextStart: true });
        }
        this.#opening = false;
        if (this.#refusal) throw this.#refusal;
      } catch (e) {
        this.#opening = false;
        this.#teardownView();
        throw new Error(describeLoadError(e, this.kind));
      }
      this.#file = null;
      if (this.#status) this.#status.remove();
      this.#status = null;
    }

    #build() {
      const { view, scroller, status } = window.Tomel.documentFrame(document, this.name,
        { view: 'doc-view book-view', scroller: 'doc-scroller book-scroller', opening: true });
      view.dataset.document = this.id;
      view.dataset.kind = this.kind;
      this.#host.append(view);
      this.view = view;
      this.scroller = scroller;
      this.#status = status;
    }

    #teardownView() {
      if (this.#resize) this.#resize.disconnect();
      this.#resize = null;
      if (this.foliate) {
        try { this.foliate.close(); } catch (_) { /* half-opened */ }
      }
      if (this.book && typeof this.book.destroy === 'function') {
        try { this.book.destroy(); } catch (_) { /* nothing more to free */ }
      }
      if (this.view) this.view.remove();
      for (const url of this.#notices.splice(0)) URL.revokeObjectURL(url);
      this.view = null;
      this.scroller = null;
      this.foliate = null;
      this.renderer = null;
      this.book = null;
      this.#status = null;
      this.#file = null;
    }

    async #bookFile() {
      const size = Number(this.opened && this.opened.size) || 0;
      const pieces = await readAll(this.#invoke, this.id, size);
      let name = FILE_NAME[this.kind] || FILE_NAME.epub;
      // A FictionBook may come zipped; a Kindle book never does.
      let zipped = this.kind !== 'mobi';
      if (this.kind === 'fb2') {
        const head = pieces.length ? new Uint8Array(pieces[0]) : [];
        zipped = head[0] === 0x50 && head[1] === 0x4b;
        if (zipped) name = FILE_NAME.fbz;
      }
      this.#file = zipped ? (await import(ZIP_CAPS_URL)).archiveOf(pieces, name) : new File(pieces, name);
      return this.#file;
    }

    async #markdownBook() {
      const rendered = await this.#invoke('markdown_render', { id: this.id });
      const markdown = await import(MARKDOWN_URL);
      const book = await markdown.makeMarkdownBook({
        rendered,
        name: this.name,
        picture: (path) => this.#invoke('markdown_picture', { id: this.id, path }),
      });
      this.codeStyles = await markdown.codeStyles();
      this.#linked = markdown.LINKED;
      return book;
    }

    // A section that cannot be read (damaged, over the unpacking caps, of a
    // kind that is not shown) says so in the page instead of staying blank.
    #guardSections() {
      const sections = (this.book && Array.isArray(this.book.sections)) ? this.book.sections : [];
      for (const section of sections) {
        if (!section || typeof section.load !== 'function') continue;
        const load = section.load.bind(section);
        section.load = async () => {
          let failure = null;
          try {
            const url = await load();
            if (url) return url;
          } catch (e) {
            failure = e;
          }
          if (this.#opening && isNamed(failure, 'ZipTooLarge')) this.#refusal = failure;
          return this.#notice(failure);
        };
        if (typeof section.createDocument === 'function') {
          const create = section.createDocument.bind(section);
          section.createDocument = () => Promise.resolve().then(create)
            .catch(() => document.implementation.createHTMLDocument(''));
        }
      }
    }

    #notice(failure) {
      const doc = document.implementation.createHTMLDocument(this.name);
      const p = doc.createElement('p');
      p.className = 'tomel-unreadable';
      p.textContent = failure ? 'This part of the book cannot be shown: ' + textOf(failure).replace(/\.?$/, '.')
        : 'This part of the book is of a kind Tomel does not show.';
      p.setAttribute('style', 'margin: 3em 1em; text-align: center; font: 1rem sans-serif; color: #666;');
      doc.body.append(p);
      window.TomelBookSafety.safeDocument(doc);
      const url = URL.createObjectURL(new Blob(['<!DOCTYPE html>' + doc.documentElement.outerHTML], { type: 'text/html' }));
      this.#notices.push(url);
      return url;
    }

    // Best effort: whatever fails, the file's name stays the title.
    async #comicInfo() {
      const metadata = this.book.metadata || (this.book.metadata = {});
      metadata.title = withoutExtension(this.name);
      try {
        const { openZip } = await import(ZIP_CAPS_URL);
        const zip = await openZip(this.#file, { text: COMIC_INFO_MAX, entry: COMIC_INFO_MAX, total: COMIC_INFO_MAX });
        try {
          const entry = zip.entries.find((e) => !e.directory && /(^|\/)comicinfo\.xml$/i.test(e.filename)
            && e.uncompressedSize < COMIC_INFO_MAX);
          if (entry) Object.assign(metadata, comicFields(await zip.text(entry), this.name));
        } finally {
          await zip.close();
        }
      } catch (e) {
        console.warn('ComicInfo.xml was not read:', e);
      }
    }

    // ---- events ------------------------------------------------------------

    #wire(foliate) {
      foliate.addEventListener('relocate', (e) => {
        this.loc = e.detail;
        this.#emit('page', this.page);
        const settings = window.TomelSettings;
        if (settings && typeof settings.notePosition === 'function') settings.notePosition(this);
      });
      foliate.addEventListener('external-link', (e) => {
        e.preventDefault();
        const href = String(e.detail && e.detail.href !== undefined ? e.detail.href : '');
        if (this.#linked && href.startsWith(this.#linked)) {
          const written = href.slice(this.#linked.length);
          let path = written;
          try { path = decodeURIComponent(written); } catch (_) { /* kept as written */ }
          this.#openLinked(path);
          return;
        }
        this.#openExternal(href);
      });
      foliate.addEventListener('link', () => this.#emit('history'));
      if (foliate.history) foliate.history.addEventListener('index-change', () => this.#emit('history'));
      foliate.addEventListener('load', (e) => this.#sectionLoaded(e.detail && e.detail.doc));
    }

    #sectionLoaded(doc) {
      if (!doc) return;
      doc.addEventListener('selectionchange', () => this.#emit('selection', this.selectedText()));
      doc.addEventListener('keydown', (e) => this.#key(e));
      const commands = window.TomelCommands;
      if (commands && typeof commands.keysFrom === 'function') commands.keysFrom(doc);
      const zoom = window.TomelWheelZoom;
      if (zoom && typeof zoom.add === 'function') {
        zoom.add(doc, (e) => {
          const frame = doc.defaultView && doc.defaultView.frameElement;
          const box = frame ? frame.getBoundingClientRect() : { left: 0, top: 0 };
          return { clientX: e.clientX + box.left, clientY: e.clientY + box.top };
        });
      }
    }

    #key(e) {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || !this.foliate) return;
      const f = this.foliate;
      if (e.key === 'ArrowRight') f.goRight();
      else if (e.key === 'ArrowLeft') f.goLeft();
      else if (e.key === 'PageDown' || (e.key === ' ' && !e.shiftKey)) f.next();
      else if (e.key === 'PageUp' || (e.key === ' ' && e.shiftKey)) f.prev();
      else return;
      e.preventDefault();
    }

    // ---- positions ---------------------------------------------------------

    get pageCount() {
      if (this.fixed) return (this.book && this.book.sections && this.book.sections.length) || 1;
      return (this.loc && this.loc.location && this.loc.location.total) || 1;
    }

    get page() {
      if (!this.loc) return 1;
      const at = this.fixed ? this.loc.section && this.loc.section.current : this.loc.location && this.loc.location.current;
      return clamp((Number(at) || 0) + 1, 1, this.pageCount);
    }

    goToPage(n) {
      if (!this.foliate) return undefined;
      const count = this.pageCount;
      const target = clamp(Math.round(Number(n)) || 1, 1, count);
      if (this.fixed) return this.foliate.goTo(target - 1);
      return this.foliate.goToFraction(count > 1 ? (target - 1) / count : 0);
    }

    nextPage() { return this.foliate ? this.foliate.next() : undefined; }
    previousPage() { return this.foliate ? this.foliate.prev() : undefined; }

    place() { return (this.loc && this.loc.cfi) || null; }

    goToPlace(cfi) {
      if (cfi === null || cfi === undefined || !this.foliate) return undefined;
      return this.foliate.goTo(cfi);
    }

    location() { return { cfi: this.place(), page: this.page }; }

    restore(loc) {
      if (loc && loc.cfi) return this.goToPlace(loc.cfi);
      return undefined;
    }

    recordJump() {}

    back() {
      if (this.foliate) this.foliate.history.back();
      this.#emit('history');
    }

    forward() {
      if (this.foliate) this.foliate.history.forward();
      this.#emit('history');
    }

    #percent() { return Math.round(((this.loc && Number(this.loc.fraction)) || 0) * 100); }

    positionText() {
      if (this.fixed) return 'Page ' + this.page + ' of ' + this.pageCount;
      return 'Location ' + this.page + ' of ' + this.pageCount + ' · ' + this.#percent() + '%';
    }

    phonePositionText() {
      if (this.fixed) return this.page + ' of ' + this.pageCount;
      const parts = [];
      const label = this.loc && this.loc.tocItem && this.loc.tocItem.label;
      if (typeof label === 'string' && label.trim()) parts.push(label.trim());
      const r = this.renderer;
      const pages = r ? Number(r.pages) : 0;
      if (this.layout.scroll !== 'continuous' && pages > 2) {
        parts.push(clamp(Number(r.page) || 0, 1, pages - 2) + '/' + (pages - 2));
      }
      parts.push(this.#percent() + '%');
      return parts.join(' · ');
    }

    // ---- text size, layout and colours ---------------------------------------

    get scale() { return (Number(this.reading.fontScale) || 100) / 100; }

    setZoom(value) {
      const v = typeof value === 'number' && !Number.isNaN(value) ? value : 1;
      const fontScale = Math.round(clamp(v, 0.5, 3) * 100);
      this.setReading({ fontScale });
      const settings = window.TomelSettings;
      if (settings && typeof settings.setBook === 'function') settings.setBook({ fontScale });
    }

    setLayout({ scroll } = {}) {
      if (scroll === 'continuous' || scroll === 'paged') this.layout.scroll = scroll;
      this.#applyLayout();
    }

    setReading(values) {
      const before = this.reading.fontScale;
      this.reading = { ...this.reading, ...(values && typeof values === 'object' ? values : {}) };
      this.#applyReading();
      this.#applyLayout();
      if (this.reading.fontScale !== before) this.#emit('scale', { scale: this.scale, preset: null });
    }

    // Only changed attributes are set: each one makes the paginator lay out again.
    #set(name, value) {
      if (this.#applied[name] === value) return;
      this.#applied[name] = value;
      this.renderer.setAttribute(name, value);
    }

    #applyLayout() {
      if (this.fixed || !this.renderer || !this.scroller) return;
      const continuous = this.layout.scroll === 'continuous';
      const width = this.scroller.clientWidth;
      const height = this.scroller.clientHeight;
      const two = !continuous && width >= 1000 && width > height;
      this.#set('flow', continuous ? 'scrolled' : 'paginated');
      this.#set('max-column-count', two ? '2' : '1');
      this.#set('max-inline-size', two ? '1400px' : '760px');
      this.#set('gap', MARGINS[this.reading.margin] || MARGINS.normal);
    }

    #applyReading() {
      const r = this.renderer;
      if (this.kind === 'cbz' || !r || typeof r.setStyles !== 'function') return;
      const dark = this.reading.page === 'dark';
      const colours = PAGES[this.reading.page] || PAGES.light;
      // The publisher's own styles give way only when the reader asks.
      const strong = this.reading.publisherStyles === false ? ' !important' : '';
      const fontScale = Number(this.reading.fontScale) || 100;
      const lineHeight = Number(this.reading.lineHeight) || 1.5;
      const lines = [
        'html { color-scheme: ' + (dark ? 'dark' : 'light') + '; }',
        'html, body { background: ' + colours.background + strong + '; color: ' + colours.text + strong + '; }',
        'html { font-size: ' + fontScale + '%' + strong + '; }',
        'p, li, blockquote, dd, div { line-height: ' + lineHeight + strong + '; }',
        'a:link { color: ' + colours.link + strong + '; }',
      ];
      if (dark) lines.push('img, svg { background: #fff; }');
      if (this.kind === 'markdown' && this.codeStyles) lines.push(dark ? this.codeStyles.dark : this.codeStyles.light);
      r.setStyles(lines.join('\n'));
      if (this.view) this.view.style.background = colours.background;
    }

    // ---- contents, search, text --------------------------------------------------

    outline() {
      const map = (entries) => (Array.isArray(entries) ? entries : []).map((entry) => ({
        title: String((entry && entry.label) || '').trim(),
        dest: entry ? entry.href : null,
        items: map(entry && entry.subitems),
      }));
      return map(this.book && this.book.toc);
    }

    goToDestination(href) { return this.foliate && href !== null && href !== undefined ? this.foliate.goTo(href) : undefined; }

    destinationPage() { return null; }

    async search(query, options, onResult, onProgress) {
      const token = ++this.#searchToken;
      if (!this.foliate) return 0;
      const o = options || {};
      let count = 0;
      const results = this.foliate.search({ query, matchCase: !!o.caseSensitive, matchWholeWords: !!o.wholeWords });
      for await (const result of results) {
        if (token !== this.#searchToken || result === 'done') break;
        if (result && typeof result.progress === 'number') {
          if (typeof onProgress === 'function') onProgress(result.progress);
        } else if (result && Array.isArray(result.subitems)) {
          count += result.subitems.length;
          if (typeof onResult === 'function') {
            onResult({ label: result.label || '', items: result.subitems.map(({ cfi, excerpt }) => ({ cfi, excerpt })) });
          }
        }
      }
      return count;
    }

    showMatch(cfi) { return this.goToPlace(cfi); }

    clearHighlight() {
      this.#searchToken++;
      if (this.foliate) this.foliate.clearSearch();
    }

    selectedText() {
      const shown = this.renderer && typeof this.renderer.getContents === 'function' ? this.renderer.getContents() : [];
      for (const { doc } of shown) {
        const selection = doc && doc.getSelection ? doc.getSelection() : null;
        if (selection && selection.rangeCount && !selection.isCollapsed) return selection.toString();
      }
      return '';
    }

    pageText() { return ''; }

    permissions() { return Promise.resolve({ copy: true, print: false, annotate: true }); }

    renderThumbnail() { return null; }
    pageSize() { return null; }
    label() { return null; }
    rotate() {}
    setDim() {}
    setTool() {}

    metadata() {
      const m = (this.book && this.book.metadata) || {};
      const language = Array.isArray(m.language) ? m.language.map(plainText).join(', ') : plainText(m.language);
      return {
        title: plainText(m.title),
        author: names(m.author),
        publisher: names(m.publisher),
        language,
        published: plainText(m.published),
        identifier: plainText(m.identifier),
        description: plainText(m.description),
        tags: Array.isArray(m.subject) ? names(m.subject) : '',
        frontMatter: (this.kind === 'markdown' && this.book && this.book.frontMatter) || '',
      };
    }

    // ---- visibility and teardown -----------------------------------------------------

    show() { if (this.view) this.view.hidden = false; }
    hide() { if (this.view) this.view.hidden = true; }

    async destroy() {
      this.#searchToken++;
      // The last change to the book's annotations is kept before the id goes.
      if (this.annotations && this.annotations.writing) {
        try { await this.annotations.writing; } catch (_) { /* the layer's to show */ }
      }
      this.#teardownView();
      if (!this.keepId) {
        try { await this.#invoke('close_pdf', { id: this.id }); } catch (_) { /* released either way */ }
      }
    }
  }

  window.TomelBookDocument = TomelBookDocument;
  // A book on the command line: the viewer loads while the rest of the page's scripts run.
  if (window.Tomel.launchHint && window.Tomel.viewersFor(window.Tomel.launchHint).book) TomelBookDocument.warm();
})();
