// Printing end to end: the Print page prepares the chosen pages and the shell
// prints them, here to a PDF file the test names (automation never opens the
// print dialog). The printed file is judged by poppler: its page count and
// paper, and in its pixels which pages came out and whether the file's own
// markup and the unsaved annotation printed.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { makePdf, solidImage } = require('../../tools/make_test_pdfs');
const { xps } = require('./xps-fixtures');

let app;
let dir;

// Page sizes in points: under an inch, a strip longer than two metres, and one too thin for any paper's shape.
const ODD_SIZES = [[36, 50], [14400, 200], [10, 7000]];
const BAR = 60;        // each page's dark bar is BAR × its page number points wide
const DPI = 30;

// Five Letter pages. Page 2 has the file's own blue square (markup), a green
// text field (a form field, which always prints) and a link; page 3 gets an
// unsaved red rectangle in the test.
function fivePages() {
  const pages = [];
  for (let n = 1; n <= 5; n++) {
    pages.push({
      text: [{ x: 72, y: 720, size: 24, str: 'Page ' + n }],
      images: [{ x: 72, y: 72, w: BAR * n, h: 60, image: solidImage(1, 1, [30, 30, 30]) }],
    });
  }
  pages[1].links = [{ rect: [72, 600, 300, 640], url: 'https://example.org/' }];
  pages[1].annots = [
    '<< /Type /Annot /Subtype /Square /Rect [100 300 300 500] /C [0 0 1] /IC [0 0 1] /BS << /W 4 >> /F 4 /NM (blue) >>',
    ({ page, add }) => {
      const ap = add({ dict: '/Type /XObject /Subtype /Form /BBox [0 0 150 100]', data: Buffer.from('0 0.7 0 rg 0 0 150 100 re f', 'latin1') });
      return `<< /Type /Annot /Subtype /Widget /FT /Tx /T (field) /V (Filled) /Rect [350 300 500 400] /F 4 /P ${page} 0 R /AP << /N ${ap} 0 R >> >>`;
    },
  ];
  return makePdf({
    pages,
    catalog: ({ annots }) => `/AcroForm << /Fields [${annots[1][annots[1].length - 1]} 0 R] >>`,
  });
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-print-'));
  const file = path.join(dir, 'five.pdf');
  fs.writeFileSync(file, fivePages());
  // The same pages, encrypted with printing refused (an empty password opens it).
  const refused = path.join(dir, 'no-print.pdf');
  execFileSync('qpdf', ['--encrypt', '', 'owner', '256', '--print=none', '--', file, refused]);
  // Two XPS pages of 8.5 × 11 in (96 units an inch); the first holds a red square.
  const paper = path.join(dir, 'drawn.xps');
  fs.writeFileSync(paper, xps({ pages: [{ body: '<Path Data="M 96,96 L 480,96 480,480 96,480 Z" Fill="#FFFF0000"/>' }, {}] }));
  // Pages smaller and larger than any paper the print window takes, each dark all over.
  const odd = path.join(dir, 'odd-sizes.pdf');
  fs.writeFileSync(odd, makePdf({ pages: ODD_SIZES.map(([width, height]) => ({
    width, height, images: [{ x: 0, y: 0, w: width, h: height, image: solidImage(1, 1, [30, 30, 30]) }] })) }));
  app = await launch({ args: [refused, paper, odd, file] });
  await app.until(`return TomelDocuments.list.filter((d) => !!d.pdf).length === 3 && TomelDocuments.list.length === 4
    && TomelDocuments.active.name === 'five.pdf' && TomelDocuments.active.pageCount === 5 && !!TomelDocuments.active.annotations;`,
  { what: 'the PDFs open, five.pdf with its annotation layer' });
  await app.value(`const doc = TomelDocuments.active;
    const r = TomelAnnotations.create('rectangle', 3, { rect: [100, 300, 300, 500], thickness: 12 }, 'Tester');
    doc.annotations.add(r);
    window.__printed = [];
    window.__previews = [];
    new MutationObserver(() => {
      __previews.push([...document.querySelectorAll('#print-preview .print-thumb')].map((f) => f.dataset.page).join(','));
    }).observe(document.getElementById('print-preview'), { childList: true });
    TomelWindow.showBackstage(true, 'print');
    return true;`);
  await app.until(`if (document.getElementById('print-summary').textContent === '5 pages \u00b7 Page size'
    && document.querySelectorAll('#print-preview .print-thumb').length === 5) return true;
    return [document.getElementById('print-summary').textContent, document.getElementById('print-status').textContent,
      document.querySelectorAll('#print-preview .print-thumb').length];`, { what: 'the first preview' });
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Sets the page's controls as a person would, one change event each.
function choose(settings) {
  return app.value(`const s = arguments[0];
    const form = document.getElementById('print-options');
    if (s.pages) document.querySelector('input[name="print-pages"][value="' + s.pages + '"]').checked = true;
    if (s.range !== undefined) document.getElementById('print-range').value = s.range;
    if (s.paper) document.getElementById('print-paper').value = s.paper;
    if (s.markup !== undefined) document.getElementById('print-markup').checked = s.markup;
    form.dispatchEvent(new Event('change', { bubbles: true }));
    return true;`, settings);
}

async function printTo(file) {
  const before = await app.value('return TomelPrint.state.printed;');
  await app.value(`await zirnShell.probe('print-to', { path: arguments[0] });
    document.getElementById('print-go').click();
    return true;`, file);
  await app.until(`const s = TomelPrint.state;
    if (s.printed === arguments[0] + 1 && !s.busy) return document.getElementById('print-root').children.length === 0;
    return document.getElementById('print-status').textContent;`, { what: 'the print of ' + path.basename(file) }, before);
  return app.value("return document.getElementById('print-status').textContent;");
}

// One PPM picture per printed page, read into [{width, height, at(x, y) -> [r, g, b]}].
function pictures(pdf) {
  const stem = path.join(dir, path.basename(pdf, '.pdf'));
  execFileSync('pdftoppm', ['-r', String(DPI), pdf, stem]);
  return fs.readdirSync(dir).filter((f) => f.startsWith(path.basename(stem) + '-') && f.endsWith('.ppm')).sort().map((f) => {
    const bytes = fs.readFileSync(path.join(dir, f));
    const head = bytes.toString('latin1', 0, 40).split(/\s+/);
    const [width, height] = [Number(head[1]), Number(head[2])];
    const start = bytes.length - width * height * 3;
    return { width, height, at: (x, y) => [...bytes.subarray(start + (y * width + x) * 3, start + (y * width + x) * 3 + 3)] };
  });
}

function count(picture, test) {
  let n = 0;
  for (let y = 0; y < picture.height; y++) for (let x = 0; x < picture.width; x++) if (test(picture.at(x, y))) n++;
  return n;
}

const BLUE = ([r, g, b]) => b > 150 && r < 90 && g < 90;
const RED = ([r, g, b]) => r > 150 && g < 100 && b < 110;
const GREEN = ([r, g, b]) => g > 120 && r < 90 && b < 90;
const DARK = ([r, g, b]) => r < 90 && g < 90 && b < 90;

// The page number a printed page shows: the longest dark run of a row is its bar.
function barPage(picture, scale) {
  let widest = 0;
  for (let y = Math.floor(picture.height / 2); y < picture.height; y++) {
    let run = 0;
    for (let x = 0; x < picture.width; x++) {
      run = DARK(picture.at(x, y)) ? run + 1 : 0;
      widest = Math.max(widest, run);
    }
  }
  return Math.round(widest / ((BAR * scale * DPI) / 72));
}

function pdfinfo(pdf) {
  const out = execFileSync('pdfinfo', [pdf], { encoding: 'utf8' });
  const size = /Page size:\s+([\d.]+) x ([\d.]+) pts/.exec(out);
  return { pages: Number(/Pages:\s+(\d+)/.exec(out)[1]), width: Number(size[1]), height: Number(size[2]) };
}

test('pages 2-3 print on A4 with the markup and the unsaved annotation, and without them only the form field stays', async () => {
  await choose({ pages: 'range', range: '2-3', paper: 'a4', markup: true });
  await app.until(`return [...document.querySelectorAll('#print-preview .print-thumb')].map((f) => f.dataset.page).join(',') === '2,3'
    && document.getElementById('print-summary').textContent === '2 pages \u00b7 A4';`, { what: 'the preview of 2-3 on A4' });

  const withMarkup = path.join(dir, 'with.pdf');
  assert.equal(await printTo(withMarkup), 'Sent to the print window. Choose the printer, copies and two-sided printing there.');
  await choose({ markup: false });
  const without = path.join(dir, 'without.pdf');
  await printTo(without);

  // A Letter page fitted on A4 inside 18-point margins.
  const fit = Math.min((595.28 - 36) / 612, (841.89 - 36) / 792);
  for (const file of [withMarkup, without]) {
    const info = pdfinfo(file);
    assert.equal(info.pages, 2, file);
    assert.ok(Math.abs(info.width - 595.28) < 1 && Math.abs(info.height - 841.89) < 1, `${file}: ${info.width} × ${info.height}`);
  }
  const [w2, w3] = pictures(withMarkup);
  const [o2, o3] = pictures(without);
  assert.deepEqual([w2, w3, o2, o3].map((p) => barPage(p, fit)), [2, 3, 2, 3], 'the printed pages are pages 2 and 3');
  assert.ok(count(w2, BLUE) > 100, 'the file\'s square prints with markup');
  assert.ok(count(w3, RED) > 100, 'the unsaved rectangle prints with markup');
  assert.equal(count(o2, BLUE), 0, 'the file\'s square is left out without markup');
  assert.equal(count(o3, RED), 0, 'the unsaved rectangle is left out without markup');
  assert.ok(count(w2, GREEN) > 100 && count(o2, GREEN) > 100, 'the form field prints either way');
});

test('a range error stays on the page, blocks Print and sends nothing', async () => {
  const cases = [
    ['', 'Type the pages to print, for example 1-3, 5.'],
    ['2, x', '\u201cx\u201d is not a page or a range. Use numbers like 1-3, 5.'],
    ['4-9', 'There is no page 9 in \u201c4-9\u201d. Pages run from 1 to 5.'],
    ['0', 'There is no page 0 in \u201c0\u201d. Pages run from 1 to 5.'],
  ];
  for (const [typed, sentence] of cases) {
    // Typed, so the range radio is chosen and the preview follows the keystrokes.
    await app.value(`const input = document.getElementById('print-range');
      document.querySelector('input[name="print-pages"][value="all"]').checked = true;
      input.value = arguments[0];
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return true;`, typed);
    await app.until(`const line = document.getElementById('print-range-error');
      return !line.hidden && line.textContent === arguments[0]
        && document.querySelector('input[name="print-pages"]:checked').value === 'range'
        && document.getElementById('print-range').getAttribute('aria-invalid') === 'true'
        && document.getElementById('print-go').disabled;`, { what: 'the error for ' + JSON.stringify(typed) }, sentence);
    const sent = await app.value('const before = TomelPrint.state.printed; await TomelPrint.print(); return TomelPrint.state.printed - before;');
    assert.equal(sent, 0, typed);
  }
  await app.value(`const input = document.getElementById('print-range');
    input.value = '5-, 2;2-3';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    return true;`);
  await app.until(`return document.getElementById('print-range-error').hidden && !document.getElementById('print-go').disabled
    && [...document.querySelectorAll('#print-preview .print-thumb')].map((f) => f.dataset.page).join(',') === '5,2,3';`,
  { what: 'a good range clears the error' });
});

test('a preview overtaken by a newer one never fills the preview', async () => {
  await app.value(`__previews.length = 0;
    document.getElementById('print-paper').value = 'page';
    document.getElementById('print-range').value = '1-5';
    document.querySelector('input[name="print-pages"][value="range"]').checked = true;
    TomelPrint.preview();
    document.getElementById('print-range').value = '4';
    TomelPrint.preview();
    return true;`);
  await app.until("return document.getElementById('print-summary').textContent === '1 page \u00b7 Page size' && __previews.includes('4');",
    { what: 'the newer preview' });
  // Let the older one run to its end, had it gone on.
  await app.frames(10);
  assert.deepEqual(await app.value('return __previews.slice();'), ['4']);
});

test('a print the shell cannot make is refused with a sentence, and the page says so and keeps nothing', async () => {
  const answers = await app.value(`const op = (a) => zirnShell.operation('webview', 'print', a).then(() => 'printed', (e) => String(e));
    const out = [await op({ width: 612 }), await op({ width: 10, height: 792 }), await op({ width: 612, height: 792 })];
    await zirnShell.probe('print-to', { path: 'relative.pdf' });
    out.push(await op({ width: 612, height: 792 }));
    return out;`);
  assert.deepEqual(answers, [
    'invalid args `height` for command `webview.print`: command webview.print missing required key height',
    'invalid args `width` for command `webview.print`: expected points from 72 to 5670',
    'no file was named for this print under automation',
    'the file named for this print is not an absolute path',
  ]);
  await choose({ pages: 'current' });
  const said = await app.value(`document.getElementById('print-go').click();
    while (TomelPrint.state.busy) await new Promise((r) => setTimeout(r, 50));
    return { status: document.getElementById('print-status').textContent, left: document.getElementById('print-root').children.length,
      printing: document.body.classList.contains('printing'), go: document.getElementById('print-go').disabled };`);
  assert.deepEqual(said, { status: 'The pages could not be prepared for printing: no file was named for this print under automation',
    left: 0, printing: false, go: false });
});

test('a PDF that refuses printing shows the note, keeps Print disabled and prints nothing', async () => {
  const said = await app.value(`const five = TomelDocuments.active;
    TomelDocuments.activate(TomelDocuments.list.find((d) => d.name === 'no-print.pdf'));
    TomelWindow.showBackstage(true, 'print');
    while (document.getElementById('print-blocked').hidden) await new Promise((r) => setTimeout(r, 50));
    const before = TomelPrint.state.printed;
    await TomelPrint.print();
    const out = { note: document.getElementById('print-blocked').textContent, go: document.getElementById('print-go').disabled,
      sent: TomelPrint.state.printed - before, allowed: TomelPrint.state.allowed };
    TomelDocuments.activate(five);
    TomelWindow.showBackstage(true, 'print');
    while (!document.getElementById('print-blocked').hidden) await new Promise((r) => setTimeout(r, 50));
    return out;`);
  assert.deepEqual(said, { note: 'This PDF does not allow printing.', go: true, sent: 0, allowed: false });
});

test('an XPS document prints its pages as it draws them, without the markup choice', async () => {
  const file = path.join(dir, 'xps-print.pdf');
  const hidden = await app.value(`window.__five = TomelDocuments.active;
    TomelDocuments.activate(TomelDocuments.list.find((d) => d.name === 'drawn.xps'));
    TomelWindow.showBackstage(true, 'print');
    return [document.getElementById('print-markup-row').hidden, document.getElementById('print-markup-note').hidden];`);
  assert.deepEqual(hidden, [true, true]);
  await choose({ pages: 'all', paper: 'page' });
  await app.until("return document.getElementById('print-summary').textContent === '2 pages \u00b7 Page size';", { what: 'the XPS preview' });
  await printTo(file);
  const info = pdfinfo(file);
  assert.deepEqual(info, { pages: 2, width: 612, height: 792 });
  const [first, second] = pictures(file);
  assert.ok(count(first, RED) > 100, 'the red square prints');
  assert.equal(count(second, RED), 0);
  await app.value('TomelDocuments.activate(__five); TomelWindow.showBackstage(true, "print"); return true;');
});

test('a page smaller or larger than any paper prints whole on the nearest paper, and the page says how it scaled it', async () => {
  await app.value(`window.__five = TomelDocuments.active;
    TomelDocuments.activate(TomelDocuments.list.find((d) => d.name === 'odd-sizes.pdf'));
    TomelWindow.showBackstage(true, 'print');
    document.getElementById('print-fit').value = 'actual';
    return true;`);
  // [paper width, height, the page's shape kept, the sentence's scale]
  const want = [[72, 100, true, '200%'], [5670, 78.75, true, '39%'], [72, 5670, false, '81%']];
  for (let n = 1; n <= ODD_SIZES.length; n++) {
    const [width, height, kept, scale] = want[n - 1];
    await choose({ pages: 'range', range: String(n), paper: 'page' });
    await app.until(`return [...document.querySelectorAll('#print-preview .print-thumb')].map((f) => f.dataset.page).join(',') === arguments[0];`,
      { what: 'the preview of page ' + n }, String(n));
    const file = path.join(dir, `odd-${n}.pdf`);
    assert.equal(await printTo(file), `Sent to the print window at ${scale} of the page size. Choose the printer, copies and two-sided printing there.`);
    assert.equal(await app.value("return document.getElementById('print-summary').textContent;"), `1 page \u00b7 Page size at ${scale} of the page size`);
    const info = pdfinfo(file);
    assert.equal(info.pages, 1);
    assert.ok(Math.abs(info.width - width) < 1 && Math.abs(info.height - height) < 1, `page ${n}: ${info.width} × ${info.height}`);
    const [picture] = pictures(file);
    const dark = count(picture, DARK) / (picture.width * picture.height);
    // Kept, the page covers its paper; fitted, it shows whole on it.
    assert.ok(kept ? dark > 0.9 : dark > 0.01 && dark < 0.5, `page ${n}: ${dark}`);
  }
  await app.value(`document.getElementById('print-fit').value = 'fit';
    TomelDocuments.activate(__five); TomelWindow.showBackstage(true, 'print'); return true;`);
});

test('Stop while the pages are prepared sends nothing to the print window', async () => {
  const file = path.join(dir, 'stopped.pdf');
  await choose({ pages: 'all' });
  const said = await app.value(`await zirnShell.probe('print-to', { path: arguments[0] });
    const before = TomelPrint.state.printed;
    document.getElementById('print-go').click();
    document.getElementById('print-stop').click();
    while (TomelPrint.state.busy) await new Promise((r) => setTimeout(r, 50));
    return { sent: TomelPrint.state.printed - before, status: document.getElementById('print-status').textContent,
      left: document.getElementById('print-root').children.length, stopHidden: document.getElementById('print-stop').hidden };`, file);
  assert.deepEqual(said, { sent: 0, status: 'Printing cancelled. Nothing was sent.', left: 0, stopHidden: true });
  assert.equal(fs.existsSync(file), false);
});
