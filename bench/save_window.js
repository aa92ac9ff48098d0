// Ctrl+S of a large PDF with one rectangle more, in the real window, against
// `cp` of the same file and `sync`, interleaved in one run, as a ratio of
// medians. Each window round adds a rectangle to page 1, waits a moment,
// presses Ctrl+S in the page and times from the key to the status bar's "Saved". A third
// figure is the road the page took before it sent only the update: the
// whole document built by pdf.js and sent to the native side (its
// bytesForSave hidden for that round), so the gain shows in the same run.
//
// xvfb-run -a -s "-screen 0 1920x1080x24" node bench/save_window.js
//   TOMEL_BUILD_DIR picks the build; MB the file's size (200); RUNS the
//   timed rounds of each side (5); WHOLE=0 leaves the old road out;
//   PAUSE_MS the wait between drawing the rectangle and Ctrl+S (3000).
'use strict';

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../tests/e2e/harness');

const MB = Number(process.env.MB) || 200;
const RUNS = Number(process.env.RUNS) || 5;
const WHOLE = process.env.WHOLE !== '0';
const PAUSE_MS = process.env.PAUSE_MS === undefined ? 3000 : Number(process.env.PAUSE_MS);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => `${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)}`;

// One page drawing an image of random bytes (so nothing compresses it away),
// written in pieces with a classic cross-reference table.
function largePdf(file, bytes) {
  const side = Math.floor(Math.sqrt(bytes));
  const length = side * side;
  const out = fs.openSync(file, 'w');
  const at = [];
  let written = 0;
  const put = (b) => { fs.writeSync(out, b); written += b.length; };
  const obj = (n, body) => { at[n] = written; put(Buffer.from(`${n} 0 obj\n${body}\nendobj\n`, 'latin1')); };
  put(Buffer.from('%PDF-1.7\n%\xe2\xe3\xcf\xd3\n', 'latin1'));
  obj(1, '<< /Type /Catalog /Pages 2 0 R >>');
  obj(2, '<< /Type /Pages /Kids [3 0 R] /Count 1 >>');
  obj(3, '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 5 0 R >> >> /Contents 4 0 R >>');
  const draw = 'q 612 0 0 792 0 0 cm /Im1 Do Q';
  obj(4, `<< /Length ${draw.length} >>\nstream\n${draw}\nendstream`);
  at[5] = written;
  put(Buffer.from(`5 0 obj\n<< /Type /XObject /Subtype /Image /Width ${side} /Height ${side} /BitsPerComponent 8 ` +
    `/ColorSpace /DeviceGray /Length ${length} >>\nstream\n`, 'latin1'));
  for (let left = length; left > 0;) {
    const n = Math.min(left, 8 << 20);
    put(crypto.randomBytes(n));
    left -= n;
  }
  put(Buffer.from('\nendstream\nendobj\n', 'latin1'));
  const xref = written;
  let table = 'xref\n0 6\n0000000000 65535 f \n';
  for (let n = 1; n <= 5; n++) table += String(at[n]).padStart(10, '0') + ' 00000 n \n';
  put(Buffer.from(table + `trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`, 'latin1'));
  fs.closeSync(out);
}

function copyAndSync(file, dir) {
  const copy = path.join(dir, 'copy.pdf');
  const start = process.hrtime.bigint();
  execFileSync('cp', [file, copy]);
  execFileSync('sync');
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  fs.rmSync(copy);
  return ms;
}

async function ctrlS(app, round, whole) {
  const r = await app.value(`
    const doc = TomelDocuments.active;
    if (arguments[1]) doc.bytesForSave = null;
    const x = 40 + (arguments[0] % 20) * 25;
    doc.annotations.add(TomelAnnotations.create('rectangle', 1, { rect: [x, 100, x + 20, 120] }, 'Bench'));
    if (!doc.annotations.set.isModified()) throw new Error('the rectangle did not count as a change');
    // A person presses the keys a moment after drawing: by then the engine
    // has drawn the page again with the rectangle (decoding its large image
    // in the worker), which would otherwise queue ahead of the save.
    await new Promise((r) => setTimeout(r, arguments[2]));
    const status = () => document.getElementById('sb-save').textContent;
    const start = performance.now();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true, cancelable: true }));
    while (!(status() === 'Saved' && !doc.annotations.set.isModified())) {
      if (status() === 'Failed' || document.querySelector('dialog[open]')) throw new Error('the save failed: ' + status());
      await new Promise((r) => setTimeout(r, 5));
    }
    const ms = performance.now() - start;
    delete doc.bytesForSave;
    return ms;`, round, whole, PAUSE_MS);
  return r;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'tomel-bench-'));
  const file = path.join(dir, 'large.pdf');
  largePdf(file, MB * 1e6);
  const opened = fs.statSync(file).size;
  const app = await launch({ args: [file] });
  const window = [];
  const whole = [];
  const peer = [];
  const loads = [os.loadavg()[0].toFixed(1)];
  try {
    await app.until(`const doc = TomelDocuments.active;
      return !!doc && !!doc.viewer && doc.viewer.getPageView(0).renderingState === 3
        && doc.annotations instanceof TomelAnnotationLayer;`, { what: 'the first page and its annotation layer', step: 120000 });
    copyAndSync(file, dir);
    for (let i = 0; i < RUNS; i++) {
      peer.push(copyAndSync(file, dir));
      window.push(await ctrlS(app, 2 * i, false));
      if (WHOLE) whole.push(await ctrlS(app, 2 * i + 1, true));
      loads.push(os.loadavg()[0].toFixed(1));
    }
    const saved = fs.readFileSync(file);
    execFileSync('qpdf', ['--check', file], { stdio: 'pipe' });
    if (saved.length <= opened) throw new Error('the saved file is not longer than the opened one');
  } finally {
    await app.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const w = median(window);
  const p = median(peer);
  console.log(`Ctrl+S of a ${(opened / 1e6).toFixed(0)} MB PDF with one rectangle more, median of ${RUNS} interleaved (load ${loads.join(' ')}):`);
  console.log(`  window, the update alone sent:      ${w.toFixed(0)} ms  [${spread(window)}]`);
  if (WHOLE) console.log(`  window, the whole document sent:    ${median(whole).toFixed(0)} ms  [${spread(whole)}]`);
  console.log(`  cp + sync:                          ${p.toFixed(0)} ms  [${spread(peer)}]`);
  console.log(`  ratio: ${(w / p).toFixed(2)}` + (WHOLE ? `  (whole document: ${(median(whole) / p).toFixed(2)})` : ''));
}

main().catch((e) => { console.error(e); process.exit(1); });
