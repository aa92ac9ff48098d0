// The Signatures pane's logic without a window: when it checks, what the
// list, details, summary and status bar say, and the trust round trip.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');
const { fakeWindow, build } = require('./fake-dom');

const settle = () => new Promise((r) => setImmediate(r));

const CERT = {
  name: 'Ada Signer', organisation: 'Bonn Works', email: '', issuer: 'Ada Signer', issuerOrganisation: '',
  subject: 'CN=Ada Signer', issuerDn: 'CN=Ada Signer', serial: '07', selfSigned: true, notBefore: 0, notAfter: 1,
  keyType: 'ECDSA P-256', fingerprint: 'ab01cd02',
};

function report(fields) {
  return {
    field: 'Signature1', page: 2, visible: true, signer: 'Ada Signer', signedAt: '2026-10-27T11:30:00Z', reason: '',
    location: '', kind: 'adbe.pkcs7.detached', status: 'unknown', integrity: 'intact', trusted: false, problem: '',
    coversWhole: true, order: 1, certificate: CERT, certificateDer: 'MIIB', ...fields,
  };
}

function setup({ answers = {}, dialog = () => 'cancel' } = {}) {
  const win = fakeWindow();
  const d = win.document;
  for (const spec of [
    ['ol', { id: 'sigs-list' }], ['p', { id: 'sigs-empty', hidden: true }], ['p', { id: 'sigs-summary' }],
    ['div', { id: 'sigdetail-handle', hidden: true }],
    ['aside', { id: 'sigdetail', hidden: true }, ['button', { id: 'sigdetail-close' }], ['div', { id: 'sigdetail-body' }],
      ['button', { id: 'sigdetail-done' }]],
    ['button', { id: 'sb-permission' }, 'Signed'],
  ]) d.body.appendChild(build(d, spec));

  const calls = [];
  const asked = [];
  const handlers = {};
  const check = { signatures: [report({})], locked: false };
  const invoke = async (name, args) => {
    calls.push([name, JSON.parse(JSON.stringify(args))]);
    const a = answers[name];
    if (typeof a === 'function') return a(args);
    if (a !== undefined) return a;
    if (name === 'signatures_check') return check;
    if (name === 'signers_trusted') return [];
    return null;
  };
  const doc = { id: 'doc1', signed: true, certified: false, opened: { signatures: 1 }, signatureCheck: null, pages: [],
    goToPage(n) { this.pages.push(n); } };
  const docs = { active: doc, list: [doc], on: (event, fn) => { handlers[event] = fn; } };
  win.TomelDialog = { ask: async (o) => { asked.push(o); return dialog(o); } };
  win.TomelNav = { shown: [], show(v, open) { this.shown.push([v, open]); }, drawCount() {} };
  const Pane = load('signatures-pane.js', 'TomelSignaturesPane', win);
  Pane.init({ docs, invoke });
  const $ = (id) => d.getElementById(id);
  const checks = () => calls.filter(([n]) => n === 'signatures_check').length;
  return { win, Pane, doc, docs, calls, asked, handlers, $, checks, answers };
}

const texts = (root, selector) => root.querySelectorAll(selector).map((n) => n.textContent);
// Objects made inside the page's context compare by value only.
const plain = (x) => JSON.parse(JSON.stringify(x));
const actionsOf = (body) => { const a = body.querySelector('.sig-actions'); return a ? texts(a, 'button') : []; };

test('a document with no signature count and no signature field is never checked; one check per save', async () => {
  const t = setup();
  t.doc.signed = false;
  assert.deepEqual(plain(await t.Pane.check(t.doc)), { signatures: [], locked: false });
  t.doc.pdf = { getFieldObjects: async () => ({ Name: [{ type: 'text' }] }) };
  assert.deepEqual(plain(await t.Pane.check(t.doc)), { signatures: [], locked: false });
  await t.Pane.draw();
  assert.equal(t.checks(), 0);
  delete t.doc.pdf;
  t.doc.signatureCheck = null; // a document turns signed only through a save

  t.doc.signed = true;
  await Promise.all([t.Pane.check(t.doc), t.Pane.check(t.doc)]);
  assert.equal(t.checks(), 1);
  assert.deepEqual(t.calls.find(([n]) => n === 'signatures_check')[1], { id: 'doc1' });
  t.doc.signatureCheck = null; // what saving does
  await t.Pane.check(t.doc);
  assert.equal(t.checks(), 2);
});

