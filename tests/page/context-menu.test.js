// The context menu's pure parts: placement, moving between entries, the
// first focus, shortcut text, and which text items a field gets.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');

const menu = (platform = 'Linux x86_64') => load('shell/context-menu.js', 'ContextMenu', { navigator: { platform } });
const ContextMenu = menu();
const plain = (v) => JSON.parse(JSON.stringify(v));

test('a menu at a point flips away from the edges and stays inside the window', () => {
  const cases = [
    [[100, 120, 220, 300], { left: 100, top: 120 }],
    [[1200, 100, 220, 300], { left: 980, top: 100 }],
    [[100, 700, 220, 300], { left: 100, top: 400 }],
    [[1270, 790, 220, 300], { left: 1050, top: 490 }],
    [[2, 2, 220, 300], { left: 4, top: 4 }],
    [[100, 120, 220, 2000], { left: 100, top: 4 }],
    [[100.4, 120.6, 220, 300], { left: 100, top: 121 }],
  ];
  for (const [[x, y, w, h], at] of cases) assert.deepEqual(plain(ContextMenu.place(x, y, w, h, 1280, 800)), at, `${x},${y}`);
});

test('a submenu opens beside its item, or on the other side when the right is short', () => {
  const item = (left, right) => ({ left, right, top: 200, bottom: 230 });
  assert.deepEqual(plain(ContextMenu.place(0, 0, 200, 150, 1280, 800, item(400, 620))), { left: 618, top: 196 });
  assert.deepEqual(plain(ContextMenu.place(0, 0, 200, 150, 1280, 800, item(1000, 1220))), { left: 802, top: 196 });
});

test('moving skips separators and wraps at both ends', () => {
  const entries = [{ label: 'a' }, { separator: true }, { label: 'b' }, { label: 'c' }];
  const cases = [[0, 1, 2], [3, 1, 0], [0, -1, 3], [2, -1, 0], [-1, 1, 0], [entries.length, -1, 3]];
  for (const [from, delta, to] of cases) assert.equal(ContextMenu.step(entries, from, delta), to, `${from} ${delta}`);
  assert.equal(ContextMenu.step([{ separator: true }], 0, 1), -1);
  assert.equal(ContextMenu.step([], -1, 1), -1);
});

test('the first focus goes to the first usable item, else the first item', () => {
  const cut = { label: 'Cut', disabled: 'Select some text to cut it.' };
  const copy = { label: 'Copy', disabled: true };
  const paste = { label: 'Paste', disabled: false };
  assert.equal(ContextMenu.firstUsable([cut, copy, paste]), 2);
  assert.equal(ContextMenu.firstUsable([{ separator: true }, cut, copy]), 1);
  assert.equal(ContextMenu.firstUsable([{ label: 'Cut' }, paste]), 0);
  assert.equal(ContextMenu.firstUsable([]), -1);
  assert.equal(ContextMenu.firstUsable([{ item: cut }, { item: paste }]), 1, 'drawn entries carry their item');
});

test('shortcut text on a Mac and elsewhere', () => {
  const cases = [
    ['Mod+C', false, 'Ctrl+C'], ['Mod+C', true, '\u2318C'], ['Shift+Delete', true, '\u21e7\u232b'],
    ['Mod+Shift+Delete', false, 'Ctrl+Shift+Delete'], ['Mod+Alt+Ctrl+Z', true, '\u2318\u2325\u2303Z'],
    ['', false, ''], [undefined, true, ''], ['Model+M', false, 'Model+M'],
  ];
  for (const [keys, mac, text] of cases) assert.equal(ContextMenu.shortcut(keys, mac), text, `${keys} ${mac}`);
  assert.equal(menu('MacIntel').shortcut('Mod+V'), '\u2318V', 'the platform decides when not told');
  assert.equal(menu('Linux x86_64').shortcut('Mod+V'), 'Ctrl+V');
});

