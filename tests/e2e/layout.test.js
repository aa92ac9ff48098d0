// Layout in the real window: the ribbon fitting itself to several window
// widths, the collapsing ribbon, the panes under a real pointer, Ctrl+wheel
// through the X server, and the phone layout at a large interface size.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { Key } = require('selenium-webdriver');
const { launch, By } = require('./harness');

let app;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdo = (...args) => execFileSync('xdotool', args.map(String));
const value = (body, ...params) => app.value(body, ...params);

// Starts what the page's wiring starts, where it has not (yet), and clears
// the File page away so the ribbon and the panes can be reached.
const PREPARE = `
  const $ = (id) => document.getElementById(id);
  if (!document.querySelector('.ribbon-collapse-btn')) ZirnRibbonCollapse.init({ storageKey: 'zirntomel.ribbonCollapsed' });
  if ($('nav-handle').getAttribute('role') !== 'separator') {
    Panes.resizable({ handle: $('nav-handle'), variable: '--pane-nav', key: 'tomel.nav', min: 160, max: 480, initial: 232 });
    Panes.resizable({ handle: $('inspector-handle'), variable: '--pane-inspector', key: 'tomel.inspector', edge: 'end', min: 220, max: 520, initial: 280 });
  }
  if (!$('phone-top')) TomelPhone.init();
  $('backstage').classList.add('hidden');
  for (const el of document.querySelectorAll('.ribbon-tab, .ribbon-panel')) el.classList.toggle('active', el.dataset.tab === 'home');
  return true;`;

async function reload() {
  await app.web.navigate().refresh();
  await app.ready();
  await value(PREPARE);
  await app.frames(2);
}

async function size(width, height = 800) {
  await app.web.manage().window().setRect({ x: 0, y: 0, width, height });
  await app.web.wait(async () => (await value('return innerWidth;')) === width, 5000);
  await app.frames(3);
}

// The web view's origin on the screen, from one real pointer move.
let origin = null;
async function toScreen(x, y) {
  if (!origin) {
    await value(`window.__move = null; document.addEventListener('mousemove', (e) => { __move = [e.clientX, e.clientY]; }, true); return 1;`);
    xdo('mousemove', 200, 200);
    await sleep(50);
    xdo('mousemove', 210, 220);
    await app.web.wait(async () => !!(await value('return __move && __move[0] !== 200 ? __move : null;')), 3000);
    const [cx, cy] = await value('return __move;');
    origin = [210 - cx, 220 - cy];
  }
  return [Math.round(x + origin[0]), Math.round(y + origin[1])];
}

async function drag(from, dx, { hold } = {}) {
  const [sx, sy] = await toScreen(from.x, from.y);
  xdo('mousemove', sx, sy);
  await sleep(60);
  xdo('mousedown', 1);
  await sleep(60);
  xdo('mousemove', sx + Math.round(dx / 2), sy);
  await sleep(60);
  xdo('mousemove', sx + dx, sy);
  await sleep(100);
  const during = hold ? await hold() : null;
  xdo('mouseup', 1);
  await sleep(120);
  return during;
}

// WebDriver's own clicks miss under an interface zoom, so the pointer goes
// through the X server at the zoomed position.
async function tap(selector, zoomFactor = 1) {
  const c = await value(`const b = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: b.left + b.width / 2, y: b.top + b.height / 2 };`);
  const [sx, sy] = await toScreen(c.x * zoomFactor, c.y * zoomFactor);
  xdo('mousemove', sx, sy);
  await sleep(60);
  xdo('click', 1);
  await sleep(150);
}

const centre = (id) => value(`const b = document.getElementById(${JSON.stringify(id)}).getBoundingClientRect();
  return { x: b.left + b.width / 2, y: b.top + b.height / 2 };`);

before(async () => {
  app = await launch();
  await value('localStorage.clear(); return 1;');
  await reload();
});
after(async () => { if (app) await app.close(); });

