// One small modal question in the page's own style, so every module asks the
// same way: a title, a sentence or two, the caller's own content, buttons.
// Each question builds its own dialog and removes it when answered; several
// may be open at once (managing certificates while signing), so each heading
// gets an id of its own and a nested question is announced by its own title.
//
// Interface (global TomelDialog):
//   ask({title, text, body, className, buttons, cancel}) -> Promise of the answer
//     text: a string or a list of strings, one paragraph each, as plain text
//     body: an element placed after the paragraphs
//     buttons: [{label, value, primary, danger, act(button) -> value | Promise}]
//       a button without act answers its value; with act, a result other than
//       undefined answers it and undefined keeps the question open
//     cancel: what Escape answers (undefined when not given)
//     escape: false keeps the question open on Escape (something shown once)
(() => {
  'use strict';

  let asked = 0;

  function ask(options) {
    const o = options || {};
    return new Promise((resolve) => {
      const opener = document.activeElement;
      const headingId = 'tomel-ask-title-' + (++asked);

      const dialog = document.createElement('dialog');
      dialog.className = 'tomel-dialog' + (o.className ? ' ' + o.className : '');
      dialog.setAttribute('aria-labelledby', headingId);

      const heading = document.createElement('h2');
      heading.id = headingId;
      heading.textContent = o.title === undefined ? '' : String(o.title);
      dialog.appendChild(heading);

      const texts = o.text === undefined || o.text === null ? [] : Array.isArray(o.text) ? o.text : [o.text];
      for (const text of texts) {
        const p = document.createElement('p');
        p.textContent = String(text);
        dialog.appendChild(p);
      }
      if (o.body) dialog.appendChild(o.body);

      let answered = false;
      const finish = (value) => {
        if (answered) return;
        answered = true;
        if (dialog.open) dialog.close();
        dialog.remove();
        if (opener && opener.isConnected && typeof opener.focus === 'function') {
          opener.focus({ preventScroll: true });
        }
        resolve(value);
      };

      const actions = document.createElement('div');
      actions.className = 'dialog-actions';
      const made = [];
      for (const b of o.buttons || []) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'ribbon-btn' + (b.primary ? ' brand-action' : '') + (b.danger ? ' danger-action' : '');
        button.textContent = b.label === undefined ? '' : String(b.label);
        if (b.value !== undefined) button.dataset.value = String(b.value);
        button.addEventListener('click', () => {
          if (answered) return;
          if (typeof b.act !== 'function') { finish(b.value); return; }
          Promise.resolve()
            .then(() => b.act(button))
            .then((result) => { if (result !== undefined) finish(result); },
              (error) => { console.error('A dialog button failed:', error); });
        });
        actions.appendChild(button);
        made.push({ button, primary: !!b.primary });
      }
      dialog.appendChild(actions);

      // Escape is a cancel request: answer it ourselves rather than let the
      // engine close the dialog behind our back.
      dialog.addEventListener('cancel', (event) => { event.preventDefault(); if (o.escape !== false) finish(o.cancel); });
      // An engine that closes a modal on a repeated Escape anyway still answers,
      // or opens it again when Escape may not end it.
      dialog.addEventListener('close', () => {
        if (o.escape === false && !answered) { dialog.showModal(); return; }
        finish(o.cancel);
      });

      document.body.appendChild(dialog);
      dialog.showModal();
      const first = made.find((m) => m.primary) || made[0];
      if (first) first.button.focus();
    });
  }

  window.TomelDialog = Object.freeze({ ask });
})();
