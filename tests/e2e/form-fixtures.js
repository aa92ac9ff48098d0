// Form PDFs made at test time: an AcroForm of two pages with every kind of
// field the window fills (text, check box, radio group, drop-down, list),
// required flags and one JavaScript action; the same form certified with no
// changes allowed; and a dynamic XFA form with no AcroForm fields. Nothing
// it makes is committed.
//
// acroForm({certified, script, signature}) -> Buffer (signature: an unsigned signature field after the e-mail)
// xfaForm() -> Buffer
'use strict';

const esc = (s) => String(s).replace(/[\\()]/g, (c) => '\\' + c);

// objects: [body] numbered from 1; a body is dict text or {dict, data}.
function writePdf(objects, root) {
  const chunks = [Buffer.from('%PDF-1.7\n%\xe2\xe3\xcf\xd3\n', 'latin1')];
  let offset = chunks[0].length;
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(offset);
    const parts = typeof body === 'string'
      ? [Buffer.from(`${i + 1} 0 obj\n${body}\nendobj\n`, 'latin1')]
      : [Buffer.from(`${i + 1} 0 obj\n<< ${body.dict} /Length ${body.data.length} >>\nstream\n`, 'latin1'),
        body.data, Buffer.from('\nendstream\nendobj\n', 'latin1')];
    for (const b of parts) { chunks.push(b); offset += b.length; }
  });
  const xref = [`xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`];
  for (const o of offsets) xref.push(String(o).padStart(10, '0') + ' 00000 n \n');
  xref.push(`trailer\n<< /Size ${objects.length + 1} /Root ${root} 0 R >>\nstartxref\n${offset}\n%%EOF\n`);
  chunks.push(Buffer.from(xref.join(''), 'latin1'));
  return Buffer.concat(chunks);
}

function builder() {
  const objects = [];
  return {
    objects,
    reserve() { objects.push(null); return objects.length; },
    set(n, body) { objects[n - 1] = body; },
    add(body) { objects.push(body); return objects.length; },
  };
}

const DA = '/DA (/Helv 11 Tf 0 g)';

