// Menus built from a command registry: what serves a context, what is off and
// why, groups, own items and the separators between sections.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');

const RegistryMenu = load('shell/registry-menu.js', 'RegistryMenu');
const plain = (v) => JSON.parse(JSON.stringify(v));

const REGISTRY = [
  { id: 'copy', label: 'Copy', icon: 'copy', contexts: ['text'] },
  { id: 'rotate', label: 'Rotate', icon: 'rotateLeft', contexts: ['page'] },
  { id: 'help', label: 'Help', icon: 'help', contexts: ['any'] },
  { id: 'share', label: 'Share', icon: 'external', contexts: ['text'], phone: false },
];

test('serves: a command applies in its contexts and "any" in all', () => {
  const cases = [['copy', 'text', true], ['copy', 'page', false], ['help', 'link', true], ['rotate', 'page', true]];
  for (const [id, context, yes] of cases) {
    assert.equal(RegistryMenu.serves(REGISTRY.find((c) => c.id === id), context), yes, `${id} ${context}`);
  }
  assert.equal(RegistryMenu.serves({ id: 'x' }, 'text'), false);
});

test('sections with nothing in them leave no separator behind', () => {
  const items = RegistryMenu.build({
    registry: REGISTRY, context: 'text', all: true,
    spec: [['copy'], ['rotate'], [undefined, null], [{ item: { label: 'Own' } }], []],
  });
  assert.deepEqual(plain(items).map((i) => i.separator ? '-' : i.label), ['Copy', '-', 'Own']);
});

test('a command item takes its reason, its own fields and runs its id', () => {
  const ran = [];
  const items = RegistryMenu.build({
    registry: REGISTRY, context: 'text', all: true,
    spec: [[{ command: 'copy', shortcut: 'Mod+C', disabled: false }, 'help', 'share', 'missing']],
    act: { run: (id) => ran.push(id), blocked: (id) => (id === 'help' ? 'Not here.' : id === 'copy' ? 'Blocked' : undefined) },
  });
  assert.deepEqual(plain(items), [
    { label: 'Copy', icon: 'copy', disabled: false, shortcut: 'Mod+C' },
    { label: 'Help', icon: 'help', disabled: 'Not here.' },
    { label: 'Share', icon: 'external', disabled: false },
  ]);
  items[0].action();
  items[2].action();
  assert.deepEqual(ran, ['copy', 'share']);
});

test('phone: false commands stay out unless all are asked for; active ticks', () => {
  const spec = [['copy', 'share']];
  const some = RegistryMenu.build({ registry: REGISTRY, context: 'text', spec, act: { active: (id) => id === 'copy' } });
  assert.deepEqual(plain(some).map((i) => [i.label, i.checked]), [['Copy', true]]);
});

test('a group is a submenu of the commands that serve, and vanishes when none does', () => {
  const spec = [[{ group: 'More', icon: 'more', commands: ['rotate', 'help', 'copy'] }], [{ group: 'Empty', commands: ['copy'] }]];
  const items = plain(RegistryMenu.build({ registry: REGISTRY, context: 'page', spec, all: true }));
  assert.equal(items.length, 1);
  assert.equal(items[0].label, 'More');
  assert.deepEqual(items[0].submenu.map((i) => i.label), ['Rotate', 'Help']);
});
