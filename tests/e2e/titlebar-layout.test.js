// The integrated caption follows the desktop's button layout: GTK's
// gtk-decoration-layout puts close at the start and maximise alone at the end,
// and the page's buttons go where it says and still work there.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness');
const { startDesktop, waitFor } = require('./desktop');

let desktop, app, id;

before(async () => {
  desktop = await startDesktop({
    settings: { titlebar: 'integrated' },
    gtk: { 'gtk-decoration-layout': 'icon,close:menu,maximize' },
  });
  app = await launch({ env: desktop.env });
  id = desktop.windowId();
  await waitFor(async () => (await app.run('return document.documentElement.dataset.windowMaximized')).value,
    'the first repaint of the maximise button');
});

after(async () => {
  if (app) await app.close();
  if (desktop) await desktop.stop();
});

const page = (body, ...params) => app.value(body, ...params);

test('a caption remembered with another layout is drawn again as the desktop lays it out now', async () => {
  const remembered = JSON.stringify({ mode: 'integrated', maximised: true, height: 40,
    appearance: { platform: 'linux', style: 'system', layout: ':minimize,maximize,close', icons: {}, cornerRadius: 0 } });
  await page(`localStorage.setItem('zirn.titlebar', ${JSON.stringify(remembered)}); return true;`);
  await app.web.navigate().refresh();
  await app.ready();
  await waitFor(async () => {
    const kept = await page(`return localStorage.getItem('zirn.titlebar')`);
    return kept && JSON.parse(kept).appearance.layout === 'close:maximize';
  }, 'the desktop\'s layout to be remembered');
  const v = await page(`
    const root = document.documentElement;
    const row = document.querySelector('[data-kz-caption-host]');
    return { buttons: [...row.querySelectorAll('.kz-caption-btn')].map((b) => b.getAttribute('aria-label')),
      maximised: root.dataset.windowMaximized, inset: root.style.getPropertyValue('--kz-caption-inset'),
      height: root.style.getPropertyValue('--kz-caption-height'), row: row.getBoundingClientRect().height,
      kept: JSON.parse(localStorage.getItem('zirn.titlebar')) };`);
  assert.deepEqual(v.buttons, ['Close', 'Maximise'], 'only the desktop\'s buttons, once each');
  assert.deepEqual([v.maximised, v.inset], ['false', '0px']);
  assert.equal(v.height, v.row + 'px');
  assert.deepEqual([v.kept.mode, v.kept.maximised, v.kept.height], ['integrated', false, v.row]);
});

test('the buttons stand where the desktop\'s layout puts them, and work there', async () => {
  const v = await page(`
    const row = document.querySelector('[data-kz-caption-host]');
    const side = (g) => g && { classes: g.className, buttons: [...g.children].map((b) => b.getAttribute('aria-label')),
      left: g.getBoundingClientRect().left, right: g.getBoundingClientRect().right };
    return { layout: (await zirnShell.invoke('titlebar_appearance', {})).layout,
      first: side(row.firstElementChild), last: side(row.lastElementChild),
      groups: row.querySelectorAll('.kz-caption-buttons').length, width: innerWidth };`);
  assert.equal(v.layout, 'close:maximize');
  assert.equal(v.groups, 2);
  assert.deepEqual([v.first.classes, v.first.buttons, v.first.left], ['kz-caption-buttons kz-caption-start', ['Close'], 0]);
  assert.deepEqual([v.last.classes, v.last.buttons, v.last.right], ['kz-caption-buttons', ['Maximise'], v.width]);

  const click = async (selector) => {
    const p = await desktop.pointOf(app, id, selector);
    desktop.xdo('mousemove', p.x, p.y);
    desktop.xdo('click', 1);
  };
  await click('.kz-caption-max');
  await waitFor(async () => (await page('return document.querySelector(".kz-caption-max").getAttribute("aria-label")')) === 'Restore',
    'the window to be maximised');
  assert.match(desktop.netState(id), /_NET_WM_STATE_MAXIMIZED_HORZ/);

  await click('.kz-caption-close');
  await waitFor(() => { try { process.kill(app.pid, 0); return false; } catch (_) { return true; } }, 'the application to end');
});
