// Signing in the page: the editor of saved signing styles with its drawing
// pad, and the Signatures dialog that manages them. Styles are read and
// written only through TomelSignatures.
//
// The placing and certificate signing members are named here so the modules
// that call them find them; they wait for the native signing commands and do
// nothing yet.
//
// Interface (global TomelSignUI):
//   init({docs, invoke}), create(style, kind) -> Promise of the saved style or null
//   manage() -> Promise, resolved when the dialog closes
//   place(styleId, field), restyle(id), finish(), cancel(), showPane(on), drawPane(),
//   layerChanged(layer, what), signedFields(doc), loadFields(doc, page), drawFields(doc, page),
//   signField(field), certSign(options), signNow(settings, placing, field)
//   Pad: the drawing pad, exposed for the page tests
(() => {
  'use strict';

  const KINDS = ['type', 'draw', 'image'];
  const KIND_LABELS = { type: 'Type', draw: 'Draw', image: 'Image' };
  const PAD_W = 340, PAD_H = 150, STROKE = 2.6;
  const INK = 'rgb(24,36,72)';
  const IMAGE_LIMIT = 10 * 1024 * 1024;
  const IMAGE_TYPES = 'image/png,image/jpeg,image/webp,image/gif,image/bmp';
  const IMAGE_HINT = 'PNG or JPEG, a signature on a plain background.';
  const TEXT_PAUSE_MS = 200;

  const state = { docs: null, invoke: null, styleId: null, certPending: null, fields: new Map() };

  const S = () => window.TomelSignatures;
  const has = (o, k) => !!o && typeof o[k] === 'function';
  const round1 = (v) => Math.round(v * 10) / 10;
  const author = () => (window.TomelAnnotateUI && typeof window.TomelAnnotateUI.author === 'string' ? window.TomelAnnotateUI.author : '');

  function el(tag, attrs, text) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'className') node.className = v;
      else node.setAttribute(k, v === true ? '' : String(v));
    }
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  const ask = (options) => window.TomelDialog.ask(options);

  // ---- drawing pad ------------------------------------------------------------------

  class Pad {
    constructor(options) {
      const o = options || {};
      this.width = PAD_W;
      this.height = PAD_H;
      this.strokes = (o.strokes || []).map((s) => s.slice());
      this.undone = [];
      this.onChange = o.onChange || null;
      this.buttons = o.buttons || {};
      this.current = null;
      const ratio = window.devicePixelRatio || 1;
      const canvas = el('canvas', { id: 'sig-pad', className: 'sig-pad', 'aria-label': 'Draw your signature', role: 'img' });
      canvas.width = Math.round(PAD_W * ratio);
      canvas.height = Math.round(PAD_H * ratio);
      canvas.style.width = PAD_W + 'px';
      canvas.style.height = PAD_H + 'px';
      canvas.style.touchAction = 'none';
      this.canvas = canvas;
      this.ratio = ratio;
      canvas.addEventListener('pointerdown', (e) => this.#down(e));
      canvas.addEventListener('pointermove', (e) => this.#move(e));
      canvas.addEventListener('pointerup', () => this.#end());
      canvas.addEventListener('pointercancel', () => this.#end());
      this.draw();
    }

    #point(e) {
      // The pad's border is outside its pixels.
      const c = this.canvas;
      const b = c.getBoundingClientRect();
      const sx = this.width / Math.max(1, c.clientWidth || b.width), sy = this.height / Math.max(1, c.clientHeight || b.height);
      return [round1((e.clientX - b.left - c.clientLeft) * sx), round1((e.clientY - b.top - c.clientTop) * sy)];
    }

    #down(e) {
      if (e.button !== 0) return;
      e.preventDefault();
      try { this.canvas.setPointerCapture(e.pointerId); } catch (_) { /* drawing goes on without it */ }
      this.current = this.#point(e);
      this.strokes.push(this.current);
      this.undone = [];
      this.draw();
    }

    #move(e) {
      if (!this.current) return;
      const [x, y] = this.#point(e);
      const n = this.current.length;
      if (Math.hypot(x - this.current[n - 2], y - this.current[n - 1]) < 1) return;
      this.current.push(x, y);
      this.draw();
    }

    #end() {
      if (!this.current) return;
      this.current = null;
      this.draw();
      this.#changed();
    }

    #changed() { if (typeof this.onChange === 'function') this.onChange(); }

    draw() {
      const ctx = this.canvas.getContext('2d');
      if (ctx) {
        ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
        ctx.clearRect(0, 0, this.width, this.height);
        ctx.save();
        ctx.setLineDash([3, 3]);
        ctx.strokeStyle = 'rgba(0,0,0,0.25)';
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(24, this.height - 34);
        ctx.lineTo(316, this.height - 34);
        ctx.stroke();
        ctx.restore();
        ctx.strokeStyle = INK;
        ctx.lineWidth = STROKE;
        ctx.lineCap = 'round';
        ctx.lineJoin = 'round';
        for (const s of this.strokes) {
          ctx.beginPath();
          ctx.moveTo(s[0], s[1]);
          if (s.length === 2) ctx.lineTo(s[0] + 0.01, s[1]);
          for (let i = 2; i + 1 < s.length; i += 2) ctx.lineTo(s[i], s[i + 1]);
          ctx.stroke();
        }
      }
      const b = this.buttons;
      if (b.undo) b.undo.disabled = !this.strokes.length;
      if (b.clear) b.clear.disabled = !this.strokes.length;
      if (b.redo) b.redo.disabled = !this.undone.length;
    }

    undo() {
      if (!this.strokes.length) return;
      this.undone.push(this.strokes.pop());
      this.draw();
      this.#changed();
    }

    redo() {
      if (!this.undone.length) return;
      this.strokes.push(this.undone.pop());
      this.draw();
      this.#changed();
    }

    clear() {
      if (!this.strokes.length) return;
      this.strokes = [];
      this.undone = [];
      this.draw();
      this.#changed();
    }
  }

  // ---- the editor -----------------------------------------------------------------------

  function readFile(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(reader.error || new Error('unreadable'));
      reader.readAsDataURL(file);
    });
  }

  function check(id, label, on) {
    const wrap = el('label', { className: 'sig-check' });
    const box = el('input', { type: 'checkbox', id });
    box.checked = !!on;
    wrap.append(box, document.createTextNode(' ' + label));
    return { wrap, box };
  }

  function row(label, control, forId) {
    const wrap = el('div', { className: 'sig-row' });
    wrap.append(el('label', { className: 'sig-label', for: forId }, label), control);
    return wrap;
  }

  function select(id, options, value) {
    const s = el('select', { id });
    for (const [v, label] of options) {
      const o = el('option', { value: v }, label);
      s.append(o);
    }
    s.value = value;
    return s;
  }

  async function create(existing, firstKind) {
    const sigs = S();
    const old = existing && typeof existing === 'object' ? existing : null;
    const styles = sigs.styles;
    const authorName = author();
    const typedStart = old && old.typed && typeof old.typed.text === 'string' ? old.typed.text : (old ? old.printedName || '' : authorName);
    const v = {
      kind: old && KINDS.includes(old.kind) ? old.kind : (KINDS.includes(firstKind) ? firstKind : 'type'),
      font: old && old.typed && sigs.FONTS[old.typed.font] ? old.typed.font : 'handwritten',
      original: old && old.kind === 'image' && old.image ? (old.image.original || old.image.src) : null,
      image: old && old.kind === 'image' && old.image ? old.image : null,
      fileName: old && old.image && typeof old.image.fileName === 'string' ? old.image.fileName : '',
      outlines: old && old.kind === 'type' && old.typed && Array.isArray(old.outlines)
        ? { text: old.typed.text, font: old.typed.font, lists: old.outlines } : null,
    };
    const printedStart = old ? (typeof old.printedName === 'string' ? old.printedName : '') : authorName;
    let printedEdited = printedStart !== '' && printedStart !== typedStart;

    const body = el('div', { className: 'sig-create' });
    const tablist = el('div', { className: 'sig-tabs', role: 'tablist', 'aria-label': 'Kind of signature' });
    const tabs = {}, panels = {};
    for (const kind of KINDS) {
      tabs[kind] = el('button', { type: 'button', className: 'sig-tab', role: 'tab', id: 'sig-tab-' + kind, 'aria-controls': 'sig-panel-' + kind }, KIND_LABELS[kind]);
      panels[kind] = el('div', { id: 'sig-panel-' + kind, role: 'tabpanel', 'aria-labelledby': 'sig-tab-' + kind });
      tablist.append(tabs[kind]);
    }

    // Type
    const typeName = el('input', { type: 'text', id: 'sig-type-name', autocomplete: 'off', spellcheck: 'false' });
    typeName.value = typedStart;
    const typeFont = select('sig-type-font', Object.entries(sigs.FONTS).map(([k, f]) => [k, f.label]), v.font);
    panels.type.append(row('Name to sign', typeName, 'sig-type-name'), row('Signing style', typeFont, 'sig-type-font'));

    // Draw
    const padButtons = {
      undo: el('button', { type: 'button', id: 'sig-pad-undo', className: 'ribbon-btn' }, 'Undo'),
      redo: el('button', { type: 'button', id: 'sig-pad-redo', className: 'ribbon-btn' }, 'Redo'),
      clear: el('button', { type: 'button', id: 'sig-pad-clear', className: 'ribbon-btn' }, 'Clear'),
    };
    const pad = new Pad({ strokes: old && old.kind === 'draw' && Array.isArray(old.strokes) ? old.strokes : [], buttons: padButtons });
    padButtons.undo.addEventListener('click', () => pad.undo());
    padButtons.redo.addEventListener('click', () => pad.redo());
    padButtons.clear.addEventListener('click', () => pad.clear());
    const padActions = el('div', { className: 'sig-pad-actions' });
    padActions.append(padButtons.undo, padButtons.redo, padButtons.clear);
    panels.draw.append(pad.canvas, padActions, el('p', { className: 'sig-hint' }, 'Draw with a mouse, touch or a pen.'));

    // Image
    const file = el('input', { type: 'file', id: 'sig-image-file', accept: IMAGE_TYPES, hidden: true });
    const choose = el('button', { type: 'button', id: 'sig-image-choose', className: 'ribbon-btn' }, 'Choose image');
    const imageName = el('p', { id: 'sig-image-name', className: 'sig-hint' }, v.fileName || IMAGE_HINT);
    const white = check('sig-image-white', 'Remove white background', !(old && old.kind === 'image' && old.removeWhite === false));
    const fit = select('sig-image-fit', [['trim', 'Trim to the signature'], ['whole', 'Keep the whole image']],
      old && old.fit === 'whole' ? 'whole' : 'trim');
    const imageBox = el('div', { className: 'sig-image-box' });
    imageBox.append(file, choose, imageName);
    panels.image.append(imageBox, white.wrap, row('Image fit', fit, 'sig-image-fit'));

    // Preview and details
    const previewWrap = el('div', { className: 'sig-row' });
    const preview = el('div', { id: 'sig-preview', className: 'sig-preview', 'aria-live': 'polite', 'aria-label': 'Preview', role: 'region' });
    previewWrap.append(el('div', { className: 'sig-label' }, 'Preview'), preview,
      el('p', { className: 'sig-hint' }, 'The date is set when you place the signature.'));
    const left = el('div');
    left.append(...KINDS.map((k) => panels[k]));
    const top = el('div', { className: 'sig-top' });
    top.append(left, previewWrap);

    const count = styles.length;
    const name = el('input', { type: 'text', id: 'sig-name' });
    name.value = old ? old.name || '' : (count ? 'Signature ' + (count + 1) : 'My signature');
    const printed = el('input', { type: 'text', id: 'sig-printed' });
    printed.value = printedStart;
    const reason = el('input', { type: 'text', id: 'sig-reason', placeholder: 'For example, Reviewed and approved' });
    reason.value = old && typeof old.reason === 'string' ? old.reason : '';
    const showName = check('sig-show-name', 'Show printed name', old ? old.showName !== false : true);
    const showDate = check('sig-show-date', 'Show date', old ? old.showDate !== false : true);
    const showReason = check('sig-show-reason', 'Show reason', old ? !!old.showReason : false);
    const layout = select('sig-layout', Object.entries(sigs.LAYOUTS), old && old.layout === 'beside' ? 'beside' : 'above');
    const makeDefault = check('sig-default', 'Set as my default signature', old ? sigs.defaultId === old.id : count === 0);
    const details = el('div', { className: 'sig-details' });
    const flags = el('div');
    flags.append(showName.wrap, showDate.wrap, showReason.wrap);
    const more = el('div');
    more.append(row('Layout', layout, 'sig-layout'), makeDefault.wrap);
    details.append(row('Saved signature name', name, 'sig-name'), row('Printed name', printed, 'sig-printed'),
      row('Reason', reason, 'sig-reason'), flags, more);
    const problem = el('p', { id: 'sig-problem', className: 'sig-problem', role: 'alert', hidden: true });
    body.append(tablist, top, details, el('p', { className: 'sig-hint' }, 'Saved on this device. You can choose to sync it later.'), problem);

    function selectKind(kind, focus) {
      v.kind = kind;
      for (const k of KINDS) {
        const on = k === kind;
        tabs[k].setAttribute('aria-selected', String(on));
        tabs[k].tabIndex = on ? 0 : -1;
        panels[k].hidden = !on;
      }
      if (focus) tabs[kind].focus();
      update();
    }
    for (const k of KINDS) {
      tabs[k].addEventListener('click', () => selectKind(k));
      tabs[k].addEventListener('keydown', (e) => {
        if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
        e.preventDefault();
        const i = KINDS.indexOf(v.kind) + (e.key === 'ArrowRight' ? 1 : -1);
        selectKind(KINDS[(i + KINDS.length) % KINDS.length], true);
      });
    }

    // The style as entered: {style} or {problem}.
    async function build() {
      const style = {
        id: old ? old.id : sigs.newId(),
        name: name.value.trim(),
        kind: v.kind,
        printedName: printed.value.trim(),
        reason: reason.value.trim(),
        showName: showName.box.checked,
        showDate: showDate.box.checked,
        showReason: showReason.box.checked,
        layout: layout.value,
      };
      if (old && old.created) style.created = old.created;
      if (old && old.sync) style.sync = old.sync;
      if (v.kind === 'type') {
        const text = typeName.value.trim();
        if (!text) return { problem: 'Type the name to sign.' };
        const font = typeFont.value;
        if (!v.outlines || v.outlines.text !== text || v.outlines.font !== font) {
          const lists = await sigs.outlines(text, sigs.FONTS[font]);
          v.outlines = { text, font, lists };
        }
        style.typed = { text, font };
        style.outlines = v.outlines.lists;
      } else if (v.kind === 'draw') {
        if (!pad.strokes.length) return { problem: 'Draw your signature in the box.' };
        style.strokes = pad.strokes.map((s) => s.slice());
        style.strokeWidth = STROKE;
      } else {
        if (!v.image) return { problem: 'Choose an image of your signature.' };
        style.image = { src: v.image.src, width: v.image.width, height: v.image.height, fileName: v.fileName || '', original: v.original || v.image.src };
        style.removeWhite = white.box.checked;
        style.fit = fit.value;
      }
      return { style };
    }

    let asked = 0;
    async function update() {
      const mine = ++asked;
      let shown;
      try {
        const built = await build();
        if (built.problem) shown = el('p', { className: 'sig-hint' }, built.problem);
        else {
          const drawing = await sigs.compose(built.style, new Date());
          shown = sigs.svgElement(drawing, 300, 120);
        }
      } catch (e) {
        shown = el('p', { className: 'sig-hint' }, e && e.message ? e.message : String(e));
      }
      if (mine !== asked) return;
      preview.replaceChildren(shown);
    }

    let pause = null;
    const later = () => { clearTimeout(pause); pause = setTimeout(update, TEXT_PAUSE_MS); };
    typeName.addEventListener('input', () => {
      if (!printedEdited) printed.value = typeName.value;
      later();
    });
    printed.addEventListener('input', () => { printedEdited = true; later(); });
    name.addEventListener('input', later);
    reason.addEventListener('input', later);
    for (const c of [typeFont, layout, fit, showName.box, showDate.box, showReason.box, white.box]) c.addEventListener('change', () => {
      if (c === fit || c === white.box) prepareImage();
      else update();
    });
    pad.onChange = update;

    async function prepareImage() {
      if (!v.original) { update(); return; }
      try {
        v.image = await sigs.readImage(v.original, { removeWhite: white.box.checked, trim: fit.value === 'trim' });
        imageName.textContent = v.fileName || IMAGE_HINT;
      } catch (e) {
        v.image = null;
        imageName.textContent = e.message;
      }
      update();
    }

    choose.addEventListener('click', () => file.click());
    file.addEventListener('change', async () => {
      const f = file.files && file.files[0];
      if (!f) return;
      if (f.size > IMAGE_LIMIT) { imageName.textContent = 'This image is larger than 10 MB. Choose a smaller one.'; return; }
      let data;
      try { data = await readFile(f); } catch (_) { imageName.textContent = 'This file could not be read.'; return; }
      v.original = data;
      v.fileName = f.name || '';
      imageName.textContent = v.fileName;
      await prepareImage();
    });

    const showProblem = (text) => { problem.textContent = text; problem.hidden = false; };
    const saved = ask({
      title: old ? 'Change signature' : 'Create signature',
      body,
      className: 'sig-dialog',
      cancel: null,
      buttons: [
        { label: 'Cancel', value: null },
        {
          label: 'Save signature', primary: true,
          act: async () => {
            let built;
            try { built = await build(); } catch (e) { showProblem(e.message); return undefined; }
            if (built.problem) { showProblem(built.problem); return undefined; }
            if (!built.style.name) { showProblem('Give the signature a name.'); name.focus(); return undefined; }
            try {
              return sigs.save(built.style, makeDefault.box.checked);
            } catch (e) {
              showProblem(e.message);
              return undefined;
            }
          },
        },
      ],
    });
    selectKind(v.kind);
    return saved;
  }

  // ---- the Signatures dialog --------------------------------------------------------------

  // Signature sync is not in this build yet: these are the texts the dialog
  // shows without it.
  const SYNC = Object.freeze({
    banner: 'This device only \u00b7 Signing in is optional',
    button: 'Sign in to sync',
    cellTitle: 'Turn on sync to keep signatures in your account',
    status: 'Local only',
  });

  const layerOfActive = () => {
    const doc = state.docs ? state.docs.active : null;
    return doc && doc.kind === 'pdf' && doc.annotations ? doc.annotations : null;
  };

  async function manage() {
    const sigs = S();
    sigs.load();
    let selected = sigs.defaultId;
    let placeButton = null;

    const body = el('div', { className: 'sig-manage' });
    const banner = el('div', { className: 'sig-banner' });
    const syncState = el('span', { id: 'sig-sync-state', className: 'sig-sync-state' }, SYNC.banner);
    const syncButton = el('button', { type: 'button', id: 'sig-sync', className: 'ribbon-btn' }, SYNC.button);
    syncButton.addEventListener('click', () => {
      const sync = window.TomelSync;
      if (has(sync, 'settings')) Promise.resolve(sync.settings()).finally(draw);
    });
    banner.append(syncState, syncButton);
    const locked = el('div', { id: 'sig-locked', className: 'sig-locked', hidden: true });
    locked.append(el('span', {}, 'Your synced signatures and certificate keys are locked on this device.'),
      el('button', { type: 'button', id: 'sig-unlock', className: 'ribbon-btn' }, 'Unlock'));

    const topRow = el('div', { className: 'sig-manage-top' });
    const createButton = el('button', { type: 'button', id: 'sig-create', className: 'ribbon-btn brand-action' }, 'Create signature');
    const countText = el('span', { id: 'sig-count', className: 'sig-count' });
    topRow.append(createButton, countText);

    const table = el('table', { id: 'sig-table', className: 'sig-table' });
    const head = el('thead');
    const headRow = el('tr');
    for (const t of ['Name and style', 'Appearance', 'Sync', 'Status']) headRow.append(el('th', { scope: 'col' }, t));
    head.append(headRow);
    const rows = el('tbody');
    table.append(head, rows);
    const empty = el('p', { id: 'sig-empty', className: 'sig-hint', hidden: true }, 'No saved signatures yet. Create one to place it on documents.');

    const foot = el('div', { className: 'sig-manage-foot' });
    const selectedText = el('span', { id: 'sig-selected' });
    const actions = el('div', { className: 'sig-manage-actions' });
    const editButton = el('button', { type: 'button', id: 'sig-edit', className: 'ribbon-btn' }, 'Change');
    const defaultButton = el('button', { type: 'button', id: 'sig-set-default', className: 'ribbon-btn' }, 'Set default');
    const renameButton = el('button', { type: 'button', id: 'sig-rename', className: 'ribbon-btn' }, 'Rename');
    const deleteButton = el('button', { type: 'button', id: 'sig-delete', className: 'ribbon-btn' }, 'Delete');
    actions.append(editButton, defaultButton, renameButton, deleteButton);
    foot.append(selectedText, actions);
    const hint = el('p', { id: 'sig-hint', className: 'sig-hint' },
      'Create, place and save signatures without an account. Signing in lets you keep them in your account, encrypted.');
    body.append(banner, locked, topRow, table, empty, foot, hint);

    const today = new Date();
    function lookOf(style, cell) {
      sigs.compose(style, today).then((drawing) => { cell.replaceChildren(sigs.svgElement(drawing, 220, 44)); },
        () => { cell.replaceChildren(document.createTextNode('Cannot be shown')); });
    }

    function focusRow(id) {
      const r = rows.querySelector(`tr[data-id="${CSS.escape(id)}"]`);
      if (r) r.focus();
    }

    function draw() {
      const styles = sigs.styles;
      if (selected && !sigs.get(selected)) selected = null;
      countText.textContent = styles.length === 1 ? '1 saved signature' : styles.length + ' saved signatures';
      table.hidden = !styles.length;
      empty.hidden = !!styles.length;
      rows.replaceChildren();
      for (const style of styles) {
        const on = style.id === selected;
        const tr = el('tr', { 'data-id': style.id, 'aria-selected': String(on) });
        tr.tabIndex = on ? 0 : -1;
        const nameCell = el('td');
        nameCell.append(el('strong', {}, style.name || ''));
        if (style.id === sigs.defaultId) nameCell.append(document.createTextNode(' '), el('span', { className: 'sig-badge' }, 'Default'));
        nameCell.append(el('span', { className: 'sig-kind' }, sigs.describe(style)));
        const look = el('td', { className: 'sig-look' });
        lookOf(style, look);
        const syncCell = el('td');
        const box = el('input', { type: 'checkbox', className: 'sig-sync-box', 'aria-label': 'Sync ' + (style.name || ''), title: SYNC.cellTitle });
        box.checked = false;
        box.disabled = true;
        box.addEventListener('click', (e) => e.stopPropagation());
        syncCell.append(box);
        const status = el('td', { className: 'sig-sync-status' }, SYNC.status);
        tr.append(nameCell, look, syncCell, status);
        tr.addEventListener('click', () => { selected = style.id; draw(); focusRow(style.id); });
        tr.addEventListener('dblclick', () => {
          selected = style.id;
          draw();
          if (placeButton && !placeButton.disabled) placeButton.click();
        });
        tr.addEventListener('keydown', (e) => {
          if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
          e.preventDefault();
          const list = sigs.styles;
          const at = list.findIndex((x) => x.id === style.id) + (e.key === 'ArrowDown' ? 1 : -1);
          if (at < 0 || at >= list.length) return;
          selected = list[at].id;
          draw();
          focusRow(selected);
        });
        rows.append(tr);
      }
      const chosen = sigs.get(selected);
      selectedText.textContent = chosen ? 'Selected: ' + (chosen.name || '') : '';
      for (const b of [editButton, renameButton, deleteButton]) b.disabled = !chosen;
      defaultButton.disabled = !chosen || chosen.id === sigs.defaultId;
      if (placeButton) {
        const layer = layerOfActive();
        const refused = !!layer && layer.allowed === false;
        placeButton.disabled = !chosen || !layer || refused;
        if (!layer) placeButton.title = 'Open a PDF to place a signature';
        else if (refused) placeButton.title = 'This PDF cannot be changed';
        else placeButton.removeAttribute('title');
      }
    }

    createButton.addEventListener('click', async () => {
      const made = await create(null);
      if (made) selected = made.id;
      draw();
    });
    editButton.addEventListener('click', async () => {
      const style = sigs.get(selected);
      if (!style) return;
      await create(style);
      draw();
    });
    defaultButton.addEventListener('click', () => {
      if (!sigs.get(selected)) return;
      try { sigs.setDefault(selected); } catch (e) { console.error(e); }
      draw();
    });
    renameButton.addEventListener('click', async () => {
      const style = sigs.get(selected);
      if (!style) return;
      const input = el('input', { type: 'text', id: 'sig-rename-input', 'aria-label': 'Name' });
      input.value = style.name || '';
      const wrap = el('div', { className: 'sig-manage' });
      wrap.append(input);
      const answer = await ask({
        title: 'Rename signature', body: wrap, cancel: null,
        buttons: [{ label: 'Cancel', value: null },
          { label: 'Rename', primary: true, act: () => (input.value.trim() ? input.value.trim() : undefined) }],
      });
      if (answer) {
        try { sigs.rename(style.id, answer); } catch (e) { console.error(e); }
      }
      draw();
    });
    deleteButton.addEventListener('click', async () => {
      const style = sigs.get(selected);
      if (!style) return;
      // Without sync every style lives on this device only.
      const answer = await ask({
        title: 'Delete signature',
        text: ['Delete \u201c' + (style.name || '') + '\u201d from this device?', 'Signatures already placed in documents stay as they are.'],
        cancel: false,
        buttons: [{ label: 'Delete', value: true, danger: true }, { label: 'Cancel', value: false, primary: true }],
      });
      if (answer === true) {
        try { sigs.remove(style.id); } catch (e) { console.error(e); }
        selected = sigs.defaultId;
      }
      draw();
    });

    const closed = ask({
      title: 'Signatures', body, className: 'sig-manage-dialog', cancel: null,
      buttons: [{ label: 'Close', value: null },
        { label: 'Place selected signature', primary: true, act: () => (sigs.get(selected) ? selected : undefined) }],
    });
    const dialog = body.closest('dialog');
    placeButton = dialog ? dialog.querySelector('.dialog-actions .brand-action') : null;
    draw();
    const answer = await closed;
    if (answer && sigs.get(answer)) await place(answer);
  }

  // ---- placing and signing (waiting for the native signing commands) ---------------------

  async function place() {}
  function restyle() {}
  function finish() {}
  function cancel() {}
  function showPane() {}
  function drawPane() {}
  function layerChanged() {}
  async function signedFields() { return null; }
  async function loadFields() { return []; }
  async function drawFields() {}
  async function signField() {}
  async function certSign() {}
  async function signNow() {}

  // ---- start --------------------------------------------------------------------------

  function init(options) {
    const o = options || {};
    state.docs = o.docs || null;
    state.invoke = typeof o.invoke === 'function' ? o.invoke : null;
    if (has(S(), 'init')) S().init();
    const manageButton = document.getElementById('sign-manage');
    if (manageButton) manageButton.addEventListener('click', () => { manage(); });
    // The certificates module leaves this button to the signing flow once
    // this module is in the page.
    const certs = document.getElementById('sign-certificates');
    if (certs) {
      certs.removeAttribute('data-later');
      certs.setAttribute('data-ready-title', 'Certificates for signing');
      certs.title = 'Certificates for signing';
      certs.addEventListener('click', () => {
        if (has(window.TomelCertificates, 'manage')) window.TomelCertificates.manage({});
      });
    }
  }

  window.TomelSignUI = Object.freeze({
    init, create, manage, place, restyle, finish, cancel, showPane, drawPane, layerChanged,
    signedFields, loadFields, drawFields, signField, certSign, signNow, Pad,
    get docs() { return state.docs; },
    get styleId() { return state.styleId; },
    get certPending() { return state.certPending; },
    get fields() { return state.fields; },
  });
})();
