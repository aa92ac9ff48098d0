// What the right-click menu offers over a document. The application's
// commands are ribbon buttons, so each registry entry names the button it
// presses, and a button that is off for the document gives its tooltip as the
// reason the item is off. Decides from what is under the pointer which of
// five contexts applies (text, annotation, link, field, page) and installs
// the shared context menu on the page and on every book frame.
//
// Interface (global TomelMenu):
//   REGISTRY                      the commands, each with the `button` it presses
//   spec(facts) -> sections       items(facts) -> built items
//   init({docs})                  installs the menu on the page
//   watchFrame(doc, frameDoc, index)  gives a book's section frame the menu
//   search(text), copyText(text), copyFallback(text), follow(doc, address),
//   goTo(), printPage()           the actions of the menu's own items
//   facts: {context, text, range, record, href, external, open, signed, field, canSign}
(() => {
  'use strict';

  const REGISTRY = Object.freeze([
    { id: 'copy', label: 'Copy', icon: 'copy', button: 'cmd-copy', contexts: ['text'] },
    { id: 'highlight', label: 'Highlight', icon: 'highlighter', button: 'ann-highlight', contexts: ['text'] },
    { id: 'underline', label: 'Underline', icon: 'underline', button: 'ann-underline', contexts: ['text'] },
    { id: 'strike', label: 'Strike through', icon: 'strike', button: 'ann-strike', contexts: ['text'] },
    { id: 'note', label: 'Add note', icon: 'commentAdd', button: 'ann-note', contexts: ['text'] },
    { id: 'edit', label: 'Edit note or text', icon: 'rename', button: 'ann-edit', contexts: ['annotation'] },
    { id: 'delete', label: 'Delete', icon: 'trash', button: 'ann-delete', contexts: ['annotation'] },
    { id: 'rotate-left', label: 'Rotate left', icon: 'rotateLeft', button: 'rotate-left', contexts: ['page'] },
    { id: 'rotate-right', label: 'Rotate right', icon: 'rotateRight', button: 'rotate-right', contexts: ['page'] },
    { id: 'print', label: 'Print this page\u2026', icon: 'print', button: 'cmd-print', contexts: ['page'] },
  ].map(Object.freeze));

  let docs = null;
  const $ = (id) => document.getElementById(id);
  const has = (obj, name) => !!obj && typeof obj[name] === 'function';
  const collapse = (text) => String(text || '').replace(/\s+/g, ' ').trim();
  const EXTERNAL = /^(https?|mailto):/i;

  function shortened(text) {
    const t = collapse(text);
    return t.length > 28 ? t.slice(0, 27) + '\u2026' : t;
  }

  // ---- own actions -------------------------------------------------------

  function search(text) {
    const t = collapse(text);
    if (!t) return;
    if (has(window.TomelNav, 'show')) window.TomelNav.show('search', true);
    const box = $('search-query');
    if (!box) return;
    box.value = t;
    box.dispatchEvent(new Event('input', { bubbles: true }));
  }

  function copyFallback(text) {
    const area = document.createElement('textarea');
    area.readOnly = true;
    area.value = String(text);
    area.style.position = 'fixed';
    area.style.left = '-1000px';
    area.style.top = '0';
    document.body.appendChild(area);
    area.select();
    try { document.execCommand('copy'); } catch (_) { /* nothing more to try */ }
    area.remove();
  }

  function copyText(text) {
    const board = navigator.clipboard;
    if (!board || typeof board.writeText !== 'function') { copyFallback(text); return; }
    board.writeText(String(text)).catch(() => copyFallback(text));
  }

  function follow(doc, address) {
    const link = doc && doc.linkService;
    if (!link) return;
    const a = String(address || '');
    const hash = a.includes('#') ? a.slice(a.indexOf('#') + 1) : a;
    let text = hash;
    try { text = decodeURIComponent(hash); } catch (_) { /* keep it as written */ }
    const page = /^page=(\d+)/.exec(text);
    if (page) { link.goToPage(Number(page[1])); return; }
    let dest;
    try { dest = JSON.parse(text); } catch (_) { dest = text; }
    link.goToDestination(dest);
  }

  function goTo() {
    const box = $('page-input');
    if (!box) return;
    box.focus();
    box.select();
  }

  function printPage() {
    const print = $('cmd-print');
    if (!print || print.disabled) return;
    const current = document.querySelector('input[name="print-pages"][value="current"]');
    if (current) current.checked = true;
    if (window.TomelWindow && has(window.TomelWindow, 'showBackstage')) window.TomelWindow.showBackstage(true, 'print');
    if (current) current.dispatchEvent(new Event('change', { bubbles: true }));
  }

  // ---- what each context offers --------------------------------------------------

  function colourItems(record) {
    const swatches = (window.TomelAnnotations && window.TomelAnnotations.SWATCHES) || [];
    const own = Array.isArray(record && record.color) ? record.color : null;
    return swatches.map((s) => ({
      label: s.name,
      swatch: 'rgb(' + s.rgb.join(',') + ')',
      checked: !!own && own.length === 3 && own.every((v, i) => v === s.rgb[i]),
      action: () => { if (has(window.TomelAnnotateUI, 'applyAppearance')) window.TomelAnnotateUI.applyAppearance({ color: s.rgb.slice() }); },
    }));
  }

  function spec(facts) {
    const f = facts || {};
    switch (f.context) {
      case 'text':
        return [
          [{ command: 'copy', shortcut: 'Mod+C' }],
          ['highlight', 'underline', 'strike', 'note'],
          [{ item: { label: 'Search for \u201c' + shortened(f.text) + '\u201d', icon: 'find', action: () => search(f.text) } }],
        ];
      case 'annotation': {
        const r = f.record || {};
        const editable = !!r.editable;
        const movable = has(window.TomelAnnotations, 'movable') && window.TomelAnnotations.movable(r);
        const recolour = editable && movable && r.kind !== 'signature';
        return [
          [{ command: 'edit', disabled: editable ? false : 'Tomel shows this annotation as it is in the file.' },
            { item: { label: 'Colour', icon: 'colour', submenu: colourItems(r),
              disabled: recolour ? false : "This annotation's colour is kept as it is in the file." } }],
          [{ command: 'delete', danger: true }],
        ];
      }
      case 'link':
        return [[
          { item: { label: 'Open link', icon: f.external ? 'external' : 'link', action: () => { if (typeof f.open === 'function') f.open(); } } },
          { item: { label: 'Copy link address', icon: 'copy', action: () => copyText(f.href),
            disabled: f.external ? false : 'This link goes to a place in the document; it has no address to copy.' } },
        ]];
      case 'field':
        if (f.signed) {
          return [[{ item: { label: 'Signature details', icon: 'signatures',
            action: () => { if (has(window.TomelNav, 'show')) window.TomelNav.show('signatures', true); } } }]];
        }
        return [[{ item: { label: 'Sign here\u2026', icon: 'sign',
          disabled: f.canSign ? false : 'This PDF does not allow a signature to be added.',
          action: () => { if (has(window.TomelSignUI, 'signField')) window.TomelSignUI.signField(f.field); } } }]];
      default:
        return [
          ['rotate-left', 'rotate-right'],
          [{ item: { label: 'Go to page\u2026', icon: 'pageNext', action: goTo } }],
          ['print'],
        ];
    }
  }

  function actions(facts) {
    const f = facts || {};
    const button = (id) => {
      const c = REGISTRY.find((r) => r.id === id);
      return c ? $(c.button) : null;
    };
    return {
      run(id) {
        if (id === 'print') { printPage(); return; }
        // Clicking the menu cleared the page's selection; a book's stays in its frame.
        if (f.range) {
          const sel = window.getSelection();
          if (sel) { sel.removeAllRanges(); sel.addRange(f.range); }
        }
        if (id === 'copy') {
          if (has(window.TomelCommands, 'copy')) window.TomelCommands.copy();
          return;
        }
        const b = button(id);
        if (b && !b.disabled) b.click();
      },
      blocked(id) {
        const b = button(id);
        if (!b) return 'Not available here.';
        if (id === 'copy' && f.context === 'text') {
          const allowed = !window.TomelCommands || window.TomelCommands.copyAllowed !== false;
          return allowed ? false : (b.getAttribute('title') || 'This PDF does not allow copying its text');
        }
        return b.disabled ? (b.getAttribute('title') || 'Not available for this document.') : false;
      },
    };
  }

  function items(facts) {
    if (!has(window.RegistryMenu, 'build')) return [];
    const named = (facts || {}).context;
    const context = ['text', 'annotation', 'link', 'field'].includes(named) ? named : 'page';
    return window.RegistryMenu.build({ registry: REGISTRY, context, spec: spec(facts), act: actions(facts), all: true });
  }

  // ---- what is under the pointer ----------------------------------------------------

  function pageSelection(doc) {
    const sel = window.getSelection();
    if (!sel || sel.isCollapsed || !sel.rangeCount || !doc.scroller) return null;
    const range = sel.getRangeAt(0);
    if (!doc.scroller.contains(range.startContainer)) return null;
    return { text: sel.toString(), range: range.cloneRange() };
  }

  function pdfLink(doc, a) {
    const attr = a.getAttribute('href') || '';
    const external = EXTERNAL.test(attr);
    const holder = a.closest('[data-annotation-id]');
    const annotationId = holder ? holder.getAttribute('data-annotation-id') : null;
    const current = () => {
      if (a.isConnected || !annotationId) return a;
      const esc = window.CSS && CSS.escape ? CSS.escape(annotationId) : annotationId;
      return document.querySelector('[data-annotation-id="' + esc + '"] a[href]') || a;
    };
    return {
      context: 'link',
      external,
      href: external ? a.href : attr,
      open: () => {
        if (!external && doc.linkService) follow(doc, attr);
        else current().click();
      },
    };
  }

  async function pageFacts(event, target) {
    const doc = docs && docs.active;
    if (!doc || !doc.view || !target || !doc.view.contains(target)) return null;
    if (event.type === 'keydown') {
      const sel = pageSelection(doc);
      return sel ? { context: 'text', text: sel.text, range: sel.range } : { context: 'page' };
    }
    const el = target.nodeType === 1 ? target : target.parentElement;
    const a = el && el.closest('a[href]');
    if (a && a.closest('.annotationLayer')) return pdfLink(doc, a);
    const xps = el && el.closest('.xps-link');
    if (xps) {
      const title = xps.querySelector('title');
      const address = title ? title.textContent : '';
      return { context: 'link', external: true, href: address,
        open: () => { if (has(doc, 'openExternal')) doc.openExternal(address); } };
    }
    const sel = pageSelection(doc);
    const layer = doc.annotations;
    if (doc.kind === 'pdf' && layer && has(layer, 'pageAt')) {
      const x = event.clientX;
      const y = event.clientY;
      const page = layer.pageAt(x, y);
      if (page) {
        if (has(layer, 'loadPage')) await layer.loadPage(page);
        if (!sel && has(layer, 'hit')) {
          const record = layer.hit(page, x, y);
          if (record) {
            if (layer.tool !== 'annotation' && has(window.TomelAnnotateUI, 'setTool')) window.TomelAnnotateUI.setTool('annotation');
            if (has(layer, 'select')) layer.select(record.key);
            return { context: 'annotation', record };
          }
        }
        if (has(window.TomelSignUI, 'loadFields') && has(layer, 'toPdf')) {
          let fields = [];
          try { fields = (await window.TomelSignUI.loadFields(doc, page)) || []; } catch (_) { fields = []; }
          const pt = layer.toPdf(page, x, y) || {};
          const px = Array.isArray(pt) ? pt[0] : pt.x;
          const py = Array.isArray(pt) ? pt[1] : pt.y;
          const field = fields.find((fl) => fl.rect && px >= fl.rect[0] && px <= fl.rect[2] && py >= fl.rect[1] && py <= fl.rect[3]);
          if (field && !sel) {
            let perms = {};
            try { perms = (await (typeof doc.permissions === 'function' ? doc.permissions() : doc.permissions)) || {}; } catch (_) { perms = {}; }
            return {
              context: 'field',
              signed: !!field.signed,
              field: { page, rect: field.rect, name: field.name, label: field.label },
              canSign: layer.allowed !== false && perms.annotate !== false,
            };
          }
        }
      }
    }
    return sel ? { context: 'text', text: sel.text, range: sel.range } : { context: 'page' };
  }

  function frameFacts(doc, frameDoc, event, target) {
    if (event.type === 'keydown') return { context: 'page' };
    const el = target && (target.nodeType === 1 ? target : target.parentElement);
    const a = el && el.closest('a[href]');
    if (a) {
      const attr = a.getAttribute('href') || '';
      const View = frameDoc.defaultView || window;
      return { context: 'link', external: EXTERNAL.test(attr), href: attr,
        open: () => a.dispatchEvent(new View.MouseEvent('click', { bubbles: true, cancelable: true })) };
    }
    const sel = frameDoc.getSelection();
    const text = sel && !sel.isCollapsed ? sel.toString() : '';
    const layer = doc.annotations;
    if (!text && layer && layer.drawn && layer.drawn.size && doc.renderer && has(doc.renderer, 'getContents')) {
      const content = (doc.renderer.getContents() || []).find((c) => c.doc === frameDoc);
      if (content && content.overlayer && has(content.overlayer, 'hitTest')) {
        const hit = content.overlayer.hitTest({ x: event.clientX, y: event.clientY });
        const value = Array.isArray(hit) ? hit[0] : hit;
        const key = value !== undefined && value !== null ? layer.drawn.get(value) : undefined;
        const records = layer.records;
        const record = key === undefined ? null : records && has(records, 'get') ? records.get(key) : records && records[key];
        if (record) {
          if (layer.tool !== 'annotation' && has(window.TomelAnnotateUI, 'setTool')) window.TomelAnnotateUI.setTool('annotation');
          if (has(layer, 'select')) layer.select(key);
          return { context: 'annotation', record };
        }
      }
    }
    return text ? { context: 'text', text } : { context: 'page' };
  }

  const provideWith = (find) => (event, target) =>
    Promise.resolve(find(event, target)).then((facts) => (facts ? items(facts) : null));

  function watchFrame(doc, frameDoc) {
    if (!frameDoc || frameDoc.__tomelMenu || !has(window.ContextMenu, 'install')) return;
    frameDoc.__tomelMenu = true;
    const view = frameDoc.defaultView;
    window.ContextMenu.install({
      doc: frameDoc,
      frame: view ? view.frameElement : null,
      label: doc && doc.name,
      provide: provideWith((event, target) => frameFacts(doc, frameDoc, event, target)),
    });
  }

  function watchBook(doc) {
    if (!doc || !doc.renderer || !doc.foliate) return;
    if (has(doc.renderer, 'getContents')) {
      for (const c of doc.renderer.getContents() || []) watchFrame(doc, c.doc, c.index);
    }
    doc.foliate.addEventListener('load', (event) => {
      const d = event.detail || {};
      watchFrame(doc, d.doc, d.index);
    });
  }

  function init(options) {
    docs = (options && options.docs) || null;
    if (has(window.ContextMenu, 'install')) window.ContextMenu.install({ label: 'Tomel', provide: provideWith(pageFacts) });
    if (has(docs, 'on')) docs.on('loaded', watchBook);
  }

  window.TomelMenu = Object.freeze({
    REGISTRY, spec, items, init, watchFrame, search, copyText, copyFallback, follow, goTo, printPage,
  });
})();
