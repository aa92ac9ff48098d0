// Signing in the real window: a saved style placed on a page and signed with
// a self-signed certificate into a new visible signature, and into the form's
// own signature field reached with Next. The save dialog is answered through
// the automation-only "save-to" probe, so no native dialog ever shows; each
// cancelled step leaves the folder and the original file as they were.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { readySigner, days } = require('./signer-setup');
const { acroForm } = require('./form-fixtures');

const PASSWORD = 'correct horse battery';
let dir, form, original, app;

const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const folder = () => fs.readdirSync(dir).filter((n) => n.endsWith('.pdf')).sort();

function shot(name) {
  if (!process.env.TOMEL_SHOTS || !process.env.DISPLAY) return;
  fs.mkdirSync(process.env.TOMEL_SHOTS, { recursive: true });
  execFileSync('import', ['-display', process.env.DISPLAY, '-window', 'root', path.join(process.env.TOMEL_SHOTS, name)]);
}

// Dark pixels of page 1 inside a rectangle given in PDF points (72 dpi, so a point is a pixel).
function inkIn(file, [x1, y1, x2, y2]) {
  const out = path.join(dir, 'crop');
  execFileSync('pdftoppm', ['-r', '72', '-gray', '-f', '1', '-l', '1', '-x', String(Math.round(x1)), '-y', String(Math.round(792 - y2)),
    '-W', String(Math.round(x2 - x1)), '-H', String(Math.round(y2 - y1)), file, out]);
  const pgm = fs.readdirSync(dir).find((n) => n.startsWith('crop') && n.endsWith('.pgm'));
  const data = fs.readFileSync(path.join(dir, pgm));
  fs.rmSync(path.join(dir, pgm));
  const header = data.toString('latin1', 0, 40).split(/\s+/);
  const w = Number(header[1]), h = Number(header[2]);
  const pixels = data.subarray(data.length - w * h);
  let dark = 0;
  for (const v of pixels) if (v < 128) dark++;
  return dark / (w * h);
}

const pdfsig = (file) => {
  try { return execFileSync('pdfsig', [file], { encoding: 'utf8' }); } catch (e) { return String(e.stdout || '') + String(e.stderr || ''); }
};

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-signflow-'));
  form = path.join(dir, 'form.pdf');
  fs.writeFileSync(form, acroForm({ signature: true, script: false }));
  original = sha(form);
  app = await launch({ args: [form], env: { ZIRN_TOMEL_KEYRING: 'off', TZ: 'UTC' } });
  await app.until('return !!TomelDocuments.active && TomelDocuments.active.name === "form.pdf" && !!TomelDocuments.active.annotations;',
    { what: 'the form opens' });
  await readySigner(app, PASSWORD);
});

after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const placing = `const l = TomelDocuments.active.annotations; return !!l.placing && !document.getElementById('sign-pane').hidden;`;

test('cancelling at each step leaves nothing written', async () => {
  await app.value(`document.getElementById('sign-place').click(); return true;`);
  await app.until(placing, { what: 'placing starts' });
  await app.value(`document.getElementById('sign-cancel').click(); return true;`);
  assert.deepEqual(await app.value(`const l = TomelDocuments.active.annotations;
    return [!!l.placing, document.getElementById('sign-pane').hidden, l.set.list().length];`), [false, true, 0]);

  // The certificate dialog cancelled: the placement stays, nothing is signed.
  await app.value(`document.getElementById('sign-place').click(); return true;`);
  await app.until(placing, { what: 'placing starts again' });
  await app.value(`document.getElementById('sign-cert').click(); return true;`);
  await app.until('return !!__c.dialog("Sign PDF with a certificate");', { what: 'the certificate dialog opens' });
  await app.value(`__c.press('Sign PDF with a certificate', 'Cancel'); return true;`);
  await app.until('return !__c.dialog("Sign PDF with a certificate");', { what: 'the dialog closes' });
  assert.equal(await app.value(placing), true);

  // The save dialog cancelled.
  await app.value(`await zirnShell.probe('save-to', { path: '' });
    document.getElementById('sign-cert').click(); return true;`);
  await app.until('return !!__c.dialog("Sign PDF with a certificate");', { what: 'the certificate dialog opens' });
  await app.value(`const d = __c.dialog('Sign PDF with a certificate');
    d.querySelector('#cs-password').value = arguments[0];
    __c.press('Sign PDF with a certificate', 'Sign and save a copy\u2026'); return true;`, PASSWORD);
  await app.until('return __c.note() === "Signing cancelled. Nothing was saved.";', { what: 'signing says it was cancelled' });
  assert.deepEqual(folder(), ['form.pdf']);
  assert.equal(sha(form), original);
  await app.value(`document.getElementById('sign-cancel').click(); return true;`);
  assert.equal(await app.value('return TomelDocuments.active.annotations.set.list().length;'), 0);
});

