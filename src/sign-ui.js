// Signing in the page: the editor of saved signing styles with its drawing
// pad, and the Signatures dialog that manages them. Styles are read and
// written only through TomelSignatures.
//
// Placing follows the annotation layer's placing record; signing with a
// certificate goes through the same placement, and the signed copy is always
// a new file, so the open document is never written by signing.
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

  // The texts the dialog shows while sync is unknown or not signed in.
  const SYNC = Object.freeze({
    banner: 'This device only \u00b7 Signing in is optional',
    button: 'Sign in to sync',
    cellTitle: 'Turn on sync to keep signatures in your account',
    keptTitle: 'Keep this signature in your account',
    status: 'Local only',
  });
  const Sync = () => window.TomelSync;
  const syncStatus = () => { const sync = Sync(); return sync && sync.status ? sync.status : null; };

  const layerOfActive = () => {
    const doc = state.docs ? state.docs.active : null;
    return doc && doc.kind === 'pdf' && doc.annotations ? doc.annotations : null;
  };

  // The styles' store failed: its sentence, once, wherever the person is.
  function tellStoreProblem() {
    const sigs = S();
    const text = has(sigs, 'takeProblem') ? sigs.takeProblem() : null;
    if (text) ask({ title: 'Saved signatures', text, buttons: [{ label: 'OK', value: true, primary: true }], cancel: true });
  }
  const stored = (fn) => {
    try { fn(); } catch (e) { ask({ title: 'Saved signatures', text: e.message, buttons: [{ label: 'OK', value: true, primary: true }], cancel: true }); }
  };

  async function manage() {
    const sigs = S();
    sigs.load();
    let selected = sigs.defaultId;
    let placeButton = null;
    let dialogShown = false;

    const body = el('div', { className: 'sig-manage' });
    const banner = el('div', { className: 'sig-banner' });
    const syncState = el('span', { id: 'sig-sync-state', className: 'sig-sync-state' }, SYNC.banner);
    const syncButton = el('button', { type: 'button', id: 'sig-sync', className: 'ribbon-btn' }, SYNC.button);
    syncButton.addEventListener('click', () => {
      const sync = Sync();
      if (has(sync, 'settings')) Promise.resolve(sync.settings()).catch((e) => console.error(e)).finally(draw);
    });
    banner.append(syncState, syncButton);
    const locked = el('div', { id: 'sig-locked', className: 'sig-locked', hidden: true });
    locked.append(el('span', {}, 'Your synced signatures and certificate keys are locked on this device.'),
      el('button', { type: 'button', id: 'sig-unlock', className: 'ribbon-btn' }, 'Unlock'));
    locked.lastChild.addEventListener('click', () => {
      const sync = Sync();
      if (has(sync, 'unlock')) Promise.resolve(sync.unlock()).catch((e) => console.error(e)).finally(draw);
    });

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

    function drawBanner() {
      const status = syncStatus();
      const signedIn = !!(status && status.signedIn);
      banner.classList.toggle('signed-in', signedIn);
      if (!signedIn) {
        syncState.textContent = SYNC.banner;
        syncButton.textContent = SYNC.button;
      } else {
        syncState.textContent = 'Signed in' + (status.account ? ' as ' + status.account : '') + (status.on ? '' : ' \u00b7 Sync is off');
        syncButton.textContent = status.on ? 'Sync settings' : 'Turn on sync';
      }
      locked.hidden = !(signedIn && status.on && !status.unlocked);
    }

    function syncOf(style) {
      const sync = Sync();
      return has(sync, 'describe') ? sync.describe(style) : { box: false, enabled: false, text: SYNC.status };
    }

    function draw() {
      if (!body.isConnected && dialogShown) return;
      drawBanner();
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
        const said = syncOf(style);
        const box = el('input', { type: 'checkbox', className: 'sig-sync-box', 'aria-label': 'Sync ' + (style.name || ''),
          title: said.enabled ? SYNC.keptTitle : SYNC.cellTitle });
        box.checked = !!said.box;
        box.disabled = !said.enabled;
        box.addEventListener('click', (e) => e.stopPropagation());
        box.addEventListener('change', () => {
          const sync = Sync();
          try {
            if (has(sync, 'setStyle')) Promise.resolve(sync.setStyle(style.id, box.checked)).then((held) => { if (held === false) draw(); });
          } catch (e) { console.error(e); }
          draw();
        });
        syncCell.append(box);
        const status = el('td', { className: 'sig-sync-status' }, said.text);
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
      stored(() => sigs.setDefault(selected));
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
        stored(() => sigs.rename(style.id, answer));
      }
      draw();
    });
    deleteButton.addEventListener('click', async () => {
      const style = sigs.get(selected);
      if (!style) return;
      const status = syncStatus();
      const synced = !!(status && status.on && style.sync && style.sync.rev && style.sync.off !== true);
      const first = synced
        ? 'Delete \u201c' + (style.name || '') + '\u201d? It is also removed from your Kestrune account and your other devices.'
        : 'Delete \u201c' + (style.name || '') + '\u201d from this device?';
      const answer = await ask({
        title: 'Delete signature',
        text: [first, 'Signatures already placed in documents stay as they are.'],
        cancel: false,
        buttons: [{ label: 'Delete', value: true, danger: true }, { label: 'Cancel', value: false, primary: true }],
      });
      if (answer === true) {
        stored(() => sigs.remove(style.id));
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
    dialogShown = true;
    draw();
    tellStoreProblem();
    const stopStyles = has(sigs, 'on') ? sigs.on(draw) : () => {};
    const sync = Sync();
    const stop = has(sync, 'on') ? sync.on(draw) : () => {};
    if (has(sync, 'refresh')) {
      sync.refresh(true).then(() => { if (sync.ready()) return sync.run(); return null; }).catch((e) => console.error(e));
    }
    const answer = await closed.finally(() => { stop(); stopStyles(); });
    if (answer && sigs.get(answer)) await place(answer);
  }

  // ---- placing and signing ----------------------------------------------------------

  const MM = 72 / 25.4;
  const $ = (id) => document.getElementById(id);
  const A = () => window.TomelAnnotations;
  const C = () => window.TomelCertificates;
  const activeDoc = () => (state.docs && state.docs.active) || null;
  const layerOf = (doc) => (doc && doc.annotations && has(doc.annotations, 'startPlacing') ? doc.annotations : null);
  const refuses = (layer) => !layer || layer.allowed === false
    || (window.TomelAnnotateUI && window.TomelAnnotateUI.annotateAllowed === false);
  const quoted = (t) => '\u201c' + t + '\u201d';
  // "changed: The password is wrong." shows without its word.
  const bare = (e) => String(e && e.message !== undefined ? e.message : e).replace(/^[a-z][a-z-]*:\s*/, '');

  function say(text) {
    if (has(window.TomelSaving, 'say')) window.TomelSaving.say(text);
  }

  function pageBox(doc, page) {
    const layer = layerOf(doc);
    const viewer = doc && doc.viewer;
    const view = viewer && has(viewer, 'getPageView') ? viewer.getPageView(page - 1) : null;
    const box = view && view.viewport && view.viewport.viewBox;
    if (Array.isArray(box) && box.length === 4) return box;
    const p = view && view.pdfPage && view.pdfPage.view;
    if (Array.isArray(p) && p.length === 4) return p;
    return layer ? [0, 0, 612, 792] : [0, 0, 612, 792];
  }

  function currentPage(doc) {
    const n = doc && doc.viewer && doc.viewer.currentPageNumber;
    return Number.isInteger(n) && n >= 1 ? n : 1;
  }

  const centreOf = (b) => [(b[0] + b[2]) / 2, (b[1] + b[3]) / 2];
  const boundsOf = (r) => (has(A(), 'boundsOf') ? A().boundsOf(r) : r.rect);

  function normal(rect) {
    return [Math.min(rect[0], rect[2]), Math.min(rect[1], rect[3]), Math.max(rect[0], rect[2]), Math.max(rect[1], rect[3])];
  }

  function fitInto(b, field) {
    const ratio = (b[2] - b[0]) / Math.max(1e-6, b[3] - b[1]);
    const fw = field[2] - field[0], fh = field[3] - field[1];
    let w = fw - 4, h = w / ratio;
    if (h > fh - 4) { h = fh - 4; w = h * ratio; }
    const [cx, cy] = centreOf(field);
    return [cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2];
  }

  const cachedFields = (doc, page) => state.fields.get(doc.id + ':' + page) || [];

  function fieldUnder(doc, record) {
    if (!doc || !record) return null;
    const [cx, cy] = centreOf(boundsOf(record));
    return cachedFields(doc, record.page).find((f) => !f.signed && !f.hidden
      && cx >= f.rect[0] && cx <= f.rect[2] && cy >= f.rect[1] && cy <= f.rect[3]) || null;
  }

  function exactlyIn(doc, record) {
    const f = fieldUnder(doc, record);
    if (!f) return null;
    const b = boundsOf(record);
    return b[0] >= f.rect[0] - 0.5 && b[1] >= f.rect[1] - 0.5 && b[2] <= f.rect[2] + 0.5 && b[3] <= f.rect[3] + 0.5 ? f : null;
  }

  function snap(record) {
    const doc = activeDoc();
    const on = $('sign-snap');
    if (!record || (on && !on.checked)) return null;
    const f = fieldUnder(doc, record);
    return f ? A().resized(record, fitInto(boundsOf(record), f.rect)) : null;
  }

  async function composed(style) {
    const sigs = S();
    const drawing = await sigs.compose(style, new Date());
    await sigs.prepare(drawing);
    return drawing;
  }

  // The page as the person sees it: the renderer's viewport at scale 1 turned
  // by the page's /Rotate (none before the page is known).
  function shownViewport(doc, page) {
    const viewer = doc && doc.viewer;
    const view = viewer && has(viewer, 'getPageView') ? viewer.getPageView(page - 1) : null;
    const p = view && view.pdfPage;
    return p && typeof p.getViewport === 'function' ? p.getViewport({ scale: 1 }) : null;
  }

  // A PDF rectangle as [left, top, width, height] on the page as shown.
  function shownPlace(doc, page, b) {
    const vp = shownViewport(doc, page);
    if (!vp) { const box = pageBox(doc, page); return [b[0] - box[0], box[3] - b[3], b[2] - b[0], b[3] - b[1]]; }
    const [u1, v1] = vp.convertToViewportPoint(b[0], b[1]), [u2, v2] = vp.convertToViewportPoint(b[2], b[3]);
    return [Math.min(u1, u2), Math.min(v1, v2), Math.abs(u2 - u1), Math.abs(v2 - v1)];
  }

  function placeFromShown(doc, page, [x, y, w, h]) {
    const vp = shownViewport(doc, page);
    if (!vp) { const box = pageBox(doc, page); const left = box[0] + x, top = box[3] - y; return [left, top - h, left + w, top]; }
    return normal([...vp.convertToPdfPoint(x, y), ...vp.convertToPdfPoint(x + w, y + h)]);
  }

  function recordOf(style, drawing, page) {
    const [, , W, H] = drawing.bbox;
    const vp = shownViewport(activeDoc(), page);
    const quarter = !!vp && vp.rotation % 180 !== 0;  // the drawing stands upright on a turned page
    const w = W - drawing.bbox[0], h = H - drawing.bbox[1];
    return A().create('signature', page, {
      rect: quarter ? [0, 0, h, w] : [0, 0, w, h],
      sig: { bbox: drawing.bbox, content: drawing.content, svg: drawing.svg, images: drawing.images },
      alt: drawing.alt, styleName: style.name,
    }, author());
  }

  async function styleFor(styleId) {
    const sigs = S();
    let style = (styleId && sigs.get(styleId)) || sigs.defaultStyle();
    if (!style) style = await create(null, 'type');
    return style || null;
  }

  async function loadAllFields(doc) {
    for (let n = 1; n <= (doc.pageCount || 0); n++) await loadFields(doc, n);
  }

  async function place(styleId, field) {
    const doc = activeDoc();
    const layer = layerOf(doc);
    if (!layer) return;
    if (refuses(layer)) { say('This PDF cannot be changed, so a signature cannot be placed on it.'); return; }
    const style = await styleFor(styleId);
    if (!style) return;
    let record;
    try {
      const drawing = await composed(style);
      if (field) {
        record = recordOf(style, drawing, field.page);
        record = A().resized(record, fitInto(boundsOf(record), normal(field.rect)));
      } else {
        let target = null;
        const snapOn = !$('sign-snap') || $('sign-snap').checked;
        if (state.certPending && snapOn) {
          for (let n = 1; n <= (doc.pageCount || 0) && !target; n++) {
            const f = (await loadFields(doc, n)).find((x) => !x.signed && !x.hidden);
            if (f) target = f;
          }
        }
        if (target) {
          record = recordOf(style, drawing, target.page);
          record = A().resized(record, fitInto(boundsOf(record), target.rect));
        } else {
          const scroller = doc.scroller;
          const r = scroller ? scroller.getBoundingClientRect() : null;
          const page = r ? layer.pageAt(r.left + r.width / 2, r.top + r.height / 2) : 0;
          const n = page || currentPage(doc);
          record = recordOf(style, drawing, n);
          const b = boundsOf(record);
          const w = b[2] - b[0], h = b[3] - b[1];
          const c = page ? layer.toPdf(page, r.left + r.width / 2, r.top + r.height / 2) : centreOf(pageBox(doc, n));
          record = A().resized(record, [c[0] - w / 2, c[1] - h / 2, c[0] + w / 2, c[1] + h / 2]);
        }
      }
    } catch (e) {
      say('This signature could not be placed: ' + bare(e));
      return;
    }
    state.styleId = style.id;
    layer.keepProportions = !$('sign-keep') || $('sign-keep').checked;
    layer.snapPlacing = snap;
    loadAllFields(doc).then(() => drawPane(), () => {});
    layer.startPlacing(record);
    showPane(true);
    const x = $('sign-x');
    if (x) x.focus({ preventScroll: true });
  }

  async function restyle(id) {
    const doc = activeDoc();
    const layer = layerOf(doc);
    const sigs = S();
    const style = sigs.get(id);
    if (!layer || !layer.placing || !style) return;
    let drawing;
    try { drawing = await composed(style); } catch (e) { say('This signature could not be placed: ' + bare(e)); return; }
    const old = boundsOf(layer.placing);
    const ratio = (drawing.bbox[2] - drawing.bbox[0]) / Math.max(1e-6, drawing.bbox[3] - drawing.bbox[1]);
    const h = old[3] - old[1], w = h * ratio, cx = (old[0] + old[2]) / 2;
    let record = recordOf(style, drawing, layer.placing.page);
    record = A().resized(record, [cx - w / 2, old[1], cx + w / 2, old[3]]);
    record = snap(record) || record;
    state.styleId = style.id;
    layer.movePlacing(record.page, boundsOf(record));
    layer.placing = { ...layer.placing, sig: record.sig, alt: record.alt, styleName: record.styleName };
    layer.drawAll();
    drawPane();
  }

  function finish() {
    const doc = activeDoc();
    const layer = layerOf(doc);
    if (!layer || !layer.placing) return;
    if (state.certPending) {
      const settings = state.certPending;
      signNow(settings, layer.placing, null);
      return;
    }
    if (exactlyIn(doc, layer.placing)) return;
    layer.finishPlacing();
    showPane(false);
    say('Signature placed. It is written into the PDF when you save.');
  }

  function cancel() {
    state.certPending = null;
    const layer = layerOf(activeDoc());
    if (layer) layer.cancelPlacing();
    showPane(false);
  }

  function showPane(on) {
    const pane = $('sign-pane');
    const button = $('sign-place');
    if (pane) pane.hidden = !on;
    if (button) {
      button.classList.toggle('active', !!on);
      button.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
    if (!on) { state.certPending = null; return; }
    if (has(window.TomelAnnotateUI, 'showInspector')) window.TomelAnnotateUI.showInspector(false);
    drawPane();
  }

  function writeNumber(input, value) {
    if (input && document.activeElement !== input) input.value = String(round1(value / MM));
  }

  function drawPane() {
    const pane = $('sign-pane');
    if (!pane || pane.hidden) return;
    const doc = activeDoc();
    const layer = layerOf(doc);
    const record = layer && layer.placing;
    const waiting = !!state.certPending;
    const done = $('sign-done'), certButton = $('sign-cert'), note = $('sign-field-note');
    if ($('sign-pane-title')) $('sign-pane-title').textContent = waiting ? 'Certificate signature' : 'Signature placement';
    if (done) { done.textContent = waiting ? 'Sign and save a copy\u2026' : 'Place signature'; done.disabled = false; done.removeAttribute('title'); }
    if (certButton) { certButton.hidden = waiting; certButton.classList.remove('brand-action'); }
    const select = $('sign-style');
    const styles = S().styles || [];
    if (select) {
      const ids = styles.map((s) => s.id).join('\n');
      if (select.dataset.ids !== ids) {
        select.replaceChildren(...styles.map((s) => el('option', { value: s.id }, s.name || '')));
        select.dataset.ids = ids;
      }
      if (state.styleId) select.value = state.styleId;
    }
    if (!record) return;
    const inField = exactlyIn(doc, record);
    const where = $('sign-where');
    if (where) where.textContent = inField ? inField.label + ' field, page ' + record.page : 'Page ' + record.page + ', anywhere on the page';
    if (note) {
      note.hidden = !(inField && !waiting);
      note.textContent = note.hidden ? '' : 'A signature field is signed with a certificate: use Sign with certificate to sign \u201c'
        + inField.label + '\u201d. To place the signature as a picture only, drag it out of the field.';
    }
    if (inField && !waiting) {
      if (done) { done.disabled = true; done.title = 'A signature field is signed with a certificate'; }
      if (certButton) certButton.classList.add('brand-action');
    }
    const [x, y, w, h] = shownPlace(doc, record.page, boundsOf(record));
    writeNumber($('sign-x'), x);
    writeNumber($('sign-y'), y);
    writeNumber($('sign-w'), w);
    writeNumber($('sign-h'), h);
  }

  function fromPane(changed) {
    const doc = activeDoc();
    const layer = layerOf(doc);
    const record = layer && layer.placing;
    if (!record) return;
    const read = (id) => { const v = $(id); return v ? Number(String(v.value).trim().replace(',', '.')) * MM : NaN; };
    let x = read('sign-x'), y = read('sign-y'), w = read('sign-w'), h = read('sign-h');
    const values = [x, y, w, h];
    if (values.some((v) => !Number.isFinite(v)) || w < 2 || h < 2) return;
    const shown = shownPlace(doc, record.page, boundsOf(record));
    const ratio = shown[2] / Math.max(1e-6, shown[3]);
    if ($('sign-keep') && $('sign-keep').checked) {
      if (changed === 'sign-w') h = w / ratio;
      else if (changed === 'sign-h') w = h * ratio;
    }
    layer.movePlacing(record.page, placeFromShown(doc, record.page, [x, y, w, h]));
    const active = document.activeElement;
    if (active && active.id === changed && active.blur) { /* keep the focus; the other numbers update */ }
    for (const id of ['sign-x', 'sign-y', 'sign-w', 'sign-h']) if (id !== changed) writeNumber($(id), [x, y, w, h][['sign-x', 'sign-y', 'sign-w', 'sign-h'].indexOf(id)]);
  }

  // Sign needs a PDF; one that refuses changes is told so by place.
  function drawButton() {
    const button = $('sign-place');
    const doc = activeDoc();
    if (button) button.disabled = !doc || doc.kind !== 'pdf';
  }

  function layerChanged(layer, what) {
    drawButton();
    if (!layer || layer.doc !== activeDoc()) return;
    if (!layer.placing && what === 'placing' && layer.tool !== 'place-signature') { showPane(false); return; }
    if (what === 'tool' && layer.tool !== 'place-signature' && !layer.placing) { showPane(false); return; }
    drawPane();
  }

  async function signedFields(doc) {
    const pane = window.TomelSignaturesPane;
    if (!doc || !doc.signed || !has(pane, 'check')) return null;
    const check = await pane.check(doc);
    if (!check || check.error) return { all: true, has: () => true };
    return new Set((check.signatures || []).map((r) => r.field).filter(Boolean));
  }

  async function loadFields(doc, page) {
    if (!doc || !doc.pdf) return [];
    const key = doc.id + ':' + page;
    if (state.fields.has(key)) return state.fields.get(key);
    let list = [];
    try {
      const annotations = await (await doc.pdf.getPage(page)).getAnnotations();
      let signed = null;
      try { signed = await signedFields(doc); } catch (_) { signed = { all: true, has: () => true }; }
      for (const a of annotations || []) {
        if (!a || a.subtype !== 'Widget' || a.fieldType !== 'Sig') continue;
        const name = a.fieldName || '';
        list.push({
          id: a.id, rect: normal(a.rect), label: a.alternativeText || name || 'Signature', name, page,
          signed: !!signed && signed.has(name), unchecked: !!(signed && signed.all), hidden: !!a.hidden,
        });
      }
    } catch (_) {
      list = [];
    }
    state.fields.set(key, list);
    return list;
  }

  async function drawFields(doc, page) {
    const list = await loadFields(doc, page);
    const viewer = doc && doc.viewer;
    const view = viewer && has(viewer, 'getPageView') ? viewer.getPageView(page - 1) : null;
    const layerDiv = view && view.div && view.div.querySelector('.annotationLayer');
    if (!layerDiv) return;
    for (const old of layerDiv.querySelectorAll('.sig-field-slot')) old.remove();
    const box = pageBox(doc, page);
    const W = box[2] - box[0], H = box[3] - box[1];
    for (const f of list) {
      if (f.hidden) continue;
      const label = f.unchecked ? 'Not checked: ' + f.label + '. Show the signatures'
        : f.signed ? 'Signed: ' + f.label + ". Show the signature's details" : 'Sign: ' + f.label;
      const title = f.unchecked ? "Tomel could not check this file's signatures. Click for the Signatures pane"
        : f.signed ? "Signed. Click for the signature's details" : 'Signature field. Click to sign here';
      const b = el('button', { type: 'button', className: 'sig-field-slot' + (f.signed ? ' signed' : ''), 'data-element-id': f.id, 'data-sig-field': f.name, 'aria-label': label, title });
      b.style.left = (100 * (f.rect[0] - box[0]) / W) + '%';
      b.style.top = (100 * (box[3] - f.rect[3]) / H) + '%';
      b.style.width = (100 * (f.rect[2] - f.rect[0]) / W) + '%';
      b.style.height = (100 * (f.rect[3] - f.rect[1]) / H) + '%';
      b.addEventListener('click', (e) => {
        e.preventDefault();
        e.stopPropagation();
        if (f.signed) { if (has(window.TomelNav, 'show')) window.TomelNav.show('signatures', true); return; }
        signField({ page, rect: f.rect, name: f.name, label: f.label });
      });
      layerDiv.appendChild(b);
    }
  }

  function firstUsable() {
    const certs = C();
    return ((certs && certs.list) || []).find((c) => certs.usable(c)) || null;
  }

  async function signField(field) {
    const doc = activeDoc();
    const layer = layerOf(doc);
    if (!doc || !layer || !field) return;
    if (refuses(layer)) { say('This PDF cannot be changed, so it cannot be signed.'); return; }
    if (layer.placing || layer.tool === 'place-signature') cancel();
    const certs = C();
    if (!certs) return;
    await certs.load();
    let cert = firstUsable();
    const label = field.label || field.name || '';
    if (!cert) {
      const answer = await ask({
        title: 'Sign ' + quoted(label),
        text: ['A signature field is signed with a certificate, which shows the document has not changed since it was signed. There is no certificate on this device yet.',
          'Make one now, or import one you have (a .p12 or .pfx file).'],
        cancel: null,
        buttons: [{ label: 'Cancel', value: null }, { label: 'Import .p12\u2026', value: 'import' }, { label: 'Make a certificate', value: 'make', primary: true }],
      });
      if (!answer) return;
      const made = answer === 'make' ? await certs.create({ name: author() }) : await certs.importP12();
      cert = made && certs.usable(made) ? made : firstUsable();
      if (!cert) return;
    }
    const style = await styleFor(null);
    if (!style) return;
    let placing;
    try {
      const drawing = await composed(style);
      placing = recordOf(style, drawing, field.page);
      placing = A().resized(placing, fitInto(boundsOf(placing), normal(field.rect)));
    } catch (e) {
      say('This signature could not be prepared: ' + bare(e));
      return;
    }
    await certSign({ placing, field, certificate: cert.id });
  }

  function defaultName(doc) {
    return String((doc && doc.name) || 'document').replace(/\.pdf$/i, '') + '-signed.pdf';
  }

  function certEntryText(c) {
    const certs = C();
    return c.name + ' \u00b7 ' + (c.selfSigned ? 'Self-signed' : c.issuer) + (certs.usable(c) ? '' : ' \u00b7 ' + certs.state(c).toLowerCase());
  }

  async function certSign(options) {
    const o = options || {};
    const doc = activeDoc();
    const layer = layerOf(doc);
    if (!doc || !layer) return;
    if (refuses(layer)) { say('This PDF cannot be changed, so it cannot be signed.'); return; }
    const certs = C();
    if (!certs) return;
    await certs.load();
    const sigs = S();
    const styles = sigs.styles || [];
    const field = o.field || null;
    const placing = o.placing || null;
    const fieldLabel = field ? (field.label || field.name || '') : '';
    const placedIn = placing ? exactlyIn(doc, placing) : null;
    const defaultStyle = sigs.defaultStyle();

    const row = (label, control) => { const p = el('label', { className: 'cs-row' }, label); p.appendChild(control); return p; };
    const styleSelect = el('select', { id: 'cs-style' });
    if (placing) {
      const where = field ? ' \u00b7 in the \u201c' + fieldLabel + '\u201d field'
        : placedIn ? ' \u00b7 in the \u201c' + placedIn.label + '\u201d field' : ' \u00b7 as placed on page ' + placing.page;
      styleSelect.appendChild(el('option', { value: '' }, (placing.styleName || '') + where));
      styleSelect.disabled = true;
    } else if (styles.length) {
      for (const s of styles) styleSelect.appendChild(el('option', { value: s.id }, (s.name || '') + ' \u00b7 ' + sigs.describe(s)));
      if (defaultStyle) styleSelect.value = defaultStyle.id;
    } else {
      styleSelect.appendChild(el('option', { value: '' }, 'No saved signature: create one with Sign'));
    }
    const preview = el('div', { id: 'cs-preview', className: 'sig-preview' });
    const visible = el('input', { type: 'checkbox', id: 'cs-visible' });
    visible.checked = placing ? true : styles.length > 0;
    const visibleRow = el('label', { className: 'ribbon-check' });
    visibleRow.append(visible, document.createTextNode(' Place a visible appearance'));

    const certSelect = el('select', { id: 'cs-cert' });
    const certInfo = el('p', { id: 'cs-cert-info', className: 'sig-hint' });
    const manageButton = el('button', { type: 'button', id: 'cs-manage', className: 'ribbon-btn' }, 'Manage certificates');
    const newButton = el('button', { type: 'button', id: 'cs-new-cert', className: 'ribbon-btn' }, 'New certificate');
    const password = el('input', { type: 'password', id: 'cs-password' });
    const remember = el('input', { type: 'checkbox', id: 'cs-remember' });
    const rememberRow = el('label', { className: 'ribbon-check' });
    rememberRow.append(remember, document.createTextNode(' Remember the password on this device'));
    const passwordRow = row('Certificate password', password);
    const reason = el('input', { type: 'text', id: 'cs-reason' });
    if (!placing && defaultStyle && defaultStyle.reason) reason.value = defaultStyle.reason;
    const location = el('input', { type: 'text', id: 'cs-location', placeholder: 'For example, Office' });
    const warning = el('div', { id: 'cs-warning' });
    const name = el('input', { type: 'text', id: 'cs-name' });
    name.value = defaultName(doc);
    const problem = el('p', { id: 'cs-problem', className: 'dialog-problem', role: 'alert' });
    problem.hidden = true;

    const left = el('div', { className: 'cs-left' });
    left.append(row('Appearance', styleSelect), preview, visibleRow);
    const right = el('div', { className: 'cs-right' });
    right.append(row('Certificate', certSelect), certInfo, manageButton, newButton, passwordRow, rememberRow, row('Reason', reason), row('Location', location));
    const cols = el('div', { className: 'cs-columns' });
    cols.append(left, right);
    const body = el('div', { className: 'cs-body' });
    body.append(cols, warning, row('Save signed copy as', name),
      el('p', { className: 'sig-hint' }, 'The original file is kept. Changes made to the signed copy later show as changes after signing.'), problem);

    let mainButton = null;
    const current = () => certs.get(certSelect.value);
    function fillCerts(wanted) {
      const list = certs.list || [];
      if (!list.length) certSelect.replaceChildren(el('option', { value: '' }, 'No certificate on this device'));
      else certSelect.replaceChildren(...list.map((c) => el('option', { value: c.id, disabled: !certs.usable(c) }, certEntryText(c))));
      const asked = certs.get(wanted);
      const pick = asked && certs.usable(asked) ? asked : list.find((c) => certs.usable(c));
      certSelect.value = pick ? pick.id : '';
      newButton.hidden = list.length > 0;
      drawCert();
    }
    function drawCert() {
      const c = current();
      if (!c) {
        certInfo.textContent = 'Make a certificate to sign with. It takes a few seconds.';
      } else {
        let text = [c.email, c.validUntil ? 'Valid until ' + certs.dateText(c.validUntil) : '', c.keyType].filter(Boolean).join(' \u00b7 ');
        if (!c.unlocked && c.stranded) text += ' \u00b7 From your earlier sync setup: Tomel asks for that passphrase';
        else if (!c.unlocked && c.fromAccount) text += ' \u00b7 From your account: Tomel asks for your sync passphrase';
        certInfo.textContent = text;
      }
      const hide = !c || !!c.unlocked || !!c.fromAccount;
      passwordRow.hidden = hide;
      rememberRow.hidden = hide;
      warning.replaceChildren();
      if (c && c.selfSigned) {
        warning.append(el('strong', {}, 'Self-signed identity'), document.createTextNode(' '),
          document.createTextNode('Readers that do not trust this certificate may show \u201cUnknown signer\u201d. A self-signed certificate does not establish a trusted identity: it proves the document has not changed since you signed it.'));
      }
    }
    let previewRun = 0;
    async function drawPreview() {
      const run = ++previewRun;
      const wantVisible = visible.checked;
      if (mainButton) mainButton.textContent = wantVisible && !placing ? 'Next: place the signature' : 'Sign and save a copy\u2026';
      preview.classList.toggle('off', !wantVisible);
      if (!wantVisible) { preview.textContent = 'No visible appearance: the signature is in the file, and readers list it, but nothing is drawn on a page.'; return; }
      if (placing) { preview.replaceChildren(sigs.svgElement(placing.sig, 300, 110)); return; }
      const style = sigs.get(styleSelect.value);
      if (!style) { preview.textContent = 'Create a signature with Sign first, or sign without a visible appearance.'; return; }
      try {
        const drawing = await sigs.compose(style, new Date());
        if (run === previewRun) preview.replaceChildren(sigs.svgElement(drawing, 300, 110));
      } catch (_) {
        if (run === previewRun) preview.textContent = 'Create a signature with Sign first, or sign without a visible appearance.';
      }
    }
    const showProblem = (text) => { problem.textContent = text; problem.hidden = !text; };
    certSelect.addEventListener('change', () => { showProblem(''); drawCert(); });
    visible.addEventListener('change', drawPreview);
    styleSelect.addEventListener('change', () => {
      const style = sigs.get(styleSelect.value);
      if (style && !reason.value.trim() && style.reason) reason.value = style.reason;
      drawPreview();
    });
    manageButton.addEventListener('click', async () => {
      const chosen = await certs.manage({ selected: certSelect.value || null, choose: true });
      await certs.load();
      fillCerts(chosen || certSelect.value);
    });
    newButton.addEventListener('click', async () => {
      const made = await certs.create({ name: author() });
      await certs.load();
      fillCerts(made ? made.id : certSelect.value);
    });

    async function check() {
      showProblem('');
      let c = current();
      if (!c) { showProblem('Choose a certificate to sign with, or make one.'); return undefined; }
      if (!c.unlocked && c.fromAccount) {
        const opened = await certs.unlock(c, 'sign');
        if (!opened || !opened.unlocked) { showProblem('Unlock signature sync with your sync passphrase to sign with this certificate.'); return undefined; }
        c = opened;
      } else if (!c.unlocked) {
        let opened;
        try {
          opened = await state.invoke('cert_unlock', { id: c.id, password: password.value, remember: remember.checked });
          await certs.load();
        } catch (e) {
          showProblem(bare(e));
          password.select();
          return undefined;
        }
        // Unlocked for this session all the same; the person learns why it is not kept.
        if (opened && opened.note) {
          await ask({ title: 'Password not remembered', text: opened.note, buttons: [{ label: 'OK', value: true, primary: true }], cancel: true });
        }
      }
      if (visible.checked && !placing && !sigs.get(styleSelect.value)) {
        showProblem('Create a signature with Sign first, or untick Place a visible appearance.');
        return undefined;
      }
      let file = name.value.trim() || defaultName(doc);
      if (!/\.pdf$/i.test(file)) file += '.pdf';
      return { certificate: c.id, reason: reason.value, location: location.value, name: file, visible: visible.checked, styleId: styleSelect.value || null };
    }

    const title = field ? 'Sign \u201c' + fieldLabel + '\u201d with a certificate' : 'Sign PDF with a certificate';
    const closed = ask({
      title, body, className: 'sig-dialog', cancel: null,
      buttons: [{ label: 'Cancel', value: null }, { label: 'Sign and save a copy\u2026', primary: true, act: check }],
    });
    mainButton = body.closest('dialog') ? body.closest('dialog').querySelector('.dialog-actions .brand-action') : null;
    fillCerts(o.certificate || null);
    drawPreview();
    const settings = await closed;
    if (!settings) return;
    if (field) { await signNow(settings, settings.visible ? placing : null, field); return; }
    if (placing) {
      if (settings.visible) { await signNow(settings, placing, null); return; }
      if (layer.placing) layer.cancelPlacing();
      showPane(false);
      await signNow(settings, null, null);
      return;
    }
    if (!settings.visible) { await signNow(settings, null, null); return; }
    state.certPending = settings;
    await place(settings.styleId, null);
    if (layer.placing) drawPane();
    else state.certPending = null;
  }

  async function deflated(bytes) {
    const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream('deflate'));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  function base64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    return btoa(text);
  }

  async function appearanceOf(sig) {
    await S().prepare(sig);
    const images = [];
    for (const image of sig.images || []) {
      const px = S().pixels(image.id);
      if (!px) throw new Error('the signature image is not ready');
      images.push({ name: image.name, width: px.width, height: px.height, rgb: base64(await deflated(px.rgb)), alpha: px.alpha ? base64(await deflated(px.alpha)) : null });
    }
    return { bbox: sig.bbox, content: sig.content, images };
  }

  function unsaved(doc) {
    if (has(doc, 'flushFields')) { try { doc.flushFields(); } catch (_) { /* recorded as far as it goes */ } }
    const set = doc.annotations && doc.annotations.set;
    return !!set && has(set, 'isModified') && !!set.isModified();
  }

  async function signNow(settings, placing, field) {
    const doc = activeDoc();
    const layer = layerOf(doc);
    if (!doc || !settings) return;
    const failed = (e) => {
      // The file is no longer what the window shows: the file bar asks what
      // to do with it (reload, or keep this version and sign again).
      if (/^changed:/.test(String(e && e.message !== undefined ? e.message : e))) {
        if (state.invoke) Promise.resolve().then(() => state.invoke('file_check', { id: doc.id })).catch(() => {});
        return ask({
          title: 'Not signed', cancel: null, buttons: [{ label: 'OK', value: null, primary: true }],
          text: [bare(e), 'Nothing was saved. Choose Reload or Keep this version on the bar above the document, then sign again.'],
        });
      }
      return ask({ title: 'Not signed', text: [bare(e), 'Nothing was saved.'], cancel: null, buttons: [{ label: 'OK', value: null, primary: true }] });
    };
    try {
      const request = { reason: settings.reason || '', location: settings.location || '' };
      const at = placing ? boundsOf(placing) : null;
      if (field) {
        request.field = field.name;
        if (placing) { request.at = at; request.appearance = await appearanceOf(placing.sig); }
      } else if (placing) {
        const f = exactlyIn(doc, placing);
        if (f && f.name) request.field = f.name;
        else { request.page = placing.page; request.rect = at; }
        request.at = at;
        request.appearance = await appearanceOf(placing.sig);
      }
      say('Signing\u2026');
      if (layer) layer.commitEdit();
      let body = new Uint8Array(0);
      if (unsaved(doc)) {
        if (layer) layer.toStorage();
        body = await doc.pdf.saveDocument();
      }
      const token = await state.invoke('sign_prepare', { prepare: { request, certificate: settings.certificate, name: settings.name } });
      const answer = await state.invoke('sign_pdf', body, { headers: { 'tomel-id': doc.id, 'tomel-token': String(token) } });
      if (!answer) { say('Signing cancelled. Nothing was saved.'); return; }
      state.certPending = null;
      if (layer && layer.placing) layer.cancelPlacing();
      showPane(false);
      const chosen = answer.chosen || answer;
      const open = state.docs && has(state.docs, 'openChosen') ? state.docs.openChosen([chosen]) : null;
      if (open) await open;
      say('Signed and saved as \u201c' + (chosen.name || settings.name) + '\u201d. \u201c' + doc.name + '\u201d is unchanged.');
      if (has(window.TomelNav, 'show')) window.TomelNav.show('signatures', true);
    } catch (e) {
      await failed(e);
    }
  }

  // ---- start --------------------------------------------------------------------------

  function init(options) {
    const o = options || {};
    state.docs = o.docs || null;
    state.invoke = typeof o.invoke === 'function' ? o.invoke : null;
    if (has(S(), 'init')) S().init();
    if (has(S(), 'on')) S().on(tellStoreProblem);
    const manageButton = document.getElementById('sign-manage');
    if (manageButton) manageButton.addEventListener('click', () => { manage(); });
    // The certificates module leaves this button to the signing flow once
    // this module is in the page.
    const certs = document.getElementById('sign-certificates');
    if (certs) {
      certs.removeAttribute('data-later');
      certs.setAttribute('data-ready-title', 'Certificates for signing');
      certs.title = 'Certificates for signing';
      certs.addEventListener('click', async () => {
        const manager = C();
        if (!has(manager, 'manage')) return;
        const doc = activeDoc();
        const choose = !!layerOf(doc) && !refuses(layerOf(doc));
        const chosen = await manager.manage(choose ? { choose: true } : {});
        if (choose && chosen) certSign({ certificate: chosen });
      });
    }
    const on = (id, type, fn) => { const node = $(id); if (node) node.addEventListener(type, fn); };
    const placeButton = $('sign-place');
    if (placeButton) {
      placeButton.setAttribute('data-annotate', '');
      placeButton.setAttribute('data-name', placeButton.title);
    }
    on('sign-place', 'click', () => {
      const layer = layerOf(activeDoc());
      if (layer && (layer.placing || layer.tool === 'place-signature')) cancel();
      else place(null, null);
    });
    on('sign-pane-close', 'click', cancel);
    on('sign-cancel', 'click', cancel);
    on('sign-done', 'click', finish);
    on('sign-cert', 'click', () => {
      const doc = activeDoc();
      const layer = layerOf(doc);
      if (!layer || !layer.placing) return;
      const placing = layer.placing;
      certSign({ placing });
    });
    on('sign-style', 'change', (e) => restyle(e.target.value));
    on('sign-keep', 'change', (e) => { const layer = layerOf(activeDoc()); if (layer) layer.keepProportions = e.target.checked; });
    on('sign-snap', 'change', (e) => {
      const layer = layerOf(activeDoc());
      const snapped = e.target.checked && layer && layer.placing ? snap(layer.placing) : null;
      if (snapped) layer.movePlacing(snapped.page, boundsOf(snapped));
      else drawPane();
    });
    for (const id of ['sign-x', 'sign-y', 'sign-w', 'sign-h']) {
      on(id, 'change', () => fromPane(id));
      on(id, 'keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); fromPane(id); } });
    }
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      const layer = layerOf(activeDoc());
      if (!layer || !layer.placing || document.querySelector('dialog[open]')) return;
      e.preventDefault();
      cancel();
    });
    let shown = activeDoc();
    if (state.docs && has(state.docs, 'on')) {
      state.docs.on('active', () => {
        if (activeDoc() !== shown) { shown = activeDoc(); showPane(false); }
        drawButton();
      });
      state.docs.on('loaded', drawButton);
      state.docs.on('closed', drawButton);
    }
    drawButton();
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
