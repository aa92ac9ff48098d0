// The settings' merge rule: stored values win only where section, key and
// JSON type match the defaults.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');
const { fakeWindow } = require('./fake-dom');

const same = (got, want, what) => assert.deepEqual(JSON.parse(JSON.stringify(got)), want, what);

test('merge keeps stored values of the default type and drops the rest', () => {
  const S = load('settings.js', 'TomelSettings', fakeWindow());
  const D = JSON.parse(JSON.stringify(S.DEFAULTS));
  const withPatch = (patch) => {
    const out = JSON.parse(JSON.stringify(D));
    for (const [section, values] of Object.entries(patch)) Object.assign(out[section], values);
    return out;
  };
  const cases = [
    ['nothing stored', null, D],
    ['not an object', [1, 2], D],
    ['a scale as text is dropped', { general: { scale: '125' } }, D],
    ['a scale as a number is kept', { general: { scale: 125 } }, withPatch({ general: { scale: 125 } })],
    ['a section that is not an object', { reading: 3, general: { theme: 'dark' } }, withPatch({ general: { theme: 'dark' } })],
    ['a section given as an array', { touch: [true] }, D],
    ['unknown sections and keys', { extra: { a: 1 }, general: { extra: true, rememberRecent: false } },
      withPatch({ general: { rememberRecent: false } })],
    ['null for a text', { annotation: { author: null, highlight: '1,2,3' } }, withPatch({ annotation: { highlight: '1,2,3' } })],
    ['a key added later gets its default', { recovery: { enabled: false } }, withPatch({ recovery: { enabled: false } })],
    ['booleans stay booleans', { reading: { restorePosition: 0 } }, D],
  ];
  for (const [what, stored, want] of cases) same(S.merge(stored), want, what);
});

test('merge gives a fresh copy that does not share the defaults or the stored object', () => {
  const S = load('settings.js', 'TomelSettings', fakeWindow());
  const stored = { book: { fontScale: 150 } };
  const merged = S.merge(stored);
  merged.book.fontScale = 90;
  merged.general.scale = 150;
  assert.equal(stored.book.fontScale, 150);
  assert.equal(S.DEFAULTS.general.scale, 100);
  assert.ok(Object.isFrozen(S.DEFAULTS.general));
});
