// The tab strip when it holds more tabs than fit: a real click anywhere on a
// tab activates it, the wheel moves the strip, and the active tab is in view
// after opening, after a click and after each Ctrl+Tab.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { xdo, pause, pointer } = require('./page-pointer');
const { makePdf } = require('../../tools/make_test_pdfs');

const COUNT = 9;
let app;
let dir;
let names;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-tabs-'));
  names = [];
  for (let i = 1; i <= COUNT; i++) {
    const name = `quarterly report of the northern office ${i}.pdf`;
    fs.writeFileSync(path.join(dir, name), makePdf({ pages: [{ text: [{ x: 72, y: 700, size: 24, str: 'Report ' + i }] }] }));
    names.push(name);
  }
  app = await launch({ args: names.map((n) => path.join(dir, n)) });
  await app.web.manage().window().setRect({ x: 0, y: 0, width: 1368, height: 900 });
  await app.until(`return TomelDocuments.list.filter((d) => !!d.pdf).length === ${COUNT} || TomelDocuments.list.length;`,
    { what: 'every document opens' });
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The active tab's name, whether it lies wholly inside the strip, and the
// strip's overflow.
const activeTab = `const strip = document.getElementById('doc-tabs');
  const tab = strip.querySelector('.document-tab.active');
  const s = strip.getBoundingClientRect(); const t = tab.getBoundingClientRect();
  return { name: TomelDocuments.active.name, tab: tab.title, inView: t.left >= s.left - 0.5 && t.right <= s.right + 0.5,
    overflow: strip.scrollWidth - strip.clientWidth };`;

test('with the strip overflowing, a click low on a tab activates it and the active tab stays in view', async () => {
  await app.until(`const strip = document.getElementById('doc-tabs');
    return !strip.hidden && strip.scrollWidth > strip.clientWidth + 100 || strip.scrollWidth;`, { what: 'the strip overflows' });
  const opened = await app.value(activeTab);
  assert.equal(opened.tab, opened.name);
  assert.ok(opened.inView, 'the last opened tab is in view');

  const screen = pointer(app);
  // Each tab whose middle shows, clicked 3 px above its bottom edge, far below its top;
  // a click can move the strip, so each tab is measured just before its click.
  const where = `const strip = document.getElementById('doc-tabs'); const s = strip.getBoundingClientRect();
    return [...strip.querySelectorAll('.document-tab')].map((t) => [t.title, t.getBoundingClientRect()])
      .filter(([, r]) => r.left + r.width / 2 > s.left && r.left + r.width / 2 < s.right)
      .map(([title, r]) => [title, Math.min(r.left + r.width / 2, s.right - 30), r.bottom - 3]);`;
  const visible = (await app.value(where)).map(([title]) => title);
  assert.ok(visible.length >= 3, JSON.stringify(visible));
  for (const title of visible.reverse()) {
    const spot = (await app.value(where)).find(([t]) => t === title);
    if (!spot) continue;
    const [sx, sy] = await screen.screenOf([spot[1], spot[2]]);
    xdo('mousemove', sx, sy);
    await pause();
    xdo('click', 1);
    await app.until(`return TomelDocuments.active.name === arguments[0] || TomelDocuments.active.name;`,
      { what: 'a click activates ' + title, step: 10000 }, title);
    assert.ok((await app.value(activeTab)).inView, title);
  }

  // The wheel over the strip brings the far end into view.
  const [wx, wy] = await screen.screenOf(await app.value(`const r = document.getElementById('doc-tabs').getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];`));
  xdo('mousemove', wx, wy);
  for (let i = 0; i < 30; i++) xdo('click', 5);
  await app.until(`const s = document.getElementById('doc-tabs'); return s.scrollLeft + s.clientWidth >= s.scrollWidth - 1 || s.scrollLeft;`,
    { what: 'the wheel scrolls the strip', step: 10000 });

  // Ctrl+Tab round the whole list: every tab it comes to is in view.
  const start = await app.value('return TomelDocuments.active.name;');
  const seen = [];
  for (let i = 0; i < COUNT; i++) {
    const before = await app.value('return TomelDocuments.active.name;');
    xdo('key', 'ctrl+Tab');
    await app.until(`return TomelDocuments.active.name !== arguments[0] || TomelDocuments.active.name;`,
      { what: 'Ctrl+Tab moves on from ' + before, step: 10000 }, before);
    const now = await app.value(activeTab);
    assert.ok(now.inView, 'after Ctrl+Tab to ' + now.name);
    seen.push(now.name);
  }
  assert.equal(seen[seen.length - 1], start);
  assert.deepEqual(new Set(seen).size, COUNT);
});
