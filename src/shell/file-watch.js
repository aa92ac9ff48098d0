// The bar that says another program changed or deleted an open document's
// file, and does what the person chooses. It asks one question at a time,
// oldest first, and never takes the focus: typing elsewhere goes on. When the
// window comes back to the front it asks the native side to look at every
// open file again, for shares and editors whose changes raise no notice.
//
// Interface (global ZirnFileWatch):
//   install(options) -> controller, with the bar as `element`
//     invoke(name, args)   the command call
//     after                element the bar goes after (else first in the body)
//     ids() -> [id]        the documents open in the window
//     doc(id) -> {name, dirty(), reload(), markDirty(), saveCopy?, cannotSave} | null
//   controller(options with show(current, {text, actions}) instead of a bar)
//   describe(change, doc) -> {text, actions: [{action, label}]}
// Controller: changed(id, change), answer(action), checkAll(), forget(id), current
(() => {
  'use strict';

  const quoted = (name) => '\u201c' + String(name) + '\u201d';

  function describe(change, doc) {
    if (change === 'removed') {
      const rest = doc.cannotSave
        ? ' was deleted or moved. This window shows what it has already read.'
        : ' was deleted or moved. Your version is still open; Save writes it back.';
      return { text: quoted(doc.name) + rest, actions: [{ action: 'dismiss', label: 'OK' }] };
    }
    let dirty = false;
    try { dirty = !!doc.dirty(); } catch (_) { dirty = false; }
    const actions = [{ action: 'reload', label: 'Reload' }, { action: 'keep', label: 'Keep this version' }];
    if (dirty && typeof doc.saveCopy === 'function') actions.push({ action: 'copy', label: 'Save a copy\u2026' });
    return {
      text: quoted(doc.name) + ' was changed by another program.' + (dirty ? ' Reload discards your unsaved changes.' : ''),
      actions,
    };
  }

  function controller(options) {
    const o = options || {};
    const pending = new Map();
    let current = null;

    const call = (name, args) => Promise.resolve()
      .then(() => (typeof o.invoke === 'function' ? o.invoke(name, args) : null))
      .catch(() => null);
    const docOf = (id) => {
      try { return (typeof o.doc === 'function' && o.doc(id)) || null; } catch (_) { return null; }
    };
    const show = (question, what) => { if (typeof o.show === 'function') o.show(question, what); };

    function showNext() {
      current = null;
      for (const [id, change] of [...pending]) {
        const doc = docOf(id);
        if (!doc) { pending.delete(id); continue; }
        current = { id, change };
        show(current, describe(change, doc));
        return;
      }
      show(null, null);
    }

    function changed(id, change) {
      if (change !== 'changed' && change !== 'removed') return;
      const doc = docOf(id);
      if (!doc) return;
      // A deleted file is unsaved work from now on, whatever is answered.
      if (change === 'removed') {
        try { doc.markDirty(); } catch (_) { /* the question still comes */ }
      }
      pending.set(id, change);
      if (!current || current.id === id) showNext();
    }

    async function answer(action) {
      if (!current) return;
      const { id, change } = current;
      pending.delete(id);
      current = null;
      show(null, null);
      const doc = docOf(id);
      if (doc) {
        if (action === 'reload') {
          // The file as it is now is the one being read: saves over it are no longer refused.
          await call('file_keep', { id });
          let read = false;
          try { read = (await doc.reload()) !== false; } catch (_) { read = false; }
          if (!read && docOf(id) && !pending.has(id)) pending.set(id, change);
        } else if (action === 'keep') {
          await call('file_keep', { id });
          try { doc.markDirty(); } catch (_) { /* nothing more to mark */ }
        } else if (action === 'copy') {
          if (typeof doc.saveCopy === 'function') {
            try { await doc.saveCopy(); } catch (_) { /* the application reports its own failures */ }
          }
        }
      }
      if (!current) showNext();
    }

    function checkAll() {
      let ids = [];
      try { ids = (typeof o.ids === 'function' && o.ids()) || []; } catch (_) { ids = []; }
      for (const id of ids) call('file_check', { id });
    }

    function forget(id) {
      pending.delete(id);
      if (current && current.id === id) showNext();
    }

    return {
      changed, answer, checkAll, forget,
      get current() { return current ? { ...current } : null; },
    };
  }

  function install(options) {
    const o = options || {};
    const bar = document.createElement('div');
    bar.className = 'kz-file-bar';
    bar.setAttribute('role', 'status');
    bar.hidden = true;
    const text = document.createElement('span');
    text.className = 'kz-file-bar-text';
    const actions = document.createElement('span');
    actions.className = 'kz-file-bar-actions';
    bar.appendChild(text);
    bar.appendChild(actions);
    if (o.after && o.after.parentNode) o.after.parentNode.insertBefore(bar, o.after.nextSibling);
    else document.body.insertBefore(bar, document.body.firstChild);

    let ctl = null;
    const show = (question, what) => {
      text.textContent = '';
      actions.textContent = '';
      if (!question) {
        bar.hidden = true;
        bar.removeAttribute('data-id');
        bar.removeAttribute('data-change');
        return;
      }
      // Names come from outside: text nodes only.
      text.textContent = what.text;
      for (const a of what.actions) {
        const button = document.createElement('button');
        button.type = 'button';
        button.setAttribute('data-action', a.action);
        button.textContent = a.label;
        button.addEventListener('click', () => ctl.answer(a.action));
        actions.appendChild(button);
      }
      bar.setAttribute('data-id', question.id);
      bar.setAttribute('data-change', question.change);
      bar.hidden = false;
    };
    ctl = controller({ ...o, show });

    bar.addEventListener('keydown', (event) => {
      const q = ctl.current;
      if (event.key !== 'Escape' || !q) return;
      event.preventDefault();
      event.stopPropagation();
      ctl.answer(q.change === 'removed' ? 'dismiss' : 'keep');
    });

    const shell = window.zirnShell;
    if (shell && shell.event && typeof shell.event.listen === 'function') {
      shell.event.listen('file-changed', (event) => {
        const p = (event && event.payload) || {};
        ctl.changed(p.id, p.change);
      });
    }
    // The shell's own focus notice when there is one: the page's focus event
    // also fires each time the focus comes back from a book's frame.
    let win = null;
    try { win = shell && shell.window ? shell.window.getCurrentWindow() : null; } catch (_) { win = null; }
    if (win && typeof win.onFocusChanged === 'function') {
      win.onFocusChanged((event) => { if (event && event.payload === true) ctl.checkAll(); });
    } else {
      window.addEventListener('focus', () => ctl.checkAll());
    }
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') ctl.checkAll(); });

    return Object.freeze({
      element: bar,
      changed: ctl.changed, answer: ctl.answer, checkAll: ctl.checkAll, forget: ctl.forget,
      get current() { return ctl.current; },
    });
  }

  window.ZirnFileWatch = Object.freeze({ install, controller, describe });
})();