test('a signature the opening count missed (kept in an object stream) is checked because the form has a signature field', async () => {
  const t = setup();
  Object.assign(t.doc, { signed: false, opened: { signatures: 0 },
    pdf: { getFieldObjects: async () => new Map([['Name', [{ type: 'text' }]], ['Signature1', [{ type: 'signature', value: null }]]]) } });
  await t.Pane.draw();
  assert.equal(t.checks(), 1);
  assert.deepEqual(texts(t.$('sigs-list'), '.sig-signer'), ['Ada Signer']);
  assert.equal(t.$('sigs-empty').hidden, true);
  assert.equal(t.Pane.count(), 1);
  assert.equal(t.doc.signed, true);
  await t.Pane.drawStatus();
  assert.equal(t.$('sb-permission').textContent, 'Signed \u00b7 unknown signer');
});

test('a signer\'s name from the file is one bounded line and cannot pass for the verdict', async () => {
  const fake = '\n\u2714 Valid signature\nSignature intact \u00b7 Signer trusted';
  const long = 'Mallory ' + 'x'.repeat(100 * 1024) + fake;
  const cases = [
    ['a 100 KiB name', long, (shown) => shown.startsWith('Mallory x') && shown.endsWith('\u2026')],
    ['lines and a direction override', 'Eve\u202E' + fake + '\u2028more', (shown) => shown === 'Eve \u2714 Valid signature Signature intact \u00b7 Signer trusted more'],
  ];
  for (const [what, signer, fits] of cases) {
    const t = setup({ answers: { signatures_check: { signatures: [report({ signer, reason: signer, status: 'invalid', integrity: 'altered', problem: 'the signature does not match' })], locked: false } } });
    await t.Pane.draw();
    const li = t.$('sigs-list').querySelector('.sig-item');
    const shown = li.querySelector('.sig-signer').textContent;
    assert.ok(Array.from(shown).length <= 80, what + ': ' + Array.from(shown).length);
    assert.ok(fits(shown), what + ': ' + shown.slice(0, 100));
    assert.doesNotMatch(shown, /[\n\r\u2028\u2029\u202E]/, what);
    // The verdict stands in its own box, which holds only the verdict.
    const verdict = li.querySelector('.sig-verdict');
    assert.equal(verdict.textContent, '\u00d7 InvalidThe signature does not match', what);
    assert.equal(verdict.querySelector('.sig-signer'), null, what);
    t.Pane.select(1);
    await settle();
    const body = t.$('sigdetail-body');
    const dd = body.querySelectorAll('dd').map((n) => n.textContent);
    for (const i of [0, 5]) {
      assert.ok(Array.from(dd[i]).length <= 300, what + ' in the details');
      assert.doesNotMatch(dd[i], /[\n\u202E]/, what + ' in the details');
    }
    assert.equal(dd[1], '\u00d7 Invalid', what);
  }
});

test('the list: status words, lines, meta and the summary', async () => {
  const t = setup({
    answers: {
      signatures_check: {
        locked: true,
        signatures: [
          report({ order: 2, status: 'cannot', integrity: 'cannot', problem: 'it is a document timestamp, which Tomel does not check yet', visible: false, signer: '' }),
          report({ order: 1, status: 'valid', trusted: true }),
          report({ order: 3, status: 'invalid', integrity: 'altered', problem: 'the document was changed after it was signed', signedAt: null }),
        ],
      },
    },
  });
  await t.Pane.draw();
  const list = t.$('sigs-list');
  assert.deepEqual(texts(list, '.sig-signer'), ['Ada Signer', 'Unknown signer', 'Ada Signer']);
  assert.deepEqual(texts(list, '.sig-status'), ['\u2713 Valid', '\u2013 Cannot check', '\u00d7 Invalid']);
  assert.deepEqual(texts(list, '.sig-line'), [
    'Signature intact \u00b7 Signer trusted',
    'Tomel cannot check it: it is a document timestamp, which Tomel does not check yet',
    'The document was changed after it was signed',
  ]);
  const meta = texts(list, '.sig-meta');
  assert.match(meta[0], /^Page 2 \u00b7 Signed 27 Oct 2026, \d\d:\d\d$/);
  assert.match(meta[1], /^Not shown on a page/);
  assert.equal(meta[2], 'Page 2');
  assert.deepEqual(list.querySelectorAll('.sig-item').map((li) => li.className.split(' ')[1]), ['status-valid', 'status-cannot', 'status-invalid']);
  assert.equal(t.$('sigs-summary').textContent, '3 signatures \u00b7 2 need attention \u00b7 Certified: no changes allowed');
  assert.equal(t.$('sigs-empty').hidden, true);

  // A click on an item selects it and brings its page, without the details.
  list.querySelectorAll('.sig-item')[2].click();
  assert.deepEqual(t.doc.pages, [2]);
  assert.equal(t.Pane.selected, 3);
  assert.equal(t.$('sigdetail').hidden, true);
  assert.ok(list.querySelectorAll('.sig-item')[2].classList.contains('current'));
  assert.equal(await t.Pane.summary(t.doc), '3 signatures: 1 valid, 1 invalid, 1 cannot check');
});