// What the ribbon looks like now: per panel, the fit and every shed control
// with the group it sits in, checked against the rules that hold at any width.
const STATE = `
  const out = { panels: {}, rows: [] };
  const seen = new Map();
  for (const el of document.querySelectorAll('[data-shed]')) {
    const key = el.id || el.querySelector('input').id;
    seen.set(key, (seen.get(key) || 0) + 1);
  }
  out.duplicates = [...seen].filter(([, n]) => n !== 1).map(([k]) => k);
  for (const panel of document.querySelectorAll('.ribbon-panel')) {
    const p = { fits: panel.scrollWidth <= panel.clientWidth, overflowing: panel.classList.contains('ribbon-overflowing'),
      shed: [], problems: [] };
    for (const group of panel.querySelectorAll('.ribbon-group')) {
      const more = group.querySelector('details.group-more');
      const box = group.querySelector('.more-shed');
      const shed = box ? Array.from(box.children) : [];
      for (const el of shed) p.shed.push(el.id || el.querySelector('input').id);
      const label = group.querySelector('.ribbon-group-label');
      if (more && more.hidden !== (shed.length === 0)) p.problems.push('More shown wrongly in ' + label.textContent);
      if (more && more.classList.contains('collapsed') !== label.hidden) p.problems.push('label and collapse disagree in ' + label.textContent);
      for (const el of shed) if (el.closest('.ribbon-group') !== group) p.problems.push(el.id + ' left its group');
    }
    out.panels[panel.dataset.tab] = p;
  }
  for (const row of document.querySelectorAll('.ribbon-row')) {
    out.rows.push(Array.from(row.childNodes).map((n) => (n.nodeType === 3 ? '_' : n.id || n.className)).join(','));
  }
  return out;`;

test('the ribbon sheds into its groups as the window narrows and takes everything back as it widens', async () => {
  await size(1360);
  const wide = await value(STATE);
  const widths = [1360, 1100, 900, 760];
  const at = new Map();
  for (const w of [...widths, ...widths.slice(0, -1).reverse()]) {
    await size(w);
    const s = await value(STATE);
    assert.deepEqual(s.duplicates, [], 'one of each control at ' + w);
    for (const [tab, p] of Object.entries(s.panels)) {
      assert.deepEqual(p.problems, [], `${tab} at ${w}`);
      assert.equal(p.overflowing, !p.fits, `${tab} at ${w}: overflowing exactly when it does not fit`);
    }
    const shed = Object.fromEntries(Object.entries(s.panels).map(([tab, p]) => [tab, p.shed.slice().sort()]));
    if (at.has(w)) assert.deepEqual(shed, at.get(w), 'the same ribbon at the same width, ' + w);
    at.set(w, shed);
  }
  // A narrower window sheds no fewer controls, though which ones may change:
  // a group emptied leaves room to take another's control back.
  const count = (w) => Object.values(at.get(w)).reduce((n, list) => n + list.length, 0);
  for (let i = 1; i < widths.length; i++) {
    assert.ok(count(widths[i]) >= count(widths[i - 1]), `no fewer shed at ${widths[i]} than at ${widths[i - 1]}`);
  }
  const narrow = at.get(760);
  assert.ok(Object.values(narrow).some((list) => list.length > 0), 'something is shed at 760');
  await size(1360);
  assert.deepEqual((await value(STATE)).rows, wide.rows, 'every control is back in its place and order');
});

test('a More the user opened stays open across a resize, inside the window; the Mores act as one set', async () => {
  await size(900);
  const mores = await app.web.findElements(By.css('.ribbon-panel.active details.group-more:not([hidden]) > summary'));
  assert.ok(mores.length >= 2);
  await mores[0].click();
  await mores[1].click();
  const open = () => value(`return Array.from(document.querySelectorAll('details.group-more'), (d, i) => d.open ? i : -1).filter((i) => i >= 0);`);
  assert.equal((await open()).length, 1, 'opening a second More closes the first');
  await size(800);
  await app.frames(2);
  const placed = await value(`const d = document.querySelector('details.group-more[open]');
    const m = d && d.querySelector('.group-more-menu').getBoundingClientRect();
    return d ? { left: m.left, right: m.right, width: innerWidth } : null;`);
  assert.ok(placed, 'still open after the relayout');
  assert.ok(placed.left >= 8 - 0.5 && placed.right <= placed.width - 8 + 0.5, JSON.stringify(placed));

  await app.web.findElement(By.css('body')).sendKeys(Key.ESCAPE);
  assert.deepEqual(await open(), []);
  assert.equal(await value(`return document.activeElement.tagName;`), 'SUMMARY', 'focus goes back to the More');

  const again = await app.web.findElement(By.css('.ribbon-panel.active details.group-more:not([hidden]) > summary'));
  await again.click();
  await app.web.findElement(By.id('statusbar')).click();
  assert.deepEqual(await open(), [], 'a click elsewhere closes it');
  await size(1360);
});

