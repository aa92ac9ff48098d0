// The integrated title bar in the real window under a window manager: the
// desktop's caption is gone, the tab strip moves the window, a double click
// there maximises, the top edge resizes, and the page's buttons minimise,
// maximise and close, all with real pointer input.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { launch, BUILD } = require('./harness');
const { startDesktop, waitFor, sleep } = require('./desktop');

let desktop, app, id;

before(async () => {
  desktop = await startDesktop({
    settings: { titlebar: 'integrated' },
    gtk: { 'gtk-decoration-layout': 'menu:minimize,maximize,close' },
  });
  app = await launch({ env: desktop.env });
  id = desktop.windowId();
  await waitFor(async () => (await app.run('return document.documentElement.dataset.windowMaximized')).value,
    'the first repaint of the maximise button');
  // The first fit moves the window once it is framed.
  await sleep(800);
});

after(async () => {
  if (app) await app.close();
  if (desktop) await desktop.stop();
});

const page = (body, ...params) => app.value(body, ...params);

// A point of an element on the screen, at fractions of its box.
const pointOf = (selector, fx, fy) => desktop.pointOf(app, id, selector, fx, fy);

const maximised = () => page('return zirnShell.window.getCurrentWindow().isMaximized()');
const waitMaximised = (want) => waitFor(async () => (await maximised()) === want
  && (await page('return document.documentElement.dataset.windowMaximized')) === String(want), 'maximised ' + want);

// Presses at `from`, moves in small steps by (dx, dy), releases.
async function dragBy(from, dx, dy) {
  desktop.xdo('mousemove', from.x, from.y);
  await sleep(100);
  desktop.xdo('mousedown', 1);
  await sleep(100);
  for (let i = 1; i <= 10; i++) {
    desktop.xdo('mousemove', from.x + Math.round((dx * i) / 10), from.y + Math.round((dy * i) / 10));
    await sleep(40);
  }
  await sleep(200);
  desktop.xdo('mouseup', 1);
  await sleep(300);
}

test('the tab strip is the caption: no desktop frame, buttons in the desktop\'s order at its end', async () => {
  assert.deepEqual(desktop.frameExtents(id), [0, 0, 0, 0], 'the window manager draws no caption');
  const v = await page(`
    const root = document.documentElement;
    const row = document.querySelector('[data-kz-caption-host]');
    const groups = [...row.querySelectorAll(':scope > .kz-caption-buttons')];
    const buttons = [...groups[0].children].map((b) => {
      const r = b.getBoundingClientRect();
      return { cls: b.className, label: b.getAttribute('aria-label'), tab: b.tabIndex, type: b.type,
        svg: !!b.querySelector('svg'), right: r.right, top: r.top, width: r.width, height: r.height };
    });
    const edges = [...document.querySelectorAll('body > .kz-resize-edge')].map((e) => {
      const r = e.getBoundingClientRect();
      return { cls: e.className, left: r.left, width: r.width, height: r.height, top: r.top, cursor: getComputedStyle(e).cursor };
    });
    return {
      mode: ZirnTitlebar.mode(), titlebar: root.dataset.titlebar, mount: root.dataset.titlebarMount,
      platform: root.dataset.captionPlatform, groups: groups.length, last: row.lastElementChild === groups[0],
      buttons, edges, width: innerWidth, caption: root.style.getPropertyValue('--kz-caption-height'),
      rowHeight: row.getBoundingClientRect().height,
    };`);
  assert.equal(v.mode, 'integrated');
  assert.equal(v.titlebar, 'integrated');
  assert.equal(v.mount, 'host');
  assert.equal(v.platform, 'linux');
  assert.equal(v.groups, 1);
  assert.ok(v.last, 'the group ends the row');
  assert.deepEqual(v.buttons.map((b) => [b.cls, b.label]), [
    ['kz-caption-btn kz-caption-min', 'Minimise'],
    ['kz-caption-btn kz-caption-max', 'Maximise'],
    ['kz-caption-btn kz-caption-close', 'Close'],
  ]);
  for (const b of v.buttons) {
    assert.equal(b.tab, -1);
    assert.equal(b.type, 'button');
    assert.ok(b.svg, 'drawn pictures: the Windows icon fonts are not here');
    assert.deepEqual([b.width, b.height, b.top], [46, 32, 0]);
  }
  assert.equal(v.buttons[2].right, v.width, 'close reaches the window\'s edge');
  assert.ok(v.rowHeight >= 32);
  assert.equal(v.caption, v.rowHeight + 'px');
  assert.deepEqual(v.edges.map((e) => [e.cls, e.top, e.height, e.cursor]), [
    ['kz-resize-edge kz-resize-n', 0, 6, 'ns-resize'],
    ['kz-resize-edge kz-resize-nw', 0, 6, 'nwse-resize'],
    ['kz-resize-edge kz-resize-ne', 0, 6, 'nesw-resize'],
  ]);
  assert.deepEqual([v.edges[0].left, v.edges[0].width], [14, v.width - 28]);
  assert.deepEqual([v.edges[1].left, v.edges[1].width, v.edges[2].left + v.edges[2].width], [0, 14, v.width]);
});

