// Hostile ZIP archives: entries that unpack to far more than the file holds,
// and entries whose headers claim less than they unpack to. A bomb's body is
// one deflated run of zeros repeated, so nothing here inflates or allocates
// what the page is asked to unpack. CRCs are written as zero: neither the
// page's reader nor the native kind check reads them, and a bomb's would
// cost a pass over gigabytes.
'use strict';

const zlib = require('node:zlib');

const MIB = 1048576;
const SEGMENT = 64 * MIB;
let segment = null;

// A raw deflate stream of `size` zero bytes: up to 64 MiB at once, beyond that
// a whole number of 64 MiB segments, each ending in a full flush, then an
// empty final block.
function zeros(size) {
  if (size <= SEGMENT) return zlib.deflateRawSync(Buffer.alloc(size));
  if (size % SEGMENT) throw new Error('zeros: past 64 MiB, a whole number of 64 MiB');
  segment = segment || zlib.deflateRawSync(Buffer.alloc(SEGMENT), { finishFlush: zlib.constants.Z_FULL_FLUSH });
  return Buffer.concat([...Array(size / SEGMENT).fill(segment), Buffer.from([0x03, 0x00])]);
}

// entries: [{name, data, store}] as the fixture writers take them, or
// {name, body, unpacks} for a deflated body made elsewhere; `claim` writes
// that uncompressed size in both headers, whatever the entry holds.
function archive(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const e of entries) {
    const bytes = e.body ? null : Buffer.isBuffer(e.data) ? e.data : Buffer.from(e.data, 'utf8');
    const body = e.body || (e.store ? bytes : zlib.deflateRawSync(bytes));
    const method = e.store && !e.body ? 0 : 8;
    const size = e.claim !== undefined ? e.claim : e.body ? e.unpacks : bytes.length;
    const name = Buffer.from(e.name, 'utf8');
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(method, 8);
    local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(body.length, 18);
    local.writeUInt32LE(size, 22);
    local.writeUInt16LE(name.length, 26);
    locals.push(local, name, body);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(method, 10);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(body.length, 20);
    central.writeUInt32LE(size, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, name);
    offset += 30 + name.length + body.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// A writer for the book and XPS fixture makers: the entries named in `changes`
// become {body, unpacks} bombs of zeros ({zeros: size}) or keep their data
// under a false claim ({claim: size}).
const writer = (changes) => (entries) => archive(entries.map((e) => {
  const change = changes[e.name];
  if (!change) return e;
  if (change.zeros !== undefined) return { name: e.name, body: zeros(change.zeros), unpacks: change.zeros };
  return { ...e, claim: change.claim };
}));

module.exports = { MIB, zeros, archive, writer };
