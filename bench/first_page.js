// First page of a long PDF (20,000 pages unless told): the time from
// open_document to the first page drawn in the real window, against `mutool
// draw` of page 1 of the same file (mupdf-tools), interleaved in the same run,
// as a ratio of medians. Each window figure opens the file once more from the
// recent list, as a second document (the engine is already loaded, as it is
// for every document after the first), and closes it.
//
// xvfb-run -a -s "-screen 0 1920x1080x24" node bench/first_page.js
//   TOMEL_BUILD_DIR picks the build (as for the end-to-end tests); RUNS the
//   number of timed runs of each side (5); PAGES the page count (20000).
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../tests/e2e/harness');
const { makePdf, textPages } = require('../tools/make_test_pdfs');

const PAGES = Number(process.env.PAGES) || 20000;
const RUNS = Number(process.env.RUNS) || 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'tomel-bench-'));
  const file = path.join(dir, 'long.pdf');
  fs.writeFileSync(file, makePdf({ pages: textPages(PAGES) }));
  const size = fs.statSync(file).size;

  const mutool = [];
  const png = path.join(dir, 'page1.png');
  const drawWithMutool = () => {
    const start = process.hrtime.bigint();
    execFileSync('mutool', ['draw', '-q', '-o', png, file, '1'], { stdio: 'ignore' });
    return Number(process.hrtime.bigint() - start) / 1e6;
  };
  drawWithMutool();  // warms the page cache as the window's first open does
  const loads = [os.loadavg()[0].toFixed(1)];

  const app = await launch({ args: [file] });
  const window = [];
  try {
    await app.web.wait(async () => (await app.run(`
      const doc = TomelDocuments.active;
      return !!doc && !!doc.viewer && doc.viewer.getPageView(0).renderingState === 3;`)).value === true, 120000);
    for (let i = 0; i < RUNS; i++) {
      // Interleaved, so load that comes and goes falls on both sides alike.
      mutool.push(drawWithMutool());
      const { value, error } = await app.run(`
        const [row] = await zirnShell.invoke('recent_pdfs', {});
        const choice = await zirnShell.invoke('open_recent_pdf', { key: row.key });
        const real = TomelDocuments.invoke;
        let start = 0;
        TomelDocuments.invoke = (command, args) => {
          if (command === 'open_document' && !start) start = performance.now();
          return real(command, args);
        };
        let lines;
        try { lines = await TomelDocuments.openChosen(choice.opened); } finally { TomelDocuments.invoke = real; }
        if (lines.length) throw new Error(lines.join('; '));
        const fresh = TomelDocuments.active;
        while (!(fresh.viewer.getPageView(0).renderingState === 3)) await new Promise((r) => requestAnimationFrame(r));
        const took = performance.now() - start;
        await TomelDocuments.close(fresh);
        return took;`);
      if (error) throw new Error(error);
      window.push(value);
      loads.push(os.loadavg()[0].toFixed(1));
    }
  } finally {
    await app.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const w = median(window);
  const m = median(mutool);
  console.log(`first page of a ${PAGES}-page PDF (${(size / 1048576).toFixed(1)} MB), median of ${RUNS} interleaved (load ${loads.join(' ')}):`);
  console.log(`  window (open_document to page 1 drawn): ${w.toFixed(0)} ms  [${window.map((x) => x.toFixed(0)).join(', ')}]`);
  console.log(`  mutool draw of page 1:                  ${m.toFixed(0)} ms  [${mutool.map((x) => x.toFixed(0)).join(', ')}]`);
  console.log(`  ratio: ${(w / m).toFixed(2)}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