test('the title shows the document\'s name, as text; a screenshot of the integrated caption', async (t) => {
  const v = await page(`
    ZirnTitlebar.setTitle('<b>Quarterly</b> report.pdf');
    const title = document.querySelector('.kz-titlebar-title');
    const first = { text: title.textContent, bold: !!title.querySelector('b') };
    ZirnTitlebar.setTitle();
    const cleared = title.textContent;
    ZirnTitlebar.setTitle('Quarterly report.pdf');
    return { first, cleared, now: title.textContent };`);
  assert.deepEqual(v.first, { text: '<b>Quarterly</b> report.pdf', bold: false });
  assert.equal(v.cleared, '');
  assert.equal(v.now, 'Quarterly report.pdf');
  // Off the caption, so no button shows its hover.
  const g = desktop.geometry(id);
  desktop.xdo('mousemove', g.x + 600, g.y + 500);
  await app.frames(2);
  const file = desktop.screenshot(path.join(BUILD, 'e2e-screens', 'titlebar-integrated.png'));
  t.diagnostic(file);
});

test('a press on the empty strip moves the window once the pointer has gone 4 px; a control never does', async () => {
  const start = desktop.geometry(id);
  await dragBy(await pointOf('.kz-titlebar-title'), 120, 70);
  const moved = desktop.geometry(id);
  assert.deepEqual([moved.x - start.x, moved.y - start.y], [120, 70], 'the window follows the pointer from the press');
  assert.deepEqual([moved.width, moved.height], [start.width, start.height]);

  await page(`const s = document.createElement('span'); s.id = 'no-drag-probe'; s.textContent = 'probe';
    s.setAttribute('data-kz-no-drag', ''); document.querySelector('.kz-titlebar-drag').prepend(s);`);
  try {
    for (const selector of ['.ribbon-tab[data-tab="view"]', '#no-drag-probe', '.kz-caption-btn.kz-caption-min']) {
      const from = await pointOf(selector);
      // Off the button before release, so the minimise click never lands.
      await dragBy(from, -60, 40);
      const after = desktop.geometry(id);
      assert.deepEqual([after.x, after.y], [moved.x, moved.y], selector + ' does not drag the window');
    }
    assert.equal(desktop.iconic(id), false);
  } finally {
    await page(`document.getElementById('no-drag-probe').remove();`);
  }
});

test('the top edge and its corners resize the window', async () => {
  const cases = [
    // edge, fraction across it, pointer move, change of [x, y, width, height]
    ['.kz-resize-n', 0.5, [0, -40], [0, -40, 0, 40]],
    ['.kz-resize-nw', 0.5, [-30, -20], [-30, -20, 30, 20]],
    ['.kz-resize-ne', 0.5, [30, 20], [0, 20, 30, -20]],
  ];
  for (const [edge, fx, [dx, dy], want] of cases) {
    const before = desktop.geometry(id);
    await dragBy(await pointOf(edge, fx, 0.5), dx, dy);
    const after = desktop.geometry(id);
    assert.deepEqual([after.x - before.x, after.y - before.y, after.width - before.width, after.height - before.height],
      want, edge);
  }
});

test('a double click on the strip toggles maximised without moving the window; on a tab it does not', async () => {
  assert.equal(await maximised(), false);
  const start = desktop.geometry(id);
  const tab = await pointOf('.ribbon-tab[data-tab="annotate"]');
  desktop.xdo('mousemove', tab.x, tab.y);
  desktop.xdo('click', '--repeat', 2, '--delay', 80, 1);
  await sleep(500);
  assert.equal(await maximised(), false, 'a tab is a control');

  const title = await pointOf('.kz-titlebar-title');
  desktop.xdo('mousemove', title.x, title.y);
  desktop.xdo('click', '--repeat', 2, '--delay', 80, 1);
  await waitMaximised(true);
  const big = desktop.geometry(id);
  assert.ok(big.width >= 1900 && big.height >= 1000, `maximised to ${big.width}x${big.height}`);

  const again = await pointOf('.kz-titlebar-title');
  desktop.xdo('mousemove', again.x, again.y);
  desktop.xdo('click', '--repeat', 2, '--delay', 80, 1);
  await waitMaximised(false);
  const back = desktop.geometry(id);
  assert.deepEqual([back.x, back.y, back.width, back.height], [start.x, start.y, start.width, start.height]);
});

