// Form filling's rules without a window: which writes to the renderer's
// storage become a step of the document's history, what a field's value is
// now, and when a field counts as empty.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { load } = require('./load');

const plain = (v) => JSON.parse(JSON.stringify(v));

// The renderer's storage as it behaves: a stored entry is merged into, not replaced.
function storage() {
  const map = new Map();
  return {
    map,
    getRawValue: (k) => map.get(k),
    has: (k) => map.has(k),
    remove: (k) => { map.delete(k); },
    setValue(k, v) { const o = map.get(k); if (o) Object.assign(o, v); else map.set(k, v); },
  };
}

const widget = (id, fields) => ({ id, subtype: 'Widget', annotationType: 20, ...fields });
const PAGES = {
  1: [
    widget('1R', { fieldType: 'Tx', fieldName: 'name', fieldValue: 'Ann', defaultFieldValue: '' }),
    widget('2R', { fieldType: 'Btn', checkBox: true, fieldName: 'agree', fieldValue: 'Yes', exportValue: 'Yes' }),
    widget('3R', { fieldType: 'Btn', radioButton: true, fieldName: 'size', fieldValue: 'M', buttonValue: 'S' }),
    widget('4R', { fieldType: 'Btn', radioButton: true, fieldName: 'size', fieldValue: 'M', buttonValue: 'M' }),
    { id: '5R', subtype: 'Link' },
  ],
  2: 'fails',
  3: [
    widget('6R', { fieldType: 'Ch', fieldName: 'pets', fieldValue: ['', ' '], options: [{ exportValue: 'Cat', displayValue: 'Cat' }] }),
    widget('7R', { fieldType: 'Btn', pushButton: true, fieldName: 'go', actions: new Map([['Action', ['x()']]]) }),
    widget('8R', { fieldType: 'Sig', fieldName: 'Signature1' }),
    widget('9R', { fieldType: 'Btn', checkBox: true, fieldName: 'off', fieldValue: 'Off', exportValue: 'Off' }),
  ],
};

async function setup() {
  const context = vm.createContext({ console, setTimeout, clearTimeout, JSON, Map, Set, Promise });
  const A = load('annotations.js', 'TomelAnnotations', context);
  const Forms = load('forms.js', 'TomelForms', context);
  const store = storage();
  const set = new A.AnnotationSet();
  const said = [];
  const doc = {
    kind: 'pdf', pageCount: 3, scroller: null, eventBus: null,
    annotations: { set, changed: (what) => said.push(what) },
    pdf: {
      annotationStorage: store,
      getPage: async (n) => ({ getAnnotations: async () => { if (PAGES[n] === 'fails') throw new Error('bad page'); return PAGES[n]; } }),
    },
  };
  Forms.adopt(doc);
  const fields = await Forms.fieldsOf(doc);
  return { Forms, doc, store, set, said, fields, byName: (n, v) => fields.find((f) => f.name === n && (v === undefined || f.exportValue === v)) };
}

test('fields: every widget with a field type, in page order; a page that fails gives none', async () => {
  const { fields } = await setup();
  assert.deepEqual(plain(fields.map((f) => [f.id, f.page, f.kind, f.exportValue === undefined ? null : f.exportValue, f.scripted])), [
    ['1R', 1, 'text', null, false], ['2R', 1, 'checkbox', 'Yes', false], ['3R', 1, 'radio', 'S', false], ['4R', 1, 'radio', 'M', false],
    ['6R', 3, 'choice', null, false], ['7R', 3, 'button', null, true], ['8R', 3, 'signature', null, false], ['9R', 3, 'checkbox', 'Off', false],
  ]);
});

test('history: what the renderer stores while drawing is no step; a field typed in is one change from its first value', async () => {
  const { doc, store, set, said } = await setup();
  // Drawing a checked radio unchecks its group; drawing a box turns its text value into a boolean.
  store.setValue('3R', { value: false });
  store.setValue('2R', { value: true });
  assert.equal(doc.flushFields(), null);
  assert.equal(set.past.length, 0);

  store.setValue('1R', { value: 'Ann B' });
  store.setValue('1R', { value: 'Ann Bo' });
  store.setValue('pdfjs_internal_editor_tomel0', { annotationType: 3 });
  doc.flushFields();
  assert.equal(set.past.length, 1);
  assert.deepEqual(plain(set.top()), { label: 'Fill field', changes: [], fields: [{ id: '1R', after: { value: 'Ann Bo' } }] });
  assert.deepEqual(said, ['edit']);

  // Undo removes the stored value, so the field shows the file's own again, and is no change of its own.
  set.undo();
  assert.equal(store.has('1R'), false);
  assert.equal(doc.flushFields(), null);
  set.redo();
  assert.deepEqual(plain(store.getRawValue('1R')), { value: 'Ann Bo' });
  // A replayed value replaces the entry: nothing of the later typing stays merged into it.
  store.setValue('1R', { value: 'x', formattedValue: 'X' });
  doc.flushFields();
  set.undo();
  assert.deepEqual(plain(store.getRawValue('1R')), { value: 'Ann Bo' });
  assert.equal(doc.flushFields(), null);
});

test('values and emptiness: the stored value wins, boxes are on only at their export value, blanks are empty', async () => {
  const { Forms, doc, store, byName } = await setup();
  const cases = [
    // [field, stored value or undefined, value now, empty]
    [byName('name'), undefined, 'Ann', false],
    [byName('name'), { value: '  ' }, '  ', true],
    [byName('agree'), undefined, true, false],
    [byName('agree'), { value: false }, false, true],
    [byName('off'), undefined, false, true],
    [byName('pets'), undefined, ['', ' '], true],
    [byName('pets'), { value: ['Cat'] }, ['Cat'], false],
    [byName('Signature1'), undefined, undefined, true],
  ];
  for (const [f, stored, now, empty] of cases) {
    store.map.clear();
    if (stored) store.map.set(f.id, stored);
    assert.deepEqual(plain([Forms.valueOf(doc, f)]), plain([now]), f.name + ' ' + JSON.stringify(stored));
    assert.equal(Forms.isEmpty(doc, f), empty, f.name + ' ' + JSON.stringify(stored));
  }
  // A radio group is filled when any of its buttons is on.
  store.map.clear();
  assert.deepEqual([Forms.valueOf(doc, byName('size', 'S')), Forms.valueOf(doc, byName('size', 'M'))], [false, true]);
  assert.equal(Forms.isEmpty(doc, byName('size', 'S')), false);
  store.map.set('4R', { value: false });
  assert.equal(Forms.isEmpty(doc, byName('size', 'S')), true);
  // A signature field signed by the signing side's own check is not empty.
  byName('Signature1').signed = true;
  assert.equal(Forms.isEmpty(doc, byName('Signature1')), false);
});
