// PDFs in the real window: the documents the application was started with
// open as tabs; zoom, history, links, outline, thumbnails and search work on
// them; a protected file asks for its password; a large file is read in
// ranges (pdf.js asks for more than read_range answers at once) and its
// first page shows before the rest is read. Every PDF is made here.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./harness');
const { makePdf, sizedPdf, solidImage, textPages } = require('../../tools/make_test_pdfs');

const MiB = 1024 * 1024;
let app;
let dir;
const files = {};

const line = (y, str, size = 14) => ({ x: 72, y, size, str });

function makeFixtures() {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-pdf-'));
  const put = (name, bytes) => { files[name] = path.join(dir, name); fs.writeFileSync(files[name], bytes); };

  // Six pages: two labelled i and ii, then 1 to 4; links on page 1; a word on
  // the last page only; an outline with open and closed branches.
  const guide = [1, 2, 3, 4, 5, 6].map((n) => ({ text: [line(700, 'Guide page ' + n, 24)] }));
  guide[0].text.push(line(640, 'Visit the makers'), line(600, 'Jump to the fifth page'));
  guide[0].links = [{ rect: [70, 635, 300, 655], url: 'https://example.com/tomel' }, { rect: [70, 595, 300, 615], page: 5 }];
  guide[1].text.push(line(640, 'alpha one'));
  guide[2].text.push(line(640, 'alpha two'), line(600, 'and alpha three'));
  guide[5].text.push(line(640, 'the word zephyrine is only here'));
  put('guide.pdf', makePdf({
    pages: guide,
    labels: '0 << /S /r >> 2 << /S /D >>',
    outline: [
      { title: 'Front matter', page: 1, count: -1, items: [{ title: 'Preface', page: 2 }] },
      { title: 'Body', page: 3, items: [{ title: 'Part A', page: 4, items: [{ title: 'Deep (inside)', page: 5 }] }] },
      { title: 'End', page: 6, bold: true, italic: true },
    ],
  }));

  put('plain.pdf', makePdf({ pages: textPages(3) }));
  put('exact-4mib.pdf', sizedPdf({ pages: textPages(2) }, 4 * MiB));
  put('over-4mib.pdf', sizedPdf({ pages: textPages(2) }, 4 * MiB + 1));

  // A JPEG 2000 picture and no text: WebKitGTK cannot compile pdf.js's
  // openjpeg.wasm, so this draws only through the JavaScript fallback.
  const jp2 = path.join(dir, 'red.jp2');
  execFileSync('convert', ['-size', '64x64', 'xc:#ff0000', jp2]);
  const jpx = { width: 64, height: 64, filter: 'JPXDecode', data: fs.readFileSync(jp2) };
  put('picture.pdf', makePdf({ pages: [{ images: [{ x: 56, y: 146, w: 500, h: 500, image: jpx }] }] }));

  // Over 40 MB: the last two pages each hold a 20 MB picture, which pdf.js
  // asks for as one range longer than read_range answers at once.
  const large = textPages(12);
  large[10].images = [{ x: 0, y: 0, w: 612, h: 792, image: solidImage(2600, 2600, [0, 0, 255]) }];
  large[11].images = [{ x: 0, y: 0, w: 612, h: 792, image: solidImage(2600, 2600, [0, 160, 0]) }];
  large[11].text.push(line(650, 'quillwort', 30));
  put('large.pdf', makePdf({ pages: large }));

  // Protected last: the start-up opening waits on its question.
  const open = path.join(dir, 'open.pdf');
  fs.writeFileSync(open, makePdf({ pages: textPages(2) }));
  files['locked.pdf'] = path.join(dir, 'locked.pdf');
  execFileSync('qpdf', ['--encrypt', 'sesame', 'owner-secret', '256', '--', open, files['locked.pdf']]);
}

const ORDER = ['guide.pdf', 'plain.pdf', 'exact-4mib.pdf', 'over-4mib.pdf', 'picture.pdf', 'large.pdf', 'locked.pdf'];

