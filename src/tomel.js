// The application's namespace and every rule that needs no window: zoom
// steps, page and print-range parsing, paper sizes, file-size and date texts,
// the Previous/Next location history, the recent list's order, find and its
// snippets. Plain functions of their arguments, so they run outside a browser.
//
// Interface (global Tomel; also module.exports where there is one):
//   engine()                       the one promise of the PDF engine; the first call
//                                  in a page loads engine.js (rejects if it cannot load)
//   engineLoaded(engine)           resolves that promise (called once, by engine.js)
//   viewersFor(extensions)         {pdf, book}: the viewers files with those lower-case
//                                  extensions will likely want (the content decides natively)
//   launchHint                     the extensions of the documents the process was started
//                                  with, from the page's address (read once, then taken off
//                                  it), or null when it names none
//   takeEarlyWorker()              the PDF worker started while the page loaded, once, or null
//   ZOOM_MIN, ZOOM_MAX             0.1 and 8
//   clampZoom(scale)               scale held to ZOOM_MIN..ZOOM_MAX
//   zoomStep(scale, direction)     the next step up (direction 1) or down
//   pagePosition(page, count, label)          "12 of 140 · label xii"
//   parsePageInput(text, count, labels)       {page} or {error}
//   parsePageRange(text, count)               {pages} or {error}
//   PAPER, printPaper(choice, orientation, page)  {name, width, height, landscape}
//   fileSize(bytes)                "820 KB"
//   pdfDate(text)                  a Date (UTC fields, offset applied) or null
//   LocationHistory(limit)         jumped(from), goBack(here), goForward(here), canBack, canForward
//   Listeners()                    on(type, fn), emit(type, ...args): the viewers' events
//   documentFrame(page, name, {view, scroller, opening})  {view, scroller, status}: a
//                                  viewer's elements, made in `page` (a document), the
//                                  status line ("Opening name…") only when `opening`
//   recentShown(rows, pins, query) pinned first, newest first, with `pinned`
//   whenOpened(iso, now)           "Today 11:04", "Yesterday", "27 Oct 2026" or ""
//   showsTabStrip(openCount)       two or more documents
//   findInText(text, query, {wholeWords, caseSensitive})  [{start, end}]
//   snippet(text, start, end, room)            {before, match, after}
//   plural(n, one, many)           "1 match", "12 matches"
(() => {
  'use strict';

  const ZOOM_MIN = 0.1;
  const ZOOM_MAX = 8;
  const ZOOM_STEPS = [0.1, 0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4, 5, 6.4, 8];
  const TOLERANCE = 0.000001;

  const PAPER = Object.freeze({
    a4: Object.freeze({ name: 'A4', width: 595.28, height: 841.89 }),
    letter: Object.freeze({ name: 'Letter', width: 612, height: 792 }),
    legal: Object.freeze({ name: 'Legal', width: 612, height: 1008 }),
    a3: Object.freeze({ name: 'A3', width: 841.89, height: 1190.55 }),
  });

  let resolveEngine;
  let rejectEngine;
  const enginePromise = new Promise((resolve, reject) => { resolveEngine = resolve; rejectEngine = reject; });

  // pdf.js's viewer styles are most of the page's CSS and only PDF pages use
  // them: the page loads them matching no medium, so a window without a PDF
  // never matches their rules, and they apply once the engine is asked for.
  function applyViewerStyles() {
    const link = typeof document.getElementById === 'function' ? document.getElementById('pdf-viewer-styles') : null;
    if (link) link.media = 'all';
  }

  // pdf.js is most of the page's script and the start view needs none of it,
  // so it loads when something first asks for the engine, and its styles
  // apply then. A classic script's import() resolves against its own address.
  let engineAsked = false;
  function engine() {
    if (!engineAsked && typeof document !== 'undefined') {
      engineAsked = true;
      applyViewerStyles();
      import('./engine.js').catch((error) => {
        rejectEngine(new Error('The PDF engine could not be loaded: ' + (error && error.message ? error.message : error)));
      });
    }
    return enginePromise;
  }

  const BOOK_EXTENSIONS = new Set(['epub', 'fb2', 'fbz', 'mobi', 'azw', 'azw3', 'cbz', 'md', 'markdown']);
  function viewersFor(extensions) {
    const list = Array.isArray(extensions) ? extensions.map((e) => String(e).toLowerCase()) : [];
    return { pdf: list.includes('pdf'), book: list.some((e) => BOOK_EXTENSIONS.has(e)) };
  }

  // The native side names the launched documents' extensions in the address
  // (index.html#launch=pdf,epub). Taken off at once: a reload is a start
  // with no documents of its own.
  function readLaunchHint() {
    if (typeof location === 'undefined' || !/^#launch=/.test(location.hash)) return null;
    const hint = location.hash.slice('#launch='.length).split(',').filter((e) => /^[a-z0-9]{1,8}$/.test(e));
    try { history.replaceState(history.state, '', location.pathname + location.search); } catch (_) { /* kept: only a hint */ }
    return Object.freeze(hint);
  }
  const launchHint = readLaunchHint();

  // Parsing pdf.js's worker script takes most of a second: with a PDF on the
  // command line it starts now, on its own thread, while the page's scripts
  // run, and the engine adopts it (engine.js).
  let earlyWorker = null;
  if (launchHint && viewersFor(launchHint).pdf && typeof Worker === 'function') {
    try {
      const started = new Worker('vendor/pdfjs/pdf.worker.mjs', { type: 'module', name: 'tomel-pdf' });
      // One that fails to load is left to the engine's own road, which can fall back.
      started.addEventListener('error', () => {
        if (earlyWorker !== started) return;
        earlyWorker = null;
        started.terminate();
      }, { once: true });
      earlyWorker = started;
    } catch (_) {
      earlyWorker = null;
    }
    // A failure is told to the document that asks for the engine.
    engine().catch(() => {});
  }
  // The modules a launched document's viewer imports are fetched now, beside
  // the page's own scripts, instead of one after another once the page is
  // idle, each waiting for the one before to arrive and run.
  const PRELOADS = {
    pdf: ['engine.js', 'vendor/pdfjs/pdf.mjs', 'vendor/pdfjs/pdf_viewer.mjs'],
    book: ['vendor/foliate/view.js', 'vendor/foliate/epubcfi.js', 'vendor/foliate/progress.js',
      'vendor/foliate/overlayer.js', 'vendor/foliate/text-walker.js', 'vendor/foliate/paginator.js'],
    epub: ['vendor/foliate/epub.js', 'zip-caps.js', 'vendor/foliate/vendor/zip.js'],
  };
  function preloadsFor(extensions) {
    const wants = viewersFor(extensions);
    const list = [...(wants.pdf ? PRELOADS.pdf : []), ...(wants.book ? PRELOADS.book : [])];
    if (extensions.includes('epub')) list.push(...PRELOADS.epub);
    return list;
  }
  if (launchHint && typeof document !== 'undefined' && document.head) {
    for (const href of preloadsFor(launchHint)) {
      const link = document.createElement('link');
      link.rel = 'modulepreload';
      link.href = href;
      document.head.append(link);
    }
  }

  function takeEarlyWorker() {
    const worker = earlyWorker;
    earlyWorker = null;
    return worker;
  }

  function clampZoom(scale) {
    return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, scale));
  }

  function zoomStep(scale, direction) {
    if (direction === 1) {
      for (const step of ZOOM_STEPS) if (step > scale + TOLERANCE) return step;
      return ZOOM_MAX;
    }
    for (let i = ZOOM_STEPS.length - 1; i >= 0; i--) if (ZOOM_STEPS[i] < scale - TOLERANCE) return ZOOM_STEPS[i];
    return ZOOM_MIN;
  }

  function pagePosition(page, count, label) {
    let text = page + ' of ' + count;
    if (label !== null && label !== undefined && label !== '' && String(label) !== String(page)) {
      text += ' · label ' + label;
    }
    return text;
  }

  const DIGITS = /^[0-9]+$/;

  function parsePageInput(text, count, labels) {
    const typed = String(text === null || text === undefined ? '' : text).trim();
    if (!typed) return { error: 'Type a page number.' };
    if (DIGITS.test(typed)) {
      const n = Number(typed);
      if (n >= 1 && n <= count) return { page: n };
    }
    if (Array.isArray(labels)) {
      const at = labels.indexOf(typed);
      if (at >= 0) return { page: at + 1 };
    }
    return { error: 'There is no page ' + typed + '. Pages run from 1 to ' + count + '.' };
  }

  const RANGE_EMPTY = 'Type the pages to print, for example 1-3, 5.';
  const RANGE = /^([0-9]*)\s*[-\u2013]\s*([0-9]*)$/;

  function parsePageRange(text, count) {
    const typed = String(text === null || text === undefined ? '' : text).trim();
    if (!typed) return { error: RANGE_EMPTY };
    const pages = [];
    const seen = new Set();
    for (const raw of typed.split(/[,;]/)) {
      const part = raw.trim();
      if (!part) continue;
      let first;
      let last;
      if (DIGITS.test(part)) {
        first = last = Number(part);
      } else {
        const m = RANGE.exec(part);
        if (!m || (!m[1] && !m[2])) {
          return { error: '\u201c' + part + '\u201d is not a page or a range. Use numbers like 1-3, 5.' };
        }
        first = m[1] ? Number(m[1]) : 1;
        last = m[2] ? Number(m[2]) : count;
      }
      const outside = first < 1 || first > count ? first : last > count ? last : null;
      if (outside !== null) {
        return { error: 'There is no page ' + outside + ' in \u201c' + part + '\u201d. Pages run from 1 to ' + count + '.' };
      }
      if (first > last) {
        return { error: 'The range \u201c' + part + '\u201d runs backwards. Write the lower page first, like ' + last + '-' + first + '.' };
      }
      for (let p = first; p <= last; p++) {
        if (!seen.has(p)) { seen.add(p); pages.push(p); }
      }
    }
    if (!pages.length) return { error: RANGE_EMPTY };
    return { pages };
  }

  function printPaper(choice, orientation, page) {
    const own = Object.prototype.hasOwnProperty.call(PAPER, choice);
    const base = own ? PAPER[choice] : { name: 'Page size', width: page.width, height: page.height };
    const landscape = orientation === 'landscape'
      || (orientation !== 'portrait' && page.width > page.height);
    const short = Math.min(base.width, base.height);
    const long = Math.max(base.width, base.height);
    return landscape
      ? { name: base.name, width: long, height: short, landscape: true }
      : { name: base.name, width: short, height: long, landscape: false };
  }

  function fileSize(bytes) {
    if (bytes < 1024) return bytes + (bytes === 1 ? ' byte' : ' bytes');
    if (bytes < 1024 * 1024) return Math.round(bytes / 1024) + ' KB';
    const mb = bytes / 1048576;
    return (mb < 10 ? mb.toFixed(1) : String(Math.round(mb))) + ' MB';
  }

  const PDF_DATE = /^(?:D:)?(\d{4})(\d{2})?(\d{2})?(\d{2})?(\d{2})?(\d{2})?([Zz+-])?(\d{2})?'?(\d{2})?/;

  function pdfDate(text) {
    const m = PDF_DATE.exec(String(text === null || text === undefined ? '' : text).trim());
    if (!m) return null;
    const num = (s, fallback) => (s === undefined ? fallback : Number(s));
    const [year, month, day, hour, minute, second] =
      [num(m[1], 0), num(m[2], 1), num(m[3], 1), num(m[4], 0), num(m[5], 0), num(m[6], 0)];
    const at = new Date(Date.UTC(year, month - 1, day, hour, minute, second));
    if (year < 100) at.setUTCFullYear(year);
    // Fields that rolled over (month 13, 30 February) are not a date.
    if (Number.isNaN(at.getTime()) || at.getUTCFullYear() !== year || at.getUTCMonth() !== month - 1
      || at.getUTCDate() !== day || at.getUTCHours() !== hour || at.getUTCMinutes() !== minute
      || at.getUTCSeconds() !== second) return null;
    const offset = num(m[8], 0) * 60 + num(m[9], 0);
    if (m[7] === '+') at.setTime(at.getTime() - offset * 60000);
    else if (m[7] === '-') at.setTime(at.getTime() + offset * 60000);
    return at;
  }

  // A listener that throws is reported and keeps no other from hearing the event.
  class Listeners {
    #byType = new Map();

    on(type, fn) {
      if (!this.#byType.has(type)) this.#byType.set(type, []);
      this.#byType.get(type).push(fn);
    }

    emit(type, ...args) {
      for (const fn of this.#byType.get(type) || []) {
        try { fn(...args); } catch (e) { console.error(e); }
      }
    }
  }

  // What every viewer shows a document in: a view, a scroller named for the
  // document that takes the keys, and while it opens a line that says so.
  function documentFrame(page, name, { view: viewClass = 'doc-view', scroller: scrollerClass = 'doc-scroller', opening = false } = {}) {
    const view = page.createElement('div');
    view.className = viewClass;
    const scroller = page.createElement('div');
    scroller.className = scrollerClass;
    scroller.tabIndex = 0;
    scroller.setAttribute('aria-label', name);
    view.append(scroller);
    let status = null;
    if (opening) {
      status = page.createElement('p');
      status.className = 'doc-loading';
      status.setAttribute('role', 'status');
      status.textContent = 'Opening ' + name + '\u2026';
      view.append(status);
    }
    return { view, scroller, status };
  }

  class LocationHistory {
    constructor(limit) {
      this.limit = limit || 50;
      this.back = [];
      this.forward = [];
    }

    jumped(from) {
      if (!from) return;
      const newest = this.back[this.back.length - 1];
      if (newest && newest.page === from.page && Math.abs((newest.top || 0) - (from.top || 0)) < 1) return;
      this.back.push(from);
      if (this.back.length > this.limit) this.back.shift();
      this.forward = [];
    }

    goBack(here) {
      if (!this.back.length) return null;
      this.forward.push(here);
      return this.back.pop();
    }

    goForward(here) {
      if (!this.forward.length) return null;
      this.back.push(here);
      return this.forward.pop();
    }

    get canBack() { return this.back.length > 0; }

    get canForward() { return this.forward.length > 0; }
  }

  function recentShown(rows, pins, query) {
    const q = String(query || '').trim().toLowerCase();
    const pinned = new Set(pins || []);
    const kept = (rows || []).filter((row) => String(row.name || '').toLowerCase().includes(q));
    // Array.prototype.sort is stable, so equal times keep their input order.
    const newestFirst = (a, b) => (a.opened < b.opened ? 1 : a.opened > b.opened ? -1 : 0);
    const shown = (row) => Object.assign({}, row, { pinned: pinned.has(row.key) });
    const top = kept.filter((row) => pinned.has(row.key)).sort(newestFirst);
    const rest = kept.filter((row) => !pinned.has(row.key)).sort(newestFirst);
    return top.concat(rest).map(shown);
  }

  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

  function whenOpened(iso, now) {
    if (typeof iso !== 'string' && typeof iso !== 'number') return '';
    if (iso === '') return '';
    const at = new Date(iso);
    if (Number.isNaN(at.getTime())) return '';
    const today = now === undefined || now === null ? new Date() : new Date(now);
    const midnight = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
    const days = Math.round((midnight(today) - midnight(at)) / 86400000);
    const two = (n) => String(n).padStart(2, '0');
    if (days === 0) return 'Today ' + two(at.getHours()) + ':' + two(at.getMinutes());
    if (days === 1) return 'Yesterday';
    return at.getDate() + ' ' + MONTHS[at.getMonth()] + ' ' + String(at.getFullYear()).padStart(4, '0');
  }

  function showsTabStrip(openCount) {
    return openCount >= 2;
  }

  const SPECIAL = /[.*+?^${}()|[\]\\]/g;

  function findInText(text, query, options) {
    const q = String(query || '').trim().replace(/\s+/g, ' ');
    if (!q) return [];
    const opts = options || {};
    let source = q.replace(SPECIAL, '\\$&').replace(/ /g, '\\s+');
    if (opts.wholeWords) source = '(?<![\\p{L}\\p{N}_])' + source + '(?![\\p{L}\\p{N}_])';
    const pattern = new RegExp(source, opts.caseSensitive ? 'gu' : 'giu');
    const out = [];
    for (const m of String(text || '').matchAll(pattern)) out.push({ start: m.index, end: m.index + m[0].length });
    return out;
  }

  function snippet(text, start, end, room) {
    const s = String(text || '');
    const r = room === undefined ? 40 : room;
    const blank = (ch) => /\s/.test(ch);
    let a = Math.max(0, start - r);
    let b = Math.min(s.length, end + r);
    while (a > 0 && !blank(s[a - 1]) && start - a < r + 12) a--;
    while (b < s.length && !blank(s[b]) && b - end < r + 12) b++;
    const collapse = (t) => t.replace(/\s+/g, ' ');
    return {
      before: (a > 0 ? '\u2026' : '') + collapse(s.slice(a, start)).replace(/^ /, ''),
      match: collapse(s.slice(start, end)),
      after: collapse(s.slice(end, b)).replace(/ $/, '') + (b < s.length ? '\u2026' : ''),
    };
  }

  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  const Tomel = Object.freeze({
    engine,
    engineLoaded: (engine) => { resolveEngine(engine); },
    viewersFor,
    launchHint,
    takeEarlyWorker,
    ZOOM_MIN,
    ZOOM_MAX,
    clampZoom,
    zoomStep,
    pagePosition,
    parsePageInput,
    parsePageRange,
    PAPER,
    printPaper,
    fileSize,
    pdfDate,
    LocationHistory,
    Listeners,
    documentFrame,
    recentShown,
    whenOpened,
    showsTabStrip,
    findInText,
    snippet,
    plural,
  });

  if (typeof window !== 'undefined') window.Tomel = Tomel;
  if (typeof module !== 'undefined' && module.exports) module.exports = Tomel;
})();