test('Ctrl+F1, the pin and a tab fold the ribbon and drop its panel over the document without moving it', async () => {
  await size(1100);
  const top = () => value(`return document.getElementById('workspace').getBoundingClientRect().top;`);
  const state = () => value(`const r = document.querySelector('.ribbon');
    return { collapsed: r.classList.contains('is-collapsed'), open: r.classList.contains('is-open'),
      stored: localStorage.getItem('zirntomel.ribbonCollapsed'),
      visible: getComputedStyle(document.querySelector('.ribbon-panel[data-tab="home"]')).visibility,
      inert: document.querySelector('.ribbon-content').hasAttribute('inert') };`);
  const expandedTop = await top();
  await app.web.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, Key.F1));
  assert.deepEqual(await state(), { collapsed: true, open: false, stored: '1', visible: 'hidden', inert: true });
  const collapsedTop = await top();
  assert.ok(collapsedTop < expandedTop - 40, 'the document takes the panel\'s room');

  const home = await app.web.findElement(By.css('.ribbon-tab[data-tab="home"]'));
  await home.click();
  assert.deepEqual(await state(), { collapsed: true, open: true, stored: '1', visible: 'visible', inert: false });
  assert.equal(await top(), collapsedTop, 'the overlay does not move the document');
  const overlay = await value(`const t = document.querySelector('.ribbon-tabs').getBoundingClientRect();
    const c = document.querySelector('.ribbon-content').getBoundingClientRect(); return [t.bottom, c.top, c.height];`);
  assert.ok(Math.abs(overlay[0] - overlay[1]) <= 1 && overlay[2] > 40, 'the panel hangs under the tabs: ' + overlay);
  await home.click();
  assert.equal((await state()).open, false, 'a second click on the open tab closes it');

  await home.click();
  await app.web.findElement(By.css('body')).sendKeys(Key.ESCAPE);
  assert.equal((await state()).open, false, 'Escape closes it');

  const focused = () => value(`const a = document.activeElement; return a.id || a.dataset.tab || a.tagName;`);
  await value(`document.querySelector('.ribbon-tab[data-tab="home"]').focus(); return 1;`);
  await home.sendKeys(Key.ENTER);
  assert.equal((await state()).open, true);
  assert.equal(await focused(), 'cmd-open', 'from the keyboard, focus goes into the panel');
  await app.web.switchTo().activeElement().sendKeys(Key.ESCAPE);
  assert.equal((await state()).open, false);
  assert.equal(await focused(), 'home', 'and comes back to the tab');

  await home.click();
  await app.web.findElement(By.id('tool-select')).click();
  await app.web.wait(async () => !(await state()).open, 2000, 'a command closes the overlay once it ran');
  await home.click();
  await app.web.findElement(By.id('statusbar')).click();
  assert.equal((await state()).open, false, 'a press outside the ribbon closes it');

  await reload();
  assert.equal((await state()).collapsed, true, 'remembered on this machine');
  await app.web.findElement(By.css('.ribbon-tab[data-tab="home"]')).click();
  await app.web.findElement(By.css('.ribbon-collapse-btn')).click();
  assert.deepEqual(await state(), { collapsed: false, open: false, stored: '0', visible: 'visible', inert: false });
  assert.equal(await top(), expandedTop);
  assert.equal(await value(`return document.querySelector('.ribbon-collapse-btn').title;`), 'Collapse the ribbon (Ctrl+F1)');
  await size(1360);
});

