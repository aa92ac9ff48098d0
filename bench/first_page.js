// First page of a long PDF (20,000 pages unless told): the time from
// open_document to the first page drawn in the real window, against `mutool
// draw` of page 1 of the same file (mupdf-tools), interleaved in the same run,
// as a ratio of medians. Each window figure opens the file once more from the
// recent list, as a second document (the engine is already loaded, as it is
// for every document after the first), and closes it. The second peer is a
// bare pdf.js viewer page (pdfjs-dist as published, its PDFViewer, default
// options) in a plain WebKitGTK window (bench/plain_window.c, built here),
// reading the same file from a loopback HTTP server that answers ranges; its
// figure runs from getDocument to page 1 drawn, the modules already loaded.
//
// xvfb-run -a -s "-screen 0 1920x1080x24" node bench/first_page.js
//   TOMEL_BUILD_DIR picks the build (as for the end-to-end tests); RUNS the
//   number of timed runs of each side (5); PAGES the page count (20000);
//   KIND=realistic a file like a long book (about 1.4 KB a page: 48 lines
//   of compressed text in an embedded TrueType font), else one line a page.
'use strict';

const { execFileSync, execFile } = require('node:child_process');
const { peerServer } = require('./peer_server');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../tests/e2e/harness');
const { makePdf, textPages } = require('../tools/make_test_pdfs');
const { bookPdf } = require('./long_pdf');

const PAGES = Number(process.env.PAGES) || 20000;
const KIND = process.env.KIND === 'realistic' ? 'realistic' : 'plain';
const RUNS = Number(process.env.RUNS) || 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const PDFJS = path.join(__dirname, '..', 'node_modules', 'pdfjs-dist');

const PEER_PAGE = `<!doctype html><meta charset="utf-8">
<link rel="stylesheet" href="/pdfjs/web/pdf_viewer.css">
<style>#box { position: absolute; inset: 0; overflow: auto; }</style>
<div id="box"><div id="viewer" class="pdfViewer"></div></div>
<script type="module">
const lib = await import('/pdfjs/build/pdf.mjs');
globalThis.pdfjsLib = lib;
lib.GlobalWorkerOptions.workerSrc = '/pdfjs/build/pdf.worker.mjs';
const V = await import('/pdfjs/web/pdf_viewer.mjs');
const start = performance.now();
const bus = new V.EventBus();
const links = new V.PDFLinkService({ eventBus: bus });
const viewer = new V.PDFViewer({ container: document.getElementById('box'), eventBus: bus, linkService: links });
links.setViewer(viewer);
bus.on('pagerendered', ({ pageNumber }) => {
  if (pageNumber === 1) document.title = 'DONE ' + (performance.now() - start);
});
const pdf = await lib.getDocument({ url: '/doc.pdf', cMapUrl: '/pdfjs/cmaps/', cMapPacked: true,
  standardFontDataUrl: '/pdfjs/standard_fonts/', wasmUrl: '/pdfjs/wasm/' }).promise;
viewer.setDocument(pdf);
links.setDocument(pdf, null);
</script>`;

function peerRun(program, port) {
  return new Promise((resolve, reject) => {
    execFile(program, [`http://127.0.0.1:${port}/peer.html`], { timeout: 300000 }, (error, stdout) => {
      const ms = Number(String(stdout).trim().split('\n').pop());
      if (error || !Number.isFinite(ms)) reject(error || new Error('the peer window answered ' + stdout));
      else resolve(ms);
    });
  });
}

async function main() {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'tomel-bench-'));
  const file = path.join(dir, 'long.pdf');
  if (KIND === 'realistic') bookPdf(file, PAGES);
  else fs.writeFileSync(file, makePdf({ pages: textPages(PAGES) }));
  const size = fs.statSync(file).size;

  const mutool = [];
  const png = path.join(dir, 'page1.png');
  const drawWithMutool = () => {
    const start = process.hrtime.bigint();
    execFileSync('mutool', ['draw', '-q', '-o', png, file, '1'], { stdio: 'ignore' });
    return Number(process.hrtime.bigint() - start) / 1e6;
  };
  drawWithMutool();  // warms the page cache as the window's first open does
  const program = path.join(dir, 'plain_window');
  execFileSync('sh', ['-c', `cc -O2 "$1" -o "$2" $(pkg-config --cflags --libs webkit2gtk-4.1)`, 'sh',
    path.join(__dirname, 'plain_window.c'), program]);
  const server = await peerServer({ pages: { '/peer.html': PEER_PAGE }, files: { '/doc.pdf': file }, trees: { '/pdfjs/': PDFJS } });
  const port = server.address().port;
  const peer = [];
  await peerRun(program, port);  // the first start fills the caches, as the application's did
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
      peer.push(await peerRun(program, port));
      const { value, error } = await app.run(`
        const [row] = await zirnShell.invoke('recent_pdfs', {});
        const choice = await zirnShell.invoke('open_recent_pdf', { key: row.key });
        const real = TomelDocuments.invoke;
        let start = 0;
        TomelDocuments.invoke = (command, args) => {
          if (command === 'open_document' && !start) start = performance.now();
          return real(command, args);
        };
        // The window turns to the document after its first page is shown: the
        // page is looked for in the document opened, before the turn.
        const before = new Set(TomelDocuments.list);
        const opening = TomelDocuments.openChosen(choice.opened);
        opening.catch(() => {});
        const drawn = (d) => !!d && !!d.viewer && !!d.viewer.getPageView(0) && d.viewer.getPageView(0).renderingState === 3;
        let fresh = null;
        let lines = null;
        opening.then((l) => { lines = l; }, (e) => { lines = [String(e)]; });
        while (!drawn(fresh) && !(lines && lines.length)) {
          await new Promise((r) => requestAnimationFrame(r));
          fresh = TomelDocuments.list.find((d) => !before.has(d)) || null;
        }
        const took = performance.now() - start;
        try { lines = await opening; } finally { TomelDocuments.invoke = real; }
        if (lines.length) throw new Error(lines.join('; '));
        await TomelDocuments.close(fresh);
        return took;`);
      if (error) throw new Error(error);
      window.push(value);
      loads.push(os.loadavg()[0].toFixed(1));
    }
  } finally {
    await app.close();
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const w = median(window);
  const m = median(mutool);
  const p = median(peer);
  console.log(`first page of a ${PAGES}-page ${KIND} PDF (${(size / 1048576).toFixed(1)} MB), median of ${RUNS} interleaved (load ${loads.join(' ')}):`);
  console.log(`  window (open_document to page 1 drawn): ${w.toFixed(0)} ms  [${window.map((x) => x.toFixed(0)).join(', ')}]`);
  console.log(`  mutool draw of page 1:                  ${m.toFixed(0)} ms  [${mutool.map((x) => x.toFixed(0)).join(', ')}]`);
  console.log(`  bare pdf.js in a plain window:           ${p.toFixed(0)} ms  [${peer.map((x) => x.toFixed(0)).join(', ')}]`);
  console.log(`  ratio to the bare pdf.js window: ${(w / p).toFixed(2)}`);
  console.log(`  ratio to mutool: ${(w / m).toFixed(2)}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
