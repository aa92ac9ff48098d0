// Runs one classic page script from src/ in a fresh vm context, the way the
// page would, and answers the global it publishes.
//
//   load(file, name, globals) -> the context's `name` after `file` ran
//   file: path under src/ ("shell/panes.js"); globals: what the script may
//   reach (document, localStorage, ...), or a vm context to run in as it
//   is (a fake window whose properties the test changes later); `window` is
//   the context itself.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SRC = path.resolve(__dirname, '..', '..', 'src');

function load(file, name, globals = {}) {
  const context = vm.isContext(globals) ? globals : vm.createContext({ console, ...globals });
  context.window = context;
  context.globalThis = context;
  const code = fs.readFileSync(path.join(SRC, file), 'utf8');
  vm.runInContext(code, context, { filename: file });
  return context[name];
}

module.exports = { load, SRC };
