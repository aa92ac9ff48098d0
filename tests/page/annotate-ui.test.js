// The annotation tools' rules without a window: the defaults the settings give
// a layer, and which annotations the Comments pane lists in what order.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { load } = require('./load');

function rules() {
  const context = vm.createContext({ console });
  load('annotations.js', 'TomelAnnotations', context);
  return load('annotate-ui.js', 'TomelAnnotateUI', context).rules;
}
const plain = (v) => JSON.parse(JSON.stringify(v));
const look = (d) => Object.fromEntries(Object.entries(plain(d)).map(([k, v]) => [k, [v.color.join(), v.opacity, v.thickness]]));

test('the settings defaults: the table\'s values without settings, each key where it applies, bad values ignored', () => {
  const R = rules();
  assert.deepEqual(look(R.defaultsFromSettings(undefined)), {
    highlight: ['255,228,92', 0.4, undefined], underline: ['0,102,204', 1, undefined], strike: ['204,32,48', 1, undefined],
    note: ['255,214,64', 1, undefined], textbox: ['32,32,32', 1, undefined], pen: ['204,32,48', 1, 2],
    line: ['204,32,48', 1, 2], arrow: ['204,32,48', 1, 2], rectangle: ['204,32,48', 1, 2], ellipse: ['204,32,48', 1, 2],
    signature: ['0,0,0', 1, undefined], stamp: ['0,0,0', 1, undefined],
  });
  const chosen = look(R.defaultsFromSettings({
    highlight: '158,222,120', highlightOpacity: 0.25, note: '247,150,190', pen: '120,176,255', shape: '32,32,32',
    text: '204,32,48', width: 4, opacity: 0.6,
  }));
  assert.deepEqual([chosen.highlight, chosen.note, chosen.textbox, chosen.pen, chosen.line, chosen.ellipse, chosen.underline], [
    ['158,222,120', 0.25, undefined], ['247,150,190', 1, undefined], ['204,32,48', 1, undefined], ['120,176,255', 0.6, 4],
    ['32,32,32', 0.6, 4], ['32,32,32', 0.6, 4], ['0,102,204', 1, undefined],
  ]);
  const bad = look(R.defaultsFromSettings({ pen: '300,0,0', shape: 'red', note: '1,2', highlightOpacity: 0, width: -1, opacity: 7 }));
  assert.deepEqual([bad.pen, bad.line, bad.note, bad.highlight], [
    ['204,32,48', 1, 2], ['204,32,48', 1, 2], ['255,214,64', 1, undefined], ['255,228,92', 0.4, undefined],
  ]);
});

test('the settings defaults are a layer\'s own: changing one changes no other layer\'s nor the next', () => {
  const R = rules();
  const a = R.defaultsFromSettings({});
  a.pen.color[0] = 1;
  a.line.thickness = 9;
  const b = R.defaultsFromSettings({});
  assert.deepEqual([b.pen.color[0], b.line.thickness], [204, 2]);
});

const RECORDS = [
  { key: 'a', kind: 'note', author: 'Zoe', contents: 'Check the TOTAL', created: '2024-01-01T00:00:00Z', modified: '2024-03-01T00:00:00Z' },
  { key: 'b', kind: 'textbox', author: '', text: 'A total of three', contents: '', created: '2024-02-01T00:00:00Z', modified: '2024-02-01T00:00:00Z' },
  { key: 'c', kind: 'other', label: 'Squiggly', author: 'Ann', contents: 'wavy', created: '', modified: '' },
  { key: 'd', kind: 'highlight', author: 'Ann', contents: '', quote: 'total', created: '2024-02-01T00:00:00Z', modified: '' },
  { key: 'e', kind: 'pen', author: 'total', contents: '', created: '2024-02-01T00:00:00Z', modified: '2024-02-01T00:00:00Z' },
];

test('the Comments pane\'s filters and sorts', () => {
  const R = rules();
  const keys = (options) => R.commentsShown(RECORDS, options).map((r) => r.key).join('');
  const cases = [
    [{}, 'abcde', 'everything in the set\'s order'],
    [{ type: 'note' }, 'a', 'one kind'],
    [{ type: 'other' }, 'c', 'every annotation only listed'],
    [{ author: 'Ann' }, 'cd', 'one author'],
    [{ query: '  ToTaL ' }, 'abe', 'the comment, the text box words and the author, in any case; never the quoted words'],
    [{ query: 'total', author: 'Ann' }, '', 'filters together'],
    [{ sort: 'date' }, 'abdec', 'newest first by modification, else creation; equal times keep their order; no time last'],
  ];
  for (const [options, want, what] of cases) assert.equal(keys(options), want, what);
});

test('the author list: each non-empty author once, sorted', () => {
  assert.deepEqual(plain(rules().authorsOf(RECORDS)), ['Ann', 'Zoe', 'total']);
});
