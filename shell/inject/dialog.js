// Native message, open and save dialogs, for pages that ask the shell itself.
// A message answers the button chosen ("Ok", "Cancel", "Yes", "No"); ask and
// confirm are messages answering true for Yes and Ok.
(() => {
  'use strict';
  const shell = window.zirnShell;
  if (!shell || shell.dialog) return;
  const message = (text, options) => shell.operation('dialog', 'message', { ...(options || {}), message: text });
  shell.dialog = Object.freeze({
    message,
    ask: async (text, options) => (await message(text, { buttons: 'YesNo', ...(options || {}) })) === 'Yes',
    confirm: async (text, options) => (await message(text, { buttons: 'OkCancel', ...(options || {}) })) === 'Ok',
    open: (options) => shell.operation('dialog', 'open', options || {}),
    save: (options) => shell.operation('dialog', 'save', options || {}),
  });
})();
