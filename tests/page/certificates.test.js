// The certificates view's rules under node: the status text in its order,
// dates, the fingerprint line, the wizard's checks with passwords counted as
// the store counts them, and a list that cannot be read.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');

const Certs = load('certificates.js', 'TomelCertificates');

test('the status text takes the first rule that holds', () => {
  const cases = [
    [{ expired: true, notYetValid: true, unlocked: true }, 'Expired'],
    [{ notYetValid: true, stranded: true }, 'Not valid yet'],
    [{ stranded: true, fromAccount: true, unlocked: true }, 'Private key locked \u00b7 from your earlier sync setup'],
    [{ fromAccount: true, unlocked: true, remembered: true }, 'Private key available \u00b7 from your account'],
    [{ fromAccount: true }, 'Private key locked \u00b7 unlock signature sync'],
    [{ remembered: true, unlocked: true }, 'Private key available \u00b7 password remembered'],
    [{ unlocked: true }, 'Private key available'],
    [{}, 'Private key locked'],
  ];
  for (const [cert, text] of cases) assert.equal(Certs.state(cert), text, JSON.stringify(cert));
  assert.deepEqual([Certs.usable({}), Certs.usable({ expired: true }), Certs.usable({ notYetValid: true })], [true, false, false]);
});

test('dates show day, month and year, and nothing for an empty or broken time', () => {
  assert.equal(Certs.dateText('2031-06-30T12:00:00Z'), '30 Jun 2031');
  assert.equal(Certs.dateText(''), '');
  assert.equal(Certs.dateText('not a time'), '');
});

test('the fingerprint line is its first 16 bytes in upper-case pairs', () => {
  const hex = 'f82c098106147b4fba666512 3a9e59f5'.replace(/ /g, '') + 'ab'.repeat(16);
  assert.equal(Certs.fingerprintText(hex), 'F8:2C:09:81:06:14:7B:4F:BA:66:65:12:3A:9E:59:F5\u2026');
});

test('the wizard starts today and runs three years, a leap day rolling on to March', () => {
  assert.deepEqual({ ...Certs.defaultDays(new Date(2024, 1, 29, 9)) }, { from: '2024-02-29', until: '2027-03-01' });
  assert.deepEqual({ ...Certs.defaultDays(new Date(2025, 11, 31, 23)) }, { from: '2025-12-31', until: '2028-12-31' });
});

test('the identity step refuses in order: name, email, dates', () => {
  const good = { name: 'Ann', email: '', validFrom: '2026-01-01', validUntil: '2026-01-02' };
  const cases = [
    [{ ...good, name: '', email: 'x', validUntil: '' }, 'Give the certificate a name: yours, as people know you.'],
    [{ ...good, email: 'ann@@example.org' }, '\u201cann@@example.org\u201d is not an email address.'],
    [{ ...good, email: 'ann@' }, '\u201cann@\u201d is not an email address.'],
    [{ ...good, email: 'a nn@example.org' }, '\u201ca nn@example.org\u201d is not an email address.'],
    [{ ...good, validUntil: good.validFrom }, 'The certificate must be valid until a day after it starts.'],
    [{ ...good, validFrom: '' }, 'The certificate must be valid until a day after it starts.'],
    [{ ...good, email: 'ann@example.org' }, ''],
    [good, ''],
  ];
  for (const [values, text] of cases) assert.equal(Certs.identityProblem(values), text, JSON.stringify(values));
});

test('passwords are counted in characters, as the store counts them', () => {
  const astral = '\u{1D49C}'.repeat(4);  // eight UTF-16 units, four characters
  assert.equal(Certs.passwordLength(astral), 4);
  assert.equal(Certs.passwordLength('\u00e9'.repeat(8)), 8);
  const cases = [
    [[astral, astral], 'The password needs at least 8 characters.'],
    [['1234567', '1234567'], 'The password needs at least 8 characters.'],
    [['\u{1D49C}'.repeat(8), '\u{1D49C}'.repeat(8)], ''],
    [['12345678', '12345679'], 'The two passwords are not the same.'],
    [['12345678', '12345678'], ''],
  ];
  for (const [[a, b], text] of cases) assert.equal(Certs.passwordProblem(a, b), text, a);
});

test('a list that cannot be read is empty, and a read list is kept in its order', async () => {
  const context = { console, document: { getElementById: () => null } };
  const certs = load('certificates.js', 'TomelCertificates', context);
  const answers = [Promise.reject(new Error('the store is gone')), Promise.resolve([{ id: 'b', name: 'B' }, { id: 'a', name: 'A' }])];
  certs.init({ invoke: (name) => { assert.equal(name, 'cert_list'); return answers.shift(); } });
  assert.deepEqual([...(await certs.load())], []);
  assert.deepEqual((await certs.reload()).map((c) => c.id), ['b', 'a']);
  assert.equal(certs.get('a').name, 'A');
  assert.equal(certs.get('c'), null);
});
