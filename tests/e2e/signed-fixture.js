// A signed PDF made at test time: a self-signed key from openssl, one page
// with a signature field whose value is a detached CMS signature over the
// file's byte range, as a signer writes it. Nothing it makes is committed.
//
// signedPdf(dir, pdfOptions) -> Buffer (the key and certificate stay in dir)
//   pdfOptions.signer: the certificate's common name ("Tomel Test Signer")
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makePdf } = require('../../tools/make_test_pdfs');

const HEX = 16384;                          // room for the CMS, in hex digits
const RANGE = '[0 0000000000 0000000000 0000000000]';

function signedPdf(dir, options = {}) {
  const key = path.join(dir, 'signer-key.pem');
  const cert = path.join(dir, 'signer-cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-subj', '/CN=' + (options.signer || 'Tomel Test Signer'), '-days', '2'], { stdio: 'ignore' });
  const pages = (options.pages || [{}]).map((p) => ({ ...p }));
  pages[0].annots = [...(pages[0].annots || []), ({ page, add }) => {
    const sig = add(`<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange ${RANGE} ` +
      `/Contents <${'0'.repeat(HEX)}> /M (D:20240101000000Z) /Name (Tomel Test Signer) >>`);
    return `<< /Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /Rect [0 0 0 0] /F 132 /P ${page} 0 R /V ${sig} 0 R >>`;
  }];
  let widget;
  const { signer, ...pdfOptions } = options;
  const bytes = makePdf({ ...pdfOptions, pages, catalog: ({ annots }) => {
    widget = annots[0][annots[0].length - 1];
    return `/AcroForm << /Fields [${widget} 0 R] /SigFlags 3 >>`;
  } });
  const text = bytes.toString('latin1');
  const hexAt = text.indexOf('/Contents <' + '0'.repeat(HEX)) + '/Contents '.length;
  const hexEnd = hexAt + HEX + 2;
  const rangeAt = text.indexOf(RANGE);
  const range = `[0 ${hexAt} ${hexEnd} ${bytes.length - hexEnd}]`;
  Buffer.from(range.padEnd(RANGE.length, ' '), 'latin1').copy(bytes, rangeAt);
  const signedPart = path.join(dir, 'signed-part.bin');
  fs.writeFileSync(signedPart, Buffer.concat([bytes.subarray(0, hexAt), bytes.subarray(hexEnd)]));
  const cms = execFileSync('openssl', ['cms', '-sign', '-binary', '-md', 'sha256', '-in', signedPart,
    '-signer', cert, '-inkey', key, '-outform', 'DER']);
  if (cms.length * 2 > HEX) throw new Error('the signature does not fit its placeholder');
  Buffer.from(cms.toString('hex').toUpperCase(), 'latin1').copy(bytes, hexAt + 1);
  return bytes;
}

module.exports = { signedPdf };
