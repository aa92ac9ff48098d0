// The Certificates dialog in the real window, against the real store: the
// wizard makes a certificate (its checks on the way), the list shows what the
// certificate says as text even when its name is markup, Lock and unlocking
// change the key's status, an export that the store refuses stays in its
// dialog without any save dialog, and Delete empties the list again.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch, By } = require('./harness');
const { makePdf } = require('../../tools/make_test_pdfs');

let app;
let dir;

// Markup in a certificate's name must reach the page as the text it is.
const NAME = '<img src=x onerror="window.__pwned=1"><b>Ann & Co</b>';
const PASSWORD = 'right horse 1';

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-certs-'));
  const file = path.join(dir, 'sign-me.pdf');
  fs.writeFileSync(file, makePdf({ pages: [{ text: [{ x: 72, y: 740, size: 14, str: 'Sign me' }] }] }));
  // No keyring in this run: remembering is off, so nothing waits on a bus.
  // Dates show in local time: UTC here, so a certificate's last day is the day chosen.
  app = await launch({ args: [file], env: { ZIRN_TOMEL_KEYRING: 'off', TZ: 'UTC' } });
  await app.web.manage().window().setRect({ x: 0, y: 0, width: 1400, height: 1000 });
  await app.until('return !!TomelDocuments.active && TomelDocuments.active.name === "sign-me.pdf";', { what: 'the PDF opens' });
  // Finds open dialogs by title and their buttons by label.
  await app.value(`window.__c = {
    dialog: (title) => [...document.querySelectorAll('dialog[open]')].find((d) => d.querySelector('h2').textContent === title) || null,
    button: (d, label) => [...d.querySelectorAll('button')].find((b) => b.textContent.trim() === label) || null,
    press: (title, label) => { const d = __c.dialog(title); const b = d && __c.button(d, label); if (!b) throw new Error('no ' + label + ' in ' + title); b.click(); },
    fill: (title, label, value) => {
      const d = __c.dialog(title);
      const row = [...d.querySelectorAll('label')].find((l) => l.firstChild && l.firstChild.textContent === label);
      const input = row.querySelector('input, select');
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
    problem: (title) => { const p = __c.dialog(title).querySelector('.sig-problem'); return p.hidden ? '' : p.textContent; },
    rows: () => [...__c.dialog('Certificates').querySelectorAll('tbody tr')].map((tr) => [...tr.cells].slice(0, 4).map((td) => td.textContent)),
  }; return true;`);
});

after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const isoDay = (d) => d.toISOString().slice(0, 10);

test('the Certificates button opens the dialog, empty at first, with only making and importing on', async () => {
  await app.web.findElement(By.css('.ribbon-tab[data-tab="forms"]')).click();
  const button = await app.web.findElement(By.id('sign-certificates'));
  assert.equal(await button.getAttribute('title'), 'Certificates for signing');
  await button.click();
  await app.until('return !!__c.dialog("Certificates");', { what: 'the dialog opens' });
  const seen = await app.value(`const d = __c.dialog('Certificates');
    const off = [...d.querySelectorAll('.cert-tools button')].map((b) => [b.textContent, b.disabled]);
    return { off, table: d.querySelector('table').hidden, empty: [...d.querySelectorAll('p')].some((p) => !p.hidden && p.textContent.startsWith('There are no certificates on this device.')) };`);
  assert.deepEqual(seen.off, [
    ['New certificate', false], ['Import .p12', false], ['Export .p12', true],
    ['Export public certificate', true], ['Lock', true], ['Delete', true],
  ]);
  assert.equal(seen.table, true);
  assert.equal(seen.empty, true);
});

