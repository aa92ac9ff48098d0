// Opening from a cold start: the time from starting the process with one
// document on its command line to that document's first page shown, for a
// 3-page PDF and a 300-page EPUB (both made here), against a bare pdf.js
// viewer page and a bare foliate-js page (the libraries as published, their
// viewers with default options) in the plain WebKitGTK window
// (bench/plain_window.c) reading the same file from a loopback HTTP server.
// Every side is started as a user starts it (no automation), each with its
// own profile kept between runs, interleaved round by round with the order
// turning, and timed by the GTK module of bench/window_start.js
// (bench/paint_probe.c), told what a shown first page looks like on each
// side: pdf.js's page view 1 drawn, foliate-js's first "relocate".
//
// xvfb-run -a -s "-screen 0 1920x1080x24" node bench/open_start.js
//   TOMEL_BUILD_DIR picks the build (as for the end-to-end tests); RUNS the
//   number of timed runs of each side (9); KINDS "pdf,epub";
//   TOMEL_BEFORE another tomel binary timed in the same rounds (the build
//   before a change), so a before/after comparison shares the machine's load.
//
// The window's face is system-ui. Where no installed face answers to it (a
// machine without the set-up's fonts-cantarell), the engine looks it up, and
// each family after it, again at every size and weight: the window's figures
// then hold those failed lookups, so the run names the face first.
'use strict';

const { execFileSync } = require('node:child_process');
const { peerServer } = require('./peer_server');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { profile, start } = require('./window_start');
const { makePdf, textPages } = require('../tools/make_test_pdfs');
const { epub, prose } = require('../tests/e2e/book-fixtures');

