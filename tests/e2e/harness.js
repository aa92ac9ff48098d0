// Drives the real application under the X server the suite runs in, through
// WebKitWebDriver. One session per test file; each run gets its own HOME and
// XDG folders, so nothing touches the user's profile.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Builder, By, until } = require('selenium-webdriver');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.TOMEL_BUILD_DIR || path.join(ROOT, 'build');
const APP = path.join(BUILD, 'tomel');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('WebKitWebDriver did not listen on ' + port);
}

// The application processes started with this run's HOME.
function appPids(home) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = fs.readlinkSync(`/proc/${entry}/exe`);
      if (exe !== APP) continue;
      const env = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (env.includes('HOME=' + home)) out.push(Number(entry));
    } catch (_) { /* gone or not ours */ }
  }
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until `poll` says done. Each poll gives a mark of how far the work has
// got; the bound runs from the last change of mark, never around the whole
// wait, so a busy machine gets the time it needs while the work moves on.
// A poll the page does not answer (it is busy) shows no progress either.
async function follow(poll, { what, step }) {
  let mark;
  let since = Date.now();
  for (;;) {
    const asked = poll();
    asked.catch(() => {});
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, Math.max(0, since + step - Date.now()), { late: true }); });
    let r;
    try {
      r = await Promise.race([asked, late]);
    } catch (e) {
      if (!e || e.name !== 'ScriptTimeoutError') throw e;
      r = { late: true };
    } finally {
      clearTimeout(timer);
    }
    if (r.done) return r.value;
    if (!r.late && JSON.stringify(r.mark) !== JSON.stringify(mark)) {
      mark = r.mark;
      since = Date.now();
    } else if (Date.now() - since >= step) {
      throw new Error(`no progress for ${step / 1000} s: ${what} (stopped at ${JSON.stringify(mark)})`);
    }
    await sleep(100);
  }
}

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (_) { return false; }
}

// The window refuses every new document the page did not get from the shell;
// the driver's own navigations (the tests' resets) are announced to it first.
function announceNavigations(web) {
  const announce = () => web.executeAsyncScript(`const done = arguments[0];
    window.zirnShell.probe('navigation').then(() => done(null), (e) => done(String(e)));`);
  const navigate = web.navigate.bind(web);
  web.navigate = () => {
    const n = navigate();
    for (const name of ['refresh', 'to', 'back', 'forward']) {
      const original = n[name].bind(n);
      n[name] = async (...args) => { await announce(); return original(...args); };
    }
    return n;
  };
  const get = web.get.bind(web);
  web.get = async (url) => { await announce(); return get(url); };
}