test('a placed signature signed with a self-signed certificate: the copy verifies, shows the style where it was placed, and the pane says unknown', async () => {
  await app.value(`document.getElementById('sign-place').click(); return true;`);
  await app.until(placing, { what: 'placing starts' });
  // 25 mm from the left, 150 mm from the top, 70 mm wide: below the form's fields.
  await app.value(`for (const [id, v] of [['sign-x', '25'], ['sign-y', '150'], ['sign-w', '70']]) {
      const input = document.getElementById(id); input.value = v; input.dispatchEvent(new Event('change'));
    } return true;`);
  const rect = await app.value(`return TomelAnnotations.boundsOf(TomelDocuments.active.annotations.placing);`);
  const mm = 72 / 25.4;
  assert.ok(Math.abs(rect[0] - 25 * mm) < 0.01 && Math.abs(792 - rect[3] - 150 * mm) < 0.01 && Math.abs(rect[2] - rect[0] - 70 * mm) < 0.01, String(rect));
  const copy = path.join(dir, 'form-signed.pdf');
  await app.value(`await zirnShell.probe('save-to', { path: arguments[0] });
    document.getElementById('sign-cert').click(); return true;`, copy);
  await app.until('return !!__c.dialog("Sign PDF with a certificate");', { what: 'the certificate dialog opens' });
  const seen = await app.value(`const d = __c.dialog('Sign PDF with a certificate');
    return { name: d.querySelector('#cs-name').value, cert: d.querySelector('#cs-cert').selectedOptions[0].textContent,
      warning: d.querySelector('#cs-warning').textContent, style: d.querySelector('#cs-style').selectedOptions[0].textContent };`);
  assert.equal(seen.name, 'form-signed.pdf');
  assert.equal(seen.cert, 'Ada Signer \u00b7 Self-signed');
  assert.match(seen.warning, /^Self-signed identity/);
  assert.equal(seen.style, 'Ink \u00b7 as placed on page 1');
  await app.frames(2);
  shot('signing-flow-dialog.png');
  await app.value(`const d = __c.dialog('Sign PDF with a certificate');
    d.querySelector('#cs-password').value = arguments[0];
    d.querySelector('#cs-reason').value = 'Approved';
    __c.press('Sign PDF with a certificate', 'Sign and save a copy\u2026'); return true;`, PASSWORD);
  await app.until(`return TomelDocuments.active && TomelDocuments.active.name === 'form-signed.pdf' && !!TomelDocuments.active.pdf || __c.note();`,
    { what: 'the signed copy opens' });
  const status = `const li = document.querySelector('#sigs-list .sig-item'); const s = li ? li.querySelector('.sig-status').textContent : '';
    return s === arguments[0] || s;`;
  await app.until(status, { what: 'the pane shows an own certificate as valid' }, '\u2713 Valid');
  // Without the certificate on this device the self-signed signer is unknown.
  await app.value(`await zirnShell.invoke('cert_delete', { id: TomelCertificates.list[0].id }); await TomelCertificates.load();
    await TomelSignaturesPane.recheckAll(); return true;`);
  await app.until(status, { what: 'the pane shows the signer as unknown' }, '? Unknown signer');
  assert.equal(await app.value('return __c.note();'), 'Signed and saved as \u201cform-signed.pdf\u201d. \u201cform.pdf\u201d is unchanged.');
  await app.frames(2);
  shot('signing-flow-signed.png');

  assert.equal(sha(form), original, 'the original is kept');
  const verdict = pdfsig(copy);
  assert.match(verdict, /Signature Validation: Signature is Valid/);
  assert.match(verdict, /Field Name: approval\n\s*The signature form field is not signed/, 'a new field, not the form\'s own');
  assert.ok(inkIn(copy, rect) > 0.02, 'the style is drawn in the placed rectangle');
  assert.ok(inkIn(form, rect) < 0.001, 'where the original page is blank');
  assert.ok(inkIn(copy, [rect[0], rect[1] - 60, rect[2], rect[1] - 10]) < 0.001, 'and not below it');
  assert.equal(await app.value(`return TomelDocuments.list.find((d) => d.name === 'form.pdf').annotations.set.list().length;`), 0,
    'the placement is not left on the original');
});