test('empty and failed checks say so in the list, the summary and the status bar', async () => {
  const none = setup({ answers: { signatures_check: { signatures: [], locked: false } } });
  await none.Pane.draw();
  assert.equal(none.$('sigs-empty').hidden, false);
  assert.match(none.$('sigs-empty').textContent, /^This PDF has no certificate signatures\./);
  assert.equal(none.$('sigs-summary').textContent, '');
  assert.equal(await none.Pane.summary(none.doc), '');

  const failed = setup({ answers: { signatures_check: () => { throw 'unreadable: The file cannot be read (gone).'; } } });
  await failed.Pane.draw();
  assert.equal(failed.$('sigs-empty').textContent, "Tomel could not check this file's signatures. The file cannot be read (gone).");
  assert.equal(await failed.Pane.summary(failed.doc), 'Tomel could not check them: The file cannot be read (gone).');
  await failed.Pane.drawStatus();
  assert.equal(failed.$('sb-permission').textContent, 'Signed');
});

test('the status bar word', async () => {
  const cases = [
    [[report({ status: 'valid' })], 'Signed \u00b7 valid'],
    [[report({ status: 'changed', integrity: 'changed' })], 'Signed \u00b7 changed after signing'],
    [[report({ status: 'unknown' })], 'Signed \u00b7 unknown signer'],
    [[report({ status: 'valid' }), report({ order: 2, status: 'invalid' })], 'Signed \u00b7 1 needs attention'],
    [[report({ status: 'cannot' }), report({ order: 2, status: 'invalid' })], 'Signed \u00b7 2 need attention'],
  ];
  for (const [signatures, want] of cases) {
    const t = setup({ answers: { signatures_check: { signatures, locked: false } } });
    await t.Pane.drawStatus();
    assert.equal(t.$('sb-permission').textContent, want);
  }
  const certified = setup();
  certified.doc.certified = true;
  await certified.Pane.drawStatus();
  assert.equal(certified.$('sb-permission').textContent, 'Signed');
  assert.equal(certified.checks(), 0);
});