// Starts a driver and one application window. `args` are the application's
// document arguments; `env` adds to the application's environment.
async function launch({ args = [], env = {} } = {}) {
  if (!fs.existsSync(APP)) throw new Error('build the application first: ' + APP);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-e2e-'));
  const folders = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    LOCALAPPDATA: path.join(home, 'local'),
  };
  for (const dir of Object.values(folders)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const port = await freePort();
  const driverEnv = { ...process.env, ...folders, GDK_BACKEND: 'x11', ...env };
  delete driverEnv.WAYLAND_DISPLAY;
  const driver = spawn('WebKitWebDriver', ['--port=' + port], { env: driverEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const log = [];
  const keep = (chunk) => { log.push(chunk.toString()); if (log.length > 2000) log.shift(); };
  driver.stdout.on('data', keep);
  driver.stderr.on('data', keep);
  await waitForPort(port, 10000);

  const caps = {
    browserName: 'ZirnTomel',
    'webkitgtk:browserOptions': { binary: APP, args: ['--automation', ...args] },
  };
  const web = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build();
  announceNavigations(web);
  const pids = appPids(home);

  let tasks = 0;
  const app = {
    web, home, log, folders,
    pid: pids[0],
    async ready() {
      await web.wait(until.elementLocated(By.css('body')), 10000);
      await web.wait(async () => web.executeScript('return !!window.zirnShell && document.readyState === "complete"'), 10000);
    },
    // Runs `body` in the page as an async function and returns its value;
    // a rejection comes back as {error}.
    async run(body, ...params) {
      const script = `const done = arguments[arguments.length - 1];
        (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
          .then((value) => done({ value }), (e) => done({ error: e && e.message !== undefined ? e.message : e }));`;
      return web.executeAsyncScript(script, ...params);
    },
    // As run, but a rejection in the page fails the caller.
    async value(body, ...params) {
      const r = await app.run(body, ...params);
      if (r.error !== undefined) throw new Error(String(r.error));
      return r.value;
    },
    // Waits until `body` returns true; any other value it returns marks how
    // far the page has got, and a change restarts the bound of `step` ms. A
    // body that throws (what it reads is not there yet) is asked again.
    async until(body, { what = body, step = 30000 } = {}, ...params) {
      return follow(async () => {
        const r = await app.run(body, ...params);
        return r.value === true ? { done: true } : { mark: r.error !== undefined ? { error: r.error } : r.value };
      }, { what, step });
    },
    // Runs `body` in the page as app.value does, for heavy work: the body calls
    // step() as it advances, and each stretch between steps has `step` ms.
    async task(body, { what = body, step = 30000 } = {}, ...params) {
      const id = 'task' + (++tasks);
      // As in run, the body reads its parameters as arguments[0], [1]...: the id goes last.
      await web.executeScript(`const id = arguments[arguments.length - 1];
        const t = (window.__tasks = window.__tasks || {})[id] = { steps: 0 };
        (async (step) => { ${body} })(() => { t.steps++; })
          .then((value) => { t.result = { value }; },
            (e) => { t.result = { error: e && e.message !== undefined ? e.message : String(e) }; });`, ...params, id);
      const r = await follow(() => web.executeScript(`const t = window.__tasks[arguments[0]];
        if (t.result) delete window.__tasks[arguments[0]];
        return t.result ? { done: true, value: t.result } : { mark: t.steps };`, id), { what, step });
      if (r.error !== undefined) throw new Error(String(r.error));
      return r.value;
    },
    // Drops `file` on the window and answers the page's tomel-dropped payload for it.
    async drop(file) {
      await app.value(`window.__drops = window.__drops || [];
        if (!window.__dropsHeard) {
          window.__dropsHeard = true;
          await zirnShell.event.listen('tomel-dropped', (e) => window.__drops.push(e.payload));
        }`);
      const before = await app.value('return window.__drops.length');
      await dragAndDrop(file);
      await web.wait(async () => (await app.value('return window.__drops.length')) > before, 10000);
      return app.value('return window.__drops[window.__drops.length - 1];');
    },
    async frames(n = 2) {
      await web.executeAsyncScript(`const done = arguments[0]; let k = ${n};
        const step = () => (--k <= 0 ? done() : requestAnimationFrame(step)); requestAnimationFrame(step);`);
    },
    async screenshot(file) {
      await app.frames(2);
      const png = await web.takeScreenshot();
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, Buffer.from(png, 'base64'));
    },
    consoleLines() { return log.join('').split('\n'); },
    async close() {
      try { await web.quit(); } catch (_) { /* already gone */ }
      driver.kill('SIGTERM');
      for (const pid of appPids(home)) { try { process.kill(pid, 'SIGTERM'); } catch (_) {} }
      const end = Date.now() + 10000;
      while (Date.now() < end && (appPids(home).length || driver.exitCode === null)) {
        await new Promise((r) => setTimeout(r, 100));
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  await app.ready();
  return app;
}

// The X window id of the application window (titled as the page's window title).
function windowGeometry(title) {
  // Mapped windows only: GTK's unmapped client leader carries the application's name too.
  const id = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^' + title + '$'], { encoding: 'utf8' })
    .trim().split('\n')[0];
  const geo = execFileSync('xdotool', ['getwindowgeometry', '--shell', id], { encoding: 'utf8' });
  const get = (k) => Number((geo.match(new RegExp(k + '=(-?\\d+)')) || [])[1]);
  return { id, x: get('X'), y: get('Y'), width: get('WIDTH'), height: get('HEIGHT') };
}

// Drags `file` from a helper window onto the application window with the real
// pointer and lets go, as a user does; resolves once the drag has ended and
// fails when the window did not take the drop. With `abandon` the source dies
// while the button is still held over the window, and no drop comes. No script runs in the page
// while the drag is held: the driver's calls can keep the engine from
// answering the drag before the button is let go.
async function dragAndDrop(file, { abandon = false } = {}) {
  const source = spawn(path.join(BUILD, 'tomel_drag_source'), ['1500', '100', file], { stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  source.stdout.on('data', (d) => { said += d; });
  const ended = new Promise((resolve) => source.once('close', () => resolve(true)));
  await new Promise((resolve) => source.stdout.once('data', resolve));
  try {
    const xdo = (...args) => execFileSync('xdotool', args.map(String));
    const src = windowGeometry('drag-source');
    xdo('mousemove', src.x + 60, src.y + 60);
    xdo('mousedown', 1);
    for (let i = 1; i <= 12; i++) {
      xdo('mousemove', src.x + 60 - i * 100, src.y + 60 + i * 20);
      await new Promise((r) => setTimeout(r, 60));
    }
    // A page busy drawing answers late, so the pointer keeps moving a while:
    // each motion asks the engine again whether it takes the drop.
    for (let i = 0; i < 15; i++) {
      xdo('mousemove_relative', '--', i % 2 ? 3 : -3, 0);
      await new Promise((r) => setTimeout(r, 100));
    }
    await new Promise((r) => setTimeout(r, 300));
    if (abandon) {
      source.kill('SIGKILL');
      await ended;
      xdo('mouseup', 1);
      return;
    }
    xdo('mouseup', 1);
    // The drop is still under way when the button is up: the source has yet
    // to send it and hand over the files, and quits once the window is done.
    let timer;
    const gaveUp = new Promise((r) => { timer = setTimeout(r, 10000, false); });
    const done = await Promise.race([ended, gaveUp]);
    clearTimeout(timer);
    if (!done) throw new Error('the drag did not end');
    if (/failed/.test(said)) throw new Error('the window did not take the drop (' + said.trim() + ')');
  } finally {
    source.kill();
  }
}

// The scratch folders and windows of one test file, closed and removed once
// its tests are done: folder() makes one, apps takes the windows to close.
function scratch(prefix) {
  const dirs = [];
  const apps = [];
  require('node:test').after(async () => {
    for (const app of apps) await app.close();
    for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
  });
  const folder = () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    dirs.push(dir);
    return dir;
  };
  return { apps, folder };
}

// A look at the real window for the person running the tests: TOMEL_SHOTS names a folder.
async function shot(app, name) {
  const into = process.env.TOMEL_SHOTS;
  if (!into) return;
  await app.frames(2);
  fs.mkdirSync(into, { recursive: true });
  execFileSync('import', ['-window', 'root', '-display', process.env.DISPLAY, path.join(into, name + '.png')]);
}

// The web process of the window: the WebKitWebProcess whose parent is the application.
function webProcessOf(appPid) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === appPid && /WebKitWebProces/.test(stat)) return Number(entry);
    } catch (_) { /* gone */ }
  }
  throw new Error('no web process under ' + appPid);
}

module.exports = { launch, webProcessOf, windowGeometry, dragAndDrop, scratch, shot, ROOT, BUILD, APP, By, until };
