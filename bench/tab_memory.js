// The web process's memory as documents are opened, switched and closed: a
// window with no document (the start), the same window with DOCS PDFs open,
// after 200, 400 and 600 Ctrl+Tab (real keys through xdotool, each switch
// waited for until the page it shows is drawn), and 30 s after every document
// was closed. Each figure is the web process's resident set (RSS) and its
// share (PSS), as ratios against the start and against the figure after 200
// switches: what switching keeps grows the second, what closing keeps the
// first.
//
// xvfb-run -a -s "-screen 0 1920x1080x24" node bench/tab_memory.js
//   TOMEL_BUILD_DIR picks the build (as for the end-to-end tests); DOCS the
//   number of documents (30); SWITCHES the last count of switches (600).
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, webProcessOf: webProcess } = require('../tests/e2e/harness');
const { makePdf, solidImage } = require('../tools/make_test_pdfs');

const DOCS = Number(process.env.DOCS) || 30;
const SWITCHES = Number(process.env.SWITCHES) || 600;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Twelve Letter pages of text and a picture each: a few pages of each in view.
function document(n) {
  const pages = [];
  for (let p = 1; p <= 12; p++) {
    const lines = [];
    for (let l = 0; l < 40; l++) lines.push({ x: 72, y: 740 - l * 16, size: 11, str: `Document ${n}, page ${p}, line ${l + 1}: the quick brown fox jumps over the lazy dog.` });
    pages.push({ text: lines, images: [{ x: 300, y: 72, w: 240, h: 160, image: solidImage(64, 64, [(n * 37) % 255, (p * 53) % 255, 120]) }] });
  }
  return makePdf({ pages });
}

function memory(pid) {
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (key) => Number((new RegExp('^' + key + ':\\s+(\\d+)', 'm').exec(rollup) || [])[1] || 0);
  return { rss: kb('Rss') / 1024, pss: kb('Pss') / 1024 };
}

// Memory once it has stopped falling: the collector and the allocator give
// back what they will within a few seconds of quiet.
async function settled(app, pid, quiet = 5000) {
  await app.frames(2);
  await sleep(quiet);
  return memory(pid);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-tabmem-'));
  const files = [];
  for (let n = 1; n <= DOCS; n++) {
    const file = path.join(dir, `document ${String(n).padStart(2, '0')}.pdf`);
    fs.writeFileSync(file, document(n));
    files.push(file);
  }
  const rows = [];
  let app = await launch();
  try {
    await app.web.manage().window().setRect({ x: 0, y: 0, width: 1368, height: 900 });
    rows.push(['start (no document)', await settled(app, webProcess(app.pid))]);
  } finally {
    await app.close();
  }

  app = await launch({ args: files });
  try {
    await app.web.manage().window().setRect({ x: 0, y: 0, width: 1368, height: 900 });
    const pid = webProcess(app.pid);
    await app.until(`return TomelDocuments.list.filter((d) => !!d.pdf).length === ${DOCS} || TomelDocuments.list.length;`,
      { what: 'every document opens', step: 60000 });
    rows.push([`${DOCS} documents open`, await settled(app, pid)]);
    // Each switch waits until the document it shows has a page drawn.
    const drawn = `const d = TomelDocuments.active;
      return d.name !== arguments[0] && !!d.scroller.querySelector('.page canvas') || d.name;`;
    for (let done = 0; done < SWITCHES;) {
      const before = await app.value('return TomelDocuments.active.name;');
      execFileSync('xdotool', ['key', 'ctrl+Tab']);
      await app.until(drawn, { what: 'switch ' + (done + 1), step: 30000 }, before);
      done += 1;
      if (done % 200 === 0) rows.push([`after ${done} switches`, await settled(app, pid)]);
    }
    const dom = await app.value(`return { canvases: document.querySelectorAll('canvas').length, nodes: document.getElementsByTagName('*').length };`);
    await app.value('for (const d of TomelDocuments.list.slice()) await TomelDocuments.close(d); return true;');
    await app.until('return TomelDocuments.list.length === 0 || TomelDocuments.list.length;', { what: 'every document closes' });
    rows.push(['all closed, 30 s later', await settled(app, pid, 30000)]);
    const start = rows[0][1];
    const at200 = (rows.find(([what]) => what === 'after 200 switches') || [])[1];
    console.log(`web process memory, ${DOCS} documents (DOM after switching: ${dom.canvases} canvases, ${dom.nodes} elements)`);
    console.log('what'.padEnd(26) + 'RSS MB'.padStart(9) + 'PSS MB'.padStart(9) + '  × start' + '  × after 200');
    for (const [what, m] of rows) {
      console.log(what.padEnd(26) + m.rss.toFixed(0).padStart(9) + m.pss.toFixed(0).padStart(9)
        + (m.rss / start.rss).toFixed(2).padStart(9) + (at200 ? (m.rss / at200.rss).toFixed(2).padStart(13) : ''));
    }
  } finally {
    await app.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
