// The navigation pane at the left of the documents: thumbnails, bookmarks
// (a book's contents), search, and the switch to the comments and signatures
// lists their own modules draw. Thumbnails are laid out at once from page 1's
// size and drawn only near the visible part; search runs page by page and
// never blocks reading. Overlapping work is kept apart by checking that the
// document (or search run) is still the one it started for.
//
// TomelNav:
//   mode, open, doc, onChange, bookmarksFor, openExternal
//   init({onChange, openExternal}); show(mode|null, open?); setDocument(doc|null)
//   drawThumbs(), observeThumbs(), markPage(page)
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

  const $ = (id) => document.getElementById(id);
  const el = {};
  let thumbWidth = THUMB_START;
  let observer = null;
  let searchTimer = null;
  let selectFirstOf = -1;
  // A newer drawing of the same list makes an older one stale, as a change of
  // document does (a rotation asks for the thumbnails twice, for instance).
  let thumbDrawing = 0;
  let bookmarkDrawing = 0;

  const isBook = (doc) => !!doc && doc.kind !== 'pdf';
  const hiddenFor = (mode, doc) => isBook(doc) && (mode === 'signatures' || (mode === 'thumbnails' && doc.kind !== 'xps'));
  const labelOf = (doc, n) => {
    const label = typeof doc.label === 'function' ? doc.label(n) : null;
    return label && label !== String(n) ? label : null;
  };
  const nextTurn = () => new Promise((resolve) => setTimeout(resolve, 0));

  function scrollIntoViewShortest(item) {
    const box = el.body.getBoundingClientRect();
    const r = item.getBoundingClientRect();
    if (r.top < box.top || r.bottom > box.bottom) item.scrollIntoView({ block: 'nearest' });
  }

  // ---- search ---------------------------------------------------------------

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
      if (el.results) el.results.textContent = '';
      if (el.status) el.status.textContent = '';
      if (el.cancel) el.cancel.hidden = true;
      search.buttons();
      if (nav.doc && typeof nav.doc.clearHighlight === 'function') nav.doc.clearHighlight();
    },

    async start() {
      const query = el.query.value;
      const options = { caseSensitive: el.caseSensitive.checked, wholeWords: el.wholeWords.checked };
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
      for (let n = 1; n <= count; n++) {
        if (search.run !== run) return;
        el.status.textContent = 'Searching… page ' + n + ' of ' + count;
        let text;
        try { text = await doc.pageText(n); } catch (_) { continue; }
        if (search.run !== run) return;
        if (/\S/.test(text)) anyText = true;
        const matches = window.Tomel.findInText(text, query, options);
        if (!matches.length) continue;
        const label = labelOf(doc, n);
        addHeading('Page ' + n + (label ? ' · ' + label : ''));
        matches.forEach((m, index) => {
          const parts = window.Tomel.snippet(text, m.start, m.end);
          addHit({ page: n, index }, parts.before, parts.match, parts.after);
        });
        search.buttons();
        nav.drawCount();
        await nextTurn();
      }
      if (search.run !== run) return;
      el.cancel.hidden = true;
      const found = search.results.length;
      if (!anyText) el.status.textContent = 'No searchable text found. This PDF may be scanned images.';
      else if (!found) el.status.textContent = 'No matches';
      else el.status.textContent = window.Tomel.plural(found, 'match', 'matches');
    },

    cancel() {
      search.run++;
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
      for (const hit of el.results.querySelectorAll('.search-hit.current')) hit.classList.remove('current');
      const hit = el.results.querySelector('.search-hit[data-result="' + index + '"]');
      if (hit) {
        hit.classList.add('current');
        scrollIntoViewShortest(hit);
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

  function addHeading(text) {
    const li = document.createElement('li');
    li.className = 'search-page';
    li.textContent = text;
    el.results.append(li);
  }

  function addHit(result, before, match, after) {
    const index = search.results.push(result) - 1;
    const li = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'search-hit';
    button.dataset.result = String(index);
    const mark = document.createElement('mark');
    mark.textContent = match;
    button.append(document.createTextNode(before || ''), mark, document.createTextNode(after || ''));
    li.append(button);
    el.results.append(li);
    if (selectFirstOf === search.run && index === 0) {
      selectFirstOf = -1;
      search.select(0);
    }
  }

  async function searchBook(doc, run, query, options) {
    const onResult = (group) => {
      if (search.run !== run || !group) return;
      addHeading(group.label || 'In the book');
      for (const item of group.items || []) {
        const excerpt = item.excerpt || {};
        addHit({ cfi: item.cfi }, excerpt.pre, excerpt.match || query, excerpt.post);
      }
      search.buttons();
      nav.drawCount();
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

  function setOpen(item, open) {
    item.setAttribute('aria-expanded', open ? 'true' : 'false');
    const group = item.querySelector(':scope > ul');
    if (group) group.hidden = !open;
    const twist = item.querySelector(':scope > .bm-row > .bm-twist');
    if (twist) twist.textContent = open ? '▼' : '▶';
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
    link.addEventListener('click', () => {
      for (const other of el.tree.querySelectorAll('.bm-link.current')) other.classList.remove('current');
      link.classList.add('current');
      if (entry.dest !== null && entry.dest !== undefined) doc.goToDestination(entry.dest);
      else if (entry.url && typeof nav.openExternal === 'function') nav.openExternal(entry.url);
    });
    row.append(twist, link);
    item.append(row);
    const children = entry.items || [];
    if (children.length) {
      const group = document.createElement('ul');
      group.setAttribute('role', 'group');
      for (const child of children) group.append(bookmarkItem(doc, child, depth + 1));
      item.append(group);
      const count = Number(entry.count);
      setOpen(item, depth === 0 ? !(count < 0) : count > 0);
      twist.addEventListener('click', () => setOpen(item, item.getAttribute('aria-expanded') !== 'true'));
    } else {
      twist.classList.add('leaf');
    }
    return item;
  }

  // ---- thumbnails -----------------------------------------------------------

  function stopObserving() {
    if (observer) observer.disconnect();
    observer = null;
    watched = null;
  }

  // The observer watches only the thumbnails around the visible part of the
  // pane: WebKitGTK recomputes every observed target on each layout, which
  // stalls the window for a second at 20,000 of them.
  const WATCH_SPARE = 12;
  let watched = null;      // [from, to) indexes of the thumbnails observed
  let watchQueued = false;

  // Index of the first thumbnail whose bottom lies below y (window coordinates).
  function firstBelow(list, y) {
    let lo = 0;
    let hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (list[mid].getBoundingClientRect().bottom < y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  function watchNear() {
    watchQueued = false;
    if (!observer || !el.thumbs) return;
    const list = el.thumbs.children;
    const box = el.body.getBoundingClientRect();
    // Out of sight: nothing is near; showing the list arms the drawing again.
    if (!box.height || !list.length || !list[0].getClientRects().length) {
      for (let i = (watched || [0, 0])[0]; i < (watched || [0, 0])[1]; i++) observer.unobserve(list[i]);
      watched = [0, 0];
      return;
    }
    const from = Math.max(0, firstBelow(list, box.top - 200) - WATCH_SPARE);
    const to = Math.min(list.length, firstBelow(list, box.bottom + 200) + 1 + WATCH_SPARE);
    const [oldFrom, oldTo] = watched || [0, 0];
    for (let i = oldFrom; i < oldTo; i++) if (i < from || i >= to) observer.unobserve(list[i]);
    for (let i = from; i < to; i++) if (i < oldFrom || i >= oldTo) observer.observe(list[i]);
    watched = [from, to];
  }

  function queueWatch() {
    if (watchQueued || !observer) return;
    watchQueued = true;
    requestAnimationFrame(watchNear);
  }

  function readStoredWidth() {
    let stored = null;
    try { stored = localStorage.getItem(THUMB_KEY); } catch (_) { stored = null; }
    const width = stored === null || stored.trim() === '' ? NaN : Number(stored);
    return Number.isFinite(width) && width >= THUMB_MIN && width <= THUMB_MAX ? width : THUMB_START;
  }

  function resizeThumbs(width) {
    thumbWidth = width;
    try { localStorage.setItem(THUMB_KEY, String(width)); } catch (_) { /* lasts until the program ends */ }
    for (const canvas of el.thumbs.querySelectorAll('canvas')) {
      const w = parseFloat(canvas.style.width);
      const h = parseFloat(canvas.style.height);
      const ratio = w > 0 && h > 0 ? h / w : 1.294;
      canvas.style.width = width + 'px';
      canvas.style.height = Math.round(width * ratio) + 'px';
    }
    nav.observeThumbs();
  }

  // ---- the pane -------------------------------------------------------------

  const nav = {
    mode: 'thumbnails',
    open: true,
    doc: null,
    onChange: null,
    bookmarksFor: null,
    openExternal: null,
    search,

    init({ onChange, openExternal } = {}) {
      nav.onChange = onChange || null;
      nav.openExternal = openExternal || null;
      for (const id of ['nav-pane', 'nav-handle', 'nav-title', 'nav-count', 'nav-close', 'nav-body', 'thumbs',
        'thumb-scale', 'thumb-size', 'bm-tree', 'bm-empty', 'bm-expand', 'bm-collapse', 'search-query',
        'search-case', 'search-words', 'search-prev', 'search-next', 'search-cancel', 'search-status',
        'search-results']) {
        el[id.replace(/-(\w)/g, (_, c) => c.toUpperCase())] = $(id);
      }
      Object.assign(el, {
        pane: el.navPane, handle: el.navHandle, title: el.navTitle, count: el.navCount, body: el.navBody,
        scale: el.thumbScale, size: el.thumbSize, tree: el.bmTree, empty: el.bmEmpty,
        query: el.searchQuery, caseSensitive: el.searchCase, wholeWords: el.searchWords,
        prev: el.searchPrev, next: el.searchNext, cancel: el.searchCancel, status: el.searchStatus,
        results: el.searchResults,
      });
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
      if (el.body) el.body.addEventListener('scroll', queueWatch, { passive: true });
      if (el.thumbs) {
        el.thumbs.addEventListener('click', (e) => {
          const thumb = e.target.closest('.thumb');
          if (thumb && nav.doc) nav.doc.goToPage(Number(thumb.dataset.page));
        });
        el.thumbs.addEventListener('keydown', (e) => {
          if ((e.key !== 'Enter' && e.key !== ' ') || !e.target.classList.contains('thumb')) return;
          e.preventDefault();
          e.target.click();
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
      if (el.navClose) el.navClose.addEventListener('click', () => nav.show(null, false));
      if (el.bmExpand) el.bmExpand.addEventListener('click', () => nav.expandAll(true));
      if (el.bmCollapse) el.bmCollapse.addEventListener('click', () => nav.expandAll(false));

      if (el.query) {
        el.query.addEventListener('input', scheduleSearch);
        el.query.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            const options = { caseSensitive: el.caseSensitive.checked, wholeWords: el.wholeWords.checked };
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
      }
    },

    show(mode, open) {
      if (typeof mode === 'string' && MODES.includes(mode)) nav.mode = mode;
      if (typeof open === 'boolean') nav.open = open;
      const doc = nav.doc;
      if (hiddenFor(nav.mode, doc)) nav.mode = 'bookmarks';
      const visible = nav.open && !!doc;
      if (el.pane) el.pane.hidden = !visible;
      if (el.handle) el.handle.hidden = !visible;
      if (el.title) el.title.textContent = isBook(doc) && nav.mode === 'bookmarks' ? 'Contents' : TITLES[nav.mode];
      for (const tab of el.tabs || []) {
        const current = tab.dataset.nav === nav.mode;
        tab.hidden = hiddenFor(tab.dataset.nav, doc);
        tab.setAttribute('aria-selected', current ? 'true' : 'false');
        tab.tabIndex = current ? 0 : -1;
      }
      for (const view of el.views || []) view.hidden = view.dataset.view !== nav.mode;
      if (el.scale) el.scale.hidden = nav.mode !== 'thumbnails';
      nav.drawCount();
      if (visible) {
        if (nav.mode === 'thumbnails') nav.observeThumbs();
        else if (nav.mode === 'bookmarks' && nav.bookmarksFor !== doc) nav.drawBookmarks();
        else if (nav.mode === 'comments' && window.TomelAnnotateUI && typeof window.TomelAnnotateUI.drawComments === 'function') window.TomelAnnotateUI.drawComments();
        else if (nav.mode === 'signatures' && window.TomelSignaturesPane && typeof window.TomelSignaturesPane.draw === 'function') window.TomelSignaturesPane.draw();
      }
      if (typeof nav.onChange === 'function') nav.onChange(nav.mode, nav.open);
    },

    setDocument(doc) {
      const next = doc || null;
      if (next === nav.doc) return;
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

    async drawThumbs() {
      if (!el.thumbs) return;
      const doc = nav.doc;
      const drawing = ++thumbDrawing;
      el.thumbs.textContent = '';
      stopObserving();
      if (!doc || (doc.kind !== 'pdf' && doc.kind !== 'xps')) return;
      let size = null;
      try { size = await doc.pageSize(1); } catch (_) { size = null; }
      if (!size || !(size.width > 0) || !(size.height > 0)) size = { width: 612, height: 792 };
      if (nav.doc !== doc || drawing !== thumbDrawing) return;
      const height = Math.round((thumbWidth * size.height) / size.width);
      const list = document.createDocumentFragment();
      for (let n = 1; n <= doc.pageCount; n++) {
        const label = labelOf(doc, n);
        const name = 'Page ' + n + (label ? ' (' + label + ')' : '');
        // WebKitGTK takes quadratic time to connect <button>s to the page
        // (seconds for 20,000 pages), so each thumbnail is a button by role.
        const thumb = document.createElement('div');
        thumb.setAttribute('role', 'button');
        thumb.tabIndex = 0;
        thumb.className = 'thumb';
        thumb.dataset.page = String(n);
        thumb.title = name;
        thumb.setAttribute('aria-label', name);
        const canvas = document.createElement('canvas');
        canvas.className = 'thumb-canvas';
        canvas.style.width = thumbWidth + 'px';
        canvas.style.height = height + 'px';
        const caption = document.createElement('span');
        caption.textContent = label ? n + ' · ' + label : String(n);
        thumb.append(canvas, document.createElement('br'), caption);
        list.append(thumb);
      }
      el.thumbs.append(list);
      nav.markPage(doc.page);
      nav.observeThumbs();
    },

    observeThumbs() {
      stopObserving();
      const doc = nav.doc;
      if (!doc || !el.thumbs || !el.thumbs.children.length) return;
      observer = new IntersectionObserver((entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const thumb = entry.target;
          const mark = thumbWidth + ':' + (doc.rotation || 0);
          if (thumb.dataset.drawn === mark) continue;
          thumb.dataset.drawn = mark;
          const canvas = thumb.querySelector('canvas');
          Promise.resolve()
            .then(() => doc.renderThumbnail(Number(thumb.dataset.page), thumbWidth, canvas))
            .catch(() => { if (thumb.dataset.drawn === mark) delete thumb.dataset.drawn; });
        }
      }, { root: el.body, rootMargin: '200px 0px 200px 0px' });
      watchNear();
    },

    markPage(page) {
      if (!el.thumbs) return;
      const before = el.thumbs.querySelector('.thumb.current');
      if (before) {
        before.classList.remove('current');
        before.removeAttribute('aria-current');
      }
      const thumb = el.thumbs.children[page - 1];
      if (!thumb) return;
      thumb.classList.add('current');
      thumb.setAttribute('aria-current', 'page');
      if (nav.open && nav.mode === 'thumbnails' && el.pane && !el.pane.hidden) scrollIntoViewShortest(thumb);
    },

    async drawBookmarks() {
      if (!el.tree) return;
      const doc = nav.doc;
      const drawing = ++bookmarkDrawing;
      nav.bookmarksFor = doc;
      el.tree.textContent = '';
      let entries = [];
      if (doc) {
        try { entries = (await doc.outline()) || []; } catch (_) { entries = []; }
      }
      if (nav.doc !== doc || drawing !== bookmarkDrawing) return;
      el.empty.textContent = isBook(doc) ? 'This document has no contents list.' : 'This PDF has no bookmarks.';
      el.empty.hidden = entries.length > 0;
      el.bmExpand.disabled = entries.length === 0;
      el.bmCollapse.disabled = entries.length === 0;
      for (const entry of entries) el.tree.append(bookmarkItem(doc, entry, 0));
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
