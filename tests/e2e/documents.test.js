// Documents in the real window: a dropped PDF is opened by id, read back in
// ranges, changed, replaced, moved and deleted outside the application (the
// page is told once per change), kept, and closed.
//
// The page itself takes the start-up documents (its first launch_pdfs call),
// so this file brings its document in by a real drop, which goes the same
// registry route as the command line.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./harness');

let app;
let doc;     // the document's path
let id;      // its id in this window
let bytes;   // what the file holds

before(async () => {
  app = await launch();
  await app.run(`
    window.__changes = [];
    await zirnShell.event.listen('file-changed', (e) => window.__changes.push(e.payload));`);
});
after(async () => { if (app) await app.close(); });

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const invoke = (name, args) => app.run('return await zirnShell.invoke(arguments[0], arguments[1]);', name, args);
const changes = async () => (await app.run('return window.__changes;')).value;

// A one-page PDF carrying `padding` bytes of noise in an unused stream and
// one signature dictionary.
function bigPdf(padding) {
  const parts = [Buffer.from('%PDF-1.7\n')];
  const offsets = [];
  let length = parts[0].length;
  const add = (...chunks) => {
    offsets.push(length);
    for (const c of chunks) { const b = Buffer.isBuffer(c) ? c : Buffer.from(c); parts.push(b); length += b.length; }
  };
  add('1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n');
  add('2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n');
  add('3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n');
  add(`4 0 obj\n<< /Length ${padding} >>\nstream\n`, crypto.randomBytes(padding), '\nendstream\nendobj\n');
  add('5 0 obj\n<< /Type /Sig /ByteRange [0 1 2 3] >>\nendobj\n');
  const xref = length;
  const rows = offsets.map((o) => String(o).padStart(10, '0') + ' 00000 n \n').join('');
  parts.push(Buffer.from(`xref\n0 6\n0000000000 65535 f \n${rows}trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`));
  return Buffer.concat(parts);
}

// Waits for the n-th change, then checks the file once more, as the page does
// when it regains focus: a change already told is not told again.
async function nthChange(n) {
  await app.web.wait(async () => (await changes()).length >= n, 15000);
  assert.deepEqual(await invoke('file_check', { id }), { value: null });
  return changes();
}

test('a dropped PDF opens with what the window needs to know of it', async () => {
  fs.mkdirSync(path.join(app.home, 'Papers'));
  doc = path.join(app.home, 'Papers', 'Signed report.pdf');
  // Over 16 MiB, so one read cannot take it whole; one signature. A real PDF,
  // since the window opens what is dropped on it.
  bytes = bigPdf(17 * 1024 * 1024);
  fs.writeFileSync(doc, bytes);

  const choice = await app.drop(doc);
  assert.equal(choice.opened.length, 1);
  assert.deepEqual(choice.refused, []);
  id = choice.opened[0].id;

  // Keys in the answer's own order: the page sees them as the JSON text has them.
  const { value: answer, error } = await app.run(`
    const opened = await zirnShell.invoke('open_document', { id: arguments[0] });
    return { keys: Object.keys(opened), opened };`, id);
  assert.equal(error, undefined);
  const value = answer.opened;
  const stat = fs.statSync(doc, { bigint: true });
  assert.deepEqual(answer.keys, ['id', 'name', 'size', 'modified', 'read_only', 'signatures', 'certified',
    'location', 'kind', 'key']);
  assert.equal(value.id, id);
  assert.equal(value.name, 'Signed report.pdf');
  assert.equal(value.size, bytes.length);
  assert.equal(BigInt(value.modified), stat.mtimeNs / 1000000n);
  assert.equal(value.read_only, null);
  assert.equal(value.signatures, 1);
  assert.equal(value.certified, false);
  assert.equal(value.location, '~/Papers');
  assert.equal(value.kind, 'pdf');
  assert.match(value.key, /^r[0-9a-f]{16}$/);
});

test('read_range hands the bytes back exactly, at most 16 MiB a call', async () => {
  const value = await app.task(`
    const id = arguments[0];
    const read = async (start, length) => {
      const got = new Uint8Array(await zirnShell.invoke('read_range', { id, start, length }));
      step();
      return got;
    };
    const first = await read(0, 32 * 1024 * 1024);
    const rest = await read(first.length, 32 * 1024 * 1024);
    const past = await read(first.length + rest.length, 10);
    const whole = new Uint8Array(first.length + rest.length);
    whole.set(first);
    whole.set(rest, first.length);
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', whole));
    return { first: first.length, rest: rest.length, past: past.length,
      sha: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') };`, { what: 'reading 17 MiB back' }, id);
  assert.equal(value.first, 16 * 1024 * 1024);
  assert.equal(value.rest, bytes.length - 16 * 1024 * 1024);
  assert.equal(value.past, 0);
  assert.equal(value.sha, sha256(bytes));
});

test('a change outside is told once; after keeping, the next change is told again', async () => {
  fs.appendFileSync(doc, '% appended by another program\n');
  let seen = await nthChange(1);
  assert.deepEqual(seen, [{ id, change: 'changed' }]);
  assert.deepEqual(await invoke('file_keep', { id }), { value: null });

  // Replaced whole, as editors save: a new file renamed over the old one.
  const part = doc + '.part';
  fs.writeFileSync(part, Buffer.concat([bytes, Buffer.from('% replaced\n')]));
  fs.renameSync(part, doc);
  seen = await nthChange(2);
  assert.deepEqual(seen[1], { id, change: 'changed' });
  assert.equal(seen.length, 2);
  assert.deepEqual(await invoke('file_keep', { id }), { value: null });
});

test('moved away is removed; moved back as it was is nothing, so the next change comes next', async () => {
  const away = path.join(app.home, 'Signed report (moved).pdf');
  fs.renameSync(doc, away);
  let seen = await nthChange(3);
  assert.deepEqual(seen[2], { id, change: 'removed' });
  fs.renameSync(away, doc);
  assert.deepEqual(await invoke('file_check', { id }), { value: null });
  fs.appendFileSync(doc, '% and now changed\n');
  seen = await nthChange(4);
  assert.deepEqual(seen.slice(3), [{ id, change: 'changed' }]);
});

test('a deleted file is told as removed, once', async () => {
  fs.rmSync(doc);
  const seen = await nthChange(5);
  assert.deepEqual(seen[4], { id, change: 'removed' });
  assert.equal(seen.length, 5);
});

test('closing forgets the id', async () => {
  assert.deepEqual(await invoke('close_pdf', { id }), { value: null });
  assert.deepEqual(await invoke('close_pdf', { id }), { value: null });
  assert.deepEqual(await invoke('read_range', { id, start: 0, length: 1 }),
    { error: 'that file was not chosen in this window' });
  assert.deepEqual(await invoke('file_check', { id }), { error: 'that file was not chosen in this window' });
});