test('the panes resize under a real pointer and from the keys, within their limits, and keep their widths', async () => {
  await size(1360);
  await value(`for (const id of ['nav-pane', 'nav-handle', 'inspector', 'inspector-handle']) document.getElementById(id).hidden = false; return 1;`);
  await app.frames(2);
  const pane = (id) => value(`const root = document.documentElement;
    return { width: document.getElementById(${JSON.stringify(id)}).clientWidth,
      nav: root.style.getPropertyValue('--pane-nav'), inspector: root.style.getPropertyValue('--pane-inspector'),
      storedNav: localStorage.getItem('kestrune.pane.tomel.nav'), storedInspector: localStorage.getItem('kestrune.pane.tomel.inspector'),
      resizing: root.classList.contains('pane-resizing') };`);

  let p = await pane('nav-pane');
  assert.equal(p.nav, '232px');
  assert.equal(p.width, 232);
  const during = await drag(await centre('nav-handle'), 60, { hold: () => pane('nav-pane') });
  assert.equal(during.resizing, true);
  assert.equal(during.storedNav, null, 'nothing stored while dragging');
  p = await pane('nav-pane');
  assert.deepEqual([p.width, p.nav, p.storedNav, p.resizing], [292, '292px', '292', false]);

  await drag(await centre('nav-handle'), 900);
  assert.equal((await pane('nav-pane')).width, 480, 'no wider than the maximum');
  await drag(await centre('inspector-handle'), -40);
  p = await pane('inspector');
  assert.deepEqual([p.width, p.storedInspector], [320, '320']);

  const handle = await app.web.findElement(By.id('nav-handle'));
  await value(`document.getElementById('nav-handle').focus(); return 1;`);
  await handle.sendKeys(Key.HOME);
  assert.equal((await pane('nav-pane')).width, 160);
  await handle.sendKeys(Key.ARROW_RIGHT, Key.chord(Key.SHIFT, Key.ARROW_RIGHT));
  p = await pane('nav-pane');
  assert.deepEqual([p.width, p.storedNav], [224, '224']);

  await reload();
  await value(`for (const id of ['nav-pane', 'nav-handle']) document.getElementById(id).hidden = false; return 1;`);
  p = await pane('nav-pane');
  assert.deepEqual([p.width, p.nav, p.inspector], [224, '224px', '320px'], 'remembered across a reload');

  const [sx, sy] = await toScreen(...Object.values(await centre('nav-handle')));
  xdo('mousemove', sx, sy);
  xdo('click', '--repeat', 2, '--delay', 80, 1);
  await sleep(200);
  p = await pane('nav-pane');
  assert.deepEqual([p.width, p.storedNav], [232, null], 'a double-click resets and forgets');
  await value(`for (const id of ['nav-pane', 'nav-handle', 'inspector', 'inspector-handle']) document.getElementById(id).hidden = true; return 1;`);
});

