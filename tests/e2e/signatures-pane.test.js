// The signatures pane in the real window: a signed PDF shows its verdict and
// details, the signer's name stays text, and trusting the signer changes
// the verdict's words, in the pane and the status bar, and again after a
// restart with the same data folder.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { signedPdf } = require('./signed-fixture');

const SIGNER = '<b>Ada & Co <img src=x>';
let dir;
let signed;

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-sigpane-'));
  signed = path.join(dir, 'signed.pdf');
  fs.writeFileSync(signed, signedPdf(dir, { signer: SIGNER, pages: [{ text: [{ x: 72, y: 700, size: 14, str: 'A signed page' }] }] }));
});
after(() => { if (dir) fs.rmSync(dir, { recursive: true, force: true }); });

function shot(name) {
  if (!process.env.TOMEL_SHOTS || !process.env.DISPLAY) return;
  fs.mkdirSync(process.env.TOMEL_SHOTS, { recursive: true });
  execFileSync('import', ['-display', process.env.DISPLAY, '-window', 'root', path.join(process.env.TOMEL_SHOTS, name)]);
}

async function openSignatures(app) {
  await app.until(`return TomelDocuments.list.some((d) => d.name === 'signed.pdf' && !!d.pdf);`, { what: 'the signed PDF opens' });
  await app.value(`TomelNav.show('signatures', true);`);
  await app.until(`return document.querySelectorAll('#sigs-list .sig-item').length === 1 || document.getElementById('sigs-list').textContent;`,
    { what: 'the signature is listed' });
}

const listed = `const li = document.querySelector('#sigs-list .sig-item');
  return { signer: li.querySelector('.sig-signer').textContent, markup: li.querySelector('.sig-signer').children.length,
    status: li.querySelector('.sig-status').textContent, line: li.querySelector('.sig-line').textContent,
    bar: document.getElementById('sb-permission').textContent, summary: document.getElementById('sigs-summary').textContent };`;

test('a signature kept only in a compressed object stream is listed, not hidden', async () => {
  // The signature dictionary untyped, so qpdf packs it into an object stream like any other.
  const bytes = signedPdf(dir);
  bytes.write(' '.repeat('/Type /Sig'.length), bytes.indexOf('/Type /Sig /Filter'), 'latin1');
  const loose = path.join(dir, 'loose.pdf');
  const packed = path.join(dir, 'packed.pdf');
  fs.writeFileSync(loose, bytes);
  execFileSync('qpdf', ['--object-streams=generate', '--compress-streams=y', loose, packed]);
  assert.equal(fs.readFileSync(packed).includes('/ByteRange'), false, 'no signature shows in the raw bytes');
  const app = await launch({ args: [packed] });
  try {
    await app.until(`return TomelDocuments.list.some((d) => d.name === 'packed.pdf' && !!d.pdf);`, { what: 'the packed PDF opens' });
    await app.value(`TomelNav.show('signatures', true);`);
    await app.until(`return document.querySelectorAll('#sigs-list .sig-item').length === 1 || document.getElementById('sigs-empty').textContent;`,
      { what: 'the signature is listed' });
    const got = await app.value(`const li = document.querySelector('#sigs-list .sig-item');
      return { signer: li.querySelector('.sig-signer').textContent, empty: document.getElementById('sigs-empty').hidden,
        count: TomelSignaturesPane.count(), signed: TomelDocuments.active.signed, opened: TomelDocuments.active.opened.signatures };`);
    assert.deepEqual(got, { signer: 'Tomel Test Signer', empty: true, count: 1, signed: true, opened: 0 });
  } finally {
    await app.close();
  }
});

test('a signed PDF shows its verdict; trusting the signer changes it and survives a restart', async () => {
  let app = await launch({ args: [signed] });
  const kept = path.join(dir, 'data');
  try {
    await openSignatures(app);
    await app.until(`return document.getElementById('sb-permission').textContent.startsWith('Signed \u00b7');`,
      { what: 'the status bar takes the verdict' });
    const first = await app.value(listed);
    assert.equal(first.signer, SIGNER);
    assert.equal(first.markup, 0, 'the name is text, not markup');
    assert.equal(first.status, '? Unknown signer');
    assert.equal(first.line, 'Signature intact \u00b7 Identity not trusted');
    assert.equal(first.bar, 'Signed \u00b7 unknown signer');
    assert.equal(first.summary, '1 signature \u00b7 1 needs attention');

    await app.value(`document.querySelector('#sigs-list .sig-show').click();`);
    await app.until(`return !document.getElementById('sigdetail').hidden && !!document.getElementById('sig-trust');`,
      { what: 'the details open with a trust button' });
    const facts = await app.value(`const b = document.getElementById('sigdetail-body');
      return { dt: [...b.querySelectorAll('dt')].map((n) => n.textContent), dd: [...b.querySelectorAll('dd')].map((n) => n.textContent),
        explain: [...b.querySelectorAll('.sig-explain')].map((n) => n.textContent),
        fingerprint: b.querySelector('.sig-fingerprint code').textContent };`);
    assert.deepEqual(facts.dt.slice(0, 4), ['Signer', 'Status', 'Certificate', 'Issuer']);
    assert.deepEqual(facts.dd.slice(0, 4), [SIGNER, '? Unknown signer', SIGNER, 'Self-signed']);
    assert.equal(facts.explain[0], 'The document is as it was when this signature was made.');
    assert.match(facts.explain[1], /^The certificate is self-signed/);
    assert.match(facts.fingerprint, /^([0-9A-F]{2}:){31}[0-9A-F]{2}$/);
    await app.frames(2);
    shot('signatures-pane-unknown.png');

    await app.value(`document.getElementById('sig-trust').click();`);
    await app.until(`return [...document.querySelectorAll('dialog[open] button')].some((b) => b.textContent === 'Trust');`,
      { what: 'the trust question opens' });
    const question = await app.value(`return [...document.querySelectorAll('dialog[open] p')].map((p) => p.textContent);`);
    assert.equal(question[0], `Trust \u201c${SIGNER}\u201d on this device? Signatures made with this certificate will show as from a known signer.`);
    assert.ok(question[1].endsWith(facts.fingerprint), question[1]);
    await app.value(`[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Trust').click();`);
    await app.until(`return document.querySelector('#sigs-list .sig-status').textContent === '\u2713 Valid';`,
      { what: 'the verdict turns valid' });
    const trusted = await app.value(listed);
    assert.equal(trusted.line, 'Signature intact \u00b7 Signer trusted');
    await app.until(`return document.getElementById('sb-permission').textContent === 'Signed \u00b7 valid';`,
      { what: 'the status bar follows' });
    await app.until(`return !!document.getElementById('sig-untrust');`, { what: 'the details offer to stop trusting' });
    await app.frames(2);
    shot('signatures-pane-trusted.png');
    fs.cpSync(app.folders.XDG_DATA_HOME, kept, { recursive: true });
  } finally {
    await app.close();
  }

  app = await launch({ args: [signed], env: { XDG_DATA_HOME: kept } });
  try {
    await openSignatures(app);
    await app.until(`return document.querySelector('#sigs-list .sig-status').textContent === '\u2713 Valid';`,
      { what: 'the trust is still there after a restart' });
    await app.until(`return document.getElementById('sb-permission').textContent === 'Signed \u00b7 valid';`,
      { what: 'and in the status bar' });
  } finally {
    await app.close();
  }
});