test('the wizard checks each step, counts characters as the store does, and makes the certificate', async () => {
  await app.value(`__c.press('Certificates', 'New certificate'); return true;`);
  await app.until('return !!__c.dialog("New certificate");', { what: 'the wizard opens' });
  const today = isoDay(new Date(Date.now() + 86400000));
  const steps = await app.value(`const [name, today] = arguments;
    const out = [];
    const current = () => __c.dialog('New certificate').querySelector('.cert-steps .current').textContent;
    __c.fill('New certificate', 'Name', '   ');
    __c.press('New certificate', 'Next: protect key');
    out.push([current(), __c.problem('New certificate')]);
    __c.fill('New certificate', 'Name', '  ' + name + ' ');
    __c.fill('New certificate', 'Valid from', today);
    __c.fill('New certificate', 'Valid until', today);
    __c.press('New certificate', 'Next: protect key');
    out.push([current(), __c.problem('New certificate')]);
    __c.fill('New certificate', 'Email', 'ann at example');
    __c.fill('New certificate', 'Valid until', '2031-06-30');
    __c.press('New certificate', 'Next: protect key');
    out.push([current(), __c.problem('New certificate')]);
    // The page takes this address; the store refuses it, after the key is made.
    __c.fill('New certificate', 'Email', 'ann@ex\u00e4mple.org');
    __c.press('New certificate', 'Next: protect key');
    out.push([current(), __c.problem('New certificate')]);
    // Four characters outside the Basic Multilingual Plane: eight UTF-16 units, four characters.
    __c.fill('New certificate', 'Certificate password', '\\u{1D49C}\\u{1D49C}\\u{1D49C}\\u{1D49C}');
    __c.fill('New certificate', 'Confirm password', '\\u{1D49C}\\u{1D49C}\\u{1D49C}\\u{1D49C}');
    __c.press('New certificate', 'Next: review');
    out.push([current(), __c.problem('New certificate')]);
    __c.fill('New certificate', 'Certificate password', arguments[2]);
    __c.fill('New certificate', 'Confirm password', arguments[2] + 'x');
    __c.press('New certificate', 'Next: review');
    out.push([current(), __c.problem('New certificate')]);
    __c.fill('New certificate', 'Confirm password', arguments[2]);
    __c.press('New certificate', 'Next: review');
    out.push([current(), __c.problem('New certificate')]);
    const review = [...__c.dialog('New certificate').querySelectorAll('.cert-review dt')].map((dt) => [dt.textContent, dt.nextSibling.textContent]);
    out.push(review);
    return out;`, NAME, today, PASSWORD);
  assert.deepEqual(steps.slice(0, 7), [
    ['1. Identity', 'Give the certificate a name: yours, as people know you.'],
    ['1. Identity', 'The certificate must be valid until a day after it starts.'],
    ['1. Identity', '\u201cann at example\u201d is not an email address.'],
    ['2. Protect key', ''],
    ['2. Protect key', 'The password needs at least 8 characters.'],
    ['2. Protect key', 'The two passwords are not the same.'],
    ['3. Review', ''],
  ]);
  const review = Object.fromEntries(steps[7]);
  assert.equal(review.Name, NAME, 'the name kept trimmed, as text');
  assert.equal(review.Email, 'ann@ex\u00e4mple.org');
  assert.match(review.Valid, /^\d{1,2} [A-Z][a-z]{2} \d{4} to 30 Jun 2031$/);
  assert.equal(review['Key type'], 'ECDSA P-256');
  assert.equal(review.Issuer, 'Self-signed');
  assert.equal(review.Organisation, undefined);

  const working = await app.value(`__c.press('New certificate', 'Create certificate');
    await null; await null;
    const p = __c.dialog('New certificate').querySelector('.sig-problem');
    return [p.textContent, p.classList.contains('working'), __c.button(__c.dialog('New certificate'), 'Create certificate').disabled];`);
  assert.deepEqual(working, ['Making the certificate\u2026', true, true]);
  await app.until('const p = __c.dialog("New certificate").querySelector(".sig-problem"); return !p.classList.contains("working") || p.textContent;',
    { what: 'the store refuses the address' });
  const refused = await app.value(`const d = __c.dialog('New certificate');
    return [__c.problem('New certificate'), __c.button(d, 'Create certificate').disabled, d.querySelector('.cert-steps .current').textContent];`);
  assert.deepEqual(refused, ['\u201cann@ex\u00e4mple.org\u201d is not an email address Tomel can put in a certificate.', false, '3. Review']);
  await app.value(`__c.press('New certificate', 'Back');
    __c.press('New certificate', 'Back');
    __c.fill('New certificate', 'Email', 'ann@example.org');
    __c.press('New certificate', 'Next: protect key');
    __c.press('New certificate', 'Next: review');
    __c.press('New certificate', 'Create certificate');
    return true;`);
  await app.until('return !__c.dialog("New certificate") && __c.rows().length === 1 || __c.problem("New certificate");',
    { what: 'the certificate is made' });
  const row = await app.value('return __c.rows()[0];');
  assert.deepEqual(row, [NAME + ' ann@example.org', 'Self-signed', '30 Jun 2031', 'Not valid yet']);
});

