// A visible signature on a page turned by /Rotate 90: the placement pane
// measures the page as it is shown, the placed box keeps the drawing's shape
// there, and the signed copy, as pdftoppm turns the page, has its ink in the
// box the pane described.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { readySigner } = require('./signer-setup');
const { writePdf } = require('./form-fixtures');

const PASSWORD = 'correct horse battery';
const MM = 72 / 25.4;
let dir, turned, app;

// Dark share of a box [left, top, right, bottom] of page 1 as shown, in points (72 dpi).
function inkIn(file, [x1, y1, x2, y2]) {
  const out = path.join(dir, 'crop');
  execFileSync('pdftoppm', ['-r', '72', '-gray', '-f', '1', '-l', '1', '-x', String(Math.round(x1)), '-y', String(Math.round(y1)),
    '-W', String(Math.round(x2 - x1)), '-H', String(Math.round(y2 - y1)), file, out]);
  const pgm = fs.readdirSync(dir).find((n) => n.startsWith('crop') && n.endsWith('.pgm'));
  const data = fs.readFileSync(path.join(dir, pgm));
  fs.rmSync(path.join(dir, pgm));
  const header = data.toString('latin1', 0, 40).split(/\s+/);
  const w = Number(header[1]), h = Number(header[2]);
  let dark = 0;
  for (const v of data.subarray(data.length - w * h)) if (v < 128) dark++;
  return dark / (w * h);
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-signturned-'));
  turned = path.join(dir, 'turned.pdf');
  fs.writeFileSync(turned, writePdf(['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 90 /Contents 4 0 R >>', { dict: '', data: Buffer.alloc(0) }], 1));
  app = await launch({ args: [turned], env: { ZIRN_TOMEL_KEYRING: 'off', TZ: 'UTC' } });
  await app.until('return !!TomelDocuments.active && TomelDocuments.active.name === "turned.pdf" && !!TomelDocuments.active.annotations;',
    { what: 'the turned page opens' });
  await readySigner(app, PASSWORD);
});

after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a signature placed through the pane on a turned page is signed where the pane put it, in its own shape', async () => {
  await app.value(`document.getElementById('sign-place').click(); return true;`);
  await app.until(`const l = TomelDocuments.active.annotations; return !!l.placing && !document.getElementById('sign-pane').hidden;`,
    { what: 'placing starts' });
  const drawing = await app.value(`const b = TomelDocuments.active.annotations.placing.sig.bbox; return [b[2] - b[0], b[3] - b[1]];`);
  // 25 mm from the left of the page as shown, 40 mm from its top, 100 mm wide.
  await app.value(`for (const [id, v] of [['sign-x', '25'], ['sign-y', '40'], ['sign-w', '100']]) {
      const input = document.getElementById(id); input.value = v; input.dispatchEvent(new Event('change'));
    } return true;`);
  const pane = await app.value(`return ['sign-x', 'sign-y', 'sign-w', 'sign-h'].map((id) => Number(document.getElementById(id).value));`);
  const high = 100 * drawing[1] / drawing[0];
  assert.deepEqual(pane.slice(0, 3), [25, 40, 100]);
  assert.ok(Math.abs(pane[3] - high) < 0.1, `the height keeps the drawing's shape: ${pane}`);
  // The page shows its x as the file's y and its y, downward, as the file's x.
  const rect = await app.value(`return TomelAnnotations.boundsOf(TomelDocuments.active.annotations.placing);`);
  for (const [got, want] of [[rect[1], 25 * MM], [rect[3], 125 * MM], [rect[0], 40 * MM], [rect[2], (40 + high) * MM]])
    assert.ok(Math.abs(got - want) < 0.05, `${rect}`);

  const copy = path.join(dir, 'turned-signed.pdf');
  await app.value(`await zirnShell.probe('save-to', { path: arguments[0] });
    document.getElementById('sign-cert').click(); return true;`, copy);
  await app.until('return !!__c.dialog("Sign PDF with a certificate");', { what: 'the certificate dialog opens' });
  await app.value(`const d = __c.dialog('Sign PDF with a certificate');
    d.querySelector('#cs-password').value = arguments[0];
    __c.press('Sign PDF with a certificate', 'Sign and save a copy\u2026'); return true;`, PASSWORD);
  await app.until(`return TomelDocuments.active && TomelDocuments.active.name === 'turned-signed.pdf' && !!TomelDocuments.active.pdf || __c.note();`,
    { what: 'the signed copy opens' });

  const shown = [25 * MM, 40 * MM, 125 * MM, (40 + high) * MM];
  assert.ok(inkIn(copy, shown) > 0.02, 'the drawing is in the box the pane described');
  assert.ok(inkIn(copy, [shown[0], shown[3] + 5, shown[2], shown[3] + 60]) < 0.001, 'and not below it');
  assert.ok(inkIn(copy, [shown[2] + 5, shown[1], shown[2] + 60, shown[3]]) < 0.001, 'nor beside it');
});