test('Ctrl and the wheel zoom the document around the pointer and never the page itself', async () => {
  await size(1200);
  await value(`
    const box = document.createElement('div');
    box.id = 'zoom-probe';
    box.style.cssText = 'position:fixed;left:100px;top:150px;width:400px;height:300px;overflow:auto;z-index:1000;background:#fff';
    const inner = document.createElement('div');
    inner.style.cssText = 'width:2000px;height:2000px;background:linear-gradient(45deg,#fc0,#09f)';
    box.appendChild(inner);
    document.body.appendChild(box);
    box.scrollLeft = 100;
    box.scrollTop = 300;
    window.__zoom = 1;
    window.__deltas = [];
    document.addEventListener('wheel', (e) => { if (e.ctrlKey) __deltas.push([e.deltaY, e.deltaMode]); }, true);
    window.__probe = ZirnWheelZoom.attach({
      get: () => __zoom,
      set: (z) => { __zoom = z; inner.style.width = 2000 * z + 'px'; inner.style.height = 2000 * z + 'px'; },
      min: 0.25, max: 4,
      scroller: () => box,
      enabled: (e) => !!e.target.closest('#zoom-probe'),
    });
    return 1;`);
  const page = () => value(`return { width: innerWidth, scale: visualViewport.scale, ratio: devicePixelRatio };`);
  const before = await page();
  const [sx, sy] = await toScreen(300, 250);
  xdo('mousemove', sx, sy);
  await sleep(80);
  xdo('keydown', 'ctrl');
  xdo('click', 4);
  xdo('keyup', 'ctrl');
  await app.web.wait(async () => (await value('return __zoom;')) !== 1, 3000);
  const r = await value(`const [dy, mode] = __deltas[0];
    const want = ZirnWheelZoom.factorFor({ deltaY: dy, deltaMode: mode }, 1.1);
    const box = document.getElementById('zoom-probe');
    return { zoom: __zoom, want, left: box.scrollLeft, top: box.scrollTop, dy };`);
  assert.ok(r.dy < 0, 'the wheel rolled away from the user');
  assert.ok(Math.abs(r.zoom - r.want) < 1e-9 && r.zoom > 1, JSON.stringify(r));
  // The spot under the pointer (200, 100 into the box) stays: (offset + 200) / zoom is the content point.
  assert.ok(Math.abs((r.left + 200) / r.zoom - 300) < 1.5, 'horizontal spot kept: ' + r.left);
  assert.ok(Math.abs((r.top + 100) / r.zoom - 400) < 1.5, 'vertical spot kept: ' + r.top);
  assert.deepEqual(await page(), before, 'the engine did not zoom the page');

  const [ox, oy] = await toScreen(900, 400);
  xdo('mousemove', ox, oy);
  await sleep(80);
  await value(`window.__outside = null; window.addEventListener('wheel', (e) => { __outside = e.defaultPrevented; }, { once: true }); return 1;`);
  xdo('keydown', 'ctrl');
  xdo('click', 4);
  xdo('keyup', 'ctrl');
  await app.web.wait(async () => (await value('return __outside;')) !== null, 3000);
  assert.equal(await value('return __outside;'), true, 'a declined gesture still keeps the engine from zooming');
  assert.equal(await value('return __zoom;'), r.zoom);
  assert.deepEqual(await page(), before);
  await value(`__probe.detach(); document.getElementById('zoom-probe').remove(); return 1;`);
});

