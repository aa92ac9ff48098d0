// One document of each kind open in the real window (PDF, EPUB, Markdown,
// XPS): the key map acts from inside the frames books and Markdown are drawn
// in, pressed as real keys through the X server; and the ribbon fits every
// tab of every kind at four window widths, measured as drawn.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch, By } = require('./harness');
const F = require('./book-fixtures');
const X = require('./xps-fixtures');
const { makePdf } = require('../../tools/make_test_pdfs.js');

let app;
let dir;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdo = (...args) => execFileSync('xdotool', args.map(String));
const run = (body, ...params) => app.value(body, ...params);
const waitFor = (body, ms = 15000, ...args) => app.web.wait(async () => !!(await app.run(body, ...args)).value, ms,
  'waiting for: ' + body + ' ' + JSON.stringify(args));

const NAMES = { pdf: 'Report.pdf', epub: 'River Book.epub', markdown: 'Notes.md', xps: 'Plan.xps' };

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-kinds-'));
  const pages = Array.from({ length: 4 }, (_, i) => ({ text: [{ x: 72, y: 700, size: 24, str: 'Report page ' + (i + 1) }] }));
  fs.writeFileSync(path.join(dir, NAMES.pdf), makePdf({ pages }));
  const chapters = [1, 2, 3].map((n) => ({
    id: 'ch' + n, title: 'Chapter ' + n, paragraphs: Array.from({ length: 12 }, (_, i) => F.prose(n * 17 + i, 70)),
  }));
  fs.writeFileSync(path.join(dir, NAMES.epub), F.epub({ title: 'The River Book', chapters }));
  const part = (n) => '# Part ' + n + '\n\n' + Array.from({ length: 8 }, (_, i) => F.prose(n * 5 + i, 60)).join('\n\n') + '\n';
  fs.writeFileSync(path.join(dir, NAMES.markdown), [1, 2, 3].map(part).join('\n'));
  fs.writeFileSync(path.join(dir, NAMES.xps), X.xps({ pages: [{}, {}, {}] }));
  app = await launch({ args: Object.values(NAMES).map((n) => path.join(dir, n)) });
  await app.until('const n = window.TomelDocuments ? TomelDocuments.list.length : 0; return n === 4 || n;',
    { what: 'four documents opened' });
  await run(`window.__t = {
    doc: (name) => TomelDocuments.list.find((d) => d.name === name),
    sections: (d) => d.renderer.getContents().map((c) => c.doc),
  };`);
});

after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function size(width) {
  await app.web.manage().window().setRect({ x: 0, y: 0, width, height: 760 });
  await app.web.wait(async () => (await run('return innerWidth;')) === width, 5000, 'the window at ' + width);
  await app.frames(3);
}

// The web view's origin on the screen, from one real pointer move over the
// ribbon (a move over a frame reaches the frame's document, not the page's).
let origin = null;
async function toScreen(x, y) {
  if (!origin) {
    await run(`window.__move = null; document.addEventListener('mousemove', (e) => { __move = [e.clientX, e.clientY]; }, true);`);
    xdo('mousemove', 600, 90);
    await app.web.wait(async () => !!(await run('return __move;')), 5000, 'the pointer reaches the page');
    await run('__move = null;');
    xdo('mousemove', 610, 100);
    await app.web.wait(async () => !!(await run('return __move;')), 5000, 'the pointer moves in the page');
    const [cx, cy] = await run('return __move;');
    origin = [610 - cx, 100 - cy];
  }
  return [Math.round(x + origin[0]), Math.round(y + origin[1])];
}

async function clickAt({ x, y }) {
  const [sx, sy] = await toScreen(x, y);
  xdo('mousemove', sx, sy);
  await sleep(60);
  xdo('click', 1);
}

async function show(name) {
  await run('TomelDocuments.activate(__t.doc(arguments[0]));', name);
  await waitFor('const d = __t.doc(arguments[0]); return !d.renderer || (d.loc !== null && __t.sections(d).length > 0);', 15000, name);
}

// A click into the text of the section on screen; resolves once its frame has the focus.
async function intoFrame(name, before) {
  const at = await run(`const r = __t.doc(arguments[0]).scroller.getBoundingClientRect();
    return { x: r.left + r.width / 3, y: r.top + r.height / 2 };`, name);
  // A click the busy engine drops is given again, a few times at most.
  for (let tries = 1; ; tries++) {
    await clickAt(at);
    const r = await app.run('return __t.sections(__t.doc(arguments[0])).some((s) => s.hasFocus());', name);
    if (r.value) return;
    try {
      await waitFor('return __t.sections(__t.doc(arguments[0])).some((s) => s.hasFocus());', 3000, name, 'before ' + before);
      return;
    } catch (e) {
      if (tries === 3) throw e;
    }
  }
}

