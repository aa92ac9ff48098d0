// A small PDF writer for the viewer's tests and benchmark: pages of text in
// Helvetica, links, outlines, page labels and raw or JPEG 2000 images, written
// with an exact cross-reference table. Nothing it makes is committed.
//
// makePdf({pages, tree, outline, labels, pad}) -> Buffer
//   pages:   [{width, height, text: [{x, y, size, str}], links: [{rect, url} | {rect, page}],
//              images: [{x, y, w, h, image}], annots: [dict text | (ctx) => dict text], inherits}]
//            inherits: the page leaves /MediaBox and /Resources to its tree
//   tree:    the page tree when not one flat node: a node is an array of kids
//            or {kids, count, entries, resources}, a kid a node or a page's
//            index in `pages`; count: a /Count other than the pages under it
//            (null: none); entries: more of the node's entries, as text;
//            resources: the pages' font resources are here
//            ctx: {page, self, add(body) -> object number}: the page's and the
//            annotation's own object numbers, and a way to add further objects
//   image:   {width, height, colorSpace, bpc, filter, data}
//   outline: [{title, page, count, bold, italic, items}]
//   labels:  the /PageLabels /Nums array as text, e.g. "0 << /S /r >> 2 << /S /D >>"
//   pad:     bytes of an unused stream, to reach a given file size
//   catalog: more catalog entries, as text or ({pages, annots}) => text (object numbers)
//   info:    the trailer's Info dictionary entries, as text ("/Title (A) /Author (B)")
//   xmp:     an XMP packet (text), as the catalog's /Metadata stream
// sizedPdf(options, size) -> Buffer of exactly `size` bytes
// solidImage(width, height, [r, g, b]) -> image of one colour, uncompressed
// CLI: node tools/make_test_pdfs.js pages COUNT OUT   (a COUNT-page text PDF)
'use strict';

const fs = require('node:fs');

const esc = (s) => String(s).replace(/[\\()]/g, (c) => '\\' + c);

