// The File page's "Open containing folder" item: shows the active document's
// file selected in the system's file manager. It is not one of the File
// page's own items, since it switches no page. A disabled button shows no
// tooltip, so the reason it cannot act is a line of its own under it.
//
// Interface (global ZirnReveal):
//   LABEL                                          "Open containing folder"
//   mount({nav, panel, enabled, reveal, say, document}) -> {button, refresh}, or null on Android
//     nav      the list the item goes first in
//     panel    the File page, watched so the state is read again when it opens
//     enabled  () -> bool or a promise of one: whether the button may act
//     reveal   () -> promise; rejects with the failure
//     say      (text) shows a refusal
//     document the document to build in (default the page's)
(() => {
  'use strict';

  const LABEL = 'Open containing folder';
  const ENABLED_TITLE = 'Show this file in the file manager';
  const DISABLED_TITLE = 'Save the document first. It is not a file on disk yet.';
  const FALLBACK = 'The folder could not be opened.';

  function failureText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string' && e.message) return e.message;
    return FALLBACK;
  }

  function mount(options) {
    const o = options || {};
    if (/android/i.test((typeof navigator !== 'undefined' && navigator.userAgent) || '')) return null;
    const doc = o.document || document;
    const nav = o.nav;
    if (!nav) return null;

    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'reveal-item';
    button.textContent = LABEL;
    button.disabled = true;
    button.title = DISABLED_TITLE;
    const why = doc.createElement('p');
    why.className = 'reveal-why';
    why.id = 'reveal-why';
    why.textContent = 'Needs a saved file';
    button.setAttribute('aria-describedby', why.id);
    nav.insertBefore(button, nav.firstChild);
    button.after(why);

    let turn = 0;
    async function refresh() {
      const mine = ++turn;
      let on = false;
      try {
        on = (await (typeof o.enabled === 'function' ? o.enabled() : false)) === true;
      } catch (_) {
        on = false;
      }
      if (mine !== turn) return;  // a later refresh decides
      button.disabled = !on;
      why.hidden = on;
      button.title = on ? ENABLED_TITLE : DISABLED_TITLE;
    }

    button.addEventListener('click', async () => {
      await refresh();
      if (button.disabled) return;
      try {
        await o.reveal();
      } catch (e) {
        if (typeof o.say === 'function') o.say(failureText(e));
      }
    });

    const Observer = doc.defaultView && doc.defaultView.MutationObserver;
    if (o.panel && Observer) {
      new Observer(() => refresh()).observe(o.panel, { attributes: true, attributeFilter: ['class'] });
    }

    refresh();
    return { button, refresh };
  }

  window.ZirnReveal = Object.freeze({ LABEL, mount });
})();
