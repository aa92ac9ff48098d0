// Window start with no document: the time from starting the process to the
// window's first paint, and the memory (PSS) of the UI process and
// its web processes once the window has settled, against the empty GTK window
// with one WebKitWebView (bench/plain_window.c) showing one line of text.
// Both programs are started the same way, as a user starts them (no
// automation), interleaved, each side with its own profile kept between runs;
// the memory is read in further runs with both side by side, since a
// process's share (PSS) of the libraries depends on who else maps them. The
// private dirty figure is what each allocated itself.
// The paint is the first frame drawn after the load event (every script of
// the start sequence has run by then), beside the engine's own first
// contentful paint, which can show the markup before any script has run;
// both are read by a GTK module loaded into both programs
// (bench/paint_probe.c), so neither carries code of its own for them.
//
// xvfb-run -a -s "-screen 0 1920x1080x24" node bench/window_start.js
//   TOMEL_BUILD_DIR picks the build (as for the end-to-end tests); RUNS the
//   number of timed runs of each side (9).
'use strict';

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const BUILD = process.env.TOMEL_BUILD_DIR || path.join(ROOT, 'build');
const APP = path.join(BUILD, 'tomel');
const RUNS = Number(process.env.RUNS) || 9;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const PEER_PAGE = '<!doctype html><meta charset="utf-8"><title>Tomel</title><p>Tomel</p>\n';

function profile(dir) {
  const folders = {
    HOME: dir,
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_RUNTIME_DIR: path.join(dir, 'runtime'),
    LOCALAPPDATA: path.join(dir, 'local'),
  };
  for (const d of Object.values(folders)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  return folders;
}

// The process and every process it started (the web and network processes).
function family(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch (_) { /* gone */ }
  }
  const out = [];
  const walk = (pid) => { out.push(pid); for (const c of children.get(pid) || []) walk(c); };
  walk(root);
  return out;
}

function pss(pid) {
  try {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    const field = (f) => Number(new RegExp(`^${f}:\\s+(\\d+)`, 'm').exec(rollup)[1]);
    return { name, kb: field('Pss'), own: field('Private_Dirty') };
  } catch (_) {
    return null;
  }
}

function familyPss(root) {
  const parts = {};
  let total = 0;
  let own = 0;
  for (const pid of family(root)) {
    const p = pss(pid);
    if (!p) continue;
    const key = pid === root ? 'ui' : p.name;
    parts[key] = (parts[key] || 0) + p.kb;
    total += p.kb;
    own += p.own;
  }
  return { total, own, parts };
}

// The CPU time the main thread of each process in the family has used, in ms
// (the clock's ticks are 10 ms): the UI process as "ui", the others by name.
function mainThreadsCpu(root) {
  const out = {};
  for (const pid of family(root)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ms = (Number(fields[11]) + Number(fields[12])) * 10;  // utime + stime
      const key = pid === root ? 'ui' : name;
      out[key] = (out[key] || 0) + ms;
    } catch (_) { /* gone */ }
  }
  return out;
}

// Starts the program; resolves its first paint, and stops it with stop().
function start(program, args, env) {
  const begun = Date.now();
  const child = spawn(program, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const painted = new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      err += chunk;
      const m = /^PAINT (\S+) ([\d.]+) ([\d.]+) (\d+x\d+)$/m.exec(err);
      if (m) resolve({ contentful: Number(m[2]) - begun, ms: Number(m[3]) - begun, size: m[4], cpu: mainThreadsCpu(child.pid) });
      const bad = /^PAINT-ERROR (.*)$/m.exec(err);
      if (bad) reject(new Error(bad[1]));
    });
    child.on('exit', (code) => reject(new Error(`${program} ended (${code}) before its first paint: ${err.slice(-2000)}`)));
  });
  const stop = async () => {
    const pids = family(child.pid);
    child.kill('SIGTERM');
    await Promise.race([exited, sleep(10000)]);
    for (const pid of pids.slice(1)) {
      try { process.kill(pid, 'SIGKILL'); } catch (_) { /* already gone */ }
    }
  };
  const paint = Promise.race([painted, sleep(120000).then(() => { throw new Error('no paint in 120 s: ' + err.slice(-2000)); })]);
  return { child, paint, stop };
}

// The memory of every running start once it has settled: two readings half
// a second apart within 1 % for each, all read at the same moment.
async function settled(runs) {
  await sleep(1500);
  let last = runs.map((r) => familyPss(r.child.pid));
  for (let i = 0; i < 40; i++) {
    await sleep(500);
    const now = runs.map((r) => familyPss(r.child.pid));
    const steady = now.every((m, k) => Math.abs(m.total - last[k].total) <= last[k].total * 0.01);
    last = now;
    if (steady) break;
  }
  return last;
}

async function startOnce(program, args, env) {
  const run = start(program, args, env);
  try {
    return await run.paint;
  } finally {
    await run.stop();
  }
}

