// The web server the benchmarks' bare peer windows load from: fixed pages,
// named files and library folders, answering Range requests as a web server
// does. The content type follows the name asked for.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const TYPES = { '.mjs': 'text/javascript', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
  '.html': 'text/html', '.pdf': 'application/pdf', '.epub': 'application/epub+zip' };

// pages: address -> HTML text; files: address -> path; trees: address prefix
// ending in "/" -> folder. Resolves to the listening server on 127.0.0.1.
function peerServer({ pages = {}, files = {}, trees = {} }) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (pages[url.pathname]) {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(pages[url.pathname]);
      return;
    }
    let target = files[url.pathname];
    for (const [prefix, folder] of Object.entries(trees)) {
      if (!target && url.pathname.startsWith(prefix)) target = path.join(folder, path.normalize('/' + url.pathname.slice(prefix.length)));
    }
    if (!target || !fs.existsSync(target) || !fs.statSync(target).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    const size = fs.statSync(target).size;
    const type = TYPES[path.extname(url.pathname)] || 'application/octet-stream';
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
    if (range) {
      const a = Number(range[1]);
      const b = Math.min(size - 1, range[2] ? Number(range[2]) : size - 1);
      res.writeHead(206, { 'content-type': type, 'accept-ranges': 'bytes', 'content-range': `bytes ${a}-${b}/${size}`, 'content-length': b - a + 1 });
      fs.createReadStream(target, { start: a, end: b }).pipe(res);
    } else {
      res.writeHead(200, { 'content-type': type, 'accept-ranges': 'bytes', 'content-length': size });
      fs.createReadStream(target).pipe(res);
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

module.exports = { peerServer };