// Field order on the pages: page 1 name, agree, size (S, M), email; page 2 colour, pets, notes.
// Required: name, agree, size, colour, notes. The email field has a validation script.
function acroForm({ certified = false, script = true, signature = false } = {}) {
  const b = builder();
  const catalog = b.reserve();
  const tree = b.reserve();
  const font = b.add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>');
  const pages = [b.reserve(), b.reserve()];
  const box = () => b.add({ dict: '/Type /XObject /Subtype /Form /BBox [0 0 14 14]', data: Buffer.from('0 g 2 2 10 10 re f', 'latin1') });
  const off = () => b.add({ dict: '/Type /XObject /Subtype /Form /BBox [0 0 14 14]', data: Buffer.alloc(0) });
  const widget = (page, rect, rest) => `<< /Type /Annot /Subtype /Widget /F 4 /P ${pages[page]} 0 R /Rect [${rect.join(' ')}] ${rest} >>`;

  const name = b.add(widget(0, [150, 690, 400, 710], `/FT /Tx /T (name) /TU (Full name) /Ff 2 ${DA}`));
  const agree = b.add(widget(0, [150, 650, 164, 664],
    `/FT /Btn /T (agree) /TU (I agree) /Ff 2 /V /Off /AS /Off /AP << /N << /Yes ${box()} 0 R /Off ${off()} 0 R >> >>`));
  const size = b.reserve();
  const kids = ['S', 'M'].map((state, i) => b.add(widget(0, [150 + 40 * i, 610, 164 + 40 * i, 624],
    `/Parent ${size} 0 R /AS /Off /AP << /N << /${state} ${box()} 0 R /Off ${off()} 0 R >> >>`)));
  b.set(size, `<< /FT /Btn /T (size) /Ff 49154 /Kids [${kids.map((k) => k + ' 0 R').join(' ')}] >>`);
  const action = script ? ' /AA << /V << /S /JavaScript /JS (app.alert\\("checked"\\);) >> >>' : '';
  const email = b.add(widget(0, [150, 570, 400, 590], `/FT /Tx /T (email) /V (ann@example.org) /DV (desk@example.org) ${DA}${action}`));
  const sig = signature ? [b.add(widget(0, [150, 500, 300, 550], '/FT /Sig /T (approval) /TU (Approver)'))] : [];

  const colour = b.add(widget(1, [150, 690, 300, 710], `/FT /Ch /T (colour) /TU (Colour) /Ff 131074 /Opt [(Red) (Green) (Blue)] ${DA}`));
  const pets = b.add(widget(1, [150, 600, 300, 670], `/FT /Ch /T (pets) /Ff 2097152 /Opt [(Cat) (Dog) (Fish)] /V [(Dog)] /DV [(Dog)] ${DA}`));
  const notes = b.add(widget(1, [150, 540, 400, 560], `/FT /Tx /T (notes) /Ff 2 ${DA}`));

  const labels = [['Name', 695], ['I agree', 653], ['Size (S, M)', 613], ['E-mail', 575]];
  const labels2 = [['Colour', 695], ['Pets', 640], ['Notes', 545]];
  const text = (list) => Buffer.from(list.map(([s, y]) => `BT /F1 11 Tf 72 ${y} Td (${esc(s)}) Tj ET`).join('\n'), 'latin1');
  const annots = [[name, agree, ...kids, email, ...sig], [colour, pets, notes]];
  [text(labels), text(labels2)].forEach((data, i) => {
    const content = b.add({ dict: '', data });
    b.set(pages[i], `<< /Type /Page /Parent ${tree} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 ${font} 0 R >> >> ` +
      `/Contents ${content} 0 R /Annots [${annots[i].map((r) => r + ' 0 R').join(' ')}] >>`);
  });
  b.set(tree, `<< /Type /Pages /Count 2 /Kids [${pages.map((p) => p + ' 0 R').join(' ')}] >>`);

  let perms = '';
  if (certified) {
    // A signature's byte range is what marks the file signed; this one signs nothing.
    const sig = b.add('<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange [0 0 0 0] /Contents <00> ' +
      '/Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type /TransformParams /P 1 /V /1.2 >> >>] >>');
    perms = ` /Perms << /DocMDP ${sig} 0 R >>`;
  }
  const fields = [name, agree, size, email, ...sig, colour, pets, notes].map((r) => r + ' 0 R').join(' ');
  b.set(catalog, `<< /Type /Catalog /Pages ${tree} 0 R /AcroForm << /Fields [${fields}] ` +
    `/DR << /Font << /Helv ${font} 0 R >> >> ${DA} >>${perms} >>`);
  return writePdf(b.objects, catalog);
}

function xfaForm() {
  const b = builder();
  const catalog = b.reserve();
  const tree = b.reserve();
  const page = b.reserve();
  const content = b.add({ dict: '', data: Buffer.from('BT /F1 11 Tf 72 700 Td (Please wait...) Tj ET', 'latin1') });
  const font = b.add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const xdp = '<?xml version="1.0"?><xdp:xdp xmlns:xdp="http://ns.adobe.com/xdp/">' +
    '<template xmlns="http://www.xfa.org/schema/xfa-template/3.3/"><subform name="form1" layout="tb">' +
    '<pageSet><pageArea name="Page1"><contentArea x="0.25in" y="0.25in" w="8in" h="10.5in"/>' +
    '<medium stock="letter" short="8.5in" long="11in"/></pageArea></pageSet>' +
    '<field name="who" w="3in" h="0.3in"><ui><textEdit/></ui></field></subform></template></xdp:xdp>';
  const xfa = b.add({ dict: '', data: Buffer.from(xdp, 'utf8') });
  b.set(page, `<< /Type /Page /Parent ${tree} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`);
  b.set(tree, `<< /Type /Pages /Count 1 /Kids [${page} 0 R] >>`);
  b.set(catalog, `<< /Type /Catalog /Pages ${tree} 0 R /NeedsRendering true /AcroForm << /Fields [] /XFA ${xfa} 0 R >> >>`);
  return writePdf(b.objects, catalog);
}

module.exports = { acroForm, xfaForm, writePdf };