// Runs `body` in the page with `doc` bound to the open document named `name`.
async function withDoc(name, body, ...params) {
  const { value, error } = await app.run(`
    const doc = TomelDocuments.list.find((d) => d.name === arguments[0]);
    if (!doc) throw new Error('no document ' + arguments[0]);
    return await (async (doc, ...extra) => { ${body} })(doc, ...Array.from(arguments).slice(1));`, name, ...params);
  assert.equal(error, undefined, error);
  return value;
}

// Waits in the page until `predicate` (a function body) returns true; any
// other value it returns is progress, which gives it `step` ms more.
const until = (predicate, step = 20000, ...params) => app.until(predicate, { step }, ...params);

const rendered = (name, page) => until(`
  const doc = TomelDocuments.list.find((d) => d.name === arguments[0]);
  const view = doc && doc.viewer && doc.viewer.getPageView(arguments[1] - 1);
  return (!!view && view.renderingState === 3) || (view ? view.renderingState : -1);`, 30000, name, page);

// The colour at the middle of a drawn page's canvas.
const middlePixel = (name, page) => withDoc(name, `
  const canvas = doc.view.querySelector('.page[data-page-number="' + extra[0] + '"] canvas');
  const ctx = canvas.getContext('2d');
  return Array.from(ctx.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data.slice(0, 3));`, page);

const activate = (name) => withDoc(name, 'TomelDocuments.activate(doc); return doc.name;');

before(async () => {
  makeFixtures();
  app = await launch({ args: ORDER.map((n) => files[n]) });
  await app.run(`
    window.__events = [];
    for (const type of ['external-link', 'history', 'scale', 'failed', 'render-failed', 'closed']) {
      TomelDocuments.on(type, (detail) => window.__events.push([type, detail && detail.name ? detail.name : detail]));
    }`);
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a protected PDF asks for its password, again after a wrong one, and opens with the right one', async () => {
  await until(`const d = document.getElementById('password-dialog'); return !!d && d.open;`);
  const first = await app.run(`return { note: document.getElementById('password-note').textContent,
    error: document.getElementById('password-error').hidden, type: document.getElementById('password-input').type };`);
  assert.deepEqual(first.value, { note: '“locked.pdf” is protected. Type its password to open it.', error: true, type: 'password' });

  const answer = (typed) => app.run(`
    document.getElementById('password-input').value = arguments[0];
    document.getElementById('password-open').click();`, typed);
  await answer('wrong');
  await until(`const d = document.getElementById('password-dialog');
    return d.open && !document.getElementById('password-error').hidden && document.getElementById('password-input').value === '';`);
  const shown = await app.run(`const box = document.getElementById('password-show'); box.click();
    const type = document.getElementById('password-input').type; box.click(); return type;`);
  assert.equal(shown.value, 'text');
  await answer('sesame');
  await until(`return TomelDocuments.list.some((d) => d.name === 'locked.pdf');`);
  assert.equal(await withDoc('locked.pdf', 'return doc.pageCount;'), 2);
});

test('the documents given at start open in order, each behind its own tab', async () => {
  await until(`const n = TomelDocuments.list.length; return (n === ${ORDER.length} && !!TomelDocuments.active) || n;`);
  const { value } = await app.run(`
    const tabs = [...document.querySelectorAll('#doc-tabs .document-tab')];
    return { names: TomelDocuments.list.map((d) => d.name), active: TomelDocuments.active.name,
      strip: !document.getElementById('doc-tabs').hidden,
      tabs: tabs.map((t) => [t.querySelector('.document-tab-name').textContent, t.getAttribute('aria-selected'), t.tabIndex]),
      close: tabs[0].querySelector('.document-tab-close').getAttribute('aria-label'),
      views: TomelDocuments.list.map((d) => d.view.hidden), kinds: [...new Set(TomelDocuments.list.map((d) => d.kind))] };`);
  assert.deepEqual(value.names, ORDER);
  assert.equal(value.active, 'locked.pdf', 'the last one opened is in front');
  assert.equal(value.strip, true);
  assert.deepEqual(value.tabs.map((t) => t[0]), ORDER);
  assert.deepEqual(value.tabs.filter((t) => t[1] === 'true'), [['locked.pdf', 'true', 0]]);
  assert.equal(value.close, 'Close guide.pdf');
  assert.deepEqual(value.views, ORDER.map((n) => n !== 'locked.pdf'), 'only the front document is shown');
  assert.deepEqual(value.kinds, ['pdf']);

  // Clicking a tab brings its document forward; Arrow Left from the first wraps to the last.
  const keys = await app.run(`
    const tabs = () => [...document.querySelectorAll('#doc-tabs .document-tab')];
    tabs()[0].click();
    const clicked = TomelDocuments.active.name;
    tabs()[0].dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true }));
    return { clicked, wrapped: TomelDocuments.active.name, focused: document.activeElement.textContent };`);
  assert.deepEqual(keys.value, { clicked: 'guide.pdf', wrapped: 'locked.pdf', focused: 'locked.pdf×' });
});

