// Document properties under node: the size texts with their paper names, the
// one sentence of what a document allows, and the plain text of Copy details.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');

const Tomel = load('tomel.js', 'Tomel');
const Properties = load('properties.js', 'TomelProperties', { Tomel, document: {} });

test('a page size reads in millimetres and inches, with the paper it matches either way round', () => {
  const cases = [
    [612, 792, '216 × 279 mm (8.5 × 11 in), Letter'],
    [595.28, 841.89, '210 × 297 mm (8.27 × 11.69 in), A4'],
    [595, 842, '210 × 297 mm (8.26 × 11.69 in), A4'],
    [841.89, 595.28, '297 × 210 mm (11.69 × 8.27 in), A4'],
    [792, 612, '279 × 216 mm (11 × 8.5 in), Letter'],
    [612, 1008, '216 × 356 mm (8.5 × 14 in), Legal'],
    [841.89, 1190.55, '297 × 420 mm (11.69 × 16.54 in), A3'],
    // Three points off on both sides still match; four do not.
    [615, 795, '217 × 280 mm (8.54 × 11.04 in), Letter'],
    [616, 792, '217 × 279 mm (8.56 × 11 in)'],
    [300, 400, '106 × 141 mm (4.17 × 5.56 in)'],
  ];
  for (const [w, h, want] of cases) assert.equal(Properties.sizeText(w, h), want, `${w} × ${h}`);
});

const LABELS = ['Copying text', 'Printing', 'Annotating', 'Filling forms', 'Changing pages and content'];
const details = (refused, certified = false) => ({
  certified,
  book: false,
  fields: [['Filename', 'a.pdf'], ['Title', '<b>x</b>']],
  permissions: LABELS.map((label, i) => [label, !refused.includes(i)]),
  signatures: 'None',
});

test('the allows sentence lists what is allowed, then what is not, and ends with the certification clause', () => {
  const cases = [
    [[], false, 'Copying, printing, annotation and form filling allowed.'],
    // Changing pages is the table's alone: the sentence names what a reader does.
    [[4], false, 'Copying, printing, annotation and form filling allowed.'],
    [[1], false, 'Copying, annotation and form filling allowed; printing not allowed.'],
    [[0, 1], false, 'Annotation and form filling allowed; copying and printing not allowed.'],
    [[0, 1, 2], false, 'Form filling allowed; copying, printing and annotation not allowed.'],
    [[0, 1, 2, 3], false, 'Copying, printing, annotation and form filling not allowed.'],
    [[2, 3, 4], true, 'Copying and printing allowed; annotation and form filling not allowed: the author certified it with no changes allowed.'],
  ];
  for (const [refused, certified, want] of cases) assert.equal(Properties.allows(details(refused, certified)), want, JSON.stringify(refused));
});

test('Copy details writes each field, the permissions and the signatures, one a line; a book has fields only', () => {
  assert.equal(Properties.text(details([1])), [
    'Filename: a.pdf', 'Title: <b>x</b>', '', 'Permissions',
    'Copying text: allowed', 'Printing: not allowed', 'Annotating: allowed', 'Filling forms: allowed',
    'Changing pages and content: allowed', '', 'Digital signatures: None',
  ].join('\n'));
  assert.equal(Properties.text({ ...details([]), book: true, permissions: [] }), 'Filename: a.pdf\nTitle: <b>x</b>');
});
