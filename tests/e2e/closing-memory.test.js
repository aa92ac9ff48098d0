// Closing documents gives back what their pages used: the web process's
// allocator keeps freed page pixels as its own free memory until asked, so a
// window that showed many documents stayed hundreds of megabytes larger after
// they were all closed. Once the last one closes, the engine's heap and the PDF
// worker go as well. Judged from the web process's own memory map and threads.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, webProcessOf } = require('./harness');
const { makePdf, solidImage } = require('../../tools/make_test_pdfs');

const COUNT = 40;
let app;
let dir;

// One field of the web process's memory map, in MiB, added up over the
// allocator's heap or over every other mapping.
function smapsMiB(pid, field, heap) {
  let inHeap = false;
  let kb = 0;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) { inHeap = head[1] === '[heap]'; continue; }
    const value = new RegExp('^' + field + ':\\s+(\\d+)').exec(line);
    if (value && inHeap === heap) kb += Number(value[1]);
  }
  return kb / 1024;
}

// The resident size of the web process's main allocator heap.
const heapMiB = (pid) => smapsMiB(pid, 'Rss', true);
// The anonymous memory outside that heap: the script engine's heap and its allocator live there.
const engineMiB = (pid) => smapsMiB(pid, 'Anonymous', false);

// The web process's threads that run a page's workers (pdf.js runs one).
function workerThreads(pid) {
  let n = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      if (fs.readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim() === 'WebCore: Worker') n += 1;
    } catch (_) { /* the thread ended meanwhile */ }
  }
  return n;
}

// Asks `probe` again until it returns true; any other value marks progress,
// and `step` ms without a change fails with the last value.
async function until(probe, what, step = 30000) {
  let mark;
  let since = Date.now();
  for (;;) {
    const got = probe();
    if (got === true) return;
    if (JSON.stringify(got) !== JSON.stringify(mark)) { mark = got; since = Date.now(); }
    if (Date.now() - since > step) throw new Error(`no progress for ${step / 1000} s: ${what} (stopped at ${JSON.stringify(mark)})`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// Opened together and all but the last closed together: what the last one
// holds sits above what the others freed, so the allocator cannot hand that
// back by itself.
before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-closing-'));
  const files = [];
  for (let n = 1; n <= COUNT; n++) {
    // Pages of text: their text layers, glyphs and render tree live in the heap.
    const pages = [];
    for (let p = 1; p <= 12; p++) {
      const text = [];
      for (let l = 0; l < 40; l++) text.push({ x: 72, y: 740 - l * 16, size: 11, str: `Document ${n}, page ${p}, line ${l + 1}: the quick brown fox jumps over the lazy dog.` });
      pages.push({ text, images: [{ x: 300, y: 72, w: 240, h: 160, image: solidImage(64, 64, [(n * 37) % 255, (p * 53) % 255, 120]) }] });
    }
    files.push(path.join(dir, `document ${n}.pdf`));
    fs.writeFileSync(files[files.length - 1], makePdf({ pages }));
  }
  // Page pixels are large blocks, which the allocator maps on their own or
  // puts in its heap depending on what it freed before; in the heap, every
  // run, they are what the test means.
  app = await launch({ args: files, env: { GLIBC_TUNABLES: 'glibc.malloc.mmap_threshold=33554432' } });
  await app.web.manage().window().setRect({ x: 0, y: 0, width: 1368, height: 900 });
  await app.until(`return TomelDocuments.list.filter((d) => !!d.pdf).length === ${COUNT} || TomelDocuments.list.length;`,
    { what: 'every document opens', step: 60000 });
});

after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('closing documents gives the memory their pages used back to the system, the one left open keeping its own', async () => {
  const pid = webProcessOf(app.pid);
  await new Promise((r) => setTimeout(r, 3000));
  await app.run(`
    window.__givenBack = 0;
    const give = zirnShell.giveBackMemory;
    window.__givenBackWith = [];
    zirnShell.giveBackMemory = (everything) => { give(everything); window.__givenBack += 1; window.__givenBackWith.push(everything); };
    for (const d of TomelDocuments.list.slice(0, -1)) await TomelDocuments.close(d);`);
  const closed = heapMiB(pid);
  await app.until('return window.__givenBack > 0 || false;', { what: 'the memory is given back after closing' });
  const after = heapMiB(pid);
  assert.ok(closed - after >= 5, `the heap went from ${closed.toFixed(0)} to ${after.toFixed(0)} MiB`);
});

test("closing the last document empties the engine's heap and ends the PDF worker; the next document starts a new one and shows its page", async () => {
  const pid = webProcessOf(app.pid);
  assert.equal(await app.value('return TomelDocuments.list.length;'), 1);
  assert.ok(workerThreads(pid) >= 1, 'an open PDF has its worker');
  const given = await app.value('return window.__givenBackWith;');
  assert.ok(given.length > 0 && given.every((everything) => everything === false), `with a document still open the engine keeps its memory: ${given}`);
  await app.value('await TomelDocuments.close(TomelDocuments.list[0]); return true;');
  const closed = engineMiB(pid);
  await app.until('return window.__givenBackWith.includes(true) || window.__givenBackWith;',
    { what: 'the memory is given back, the engine\'s too, once nothing is open' });
  // What the closed documents' scripts and pages held: tens of megabytes here.
  await until(() => closed - engineMiB(pid) >= 30 || Math.round(engineMiB(pid)),
    `the engine's memory falls from ${closed.toFixed(0)} MiB`);
  await until(() => workerThreads(pid) === 0 || workerThreads(pid), 'the PDF worker ends');

  const drawn = await app.value(`
    const [row] = await zirnShell.invoke('recent_pdfs', {});
    const choice = await zirnShell.invoke('open_recent_pdf', { key: row.key });
    const lines = await TomelDocuments.openChosen(choice.opened);
    if (lines.length) throw new Error(lines.join('; '));
    return TomelDocuments.list.length;`);
  assert.equal(drawn, 1);
  await app.until(`const d = TomelDocuments.active;
    return !!d.viewer && d.viewer.getPageView(0).renderingState === 3 && !!d.scroller.querySelector('.page canvas') || String(d.viewer && d.viewer.getPageView(0).renderingState);`,
    { what: 'the document opened after closing all shows its first page' });
  assert.ok(workerThreads(pid) >= 1, 'the new document has a worker of its own');
});
