// The navigation pane at the left of the documents: thumbnails, bookmarks
// (a book's contents), search, and the switch to the comments and signatures
// lists their own modules draw. Thumbnails come after the document's first
// page is drawn, in slots shaped by page 1, and exist and are drawn only near
// the visible part of the pane; search runs page by page and never blocks
// reading. Overlapping work is kept apart by checking that the
// document (or search run) is still the one it started for.
//
// TomelNav:
//   mode, open, doc, onChange, bookmarksFor, openExternal
//   init({onChange, openExternal}); show(mode|null, open?); setDocument(doc|null)
//   expect(doc|null)  a document on its way (or none after all): the pane takes its room now
//   drawThumbs(), placeThumbs(), markPage(page)
//   drawBookmarks(), expandAll(open), drawCount(), find()
//   search: {run, results, current, query, options, reset(), start(), cancel(),
//            select(index), step(direction), buttons()}
(() => {
  'use strict';

  const MODES = ['thumbnails', 'bookmarks', 'search', 'comments', 'signatures'];
  const TITLES = { thumbnails: 'Thumbnails', bookmarks: 'Bookmarks', search: 'Search', comments: 'Comments', signatures: 'Signatures' };
  const THUMB_KEY = 'tomel.thumbSize';
  const THUMB_MIN = 60;
  const THUMB_MAX = 220;
  const THUMB_START = 120;
  const SEARCH_DELAY_MS = 250;
  // Hits reach the list in batches: every change to a long list costs the
  // engine a new layout of all of it, so a change a page made search
  // quadratic in the pages.
  const HITS_EVERY_MS = 200;
  // Pages' text is asked for this far ahead of the page searched, so the
  // worker is never idle while one page's hits are made.
  const TEXT_AHEAD = 8;

  const $ = (id) => document.getElementById(id);
  const el = {};
  let thumbWidth = THUMB_START;
  let searchTimer = null;
  let selectFirstOf = -1;
  // Rows go into blocks of this many. A full block far from sight gives its
  // rows up and keeps only its height: the engine lays out and keeps the
  // boxes of every row it holds, which made each hit of a long search cost
  // more than searching its page did.
  const BLOCK_ROWS = 50;
  // A block this near the visible part has its rows. The next block always
  // touches the visible part's edge, so Tab from the last row finds it.
  const NEAR_PX = 1500;
  // Hits made and not yet in the list.
  let unshown = document.createDocumentFragment();
  // The last block, and its rows not yet in it: a row put straight into a
  // block on the page costs the engine a layout of it each time.
  let block = null;
  let blockRows = 0;
  let blockTail = document.createDocumentFragment();
  // Full blocks not yet watched for sight; blocks far from sight, with their rows.
  let unwatched = [];
  const stored = new Map();
  let sight = null;
  let hitRows = [];
  let blockOfHit = [];
  let currentHit = null;
  // A newer drawing of the same list makes an older one stale, as a change of
  // document does (two quick rotations, for instance).
  let thumbDrawing = 0;
  let bookmarkDrawing = 0;

  const isBook = (doc) => !!doc && doc.kind !== 'pdf';
  const hiddenFor = (mode, doc) => isBook(doc) && (mode === 'signatures' || (mode === 'thumbnails' && doc.kind !== 'xps'));
  const labelOf = (doc, n) => {
    const label = typeof doc.label === 'function' ? doc.label(n) : null;
    return label && label !== String(n) ? label : null;
  };
  const nextTurn = () => new Promise((resolve) => setTimeout(resolve, 0));
  // A task queued from an animation frame runs once that frame is painted.
  const afterPaint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

  function scrollIntoViewShortest(item) {
    const box = el.body.getBoundingClientRect();
    const r = item.getBoundingClientRect();
    if (r.top < box.top || r.bottom > box.bottom) item.scrollIntoView({ block: 'nearest' });
  }

  // ---- search ---------------------------------------------------------------

  const typedOptions = () => ({ caseSensitive: el.caseSensitive.checked, wholeWords: el.wholeWords.checked });

  const search = {
    run: 0,
    results: [],
    current: -1,
    query: '',
    options: { caseSensitive: false, wholeWords: false },

    reset() {
      search.run++;
      search.results = [];
      search.current = -1;
      unshown = document.createDocumentFragment();
      block = null;
      blockRows = 0;
      blockTail = document.createDocumentFragment();
      unwatched = [];
      stored.clear();
      if (sight) sight.disconnect();
      hitRows = [];
      blockOfHit = [];
      currentHit = null;
      if (el.results) el.results.textContent = '';
      if (el.status) el.status.textContent = '';
      if (el.cancel) el.cancel.hidden = true;
      search.buttons();
      if (nav.doc && typeof nav.doc.clearHighlight === 'function') nav.doc.clearHighlight();
    },

    async start() {
      const query = el.query.value;
      const options = typedOptions();
      search.reset();
      search.query = query;
      search.options = options;
      nav.drawCount();
      const doc = nav.doc;
      if (!doc || !query.trim()) return;
      const run = search.run;
      el.cancel.hidden = false;
      if (doc.kind !== 'pdf') {
        await searchBook(doc, run, query, options);
        return;
      }
      const count = doc.pageCount;
      let anyText = false;
      const asked = new Map();
      const ask = (n) => {
        if (n > count || asked.has(n)) return;
        const text = Promise.resolve().then(() => doc.pageText(n));
        text.catch(() => {});
        asked.set(n, text);
      };
      for (let n = 1; n <= TEXT_AHEAD; n++) ask(n);
      el.status.textContent = 'Searching… page 1 of ' + count;
      let shownAt = performance.now();
      for (let n = 1; n <= count; n++) {
        if (search.run !== run) return;
        ask(n + TEXT_AHEAD);
        let text;
        try { text = await asked.get(n); } catch (_) { continue; } finally { asked.delete(n); }
        if (search.run !== run) return;
        if (/\S/.test(text)) anyText = true;
        const matches = window.Tomel.findInText(text, query, options);
        const first = matches.length > 0 && search.results.length === 0;
        if (matches.length) {
          const label = labelOf(doc, n);
          addHeading('Page ' + n + (label ? ' · ' + label : ''));
          matches.forEach((m, index) => {
            const parts = window.Tomel.snippet(text, m.start, m.end);
            addHit({ page: n, index }, parts.before, parts.match, parts.after);
          });
        }
        // The first hit shows at once; the rest in batches, with the page reached.
        if (first || performance.now() - shownAt >= HITS_EVERY_MS) {
          showHits();
          el.status.textContent = 'Searching… page ' + n + ' of ' + count;
          await nextTurn();
          shownAt = performance.now();
        }
      }
      if (search.run !== run) return;
      showHits();
      el.cancel.hidden = true;
      const found = search.results.length;
      if (!anyText) el.status.textContent = 'No searchable text found. This PDF may be scanned images.';
      else if (!found) el.status.textContent = 'No matches';
      else el.status.textContent = window.Tomel.plural(found, 'match', 'matches');
    },

    cancel() {
      search.run++;
      showHits();
      const doc = nav.doc;
      if (isBook(doc) && typeof doc.clearHighlight === 'function') doc.clearHighlight();
      el.cancel.hidden = true;
      const found = search.results.length;
      el.status.textContent = found ? window.Tomel.plural(found, 'match', 'matches') + ' (search stopped)' : 'Search stopped';
    },

    select(index) {
      const result = search.results[index];
      const doc = nav.doc;
      if (!result || !doc) return;
      search.current = index;
      if (currentHit) currentHit.classList.remove('current');
      currentHit = hitRows[index] || null;
      if (blockOfHit[index]) restoreBlock(blockOfHit[index]);
      if (currentHit && currentHit.isConnected) {
        currentHit.classList.add('current');
        scrollIntoViewShortest(currentHit);
      }
      if ('cfi' in result) doc.showMatch(result.cfi);
      else doc.highlightMatch(search.query, search.options, result.page, result.index);
    },

    step(direction) {
      const count = search.results.length;
      if (!count) return;
      const forward = direction > 0;
      const index = search.current < 0
        ? (forward ? 0 : count - 1)
        : (search.current + (forward ? 1 : -1) + count) % count;
      search.select(index);
    },

    buttons() {
      const none = search.results.length === 0;
      if (el.prev) el.prev.disabled = none;
      if (el.next) el.next.disabled = none;
    },
  };

  function addRow(row) {
    if (!block || blockRows >= BLOCK_ROWS) {
      if (block) {
        block.append(blockTail);
        unwatched.push(block);
      }
      block = document.createElement('div');
      block.className = 'search-block';
      block.setAttribute('role', 'none');
      blockRows = 0;
      unshown.append(block);
    }
    blockTail.append(row);
    blockRows++;
  }

  function addHeading(text) {
    const li = document.createElement('li');
    li.className = 'search-page';
    li.textContent = text;
    addRow(li);
  }

  // Puts the hits made so far into the list and selects the first when asked to.
  function showHits() {
    if (block) block.append(blockTail);
    if (el.results) el.results.append(unshown);
    watchBlocks();
    search.buttons();
    nav.drawCount();
    if (selectFirstOf === search.run && search.results.length) {
      selectFirstOf = -1;
      search.select(0);
    }
  }

  function addHit(result, before, match, after) {
    const index = search.results.push(result) - 1;
    const li = document.createElement('li');
    // A common word finds thousands of hits, and WebKitGTK takes quadratic
    // time to connect <button>s to the page: each hit is a button by role.
    const hit = document.createElement('div');
    hit.setAttribute('role', 'button');
    hit.tabIndex = 0;
    hit.className = 'search-hit';
    hit.dataset.result = String(index);
    const mark = document.createElement('mark');
    mark.textContent = match;
    hit.append(document.createTextNode(before || ''), mark, document.createTextNode(after || ''));
    li.append(hit);
    hitRows.push(hit);
    addRow(li);
    blockOfHit.push(block);
  }

  // Blocks are watched once on the page, so the first report has their
  // laid-out height.
  function watchBlocks() {
    if (!unwatched.length || typeof IntersectionObserver !== 'function' || !el.body) return;
    if (!sight) sight = new IntersectionObserver(onSight, { root: el.body, rootMargin: NEAR_PX + 'px 0px' });
    for (const b of unwatched) sight.observe(b);
    unwatched = [];
  }

  function onSight(entries) {
    for (const entry of entries) {
      if (entry.isIntersecting) restoreBlock(entry.target);
      // A hidden pane reports every block far, with no height to keep.
      else if (entry.rootBounds && entry.rootBounds.height > 0 && entry.boundingClientRect.height > 0) {
        storeBlock(entry.target, entry.boundingClientRect.height);
      }
    }
  }

  function storeBlock(b, height) {
    if (stored.has(b) || !b.isConnected || b.contains(document.activeElement)) return;
    const rows = document.createDocumentFragment();
    b.style.height = height + 'px';
    rows.append(...b.childNodes);
    stored.set(b, rows);
  }

  function restoreBlock(b) {
    const rows = stored.get(b);
    if (!rows) return;
    stored.delete(b);
    b.append(rows);
    b.style.height = '';
  }

  async function searchBook(doc, run, query, options) {
    const onResult = (group) => {
      if (search.run !== run || !group) return;
      addHeading(group.label || 'In the book');
      for (const item of group.items || []) {
        const excerpt = item.excerpt || {};
        addHit({ cfi: item.cfi }, excerpt.pre, excerpt.match || query, excerpt.post);
      }
      showHits();
    };
    const onProgress = (fraction) => {
      if (search.run === run) el.status.textContent = 'Searching… ' + Math.round(Number(fraction) * 100) + '%';
    };
    try {
      await doc.search(query, options, onResult, onProgress);
    } catch (e) {
      console.error(e);
    }
    if (search.run !== run) return;
    el.cancel.hidden = true;
    const found = search.results.length;
    el.status.textContent = found ? window.Tomel.plural(found, 'match', 'matches') : 'No matches';
  }

  function scheduleSearch() {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => { searchTimer = null; search.start(); }, SEARCH_DELAY_MS);
  }

  function searchNow(selectFirst) {
    clearTimeout(searchTimer);
    searchTimer = null;
    const started = search.start();
    if (selectFirst) selectFirstOf = search.run;
    return started;
  }

  // ---- bookmarks ------------------------------------------------------------

  // Closed entries get their children's rows the first time they open: a
  // long book's contents is thousands of entries, most of them never opened.
  const unbuilt = new WeakMap();  // item -> builds its group

  function setOpen(item, open) {
    const build = open ? unbuilt.get(item) : null;
    if (build) {
      unbuilt.delete(item);
      build();
    }
    item.setAttribute('aria-expanded', open ? 'true' : 'false');
    const group = item.querySelector(':scope > ul');
    if (group) group.hidden = !open;
    const twist = item.querySelector(':scope > .bm-row > .bm-twist');
    if (twist) twist.textContent = open ? '▼' : '▶';
  }

  // Contents links by the destination they go to, for the reading position to find.
  const contentsLinks = new Map();

  function markLink(link) {
    for (const other of el.tree.querySelectorAll('.bm-link.current')) if (other !== link) other.classList.remove('current');
    link.classList.add('current');
  }

  // A book names the Contents entry its reading position lies under; that one is marked as the reader pages on.
  function markContents() {
    const doc = nav.doc;
    const item = doc && doc.loc ? doc.loc.tocItem : null;
    const link = item && item.href !== undefined ? contentsLinks.get(item.href) : null;
    if (!el.tree || (link && link.classList.contains('current'))) return;
    if (!link) {
      // The entry is inside one not opened yet: its row is marked when made.
      if (item) for (const other of el.tree.querySelectorAll('.bm-link.current')) other.classList.remove('current');
      return;
    }
    markLink(link);
    if (nav.open && nav.mode === 'bookmarks' && el.pane && !el.pane.hidden) link.scrollIntoView({ block: 'nearest' });
  }

  function bookmarkItem(doc, entry, depth) {
    const item = document.createElement('li');
    item.setAttribute('role', 'treeitem');
    const row = document.createElement('div');
    row.className = 'bm-row';
    const twist = document.createElement('button');
    twist.type = 'button';
    twist.className = 'bm-twist';
    twist.tabIndex = -1;
    twist.setAttribute('aria-hidden', 'true');
    const link = document.createElement('button');
    link.type = 'button';
    link.className = 'bm-link';
    link.textContent = entry.title || '(untitled)';
    if (entry.bold) link.style.fontWeight = '600';
    if (entry.italic) link.style.fontStyle = 'italic';
    if (typeof entry.dest === 'string' && !contentsLinks.has(entry.dest)) {
      contentsLinks.set(entry.dest, link);
      const here = doc && doc.loc ? doc.loc.tocItem : null;
      if (here && here.href === entry.dest) link.classList.add('current');
    }
    link.addEventListener('click', () => {
      markLink(link);
      if (entry.dest !== null && entry.dest !== undefined) doc.goToDestination(entry.dest);
      else if (entry.url && typeof nav.openExternal === 'function') nav.openExternal(entry.url);
    });
    row.append(twist, link);
    item.append(row);
    const children = entry.items || [];
    if (children.length) {
      const drawing = bookmarkDrawing;
      unbuilt.set(item, () => {
        if (drawing !== bookmarkDrawing) return;
        const group = document.createElement('ul');
        group.setAttribute('role', 'group');
        for (const child of children) group.append(bookmarkItem(doc, child, depth + 1));
        item.append(group);
      });
      const count = Number(entry.count);
      setOpen(item, depth === 0 ? !(count < 0) : count > 0);
      twist.addEventListener('click', () => setOpen(item, item.getAttribute('aria-expanded') !== 'true'));
    } else {
      twist.classList.add('leaf');
    }
    return item;
  }

  // ---- thumbnails -----------------------------------------------------------

  // The list holds only the rows near the visible part of the pane: WebKitGTK
  // lays out every row it holds, which stalled the window for seconds at
  // 20,000 of them. Every row takes one slot, shaped by page 1, so a row's
  // place is arithmetic and the list's height stands in for the rows it lacks.
  const KEEP_PX = 600;     // rows kept beyond the visible part
  const DRAW_PX = 200;     // rows drawn beyond the visible part
  const rows = new Map();  // page number -> row element
  const list = {
    doc: null,
    ratio: 792 / 612,      // page 1's height over its width
    pitch: 0,              // from one row's top to the next; 0 until measured
    margin: 0,             // a row's top margin
    height: 0,             // a row's own height
    current: 0,
  };
  let placeQueued = false;

  const slotHeight = () => Math.round(thumbWidth * list.ratio);

  function makeRow(doc, n) {
    const label = labelOf(doc, n);
    const name = 'Page ' + n + (label ? ' (' + label + ')' : '');
    // WebKitGTK takes quadratic time to connect <button>s to the page, so
    // each thumbnail is a button by role.
    const row = document.createElement('div');
    row.setAttribute('role', 'button');
    row.tabIndex = 0;
    row.className = 'thumb';
    row.dataset.page = String(n);
    row.title = name;
    row.setAttribute('aria-label', name);
    const canvas = document.createElement('canvas');
    canvas.className = 'thumb-canvas';
    canvas.style.width = thumbWidth + 'px';
    canvas.style.height = slotHeight() + 'px';
    const caption = document.createElement('span');
    caption.textContent = label ? n + ' · ' + label : String(n);
    row.append(canvas, document.createElement('br'), caption);
    if (n === list.current) {
      row.classList.add('current');
      row.setAttribute('aria-current', 'page');
    }
    return row;
  }

  // A canvas keeps its pixels until the collector finds it, long after it has
  // gone: a dropped row gives them back at once.
  function dropRow(row) {
    for (const canvas of row.querySelectorAll('canvas')) { canvas.width = 0; canvas.height = 0; }
    row.remove();
  }

  function clearRows() {
    for (const row of rows.values()) dropRow(row);
    rows.clear();
  }

  // The list can be measured only while it is shown.
  const listShown = () => !!list.doc && !!el.body && el.body.clientHeight > 0 && el.thumbs.getClientRects().length > 0;

  // One row of page 1 gives the slot's height and margins; adjacent rows'
  // margins overlap, as they did in the flow of the page.
  function measure() {
    const probe = makeRow(list.doc, 1);
    probe.style.visibility = 'hidden';
    el.thumbs.append(probe);
    const style = getComputedStyle(probe);
    const top = parseFloat(style.marginTop) || 0;
    const bottom = parseFloat(style.marginBottom) || 0;
    list.height = probe.offsetHeight;
    list.margin = top;
    list.pitch = Math.max(1, list.height + Math.max(top, bottom));
    probe.remove();
    el.thumbs.style.height = (list.doc.pageCount * list.pitch - Math.max(top, bottom) + top + bottom) + 'px';
  }

  // Where the list's top lies in the pane's scrolled content.
  function listTop() {
    return el.thumbs.getBoundingClientRect().top - el.body.getBoundingClientRect().top + el.body.scrollTop;
  }

  function drawRow(doc, row) {
    const mark = thumbWidth + ':' + (doc.rotation || 0);
    if (row.dataset.drawn === mark) return;
    row.dataset.drawn = mark;
    const n = Number(row.dataset.page);
    const canvas = row.querySelector('canvas');
    const width = thumbWidth;
    const ratio = list.ratio;
    Promise.resolve()
      .then(() => doc.pageSize(n))
      .then((size) => {
        // A page taller than page 1 is drawn narrower, to stay in its slot.
        const taller = size && size.width > 0 && size.height / size.width > ratio * 1.001;
        const fit = taller ? Math.max(1, Math.floor((width * ratio * size.width) / size.height)) : width;
        return doc.renderThumbnail(n, fit, canvas);
      })
      .catch(() => { if (row.dataset.drawn === mark) delete row.dataset.drawn; });
  }

  // Makes the rows near the visible part, drops the others (but never the
  // one holding the focus) and draws those about to be seen.
  function placeRows() {
    placeQueued = false;
    const doc = list.doc;
    if (!doc || nav.doc !== doc || !listShown()) return;
    if (!list.pitch) measure();
    const count = doc.pageCount;
    const seen = el.body.scrollTop - listTop();
    const view = el.body.clientHeight;
    const index = (y) => Math.floor((y - list.margin) / list.pitch);
    const first = Math.max(1, index(seen - KEEP_PX) + 1);
    const last = Math.min(count, index(seen + view + KEEP_PX) + 1);
    const focused = document.activeElement;
    for (const [n, row] of rows) {
      if ((n < first || n > last) && row !== focused) {
        dropRow(row);
        rows.delete(n);
      }
    }
    let before = null;
    for (let n = last; n >= first; n--) {
      let row = rows.get(n);
      if (!row) {
        row = makeRow(doc, n);
        row.style.top = (n - 1) * list.pitch + 'px';
        rows.set(n, row);
        el.thumbs.insertBefore(row, before);
      }
      before = row;
    }
    for (let n = Math.max(first, index(seen - DRAW_PX) + 1); n <= Math.min(last, index(seen + view + DRAW_PX) + 1); n++) {
      drawRow(doc, rows.get(n));
    }
  }

  function queuePlace() {
    if (placeQueued || !list.doc) return;
    placeQueued = true;
    requestAnimationFrame(placeRows);
  }

  // Scrolls the pane the shortest way to show page n's row, then makes it.
  function revealRow(n) {
    if (!listShown()) return;
    if (!list.pitch) measure();
    const top = listTop() + (n - 1) * list.pitch + list.margin;
    const bottom = top + list.height;
    const box = el.body;
    if (top < box.scrollTop) box.scrollTop = top;
    else if (bottom > box.scrollTop + box.clientHeight) box.scrollTop = Math.min(top, bottom - box.clientHeight);
    placeRows();
  }

  function readStoredWidth() {
    let stored = null;
    try { stored = localStorage.getItem(THUMB_KEY); } catch (_) { stored = null; }
    const width = stored === null || stored.trim() === '' ? NaN : Number(stored);
    return Number.isFinite(width) && width >= THUMB_MIN && width <= THUMB_MAX ? width : THUMB_START;
  }

  // The page at the top of the pane stays there as the rows change size.
  function resizeThumbs(width) {
    const shown = listShown() && list.pitch > 0;
    const at = shown ? (el.body.scrollTop - listTop()) / list.pitch : 0;
    thumbWidth = width;
    try { localStorage.setItem(THUMB_KEY, String(width)); } catch (_) { /* lasts until the program ends */ }
    list.pitch = 0;
    clearRows();
    if (!shown) return;
    measure();
    el.body.scrollTop = listTop() + Math.max(0, at) * list.pitch;
    placeRows();
  }

  // ---- the pane -------------------------------------------------------------

  const nav = {
    mode: 'thumbnails',
    open: true,
    doc: null,
    expected: null,
    onChange: null,
    bookmarksFor: null,
    openExternal: null,
    search,

    init({ onChange, openExternal } = {}) {
      nav.onChange = onChange || null;
      nav.openExternal = openExternal || null;
      for (const [key, id] of Object.entries({
        pane: 'nav-pane', handle: 'nav-handle', title: 'nav-title', count: 'nav-count', close: 'nav-close',
        body: 'nav-body', thumbs: 'thumbs', scale: 'thumb-scale', size: 'thumb-size', tree: 'bm-tree',
        empty: 'bm-empty', expand: 'bm-expand', collapse: 'bm-collapse', query: 'search-query',
        caseSensitive: 'search-case', wholeWords: 'search-words', prev: 'search-prev', next: 'search-next',
        cancel: 'search-cancel', status: 'search-status', results: 'search-results',
      })) el[key] = $(id);
      el.tabs = Array.from(document.querySelectorAll('.pane-tabs [data-nav]'));
      el.views = Array.from(document.querySelectorAll('.nav-view[data-view]'));

      thumbWidth = readStoredWidth();
      if (el.size) {
        el.size.value = String(thumbWidth);
        el.size.addEventListener('input', () => {
          const width = Math.min(THUMB_MAX, Math.max(THUMB_MIN, Number(el.size.value) || THUMB_START));
          resizeThumbs(width);
        });
      }
      if (el.body) {
        el.body.addEventListener('scroll', queuePlace, { passive: true });
        new ResizeObserver(queuePlace).observe(el.body);
      }
      if (el.thumbs) {
        el.thumbs.addEventListener('click', (e) => {
          const thumb = e.target.closest('.thumb');
          if (thumb && nav.doc) nav.doc.goToPage(Number(thumb.dataset.page));
        });
        el.thumbs.addEventListener('keydown', (e) => {
          if (!e.target.classList.contains('thumb')) return;
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            e.target.click();
            return;
          }
          // Tab steps through every page's row, made or not, as it would
          // through a list that held them all.
          if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey || !list.doc) return;
          const next = Number(e.target.dataset.page) + (e.shiftKey ? -1 : 1);
          if (next < 1 || next > list.doc.pageCount) return;
          e.preventDefault();
          revealRow(next);
          const row = rows.get(next);
          if (row) row.focus();
        });
      }

      el.tabs.forEach((tab) => {
        tab.addEventListener('click', () => nav.show(tab.dataset.nav, true));
        tab.addEventListener('keydown', (e) => {
          if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
          e.preventDefault();
          const shown = el.tabs.filter((t) => !t.hidden);
          const at = shown.indexOf(tab);
          const next = shown[(at + (e.key === 'ArrowRight' ? 1 : -1) + shown.length) % shown.length];
          nav.show(next.dataset.nav, true);
          next.focus();
        });
      });
      if (el.close) el.close.addEventListener('click', () => nav.show(null, false));
      if (el.expand) el.expand.addEventListener('click', () => nav.expandAll(true));
      if (el.collapse) el.collapse.addEventListener('click', () => nav.expandAll(false));

      if (el.query) {
        el.query.addEventListener('input', scheduleSearch);
        el.query.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            const options = typedOptions();
            const same = el.query.value === search.query && options.caseSensitive === search.options.caseSensitive
              && options.wholeWords === search.options.wholeWords && !searchTimer;
            if (!same) searchNow(true);
            else search.step(e.shiftKey ? -1 : 1);
          } else if (e.key === 'Escape' && el.query.value !== '') {
            e.preventDefault();
            e.stopPropagation();
            el.query.value = '';
            searchNow(false);
          }
        });
      }
      for (const box of [el.caseSensitive, el.wholeWords]) if (box) box.addEventListener('change', scheduleSearch);
      if (el.prev) el.prev.addEventListener('click', () => search.step(-1));
      if (el.next) el.next.addEventListener('click', () => search.step(1));
      if (el.cancel) el.cancel.addEventListener('click', () => search.cancel());
      if (el.results) {
        el.results.addEventListener('click', (e) => {
          const hit = e.target.closest('.search-hit');
          if (hit) search.select(Number(hit.dataset.result));
        });
        el.results.addEventListener('keydown', (e) => {
          if ((e.key !== 'Enter' && e.key !== ' ') || !e.target.classList.contains('search-hit')) return;
          e.preventDefault();
          e.target.click();
        });
      }
    },

    show(mode, open) {
      if (typeof mode === 'string' && MODES.includes(mode)) nav.mode = mode;
      if (typeof open === 'boolean') nav.open = open;
      const doc = nav.doc;
      // Shaped for the document on its way until one is shown; only a shown one is drawn.
      const shape = doc || nav.expected;
      if (hiddenFor(nav.mode, shape)) nav.mode = 'bookmarks';
      const visible = nav.open && !!shape;
      if (el.pane) el.pane.hidden = !visible;
      if (el.handle) el.handle.hidden = !visible;
      if (el.title) el.title.textContent = isBook(shape) && nav.mode === 'bookmarks' ? 'Contents' : TITLES[nav.mode];
      for (const tab of el.tabs || []) {
        const current = tab.dataset.nav === nav.mode;
        tab.hidden = hiddenFor(tab.dataset.nav, shape);
        tab.setAttribute('aria-selected', current ? 'true' : 'false');
        tab.tabIndex = current ? 0 : -1;
      }
      for (const view of el.views || []) view.hidden = view.dataset.view !== nav.mode;
      if (el.scale) el.scale.hidden = nav.mode !== 'thumbnails';
      nav.drawCount();
      if (visible && doc) {
        if (nav.mode === 'thumbnails') nav.placeThumbs();
        else if (nav.mode === 'bookmarks' && nav.bookmarksFor !== doc) nav.drawBookmarks();
        else if (nav.mode === 'comments' && window.TomelAnnotateUI && typeof window.TomelAnnotateUI.drawComments === 'function') window.TomelAnnotateUI.drawComments();
        else if (nav.mode === 'signatures' && window.TomelSignaturesPane && typeof window.TomelSignaturesPane.draw === 'function') window.TomelSignaturesPane.draw();
      }
      if (typeof nav.onChange === 'function') nav.onChange(nav.mode, nav.open);
    },

    // The pane opening once a document is shown would lay that document out
    // a second time, narrower (a book's pages all over again).
    expect(doc) {
      nav.expected = doc || null;
      nav.show();
    },

    setDocument(doc) {
      const next = doc || null;
      const waited = nav.expected;
      nav.expected = null;
      if (next === nav.doc) {
        if (waited) nav.show();
        return;
      }
      search.reset();
      nav.doc = next;
      nav.bookmarksFor = null;
      nav.drawThumbs();
      nav.show();
    },

    drawCount() {
      if (!el.count) return;
      const doc = nav.doc;
      let text = '';
      if (doc) {
        if (nav.mode === 'thumbnails') text = String(doc.pageCount || 0);
        else if (nav.mode === 'search' && search.results.length) text = String(search.results.length);
        else if (nav.mode === 'comments') {
          const records = doc.annotations && doc.annotations.set ? doc.annotations.set.records : null;
          text = String(records ? (records.length !== undefined ? records.length : records.size || 0) : 0);
        } else if (nav.mode === 'signatures' && window.TomelSignaturesPane && typeof window.TomelSignaturesPane.count === 'function') {
          text = String(window.TomelSignaturesPane.count());
        }
      }
      el.count.textContent = text;
    },

    // The list waits for the document's first page to be drawn: nothing of
    // it may hold that page back.
    async drawThumbs() {
      if (!el.thumbs) return;
      const doc = nav.doc;
      const drawing = ++thumbDrawing;
      clearRows();
      list.doc = null;
      list.pitch = 0;
      el.thumbs.style.height = '';
      // A new list starts at its top, then shows the current page's row.
      if (nav.mode === 'thumbnails' && el.body) el.body.scrollTop = 0;
      if (!doc || (doc.kind !== 'pdf' && doc.kind !== 'xps')) return;
      if (typeof doc.painted === 'function') {
        try { await doc.painted(); } catch (_) { /* drawn or not, the list comes */ }
        await afterPaint();
      }
      let size = null;
      try { size = await doc.pageSize(1); } catch (_) { size = null; }
      if (!size || !(size.width > 0) || !(size.height > 0)) size = { width: 612, height: 792 };
      if (nav.doc !== doc || drawing !== thumbDrawing) return;
      list.doc = doc;
      list.ratio = size.height / size.width;
      nav.markPage(doc.page);
      nav.placeThumbs();
    },

    placeThumbs() {
      placeRows();
    },

    markPage(page) {
      const before = rows.get(list.current);
      if (before) {
        before.classList.remove('current');
        before.removeAttribute('aria-current');
      }
      list.current = page;
      const row = rows.get(page);
      if (row) {
        row.classList.add('current');
        row.setAttribute('aria-current', 'page');
      }
      if (list.doc && nav.open && nav.mode === 'thumbnails' && el.pane && !el.pane.hidden) revealRow(page);
      if (nav.bookmarksFor === nav.doc) markContents();
    },

    async drawBookmarks() {
      if (!el.tree) return;
      const doc = nav.doc;
      const drawing = ++bookmarkDrawing;
      nav.bookmarksFor = doc;
      el.tree.textContent = '';
      contentsLinks.clear();
      let entries = [];
      if (doc) {
        try { entries = (await doc.outline()) || []; } catch (_) { entries = []; }
      }
      if (nav.doc !== doc || drawing !== bookmarkDrawing) return;
      el.empty.textContent = isBook(doc) ? 'This document has no contents list.' : 'This PDF has no bookmarks.';
      el.empty.hidden = entries.length > 0;
      el.expand.disabled = entries.length === 0;
      el.collapse.disabled = entries.length === 0;
      for (const entry of entries) el.tree.append(bookmarkItem(doc, entry, 0));
      markContents();
    },

    expandAll(open) {
      if (!el.tree) return;
      for (const item of el.tree.querySelectorAll('li[aria-expanded]')) setOpen(item, open);
    },

    find() {
      nav.show('search', true);
      if (!el.query) return;
      el.query.focus();
      el.query.select();
    },
  };

  window.TomelNav = nav;
})();
