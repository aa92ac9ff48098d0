// The switch "Put my name in documents I save" and the line under it that
// says which name the next save would record. The switch is shared by all
// the makers' applications on this computer; the native side keeps it.
//
// Interface (global ZirnNameInDocuments):
//   mount({into, invoke, scope}) -> {input, refresh} | null   null without the commands
//   LABEL
//   refreshMounted()   refreshes the controls mounted from the page's markup,
//                      for the page to call after a sign-in or sign-out
// An element with data-name-in-documents gets the control once the page has
// loaded (the attribute's value as its scope note), its line refreshed each
// time it comes into view.
(() => {
  'use strict';

  const LABEL = 'Put my name in documents I save';
  const OFF = 'Documents you save record no name. The author you set in a document stays.';
  const NOBODY = 'There is no name to record on this computer, so documents you save record none.';

  const textOf = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));

  async function mount(options) {
    const { into, invoke, scope } = options || {};
    if (!into || typeof invoke !== 'function') return null;
    let on;
    try {
      on = await invoke('name_in_documents_get', {});
    } catch (_) {
      return null;
    }
    const doc = into.ownerDocument || document;
    const label = doc.createElement('label');
    label.className = 'name-in-documents';
    const input = doc.createElement('input');
    input.type = 'checkbox';
    input.checked = on === true;
    label.appendChild(input);
    label.appendChild(doc.createTextNode(' ' + LABEL));
    const line = doc.createElement('p');
    line.className = 'backstage-note';
    into.appendChild(label);
    into.appendChild(line);
    if (scope) {
      const note = doc.createElement('p');
      note.className = 'backstage-note';
      note.textContent = scope;
      into.appendChild(note);
    }

    let latest = 0;
    async function refresh() {
      const mine = ++latest;
      if (!input.checked) {
        line.textContent = OFF;
        return;
      }
      let text = '';
      try {
        const name = await invoke('name_in_documents_preview', {});
        text = typeof name === 'string' && name
          ? 'Documents you save record ' + name + ' as the last person to save them.'
          : NOBODY;
      } catch (_) {
        text = '';
      }
      if (mine === latest) line.textContent = text;
    }

    input.addEventListener('change', async () => {
      const wanted = input.checked;
      try {
        await invoke('name_in_documents_set', { on: wanted });
      } catch (e) {
        latest++;
        input.checked = !wanted;
        line.textContent = 'The setting was not saved: ' + textOf(e);
        return;
      }
      refresh();
    });
    await refresh();
    return { input, refresh };
  }

  const mounted = [];

  function refreshMounted() {
    for (const control of mounted) control.refresh();
  }

  function mountMarked() {
    const shell = window.zirnShell;
    if (!shell || typeof shell.invoke !== 'function' || typeof document === 'undefined') return;
    const invoke = (name, args) => shell.invoke(name, args);
    for (const el of document.querySelectorAll('[data-name-in-documents]')) {
      if (el.getAttribute('data-mounted')) continue;
      el.setAttribute('data-mounted', '1');
      mount({ into: el, invoke, scope: el.getAttribute('data-name-in-documents') }).then((control) => {
        if (!control) return;
        mounted.push(control);
        if (typeof IntersectionObserver !== 'function') return;
        new IntersectionObserver((entries) => {
          if (entries.some((e) => e.isIntersecting)) control.refresh();
        }).observe(el);
      });
    }
  }

  if (typeof document !== 'undefined') {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mountMarked);
    else mountMarked();
  }

  window.ZirnNameInDocuments = Object.freeze({ mount, LABEL, refreshMounted });
})();