function makePdf({ pages = [{}], tree: shape = null, outline = [], labels = null, pad = 0, catalog: catalogExtra = '', info = '', xmp = '' } = {}) {
  const objects = [];                                   // index + 1 = object number
  const reserve = () => { objects.push(null); return objects.length; };
  const set = (n, body) => { objects[n - 1] = body; };
  const add = (body) => { objects.push(body); return objects.length; };

  const catalog = reserve();
  const tree = reserve();
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>');
  const pageRefs = pages.map(() => reserve());
  const annotRefs = [];
  const fontResources = `<< /Font << /F1 ${font} 0 R >>`;
  // Each page's parent; a given tree's nodes are written before the pages.
  const parents = pages.map(() => tree);
  const node = (n, self, parent) => {
    const { kids, count, entries = '', resources = false } = Array.isArray(n) ? { kids: n } : n;
    let under = 0;
    const refs = kids.map((kid) => {
      if (typeof kid === 'number') { parents[kid] = self; under++; return pageRefs[kid]; }
      const [ref, below] = node(kid, reserve(), self);
      under += below;
      return ref;
    });
    const counted = count === undefined ? ` /Count ${under}` : count === null ? '' : ` /Count ${count}`;
    set(self, `<< /Type /Pages${parent ? ` /Parent ${parent} 0 R` : ''}${counted} /Kids [${refs.map((r) => r + ' 0 R').join(' ')}]` +
      (resources ? ` /Resources ${fontResources} >>` : '') + (entries ? ' ' + entries : '') + ' >>');
    return [self, under];
  };
  if (shape) node(shape, tree, null);

  pages.forEach((page, i) => {
    const width = page.width || 612;
    const height = page.height || 792;
    const ops = [];
    const xobjects = [];
    (page.images || []).forEach((placed, k) => {
      const { image } = placed;
      const dict = [`/Type /XObject /Subtype /Image /Width ${image.width} /Height ${image.height}`];
      if (image.colorSpace) dict.push(`/ColorSpace /${image.colorSpace}`);
      if (image.bpc) dict.push(`/BitsPerComponent ${image.bpc}`);
      if (image.filter) dict.push(`/Filter /${image.filter}`);
      const ref = add({ dict: dict.join(' '), data: image.data });
      xobjects.push(`/Im${k} ${ref} 0 R`);
      ops.push(`q ${placed.w} 0 0 ${placed.h} ${placed.x} ${placed.y} cm /Im${k} Do Q`);
    });
    for (const t of page.text || []) ops.push(`BT /F1 ${t.size || 12} Tf ${t.x} ${t.y} Td (${esc(t.str)}) Tj ET`);
    const content = add({ dict: '', data: Buffer.from(ops.join('\n'), 'latin1') });
    const annots = (page.links || []).map((link) => add(
      `<< /Type /Annot /Subtype /Link /Rect [${link.rect.join(' ')}] /Border [0 0 0] ` +
      (link.url ? `/A << /S /URI /URI (${esc(link.url)}) >>` : `/Dest [${pageRefs[link.page - 1]} 0 R /Fit]`) + ' >>'));
    for (const annot of page.annots || []) {
      const self = reserve();
      set(self, typeof annot === 'function' ? annot({ page: pageRefs[i], self, add }) : annot);
      annots.push(self);
    }
    annotRefs.push(annots);
    const resources = fontResources + (xobjects.length ? ` /XObject << ${xobjects.join(' ')} >>` : '') + ' >>';
    const own = page.inherits ? '' : `/MediaBox [0 0 ${width} ${height}] /Resources ${resources} `;
    set(pageRefs[i], `<< /Type /Page /Parent ${parents[i]} 0 R ${own}` +
      `/Contents ${content} 0 R` + (annots.length ? ` /Annots [${annots.map((a) => a + ' 0 R').join(' ')}]` : '') + ' >>');
  });
  if (!shape) set(tree, `<< /Type /Pages /Count ${pages.length} /Kids [${pageRefs.map((r) => r + ' 0 R').join(' ')}] >>`);

  let outlines = null;
  if (outline.length) {
    outlines = reserve();
    const level = (items, parent) => {
      const refs = items.map(() => reserve());
      items.forEach((item, i) => {
        const kids = item.items && item.items.length ? level(item.items, refs[i]) : null;
        const parts = [`/Title (${esc(item.title)})`, `/Parent ${parent} 0 R`];
        if (i > 0) parts.push(`/Prev ${refs[i - 1]} 0 R`);
        if (i < items.length - 1) parts.push(`/Next ${refs[i + 1]} 0 R`);
        if (kids) parts.push(`/First ${kids[0]} 0 R /Last ${kids[kids.length - 1]} 0 R`);
        if (item.count !== undefined) parts.push(`/Count ${item.count}`);
        if (item.page) parts.push(`/Dest [${pageRefs[item.page - 1]} 0 R /Fit]`);
        if (item.bold || item.italic) parts.push(`/F ${(item.italic ? 1 : 0) | (item.bold ? 2 : 0)}`);
        set(refs[i], `<< ${parts.join(' ')} >>`);
      });
      return refs;
    };
    const top = level(outline, outlines);
    set(outlines, `<< /Type /Outlines /First ${top[0]} 0 R /Last ${top[top.length - 1]} 0 R /Count ${top.length} >>`);
  }
  if (pad > 0) add({ dict: '', data: Buffer.alloc(pad, 0x20) });
  const infoRef = info ? add(`<< ${info} >>`) : null;
  const xmpRef = xmp ? add({ dict: '/Type /Metadata /Subtype /XML', data: Buffer.from(xmp, 'utf8') }) : null;
  set(catalog, `<< /Type /Catalog /Pages ${tree} 0 R` + (outlines ? ` /Outlines ${outlines} 0 R` : '') +
    (xmpRef ? ` /Metadata ${xmpRef} 0 R` : '') +
    (labels ? ` /PageLabels << /Nums [${labels}] >>` : '') +
    (typeof catalogExtra === 'function' ? ' ' + catalogExtra({ pages: pageRefs, annots: annotRefs }) : catalogExtra ? ' ' + catalogExtra : '') + ' >>');

  const chunks = [Buffer.from('%PDF-1.7\n%\xe2\xe3\xcf\xd3\n', 'latin1')];
  let offset = chunks[0].length;
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(offset);
    let bytes;
    if (typeof body === 'string') {
      bytes = [Buffer.from(`${i + 1} 0 obj\n${body}\nendobj\n`, 'latin1')];
    } else {
      bytes = [Buffer.from(`${i + 1} 0 obj\n<< ${body.dict} /Length ${body.data.length} >>\nstream\n`, 'latin1'),
        body.data, Buffer.from('\nendstream\nendobj\n', 'latin1')];
    }
    for (const b of bytes) { chunks.push(b); offset += b.length; }
  });
  const xref = [`xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`];
  for (const o of offsets) xref.push(String(o).padStart(10, '0') + ' 00000 n \n');
  xref.push(`trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R${infoRef ? ` /Info ${infoRef} 0 R` : ''} >>\nstartxref\n${offset}\n%%EOF\n`);
  chunks.push(Buffer.from(xref.join(''), 'latin1'));
  return Buffer.concat(chunks);
}

function sizedPdf(options, size) {
  let pad = 0;
  for (let i = 0; i < 8; i++) {
    const bytes = makePdf({ ...options, pad });
    if (bytes.length === size) return bytes;
    pad = Math.max(1, pad + size - bytes.length);
  }
  throw new Error('no padding gives ' + size + ' bytes');
}

function solidImage(width, height, rgb) {
  return { width, height, colorSpace: 'DeviceRGB', bpc: 8, data: Buffer.alloc(width * height * 3, Buffer.from(rgb)) };
}

// One line of text a page, "Page N", for long documents.
function textPages(count) {
  const pages = [];
  for (let n = 1; n <= count; n++) pages.push({ text: [{ x: 72, y: 700, size: 24, str: 'Page ' + n }] });
  return pages;
}

module.exports = { makePdf, sizedPdf, solidImage, textPages };

if (require.main === module) {
  const [what, count, out] = process.argv.slice(2);
  if (what !== 'pages' || !(Number(count) > 0) || !out) {
    console.error('usage: node tools/make_test_pdfs.js pages COUNT OUT');
    process.exit(2);
  }
  fs.writeFileSync(out, makePdf({ pages: textPages(Number(count)) }));
}
