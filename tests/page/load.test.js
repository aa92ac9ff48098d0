// The page tests' own loader: the contexts it makes give the page scripts
// the DOM's event family on every node the README allows, including Debian
// 12's node 18, which has no global CustomEvent.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const vm = require('node:vm');
const { execFileSync } = require('node:child_process');
const { pageContext } = require('./load');

// Stands in for node 18 in a child process: no global CustomEvent.
const NODE_18 = `delete globalThis.CustomEvent; if (typeof CustomEvent !== 'undefined') throw new Error('still there');`;

test('a page context dispatches DOM events with their detail whether or not node has a global CustomEvent', () => {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'CustomEvent');
  const run = () => vm.runInContext(`
    const seen = [];
    const target = new EventTarget();
    target.addEventListener('pick', (e) => seen.push([e.type, e.detail, e instanceof Event, e instanceof CustomEvent, e.target === target]));
    target.dispatchEvent(new CustomEvent('pick', { detail: { page: 3 } }));
    target.addEventListener('plain', (e) => seen.push([e.type, e.bubbles, e.cancelable]));
    target.dispatchEvent(new Event('plain', { cancelable: true }));
    seen.push(new CustomEvent('empty').detail);
    JSON.stringify(seen);
  `, pageContext());
  const want = JSON.stringify([['pick', { page: 3 }, true, true, true], ['plain', false, true], null]);
  assert.equal(run(), want);
  try {
    delete globalThis.CustomEvent;
    assert.equal(run(), want);
  } finally {
    if (saved) Object.defineProperty(globalThis, 'CustomEvent', saved);
  }
});

// Without the runner's own marker the child reports as TAP to us, not to the runner.
function childEnv() {
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  return env;
}

test('the book annotation layer tests pass under a node without a global CustomEvent', () => {
  const file = path.join(__dirname, 'book-annotation-layer.test.js');
  // Required, not run with --test, so the file's tests run in this child.
  const out = execFileSync(process.execPath, ['--test-reporter=tap', '--eval', `${NODE_18} require(${JSON.stringify(file)});`], { encoding: 'utf8', env: childEnv() });
  assert.match(out, /# pass [1-9]/);
  assert.match(out, /# fail 0/);
  assert.doesNotMatch(out, /CustomEvent is not defined/);
});

test('a fake window gives the DOM event family too, dispatched through its tree with the DOM defaults', () => {
  const { fakeWindow } = require('./fake-dom');
  const out = vm.runInContext(`
    const seen = [];
    const box = document.body.appendChild(document.createElement('div'));
    document.body.addEventListener('pick', (e) => seen.push(['body', e.detail]));
    box.addEventListener('pick', (e) => seen.push(['box', e.detail, e.bubbles, e.cancelable]));
    box.dispatchEvent(new CustomEvent('pick', { detail: 5 }));
    box.dispatchEvent(new CustomEvent('pick', { detail: 6, bubbles: true }));
    const target = new EventTarget();
    target.addEventListener('plain', (e) => seen.push(['target', e.type]));
    target.dispatchEvent(new Event('plain'));
    JSON.stringify(seen);
  `, fakeWindow());
  assert.equal(out, JSON.stringify([['box', 5, false, false], ['box', 6, true, false], ['body', 6], ['target', 'plain']]));
});
