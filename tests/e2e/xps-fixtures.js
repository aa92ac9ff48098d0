// XPS and OpenXPS packages made at test time, with PNG pictures and a real
// TrueType font from the system, obfuscated as packages carry them.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { zip, png, xmlText } = require('./fixture-writers');
const { ROOT } = require('./harness');

const FONT_FILES = [
  '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf',
  path.join(ROOT, 'node_modules/pdfjs-dist/standard_fonts/LiberationSans-Regular.ttf'),
];
const fontFile = FONT_FILES.find((f) => fs.existsSync(f));
const FONT = fs.readFileSync(fontFile);
const GUID = '0B1F2C3D-4E5F-6071-8293-A4B5C6D7E8F9';

// The first 32 bytes XORed with the GUID's bytes, last byte first.
function obfuscate(font, guid) {
  const hex = guid.replace(/[^0-9a-f]/gi, '');
  const key = Buffer.from(hex, 'hex');
  const out = Buffer.from(font);
  for (let i = 0; i < 32; i++) out[i] ^= key[15 - (i % 16)];
  return out;
}

const FLAVOURS = {
  xps: {
    ns: 'http://schemas.microsoft.com/xps/2005/06',
    key: 'http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key',
    sequence: 'http://schemas.microsoft.com/xps/2005/06/fixedrepresentation',
    structure: 'http://schemas.microsoft.com/xps/2005/06/documentstructure',
  },
  oxps: {
    ns: 'http://schemas.openxps.org/oxps/v1.0',
    key: 'http://schemas.openxps.org/oxps/v1.0/resourcedictionary-key',
    sequence: 'http://schemas.openxps.org/oxps/v1.0/fixedrepresentation',
    structure: 'http://schemas.openxps.org/oxps/v1.0/documentstructure',
  },
};
const RELS = 'http://schemas.openxmlformats.org/package/2006/relationships';
const CORE = 'http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties';


// pages: [{body, width, height, sized}] (sized false leaves PageContent without sizes);
// parts: {name: Buffer|string}; pieces: part names stored as three interleaved pieces;
// outline: [{level, target, title}]; core: {title, creator, ...} or null; writer: what makes the archive.
function xps({ flavour = 'xps', pages, parts = {}, pieces = [], outline = null, core = null, sequence = true, writer = zip }) {
  const f = FLAVOURS[flavour];
  const files = {};
  files['[Content_Types].xml'] = '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    + '<Default Extension="fdseq" ContentType="application/vnd.ms-package.xps-fixeddocumentsequence+xml"/>'
    + '<Default Extension="fdoc" ContentType="application/vnd.ms-package.xps-fixeddocument+xml"/>'
    + '<Default Extension="fpage" ContentType="application/vnd.ms-package.xps-fixedpage+xml"/>'
    + '<Default Extension="odttf" ContentType="application/vnd.ms-package.obfuscated-opentype"/>'
    + '<Default Extension="ttf" ContentType="application/vnd.ms-opentype"/>'
    + '<Default Extension="png" ContentType="image/png"/>'
    + '<Default Extension="struct" ContentType="application/vnd.ms-package.xps-documentstructure+xml"/>'
    + '<Default Extension="xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/></Types>';
  const rootRels = [];
  if (sequence) rootRels.push(`<Relationship Id="R1" Type="${f.sequence}" Target="/FixedDocSeq.fdseq"/>`);
  if (core) rootRels.push(`<Relationship Id="R2" Type="${CORE}" Target="/docProps/core.xml"/>`);
  files['_rels/.rels'] = `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="${RELS}">${rootRels.join('')}</Relationships>`;
  files['FixedDocSeq.fdseq'] = `<FixedDocumentSequence xmlns="${f.ns}"><DocumentReference Source="Documents/1/FixedDoc.fdoc"/></FixedDocumentSequence>`;
  const contents = pages.map((p, i) => (p.sized === false
    ? `<PageContent Source="Pages/${i + 1}.fpage"/>`
    : `<PageContent Source="Pages/${i + 1}.fpage" Width="${p.width || 816}" Height="${p.height || 1056}"/>`));
  files['Documents/1/FixedDoc.fdoc'] = `<FixedDocument xmlns="${f.ns}">${contents.join('')}</FixedDocument>`;
  pages.forEach((p, i) => {
    files[`Documents/1/Pages/${i + 1}.fpage`] = p.raw || `<FixedPage xmlns="${f.ns}" xmlns:x="${f.key}" Width="${p.width || 816}" Height="${p.height || 1056}" xml:lang="en-US">${p.body || ''}</FixedPage>`;
  });
  if (outline) {
    files['Documents/1/_rels/FixedDoc.fdoc.rels'] = `<Relationships xmlns="${RELS}"><Relationship Id="S1" Type="${f.structure}" Target="Structure/DocStructure.struct"/></Relationships>`;
    const entries = outline.map((e) => `<OutlineEntry OutlineLevel="${e.level}" OutlineTarget="${xmlText(e.target)}" Description="${xmlText(e.title)}"/>`);
    files['Documents/1/Structure/DocStructure.struct'] = `<DocumentStructure xmlns="${f.ns}"><DocumentStructure.Outline><DocumentOutline xml:lang="en-US">${entries.join('')}</DocumentOutline></DocumentStructure.Outline></DocumentStructure>`;
  }
  if (core) {
    const fields = Object.entries(core).map(([k, v]) => {
      const tag = k === 'created' ? 'dcterms:created' : k === 'keywords' ? 'cp:keywords' : 'dc:' + k;
      return `<${tag}>${xmlText(v)}</${tag}>`;
    });
    files['docProps/core.xml'] = '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
      + 'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/">' + fields.join('') + '</cp:coreProperties>';
  }
  Object.assign(files, parts);
  const entries = [];
  for (const [name, content] of Object.entries(files)) {
    const data = Buffer.isBuffer(content) ? content : Buffer.from(content, 'utf8');
    if (!pieces.includes(name)) { entries.push({ name, data }); continue; }
    const third = Math.ceil(data.length / 3);
    [0, 1, 2].forEach((n) => entries.push({
      name: `${name}/[${n}]${n === 2 ? '.last' : ''}.piece`,
      data: data.subarray(n * third, (n + 1) * third),
    }));
  }
  return writer(entries);
}

module.exports = { zip, png, obfuscate, xps, FONT, GUID, FLAVOURS, xmlText };