test('below 600 CSS px the phone layout takes over and keeps the window controls reachable', async () => {
  await size(720);
  await toScreen(0, 0);
  const zoom = (f) => value(`await zirnShell.webview.getCurrentWebview().setZoom(${f});
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return innerWidth;`);
  const look = () => value(`const box = (s) => { const e = document.querySelector(s); if (!e) return null;
      const b = e.getBoundingClientRect(); return getComputedStyle(e).display === 'none' || !b.width ? null : { top: b.top, bottom: b.bottom, width: b.width }; };
    return { layout: document.documentElement.getAttribute('data-layout'), titlebar: document.documentElement.getAttribute('data-titlebar'),
      tabs: box('.ribbon-tab[data-tab="home"]'), content: box('.ribbon-content'), status: box('#statusbar'),
      top: box('#phone-top'), tasks: box('#phone-tasks'), caption: box('.kz-caption-buttons'), drag: box('.kz-titlebar-drag'),
      buttons: Array.from(document.querySelectorAll('.kz-caption-btn'), (b) => b.getBoundingClientRect().width > 0) };`);
  try {
    assert.equal(await zoom(1.2), 600);
    let l = await look();
    assert.equal(l.layout, null, '600 CSS px is still the desktop');
    assert.ok(l.tabs && l.content && l.status);

    assert.equal(await zoom(720 / 599), 599);
    assert.equal((await look()).layout, 'phone', '599 CSS px is a phone');
    assert.ok((await zoom(1.25)) < 600);
    l = await look();
    assert.equal(l.layout, 'phone');
    assert.deepEqual([l.tabs, l.content, l.status], [null, null, null], 'ribbon tabs, panels and status bar give way');
    assert.ok(l.top && l.tasks, 'top bar and task strip show');
    // The desktop never measured the strips: the phone does once it takes over.
    const below = await value(`return getComputedStyle(document.documentElement).getPropertyValue('--phone-below').trim();`);
    assert.equal(below, Math.round(l.tasks.bottom - l.tasks.top) + 'px', 'sheets stand on the task strip');
    if (l.titlebar === 'integrated') {
      assert.ok(l.caption && l.caption.top === 0, 'the caption buttons stay at the top of the window');
      assert.deepEqual(l.buttons, [true, true, true]);
      assert.ok(l.drag && l.drag.width > 100, 'an empty stretch of caption to move the window by');
      assert.ok(l.top.top >= l.caption.bottom - 0.5, 'the top bar sits under the caption');
    }

    const edges = await value(`TomelPhone.insets({ top: 24, bottom: 48, left: 'wide', right: -5, ime: 0 });
      const bs = document.getElementById('backstage');
      bs.classList.remove('hidden');
      const top = document.getElementById('phone-top').getBoundingClientRect();
      const back = document.getElementById('phone-back').getBoundingClientRect();
      const page = bs.getBoundingClientRect();
      const style = document.documentElement.style;
      const out = { content: back.top - top.top, pageTop: page.top - top.top, pageBottom: innerHeight - page.bottom,
        sides: [style.getPropertyValue('--safe-left'), style.getPropertyValue('--safe-right')] };
      bs.classList.add('hidden');
      TomelPhone.insets({ top: 0, bottom: 0, left: 0, right: 0, ime: 0 });
      return out;`);
    assert.deepEqual(edges, { content: 30, pageTop: 81, pageBottom: 106, sides: ['0px', '0px'] },
      'the safe areas push the top bar down and the File page in; unreadable and negative insets count as 0');

    await tap('#phone-more', 1.25);
    const menu = await value(`return Array.from(document.querySelectorAll('#phone-menu .phone-menu-item'), (b) => [b.textContent, b.hidden ? 'hidden' : b.disabled ? 'off' : 'on']);`);
    assert.deepEqual(menu.filter(([, s]) => s === 'on').map(([t]) => t), ['Open', 'Settings', 'Help']);
    assert.deepEqual(menu.filter(([, s]) => s === 'hidden').map(([t]) => t), ['Export annotations']);
    assert.equal(await value('return document.getElementById("phone-scrim").hidden;'), false);
    assert.equal(await value('return TomelPhone.back();'), true, 'Back closes the menu first');
    assert.equal(await value('return document.getElementById("phone-menu").hidden && document.getElementById("phone-scrim").hidden;'), true);
    assert.equal(await value('return TomelPhone.back();'), false, 'with nothing open and no document Back has nothing left');

    await tap('.phone-task[data-task="view"]', 1.25);
    const tools = await value(`return { task: TomelPhone.task,
      tools: Array.from(document.querySelectorAll('#phone-tools .phone-tool'), (b) => b.getAttribute('aria-label') + (b.hidden ? ' hidden' : b.disabled ? ' off' : ' on')) };`);
    assert.deepEqual(tools, { task: 'view', tools: ['Reading hidden', 'Fit width off', 'Fit page off', 'Zoom out off', 'Zoom in off', 'Actual size off'] },
      'without a document the view tools wait and the books-only one hides');

    await value(`ZirnRibbonCollapse.init({}).collapse(); return 1;`);
    await tap('.phone-task[data-task="annotate"]', 1.25);
    assert.equal(await zoom(1), 720);
    l = await look();
    assert.equal(l.layout, null);
    assert.ok(l.tabs && l.status, 'the ribbon is back');
    assert.equal(l.top, null);
    assert.equal(await value(`return document.querySelector('.ribbon').classList.contains('is-open');`), false,
      'a collapsed ribbon comes back folded, not with a task\'s panel dropped over the document');
    await value(`ZirnRibbonCollapse.init({}).expand(); return 1;`);
  } finally {
    await zoom(1);
    await value(`TomelPhone.back(); for (const el of document.querySelectorAll('.ribbon-tab, .ribbon-panel')) el.classList.toggle('active', el.dataset.tab === 'home'); return 1;`);
  }
});
