// The File page's Print page: which pages, with or without comments and
// markup, on what paper, a live preview, and the print itself. Each page is
// drawn as a picture with pdf.js's print intent (so filled fields and unsaved
// annotations print as they would save), the pictures go into a hidden print
// area, and the shell's print window prints that area. The engine ignores
// window.print() under automation and takes the paper from the print
// operation, not from @page, so the shell is asked with the paper itself
// (webview.print) and answers once the printed pages are drawn; the area is
// cleared then rather than on afterprint, which never comes when the print
// window is cancelled. Nothing here changes the document.
//
// Interface (global TomelPrint):
//   init({docs}), show(), options() -> {pages, markup, paper, orientation, fit} | {error}
//   preview(), print(), clear(), status(text)
//   render(doc, page, scale, markup) -> canvas of the page as it would print
//   state: docs, dpi, previewLimit, job, busy, cancelled, allowed, printed
(() => {
  'use strict';

  const R = window.Tomel;
  const $ = (id) => document.getElementById(id);
  const has = (obj, name) => !!obj && typeof obj[name] === 'function';
  const textOf = (e) => (typeof e === 'string' ? e : (e && e.message !== undefined ? e.message : String(e)));
  const EDITOR_PREFIX = 'pdfjs_internal_editor_';
  const KEPT_WITHOUT_MARKUP = new Set(['Widget', 'Link']);
  const INSET = 18;
  const PREVIEW_SIDE = 170;
  const TYPING_MS = 300;
  // The engine lays a print out at least 1.25 times the paper's width in
  // points as CSS pixels, then cuts pages floor(document width × paper
  // height / paper width) pixels tall. Sheets a whole number of pixels wide
  // (4/3 per point is wider than that least) set the document's width, and
  // one pixel less than the page height keeps each sheet on its own page.
  const PRINT_PX_PER_POINT = 4 / 3;
  // The print window takes paper from an inch to two metres a side.
  const PAPER_LEAST = 72;
  const PAPER_MOST = 5670;
  // At most this many pixels a printed page, whatever its size.
  const PRINT_PIXELS = 36e6;

  const state = {
    docs: null,
    dpi: 150,
    previewLimit: 8,
    job: 0,
    busy: false,
    cancelled: false,
    allowed: true,
    printed: 0,
  };

  const active = () => (state.docs && state.docs.active) || null;
  const isPdf = (doc) => !!doc && doc.kind === 'pdf' && !!doc.pdf;

  function status(text) {
    const line = $('print-status');
    if (line) line.textContent = text === undefined || text === null ? '' : String(text);
  }

  function chosen(name) {
    const picked = document.querySelector('input[name="' + name + '"]:checked');
    return picked ? picked.value : 'all';
  }

  function options() {
    const doc = active();
    const count = doc ? doc.pageCount || 0 : 0;
    const which = chosen('print-pages');
    let pages;
    if (which === 'current') pages = [Math.min(Math.max(1, (doc && doc.page) || 1), Math.max(1, count))];
    else if (which === 'range') {
      const read = R.parsePageRange($('print-range') ? $('print-range').value : '', count);
      if (read.error) return { error: read.error };
      pages = read.pages;
    } else pages = Array.from({ length: count }, (_, i) => i + 1);
    const value = (id, fallback) => ($(id) ? $(id).value : fallback);
    return {
      pages,
      markup: !!($('print-markup') && $('print-markup').checked),
      paper: value('print-paper', 'page'),
      orientation: value('print-orientation', 'auto'),
      fit: value('print-fit', 'fit') === 'fit',
    };
  }

  // ---- what the printer is given -----------------------------------------------

  // A PDF page may be smaller or larger than any paper the print window
  // takes: it prints whole, scaled onto the nearest paper of its shape. A
  // shape no such paper has (a strip more than 78 times as long as wide) is
  // fitted onto the nearest paper there is.
  function printable(paper) {
    const long = Math.max(paper.width, paper.height);
    const short = Math.min(paper.width, paper.height);
    let scale = 1;
    if (long > PAPER_MOST) scale = PAPER_MOST / long;
    else if (short < PAPER_LEAST) scale = Math.min(PAPER_LEAST / short, PAPER_MOST / long);
    const side = (v) => Math.min(PAPER_MOST, Math.max(PAPER_LEAST, v * scale));
    const width = side(paper.width);
    const height = side(paper.height);
    const kept = Math.abs(width - paper.width * scale) < 0.01 && Math.abs(height - paper.height * scale) < 0.01;
    return { ...paper, width, height, scale, kept };
  }

  const percent = (scale) => Number((scale * 100).toPrecision(scale < 0.1 ? 1 : 2)) + '%';
  const scaledNote = (paper) => (paper.scale === 1 ? '' : ' at ' + percent(paper.scale) + ' of the page size');

  // Taken once per preview or print, so later edits leave pages already drawn alone.
  async function takeStorage(doc, markup, pages) {
    if (!isPdf(doc)) return null;
    const storage = doc.pdf.annotationStorage;
    if (markup) {
      if (has(doc.annotations, 'toStorage')) doc.annotations.toStorage();
      return storage.print;
    }
    const print = storage.print;
    const before = print.serializable;
    const map = new Map();
    for (const [key, value] of before.map || []) if (!String(key).startsWith(EDITOR_PREFIX)) map.set(key, value);
    // Only the pages drawn are asked: the others' entries would never be read.
    for (const n of new Set(pages)) {
      const page = await doc.pdf.getPage(n);
      for (const a of await page.getAnnotations({ intent: 'print' })) {
        if (!a || !a.id || KEPT_WITHOUT_MARKUP.has(a.subtype)) continue;
        map.set(a.id, { ...(map.get(a.id) || {}), noPrint: true });
      }
    }
    // The renderer keys its drawn pages by this hash: pages drawn with markup are not reused.
    const copy = { map, hash: (before.hash || '') + '|tomel-no-markup', transfer: [] };
    Object.defineProperty(print, 'serializable', { configurable: true, get: () => copy });
    return print;
  }

  async function pageSize(doc, n) {
    const size = has(doc, 'pageSize') ? await doc.pageSize(n) : null;
    if (!size || !(size.width > 0) || !(size.height > 0)) throw new Error('page ' + n + ' has no size');
    return size;
  }

  // The page drawn at `scale` (device pixels per point), and its size in points.
  async function draw(doc, n, scale, storage) {
    if (isPdf(doc)) {
      const { pdfjsLib } = await R.engine();
      const page = await doc.pdf.getPage(n);
      const rotation = (page.rotate + (Number(doc.rotation) || 0)) % 360;
      const base = page.getViewport({ scale: 1, rotation });
      const viewport = page.getViewport({ scale, rotation });
      const canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.ceil(viewport.width));
      canvas.height = Math.max(1, Math.ceil(viewport.height));
      const context = canvas.getContext('2d');
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, canvas.width, canvas.height);
      await page.render({
        canvasContext: context,
        viewport,
        intent: 'print',
        annotationMode: pdfjsLib.AnnotationMode.ENABLE_STORAGE,
        printAnnotationStorage: storage,
      }).promise;
      return { canvas, width: base.width, height: base.height };
    }
    if (has(doc, 'renderPage')) {
      const drawn = await doc.renderPage(n, scale);
      if (!drawn || !drawn.canvas) throw new Error('page ' + n + ' could not be drawn');
      return drawn;
    }
    throw new Error('this document cannot be drawn for printing');
  }

  async function render(doc, n, scale, markup) {
    const storage = await takeStorage(doc, markup, [n]);
    return (await draw(doc, n, scale, storage)).canvas;
  }

  // A box of the paper at `scale` units per point with the picture centred on it; what does not fit is cut.
  function sheet(paper, drawn, picture, scale, fit, unit, height) {
    const box = document.createElement('div');
    box.className = 'print-sheet';
    box.style.width = paper.width * scale + unit;
    box.style.height = (height === undefined ? paper.height * scale : height) + unit;
    let factor = scale * (paper.scale || 1);
    if (fit || paper.kept === false) {
      const inset = INSET * scale;
      factor = Math.min((paper.width * scale - 2 * inset) / drawn.width, (paper.height * scale - 2 * inset) / drawn.height);
    }
    picture.style.width = drawn.width * factor + unit;
    picture.style.height = drawn.height * factor + unit;
    picture.style.flex = 'none';
    box.append(picture);
    return box;
  }

  // ---- preview ---------------------------------------------------------------------

  function showRangeError(error) {
    const line = $('print-range-error');
    const input = $('print-range');
    if (line) {
      line.textContent = error || '';
      line.hidden = !error;
    }
    if (input) {
      if (error) input.setAttribute('aria-invalid', 'true');
      else input.removeAttribute('aria-invalid');
    }
  }

  function canPrint(error) {
    const go = $('print-go');
    if (go) go.disabled = !!error || !state.allowed || state.busy;
  }

  async function preview() {
    const job = ++state.job;
    const doc = active();
    if (!doc) return;
    const o = options();
    showRangeError(o.error);
    canPrint(o.error);
    if (o.error) return;
    const target = $('print-preview');
    const summary = $('print-summary');
    const shown = o.pages.slice(0, state.previewLimit);
    const current = () => job === state.job && active() === doc;
    try {
      const storage = await takeStorage(doc, o.markup, shown);
      const first = printable(R.printPaper(o.paper, o.orientation, await pageSize(doc, o.pages[0])));
      if (!current()) return;
      if (summary) summary.textContent = R.plural(o.pages.length, 'page', 'pages') + ' \u00b7 ' + first.name + scaledNote(first);
      const ratio = window.devicePixelRatio || 1;
      const figures = [];
      for (const n of shown) {
        if (!current()) return;
        const paper = printable(R.printPaper(o.paper, o.orientation, await pageSize(doc, n)));
        const scale = PREVIEW_SIDE / Math.max(paper.width, paper.height);
        const drawn = await draw(doc, n, scale * paper.scale * ratio, storage);
        if (!current()) return;
        const figure = document.createElement('figure');
        figure.className = 'print-thumb';
        figure.dataset.page = String(n);
        figure.append(sheet(paper, drawn, drawn.canvas, scale, o.fit, 'px'));
        const caption = document.createElement('figcaption');
        caption.textContent = 'Page ' + n;
        figure.append(caption);
        figures.push(figure);
      }
      if (!current() || !target) return;
      const left = o.pages.length - shown.length;
      if (left > 0) {
        const more = document.createElement('p');
        more.className = 'print-more';
        more.textContent = 'and ' + left + (left === 1 ? ' more page' : ' more pages');
        figures.push(more);
      }
      target.replaceChildren(...figures);
    } catch (e) {
      if (current()) status('The preview could not be drawn: ' + textOf(e));
    }
  }

  // ---- print -----------------------------------------------------------------------------

  function clear() {
    const root = $('print-root');
    if (root) {
      for (const img of root.querySelectorAll('img')) {
        if (img.src.startsWith('blob:')) URL.revokeObjectURL(img.src);
      }
      root.replaceChildren();
    }
    document.body.classList.remove('printing');
  }

  async function picture(canvas) {
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    if (!blob) throw new Error('a page could not be turned into a picture');
    const img = new Image();
    img.alt = '';
    img.src = URL.createObjectURL(blob);
    await img.decode();
    return img;
  }

  // Resolves once the print window is done with the print area.
  function printWindow(paper) {
    const shell = window.zirnShell;
    if (!shell || !has(shell, 'operation')) throw new Error('this window cannot print');
    return shell.operation('webview', 'print', { width: paper.width, height: paper.height });
  }

  async function allows(doc) {
    try {
      const p = has(doc, 'permissions') ? await doc.permissions() : null;
      return !p || p.print !== false;
    } catch (_) {
      return true;
    }
  }

  async function print() {
    const doc = active();
    if (!doc || state.busy || !state.allowed) return;
    const o = options();
    if (o.error) return;
    state.busy = true;
    state.cancelled = false;
    const go = $('print-go');
    const stop = $('print-stop');
    if (go) go.disabled = true;
    if (stop) stop.hidden = false;
    clear();
    const root = $('print-root');
    try {
      // The permission is asked again: the page may have been shown for another document.
      state.allowed = await allows(doc);
      if (!state.allowed) return;
      const storage = await takeStorage(doc, o.markup, o.pages);
      const paper = printable(R.printPaper(o.paper, o.orientation, await pageSize(doc, o.pages[0])));
      const unit = state.dpi / 72;
      const across = Math.ceil(paper.width * PRINT_PX_PER_POINT);
      const tall = Math.floor((across * paper.height) / paper.width) - 1;
      for (let i = 0; i < o.pages.length; i++) {
        if (state.cancelled) break;
        status('Preparing page ' + (i + 1) + ' of ' + o.pages.length + '\u2026');
        const size = await pageSize(doc, o.pages[i]);
        const drawn = await draw(doc, o.pages[i], Math.min(unit * paper.scale, Math.sqrt(PRINT_PIXELS / (size.width * size.height))), storage);
        const img = await picture(drawn.canvas);
        root.append(sheet(paper, drawn, img, across / paper.width, o.fit, 'px', tall));
      }
      if (state.cancelled) {
        status('Printing cancelled. Nothing was sent.');
        clear();
        return;
      }
      const style = $('print-page-style');
      if (style) style.textContent = '@page { size: ' + paper.width + 'pt ' + paper.height + 'pt; margin: 0; }';
      status('Sent to the print window' + scaledNote(paper) + '. Choose the printer, copies and two-sided printing there.');
      document.body.classList.add('printing');
      state.printed += 1;
      try {
        await printWindow(paper);
      } finally {
        clear();
      }
    } catch (e) {
      status('The pages could not be prepared for printing: ' + textOf(e));
      clear();
    } finally {
      state.busy = false;
      if (stop) stop.hidden = true;
      if (go) go.disabled = !state.allowed || !!options().error;
    }
  }

  // ---- the page ----------------------------------------------------------------------------

  async function show() {
    const doc = active();
    if (!doc) return;
    const current = $('print-current-label');
    const all = $('print-all-label');
    if (current) current.textContent = 'Current page (' + doc.page + ')';
    if (all) all.textContent = 'All pages (' + doc.pageCount + ')';
    const pdf = doc.kind === 'pdf';
    if ($('print-markup-row')) $('print-markup-row').hidden = !pdf;
    if ($('print-markup-note')) $('print-markup-note').hidden = !pdf;
    state.allowed = await allows(doc);
    if (active() !== doc) return;
    if ($('print-blocked')) $('print-blocked').hidden = state.allowed;
    status('');
    preview();
  }

  function init({ docs } = {}) {
    state.docs = docs || null;
    const form = $('print-options');
    const range = $('print-range');
    let typing = null;
    if (form) {
      form.addEventListener('change', (event) => {
        const t = event.target;
        if (t && t.name === 'print-pages' && t.value === 'range' && range) range.focus();
        if (t === range) return;
        preview();
      });
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        print();
      });
    }
    if (range) {
      range.addEventListener('input', () => {
        const radio = document.querySelector('input[name="print-pages"][value="range"]');
        if (radio) radio.checked = true;
        clearTimeout(typing);
        typing = setTimeout(preview, TYPING_MS);
      });
    }
    const stop = $('print-stop');
    if (stop) stop.addEventListener('click', () => { state.cancelled = true; });
    const cancel = $('print-cancel');
    if (cancel) {
      cancel.addEventListener('click', () => {
        const w = window.TomelWindow;
        if (has(w, 'showBackstage')) w.showBackstage(false);
      });
    }
    document.addEventListener('backstage-page', (event) => { if (event.detail === 'print') show(); });
  }

  window.TomelPrint = Object.freeze({
    init, show, options, preview, print, clear, status, render,
    get state() { return state; },
  });
})();
