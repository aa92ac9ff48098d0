// A private desktop for tests that need a window manager (maximise, minimise,
// moves and resizes): its own Xvfb with openbox, a configuration folder
// prepared before the application starts, and the X window's state and real
// pointer input through xdotool, xprop and xwininfo.
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const APP_ID = process.env.TOMEL_APP_ID || 'org.tomel.Tomel';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startXvfb(size) {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', size, '-nolisten', 'tcp'],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    proc.stdout.once('data', (d) => resolve({ proc, display: ':' + d.toString().trim() }));
    proc.once('error', reject);
  });
}

// `settings` goes to the application's settings.json, `gtk` to GTK's
// settings.ini, both under a configuration folder of the desktop's own.
async function startDesktop({ size = '1920x1080x24', settings = null, gtk = null } = {}) {
  const { proc: xvfb, display } = await startXvfb(size);
  const env = { ...process.env, DISPLAY: display };
  const wm = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  const config = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-desktop-'));
  if (settings) {
    fs.mkdirSync(path.join(config, APP_ID), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(config, APP_ID, 'settings.json'), JSON.stringify(settings), { mode: 0o600 });
  }
  if (gtk) {
    fs.mkdirSync(path.join(config, 'gtk-3.0'), { recursive: true });
    const lines = Object.entries(gtk).map(([k, v]) => k + '=' + v);
    fs.writeFileSync(path.join(config, 'gtk-3.0', 'settings.ini'), '[Settings]\n' + lines.join('\n') + '\n');
  }
  await sleep(500);

  const run = (tool, ...args) => execFileSync(tool, args.map(String), { env, encoding: 'utf8' });
  const desktop = {
    display,
    env: { DISPLAY: display, XDG_CONFIG_HOME: config },
    config,
    settingsFile: path.join(config, APP_ID, 'settings.json'),
    run,
    xdo: (...args) => run('xdotool', ...args),
    windowId(title = 'Tomel') {
      // Mapped windows only: GTK's unmapped client leader carries the application's name too.
      return run('xdotool', 'search', '--sync', '--onlyvisible', '--name', '^' + title + '$').trim().split('\n')[0];
    },
    // The X window's place and size on the screen, frame of the window manager excluded.
    geometry(id) {
      const info = run('xwininfo', '-id', id);
      const get = (k) => Number(info.match(new RegExp(k + ':\\s+(-?\\d+)'))[1]);
      return { x: get('Absolute upper-left X'), y: get('Absolute upper-left Y'), width: get('Width'), height: get('Height') };
    },
    // The window manager's frame around the window: [left, right, top, bottom].
    frameExtents(id) {
      const m = run('xprop', '-id', id, '_NET_FRAME_EXTENTS').match(/=\s*([\d, ]+)/);
      return m ? m[1].split(',').map(Number) : null;
    },
    // A point of an element of `app`'s page on the screen, at fractions of its
    // box; the page's origin is read from a real pointer move over window `id`.
    async pointOf(app, id, selector, fx = 0.5, fy = 0.5) {
      const g = desktop.geometry(id);
      await app.value(`window.__origin = null;
        document.addEventListener('mousemove', (e) => { window.__origin = [e.screenX - e.clientX, e.screenY - e.clientY]; },
          { once: true, capture: true });`);
      desktop.xdo('mousemove', g.x + 400, g.y + 400);
      desktop.xdo('mousemove', g.x + 401, g.y + 401);
      const [x, y] = await waitFor(() => app.value('return window.__origin'), 'a pointer move over the page');
      const r = await app.value(`const el = document.querySelector(arguments[0]);
        if (!el) return null; const b = el.getBoundingClientRect();
        return { left: b.left, top: b.top, width: b.width, height: b.height };`, selector);
      assert.ok(r, selector + ' is in the page');
      return { x: Math.round(x + r.left + r.width * fx), y: Math.round(y + r.top + r.height * fy) };
    },
    netState(id) { return run('xprop', '-id', id, '_NET_WM_STATE'); },
    iconic(id) { return /window state: Iconic/.test(run('xprop', '-id', id, 'WM_STATE')); },
    async stop() {
      wm.kill();
      xvfb.kill();
      fs.rmSync(config, { recursive: true, force: true });
    },
    // Writes the whole screen, as the user sees it, to `file`.
    screenshot(file) {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      run('import', '-window', 'root', file);
      return file;
    },
  };
  return desktop;
}

// Waits for `probe` to give a truthy value; the last value is in the failure.
async function waitFor(probe, what, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await sleep(100);
  }
  throw new Error('timed out waiting for ' + what + ' (last: ' + JSON.stringify(last) + ')');
}

module.exports = { startDesktop, waitFor, sleep, APP_ID };