test('details: facts, explanation, trust sentence, fingerprint and actions', async () => {
  const cases = [
    {
      what: 'self-signed, not trusted',
      r: report({ reason: 'Approval', location: 'Bonn' }),
      trusted: [],
      sentence: /self-signed, so it says who the signer claims to be/,
      buttons: ['Trust this signer\u2026', 'Go to signature'],
    },
    { what: 'trusted by the person', r: report({ status: 'valid', trusted: true }), trusted: [{ fingerprint: 'ab01cd02' }],
      sentence: /^You trust this signer on this device\.$/, buttons: ['Stop trusting this signer', 'Go to signature'] },
    { what: 'one of the person\u2019s own', r: report({ status: 'valid', trusted: true }), trusted: [],
      sentence: /^This certificate is one of yours, kept on this device\.$/, buttons: ['Go to signature'] },
    { what: 'altered', r: report({ status: 'invalid', integrity: 'altered', problem: 'the signature does not match the signer\'s certificate', page: null }),
      trusted: [], sentence: null, buttons: [] },
    { what: 'issued by someone', r: report({ certificate: { ...CERT, selfSigned: false, issuer: 'Bonn CA' } }), trusted: [],
      sentence: /^The certificate was issued by Bonn CA, which this device does not trust\./, buttons: ['Trust this signer\u2026', 'Go to signature'] },
  ];
  for (const c of cases) {
    const t = setup({ answers: { signatures_check: { signatures: [c.r], locked: false }, signers_trusted: c.trusted } });
    await t.Pane.draw();
    t.Pane.select(1);
    await settle();
    const body = t.$('sigdetail-body');
    assert.equal(t.$('sigdetail').hidden, false, c.what);
    assert.equal(t.$('sigdetail-handle').hidden, false, c.what);
    const explain = texts(body, '.sig-explain');
    if (c.sentence) assert.match(explain[1], c.sentence, c.what);
    else assert.equal(explain.length, 1, c.what);
    assert.deepEqual(actionsOf(body), c.buttons, c.what);
    assert.equal(body.querySelector('.sig-fingerprint').querySelector('code').textContent, 'AB:01:CD:02', c.what);
    const facts = texts(body, 'dt');
    assert.equal(facts[0], 'Signer', c.what);
    assert.ok(facts.includes('Kind'), c.what);
  }
  const t = setup({ answers: { signatures_check: { signatures: [report({ reason: 'Approval', kind: 'ETSI.CAdES.detached' })], locked: false } } });
  await t.Pane.draw();
  t.Pane.select(1);
  await settle();
  const body = t.$('sigdetail-body');
  const pairs = Object.fromEntries(body.querySelectorAll('dt').map((dt, i) => [dt.textContent, body.querySelectorAll('dd')[i].textContent]));
  assert.equal(pairs.Certificate, 'Ada Signer, Bonn Works');
  assert.equal(pairs.Issuer, 'Self-signed');
  assert.equal(pairs.Reason, 'Approval');
  assert.equal(pairs.Field, 'Signature1, page 2');
  assert.equal(pairs.Kind, 'PAdES (CAdES detached)');
  assert.equal(pairs.Status, '? Unknown signer');
  assert.equal(pairs.Location, undefined);
  t.$('sigdetail-done').click();
  assert.equal(t.$('sigdetail').hidden, true);
  // Another document: nothing selected, the panel closed.
  t.Pane.select(1);
  t.handlers.active();
  assert.equal(t.Pane.selected, null);
  assert.equal(t.$('sigdetail').hidden, true);
});

test('trusting asks first, sends the certificate and checks again; a refusal changes nothing', async () => {
  const t = setup({ dialog: (o) => (o.title === 'Trust this signer' ? 'trust' : 'ok') });
  await t.Pane.draw();
  await t.Pane.trust(report({}));
  const question = t.asked[0];
  assert.equal(question.text[0], 'Trust \u201cAda Signer\u201d on this device? Signatures made with this certificate will show as from a known signer.');
  assert.equal(question.text[1], 'Check the fingerprint with them first, by phone or in person: AB:01:CD:02');
  assert.deepEqual(plain(question.buttons.map((b) => b.value)), ['trust', 'cancel']);
  assert.deepEqual(t.calls.find(([n]) => n === 'signer_trust')[1], { certificate: 'MIIB' });
  assert.equal(t.checks(), 2, 'checked again after trusting');

  const refused = setup({
    dialog: (o) => (o.title === 'Trust this signer' ? 'trust' : 'ok'),
    answers: { signer_trust: () => { throw 'That is not a certificate.'; } },
  });
  await refused.Pane.draw();
  await refused.Pane.trust(report({}));
  assert.equal(refused.asked[1].title, 'Not trusted');
  assert.equal(refused.asked[1].text, 'That is not a certificate.');
  assert.equal(refused.checks(), 1);

  const cancelled = setup();
  await cancelled.Pane.trust(report({}));
  assert.equal(cancelled.calls.some(([n]) => n === 'signer_trust'), false);

  const untrust = setup();
  await untrust.Pane.draw();
  await untrust.Pane.untrust(report({ trusted: true }));
  assert.deepEqual(untrust.calls.find(([n]) => n === 'signer_untrust')[1], { fingerprint: 'ab01cd02' });
  assert.equal(untrust.checks(), 2);
});

test('the status-bar button opens the signatures view of a signed document', () => {
  const t = setup();
  t.$('sb-permission').click();
  assert.deepEqual(t.win.TomelNav.shown, [['signatures', true]]);
  t.doc.signed = false;
  t.$('sb-permission').click();
  assert.equal(t.win.TomelNav.shown.length, 1);
  assert.equal(t.Pane.count(), 0);
  t.doc.signed = true;
  assert.equal(t.Pane.count(), 1);
});
