// Document properties in the real window, on PDFs made here: the page-size
// line with its paper names, XMP over the Info dictionary, dates, a certified
// document's permissions and sentence, and a title holding markup shown as
// the text it is on the Info page and in the dialog.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { xdo, pause } = require('./page-pointer');
const { makePdf } = require('../../tools/make_test_pdfs');

let app;
let dir;

const MARKUP_TITLE = '<img src=x onerror="window.__xss=1"><b>Bold</b> & plain';
const XMP = `<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/">
<dc:title><rdf:Alt><rdf:li xml:lang="x-default">XMP title</rdf:li></rdf:Alt></dc:title>
</rdf:Description></rdf:RDF></x:xmpmeta>
<?xpacket end="w"?>`;

function certified() {
  let sig;
  return makePdf({
    pages: [{ annots: [({ page, add }) => {
      sig = add('<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange [0 0 0 0] /Contents <00> '
        + '/Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type /TransformParams /P 1 /V /1.2 >> >>] >>');
      return `<< /Type /Annot /Subtype /Widget /FT /Sig /T (Author) /Rect [0 0 0 0] /F 132 /P ${page} 0 R /V ${sig} 0 R >>`;
    }] }],
    catalog: ({ annots }) => `/AcroForm << /Fields [${annots[0][0]} 0 R] /SigFlags 3 >> /Perms << /DocMDP ${sig} 0 R >>`,
  });
}

const FILES = {
  'letter.pdf': () => makePdf({
    info: `/Title (${MARKUP_TITLE}) /Author (  Ann Author  ) /Creator (Writer 1) /Producer (Maker 2) `
      + '/CreationDate (D:20240315120000Z) /ModDate (last Tuesday)',
  }),
  'xmp.pdf': () => makePdf({ pages: [{ width: 595.28, height: 841.89 }], info: '/Title (Info title) /Author (Info author)', xmp: XMP }),
  'landscape.pdf': () => makePdf({ pages: [{ width: 792, height: 612 }] }),
  'mixed.pdf': () => makePdf({ pages: [{}, { width: 595.28, height: 841.89 }, {}] }),
  'certified.pdf': certified,
  'words.pdf': () => makePdf({ pages: [{ text: [{ x: 72, y: 700, size: 24, str: 'Words to copy' }] }] }),
};

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-props-'));
  const files = Object.entries(FILES).map(([name, make]) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, make());
    return file;
  });
  const refused = path.join(dir, 'no-print.pdf');
  execFileSync('qpdf', ['--encrypt', '', 'owner', '256', '--print=none', '--', files[0], refused]);
  files.push(refused);
  // Copying refused, extraction for accessibility still allowed (pdfinfo: copy:no).
  const noCopy = path.join(dir, 'no-copy.pdf');
  execFileSync('qpdf', ['--encrypt', '', 'owner', '256', '--extract=n', '--accessibility=y', '--', path.join(dir, 'words.pdf'), noCopy]);
  files.push(noCopy);
  const notes = path.join(dir, 'notes.md');
  fs.writeFileSync(notes, '---\ntitle: Field notes\nauthor: Bea Writer\n---\n\n# Field notes\n\nA line.\n');
  app = await launch({ args: [...files, notes] });
  await app.until(`return TomelDocuments.list.filter((d) => !!d.pdf).length === ${files.length}
    && TomelDocuments.list.some((d) => d.kind === 'markdown' && d.pageCount > 0);`, { what: 'every document opens' });
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const gather = (name) => app.value(`const doc = TomelDocuments.list.find((d) => d.name === arguments[0]);
  const d = await TomelProperties.gather(doc);
  return { ...d, labels: d.fields.map(([k]) => k), fields: Object.fromEntries(d.fields), permissions: Object.fromEntries(d.permissions), allows: TomelProperties.allows(d) };`, name);

test('the page-size line names the paper, turns with the page and counts mixed sizes', async () => {
  const cases = [
    ['letter.pdf', '216 × 279 mm (8.5 × 11 in), Letter'],
    ['xmp.pdf', '210 × 297 mm (8.27 × 11.69 in), A4'],
    ['landscape.pdf', '279 × 216 mm (11 × 8.5 in), Letter'],
    ['mixed.pdf', '216 × 279 mm (8.5 × 11 in), Letter on page 1; 2 sizes in all'],
  ];
  for (const [name, want] of cases) assert.equal((await gather(name)).fields['Page size'], want, name);
});

