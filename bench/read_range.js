// read_range throughput from the page against `cat` of the same file, as a
// ratio. The page reads the whole file (200 MB unless told) in ranges of
// 16 MiB (the most one call answers) unless told, through the bridge it uses
// for documents; the same reads over the scheme road (what every call used
// before) run interleaved for comparison, as does `cat file > /dev/null`.
//
// xvfb-run -a -s "-screen 0 1920x1080x24" node bench/read_range.js
//   TOMEL_BUILD_DIR picks the build; RUNS the repetitions (5); MB the size (200);
//   CHUNK_MB the size of one call (16, the most one call answers; pdf.js asks for 1).
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../tests/e2e/harness');
const { sizedPdf } = require('../tools/make_test_pdfs');

const RUNS = Number(process.env.RUNS) || 5;
const SIZE = (Number(process.env.MB) || 200) * 1048576;
const CHUNK = (Number(process.env.CHUNK_MB) || 16) * 1048576;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mbs = (ms) => SIZE / 1048576 / (ms / 1000);

async function main() {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'tomel-bench-'));
  const file = path.join(dir, 'big.pdf');
  fs.writeFileSync(file, sizedPdf({ pages: [{}] }, SIZE));
  const load = () => os.loadavg()[0].toFixed(1);
  const loads = [load()];

  const app = await launch({ args: [file] });
  const cat = [];
  const bridge = [];
  const scheme = [];
  try {
    await app.until(`const d = TomelDocuments.active; return !!d && !!d.id;`);
    // Passing options sends a call over the scheme even where the bridge is present.
    const readAll = (viaScheme) => app.value(`
      const id = TomelDocuments.active.id;
      const CHUNK = ${CHUNK};
      const start = performance.now();
      let got = 0;
      for (let at = 0; at < ${SIZE}; at += CHUNK) {
        const part = await zirnShell.invoke('read_range', { id, start: at, length: CHUNK }${viaScheme ? ', {}' : ''});
        got += part.byteLength;
      }
      if (got !== ${SIZE}) throw new Error('read ' + got + ' bytes');
      return performance.now() - start;`);
    for (let i = 0; i < RUNS; i++) {
      const t = process.hrtime.bigint();
      execFileSync('sh', ['-c', 'cat "$1" > /dev/null', 'sh', file]);
      cat.push(Number(process.hrtime.bigint() - t) / 1e6);
      bridge.push(await readAll(false));
      scheme.push(await readAll(true));
      loads.push(load());
    }
  } finally {
    await app.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const c = median(cat);
  const b = median(bridge);
  const s = median(scheme);
  console.log(`read_range of a ${SIZE / 1048576} MB file in ${CHUNK / 1048576} MiB ranges, median of ${RUNS} interleaved (load ${loads.join(' ')}):`);
  console.log(`  bridge: ${mbs(b).toFixed(0)} MB/s  [${bridge.map((x) => mbs(x).toFixed(0)).join(', ')}]`);
  console.log(`  scheme: ${mbs(s).toFixed(0)} MB/s  [${scheme.map((x) => mbs(x).toFixed(0)).join(', ')}]`);
  console.log(`  cat:    ${mbs(c).toFixed(0)} MB/s  [${cat.map((x) => mbs(x).toFixed(0)).join(', ')}]`);
  console.log(`  ratio, bridge time to cat: ${(b / c).toFixed(1)}x  (scheme: ${(s / c).toFixed(1)}x; bridge over scheme: ${(s / b).toFixed(1)}x the throughput)`);
}

main().catch((e) => { console.error(e); process.exit(1); });
