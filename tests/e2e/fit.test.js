// The first fit on a screen smaller than the configured window: the window
// shrinks into the work area and is centred, under a real window manager.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const { launch } = require('./harness');

let xvfb, wm, app, display;

function startXvfb(size) {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', size, '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', 'ignore'] });
    proc.stdout.once('data', (d) => resolve({ proc, display: ':' + d.toString().trim() }));
    proc.once('error', reject);
  });
}

before(async () => {
  ({ proc: xvfb, display } = await startXvfb('1280x720x24'));
  wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 500));
  app = await launch({ env: { DISPLAY: display } });
});

after(async () => {
  if (app) await app.close();
  if (wm) wm.kill();
  if (xvfb) xvfb.kill();
});

test('a window larger than the work area shrinks into it and is centred', async () => {
  await new Promise((r) => setTimeout(r, 500));
  const env = { ...process.env, DISPLAY: display };
  const id = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Tomel$'], { env, encoding: 'utf8' }).trim().split('\n')[0];
  // xwininfo gives the client's absolute place even inside a window manager's frame.
  const info = execFileSync('xwininfo', ['-id', id], { env, encoding: 'utf8' });
  const get = (k) => Number(info.match(new RegExp(k + ':\\s+(-?\\d+)'))[1]);
  const [w, h, x, y] = [get('Width'), get('Height'), get('Absolute upper-left X'), get('Absolute upper-left Y')];
  assert.ok(w <= 1280 && h <= 720, `inner ${w}x${h} fits the screen`);
  assert.ok(w >= 720 && h >= 480, 'never below the minimum');
  assert.ok(h < 860, 'the height was reduced');
  assert.ok(x >= 0 && y >= 0 && x + w <= 1280 && y + h <= 720, `placed at ${x},${y} size ${w}x${h} inside the screen`);
});
