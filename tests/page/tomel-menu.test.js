// What each right-click context offers and why an item is off, with the
// ribbon's buttons as plain records: a missing button, a disabled one and its
// tooltip, copying refused, and the own items' wording.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { load } = require('./load');

function menuWith({ buttons = {}, copyAllowed = true, movable = true } = {}) {
  const clicked = [];
  const byId = {};
  for (const [id, b] of Object.entries(buttons)) {
    byId[id] = { disabled: !!b.disabled, getAttribute: (n) => (n === 'title' ? b.title || null : null), click: () => clicked.push(id) };
  }
  const context = vm.createContext({
    console,
    document: { getElementById: (id) => byId[id] || null },
    getSelection: () => null,
    TomelCommands: { copyAllowed, copy: () => clicked.push('copy()') },
    TomelAnnotations: {
      SWATCHES: [{ name: 'Yellow', rgb: [255, 228, 92] }, { name: 'Red', rgb: [204, 32, 48] }],
      movable: () => movable,
    },
  });
  load('shell/registry-menu.js', 'RegistryMenu', context);
  const TomelMenu = load('tomel-menu.js', 'TomelMenu', context);
  const shown = (facts) => JSON.parse(JSON.stringify(TomelMenu.items(facts)))
    .map((i) => (i.separator ? '-' : [i.label, i.disabled || false]));
  return { TomelMenu, shown, clicked, items: (facts) => TomelMenu.items(facts) };
}

const ALL = ['cmd-copy', 'ann-highlight', 'ann-underline', 'ann-strike', 'ann-note', 'ann-edit', 'ann-delete', 'rotate-left', 'rotate-right', 'cmd-print'];
const enabled = Object.fromEntries(ALL.map((id) => [id, {}]));

test('the text menu: copy, markup tools, then a search for the shortened text', () => {
  const { shown } = menuWith({ buttons: enabled });
  const forty = 'abcdefghij'.repeat(4);
  assert.deepEqual(shown({ context: 'text', text: forty }), [
    ['Copy', false], '-', ['Highlight', false], ['Underline', false], ['Strike through', false], ['Add note', false], '-',
    ['Search for \u201c' + forty.slice(0, 27) + '\u2026\u201d', false],
  ]);
  assert.equal(shown({ context: 'text', text: '  two\n  words ' }).pop()[0], 'Search for \u201ctwo words\u201d');
});

test('copy in the text menu is off only when the document refuses copying', () => {
  const copyOff = { ...enabled, 'cmd-copy': { disabled: true, title: 'This PDF does not allow copying its text' } };
  assert.deepEqual(menuWith({ buttons: { ...enabled, 'cmd-copy': { disabled: true, title: 'Select some text to copy it' } } })
    .shown({ context: 'text', text: 'x' })[0], ['Copy', false]);
  assert.deepEqual(menuWith({ buttons: copyOff, copyAllowed: false }).shown({ context: 'text', text: 'x' })[0],
    ['Copy', 'This PDF does not allow copying its text']);
});

test('a missing button, a disabled one with and without a tooltip', () => {
  const buttons = { 'rotate-left': { disabled: true, title: "A book's pages are laid out to fit the window" }, 'rotate-right': { disabled: true } };
  assert.deepEqual(menuWith({ buttons }).shown({ context: 'page' }), [
    ['Rotate left', "A book's pages are laid out to fit the window"], ['Rotate right', 'Not available for this document.'], '-',
    ['Go to page\u2026', false], '-', ['Print this page\u2026', 'Not available here.'],
  ]);
  assert.deepEqual(menuWith({ buttons }).shown({ context: 'anything else' }), menuWith({ buttons }).shown({ context: 'page' }),
    'any other context is the page');
});

test('the annotation menu follows the record: editable, movable, not a signature', () => {
  const cases = [
    [{ editable: true, kind: 'ink', color: [204, 32, 48] }, true, false, false],
    [{ editable: false, kind: 'ink' }, true, 'Tomel shows this annotation as it is in the file.', "This annotation's colour is kept as it is in the file."],
    [{ editable: true, kind: 'signature' }, true, false, "This annotation's colour is kept as it is in the file."],
    [{ editable: true, kind: 'ink' }, false, false, "This annotation's colour is kept as it is in the file."],
  ];
  for (const [record, movable, edit, colour] of cases) {
    const rows = menuWith({ buttons: enabled, movable }).shown({ context: 'annotation', record });
    assert.deepEqual(rows, [['Edit note or text', edit], ['Colour', colour], '-', ['Delete', false]], JSON.stringify(record));
  }
  const [, colour, , del] = menuWith({ buttons: enabled }).items({ context: 'annotation', record: cases[0][0] });
  assert.deepEqual(colour.submenu.map((i) => [i.label, i.swatch, i.checked]),
    [['Yellow', 'rgb(255,228,92)', false], ['Red', 'rgb(204,32,48)', true]]);
  assert.equal(del.danger, true);
});

test('links, fields: their own items and reasons', () => {
  const { shown } = menuWith({ buttons: enabled });
  assert.deepEqual(shown({ context: 'link', external: false, href: '#page=8' }),
    [['Open link', false], ['Copy link address', 'This link goes to a place in the document; it has no address to copy.']]);
  assert.deepEqual(shown({ context: 'link', external: true, href: 'mailto:a@b.c' }), [['Open link', false], ['Copy link address', false]]);
  assert.deepEqual(shown({ context: 'field', signed: true }), [['Signature details', false]]);
  assert.deepEqual(shown({ context: 'field', signed: false, canSign: false }),
    [['Sign here\u2026', 'This PDF does not allow a signature to be added.']]);
  assert.deepEqual(shown({ context: 'field', signed: false, canSign: true }), [['Sign here\u2026', false]]);
});

test('choosing a command presses its button only while the button is enabled', () => {
  const { items, clicked } = menuWith({ buttons: { ...enabled, 'ann-underline': { disabled: true, title: 'Off' } } });
  const menu = items({ context: 'text', text: 'x' });
  const byLabel = (l) => menu.find((i) => i.label === l);
  byLabel('Copy').action();
  byLabel('Highlight').action();
  byLabel('Underline').action();
  assert.deepEqual(clicked, ['copy()', 'ann-highlight']);
});

test('following a link inside a PDF: page numbers, explicit and named destinations', () => {
  const { TomelMenu } = menuWith();
  const went = [];
  const doc = { linkService: { goToPage: (n) => went.push(['page', n]), goToDestination: (d) => went.push(['dest', JSON.parse(JSON.stringify(d))]) } };
  TomelMenu.follow(doc, '#page=8');
  TomelMenu.follow(doc, 'tomel://app/#page=12&zoom=100');
  TomelMenu.follow(doc, '#' + encodeURIComponent(JSON.stringify([{ num: 4, gen: 0 }, { name: 'XYZ' }, 0, 700, null])));
  TomelMenu.follow(doc, '#chapter%202');
  assert.deepEqual(went, [['page', 8], ['page', 12], ['dest', [{ num: 4, gen: 0 }, { name: 'XYZ' }, 0, 700, null]], ['dest', 'chapter 2']]);
});
