// Search of one word across a long PDF in the real window's navigation pane,
// against `pdftotext | grep -c` of the same file, interleaved in one run, as a
// ratio of medians at each size. The word ("chapter") is on every page once,
// so the hits list grows with the document as a reader's would. Each window
// round opens the file afresh from the recent list (no page text kept from
// the round before), shows the search view and times from the search's
// start to its last page searched, then closes the document. The time a
// page at each tenth of the document (the median round's) shows where a
// search slows as it goes.
//
// xvfb-run -a -s "-screen 0 1920x1080x24" node bench/search.js
//   TOMEL_BUILD_DIR picks the build; SIZES the page counts (1000,10000;
//   add 100000 when there is time: the file is about 140 MB); RUNS the timed
//   rounds of each side at each size (3).
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../tests/e2e/harness');
const { bookPdf } = require('./long_pdf');

const SIZES = String(process.env.SIZES || '1000,10000').split(',').map(Number).filter((n) => n > 0);
const RUNS = Number(process.env.RUNS) || 3;
const WORD = 'chapter';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => `${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)}`;

function peer(file) {
  const start = process.hrtime.bigint();
  const out = execFileSync('sh', ['-c', 'pdftotext -q "$1" - | grep -c -i "$2"', 'sh', file, WORD], { encoding: 'utf8' });
  return { ms: Number(process.hrtime.bigint() - start) / 1e6, lines: Number(out.trim()) };
}

async function windowRound(app, pages) {
  await app.value(`
    const [row] = await zirnShell.invoke('recent_pdfs', {});
    const choice = await zirnShell.invoke('open_recent_pdf', { key: row.key });
    const lines = await TomelDocuments.openChosen(choice.opened);
    if (lines.length) throw new Error(lines.join('; '));
    const doc = TomelDocuments.active;
    while (!(doc.viewer && doc.viewer.getPageView(0) && doc.viewer.getPageView(0).renderingState === 3)) {
      await new Promise((r) => requestAnimationFrame(r));
    }
    TomelNav.find();
    document.getElementById('search-query').value = arguments[0];
    window.__search = null;
    const tenth = Math.max(1, Math.floor(doc.pageCount / 10));
    const marks = [];
    const text = doc.pageText.bind(doc);
    doc.pageText = (n) => {
      const got = text(n);
      if (n % tenth === 0) got.then(() => { marks[n / tenth - 1] = performance.now() - start; }, () => {});
      return got;
    };
    const start = performance.now();
    TomelNav.search.start().then(() => {
      window.__search = { ms: performance.now() - start, hits: TomelNav.search.results.length, marks };
    }, (e) => { window.__search = { error: String(e) }; });`, WORD);
  // Each page searched is progress; a stall of a minute is a failure.
  await app.until(`return window.__search ? true : document.getElementById('search-status').textContent;`,
    { what: `search of ${pages} pages`, step: 60000 });
  const result = await app.value(`const r = window.__search;
    await TomelDocuments.close(TomelDocuments.active);
    return r;`);
  if (result.error) throw new Error(result.error);
  return result;
}

async function measure(pages) {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'tomel-bench-'));
  const file = path.join(dir, 'book.pdf');
  bookPdf(file, pages);
  const size = fs.statSync(file).size;
  const app = await launch({ args: [file] });
  const window = [];
  const tenths = [];
  const grep = [];
  const loads = [os.loadavg()[0].toFixed(1)];
  try {
    await app.until(`const doc = TomelDocuments.active;
      return !!doc && !!doc.viewer && doc.viewer.getPageView(0).renderingState === 3;`, { what: 'the first page' });
    await app.value('await TomelDocuments.close(TomelDocuments.active);');
    peer(file);  // the page cache holds the file for both sides alike
    for (let i = 0; i < RUNS; i++) {
      const p = peer(file);
      const w = await windowRound(app, pages);
      if (w.hits !== pages || p.lines !== pages) {
        throw new Error(`expected ${pages} hits, the window found ${w.hits}, grep ${p.lines}`);
      }
      grep.push(p.ms);
      window.push(w.ms);
      tenths.push(w.marks);
      loads.push(os.loadavg()[0].toFixed(1));
    }
  } finally {
    await app.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const w = median(window);
  const g = median(grep);
  console.log(`search of "${WORD}" in ${pages} pages (${(size / 1048576).toFixed(1)} MB), median of ${RUNS} interleaved (load ${loads.join(' ')}):`);
  console.log(`  window search pane:   ${w.toFixed(0)} ms (${(w / pages).toFixed(2)} ms a page)  [${spread(window)}]`);
  const marks = tenths[window.indexOf(w)];
  const step = Math.max(1, Math.floor(pages / 10));
  console.log(`  window ms a page by tenth: ${marks.map((m, i) => ((m - (i ? marks[i - 1] : 0)) / step).toFixed(2)).join(' ')}`);
  console.log(`  pdftotext | grep -c:  ${g.toFixed(0)} ms  [${spread(grep)}]`);
  console.log(`  ratio: ${(w / g).toFixed(2)}`);
}

async function main() {
  for (const pages of SIZES) await measure(pages);
}

main().catch((e) => { console.error(e); process.exit(1); });