test('the first page of each document draws, a JPEG 2000 picture included', async () => {
  for (const name of ['guide.pdf', 'picture.pdf', 'large.pdf']) {
    await activate(name);
    await rendered(name, 1);
  }
  const [r, g, b] = await middlePixel('picture.pdf', 1);
  assert.ok(r > 200 && g < 60 && b < 60, `the picture is red, not ${[r, g, b]}`);
  assert.equal(await withDoc('guide.pdf', `return doc.view.querySelector('.page[data-page-number="1"] .textLayer').textContent.includes('Guide page 1');`), true);
});

test('read_range carries a small file whole and a larger one in ranges of at most 16 MiB', async () => {
  // A reload opens the same id again with a counting command call.
  const reads = async (name) => withDoc(name, `
    const real = TomelDocuments.invoke;
    const calls = [];
    TomelDocuments.invoke = (command, a) => { if (command === 'read_range') calls.push([a.start, a.length]); return real(command, a); };
    try {
      if (!(await TomelDocuments.reload(doc))) throw new Error('reload failed');
    } finally { TomelDocuments.invoke = real; }
    const fresh = TomelDocuments.list.find((d) => d.name === doc.name);
    if (extra[0]) { fresh.goToPage(fresh.pageCount); }
    return calls;`, name === 'large.pdf');
  assert.deepEqual(await reads('exact-4mib.pdf'), [[0, 4 * MiB]]);
  const over = await reads('over-4mib.pdf');
  assert.deepEqual(over[0], [0, MiB]);
  assert.ok(over.length > 1 && over.slice(1).every(([start]) => start % (256 * 1024) === 0), JSON.stringify(over));

  // The last page's picture is one stretch of 20 MB: asked in calls of at
  // most 16 MiB, it still arrives whole and draws.
  const calls = await reads('large.pdf');
  await rendered('large.pdf', 12);
  const [r, g, b] = await middlePixel('large.pdf', 12);
  assert.ok(g > 120 && r < 40 && b < 40, `the last page's picture is green, not ${[r, g, b]}`);
  assert.ok(calls.every(([, length]) => length <= 16 * MiB), JSON.stringify(calls));
  const total = calls.reduce((sum, [, length]) => sum + length, 0);
  assert.ok(total < fs.statSync(files['large.pdf']).size, 'the whole file was not read for its last page');
  assert.deepEqual((await app.run('return window.__events.filter(([t]) => t === "failed" || t === "render-failed");')).value, []);
});