test('Next in the form signs its signature field', async () => {
  await app.value(`const [password, from, until] = arguments;
    await zirnShell.invoke('cert_create', { identity: { name: 'Ada Signer', email: '', organisation: '', validFrom: from, validUntil: until,
      keyType: 'p256' }, password, remember: false });
    await TomelCertificates.load(); return true;`, PASSWORD, days(-1), days(30));
  await app.value(`const doc = TomelDocuments.list.find((d) => d.name === 'form.pdf'); TomelDocuments.activate(doc); return true;`);
  await app.until('return TomelDocuments.active.name === "form.pdf" && !!TomelDocuments.active.formFields;', { what: 'the form is shown again' });
  const copy = path.join(dir, 'form-field.pdf');
  await app.value(`await zirnShell.probe('save-to', { path: arguments[0] });
    const doc = TomelDocuments.active;
    TomelForms.state.lastField = { doc, id: doc.formFields.find((f) => f.name === 'email').id };
    document.getElementById('form-next').click(); return true;`, copy);
  const title = 'Sign \u201cApprover\u201d with a certificate';
  await app.until('return !!__c.dialog(arguments[0]);', { what: 'the field\u2019s certificate dialog opens' }, title);
  assert.equal(await app.value(`return __c.dialog(arguments[0]).querySelector('#cs-style').selectedOptions[0].textContent;`, title),
    'Ink \u00b7 in the \u201cApprover\u201d field');
  await app.value(`const d = __c.dialog(arguments[0]);
    const p = d.querySelector('#cs-password'); if (p) p.value = arguments[1];
    __c.press(arguments[0], 'Sign and save a copy\u2026'); return true;`, title, PASSWORD);
  await app.until(`return TomelDocuments.active && TomelDocuments.active.name === 'form-field.pdf' && !!TomelDocuments.active.pdf || __c.note();`,
    { what: 'the signed copy opens' });
  const verdict = pdfsig(copy);
  assert.match(verdict, /Signature Field Name: approval/);
  assert.match(verdict, /Signature Validation: Signature is Valid/);
  assert.ok(inkIn(copy, [152, 502, 298, 548]) > 0.01, 'the style is drawn inside the field');
  assert.equal(sha(form), original);
});

