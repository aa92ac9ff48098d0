// The "system" title bar in the real window under a window manager: the
// desktop's caption stays and the page draws no window controls; a change of
// mode is stored and shows only from the next start, and a page that asks for
// the integrated caption in a window built without it falls back.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, BUILD } = require('./harness');
const { startDesktop, waitFor } = require('./desktop');

let desktop, app, id;

before(async () => {
  desktop = await startDesktop({ settings: { titlebar: 'system' } });
  app = await launch({ env: desktop.env });
  id = desktop.windowId();
});

after(async () => {
  if (app) await app.close();
  if (desktop) await desktop.stop();
});

const page = (body, ...params) => app.value(body, ...params);

const drawn = () => page(`const root = document.documentElement;
  return { mode: ZirnTitlebar.mode(), titlebar: root.dataset.titlebar || null,
    mount: root.dataset.titlebarMount || null, platform: root.dataset.captionPlatform || null,
    buttons: document.querySelectorAll('.kz-caption-buttons, .kz-caption-btn').length,
    edges: [...document.querySelectorAll('.kz-resize-edge')].filter((e) => getComputedStyle(e).display !== 'none').length };`);

const nothingDrawn = { mode: 'system', titlebar: 'system', mount: null, platform: null, buttons: 0, edges: 0 };

test('the desktop keeps its caption and the page draws no window controls', async (t) => {
  await waitFor(async () => (await drawn()).titlebar, 'the mode to be decided');
  assert.deepEqual(await drawn(), nothingDrawn);
  const [, , top] = desktop.frameExtents(id);
  assert.ok(top > 0, 'the window manager draws the caption');

  const title = await page(`ZirnTitlebar.setTitle('Quarterly report.pdf');
    const t = document.querySelector('.kz-titlebar-title').getBoundingClientRect();
    const d = document.querySelector('.kz-titlebar-drag').getBoundingClientRect();
    return { text: document.querySelector('.kz-titlebar-title').textContent,
      centre: t.left + t.width / 2, free: d.left + d.width / 2 };`);
  assert.equal(title.text, 'Quarterly report.pdf');
  assert.ok(Math.abs(title.centre - title.free) < 1, 'the name is centred in the strip\'s free space');

  const g = desktop.geometry(id);
  desktop.xdo('mousemove', g.x + 600, g.y + 500);
  await app.frames(2);
  t.diagnostic(desktop.screenshot(path.join(BUILD, 'e2e-screens', 'titlebar-system.png')));
});

test('a window built with the system caption refuses the integrated one', async () => {
  const v = await page(`try { await zirnShell.invoke('titlebar_install', {}); return 'installed'; } catch (e) { return e; }`);
  assert.equal(v, 'This window opened with the system\'s title bar; the integrated one shows from the next start.');
});

// The caption the last start drew comes back before the first paint; the
// window's own answers still decide.
const REMEMBERED_INTEGRATED = JSON.stringify({ mode: 'integrated', maximised: true, height: 40,
  appearance: { platform: 'linux', style: 'system', layout: ':minimize,maximize,close', icons: {}, cornerRadius: 0 } });

test('an integrated caption remembered from an earlier start is taken down in a window with the system one', async () => {
  await page(`localStorage.setItem('zirn.titlebar', ${JSON.stringify(REMEMBERED_INTEGRATED)}); return true;`);
  await app.web.navigate().refresh();
  await app.ready();
  await waitFor(async () => {
    const kept = await page(`return localStorage.getItem('zirn.titlebar')`);
    return kept && JSON.parse(kept).mode === 'system';
  }, 'the system caption to be remembered');
  assert.deepEqual(await drawn(), nothingDrawn);
  assert.equal(await page(`const s = document.documentElement.style;
    return s.getPropertyValue('--kz-caption-height') + s.getPropertyValue('--kz-caption-inset')`), '');
});

test('setMode stores the choice and changes nothing on screen; a reload then falls back to the system caption', async () => {
  const extents = desktop.frameExtents(id);
  await page(`ZirnTitlebar.setMode('sideways'); ZirnTitlebar.setMode('integrated');`);
  await waitFor(() => fs.existsSync(desktop.settingsFile)
    && JSON.parse(fs.readFileSync(desktop.settingsFile, 'utf8')).titlebar === 'integrated', 'the stored choice');
  assert.equal((await drawn()).buttons, 0);
  const kept = JSON.parse(await page(`return localStorage.getItem('zirn.titlebar')`));
  assert.deepEqual([kept.mode, kept.appearance.platform], ['integrated', 'linux'], 'the next start first draws the chosen caption');
  assert.deepEqual(desktop.frameExtents(id), extents);

  // The page now asks for the integrated caption; the window still has the desktop's.
  await app.web.navigate().refresh();
  await app.ready();
  await waitFor(() => app.consoleLines().some((l) => l.includes('Could not install integrated window controls')),
    'the warning in the console');
  const after = await drawn();
  assert.deepEqual({ ...after, mount: null, platform: null }, nothingDrawn);
  assert.equal(after.platform, 'linux', 'the page did ask for the integrated caption');
  assert.deepEqual(desktop.frameExtents(id), extents);
});