test('the maximise button maximises and restores, and shows which it will do', async () => {
  const state = () => page(`const b = document.querySelector('.kz-caption-max');
    const root = document.documentElement;
    return { label: b.getAttribute('aria-label'), shapes: b.querySelector('svg').children.length,
      inset: root.style.getPropertyValue('--kz-caption-inset'),
      padding: getComputedStyle(document.querySelector('[data-kz-caption-host]')).paddingLeft,
      edges: [...document.querySelectorAll('.kz-resize-edge')].map((e) => getComputedStyle(e).display) };`);
  const normal = await state();
  assert.deepEqual(normal, { label: 'Maximise', shapes: 1, inset: '0px', padding: '8px', edges: ['block', 'block', 'block'] });

  let p = await pointOf('.kz-caption-max');
  desktop.xdo('mousemove', p.x, p.y);
  desktop.xdo('click', 1);
  await waitMaximised(true);
  await waitFor(async () => (await state()).label === 'Restore', 'the restore picture');
  assert.deepEqual(await state(), { label: 'Restore', shapes: 2, inset: '8px', padding: '16px', edges: ['none', 'none', 'none'] });

  p = await pointOf('.kz-caption-max');
  desktop.xdo('mousemove', p.x, p.y);
  desktop.xdo('click', 1);
  await waitMaximised(false);
  await waitFor(async () => (await state()).label === 'Maximise', 'the maximise picture');
  assert.deepEqual(await state(), normal);
});

test('a window that loses focus greys its title and buttons', async () => {
  const look = () => page(`return { active: document.documentElement.dataset.windowActive,
    opacity: getComputedStyle(document.querySelector('.kz-caption-buttons')).opacity,
    title: getComputedStyle(document.querySelector('.kz-titlebar-title')).opacity };`);
  const other = spawn(path.join(BUILD, 'tomel_drag_source'), ['40', '40', BUILD], {
    env: { ...process.env, DISPLAY: desktop.display }, stdio: ['ignore', 'pipe', 'ignore'],
  });
  try {
    await new Promise((resolve) => other.stdout.once('data', resolve));
    desktop.xdo('windowactivate', '--sync', desktop.windowId('drag-source'));
    await waitFor(async () => (await look()).active === 'false', 'focus to go');
    assert.deepEqual(await look(), { active: 'false', opacity: '0.65', title: '0.65' });
    desktop.xdo('windowactivate', '--sync', id);
    await waitFor(async () => (await look()).active === 'true', 'focus to come back');
    assert.deepEqual(await look(), { active: 'true', opacity: '1', title: '0.85' });
  } finally {
    other.kill();
  }
});

test('the window cannot be made smaller than the page\'s minimum of 720 by 480', async () => {
  assert.equal(await maximised(), false);
  const start = desktop.geometry(id);
  const inner = () => page('return [window.innerWidth, window.innerHeight]');
  try {
    // The window manager keeps to the hints GTK gives, GTK's own frame and shadow included.
    desktop.xdo('windowsize', id, 300, 200);
    await waitFor(async () => desktop.geometry(id).width < start.width, 'the window to shrink');
    let last = null;
    await waitFor(async () => {
      const now = await inner();
      const settled = last && now[0] === last[0] && now[1] === last[1];
      last = now;
      return settled;
    }, 'the page to take the new size');
    const [w, h] = last;
    assert.ok(w >= 720 && h >= 480, `the page is ${w} by ${h}`);
    assert.ok(w < 760 && h < 520, `the window went down to its minimum (${w} by ${h})`);
  } finally {
    desktop.xdo('windowsize', id, start.width, start.height);
    await waitFor(async () => desktop.geometry(id).width === start.width, 'the window to grow back');
  }
});

test('the minimise button minimises the window', async () => {
  const p = await pointOf('.kz-caption-min');
  desktop.xdo('mousemove', p.x, p.y);
  desktop.xdo('click', 1);
  await waitFor(() => desktop.iconic(id), 'the window to be minimised');
  assert.match(desktop.netState(id), /_NET_WM_STATE_HIDDEN/);
  desktop.xdo('windowactivate', '--sync', id);
  await waitFor(() => !desktop.iconic(id), 'the window to come back');
});

test('the close button asks to close: a held request keeps the window, a free one closes it', async () => {
  await page(`window.__asked = 0; window.__hold = true;
    await zirnShell.window.getCurrentWindow().onCloseRequested((e) => { window.__asked++; if (window.__hold) e.preventDefault(); });`);
  let p = await pointOf('.kz-caption-close');
  desktop.xdo('mousemove', p.x, p.y);
  desktop.xdo('click', 1);
  await waitFor(async () => (await page('return window.__asked')) === 1, 'the close request');
  await sleep(300);
  assert.ok(desktop.run('xdotool', 'search', '--onlyvisible', '--name', '^Tomel$').trim(), 'a held close keeps the window');

  await page('window.__hold = false;');
  p = await pointOf('.kz-caption-close');
  desktop.xdo('mousemove', p.x, p.y);
  desktop.xdo('click', 1);
  const gone = () => { try { process.kill(app.pid, 0); return false; } catch (_) { return true; } };
  await waitFor(gone, 'the application to end');
});