const ROOT = path.resolve(__dirname, '..');
const BUILD = process.env.TOMEL_BUILD_DIR || path.join(ROOT, 'build');
const APP = path.join(BUILD, 'tomel');
const BEFORE = process.env.TOMEL_BEFORE || '';
const RUNS = Number(process.env.RUNS) || 9;
const KINDS = String(process.env.KINDS || 'pdf,epub').split(',').filter((k) => k === 'pdf' || k === 'epub');
// fontconfig's own choice, as the engine asks it ("-" ends a family in a pattern).
function faceFor(family) {
  try {
    return execFileSync('fc-match', ['-f', '%{family[0]}', family.replace(/-/g, '\\-')], { encoding: 'utf8' }).trim() || '?';
  } catch (_) {
    return '?';
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// About 300 words a page: 30 chapters of 3,000 words.
const BOOK_CHAPTERS = 30;
const CHAPTER_WORDS = 3000;

const PDF_PEER = `<!doctype html><meta charset="utf-8"><title>peer</title>
<link rel="stylesheet" href="/pdfjs/web/pdf_viewer.css">
<style>#box { position: absolute; inset: 0; overflow: auto; }</style>
<div id="box"><div id="viewer" class="pdfViewer"></div></div>
<script type="module">
const lib = await import('/pdfjs/build/pdf.mjs');
globalThis.pdfjsLib = lib;
lib.GlobalWorkerOptions.workerSrc = '/pdfjs/build/pdf.worker.mjs';
const V = await import('/pdfjs/web/pdf_viewer.mjs');
const bus = new V.EventBus();
const links = new V.PDFLinkService({ eventBus: bus });
const viewer = new V.PDFViewer({ container: document.getElementById('box'), eventBus: bus, linkService: links });
window.peerViewer = viewer;
links.setViewer(viewer);
const pdf = await lib.getDocument({ url: '/doc.pdf', cMapUrl: '/pdfjs/cmaps/', cMapPacked: true,
  standardFontDataUrl: '/pdfjs/standard_fonts/', wasmUrl: '/pdfjs/wasm/' }).promise;
viewer.setDocument(pdf);
links.setDocument(pdf, null);
</script>`;

const BOOK_PEER = `<!doctype html><meta charset="utf-8"><title>peer</title>
<style>html, body { margin: 0; height: 100%; } foliate-view { display: block; width: 100%; height: 100%; }</style>
<script type="module">
await import('/foliate/view.js');
const view = document.createElement('foliate-view');
document.body.append(view);
const blob = await (await fetch('/book.epub')).blob();
await view.open(new File([blob], 'book.epub'));
await view.init({ showTextStart: true });
</script>`;

// What a shown first page is, tested by the probe once a frame. The window
// turns to a document only once its first page is shown, so the page is
// looked for in the one document opened, active or not.
const SHOWN = {
  app: {
    pdf: 'window.TomelDocuments && TomelDocuments.list[0] && TomelDocuments.list[0].viewer'
      + ' && TomelDocuments.list[0].viewer.getPageView(0) && TomelDocuments.list[0].viewer.getPageView(0).renderingState === 3',
    epub: "document.querySelector('foliate-view') && document.querySelector('foliate-view').lastLocation",
  },
  peer: {
    pdf: 'window.peerViewer && peerViewer.getPageView(0) && peerViewer.getPageView(0).renderingState === 3',
    epub: "document.querySelector('foliate-view') && document.querySelector('foliate-view').lastLocation",
  },
};

function book() {
  const chapters = [];
  for (let i = 0; i < BOOK_CHAPTERS; i++) {
    const paragraphs = [];
    for (let w = 0; w < CHAPTER_WORDS; w += 100) paragraphs.push(prose(i * 1000 + w, 100));
    chapters.push({ id: 'ch' + (i + 1), title: 'Chapter ' + (i + 1), paragraphs });
  }
  return epub({ title: 'A long river', chapters });
}

// Starts one side and resolves the time from the start to its first page
// shown, with the CPU its main threads had used by then.
async function startOnce(program, args, env) {
  const run = start(program, args, env);
  try {
    return await run.paint;
  } finally {
    await run.stop();
  }
}

async function main() {
  if (!fs.existsSync(APP)) throw new Error('build the application first: ' + APP);
  if (BEFORE && !fs.existsSync(BEFORE)) throw new Error('no such binary: ' + BEFORE);
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'tomel-bench-'));
  const probe = path.join(dir, 'libpaint_probe.so');
  const peerProgram = path.join(dir, 'plain_window');
  const webkit = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim().split(/\s+/);
  execFileSync('cc', ['-O2', '-shared', '-fPIC', path.join(__dirname, 'paint_probe.c'), '-o', probe, ...webkit]);
  execFileSync('cc', ['-O2', path.join(__dirname, 'plain_window.c'), '-o', peerProgram, ...webkit]);
  const files = { pdf: path.join(dir, 'three.pdf'), epub: path.join(dir, 'long.epub') };
  fs.writeFileSync(files.pdf, makePdf({ pages: textPages(3) }));
  fs.writeFileSync(files.epub, book());
  const server = await peerServer({
    pages: { '/pdf.html': PDF_PEER, '/epub.html': BOOK_PEER },
    files: { '/doc.pdf': files.pdf, '/book.epub': files.epub },
    trees: { '/pdfjs/': path.join(ROOT, 'node_modules', 'pdfjs-dist'), '/foliate/': path.join(ROOT, 'node_modules', 'foliate-js') },
  });
  const port = server.address().port;

  // No GPU under Xvfb: every side draws without compositing, as the peer's own setting asks.
  const base = { ...process.env, GTK_MODULES: probe, WEBKIT_DISABLE_COMPOSITING_MODE: '1', GDK_BACKEND: 'x11' };
  delete base.WAYLAND_DISPLAY;
  const programs = [['window', APP]];
  if (BEFORE) programs.unshift(['before', BEFORE]);
  const results = [];
  try {
    for (const kind of KINDS) {
      const sides = programs.map(([name, program]) => ({
        name,
        args: () => [program, [files[kind]], { ...base, ...profile(path.join(dir, name + '-' + kind)), PAINT_PROBE_READY: SHOWN.app[kind] }],
      }));
      sides.push({
        name: 'peer',
        args: () => [peerProgram, [`http://127.0.0.1:${port}/${kind}.html`, '1280x900'],
          { ...base, ...profile(path.join(dir, 'peer-' + kind)), PAINT_PROBE_READY: SHOWN.peer[kind] }],
      });
      // The first start of each fills the page cache and its profile, as any earlier start would have.
      for (const side of sides) {
        Object.assign(side, { ms: [], web: [], ui: [] });
        await startOnce(...side.args());
      }
      const loads = [os.loadavg()[0].toFixed(1)];
      for (let i = 0; i < RUNS; i++) {
        // Interleaved, each side first in turn, so load that comes and goes falls on all alike.
        const order = sides.map((_, k) => sides[(k + i) % sides.length]);
        for (const side of order) {
          const { ms, cpu } = await startOnce(...side.args());
          side.ms.push(ms);
          side.web.push(cpu.WebKitWebProces || 0);
          side.ui.push(cpu.ui || 0);
        }
        loads.push(os.loadavg()[0].toFixed(1));
      }
      results.push({ kind, sides, loads, size: fs.statSync(files[kind]).size });
    }
  } finally {
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const ui = faceFor('system-ui');
  const generic = faceFor('sans-serif');
  console.log(ui === generic
    ? `system-ui: no face of its own here (fontconfig gives sans-serif's ${generic}); the window's figures hold the engine's failed lookups`
    : `system-ui: ${ui}`);
  const list = (xs) => `${median(xs).toFixed(0)} ms  [${[...xs].sort((a, b) => a - b).map((x) => x.toFixed(0)).join(', ')}]`;
  for (const { kind, sides, loads, size } of results) {
    const what = kind === 'pdf' ? '3-page PDF' : `${BOOK_CHAPTERS * CHAPTER_WORDS / 300}-page EPUB`;
    const peerName = kind === 'pdf' ? 'bare pdf.js window' : 'bare foliate-js window';
    console.log(`process start to first page shown, ${what} (${(size / 1024).toFixed(0)} KB), median of ${RUNS} interleaved`
      + ` (load ${loads.join(' ')}):`);
    const peer = sides.find((s) => s.name === 'peer');
    for (const side of sides) {
      const label = side.name === 'peer' ? peerName : side.name === 'before' ? 'before (TOMEL_BEFORE)' : 'window';
      console.log(`  ${label.padEnd(24)} ${list(side.ms)}`);
    }
    // Where a start waits on its page, the web process's main thread is busy
    // for most of it: these tell how much each side's page asked of it.
    console.log('  main threads\' CPU by then (median ms, 10 ms ticks): '
      + sides.map((s) => `${s.name} web ${median(s.web)} ui ${median(s.ui)}`).join('; '));
    for (const side of sides) {
      if (side === peer) continue;
      console.log(`  ratio ${side.name === 'before' ? 'before' : 'window'} / peer: ${(median(side.ms) / median(peer.ms)).toFixed(2)}`);
    }
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