// Enough of an element for the field rules.
function field(tag, attrs = {}, props = {}) {
  return {
    nodeType: 1, tagName: tag, parentNode: null, isContentEditable: false,
    getAttribute: (n) => (n in attrs ? attrs[n] : null), ...props,
  };
}

test('text fields are text areas, text-like inputs and editable content', () => {
  const host = field('DIV', {}, { isContentEditable: true });
  const inner = field('SPAN', {}, { isContentEditable: true, parentNode: host });
  host.parentNode = field('BODY');
  const cases = [
    [field('TEXTAREA'), true], [field('INPUT'), true], [field('INPUT', { type: 'Search' }), true],
    [field('INPUT', { type: 'password' }), true], [field('INPUT', { type: 'NUMBER' }), true],
    [field('INPUT', { type: 'checkbox' }), false], [field('INPUT', { type: 'button' }), false],
    [field('BUTTON'), false], [field('DIV'), false],
  ];
  for (const [el, yes] of cases) {
    assert.equal(ContextMenu.editableFrom(el), yes ? el : null, `${el.tagName} ${el.getAttribute('type')}`);
  }
  assert.equal(ContextMenu.editableFrom(inner), host, 'editable content answers its editing host');
  assert.equal(ContextMenu.editableFrom({ nodeType: 3, parentNode: inner }), host, 'a text node answers its element');
  assert.equal(ContextMenu.editableFrom(null), null);
});

test('text items say why each one that cannot act is off', () => {
  const input = (attrs, props) => field('INPUT', attrs, { value: 'secret words', ...props });
  const off = (f) => plain(ContextMenu.textItems(f, {}).filter((i) => !i.separator).map((i) => [i.label, i.disabled]));
  assert.deepEqual(off(input({}, { selectionStart: 2, selectionEnd: 2 })), [
    ['Cut', 'Select some text to cut it.'], ['Copy', 'Select some text to copy it.'], ['Paste', false], ['Select All', false]]);
  assert.deepEqual(off(input({}, { readOnly: true, selectionStart: 0, selectionEnd: 6 })), [
    ['Cut', 'This field cannot be edited.'], ['Copy', false], ['Paste', 'This field cannot be edited.'], ['Select All', false]]);
  assert.deepEqual(off(input({ type: 'password' }, { selectionStart: 0, selectionEnd: 6 })), [
    ['Cut', 'A password is not copied out of its field.'], ['Copy', 'A password is not copied out of its field.'],
    ['Paste', false], ['Select All', false]]);
  assert.deepEqual(off(input({}, { selectionStart: 0, selectionEnd: 6 })), [
    ['Cut', false], ['Copy', false], ['Paste', false], ['Select All', false]]);
  assert.deepEqual(off(input({}, { disabled: true, selectionStart: 0, selectionEnd: 0 })).map((r) => r[0] + ':' + !!r[1]),
    ['Cut:true', 'Copy:true', 'Paste:true', 'Select All:false']);
  const items = ContextMenu.textItems(input({}, { selectionStart: 0, selectionEnd: 0 }), {});
  assert.deepEqual(plain(items.map((i) => i.separator ? '-' : [i.icon, i.shortcut])),
    [['cut', 'Mod+X'], ['copy', 'Mod+C'], ['paste', 'Mod+V'], '-', ['selectAll', 'Mod+A']]);
});

test('editable content counts a selection only when it begins inside it', () => {
  const inside = {};
  const host = field('DIV', {}, { isContentEditable: true, contains: (n) => n === inside });
  const doc = (start, collapsed) => ({ getSelection: () => ({ isCollapsed: collapsed, rangeCount: 1, getRangeAt: () => ({ startContainer: start }) }) });
  assert.deepEqual(plain(ContextMenu.textState(host, doc(inside, false))), { writable: true, selected: true, secret: false });
  assert.equal(ContextMenu.textState(host, doc({}, false)).selected, false);
  assert.equal(ContextMenu.textState(host, doc(inside, true)).selected, false);
});
