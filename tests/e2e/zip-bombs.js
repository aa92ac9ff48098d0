// Hostile ZIP archives: entries that unpack to far more than the file holds,
// and entries whose headers claim less than they unpack to. A bomb's body is
// one deflated run of zeros repeated, so nothing here inflates or allocates
// what the page is asked to unpack. CRCs are written as zero: neither the
// page's reader nor the native kind check reads them, and a bomb's would
// cost a pass over gigabytes.
'use strict';

const zlib = require('node:zlib');
const { zip } = require('./fixture-writers.js');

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
const archive = (entries) => zip(entries.map((e) => ({ ...e, crc: 0 })));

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