test('zoom takes numbers within 10 % to 800 % and the four presets', async () => {
  await activate('guide.pdf');
  const value = await withDoc('guide.pdf', `
    const seen = [];
    for (const z of [1.5, 20, 0.01, 'page-width', 'page-fit', 'page-actual', 'auto', 'bogus', 2]) {
      doc.setZoom(z);
      seen.push([z, Math.round(doc.scale * 1000) / 1000, doc.zoomPreset]);
    }
    return seen;`);
  const byInput = Object.fromEntries(value.map(([z, scale, preset]) => [String(z), { scale, preset }]));
  assert.deepEqual(byInput['1.5'], { scale: 1.5, preset: null });
  assert.deepEqual(byInput['20'], { scale: 8, preset: null });
  assert.deepEqual(byInput['0.01'], { scale: 0.1, preset: null });
  assert.deepEqual(byInput['page-actual'], { scale: 1, preset: 'page-actual' });
  assert.equal(byInput['page-width'].preset, 'page-width');
  assert.equal(byInput['page-fit'].preset, 'page-fit');
  assert.ok(byInput['page-fit'].scale < byInput['page-width'].scale, 'a whole page fits in less than the width');
  assert.equal(byInput['auto'].preset, 'auto');
  assert.deepEqual(byInput['bogus'], byInput['auto'], 'an unknown preset changes nothing');
  const scales = (await app.run('return window.__events.filter(([t]) => t === "scale").map(([, d]) => d);')).value;
  assert.deepEqual(scales.at(-1), { scale: 2, preset: null });

  // A fit preset keeps fitting when the view widens (the pane closes).
  const fit = await withDoc('guide.pdf', `
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    doc.setZoom('page-width');
    await frame();
    const narrow = doc.scale;
    TomelNav.show(null, false);
    await frame(); await frame();
    const wide = doc.scale;
    TomelNav.show(null, true);
    await frame(); await frame();
    return { narrow, wide, back: doc.scale, preset: doc.zoomPreset };`);
  assert.ok(fit.wide > fit.narrow, JSON.stringify(fit));
  assert.ok(Math.abs(fit.back - fit.narrow) < 1e-6, JSON.stringify(fit));
  assert.equal(fit.preset, 'page-width');
});

test('links, page jumps and the outline are recorded in the history; outside links go to the window', async () => {
  await activate('guide.pdf');
  await withDoc('guide.pdf', 'doc.setZoom("page-fit"); doc.goToPage(1);');
  await rendered('guide.pdf', 1);
  const value = await withDoc('guide.pdf', `
    const out = { labels: [doc.label(1), doc.label(3)], start: [doc.page, doc.history.canBack] };
    const layer = doc.view.querySelector('.page[data-page-number="1"] .annotationLayer');
    const outside = layer.querySelector('a[href^="https:"]');
    const inside = layer.querySelector('a[href^="#"]');
    outside.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    out.title = outside.title;
    outside.click();
    out.outside = [location.href.startsWith('tomel://app/'), doc.page, doc.history.canBack];
    inside.click();
    await new Promise((r) => setTimeout(r, 300));
    out.inside = [doc.page, doc.history.back.map((p) => p.page)];
    doc.goToPage(2, { jump: true });
    out.jumped = [doc.page, doc.history.back.map((p) => p.page)];
    doc.back();
    out.back = [doc.page, doc.history.canForward];
    doc.back();
    out.first = [doc.page, doc.history.canBack, doc.history.forward.length];
    doc.forward();
    out.forward = doc.page;
    out.destination = [await doc.destinationPage((await doc.outline())[1].dest), await doc.destinationPage('nowhere')];
    return out;`);
  assert.deepEqual(value.labels, ['i', '1']);
  assert.deepEqual(value.start, [1, false]);
  assert.equal(value.title, 'https://example.com/tomel');
  assert.deepEqual(value.outside, [true, 1, false], 'an outside link leaves the view and the history alone');
  assert.deepEqual(value.inside, [5, [1]], 'an internal link is followed and the place left recorded');
  assert.deepEqual(value.jumped, [2, [1, 5]]);
  assert.deepEqual(value.back, [5, true]);
  assert.deepEqual(value.first, [1, false, 2]);
  assert.equal(value.forward, 5);
  assert.deepEqual(value.destination, [3, null]);
  const links = (await app.run('return window.__events.filter(([t]) => t === "external-link").map(([, d]) => d);')).value;
  assert.deepEqual(links, ['https://example.com/tomel']);
});

