// The set of open documents, their tab strip and the password question. The
// kind chooses only the constructor; everything after that goes through the
// one document interface (see pdf-document.js), whatever the kind.
//
// TomelDocuments:
//   list (opening order), active (shown document or null), invoke, requestClose
//   init(invoke)                 keeps the command call, wires the password dialog
//   on(type, fn)                 "opening" doc (before it is first laid out), then
//                                "opening" null if it could not be opened,
//                                "loaded" doc, "active" doc|null, "closed" doc,
//                                "external-link" address, "problems" lines, and from
//                                the active document only: "page", "scale",
//                                "rotation", "history", "selection", "failed",
//                                "render-failed" (fn(detail, doc))
//   openChosen(chosen[]) -> problem lines; turns to the last one opened once
//                                its first page is on screen; openOne(chosen) ->
//                                document (a book already open answers its open tab)
//   whenShown(doc) -> promise, settled once the document's first page has been
//                                drawn and painted, or after a second at the most
//   activate(doc|null), close(doc), drawTabs()
//   reload(doc) -> true, false when it is not open or its password question was cancelled;
//                  a failed opening throws its reason
(() => {
  'use strict';

  const FORWARDED = ['page', 'scale', 'rotation', 'history', 'selection', 'failed', 'render-failed'];
  // After the closing; again once what the first let go of (the PDF worker,
  // the pages' last buffers) has been freed; and once the collector has surely
  // had its turn.
  const GIVE_BACK_AFTER_MS = [5000, 15000, 30000];
  const $ = (id) => document.getElementById(id);
  const messageOf = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));
  const listeners = new window.Tomel.Listeners();
  const emit = (type, ...args) => listeners.emit(type, ...args);

  // A page that is never drawn, or a window the system does not draw, holds
  // nothing back for longer than this.
  const FIRST_PAGE_WAIT_MS = 1000;
  function whenShown(doc) {
    const painted = doc && typeof doc.painted === 'function'
      ? Promise.resolve().then(() => doc.painted()).catch(() => {}) : Promise.resolve();
    // A task queued from an animation frame runs once that frame is painted.
    const framed = painted.then(() => new Promise((resolve) => {
      if (typeof requestAnimationFrame !== 'function') { resolve(); return; }
      requestAnimationFrame(() => setTimeout(resolve, 0));
    }));
    return Promise.race([framed, new Promise((resolve) => setTimeout(resolve, FIRST_PAGE_WAIT_MS))]);
  }

  // The password is used for this one opening and never kept.
  function askPassword({ name, again }) {
    const dialog = $('password-dialog');
    const form = $('password-form');
    const input = $('password-input');
    const show = $('password-show');
    if (!dialog || !form || !input || typeof dialog.showModal !== 'function') return Promise.resolve(null);
    $('password-note').textContent = '“' + name + '” is protected. Type its password to open it.';
    $('password-error').hidden = !again;
    input.value = '';
    input.type = 'password';
    if (show) show.checked = false;
    return new Promise((resolve) => {
      const cancelButton = $('password-cancel');
      const finish = (value) => {
        form.removeEventListener('submit', onSubmit);
        dialog.removeEventListener('cancel', onCancel);
        if (cancelButton) cancelButton.removeEventListener('click', onCancelClick);
        input.value = '';
        if (dialog.open) dialog.close();
        resolve(value);
      };
      const onSubmit = (e) => { e.preventDefault(); finish(input.value); };
      const onCancel = (e) => { e.preventDefault(); finish(null); };
      const onCancelClick = () => finish(null);
      form.addEventListener('submit', onSubmit);
      dialog.addEventListener('cancel', onCancel);
      if (cancelButton) cancelButton.addEventListener('click', onCancelClick);
      dialog.showModal();
      input.focus();
    });
  }

  // The strip keeps where it was, moved only as far as the active tab needs to be in view.
  function showActiveTab(strip) {
    const tab = strip.querySelector('.document-tab.active');
    if (!tab || strip.hidden) return;
    const box = strip.getBoundingClientRect();
    const at = tab.getBoundingClientRect();
    const pad = 8;
    if (at.left < box.left + pad) strip.scrollLeft -= box.left + pad - at.left;
    else if (at.right > box.right - pad) strip.scrollLeft += Math.min(at.right - (box.right - pad), at.left - (box.left + pad));
  }

  const docs = {
    list: [],
    active: null,
    invoke: null,
    requestClose: null,

    init(invoke) {
      docs.invoke = invoke;
      const show = $('password-show');
      const input = $('password-input');
      if (show && input) show.addEventListener('change', () => { input.type = show.checked ? 'text' : 'password'; });
      // The strip is no scroll container a pointer can grab (its scrollbar
      // would take the clicks meant for the tabs): the wheel moves it instead.
      const strip = $('doc-tabs');
      if (strip) {
        strip.addEventListener('wheel', (e) => {
          const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
          if (!delta || strip.scrollWidth <= strip.clientWidth) return;
          e.preventDefault();
          strip.scrollLeft += e.deltaMode === 1 ? delta * 16 : e.deltaMode === 2 ? delta * strip.clientWidth : delta;
        }, { passive: false });
        if (typeof ResizeObserver === 'function') new ResizeObserver(() => showActiveTab(strip)).observe(strip);
      }
    },

    on(type, fn) { listeners.on(type, fn); },

    async openChosen(chosen) {
      const problems = [];
      let last = null;
      for (const entry of chosen || []) {
        try {
          last = await open(entry, false);
        } catch (e) {
          if (!(e && e.cancelled)) problems.push(entry.name + ': ' + messageOf(e));
        }
      }
      if (last) {
        // Turning to a document redraws the ribbon and the panes, a frame's
        // work of its own: the page is shown first.
        await whenShown(last);
        if (docs.list.includes(last)) docs.activate(last);
      }
      return problems;
    },

    whenShown,

    openOne(chosen) {
      return open(chosen, false);
    },

    activate(doc) {
      const host = $('viewer-host');
      docs.active = doc || null;
      if (doc) doc.show();
      for (const other of docs.list) if (other !== doc) other.hide();
      if (host) host.hidden = !doc;
      docs.drawTabs();
      emit('active', docs.active);
      if (doc && doc.scroller) doc.scroller.focus({ preventScroll: true });
    },

    async close(doc) {
      const index = docs.list.indexOf(doc);
      if (index < 0) return;
      docs.list.splice(index, 1);
      const destroying = Promise.resolve().then(() => doc.destroy()).catch((e) => console.error(e));
      if (docs.active === doc) docs.activate(docs.list[index] || docs.list[index - 1] || null);
      else docs.drawTabs();
      await destroying;
      emit('closed', doc);
      giveBackMemorySoon();
    },

    async reload(doc) {
      const index = docs.list.indexOf(doc);
      if (index < 0) return false;
      const place = doc.location();
      if (doc.annotations && doc.annotations.writing) {
        try { await doc.annotations.writing; } catch (_) { /* its failure is the layer's to show */ }
      }
      let fresh;
      try {
        fresh = await open({ id: doc.id, name: doc.name }, true);
      } catch (e) {
        if (e && e.cancelled) return false;  // the person said no to the password question
        throw e;
      }
      docs.list.splice(docs.list.indexOf(fresh), 1);
      docs.list.splice(docs.list.indexOf(doc), 1, fresh);
      doc.keepId = true;
      try { await doc.destroy(); } catch (e) { console.error(e); }
      docs.activate(fresh);
      if (place && place.page) fresh.goToPage(place.page);
      return true;
    },

    drawTabs() {
      const strip = $('doc-tabs');
      if (!strip) return;
      const shown = window.Tomel.showsTabStrip(docs.list.length);
      const left = strip.scrollLeft;
      strip.hidden = !shown;
      strip.textContent = '';
      if (!shown) return;
      docs.list.forEach((doc, index) => {
        const current = doc === docs.active;
        const tab = document.createElement('div');
        tab.className = 'document-tab' + (current ? ' active' : '');
        tab.setAttribute('role', 'tab');
        tab.setAttribute('aria-selected', current ? 'true' : 'false');
        tab.tabIndex = current ? 0 : -1;
        tab.title = doc.name;
        const name = document.createElement('span');
        name.className = 'document-tab-name';
        name.textContent = doc.name;
        tab.append(name);
        if (doc.modified) {
          const dot = document.createElement('span');
          dot.className = 'modified';
          dot.title = 'Unsaved changes';
          tab.append(dot);
        }
        const close = document.createElement('button');
        close.type = 'button';
        close.className = 'document-tab-close';
        close.textContent = '×';
        close.title = 'Close ' + doc.name;
        close.setAttribute('aria-label', 'Close ' + doc.name);
        close.addEventListener('click', (e) => {
          e.stopPropagation();
          if (typeof docs.requestClose === 'function') docs.requestClose(doc);
          else docs.close(doc);
        });
        tab.append(close);
        tab.addEventListener('click', () => docs.activate(doc));
        tab.addEventListener('keydown', (e) => {
          if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
          e.preventDefault();
          const count = docs.list.length;
          const next = (index + (e.key === 'ArrowRight' ? 1 : -1) + count) % count;
          docs.activate(docs.list[next]);
          const tabs = strip.querySelectorAll('.document-tab');
          if (tabs[next]) tabs[next].focus();
        });
        strip.append(tab);
      });
      strip.scrollLeft = left;
      showActiveTab(strip);
    },
  };

  function makeDocument(opened, chosen) {
    const common = {
      id: chosen.id,
      name: opened.name || chosen.name,
      opened,
      invoke: docs.invoke,
      host: $('viewer-host'),
      openExternal: (address) => emit('external-link', address),
    };
    const settings = window.TomelSettings;
    const startAt = settings && typeof settings.bookPlace === 'function' ? settings.bookPlace(opened.key) : null;
    const kind = opened.kind;
    if (kind === 'xps') return new window.TomelXpsDocument({ ...common, startAt });
    if (kind && kind !== 'pdf') {
      return new window.TomelBookDocument({
        ...common,
        startAt,
        reading: settings && settings.values ? settings.values.book : undefined,
        openLinked: (path) => openLinked(chosen.id, path),
      });
    }
    return new window.TomelPdfDocument({ ...common, askPassword });
  }

  async function openLinked(id, path) {
    let chosen;
    try {
      chosen = await docs.invoke('markdown_open_linked', { id, path });
    } catch (e) {
      emit('problems', [messageOf(e)]);
      return;
    }
    const lines = await docs.openChosen([chosen]);
    if (lines.length) emit('problems', lines);
  }

  // A book keeps one collection of marks beside it, which each tab writes
  // whole: a second tab of it would write over the first's marks, so opening
  // a book already open (by its recent-list key) shows the tab it has.
  function openBook(opened) {
    if (!opened || !opened.kind || opened.kind === 'pdf' || !opened.key) return null;
    return docs.list.find((d) => d.opened && d.opened.kind === opened.kind && d.opened.key === opened.key) || null;
  }

  // What closed documents freed (their pages' pixels above all) stays with
  // the web process's allocator until it is asked to give it back: once the
  // closing is over (several tabs closed together count once), and again when
  // the collector has let go of the rest. With none left open the engine
  // empties its own heap and caches too; with one open they are its working set.
  let givingBack = null;
  function giveBackMemorySoon() {
    const shell = window.zirnShell;
    if (!shell || typeof shell.giveBackMemory !== 'function') return;
    clearTimeout(givingBack);
    const step = (i) => {
      givingBack = setTimeout(() => {
        shell.giveBackMemory(docs.list.length === 0);
        if (i + 1 < GIVE_BACK_AFTER_MS.length) step(i + 1);
        else givingBack = null;
      }, GIVE_BACK_AFTER_MS[i] - (i ? GIVE_BACK_AFTER_MS[i - 1] : 0));
    };
    step(0);
  }

  // A reload opens the same id again: its failure must leave the id to the
  // document still showing it.
  async function open(chosen, reloading) {
    const before = docs.active;
    const host = $('viewer-host');
    let doc;
    try {
      // The stored settings (a book's place, reading defaults) are read meanwhile at start.
      const settings = window.TomelSettings;
      const [opened] = await Promise.all([docs.invoke('open_document', { id: chosen.id }), settings && settings.ready]);
      const shown = reloading ? null : openBook(opened);
      if (shown) {
        try { await docs.invoke('close_pdf', { id: chosen.id }); } catch (_) { /* dropped either way */ }
        return shown;
      }
      doc = makeDocument(opened || {}, chosen);
      doc.signed = Number(opened && opened.signatures) > 0;
      doc.certified = !!(opened && opened.certified === true);
      if (host) host.hidden = false;
      for (const other of docs.list) other.hide();
      if (!reloading) emit('opening', doc);
      await doc.load();
    } catch (e) {
      if (!reloading) {
        try { await docs.invoke('close_pdf', { id: chosen.id }); } catch (_) { /* dropped either way */ }
      }
      if (before) before.show();
      else if (host) host.hidden = true;
      if (doc && !reloading) emit('opening', null);
      throw e;
    }
    docs.list.push(doc);
    // Only a document the renderer could show goes into Recent; a reload is
    // already there. Not waited for: showing the document needs no answer.
    if (!reloading) Promise.resolve().then(() => docs.invoke('record_shown', { id: chosen.id })).catch(() => { /* Recent is a convenience */ });
    emit('loaded', doc);
    for (const type of FORWARDED) {
      doc.on(type, (detail) => { if (docs.active === doc) emit(type, detail, doc); });
    }
    return doc;
  }

  window.TomelDocuments = docs;
})();
