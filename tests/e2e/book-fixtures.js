// Books made at test time: EPUB, FictionBook (plain and zipped), Mobipocket
// and comic-book files built byte by byte, plus the hostile variants the
// viewer must survive.
'use strict';

const { zip, png, xmlText } = require('./fixture-writers');

const WORDS = ('the river ran quietly past the mill while lanterns swayed over the water and the '
  + 'keeper counted barrels beside a door that nobody had opened for years').split(' ');

// Plain words, the same for the same seed, in sentences of five to twelve.
function prose(seed, count) {
  let state = (seed * 2654435761) >>> 0 || 1;
  const next = () => (state = (Math.imul(state, 1103515245) + 12345) >>> 0) >>> 8;
  const out = [];
  let left = 0;
  for (let i = 0; i < count; i++) {
    let word = WORDS[next() % WORDS.length];
    if (left === 0) { word = word[0].toUpperCase() + word.slice(1); left = 5 + (next() % 8); }
    if (--left === 0 || i === count - 1) word += '.';
    out.push(word);
  }
  return out.join(' ');
}

// chapters: [{id, title, paragraphs: [text], xhtml (whole page, optional), type (its declared media type)}]
// cover: an image-only first page that the landmarks skip
// items: more [{id, href, type, data, properties}] in the manifest; files: entries outside it;
// writer: what makes the archive of the entries
function epub({ title, author = 'Ada Example', language = 'en', publisher = 'Tomel Test Press', subjects = [],
  chapters, cover = false, items = [], files = [], css = 'p { margin: 0 0 .8em; }', cssType = 'text/css', writer = zip }) {
  const page = (heading, body) => '<?xml version="1.0" encoding="utf-8"?>\n'
    + '<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops">\n'
    + '<head><title>' + xmlText(heading) + '</title><link rel="stylesheet" href="../style.css"/></head>\n'
    + '<body>' + body + '</body></html>\n';
  const manifest = [];
  const spine = [];
  const entries = [
    { name: 'mimetype', data: 'application/epub+zip', store: true },
    { name: 'META-INF/container.xml', data: '<?xml version="1.0"?><container version="1.0" '
      + 'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" '
      + 'media-type="application/oebps-package+xml"/></rootfiles></container>' },
    { name: 'OEBPS/style.css', data: css },
  ];
  manifest.push('<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>',
    '<item id="css" href="style.css" media-type="' + xmlText(cssType) + '"/>');
  if (cover) {
    entries.push({ name: 'OEBPS/images/cover.png', data: png(60, 90, () => [40, 90, 160]) },
      { name: 'OEBPS/text/cover.xhtml', data: page('Cover', '<div id="cover-page"><img src="../images/cover.png" alt="Cover"/></div>') });
    manifest.push('<item id="cover-png" href="images/cover.png" media-type="image/png" properties="cover-image"/>',
      '<item id="cover" href="text/cover.xhtml" media-type="application/xhtml+xml"/>');
    spine.push('<itemref idref="cover" linear="yes"/>');
  }
  for (const ch of chapters) {
    const body = ch.xhtml || page(ch.title, '<h1 id="' + ch.id + '-title">' + xmlText(ch.title) + '</h1>'
      + ch.paragraphs.map((p) => '<p>' + xmlText(p) + '</p>').join(''));
    entries.push({ name: 'OEBPS/text/' + ch.id + '.xhtml', data: body });
    manifest.push('<item id="' + ch.id + '" href="text/' + ch.id + '.xhtml" media-type="' + xmlText(ch.type || 'application/xhtml+xml')
      + '"/>');
    spine.push('<itemref idref="' + ch.id + '"/>');
  }
  for (const item of items) {
    if (item.data !== undefined) entries.push({ name: 'OEBPS/' + item.href, data: item.data });
    manifest.push('<item id="' + item.id + '" href="' + item.href + '" media-type="' + item.type + '"'
      + (item.properties ? ' properties="' + item.properties + '"' : '') + '/>');
  }
  entries.push(...files);
  const toc = chapters.map((ch) => '<li><a href="text/' + ch.id + '.xhtml">' + xmlText(ch.title) + '</a></li>').join('');
  entries.push({ name: 'OEBPS/nav.xhtml', data: '<?xml version="1.0" encoding="utf-8"?>\n'
    + '<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Contents</title></head><body>'
    + '<nav epub:type="toc" id="toc"><ol>' + toc + '</ol></nav>'
    + '<nav epub:type="landmarks"><ol><li><a epub:type="bodymatter" href="text/' + chapters[0].id + '.xhtml">Start</a></li></ol></nav>'
    + '</body></html>' });
  entries.push({ name: 'OEBPS/content.opf', data: '<?xml version="1.0" encoding="utf-8"?>\n'
    + '<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">'
    + '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">'
    + '<dc:identifier id="uid">urn:uuid:7d1c1a52-0f4e-4c55-9d0c-3f3f9a3b0001</dc:identifier>'
    + '<dc:title>' + xmlText(title) + '</dc:title><dc:creator>' + xmlText(author) + '</dc:creator>'
    + '<dc:language>' + language + '</dc:language><dc:publisher>' + xmlText(publisher) + '</dc:publisher>'
    + subjects.map((s) => '<dc:subject>' + xmlText(s) + '</dc:subject>').join('')
    + '<dc:date>2021-04-05</dc:date><meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata>'
    + '<manifest>' + manifest.join('') + '</manifest><spine>' + spine.join('') + '</spine></package>' });
  // The container entries go first, as readers expect.
  const first = entries.splice(0, 2);
  return writer([...first, ...entries]);
}

