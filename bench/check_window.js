// Checking the signature of a large signed PDF from the real window (the
// signatures pane's own call, timed in the page from the ask to the answer)
// against `mutool sign -v` of the same file (its process start included),
// interleaved in one run, as a ratio of medians with the spread.
//
// xvfb-run -a -s "-screen 0 1920x1080x24" node bench/check_window.js
//   TOMEL_BUILD_DIR picks the build; MB the picture's size in the file (200);
//   RUNS the timed rounds of each side (7).
'use strict';

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../tests/e2e/harness');
const { signedPdf } = require('../tests/e2e/signed-fixture');

const MB = Number(process.env.MB) || 200;
const RUNS = Number(process.env.RUNS) || 7;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => `${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)}`;

function mutool(file) {
  const start = process.hrtime.bigint();
  const out = execFileSync('mutool', ['sign', '-v', file], { encoding: 'utf8' });
  if (!/unchanged since signing/.test(out)) throw new Error('mutool did not find the file as signed: ' + out);
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function windowRound(app) {
  const r = await app.value(`
    const start = performance.now();
    const answer = await zirnShell.invoke('signatures_check', { id: TomelDocuments.active.id });
    return { ms: performance.now() - start, signatures: answer.signatures };`);
  if (r.signatures.length !== 1 || r.signatures[0].integrity !== 'intact')
    throw new Error('the window did not find the signature intact: ' + JSON.stringify(r.signatures));
  return r.ms;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'tomel-bench-'));
  const file = path.join(dir, 'signed.pdf');
  // A picture of random bytes, so no filter makes the file smaller.
  const side = Math.floor(Math.sqrt(MB * 1e6));
  const picture = { width: side, height: side, colorSpace: 'DeviceGray', bpc: 8, data: crypto.randomBytes(side * side) };
  fs.writeFileSync(file, signedPdf(dir, { pages: [{ images: [{ x: 0, y: 0, w: 612, h: 792, image: picture }] }] }));
  const size = fs.statSync(file).size;
  const app = await launch({ args: [file] });
  const ours = [];
  const peer = [];
  const loads = [os.loadavg()[0].toFixed(1)];
  try {
    await app.until(`const doc = TomelDocuments.active;
      return !!doc && !!doc.viewer && doc.viewer.getPageView(0).renderingState === 3;`,
    { what: 'the first page', step: 180000 });
    mutool(file);
    await windowRound(app);
    for (let i = 0; i < RUNS; i++) {
      if (i % 2) { peer.push(mutool(file)); ours.push(await windowRound(app)); }
      else { ours.push(await windowRound(app)); peer.push(mutool(file)); }
      loads.push(os.loadavg()[0].toFixed(1));
    }
  } finally {
    await app.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(`checking the signature of a ${(size / 1e6).toFixed(0)} MB PDF, median of ${RUNS} interleaved (load ${loads.join(' ')}):`);
  console.log(`  window:       ${median(ours).toFixed(0)} ms  [${spread(ours)}]`);
  console.log(`  mutool -v:    ${median(peer).toFixed(0)} ms  [${spread(peer)}]`);
  console.log(`  ratio: ${(median(ours) / median(peer)).toFixed(2)}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