test('rotation and layout change the view only and keep the page', async () => {
  const value = await withDoc('guide.pdf', `
    doc.goToPage(3);
    const out = {};
    doc.rotate(90); doc.rotate(-270); out.turned = doc.rotation;
    doc.rotate(180); out.back = doc.rotation;
    doc.setLayout({ spread: 'odd', direction: 'rtl' });
    out.layout = [doc.layout, doc.page, doc.scroller.classList.contains('rtl')];
    doc.setLayout({ spread: 'none', direction: 'ltr', scroll: 'paged' });
    out.paged = [doc.layout.scroll, doc.page];
    // The viewer's height is its own, not the window's: written on the root it restyled everything.
    out.height = [doc.scroller.style.getPropertyValue('--viewer-container-height'), doc.scroller.clientHeight + 'px',
      document.documentElement.style.getPropertyValue('--viewer-container-height')];
    doc.setLayout({ scroll: 'continuous' });
    doc.setDim(true); out.dim = doc.scroller.classList.contains('dim'); doc.setDim(false);
    doc.setTool('hand'); out.hand = doc.scroller.classList.contains('hand'); doc.setTool('select');
    out.size = await doc.pageSize(1);
    return out;`);
  assert.equal(value.turned, 180);
  assert.equal(value.back, 0);
  assert.deepEqual(value.layout, [{ spread: 'odd', scroll: 'continuous', direction: 'rtl' }, 3, true]);
  assert.deepEqual(value.paged, ['paged', 3]);
  assert.deepEqual(value.height, [value.height[1], value.height[1], '']);
  assert.equal(value.dim, true);
  assert.equal(value.hand, true);
  assert.deepEqual(value.size, { width: 612, height: 792 });
});

test('only the current page\'s links are tab stops, and no text layer is', async () => {
  const value = await withDoc('guide.pdf', `
    doc.goToPage(1);
    await new Promise((r) => setTimeout(r, 500));
    const links = () => [...doc.view.querySelectorAll('.page[data-page-number="1"] .annotationLayer a')].map((a) => a.tabIndex);
    const onFirst = links();
    doc.goToPage(2);
    const onSecond = links();
    doc.goToPage(1);
    return { onFirst, onSecond, text: [...doc.view.querySelectorAll('.textLayer')].map((t) => t.tabIndex),
      scroller: doc.scroller.tabIndex, label: doc.scroller.getAttribute('aria-label') };`);
  assert.deepEqual(value.onFirst, [0, 0]);
  assert.deepEqual(value.onSecond, [-1, -1]);
  assert.ok(value.text.length > 0 && value.text.every((t) => t === -1));
  assert.equal(value.scroller, 0);
  assert.equal(value.label, 'guide.pdf');
});

test('the navigation pane follows the active document: thumbnails laid out, drawn when seen, sized', async () => {
  await activate('guide.pdf');
  const layout = await app.run(`
    TomelNav.show('thumbnails', true);
    const thumbs = [...document.querySelectorAll('#thumbs .thumb')];
    return { pane: !document.getElementById('nav-pane').hidden, title: document.getElementById('nav-title').textContent,
      count: document.getElementById('nav-count').textContent,
      first: [thumbs[0].title, thumbs[0].lastChild.textContent, thumbs[2].title, thumbs[2].lastChild.textContent],
      n: thumbs.length, height: thumbs[0].querySelector('canvas').style.height };`);
  assert.deepEqual(layout.value, { pane: true, title: 'Thumbnails', count: '6', n: 6, height: '155px',
    first: ['Page 1 (i)', '1 · i', 'Page 3 (1)', '3 · 1'] });
  // Drawn: opaque paper with some ink on it (an untouched canvas is transparent).
  await until(`const c = document.querySelector('#thumbs .thumb[data-drawn] canvas');
    if (!c) return false;
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let paper = false, ink = false;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] !== 255) continue;
      if (data[i] > 250) paper = true; else if (data[i] < 200) ink = true;
    }
    return paper && ink;`);
  // Only thumbnails near the visible part are drawn; bringing the last one
  // into view draws it.
  const drawn = (page) => `return !!document.querySelector('#thumbs .thumb[data-page="${page}"]').dataset.drawn;`;
  assert.equal((await app.run(drawn(6))).value, false, 'the last thumbnail waits until it is seen');
  const marked = await app.run(`
    TomelNav.markPage(5); TomelNav.markPage(6);
    const shown = [...document.querySelectorAll('#thumbs .thumb.current')].map((t) => t.dataset.page);
    for (let i = 0; i < 100 && !document.querySelector('#thumbs .thumb[data-page="6"]').dataset.drawn; i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    const sixth = !!document.querySelector('#thumbs .thumb[data-page="6"]').dataset.drawn;
    const size = document.getElementById('thumb-size');
    size.value = '200'; size.dispatchEvent(new Event('input'));
    return { shown, sixth, current: [...document.querySelectorAll('#thumbs .thumb.current')].map((t) => t.dataset.page),
      aria: document.querySelector('#thumbs .thumb[aria-current="page"]').dataset.page,
      width: document.querySelector('#thumbs canvas').style.width, stored: localStorage.getItem('tomel.thumbSize') };`);
  assert.deepEqual(marked.value, { shown: ['6'], sixth: true, current: ['6'], aria: '6', width: '200px', stored: '200' });

  // A thumbnail is a button: a click or Enter goes to its page.
  const pressed = await app.run(`
    const thumb = (n) => document.querySelector('#thumbs .thumb[data-page="' + n + '"]');
    thumb(3).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    const byKey = TomelDocuments.active.page;
    thumb(2).click();
    return [thumb(2).getAttribute('role'), byKey, TomelDocuments.active.page];`);
  assert.deepEqual(pressed.value, ['button', 3, 2]);
});