// sections: [{title, paragraphs, links: [{href, text}]}]
function fb2({ title, first = 'Boris', last = 'Sample', sections }) {
  const body = sections.map((s) => '<section><title><p>' + xmlText(s.title) + '</p></title>'
    + s.paragraphs.map((p) => '<p>' + xmlText(p) + '</p>').join('')
    + (s.links || []).map((l) => '<p><a l:href="' + xmlText(l.href) + '">' + xmlText(l.text) + '</a></p>').join('')
    + '</section>').join('');
  return Buffer.from('<?xml version="1.0" encoding="utf-8"?>\n'
    + '<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0" xmlns:l="http://www.w3.org/1999/xlink">'
    + '<description><title-info><genre>prose</genre><author><first-name>' + first + '</first-name><last-name>' + last
    + '</last-name></author><book-title>' + xmlText(title) + '</book-title><lang>en</lang></title-info>'
    + '<document-info><id>fb2-test-1</id></document-info></description>'
    + '<body>' + body + '</body></FictionBook>\n', 'utf8');
}

// ---- Mobipocket ------------------------------------------------------------------

const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n >>> 0); return b; };
const u16 = (n) => { const b = Buffer.alloc(2); b.writeUInt16BE(n & 0xffff); return b; };
const pad4 = (b) => Buffer.concat([b, Buffer.alloc((4 - (b.length % 4)) % 4)]);

// [type, data, length]: a length given is written as it is, whatever the data.
function exthRecords(list) {
  return Buffer.concat(list.map(([type, data, length]) => {
    const body = Buffer.isBuffer(data) ? data : Buffer.from(String(data), 'utf8');
    return Buffer.concat([u32(type), u32(length === undefined ? body.length + 8 : length), body]);
  }));
}

// The PDB container around records; offsets may be given to make a broken table.
function pdb(records, { name = 'Tomel_Test', offsets } = {}) {
  const header = Buffer.alloc(78);
  header.write(name, 0, 'latin1');
  header.write('BOOKMOBI', 60, 'latin1');
  header.writeUInt16BE(records.length, 76);
  const table = Buffer.alloc(records.length * 8);
  let at = 78 + table.length + 2;
  records.forEach((r, i) => {
    table.writeUInt32BE(offsets ? offsets[i] : at, i * 8);
    table.writeUInt32BE(i * 2, i * 8 + 4);
    at += r.length;
  });
  return Buffer.concat([header, table, Buffer.alloc(2), ...records]);
}

// Record 0: the PalmDOC header, the MOBI header and its EXTH block.
function mobiHeader({ title, compression = 1, textLength, textRecords, version = 6, resourceStart, exth,
  exthCount, huffcdic = 0, numHuffcdic = 0, kf8 = {} }) {
  const HEADER = 264;
  const r0 = Buffer.alloc(16 + HEADER);
  r0.writeUInt16BE(compression, 0);
  r0.writeUInt32BE(textLength, 4);
  r0.writeUInt16BE(textRecords, 8);
  r0.writeUInt16BE(4096, 10);
  r0.write('MOBI', 16, 'latin1');
  r0.writeUInt32BE(HEADER, 20);
  r0.writeUInt32BE(2, 24);
  r0.writeUInt32BE(65001, 28);
  r0.writeUInt32BE(0x1234, 32);
  r0.writeUInt32BE(version, 36);
  r0[95] = 9; // English
  r0.writeUInt32BE(resourceStart, 108);
  r0.writeUInt32BE(huffcdic, 112);
  r0.writeUInt32BE(numHuffcdic, 116);
  r0.writeUInt32BE(0x40, 128);
  for (const [at, value] of [[192, kf8.fdst], [196, kf8.numFdst], [248, kf8.frag], [252, kf8.skel], [260, kf8.guide]]) {
    r0.writeUInt32BE(value === undefined ? 0xffffffff : value, at);
  }
  r0.writeUInt32BE(0, 240);
  r0.writeUInt32BE(0xffffffff, 244);
  const records = exthRecords(exth);
  const block = pad4(Buffer.concat([Buffer.from('EXTH', 'latin1'), u32(12 + records.length),
    u32(exthCount === undefined ? exth.length : exthCount), records]));
  const titleBytes = Buffer.from(title, 'utf8');
  const full = Buffer.concat([r0, block, titleBytes, Buffer.alloc(4)]);
  full.writeUInt32BE(r0.length + block.length, 84);
  full.writeUInt32BE(titleBytes.length, 88);
  return full;
}