test('the key map acts from inside a book\'s and a Markdown document\'s frame, and typing there stays there', async () => {
  await size(1280);
  await run(`window.__asked = [];
    window.TomelStart = Object.assign(Object.create(TomelStart), { pick: () => { __asked.push('pick'); } });
    window.TomelSaving = { close: (d) => { __asked.push('close ' + d.name); } };`);
  for (const name of [NAMES.epub, NAMES.markdown]) {
    await show(name);
    await run('await __t.doc(arguments[0]).goToPage(1);', name);
    await waitFor('return __t.doc(arguments[0]).page === 1;', 10000, name);

    // A text field in the frame keeps its letters and its caret keys.
    const field = await run(`const s = __t.sections(__t.doc(arguments[0]))[0];
      const input = s.createElement('input'); input.id = 'typed'; s.body.prepend(input);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const f = s.defaultView.frameElement.getBoundingClientRect(); const b = input.getBoundingClientRect();
      return { x: f.left + b.left + b.width / 2, y: f.top + b.top + b.height / 2 };`, name);
    await clickAt(field);
    await waitFor('const s = __t.sections(__t.doc(arguments[0]))[0]; return s.hasFocus() && s.activeElement.id === "typed";', 5000, name);
    xdo('type', 'ab');
    xdo('key', 'Home', 'c', 'End', 'd');
    await waitFor('return __t.sections(__t.doc(arguments[0]))[0].getElementById("typed").value === "cabd";', 5000, name);
    assert.equal(await run('return __t.doc(arguments[0]).page;', name), 1, name + ': Home and End in a field move its caret only');
    await run('__t.sections(__t.doc(arguments[0]))[0].getElementById("typed").remove();', name);

    await intoFrame(name, 'ctrl+plus');
    const scale = await run('return __t.doc(arguments[0]).scale;', name);
    xdo('key', 'ctrl+plus');
    await waitFor('return __t.doc(arguments[0]).scale > arguments[1];', 5000, name, scale);

    await intoFrame(name, 'End');
    xdo('key', 'End');
    await waitFor('const l = __t.doc(arguments[0]).loc; return l.section.current === l.section.total - 1;', 10000, name);

    await intoFrame(name, 'ctrl+f');
    xdo('key', 'ctrl+f');
    await waitFor('return document.activeElement && document.activeElement.id === "search-query";', 5000, name);

    await intoFrame(name, 'ctrl+o');
    xdo('key', 'ctrl+o');
    await waitFor('return __asked.length === 1 && __asked[0] === "pick";', 5000, name);

    await intoFrame(name, 'ctrl+w');
    xdo('key', 'ctrl+w');
    await waitFor('return __asked.length === 2 && __asked[1] === "close " + arguments[0];', 5000, name);
    await run('__asked.length = 0;');
  }
});

