// Native message, open and save dialogs, for pages that ask the shell itself.
(() => {
  'use strict';
  const shell = window.zirnShell;
  if (!shell || shell.dialog) return;
  shell.dialog = Object.freeze({
    message: (text, options) => shell.operation('dialog', 'message', { text: String(text), ...(options || {}) }),
    open: (options) => shell.operation('dialog', 'open', options || {}),
    save: (options) => shell.operation('dialog', 'save', options || {}),
  });
})();