async function main() {
  if (!fs.existsSync(APP)) throw new Error('build the application first: ' + APP);
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'tomel-bench-'));
  const probe = path.join(dir, 'libpaint_probe.so');
  const peer = path.join(dir, 'plain_window');
  const flags = (libs) => execFileSync('pkg-config', ['--cflags', '--libs', libs], { encoding: 'utf8' }).trim().split(/\s+/);
  const webkit = flags('webkit2gtk-4.1');
  execFileSync('cc', ['-O2', '-shared', '-fPIC', path.join(__dirname, 'paint_probe.c'), '-o', probe, ...webkit]);
  execFileSync('cc', ['-O2', path.join(__dirname, 'plain_window.c'), '-o', peer, ...webkit]);
  const page = path.join(dir, 'peer.html');
  fs.writeFileSync(page, PEER_PAGE);

  // No GPU under Xvfb: both draw without compositing, as the peer's own setting asks.
  const base = { ...process.env, GTK_MODULES: probe, WEBKIT_DISABLE_COMPOSITING_MODE: '1', GDK_BACKEND: 'x11' };
  delete base.WAYLAND_DISPLAY;
  const sides = {
    window: { args: () => [APP, [], { ...base, ...profile(path.join(dir, 'app')) }] },
    peer: { args: () => [peer, ['file://' + page, size], { ...base, ...profile(path.join(dir, 'peer')) }] },
  };
  for (const side of Object.values(sides)) {
    Object.assign(side, { ms: [], fcp: [], kb: [], own: [], parts: [], web: [], ui: [] });
    side.run = () => startOnce(...side.args());
    side.start = () => start(...side.args());
  }
  let size = '1280x900';
  const loads = [os.loadavg()[0].toFixed(1)];
  try {
    // The first start of each fills the page cache and the profile, as any
    // earlier start would have; the peer gets the window's size, since what
    // is drawn, and kept, grows with it.
    size = (await sides.window.run()).size;
    await sides.peer.run();
    for (let i = 0; i < RUNS; i++) {
      // Interleaved, and each side first in turn, so load that comes and goes falls on both alike.
      const order = i % 2 ? ['peer', 'window'] : ['window', 'peer'];
      for (const name of order) {
        const r = await sides[name].run();
        sides[name].ms.push(r.ms);
        sides[name].fcp.push(r.contentful);
        sides[name].web.push(r.cpu.WebKitWebProces || 0);
        sides[name].ui.push(r.cpu.ui || 0);
      }
      loads.push(os.loadavg()[0].toFixed(1));
    }
    // Memory is read with both running side by side: a process's share of the
    // libraries it maps depends on who else maps them at that moment.
    for (let i = 0; i < RUNS; i++) {
      const both = [sides.window.start(), sides.peer.start()];
      try {
        await Promise.all(both.map((r) => r.paint));
        const [w, p] = await settled(both);
        for (const [side, m] of [[sides.window, w], [sides.peer, p]]) {
          side.kb.push(m.total);
          side.own.push(m.own);
          side.parts.push(m.parts);
        }
      } finally {
        await Promise.all(both.map((r) => r.stop()));
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const mb = (kb) => (kb / 1024).toFixed(1);
  const partsOf = (side) => {
    const names = [...new Set(side.parts.flatMap(Object.keys))];
    return names.map((n) => `${n} ${mb(median(side.parts.map((p) => p[n] || 0)))}`).join(', ');
  };
  const w = sides.window;
  const p = sides.peer;
  console.log(`window start, no document, both ${size}, median of ${RUNS} interleaved (load ${loads.join(' ')}):`);
  const list = (xs) => `${median(xs).toFixed(0)} ms  [${xs.map((x) => x.toFixed(0)).join(', ')}]`;
  console.log(`  window: first frame after load ${list(w.ms)}`);
  console.log(`          first contentful paint ${list(w.fcp)}`);
  console.log(`          PSS ${mb(median(w.kb))} MB (${partsOf(w)}); private dirty ${mb(median(w.own))} MB`);
  console.log(`          main threads' CPU by the first frame: web ${median(w.web)} ms, ui ${median(w.ui)} ms (10 ms ticks)`);
  console.log(`  peer:   first frame after load ${list(p.ms)}`);
  console.log(`          first contentful paint ${list(p.fcp)}`);
  console.log(`          PSS ${mb(median(p.kb))} MB (${partsOf(p)}); private dirty ${mb(median(p.own))} MB`);
  console.log(`          main threads' CPU by the first frame: web ${median(p.web)} ms, ui ${median(p.ui)} ms (10 ms ticks)`);
  console.log(`  ratio, time to the first frame after load: ${(median(w.ms) / median(p.ms)).toFixed(2)}`);
  console.log(`  ratio, time to the first contentful paint: ${(median(w.fcp) / median(p.fcp)).toFixed(2)}`);
  console.log(`  ratio, memory (PSS): ${(median(w.kb) / median(p.kb)).toFixed(2)}`);
  console.log(`  ratio, private dirty memory: ${(median(w.own) / median(p.own)).toFixed(2)}`);
}

// bench/open_start.js starts its windows the same way.
module.exports = { profile, start };

if (require.main === module) main().catch((e) => { console.error(e); process.exit(1); });