// A page the view has drawn is not drawn again for its thumbnail: with a
// large picture on it, the engine would decode the picture once more ahead of
// everything asked after it (the first save waited seconds for that).
test('a thumbnail is made from the view\'s drawing of its page when there is one, and drawn by the engine when not', async () => {
  await activate('guide.pdf');
  await app.run(`TomelDocuments.active.goToPage(1); TomelNav.show('thumbnails', true);`);
  await until('return TomelDocuments.active.viewer.getPageView(0).renderingState === 3;');
  const states = (await app.run(`
    const doc = TomelDocuments.active;
    window.__renders = {};
    const states = {};
    for (let n = 1; n <= 6; n++) {
      const page = await doc.pdf.getPage(n);
      const render = page.render;
      page.render = function (...args) { __renders[n] = (__renders[n] || 0) + 1; return render.apply(this, args); };
      states[n] = doc.viewer.getPageView(n - 1).renderingState === 3;
    }
    const row = (n) => document.querySelector('#thumbs .thumb[data-page="' + n + '"]');
    window.__inked = (n) => {
      const c = row(n) && row(n).querySelector('canvas');
      if (!c || !row(n).dataset.drawn || !row(n).dataset.drawn.startsWith('170:')) return false;
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let paper = false, ink = false;
      for (let i = 0; i < data.length; i += 4) {
        if (data[i + 3] !== 255) continue;
        if (data[i] > 250) paper = true; else if (data[i] < 200) ink = true;
      }
      return paper && ink;
    };
    const size = document.getElementById('thumb-size');
    size.value = '170'; size.dispatchEvent(new Event('input'));
    TomelNav.markPage(1);
    return states;`)).value;
  await until('return __inked(1);');
  const first = (await app.run('return __renders[1] || 0;')).value;
  assert.equal(states[1], true, 'page 1 is drawn in the view');
  assert.equal(first, 0, 'page 1 was in view: its thumbnail comes from that drawing');
  await app.run('TomelNav.markPage(6);');
  await until('return __inked(6);');
  const last = (await app.run('return __renders[6] || 0;')).value;
  assert.equal(last, states[6] ? 0 : 1, 'a page the view has not drawn is drawn once by the engine');
});