// A Mobipocket (version 6) book: pages of paragraphs split at page breaks,
// text in uncompressed 4096-byte records, one picture.
function mobi({ title, author = 'Cora Writer', pages, picture = true, exth, exthCount, offsets }) {
  const html = '<html><head><guide></guide></head><body>'
    + pages.map((paragraphs, i) => (i ? '<mbp:pagebreak/>' : '') + paragraphs.map((p) => '<p>' + xmlText(p) + '</p>').join(''))
      .join('')
    + (picture ? '<p><img recindex="00001"/></p>' : '') + '</body></html>';
  const text = Buffer.from(html, 'utf8');
  const textRecords = [];
  for (let at = 0; at < text.length; at += 4096) textRecords.push(text.subarray(at, at + 4096));
  const pictures = picture ? [png(40, 40, (x, y) => ((x + y) % 20 < 10 ? [200, 60, 40] : [250, 240, 220]))] : [];
  const header = mobiHeader({
    title, textLength: text.length, textRecords: textRecords.length, resourceStart: 1 + textRecords.length,
    exth: exth || [[100, author], [101, 'Tomel Test Press'], [503, title], [524, 'en'], [106, '2020-02-03']], exthCount,
  });
  return pdb([header, ...textRecords, ...pictures], { offsets });
}

// An INDX header record with its TAGX table ([tag, values, mask, end]).
function indxHeader({ entryRecords = 1, tags = [[1, 1, 0x01, 0], [0, 0, 0, 1]], tagxLength }) {
  const tagx = Buffer.concat([Buffer.from('TAGX', 'latin1'), u32(tagxLength === undefined ? 12 + tags.length * 4 : tagxLength),
    u32(1), ...tags.map((t) => Buffer.from(t))]);
  const head = Buffer.alloc(192);
  head.write('INDX', 0, 'latin1');
  head.writeUInt32BE(192, 4);
  head.writeUInt32BE(entryRecords, 24);
  head.writeUInt32BE(65001, 28);
  return Buffer.concat([head, tagx]);
}

// An INDX entry record: entries [bytes] after the header, then the IDXT table.
function indxEntries(entries, { count, idxtFirst = false } = {}) {
  const head = Buffer.alloc(192);
  head.write('INDX', 0, 'latin1');
  head.writeUInt32BE(192, 4);
  const offsets = [];
  const idxtSize = 4 + entries.length * 2;
  let at = 192 + (idxtFirst ? idxtSize : 0);
  for (const e of entries) { offsets.push(at); at += e.length; }
  const idxt = Buffer.concat([Buffer.from('IDXT', 'latin1'), ...offsets.map(u16)]);
  head.writeUInt32BE(idxtFirst ? 192 : at, 20);
  head.writeUInt32BE(count === undefined ? entries.length : count, 24);
  return idxtFirst ? Buffer.concat([head, idxt, ...entries]) : Buffer.concat([head, ...entries, idxt]);
}

// A Kindle (KF8) header whose skeleton index is the record given.
function kf8(indexRecords) {
  const text = Buffer.from('<html><body><p>x</p></body></html>');
  const header = mobiHeader({ title: 'Hostile KF8', version: 8, textLength: text.length, textRecords: 1,
    resourceStart: 2 + indexRecords.length, exth: [[503, 'Hostile KF8']], kf8: { skel: 2, frag: 2 } });
  return pdb([header, text, ...indexRecords]);
}

// A Huffman-compressed Mobipocket whose code table is the given one.
function huff({ codeLength, found = true, value = 0, literal = true }) {
  const table1 = Buffer.alloc(256 * 4);
  for (let i = 0; i < 256; i++) table1.writeUInt32BE(((value << 8) | (found ? 0x80 : 0) | codeLength) >>> 0, i * 4);
  const huffRecord = Buffer.concat([Buffer.from('HUFF', 'latin1'), u32(24), u32(24), u32(24 + table1.length),
    Buffer.alloc(8), table1, Buffer.alloc(33 * 8)]);
  const word = Buffer.alloc(4);
  const cdic = Buffer.concat([Buffer.from('CDIC', 'latin1'), u32(16), u32(1), u32(1),
    u16(2), u16((literal ? 0x8000 : 0) | word.length), word]);
  const textRecord = Buffer.alloc(64);
  const header = mobiHeader({ title: 'Hostile HUFF', compression: 17480, textLength: 4096, textRecords: 1,
    resourceStart: 4, exth: [[503, 'Hostile HUFF']], huffcdic: 2, numHuffcdic: 2 });
  return pdb([header, textRecord, huffRecord, cdic]);
}

function comic({ pages, info, writer = zip }) {
  const entries = pages.map((colour, i) => ({
    name: String(i + 1).padStart(3, '0') + '.png',
    data: png(300, 450, (x, y) => (y < 40 ? [20, 20, 20] : colour)),
  }));
  if (info) entries.unshift({ name: 'ComicInfo.xml', data: info });
  return writer(entries);
}

module.exports = { zip, png, prose, epub, fb2, mobi, mobiHeader, pdb, indxHeader, indxEntries, kf8, huff, comic, xmlText };