test('fields come from XMP before the Info dictionary, trimmed, with readable dates only', async () => {
  const xmp = await gather('xmp.pdf');
  assert.equal(xmp.title, 'XMP title');
  assert.equal(xmp.author, 'Info author');
  const letter = await gather('letter.pdf');
  const size = fs.statSync(path.join(dir, 'letter.pdf')).size;
  assert.deepEqual(letter.labels, ['Filename', 'Location', 'File size', 'Page count', 'PDF version', 'Page size',
    'Title', 'Author', 'Created by', 'Produced by', 'Created']);
  assert.equal(letter.fields.Filename, 'letter.pdf');
  assert.equal(letter.fields.Location, dir);
  // The byte count is the file's own, in the page's digit grouping.
  const grouped = await app.value('return arguments[0].toLocaleString();', size);
  assert.ok(letter.fields['File size'].endsWith(' (' + grouped + ' bytes)'), letter.fields['File size']);
  assert.equal(letter.fields['PDF version'], 'PDF 1.7');
  assert.equal(letter.fields.Author, 'Ann Author');
  assert.equal(letter.fields['Created by'], 'Writer 1');
  assert.equal(letter.fields['Produced by'], 'Maker 2');
  // The shown date is the page's own local rendering of the same moment.
  const shown = await app.value("return new Date(Date.UTC(2024, 2, 15, 12)).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });");
  assert.equal(letter.fields.Created, shown);
  assert.equal(letter.signatures, 'None');
  assert.equal(letter.allows, 'Copying, printing, annotation and form filling allowed.');
});

test('a certified document refuses annotating, forms and changes, and its sentence says the author certified it', async () => {
  const d = await gather('certified.pdf');
  assert.equal(d.certified, true);
  assert.deepEqual(d.permissions, {
    'Copying text': true, Printing: true, Annotating: false, 'Filling forms': false, 'Changing pages and content': false,
  });
  assert.equal(d.allows, 'Copying and printing allowed; annotation and form filling not allowed: the author certified it with no changes allowed.');
  assert.notEqual(d.signatures, 'None');
  assert.match(await app.value(`const doc = TomelDocuments.list.find((d) => d.name === 'certified.pdf');
    return TomelProperties.text(await TomelProperties.gather(doc));`), /\n\nPermissions\nCopying text: allowed\nPrinting: allowed\nAnnotating: not allowed\n/);
});

test('a PDF that refuses printing says so in its permissions and its sentence', async () => {
  const d = await gather('no-print.pdf');
  assert.equal(d.restricted, true);
  assert.equal(d.permissions.Printing, false);
  assert.equal(d.permissions['Copying text'], true);
  assert.equal(d.allows, 'Copying, annotation and form filling allowed; printing not allowed.');
});

test('a PDF that refuses copying keeps its text off the clipboard, though it allows extraction for accessibility', async () => {
  const d = await gather('no-copy.pdf');
  assert.equal(d.permissions['Copying text'], false);
  assert.equal(d.allows, 'Printing, annotation and form filling allowed; copying not allowed.');
  // xclip stays behind to serve what it was given: no pipe of ours may stay open with it.
  const clip = (text) => execFileSync('xclip', ['-selection', 'clipboard', '-i'], { input: text, stdio: ['pipe', 'ignore', 'ignore'] });
  const clipped = () => execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8' });
  // The same words, open and refused: Ctrl+C from the real keyboard over a selection of the page's text.
  const tries = [['words.pdf', true], ['no-copy.pdf', false]];
  for (const [name, allowed] of tries) {
    await app.value(`const doc = TomelDocuments.list.find((d) => d.name === arguments[0]);
      TomelWindow.showBackstage(false);
      TomelDocuments.activate(doc); window.__copyDoc = doc; return true;`, name);
    await app.until(`const span = [...__copyDoc.scroller.querySelectorAll('.textLayer span')].find((s) => s.textContent.includes('Words'));
      if (!span || TomelDocuments.active !== __copyDoc) return false;
      const range = document.createRange(); range.selectNodeContents(span);
      const sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(range);
      return __copyDoc.selectedText().includes('Words') && TomelCommands.copyAllowed === arguments[0];`,
    { what: name + ' shows its words selected' }, allowed);
    await app.until(`return document.getElementById('cmd-copy').disabled === !arguments[0];`, { what: name + ': the Copy button' }, allowed);
    clip('before ' + name);
    xdo('key', 'ctrl+c');
    if (allowed) await app.until('return true;', { what: 'the copy lands' });
    // The refused copy must leave the clipboard as it was: give the key time to have done its harm.
    for (let i = 0; i < 10 && clipped() === 'before ' + name; i++) await pause(100);
    assert.equal(clipped().trim(), allowed ? 'Words to copy' : 'before ' + name, name);
  }
});

