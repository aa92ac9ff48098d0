// The page's side of saving. Save writes only when asked and in place only
// when the native side finds it safe; where it cannot write in place it
// becomes Save a copy and says so. Copies and shares never mark a document
// saved. Closing and quitting ask about unsaved work, and unsaved edits are
// kept as recovery drafts a few seconds after each change, to be offered back
// at the next start. Everything runs on the page's one thread: a save
// remembers the undo step its bytes were made from, so an edit made while the
// file is written stays unsaved and gets a draft at once.
//
// Interface (global TomelSaving; a document argument defaults to the active one):
//   init({docs, invoke, openChosen})
//   save(doc), saveCopy(doc), share(doc), exportAnnotations(doc) -> true when done
//   close(doc), confirmClose(doc) -> may close, settleBeforeRestart(), anyUnsaved()
//   directSaveBlocked(doc) -> sentence | null, bytesOf(doc) -> bytes, copyName(name, kind)
//   commitEdit(doc), edited(doc), keepDraft(doc, now), dropDraft(doc), draftText(doc)
//   offerDrafts(), restore(row), changedOutside(doc, saving), failed(doc, why), say(text)
//   draftsEnabled, draftDelay (set by the settings page)
(() => {
  'use strict';

  const NOTE_MS = 8000;
  const RESTORE_LABEL = 'Restore recovery draft';
  const CERTIFIED = 'This PDF was certified by its author with no changes allowed, so it opens read-only. Changes must be saved to a copy.';
  const STATUS = {
    saved: ['Saved', 'saved'],
    saving: ['Saving\u2026', 'saving'],
    unsaved: ['Unsaved', 'unsaved'],
    failed: ['Save failed', 'unsaved'],
    notSaved: ['Not saved', 'unsaved'],
  };
  const EXTENSIONS = {
    pdf: ['pdf'], epub: ['epub'], fb2: ['fb2', 'fbz'], mobi: ['mobi', 'azw3', 'azw', 'prc'], cbz: ['cbz'],
    xps: ['xps', 'oxps'], markdown: ['md', 'markdown'],
  };

  const has = (obj, name) => !!obj && typeof obj[name] === 'function';
  const $ = (id) => document.getElementById(id);
  const quoted = (name) => '\u201c' + String(name) + '\u201d';
  const messageOf = (e) => (typeof e === 'string' ? e : (e && e.message !== undefined ? String(e.message) : String(e)));

  const state = {
    docs: null,
    invoke: null,
    openChosen: null,
    watch: null,
    timers: new Map(),
    status: new WeakMap(),
    saving: new WeakMap(),
    noteTimer: null,
  };

  const saving = {
    draftsEnabled: true,
    draftDelay: 5000,
  };

  const list = () => (state.docs && Array.isArray(state.docs.list) ? state.docs.list : []);
  const active = () => (state.docs && state.docs.active) || null;
  const isOpen = (doc) => list().includes(doc);
  const byId = (id) => list().find((d) => d.id === id) || null;
  const setOf = (doc) => (doc && doc.annotations && doc.annotations.set) || null;

  function ask(options) {
    const dialog = window.TomelDialog;
    return has(dialog, 'ask') ? dialog.ask(options) : Promise.resolve(options.cancel);
  }

  function call(name, args, options) {
    if (typeof state.invoke !== 'function') return Promise.reject(new Error('Tomel cannot reach its files from this page.'));
    return Promise.resolve().then(() => (options ? state.invoke(name, args, options) : state.invoke(name, args)));
  }

  // ---- names, state, the message line ------------------------------------------

  function copyName(name, kind) {
    const text = String(name === undefined || name === null ? '' : name);
    const own = EXTENSIONS[kind] || EXTENSIONS.pdf;
    const dot = text.lastIndexOf('.');
    const ext = dot >= 0 ? text.slice(dot + 1) : '';
    if (ext) {
      const lower = ext.toLowerCase();
      const known = Object.values(EXTENSIONS).some((exts) => exts.includes(lower));
      if (known) return text.slice(0, dot) + ' (copy).' + (own.includes(lower) ? ext : own[0]);
    }
    return text + ' (copy).' + own[0];
  }

  function say(text) {
    const note = $('save-note');
    if (!note) return;
    note.textContent = String(text);
    note.hidden = false;
    clearTimeout(state.noteTimer);
    state.noteTimer = setTimeout(() => { note.hidden = true; }, NOTE_MS);
  }

  function drawStatus() {
    const el = $('sb-save');
    const doc = active();
    if (!el || !doc) return;
    const [text, cls] = STATUS[state.status.get(doc) || (doc.modified ? 'unsaved' : 'saved')];
    el.textContent = text;
    el.classList.remove('saved', 'saving', 'unsaved');
    el.classList.add(cls);
  }

  function setStatus(doc, kind) {
    if (!doc) return;
    state.status.set(doc, kind);
    const modified = kind === 'saving' ? !!doc.modified : kind !== 'saved';
    if (doc.modified !== modified) {
      doc.modified = modified;
      if (state.docs && has(state.docs, 'drawTabs')) state.docs.drawTabs();
    }
    if (doc === active()) drawStatus();
  }

  function commitEdit(doc = active()) {
    const layer = doc && doc.annotations;
    if (has(layer, 'commitEdit')) {
      try { layer.commitEdit(); } catch (e) { console.error('The edit in progress could not be finished:', e); }
    }
  }

  // Typed form values count once the forms module has recorded them.
  function isModified(doc) {
    if (!doc) return false;
    if (has(doc, 'flushFields')) {
      try { doc.flushFields(); } catch (e) { console.error('The form fields could not be recorded:', e); }
    }
    const set = setOf(doc);
    return !!set && has(set, 'isModified') && !!set.isModified();
  }

  function anyUnsaved() {
    return list().some((doc) => { commitEdit(doc); return isModified(doc); });
  }

  function directSaveBlocked(doc = active()) {
    if (!doc) return null;
    if (doc.certified) return CERTIFIED;
    const readOnly = doc.opened && doc.opened.read_only;
    return readOnly ? readOnly + ' Changes must be saved to a copy.' : null;
  }

  async function bytesOf(doc = active()) {
    if (!doc || !doc.pdf || !has(doc.pdf, 'saveDocument')) throw new Error('this document has no PDF to write');
    if (has(doc.annotations, 'toStorage')) doc.annotations.toStorage();
    return doc.pdf.saveDocument();
  }

  // A save in place may send only the update; the native side reads what it follows.
  async function saveBody(doc) {
    if (!has(doc, 'bytesForSave')) return { bytes: await bytesOf(doc) };
    if (!doc.pdf) throw new Error('this document has no PDF to write');
    if (has(doc.annotations, 'toStorage')) doc.annotations.toStorage();
    return doc.bytesForSave();
  }

  function tellLayer(doc, what) {
    const layer = doc && doc.annotations;
    if (has(layer, 'changed')) {
      try { layer.changed(what); } catch (e) { console.error(e); }
    }
  }

  // ---- save -------------------------------------------------------------------------

  // One save of a document at a time: a second waits and then covers what the first did not.
  function save(doc = active()) {
    if (!doc) return Promise.resolve(false);
    const before = state.saving.get(doc) || Promise.resolve();
    const run = before.catch(() => {}).then(() => saveNow(doc));
    state.saving.set(doc, run);
    run.finally(() => { if (state.saving.get(doc) === run) state.saving.delete(doc); }).catch(() => {});
    return run;
  }

  async function saveNow(doc) {
    if (isBook(doc)) return keepBookMarks(doc);
    const blocked = directSaveBlocked(doc);
    if (blocked) {
      const answer = await ask({
        title: 'Save to a copy',
        text: blocked,
        buttons: [{ label: 'Save a copy\u2026', value: 'copy', primary: true }, { label: 'Cancel', value: 'cancel' }],
        cancel: 'cancel',
      });
      return answer === 'copy' ? saveCopy(doc) : false;
    }
    commitEdit(doc);
    if (!isModified(doc)) { setStatus(doc, 'saved'); return true; }
    setStatus(doc, 'saving');
    const set = setOf(doc);
    const top = set.top();
    const written = has(set, 'madeHere') ? set.madeHere() : undefined;
    let body;
    try {
      body = await saveBody(doc);
    } catch (e) {
      return failed(doc, 'Tomel could not prepare the file: ' + messageOf(e));
    }
    const headers = { 'tomel-id': doc.id };
    if (body.updateAfter !== undefined) headers['tomel-update-after'] = String(body.updateAfter);
    try {
      await call('save_pdf', body.bytes, { headers });
    } catch (e) {
      const text = messageOf(e);
      if (text.startsWith('changed:')) return changedOutside(doc, true);
      if (text.startsWith('readonly:')) {
        if (!doc.opened) doc.opened = {};
        doc.opened.read_only = text.slice(9);
        setStatus(doc, 'unsaved');
        return saveNow(doc);
      }
      return failed(doc, text.startsWith('unsafe:') ? text.slice(7) : text);
    }
    return settleSaved(doc, set, top, written);
  }

  // The file now holds the bytes made from undo step `top`: what came after
  // stays unsaved, with a draft at once.
  function settleSaved(doc, set, top, written) {
    set.markSaved(top, written);
    const still = isModified(doc);
    if (still) keepDraft(doc, true);
    else dropDraft(doc);
    doc.signatureCheck = null;
    if (has(window.TomelSignaturesPane, 'drawStatus')) {
      try { window.TomelSignaturesPane.drawStatus(); } catch (e) { console.error(e); }
    }
    tellLayer(doc, 'saved');
    setStatus(doc, still ? 'unsaved' : 'saved');
    return !still;
  }

  // A book is never written into: its marks live beside it, and saving one
  // writes them there once more.
  const isBook = (doc) => doc.kind !== 'pdf' && has(doc.annotations, 'persist');

  async function keepBookMarks(doc) {
    try { await doc.annotations.persist(); } catch (e) { console.error(e); }
    const kept = !isModified(doc);
    setStatus(doc, kept ? 'saved' : 'failed');
    return kept;
  }

  // The close question of a book whose last write of its marks failed.
  async function confirmBookClose(doc) {
    for (;;) {
      const why = messageOf(doc.annotations.failed || 'the write failed').replace(/[.\s]+$/, '');
      const answer = await ask({
        title: 'Unsaved changes',
        text: [quoted(doc.name) + ' has annotations Tomel could not keep beside it: ' + why + '.',
          'Try again writes them once more; Export annotations keeps them in a file you choose.'],
        buttons: [
          { label: 'Try again', value: 'retry', primary: true },
          { label: 'Export annotations\u2026', value: 'export' },
          { label: 'Discard changes', value: 'discard', danger: true },
          { label: 'Cancel', value: 'cancel' },
        ],
        cancel: 'cancel',
      });
      if (answer === 'retry') {
        if (await save(doc)) {
          say('The annotations of ' + quoted(doc.name) + ' are kept beside it now.');
          return true;
        }
      } else if (answer === 'export') {
        if (await exportAnnotations(doc)) return true;
      } else {
        return answer === 'discard';
      }
    }
  }

  async function failed(doc, why) {
    setStatus(doc, 'failed');
    keepDraft(doc, true);
    const answer = await ask({
      title: 'Save failed',
      text: [why, 'Your changes are still here and in a recovery draft.'],
      buttons: [
        { label: 'Retry', value: 'retry', primary: true },
        { label: 'Save a copy\u2026', value: 'copy' },
        { label: 'Dismiss', value: 'dismiss' },
      ],
      cancel: 'dismiss',
    });
    if (answer === 'retry') return saveNow(doc);
    if (answer === 'copy') await saveCopy(doc);
    return false;
  }

  // The other program's file is never written over from here.
  async function changedOutside(doc, whileSaving) {
    if (whileSaving) setStatus(doc, 'notSaved');
    commitEdit(doc);
    const modified = isModified(doc);
    const answer = await ask({
      title: 'Changed outside Tomel',
      text: [
        quoted(doc.name) + ' was changed by another program since Tomel opened it.',
        modified
          ? 'Reload shows the new version and discards your unsaved changes here. Save a copy keeps them in a new file.'
          : 'Reload shows the new version.',
      ],
      buttons: [
        { label: 'Reload', value: 'reload', primary: !modified },
        { label: 'Save a copy\u2026', value: 'copy', primary: modified },
        { label: 'Cancel', value: 'cancel' },
      ],
      cancel: 'cancel',
    });
    if (answer === 'copy') return saveCopy(doc);
    if (answer === 'reload') {
      const why = await reloaded(doc);
      if (why) {
        await ask({
          title: 'Could not reload',
          text: [cannotReload(doc, why), 'What you see here is unchanged.'],
          buttons: [{ label: 'OK', value: 'ok', primary: true }],
          cancel: 'ok',
        });
      }
    }
    return false;
  }

  const cannotReload = (doc, why) => 'Tomel could not read ' + quoted(doc.name) + ' as it is now: '
    + messageOf(why).replace(/[.\s]+$/, '') + '.';

  // Null once reloaded, else what stopped it.
  async function reloaded(doc) {
    if (!doc || !isOpen(doc) || !has(state.docs, 'reload')) return 'it is not open here';
    if (state.watch) state.watch.forget(doc.id);
    cancelDraft(doc);
    let why = null;
    try {
      if ((await state.docs.reload(doc)) !== true) why = isOpen(doc) ? 'its password was not given' : 'it is not open here';
    } catch (e) {
      why = messageOf(e) || 'it could not be opened';
    }
    if (!why) {
      const fresh = byId(doc.id);
      dropDraft(fresh || doc);
      if (fresh) setStatus(fresh, 'saved');
    } else if (isOpen(doc) && isModified(doc)) {
      keepDraft(doc);
    }
    return why;
  }

  // The file bar's Reload: a failure puts its question back, and this says why.
  async function reload(doc) {
    const why = await reloaded(doc);
    if (why && isOpen(doc)) say(cannotReload(doc, why) + ' What you see here is unchanged.');
    return !why;
  }

  // ---- copies -------------------------------------------------------------------------

  // A header carries printable ASCII only: the name goes percent-encoded.
  const nameHeaders = (name) => ({ 'tomel-name': encodeURIComponent(name) });

  async function saveCopy(doc = active()) {
    if (!doc) return false;
    commitEdit(doc);
    const set = setOf(doc);
    const top = set && has(set, 'top') ? set.top() : null;
    const written = set && has(set, 'madeHere') ? set.madeHere() : undefined;
    const name = copyName(doc.name, doc.kind);
    let answer;
    let edits = false;
    try {
      // A book's annotations live beside it, never in its file.
      if (doc.kind !== 'pdf' || !isModified(doc)) {
        answer = await call('save_copy_unchanged', { id: doc.id, name });
      } else {
        edits = true;
        const bytes = await bytesOf(doc);
        answer = await call('save_copy', bytes, { headers: nameHeaders(name) });
      }
    } catch (e) {
      await ask({
        title: 'The copy was not saved',
        text: messageOf(e),
        buttons: [{ label: 'OK', value: 'ok', primary: true }],
        cancel: 'ok',
      });
      return false;
    }
    if (!answer) return false;
    const saved = answer.name === undefined ? name : answer.name;
    commitEdit(doc);
    // Written over the document's own file, the copy is its state on disk.
    if (edits && Array.isArray(answer.documents) && answer.documents.includes(doc.id) && isOpen(doc)) {
      const whole = settleSaved(doc, set, top, written);
      say('Saved ' + quoted(saved) + '.' + (whole ? '' : ' What you changed while it was being saved is not saved yet.'));
      return whole;
    }
    if (set && has(set, 'top') && set.top() !== top) {
      keepDraft(doc, true);
      say('Saved a copy as ' + quoted(saved) + ', without what you changed while it was being saved. '
        + quoted(doc.name) + ' still has its unsaved changes.');
      return false;
    }
    say('Saved a copy as ' + quoted(saved) + '.'
      + (isModified(doc) ? ' ' + quoted(doc.name) + ' still has its unsaved changes.' : ''));
    return true;
  }

  async function share(doc = active()) {
    if (!doc) return false;
    const answer = await ask({
      title: 'Share a copy',
      text: 'This computer has no system share sheet for Tomel to hand the file to. Save a copy with your changes, then share it from where you saved it.',
      buttons: [{ label: 'Save a copy\u2026', value: 'copy', primary: true }, { label: 'Cancel', value: 'cancel' }],
      cancel: 'cancel',
    });
    return answer === 'copy' ? saveCopy(doc) : false;
  }

  async function exportAnnotations(doc = active()) {
    const layer = doc && doc.kind !== 'pdf' ? doc.annotations : null;
    if (!has(layer, 'exportAll')) return false;
    let name;
    try {
      if (has(layer, 'loadAll')) await layer.loadAll();
      name = await layer.exportAll();
    } catch (e) {
      await ask({
        title: 'The annotations were not exported',
        text: messageOf(e),
        buttons: [{ label: 'OK', value: 'ok', primary: true }],
        cancel: 'ok',
      });
      return false;
    }
    if (!name) return false;
    const count = layer.set && layer.set.records ? layer.set.records.size : 0;
    say('Exported ' + count + ' annotations as ' + quoted(name) + '.');
    return true;
  }

  // ---- closing and quitting ------------------------------------------------------------

  async function confirmClose(doc = active()) {
    if (!doc) return false;
    commitEdit(doc);
    if (!isModified(doc)) return true;
    if (has(state.docs, 'activate') && state.docs.active !== doc) state.docs.activate(doc);
    if (isBook(doc)) return confirmBookClose(doc);
    const blocked = directSaveBlocked(doc);
    const answer = await ask({
      title: 'Unsaved changes',
      text: [quoted(doc.name) + ' has changes that are not saved.', ...(blocked ? [blocked] : [])],
      buttons: [
        blocked ? { label: 'Save a copy and close', value: 'copy', primary: true } : { label: 'Save', value: 'save', primary: true },
        { label: 'Discard changes', value: 'discard', danger: true },
        { label: 'Cancel', value: 'cancel' },
      ],
      cancel: 'cancel',
    });
    if (answer === 'save') return (await save(doc)) === true;
    if (answer === 'copy') return (await saveCopy(doc)) === true;
    if (answer === 'discard') { dropDraft(doc); return true; }
    return false;
  }

  async function close(doc = active()) {
    if (!doc || !isOpen(doc)) return;
    if (!(await confirmClose(doc)) || !isOpen(doc)) return;
    if (state.watch) state.watch.forget(doc.id);
    cancelDraft(doc);
    if (has(state.docs, 'close')) await state.docs.close(doc);
  }

  // Every modified document in turn, as closing each would ask.
  async function settleBeforeRestart() {
    for (const doc of [...list()]) {
      commitEdit(doc);
      if (!isModified(doc)) continue;
      if (!(await confirmClose(doc))) return false;
    }
    return true;
  }

  // ---- recovery drafts -----------------------------------------------------------------

  function draftText(doc) {
    const set = setOf(doc);
    if (!set) return JSON.stringify({ version: 1, records: [], deleted: [], fields: [] });
    const changed = (r) => !set.fileKeys.has(r.key) || !!r.changedFromFile;
    const storage = doc.pdf && doc.pdf.annotationStorage;
    const stored = (id) => {
      if (!storage || !has(storage, 'getRawValue')) return null;
      const v = storage.getRawValue(id);
      return v === undefined ? null : v;
    };
    const fields = has(set, 'touchedFields') ? set.touchedFields() : [];
    const draft = {
      version: 1,
      records: [...set.records.values()].filter(changed),
      deleted: [...set.deleted.values()],
      fields: fields.map((id) => ({ id, value: stored(id) })),
    };
    // After a save the file holds the records made here as its own; the
    // restore finds them there by these copies, having no object numbers.
    if (set.written instanceof Map && set.written.size) draft.saved = [...set.written.values()];
    return JSON.stringify(draft);
  }

  function cancelDraft(doc) {
    const timer = state.timers.get(doc);
    if (timer !== undefined) clearTimeout(timer);
    state.timers.delete(doc);
  }

  // Answers the write's promise when it is made at once; a failure is dropped,
  // the next change tries again.
  function keepDraft(doc = active(), now) {
    if (!doc) return Promise.resolve();
    cancelDraft(doc);
    if (!saving.draftsEnabled) return Promise.resolve();
    const write = () => {
      state.timers.delete(doc);
      if (!isOpen(doc)) return Promise.resolve();
      commitEdit(doc);
      if (!isModified(doc)) return Promise.resolve();
      return call('write_recovery', { id: doc.id, draft: draftText(doc) }).then(() => undefined, () => undefined);
    };
    if (now) return write();
    state.timers.set(doc, setTimeout(write, saving.draftDelay));
    return Promise.resolve();
  }

  function dropDraft(doc = active()) {
    if (!doc) return Promise.resolve();
    cancelDraft(doc);
    return call('discard_recovery', { id: doc.id }).then(() => undefined, () => undefined);
  }

  function edited(doc = active()) {
    if (!doc) return;
    const modified = isModified(doc);
    if (state.status.get(doc) !== 'saving') setStatus(doc, modified ? 'unsaved' : 'saved');
    if (modified) keepDraft(doc);
  }

  function whenText(ms) {
    const date = new Date(Number(ms) || 0);
    try {
      return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
    } catch (_) {
      return date.toLocaleString();
    }
  }

  async function offerDrafts() {
    let rows;
    try { rows = await call('list_recoveries', {}); } catch (_) { rows = []; }
    for (const row of Array.isArray(rows) ? rows : []) {
      if (row.damaged) {
        const answer = await ask({
          title: 'Recovery draft found',
          text: [unreadableDraft(row.name), 'The draft is kept in Tomel\u2019s recovery folder until you discard it.'],
          buttons: [{ label: 'Discard draft', value: 'discard', danger: true }, { label: 'Keep it', value: 'later', primary: true }],
          cancel: 'later',
        });
        if (answer === 'discard') {
          try { await call('discard_recovery', { key: row.key }); } catch (e) { say(messageOf(e)); }
        }
        continue;
      }
      const text = ['Tomel kept unsaved changes to ' + quoted(row.name) + ' from ' + whenText(row.saved)
        + '. A recovery draft is not a saved file: restoring opens the document with these changes unsaved.'];
      if (row.missing) text.push('The document is no longer where it was, so the draft cannot be restored.');
      else if (row.changed) text.push('The document was changed since then, so the changes may not be where they were.');
      const buttons = [];
      if (!row.missing) buttons.push({ label: 'Restore', value: 'restore', primary: true });
      buttons.push({ label: 'Discard draft', value: 'discard', danger: true }, { label: 'Decide later', value: 'later' });
      const answer = await ask({ title: 'Recovery draft found', text, buttons, cancel: 'later' });
      if (answer === 'discard') {
        try { await call('discard_recovery', { key: row.key }); } catch (e) { say(messageOf(e)); }
      } else if (answer === 'restore') {
        await restore(row);
      }
    }
  }

  const unreadableDraft = (name) => 'The recovery draft of ' + quoted(name) + ' could not be read, so nothing was restored.';

  // Every list a draft holds is a list of records named by their key (fields
  // by their id): a draft of another shape is damaged, never an empty one.
  function draftShaped(draft) {
    if (!draft || typeof draft !== 'object' || Array.isArray(draft) || draft.version !== 1) return false;
    const named = (list, name) => list === undefined || (Array.isArray(list)
      && list.every((r) => !!r && typeof r === 'object' && !Array.isArray(r) && typeof r[name] === 'string'));
    return named(draft.records, 'key') && named(draft.deleted, 'key') && named(draft.saved, 'key')
      && named(draft.fields, 'id');
  }

  // A record of a file annotation names it by object number; in a file that
  // changed since, that number may belong to another annotation.
  const namesFileAnnotation = (r) => !!(r && r.ref);

  // Key order aside, two records alike.
  const canonical = (v) => JSON.stringify(v, (_, x) => (x && typeof x === 'object' && !Array.isArray(x)
    ? Object.fromEntries(Object.keys(x).sort().map((k) => [k, x[k]])) : x));

  // A draft kept after a save carries, as `saved`, the records made here as
  // that save wrote them. The file now holds each as one of its own
  // annotations: the draft's record of it is a change to that annotation, or
  // nothing when it is as saved, and one the draft no longer has was deleted.
  // A copy the file does not hold leaves the draft's record as a new one.
  function ontoSaved(set, saved, records, deleted) {
    const A = window.TomelAnnotations;
    const copies = Array.isArray(saved) ? saved.filter((r) => r && typeof r === 'object' && typeof r.key === 'string') : [];
    if (!copies.length || !A || typeof A.isWrittenCopy !== 'function') return { records, deleted };
    const named = new Set([...records, ...deleted].map((r) => r.key));
    const taken = new Set();
    const found = new Map();
    // Newest first: a save appends what it adds to the page's annotations.
    const inFile = [...set.records.values()].filter((r) => set.fileKeys.has(r.key) && !named.has(r.key)).reverse();
    for (const copy of copies) {
      for (const r of inFile) {
        if (taken.has(r.key) || !A.isWrittenCopy(copy, r)) continue;
        taken.add(r.key);
        found.set(copy.key, { copy, file: r });
        break;
      }
    }
    const kept = [];
    for (const r of records) {
      const hit = found.get(r.key);
      if (!hit) { kept.push(r); continue; }
      found.delete(r.key);
      if (canonical(r) === canonical(hit.copy)) continue;
      const { file } = hit;
      const change = { ...r, key: file.key, ref: file.ref, popupRef: file.popupRef || null, subtype: file.subtype, changedFromFile: true };
      if ((r.contents || '') !== (file.contents || '')) change.contentsChanged = true;
      kept.push(change);
    }
    return { records: kept, deleted: [...deleted, ...[...found.values()].map((hit) => hit.file)] };
  }

  async function restore(row) {
    if (!row) return false;
    let restored;
    try {
      restored = await call('restore_recovery', { key: row.key });
    } catch (e) {
      say(messageOf(e));
      return false;
    }
    const chosen = restored && restored.chosen;
    if (!chosen) return false;
    const before = new Set(list());
    if (typeof state.openChosen === 'function') await state.openChosen([chosen]);
    const doc = list().find((d) => d.id === chosen.id && !before.has(d));
    if (!doc) return false;
    if (!restored.draft) return true;
    let draft;
    try {
      draft = JSON.parse(restored.draft);
    } catch (_) {
      draft = null;
    }
    if (!draftShaped(draft)) {
      say(unreadableDraft(doc.name));
      return false;
    }
    const layer = doc.annotations;
    const set = setOf(doc);
    if (!set) {
      say(quoted(doc.name) + ' opened without its annotation tools, so the recovery draft was not applied.');
      return false;
    }
    if (has(layer, 'loadAll')) await layer.loadAll();
    let records = draft.records || [];
    let deleted = draft.deleted || [];
    if (row.changed) {
      const kept = records.filter((r) => !namesFileAnnotation(r));
      const dropped = records.length - kept.length + deleted.length;
      records = kept;
      deleted = [];
      if (dropped) {
        say('The document changed since the draft was kept, so ' + (dropped === 1 ? 'one change' : dropped + ' changes')
          + ' to its own annotations could not be restored; your new annotations are back.');
      }
    }
    ({ records, deleted } = ontoSaved(set, draft.saved, records, deleted));
    for (const r of records) {
      if (r.kind === 'signature' && r.sig && has(window.TomelSignatures, 'prepare')) {
        try { await window.TomelSignatures.prepare(r.sig); } catch (e) { console.error(e); }
      }
    }
    const changes = [...records.map((r) => ({ key: r.key, after: r })), ...deleted.map((r) => ({ key: r.key, after: null }))];
    if (changes.length) {
      if (has(layer, 'commit')) layer.commit(changes, RESTORE_LABEL);
      else set.apply(changes, RESTORE_LABEL);
    }
    const storage = doc.pdf && doc.pdf.annotationStorage;
    const fields = draft.fields || [];
    if (fields.length && storage && has(set, 'applyFields')) {
      const steps = fields.map((f) => {
        const now = has(storage, 'getRawValue') ? storage.getRawValue(f.id) : undefined;
        return { id: f.id, before: now === undefined ? null : now, after: f.value === undefined ? null : f.value };
      });
      for (const f of steps) {
        if (f.after === null) storage.remove(f.id);
        else storage.setValue(f.id, f.after);
      }
      set.applyFields(steps, RESTORE_LABEL);
    }
    tellLayer(doc, 'edit');
    setStatus(doc, isModified(doc) ? 'unsaved' : 'saved');
    // The edits now belong to this document's own draft; the one they came
    // from goes only once that is written, so a kill between loses nothing.
    if (saving.draftsEnabled && isModified(doc)) {
      try {
        await call('write_recovery', { id: doc.id, draft: draftText(doc) });
        await call('discard_recovery', { key: row.key });
      } catch (_) { /* the restored draft stays until its own is written */ }
    }
    return true;
  }

  // ---- start ------------------------------------------------------------------------------

  function enableControls() {
    const ids = ['cmd-save', 'form-save', 'form-save-copy'];
    const els = [...ids.map($), ...['save-copy', 'share'].map((p) => document.querySelector('.backstage-item[data-page="' + p + '"]'))];
    for (const el of els) if (el) el.removeAttribute('data-later');
    if (has(window.TomelCommands, 'drawDocument')) window.TomelCommands.drawDocument();
    const wire = (id, fn) => { const el = $(id); if (el) el.addEventListener('click', () => fn()); };
    wire('bs-save-copy', () => saveCopy());
    wire('bs-export-annotations', () => exportAnnotations());
    wire('bs-share', () => share());
  }

  function onKey(event) {
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
    if ((event.key || '').toLowerCase() !== 's' || !active()) return;
    event.preventDefault();
    if (event.shiftKey) saveCopy();
    else save();
  }

  function installFileWatch() {
    const watch = window.ZirnFileWatch;
    if (!has(watch, 'install')) return;
    state.watch = watch.install({
      invoke: state.invoke,
      after: document.querySelector('.ribbon'),
      ids: () => list().map((d) => d.id),
      doc: (id) => {
        const doc = byId(id);
        if (!doc) return null;
        return {
          name: doc.name,
          cannotSave: doc.kind !== 'pdf',
          dirty: () => { const d = byId(id); if (!d) return false; commitEdit(d); return isModified(d); },
          reload: () => { const d = byId(id); return d ? reload(d) : false; },
          markDirty: () => {
            const d = byId(id);
            const set = setOf(d);
            if (!d || d.kind !== 'pdf' || !set || !has(set, 'markUnsaved')) return;
            set.markUnsaved();
            tellLayer(d, 'unsaved');
            setStatus(d, 'unsaved');
          },
          saveCopy: () => { const d = byId(id); return d ? saveCopy(d) : false; },
        };
      },
    });
  }

  function init(options) {
    const o = options || {};
    state.docs = o.docs || null;
    state.invoke = typeof o.invoke === 'function' ? o.invoke : null;
    state.openChosen = typeof o.openChosen === 'function' ? o.openChosen : null;
    saving.draftDelay = 5000;
    enableControls();
    document.addEventListener('keydown', onKey);
    installFileWatch();
    if (has(state.docs, 'on')) {
      state.docs.on('active', () => drawStatus());
      state.docs.on('closed', (doc) => {
        cancelDraft(doc);
        if (state.watch && doc && !byId(doc.id)) state.watch.forget(doc.id);
      });
    }
    if (has(window.ZirnCloseGuard, 'install')) {
      window.ZirnCloseGuard.install({
        what: 'document',
        isDirty: anyUnsaved,
        ask: async () => {
          for (const doc of [...list()]) {
            commitEdit(doc);
            if (!isModified(doc)) continue;
            if (!(await confirmClose(doc))) return 'cancel';
          }
          return 'discard';
        },
        save: () => true,
      });
    }
  }

  Object.assign(saving, {
    init, save, saveCopy, share, exportAnnotations, close, confirmClose, settleBeforeRestart, anyUnsaved,
    directSaveBlocked, bytesOf, copyName, commitEdit, edited, keepDraft, dropDraft, draftText, offerDrafts,
    restore, changedOutside, failed, say,
  });
  window.TomelSaving = saving;
})();