test('bookmarks: the outline as a tree, closed where its counts say, expanding and following', async () => {
  await activate('guide.pdf');
  const value = await app.run(`
    TomelNav.show('bookmarks', true);
    await new Promise((r) => setTimeout(r, 300));
    const tree = document.getElementById('bm-tree');
    const state = () => [...tree.querySelectorAll('li')].map((li) => [li.querySelector('.bm-link').textContent,
      li.getAttribute('aria-expanded'), li.offsetParent !== null]);
    const before = state();
    const end = [...tree.querySelectorAll('.bm-link')].find((b) => b.textContent === 'End');
    const look = [end.style.fontWeight, end.style.fontStyle];
    TomelNav.expandAll(true);
    const opened = state();
    const twist = tree.querySelector('li .bm-twist').textContent;
    [...tree.querySelectorAll('.bm-link')].find((b) => b.textContent === 'Deep (inside)').click();
    await new Promise((r) => setTimeout(r, 300));
    const doc = TomelDocuments.active;
    return { before, opened, twist, look, page: doc.page, current: tree.querySelector('.bm-link.current').textContent,
      empty: document.getElementById('bm-empty').hidden };`);
  // A closed entry's children get their rows when it first opens.
  assert.deepEqual(value.value.before, [
    ['Front matter', 'false', true], ['Body', 'true', true], ['Part A', 'false', true], ['End', null, true]]);
  assert.deepEqual(value.value.opened.map(([title]) => title), ['Front matter', 'Preface', 'Body', 'Part A', 'Deep (inside)', 'End']);
  assert.ok(value.value.opened.every(([, , shown]) => shown));
  assert.equal(value.value.twist, '▼');
  assert.deepEqual(value.value.look, ['600', 'italic']);
  assert.equal(value.value.page, 5);
  assert.equal(value.value.current, 'Deep (inside)');
  assert.equal(value.value.empty, true);

  await activate('plain.pdf');
  const none = await app.run(`await new Promise((r) => setTimeout(r, 300));
    return { note: document.getElementById('bm-empty').hidden ? null : document.getElementById('bm-empty').textContent,
      items: document.querySelectorAll('#bm-tree li').length, expand: document.getElementById('bm-expand').disabled };`);
  assert.deepEqual(none.value, { note: 'This PDF has no bookmarks.', items: 0, expand: true });
});

// Types into the query box and waits for the search to end.
async function search(query, { wholeWords = false } = {}) {
  await app.run(`
    TomelNav.find();
    document.getElementById('search-words').checked = arguments[1];
    const box = document.getElementById('search-query');
    box.value = arguments[0];
    box.dispatchEvent(new Event('input'));`, query, wholeWords);
  // The status counts the pages searched: each change is progress.
  await until(`const status = document.getElementById('search-status').textContent;
    return (document.getElementById('search-cancel').hidden && TomelNav.search.query === arguments[0]
      && (status !== '' || arguments[0].trim() === '')) || status;`, 30000, query);
  return (await app.run(`return { status: document.getElementById('search-status').textContent,
    pages: [...document.querySelectorAll('#search-results .search-page')].map((h) => h.textContent),
    hits: [...document.querySelectorAll('#search-results .search-hit')].map((b) => [b.querySelector('mark').textContent, b.textContent]),
    count: document.getElementById('nav-count').textContent };`)).value;
}

test('search: matches page by page, stepping with wrap-around, a word on the last page of the large file', async () => {
  await activate('guide.pdf');
  const alpha = await search('alpha');
  assert.equal(alpha.status, '3 matches');
  assert.deepEqual(alpha.pages, ['Page 2 · ii', 'Page 3 · 1']);
  assert.deepEqual(alpha.hits.map(([m]) => m), ['alpha', 'alpha', 'alpha']);
  assert.equal(alpha.count, '3');

  const steps = await app.run(`
    const box = document.getElementById('search-query');
    const enter = (shiftKey) => box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey, bubbles: true }));
    const seen = [];
    for (const shift of [false, false, false, false, true]) { enter(shift); seen.push(TomelNav.search.current); }
    await new Promise((r) => setTimeout(r, 1500));
    const doc = TomelDocuments.active;
    return { seen, page: doc.page, marked: doc.view.querySelectorAll('.textLayer .highlight').length > 0 };`);
  assert.deepEqual(steps.value.seen, [0, 1, 2, 0, 2]);
  assert.equal(steps.value.page, 3);
  assert.equal(steps.value.marked, true);

  assert.equal((await search('   ')).status, '', 'a query of spaces clears');
  assert.equal((await search('alph', { wholeWords: true })).status, 'No matches');

  await activate('picture.pdf');
  assert.equal((await search('anything')).status, 'No searchable text found. This PDF may be scanned images.');

  await activate('large.pdf');
  await withDoc('large.pdf', 'doc.goToPage(1);');
  const far = await search('quillwort');
  assert.equal(far.status, '1 match');
  assert.deepEqual(far.pages, ['Page 12']);
  await app.run(`document.querySelector('#search-results .search-hit').click();`);
  await until(`return TomelDocuments.active.page === 12;`);
  assert.deepEqual((await app.run('return TomelDocuments.active.history.back.map((p) => p.page);')).value, [1]);
  await until(`return TomelDocuments.active.view.querySelectorAll('.page[data-page-number="12"] .textLayer .highlight').length > 0;`);
});