test('a book lists its own fields and kind, no permissions, and its Info card says Tomel never changes it', async () => {
  const d = await gather('notes.md');
  assert.equal(d.book, true);
  assert.equal(d.kindName, 'Markdown file');
  assert.deepEqual(d.permissions, {});
  assert.equal(d.signatures, 'None');
  assert.equal(d.fields.Kind, 'Markdown file');
  assert.equal(d.fields['Front matter'], 'title: Field notes\nauthor: Bea Writer\n');
  assert.ok(Number(d.fields.Locations) > 0 && !('Pages' in d.fields), JSON.stringify(d.fields));
  await app.value(`TomelDocuments.activate(TomelDocuments.list.find((d) => d.name === 'notes.md'));
    TomelWindow.showBackstage(true, 'info');
    return true;`);
  await app.until("return document.getElementById('info-name').textContent === 'notes.md';", { what: 'the book\'s Info page' });
  const lines = await app.value("return [...document.querySelectorAll('#info-card p')].map((p) => p.textContent);");
  assert.match(lines[0], /^Markdown file · \d+ locations? · \d+ bytes$/);
  assert.deepEqual(lines.slice(1), ['Location: ' + dir + '/notes.md', 'Tomel never changes a book; notes and highlights are kept beside it.']);
});

test('a title holding markup shows as its own text on the Info page and in the dialog', async () => {
  await app.value(`TomelDocuments.activate(TomelDocuments.list.find((d) => d.name === 'letter.pdf'));
    TomelWindow.showBackstage(true, 'info');
    return true;`);
  await app.until("return document.getElementById('info-name').textContent === 'letter.pdf' && document.getElementById('info-title').value !== '';",
    { what: 'the Info page fills' });
  const info = await app.value(`return { title: document.getElementById('info-title').value, author: document.getElementById('info-author').value,
    lines: [...document.querySelectorAll('#info-card p')].map((p) => p.textContent) };`);
  assert.equal(info.title, MARKUP_TITLE);
  assert.equal(info.author, 'Ann Author');
  assert.equal(info.lines[1], 'Location: ' + dir + '/letter.pdf');
  assert.equal(info.lines[2], 'Copying, printing, annotation and form filling allowed.');
  assert.equal(info.lines[3], 'Digital signatures: none');
  assert.match(info.lines[0], /^PDF document · 1 page · /);

  await app.value("document.getElementById('info-properties').click(); return true;");
  await app.until("return !!document.querySelector('dialog.properties-dialog[open] .properties-table');", { what: 'the dialog opens' });
  const dialog = await app.value(`const d = document.querySelector('dialog.properties-dialog');
    const row = [...d.querySelectorAll('.properties-table th')].find((th) => th.textContent === 'Title');
    const tables = [...d.querySelectorAll('.properties-table')].map((t) => (t.caption ? t.caption.textContent : ''));
    return { title: row.nextElementSibling.textContent, planted: d.querySelectorAll('.properties-body img, .properties-body b').length,
      tables, xss: window.__xss === 1, heading: d.querySelector('h2').textContent };`);
  assert.deepEqual(dialog, { title: MARKUP_TITLE, planted: 0, tables: ['', 'Permissions', 'Signatures'], xss: false, heading: 'Document properties' });
  await app.value("[...document.querySelectorAll('dialog.properties-dialog button')].find((b) => b.textContent === 'Close').click(); return true;");
  await app.until("return !document.querySelector('dialog.properties-dialog');", { what: 'the dialog closes' });
});