test('a name that is markup stays text everywhere the dialog shows it', async () => {
  const seen = await app.value(`const d = __c.dialog('Certificates');
    return { images: d.querySelectorAll('img, b').length, pwned: window.__pwned === 1,
      heading: d.querySelector('.cert-detail h3').textContent,
      strong: d.querySelector('tbody strong').textContent,
      fingerprint: [...d.querySelectorAll('.cert-detail dt')].find((dt) => dt.textContent === 'Fingerprint').nextSibling.textContent };`);
  assert.equal(seen.images, 0);
  assert.equal(seen.pwned, false);
  assert.equal(seen.heading, NAME + ' \u00b7 Self-signed');
  assert.equal(seen.strong, NAME);
  assert.match(seen.fingerprint, /^([0-9A-F]{2}:){15}[0-9A-F]{2}\u2026$/);
  const shot = path.join(dir, 'certificates.png');
  await app.frames(2);
  execFileSync('import', ['-window', 'root', '-display', process.env.DISPLAY, shot]);
  if (process.env.TOMEL_SHOTS) fs.copyFileSync(shot, path.join(process.env.TOMEL_SHOTS, 'certificates.png'));
});

test('Lock forgets the session password and unlocking takes the right one only', async () => {
  const lockState = await app.value(`const d = __c.dialog('Certificates');
    const lock = __c.button(d, 'Lock');
    return [lock.disabled, lock.title];`);
  assert.deepEqual(lockState, [false, 'Forget the password for this session; Tomel asks for it next time']);
  await app.value(`__c.press('Certificates', 'Lock'); return true;`);
  await app.until(`return __c.button(__c.dialog('Certificates'), 'Lock').disabled;`, { what: 'the certificate locks' });
  const locked = await app.value(`const c = TomelCertificates.list[0];
    return [c.unlocked, TomelCertificates.state(Object.assign({}, c, { notYetValid: false }))];`);
  assert.deepEqual(locked, [false, 'Private key locked']);

  // Unlocking is the signing flow's; it goes through the same module.
  await app.value(`window.__unlocked = undefined;
    TomelCertificates.unlock(TomelCertificates.list[0]).then((c) => { window.__unlocked = c; });
    return true;`);
  const title = 'Unlock \u201c' + NAME + '\u201d';
  await app.until('return !!__c.dialog(arguments[0]);', { what: 'the password is asked for' }, title);
  await app.value(`__c.fill(arguments[0], 'Certificate password', 'wrong horse'); __c.press(arguments[0], 'Unlock'); return true;`, title);
  await app.until('return __c.problem(arguments[0]) !== "";', { what: 'the wrong password is refused' }, title);
  assert.equal(await app.value('return __c.problem(arguments[0]);', title), 'The password is not right for this certificate.');
  await app.value(`__c.fill(arguments[0], 'Certificate password', arguments[1]); __c.press(arguments[0], 'Unlock'); return true;`, title, PASSWORD);
  await app.until('return window.__unlocked !== undefined;', { what: 'the certificate unlocks' });
  const unlocked = await app.value('return [window.__unlocked.unlocked, TomelCertificates.state(window.__unlocked)];');
  assert.deepEqual(unlocked, [true, 'Not valid yet']);
});

test('an export the store refuses keeps its dialog open and shows the sentence without its code', async () => {
  // Locked again, so the export asks for the certificate's password too.
  await app.value(`__c.press('Certificates', 'Lock'); return true;`);
  await app.until(`return __c.button(__c.dialog('Certificates'), 'Lock').disabled;`, { what: 'the certificate locks' });
  await app.value(`__c.press('Certificates', 'Export .p12'); return true;`);
  await app.until('return !!__c.dialog("Export .p12");', { what: 'the export dialog opens' });
  const seen = await app.value(`const t = 'Export .p12';
    const labels = [...__c.dialog(t).querySelectorAll('label .sig-label')].map((s) => s.textContent);
    __c.fill(t, 'Password for the file', 'short');
    __c.fill(t, 'Confirm password', 'short');
    __c.press(t, 'Export\u2026');
    return { labels, first: __c.problem(t) };`);
  assert.deepEqual(seen.labels, ['Certificate password', 'Password for the file', 'Confirm password']);
  assert.equal(seen.first, 'The password needs at least 8 characters.');
  await app.value(`const t = 'Export .p12';
    __c.fill(t, 'Certificate password', 'wrong horse');
    __c.fill(t, 'Password for the file', 'export horse 2');
    __c.fill(t, 'Confirm password', 'export horse 2');
    __c.press(t, 'Export\u2026');
    return true;`);
  // The store opens the key before any save dialog, so a wrong password never shows one.
  await app.until('return __c.problem("Export .p12") !== "The password needs at least 8 characters." && __c.problem("Export .p12") !== "";',
    { what: 'the store answers' });
  assert.equal(await app.value('return __c.problem("Export .p12");'), 'The password is not right for this certificate.');
  await app.value(`__c.press('Export .p12', 'Cancel'); return true;`);
  await app.until('return !__c.dialog("Export .p12");', { what: 'the export dialog closes' });
});

