// What the page unpacks from a ZIP container (an EPUB, a comic or zipped
// FictionBook archive, an XPS package). The kind check reads only the sizes
// an archive claims, and a claim can lie, so here the bytes are counted as
// they are inflated: a read stops at the first piece past a cap, instead of
// holding the page while a small file unpacks to gigabytes.
//
//   LIMITS {text, entry, total}  bytes: one entry read as text (sections,
//                                style sheets, package parts), one entry read
//                                as bytes (pictures, fonts, media), and all
//                                distinct entries of one archive together
//   TOO_LARGE                    the reason a refused read gives
//   DAMAGED                      the reason for an entry that is not what the
//                                archive says it is (its size, its data)
//   openZip(blob, limits?) -> {entries, text(entry), blob(entry, type),
//                              bytes(entry, asText), over(), close()}
//   archiveOf(pieces, name?)     the archive read in pieces (ArrayBuffers), as
//                                a Blob, or a File of that name; up to HELD_MAX
//                                its bytes stay in the page and openZip reads
//                                them, so that a larger one is not held twice
//     bytes(entry, true) reads markup to be decoded by the caller under the text cap.
//     Each read fails with an Error whose message is TOO_LARGE (name
//     "ZipTooLarge") once its entry or the archive passes a cap; an entry
//     refused once stays refused, and past the archive's cap only entries
//     read before can be read again. over() tells whether any cap was passed.
import { ZipReader, BlobReader, Uint8ArrayReader } from './vendor/foliate/vendor/zip.js';

const MIB = 1048576;
// A real book or comic fits: the file is at most 512 MiB and pictures do not
// shrink when zipped; no section or package part comes near 64 MiB of text.
export const LIMITS = Object.freeze({ text: 64 * MIB, entry: 256 * MIB, total: 1024 * MIB });
export const TOO_LARGE = 'it is a ZIP file that unpacks to more than any book needs';
export const DAMAGED = 'it is a damaged ZIP file';

const tooLarge = () => Object.assign(new Error(TOO_LARGE), { name: 'ZipTooLarge' });

// zip.js stops at the size the archive claims for an entry and says so in its own words.
const ZIP_DAMAGE = ['Invalid uncompressed size', 'Invalid signature', 'Local file header not found'];

// Each read of a blob is a round trip to the engine's blob store; an archive
// takes dozens of them to open.
const HELD_MAX = 64 * MIB;
const held = new WeakMap();

export function archiveOf(pieces, name) {
  const wrap = (parts) => (name === undefined ? new Blob(parts) : new File(parts, name));
  if (pieces.reduce((n, p) => n + p.byteLength, 0) > HELD_MAX) return wrap(pieces);
  const bytes = joined(pieces.map((p) => new Uint8Array(p)));
  const blob = wrap([bytes]);
  held.set(blob, bytes);
  return blob;
}

const utf8 = new TextDecoder();

// One array of the pieces. A piece read from held bytes can be a view of the
// whole archive: what leaves here owns its buffer.
function joined(pieces) {
  const only = pieces.length === 1 ? pieces[0] : null;
  if (only && only.byteOffset === 0 && only.byteLength === only.buffer.byteLength) return only;
  const out = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of pieces) { out.set(p, at); at += p.length; }
  return out;
}

export async function openZip(blob, limits = LIMITS) {
  const bytes = held.get(blob);
  const reader = new ZipReader(bytes ? new Uint8ArrayReader(bytes) : new BlobReader(blob), { useWebWorkers: false });
  let entries;
  try {
    entries = await reader.getEntries();
  } catch (e) {
    reader.close().catch(() => {});
    throw e;
  }
  const counted = new Map();  // name -> bytes it unpacked to, each entry once
  const refused = new Map();  // name -> the error it gave
  let settled = 0;
  let reading = 0;
  let over = false;
  let full = false;

  async function inflate(entry, cap) {
    const name = entry.filename;
    if (refused.has(name)) throw refused.get(name);
    const known = counted.has(name);
    if (full && !known) throw tooLarge();
    const pieces = [];
    let size = 0;
    let stop = null;
    const writable = new WritableStream({
      write(piece) {
        size += piece.length;
        if (!known) reading += piece.length;
        const overall = !known && settled + reading > limits.total;
        if (overall) full = true;
        if (size > cap || overall) {
          stop = tooLarge();
          throw stop;
        }
        pieces.push(piece);
      },
    });
    try {
      await entry.getData(writable);
    } catch (e) {
      let error = e;
      if (stop) {
        over = true;
        error = stop;
      } else if (e && ZIP_DAMAGE.includes(e.message)) {
        error = new Error(DAMAGED);
      }
      refused.set(name, error);
      throw error;
    } finally {
      if (!known) reading -= size;
    }
    if (!known) {
      counted.set(name, size);
      settled += size;
    }
    return pieces;
  }

  return {
    entries,
    text: async (entry) => utf8.decode(joined(await inflate(entry, limits.text))),
    blob: async (entry, type) => new Blob(await inflate(entry, limits.entry), type ? { type } : undefined),
    async bytes(entry, asText = false) {
      return joined(await inflate(entry, asText ? limits.text : limits.entry));
    },
    over: () => over,
    close: () => reader.close().catch(() => {}),
  };
}
