// Holds the window's close while the application has unsaved work and asks
// first. The shell raises the same close request for the system's close and
// for the page's own caption button, and closes the window when no listener
// holds it; once the question is settled the guard closes it through the
// shell's destroy, which does not ask again.
//
// Interface (global ZirnCloseGuard):
//   install({what, isDirty, save, discard, ask})
//     what       word for what is closed ("document")
//     isDirty()  whether there is unsaved work
//     save()     -> true when saved; discard() optional
//     ask(what)  -> "save" | "discard" | "cancel"; the guard's own dialog when not given
//   ask(what, action) -> "save" | "discard" | "cancel"
(() => {
  'use strict';

  function currentWindow() {
    const shell = window.zirnShell;
    try { return shell && shell.window ? shell.window.getCurrentWindow() : null; } catch (_) { return null; }
  }

  function ask(what, action) {
    return new Promise((resolve) => {
      const opener = document.activeElement;
      const dialog = document.createElement('dialog');
      dialog.className = 'kz-close-guard';
      dialog.setAttribute('aria-labelledby', 'kz-close-guard-title');
      const heading = document.createElement('h2');
      heading.id = 'kz-close-guard-title';
      heading.textContent = 'Unsaved changes';
      const text = document.createElement('p');
      text.textContent = 'This ' + (what || 'document') + ' has changes that are not saved. Save them before '
        + (action || 'closing') + '?';
      const row = document.createElement('div');
      row.className = 'kz-close-guard-actions';
      let answered = false;
      const finish = (value) => {
        if (answered) return;
        answered = true;
        if (dialog.open) dialog.close();
        dialog.remove();
        if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus({ preventScroll: true });
        resolve(value);
      };
      const buttons = [['Save', 'save'], ["Don't save", 'discard'], ['Cancel', 'cancel']].map(([label, value]) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'kz-close-guard-' + value;
        button.textContent = label;
        button.addEventListener('click', () => finish(value));
        row.appendChild(button);
        return button;
      });
      dialog.appendChild(heading);
      dialog.appendChild(text);
      dialog.appendChild(row);
      dialog.addEventListener('cancel', (event) => { event.preventDefault(); finish('cancel'); });
      dialog.addEventListener('close', () => finish('cancel'));
      document.body.appendChild(dialog);
      dialog.showModal();
      buttons[0].focus();
    });
  }

  function install(options) {
    const o = options || {};
    const win = currentWindow();
    if (!win || typeof win.onCloseRequested !== 'function') return;
    const what = o.what || 'document';
    let underway = false;
    let asking = false;

    win.onCloseRequested(async (event) => {
      if (underway) return;
      // A second request while the question is open is the same close.
      if (asking) { event.preventDefault(); return; }
      let dirty = false;
      try { dirty = !!o.isDirty(); } catch (_) { dirty = false; }
      if (!dirty) return;
      event.preventDefault();
      asking = true;
      let choice;
      try {
        choice = await (typeof o.ask === 'function' ? o.ask(what) : ask(what));
      } catch (_) {
        choice = 'cancel';
      }
      try {
        if (choice === 'save') {
          let saved = false;
          try { saved = (await o.save()) === true; } catch (_) { saved = false; }
          if (!saved) return;
        } else if (choice === 'discard') {
          if (typeof o.discard === 'function') {
            try { await o.discard(); } catch (_) { /* closing anyway */ }
          }
        } else {
          return;
        }
        underway = true;
        try { await win.destroy(); } catch (_) { underway = false; }
      } finally {
        asking = false;
      }
    });
  }

  window.ZirnCloseGuard = Object.freeze({ install, ask });
})();