test('Delete asks first, then the list is empty again', async () => {
  await app.value(`__c.press('Certificates', 'Delete'); return true;`);
  await app.until('return !!__c.dialog("Delete certificate");', { what: 'the question' });
  const lines = await app.value(`return [...__c.dialog('Delete certificate').querySelectorAll('p')].map((p) => p.textContent);`);
  assert.deepEqual(lines, [
    'Delete \u201c' + NAME + '\u201d and its private key from this device?',
    'You will no longer be able to sign with it here. Documents already signed with it stay validly signed.',
  ]);
  await app.value(`__c.press('Delete certificate', 'Delete'); return true;`);
  await app.until('return __c.rows().length === 0 && __c.dialog("Certificates").querySelector("table").hidden;', { what: 'the list empties' });
  assert.deepEqual(await app.value('return TomelCertificates.list;'), []);
  assert.deepEqual(await app.value('return zirnShell.invoke("cert_list", {});'), []);
});

test('an RSA key shows its own waiting text until the store answers', async () => {
  await app.value(`__c.press('Certificates', 'New certificate'); return true;`);
  await app.until('return !!__c.dialog("New certificate");', { what: 'the wizard opens' });
  const waiting = await app.value(`const t = 'New certificate';
    __c.fill(t, 'Name', 'Office signing');
    __c.fill(t, 'Key type', 'rsa3072');
    __c.press(t, 'Next: protect key');
    __c.fill(t, 'Certificate password', arguments[0]);
    __c.fill(t, 'Confirm password', arguments[0]);
    __c.press(t, 'Next: review');
    const facts = [...__c.dialog(t).querySelectorAll('.cert-review dt')].map((dt) => [dt.textContent, dt.nextSibling.textContent]);
    __c.press(t, 'Create certificate');
    await null; await null;
    return [Object.fromEntries(facts)['Key type'], __c.problem(t)];`, PASSWORD);
  assert.deepEqual(waiting, ['RSA 3072-bit', 'Making the key. An RSA key takes a few seconds\u2026']);
  await app.until('return !__c.dialog("New certificate") && __c.rows().length === 1 || __c.problem("New certificate");',
    { what: 'the RSA certificate is made' });
  const detail = await app.value(`const d = __c.dialog('Certificates');
    return [__c.rows()[0][0], [...d.querySelectorAll('.cert-detail dt')].find((dt) => dt.textContent === 'Key type').nextSibling.textContent];`);
  assert.deepEqual(detail, ['Office signing', 'RSA 3072-bit']);
});

test('in choose mode the dialog answers the usable certificate chosen', async () => {
  await app.value(`__c.press('Certificates', 'Close'); return true;`);
  await app.until('return !__c.dialog("Certificates");', { what: 'the dialog closes' });
  await app.value(`window.__chosen = undefined;
    TomelCertificates.manage({ choose: true }).then((id) => { window.__chosen = id; });
    return true;`);
  await app.until('return !!__c.dialog("Certificates") && __c.rows().length === 1;', { what: 'the dialog opens to choose' });
  const use = await app.value(`const b = __c.button(__c.dialog('Certificates'), 'Use selected certificate');
    return [b.disabled, __c.dialog('Certificates').querySelector('tr[aria-selected="true"] strong').textContent];`);
  assert.deepEqual(use, [false, 'Office signing']);
  await app.value(`__c.press('Certificates', 'Use selected certificate'); return true;`);
  await app.until('return window.__chosen !== undefined;', { what: 'the choice' });
  assert.equal(await app.value('return window.__chosen;'), await app.value('return TomelCertificates.list[0].id;'));
});
