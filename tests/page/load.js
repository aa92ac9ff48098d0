// Runs one classic page script from src/ in a fresh vm context, the way the
// page would, and answers the global it publishes.
//
//   load(file, name, globals) -> the context's `name` after `file` ran
//   file: path under src/ ("shell/panes.js"); globals: what the script may
//   reach (document, localStorage, ...), or a vm context to run in as it
//   is (a fake window whose properties the test changes later); `window` is
//   the context itself.
//   pageContext(globals) -> a fresh context with console and the DOM's
//   Event, EventTarget and CustomEvent, for tests that build their own.
//
// Node gives a global CustomEvent only from 19 on, and a vm context gets no
// host globals at all, so the event family is handed in here the same on
// every node the README allows.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SRC = path.resolve(__dirname, '..', '..', 'src');

class CustomEvent extends Event {
  #detail;
  constructor(type, init = {}) {
    super(type, init);
    this.#detail = init && init.detail !== undefined ? init.detail : null;
  }
  get detail() { return this.#detail; }
}

const domEvents = () => ({ Event, EventTarget, CustomEvent });

function pageContext(globals = {}) {
  return vm.createContext({ console, ...domEvents(), ...globals });
}

function load(file, name, globals = {}) {
  const context = vm.isContext(globals) ? globals : pageContext(globals);
  context.window = context;
  context.globalThis = context;
  const code = fs.readFileSync(path.join(SRC, file), 'utf8');
  vm.runInContext(code, context, { filename: file });
  return context[name];
}

module.exports = { load, pageContext, domEvents, SRC };