test('a file changed outside since it was opened is not signed, and a password that cannot be remembered says so', async () => {
  await app.value(`const doc = TomelDocuments.list.find((d) => d.name === 'form.pdf'); TomelDocuments.activate(doc);
    for (const c of TomelCertificates.list) await zirnShell.invoke('cert_lock', { id: c.id });
    await TomelCertificates.load(); return true;`);
  await app.until('return TomelDocuments.active.name === "form.pdf" && !!TomelDocuments.active.annotations;', { what: 'the form is shown again' });
  // Another program rewrites the file: the window still shows what it opened.
  fs.appendFileSync(form, '\n% rewritten by another program\n');
  const changed = sha(form);
  const copy = path.join(dir, 'form-changed.pdf');
  await app.value(`await zirnShell.probe('save-to', { path: arguments[0] }); TomelSignUI.certSign({}); return true;`, copy);
  await app.until('return !!__c.dialog("Sign PDF with a certificate");', { what: 'the certificate dialog opens' });
  await app.value(`const d = __c.dialog('Sign PDF with a certificate');
    d.querySelector('#cs-visible').checked = false; d.querySelector('#cs-visible').dispatchEvent(new Event('change'));
    d.querySelector('#cs-password').value = arguments[0];
    d.querySelector('#cs-remember').checked = true;
    __c.press('Sign PDF with a certificate', 'Sign and save a copy\u2026'); return true;`, PASSWORD);
  // Remembering is off in this run: the person is told, and signing goes on.
  await app.until('const d = __c.dialog("Password not remembered"); return !!d && d.textContent.includes("Remembering passwords is turned off on this device.");',
    { what: 'the password is said not to be remembered' });
  await app.value(`__c.press('Password not remembered', 'OK'); return true;`);
  await app.until(`const d = __c.dialog('Not signed'); return !!d && d.textContent.includes('The file was changed outside Tomel since it was opened.');`,
    { what: 'signing refuses the changed file' });
  // The file bar asks what to do with the file, as it does for any outside change.
  await app.until(`const bar = document.querySelector('.kz-file-bar'); return !!bar && !bar.hidden
    && [...bar.querySelectorAll('button')].map((b) => b.textContent).join('|') === 'Reload|Keep this version';`, { what: 'the file bar asks' });
  await app.value(`__c.press('Not signed', 'OK'); return true;`);
  assert.equal(fs.existsSync(copy), false, 'nothing was written');
  assert.equal(sha(form), changed, 'the file is as the other program left it');
});

// A data folder on a small file system mounted read-only (root ignores
// modes, not a read-only mount); skipped where mounting is not allowed.
test('signing styles in a read-only data folder: the Signatures dialog says they cannot be read, and a save says so', async (t) => {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-rodata-'));
  try { execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=8m,ro', 'tmpfs', data], { stdio: 'ignore' }); } catch (_) {
    fs.rmSync(data, { recursive: true, force: true });
    t.skip('no tmpfs mount here');
    return;
  }
  const CANNOT_READ = 'Tomel cannot read the signatures saved on this device now, so it leaves them as they are and cannot save new ones.';
  let other = null;
  try {
    other = await launch({ env: { XDG_DATA_HOME: data, ZIRN_TOMEL_KEYRING: 'off' } });
    await other.until('return !!window.TomelSignatures && TomelSignatures.problem === arguments[0];', { what: 'the storage is found not to keep writes' }, CANNOT_READ);
    await other.value('TomelSignUI.manage(); return true;');
    await other.until(`const d = [...document.querySelectorAll('dialog[open]')].find((x) => x.querySelector('h2').textContent === 'Saved signatures');
      return !!d && d.textContent.includes(arguments[0]);`, { what: 'the Signatures dialog says why it shows none' }, CANNOT_READ);
    const saved = await other.run(`const s = TomelSignatures;
      s.save({ id: s.newId(), name: 'Lost', kind: 'draw', layout: 'above', strokes: [[0, 0, 60, 40]] }, true); return s.styles.length;`);
    assert.equal(saved.error, CANNOT_READ);
    assert.equal(await other.value('return TomelSignatures.styles.length;'), 0);
  } finally {
    if (other) await other.close();
    try { execFileSync('umount', ['-l', data]); } catch (_) { /* left to the system */ }
    fs.rmSync(data, { recursive: true, force: true });
  }
});