// The ribbon as drawn, per panel: what is shed and folded, how much room is
// left, and where the groups and their parts lie. Then the same panels with
// room for everything, for the widths each group and panel would take whole.
const RIBBON = `
  const panels = Array.from(document.querySelectorAll('.ribbon-panel'));
  const extent = (panel) => {
    const p = panel.getBoundingClientRect();
    let right = p.left;
    for (const c of panel.children) if (c.getClientRects().length) right = Math.max(right, c.getBoundingClientRect().right);
    return right - p.left + parseFloat(getComputedStyle(panel).paddingRight);
  };
  const groupsOf = (panel) => Array.from(panel.querySelectorAll('.ribbon-group')).filter((g) => g.getClientRects().length);
  const now = panels.map((panel) => {
    const p = panel.getBoundingClientRect();
    const style = getComputedStyle(panel);
    const problems = [];
    const groups = groupsOf(panel).map((g) => {
      const box = g.getBoundingClientRect();
      const more = g.querySelector('details.group-more');
      const shed = g.querySelectorAll('.more-shed > *').length;
      const label = g.querySelector('.ribbon-group-label');
      const name = label ? label.textContent.trim() : '?';
      for (const part of g.querySelectorAll('.ribbon-row, .ribbon-group-label, details.group-more > summary')) {
        if (!part.getClientRects().length) continue;
        const r = part.getBoundingClientRect();
        if (r.left < box.left - 0.5 || r.right > box.right + 0.5) problems.push(name + ': a part sticks out of its group');
      }
      if (more && more.hidden !== (shed === 0)) problems.push(name + ': its More is shown wrongly');
      return { name, left: box.left, right: box.right, width: box.width, shed,
        empty: !more || !Array.from(g.querySelectorAll('[data-shed]')).some((el) => !el.closest('.more-shed') && el.getClientRects().length) };
    });
    for (let i = 1; i < groups.length; i++) {
      if (groups[i].left < groups[i - 1].right - 0.5) problems.push(groups[i].name + ' is drawn over ' + groups[i - 1].name);
    }
    const overflowing = panel.classList.contains('ribbon-overflowing');
    if (!overflowing && groups.some((g) => g.right > p.right + 0.5)) problems.push('a group runs past the panel');
    // A panel that can scroll draws a scroll bar, even while it is hidden.
    const scrolls = /auto|scroll/.test(style.overflowX) && panel.scrollWidth > panel.clientWidth;
    if (scrolls && !panel.classList.contains('active')) problems.push('a hidden panel can draw a scroll bar');
    if (panel.classList.contains('active') && panel.scrollHeight > panel.clientHeight + 0.5) problems.push('the panel cuts its controls off');
    return { tab: panel.dataset.tab, active: panel.classList.contains('active'), width: panel.clientWidth,
      free: panel.clientWidth - extent(panel), fits: panel.scrollWidth <= panel.clientWidth, overflowing, groups, problems };
  });
  const content = document.querySelector('.ribbon-content');
  content.style.width = '6000px';
  RibbonFit.layout();
  const whole = panels.map((panel) => ({ need: extent(panel), groups: groupsOf(panel).map((g) => g.getBoundingClientRect().width),
    shed: panel.querySelectorAll('.more-shed > *').length }));
  content.style.width = '';
  RibbonFit.layout();
  return { now, whole };`;

function screenshot(file) {
  const display = process.env.DISPLAY;
  if (!process.env.TOMEL_SHOTS || !display) return;
  fs.mkdirSync(process.env.TOMEL_SHOTS, { recursive: true });
  execFileSync('import', ['-display', display, '-window', 'root', path.join(process.env.TOMEL_SHOTS, file)]);
}

test('every tab of every kind fits at 720, 800, 1024 and 1600 px: nothing folded that has room, nothing over anything', async () => {
  await run('TomelWindow.showBackstage(false);');
  for (const width of [1600, 1024, 800, 720]) {
    await size(width);
    for (const kind of Object.keys(NAMES)) {
      await show(NAMES[kind]);
      await app.frames(3);
      const tabs = await run(`return Array.from(document.querySelectorAll('.ribbon-tab[data-tab]:not([data-destination])'))
        .filter((t) => !t.hidden).map((t) => t.dataset.tab);`);
      for (const tab of tabs) {
        await app.web.findElement(By.css(`.ribbon-tab[data-tab="${tab}"]`)).click();
        await app.frames(3);
        const where = `${kind} ${tab} at ${width}`;
        screenshot(`${width}-${kind}-${tab}.png`);
        const { now, whole } = await run(RIBBON);
        assert.equal(now.find((p) => p.active).tab, tab, where);
        for (const [i, p] of now.entries()) {
          const at = `${kind}, ${p.tab} panel with ${tab} in front, at ${width}`;
          assert.equal(whole[i].shed, 0, at + ': with room for everything nothing is shed');
          assert.deepEqual(p.problems, [], at);
          assert.equal(p.overflowing, !p.fits, at + ': it scrolls exactly when it does not fit');
          if (p.overflowing) {
            assert.deepEqual(p.groups.filter((g) => g.shed && !g.empty).map((g) => g.name), [],
              at + ': it scrolls only once every group is emptied or shown whole');
          }
          if (whole[i].need <= p.width + 0.5) {
            assert.deepEqual(p.groups.filter((g) => g.shed).map((g) => g.name), [], at + ': it has room for everything');
          }
          for (const [k, g] of p.groups.entries()) {
            if (!g.shed) continue;
            assert.ok(p.free < whole[i].groups[k] - g.width,
              `${at}: ${g.name} sheds ${g.shed} with ${p.free} px to spare, ${whole[i].groups[k] - g.width} px would show it whole`);
          }
        }
      }
    }
  }
});