test('a password question cancelled opens nothing and says nothing', async () => {
  const value = await withDoc('locked.pdf', `
    const waiting = TomelDocuments.reload(doc);
    const dialog = document.getElementById('password-dialog');
    for (let i = 0; i < 100 && !dialog.open; i++) await new Promise((r) => setTimeout(r, 100));
    const asked = dialog.open && document.getElementById('password-error').hidden;
    document.getElementById('password-cancel').click();
    return { asked, reloaded: await waiting, still: TomelDocuments.list.includes(doc), count: TomelDocuments.list.length,
      pages: doc.pageCount };`);
  assert.deepEqual(value, { asked: true, reloaded: false, still: true, count: ORDER.length, pages: 2 });
});

test('a range that cannot be read marks the document failed and keeps it open', async () => {
  await activate('large.pdf');
  await withDoc('large.pdf', 'if (!(await TomelDocuments.reload(doc))) throw new Error("reload failed");');
  fs.rmSync(files['large.pdf']);
  await withDoc('large.pdf', 'doc.goToPage(11);');
  await until(`return window.__events.some(([t]) => t === 'failed');`);
  const { value } = await app.run(`return { failed: window.__events.filter(([t]) => t === 'failed').map(([, m]) => m),
    open: TomelDocuments.list.some((d) => d.name === 'large.pdf') };`);
  assert.equal(value.failed.length, 1);
  assert.match(value.failed[0], /^The file could not be read: /);
  assert.equal(value.open, true);
});

test('closing: the active last tab gives way to the one before; one document shows no tab strip', async () => {
  const value = await app.run(`
    const names = () => TomelDocuments.list.map((d) => d.name);
    const ids = TomelDocuments.list.map((d) => d.id);
    TomelDocuments.activate(TomelDocuments.list.at(-1));
    const last = TomelDocuments.active.name;
    await TomelDocuments.close(TomelDocuments.active);
    const after = TomelDocuments.active.name;
    const middle = TomelDocuments.list[1];
    TomelDocuments.activate(middle);
    await TomelDocuments.close(middle);
    const inPlace = TomelDocuments.active.name;
    while (TomelDocuments.list.length > 1) await TomelDocuments.close(TomelDocuments.list[TomelDocuments.list.length - 1]);
    const one = [names(), document.getElementById('doc-tabs').hidden];
    await TomelDocuments.close(TomelDocuments.list[0]);
    const released = [];
    for (const id of ids) {
      try { await zirnShell.invoke('read_range', { id, start: 0, length: 1 }); released.push('still open'); } catch (e) { released.push(e); }
    }
    return { last, after, inPlace, one, released: [...new Set(released)],
      none: [TomelDocuments.active, document.getElementById('viewer-host').hidden,
        document.getElementById('nav-pane').hidden, document.querySelectorAll('#viewer-host .doc-view').length] };`);
  assert.equal(value.error, undefined, value.error);
  assert.equal(value.value.last, 'locked.pdf');
  assert.equal(value.value.after, 'large.pdf');
  assert.equal(value.value.inPlace, 'exact-4mib.pdf', 'the document now at the closed one\'s place');
  assert.deepEqual(value.value.one, [['guide.pdf'], true]);
  assert.deepEqual(value.value.none, [null, true, true, 0]);
  assert.deepEqual(value.value.released, ['that file was not chosen in this window'], 'each closed document let go of its id');
});
