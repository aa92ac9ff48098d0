// The page's behaviour in the real window: the start sequence, the File page
// and the tabs, icons and input mode, the command layer and its keys, the
// dialog helper, and right-click menus (the engine's own never appears).
//
// The window starts with one readable PDF and one file it cannot read. Later
// groups reload the page and wire it again around fake modules and fake
// documents: the shell's command call is replaced by a recorder, and the page's
// own commands.js and main.js run once more against those fakes.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Key } = require('selenium-webdriver');
const { launch, ROOT, By, until } = require('./harness');
const { makePdf } = require('../../tools/make_test_pdfs.js');

const MAIN = fs.readFileSync(path.join(ROOT, 'src', 'main.js'), 'utf8');
const COMMANDS = fs.readFileSync(path.join(ROOT, 'src', 'commands.js'), 'utf8');
// Controls the markup leaves for a later module: the real modules took theirs
// when the page loaded, so the fake wiring starts again from the markup.
const LATER = [...fs.readFileSync(path.join(ROOT, 'src', 'index.html'), 'utf8')
  .matchAll(/<[^>]*\sid="([^"]+)"[^>]*\sdata-later="([^"]*)"/g)].map((m) => [m[1], m[2]]);

let app;
let files;

before(async () => {
  files = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-page-'));
  const pages = Array.from({ length: 5 }, (_, i) => ({ text: [{ x: 72, y: 700, size: 24, str: 'Page ' + (i + 1) + ' of the report' }] }));
  fs.writeFileSync(path.join(files, 'report.pdf'), makePdf({ pages }));
  fs.writeFileSync(path.join(files, 'notes.bin'), 'these bytes are no document');
  app = await launch({ args: [path.join(files, 'report.pdf'), path.join(files, 'notes.bin')] });
});
after(async () => {
  if (app) await app.close();
  if (files) fs.rmSync(files, { recursive: true, force: true });
});

const value = async (body, ...args) => {
  const { value: v, error } = await app.run(body, ...args);
  assert.equal(error, undefined, String(error));
  return v;
};
const until_ = (body, ms = 10000) => app.web.wait(async () => (await app.run(body)).value, ms);
const keys = (...seq) => {
  const a = app.web.actions();
  for (const k of seq) {
    if (Array.isArray(k)) { for (const m of k.slice(0, -1)) a.keyDown(m); a.sendKeys(k[k.length - 1]); for (const m of k.slice(0, -1).reverse()) a.keyUp(m); } else a.sendKeys(k);
  }
  return a.perform();
};

async function reload() {
  await app.web.navigate().refresh();
  await app.ready();
  await until_('return !!window.TomelWindow');
}

// Fake modules and documents, defined here and run in the page.
function installFakes(opts) {
  const log = (window.__log = []);
  window.__launch = opts.launch || [];
  window.__settings = {};
  window.zirnShell.invoke = async (command, args) => {
    log.push('invoke ' + command + (args && args.url ? ' ' + args.url : '') + (command === 'set_setting' ? ' ' + args.key + '=' + args.value : ''));
    if (command === 'launch_pdfs') return window.__launch.shift() || { opened: [], refused: [] };
    if (command === 'set_setting') { window.__settings[args.key] = args.value; return null; }
    if (command === 'get_setting') return window.__settings[args.key] === undefined ? null : window.__settings[args.key];
    return null;
  };
  const listeners = {};
  const docs = {
    active: null,
    list: [],
    on(type, fn) { log.push('on ' + type); (listeners[type] = listeners[type] || []).push(fn); },
    emit(type, ...a) { for (const fn of listeners[type] || []) fn(...a); },
    from(doc, type) { if (doc === this.active) this.emit(type, doc); },
    activate(doc) { for (const d of this.list) d.scroller.hidden = d !== doc; this.active = doc; this.emit('active', doc); },
    init() { log.push('TomelDocuments.init'); },
    // A chosen file may carry what its fake document should be like.
    async openChosen(list) { for (const c of list) this.add(c); return []; },
    add(o) { const d = makeDoc(o || {}); this.list.push(d); this.emit('loaded', d); this.activate(d); return d; },
    close(doc) {
      doc.scroller.remove();
      this.list = this.list.filter((d) => d !== doc);
      this.emit('closed', doc);
      this.activate(this.list[this.list.length - 1] || null);
    },
  };
  function makeDoc(o) {
    const host = document.getElementById('viewer-host');
    host.hidden = false;
    const scroller = document.createElement('div');
    scroller.className = 'doc-scroller';
    scroller.tabIndex = 0;
    scroller.style.height = '300px';
    const view = document.createElement('div');
    view.className = 'doc-view';
    view.textContent = o.text || 'The quick brown fox jumps over the lazy dog on this fake page.';
    scroller.appendChild(view);
    host.appendChild(scroller);
    const kind = o.kind || 'pdf';
    const d = {
      kind, name: o.name || 'report.pdf', id: o.id || 'f'.repeat(32),
      opened: { read_only: o.readOnly || null, signatures: o.signatures || 0 },
      signed: !!o.signatures, certified: !!o.certified,
      page: 1, pageCount: o.pageCount || 10, labels: o.labels || null,
      label(n) { return this.labels ? this.labels[n - 1] : null; },
      scale: 1, zoomPreset: null, rotation: 0,
      layout: { spread: 'none', scroll: o.scroll || 'continuous', direction: 'ltr' },
      history: new window.Tomel.LocationHistory(), scroller, view,
      reading: kind === 'pdf' || kind === 'xps' ? undefined : { fontScale: 100, lineHeight: 1.8, margin: 'wide', page: 'sepia', publisherStyles: false },
      get selectedText() {
        const s = getSelection();
        return s && !s.isCollapsed && scroller.contains(s.anchorNode) ? s.toString() : '';
      },
      permissions: Promise.resolve(o.permissions || { copy: true, print: true, annotate: true }),
      goToPage(n, opt) {
        const to = Math.max(1, Math.min(this.pageCount, n));
        if (opt && opt.jump) { this.history.jumped({ page: this.page, top: 0 }); docs.from(this, 'history'); }
        this.page = to;
        docs.from(this, 'page');
      },
      previousPage() { this.goToPage(this.page - 1); },
      nextPage() { this.goToPage(this.page + 1); },
      back() { const to = this.history.goBack({ page: this.page, top: 0 }); if (to) this.page = to.page; docs.from(this, 'history'); docs.from(this, 'page'); },
      forward() { const to = this.history.goForward({ page: this.page, top: 0 }); if (to) this.page = to.page; docs.from(this, 'history'); docs.from(this, 'page'); },
      setZoom(v) {
        if (typeof v === 'number') { this.scale = window.Tomel.clampZoom(v); this.zoomPreset = null; } else { this.zoomPreset = v; if (v === 'page-actual') this.scale = 1; }
        docs.from(this, 'scale');
      },
      rotate(deg) { this.rotation = (this.rotation + deg + 360) % 360; docs.from(this, 'rotation'); },
      setLayout(part) { Object.assign(this.layout, part); },
      setDim(on) { scroller.classList.toggle('dim', !!on); },
      setTool(t) { this.tool = t; },
      setReading(v) { Object.assign(this.reading, v); },
    };
    if (kind !== 'pdf') Object.defineProperty(d, 'positionText', { get() { return 'Location ' + this.page + ' of ' + this.pageCount; } });
    document.addEventListener('selectionchange', () => docs.from(d, 'selection'));
    return d;
  }
  window.TomelDocuments = docs;
  const named = (name, extra) => Object.assign({ init(options) { log.push(name + '.init'); this.options = options; } }, extra);
  window.TomelStart = named('TomelStart', {
    async take(choice) {
      log.push('take ' + choice.opened.length + '/' + choice.refused.length);
      await new Promise((r) => setTimeout(r, 30));
      await this.options.openChosen(choice.opened);
      log.push('taken');
    },
    refresh() {},
    problem(lines) { log.push('problem ' + lines.join('|')); },
    pick() { log.push('pick'); },
  });
  window.TomelSaving = named('TomelSaving', {
    async offerDrafts() { log.push('offerDrafts'); },
    close(doc) { log.push('close ' + doc.name); docs.close(doc); },
    save(doc) { log.push('save ' + doc.name); },
    saveCopy() {},
    say(t) { log.push('say ' + t); },
  });
  window.TomelNav = named('TomelNav', {
    setDocument(d) { log.push('nav.setDocument ' + (d ? d.name : 'none')); },
    show(mode, open) { log.push('nav.show ' + mode + ' ' + open); },
    find() { log.push('nav.find'); },
    drawThumbs() { log.push('nav.drawThumbs'); },
    markPage() {},
  });
  for (const name of ['TomelAnnotateUI', 'TomelForms']) window[name] = named(name, { adopt(d) { log.push(name + '.adopt ' + d.name); } });
  for (const name of ['TomelSettings', 'TomelPrint', 'TomelProperties', 'TomelCertificates', 'TomelSync', 'TomelSignUI', 'TomelSignaturesPane', 'TomelPhone']) {
    window[name] = named(name, {});
  }
  // The real right-click menu, given the fake documents.
  const menu = window.TomelMenu;
  window.TomelMenu = { init(o) { log.push('TomelMenu.init'); menu.init(o); } };
  window.ZirnRibbonCollapse = { init(o) { log.push('collapse ' + o.storageKey); } };
  window.Panes = { resizable(o) { log.push(['pane', o.handle.id, o.variable, o.key, o.min, o.max, o.initial, o.edge || 'start'].join(' ')); } };
  window.ZirnWheelZoom = { attach(o) { log.push('wheel.attach'); window.__wheel = o; return { add() {} }; } };
  window.ZirnReveal = { mount(o) { log.push('reveal.mount'); window.__reveal = o; } };
}

// Reloads, then wires the page again around the fakes, with a fresh command layer.
async function rewire(opts = {}) {
  await reload();
  await value(`(${installFakes})(arguments[0]);
    for (const [id, later] of arguments[1]) { const e = document.getElementById(id); if (e) e.setAttribute('data-later', later); }
    ${COMMANDS}\n${MAIN}\nreturn true;`, opts, LATER);
  await until_('return window.__log.includes("offerDrafts")');
}

const log = () => value('return window.__log;');
// Questions of the dialog helper; the password dialog is the page's own.
const QUESTION = 'dialog.tomel-dialog:not(#password-dialog)';
// Opens fake documents the way the start page does: through the wiring's openChosen.
const open = (...docs) => value('for (const o of arguments[0]) await TomelStart.options.openChosen([o]); return TomelDocuments.list.length;', docs);

// ---- the window as it starts ---------------------------------------------------

test('started with a readable and an unreadable file: the one opens, the other is reported', async () => {
  await until_(`return !!document.querySelector('${QUESTION}[open] h2')`, 20000);
  const state = await value(`
    const d = document.querySelector('${QUESTION}[open]');
    return {
      title: d.querySelector('h2').textContent, text: d.querySelector('p').textContent,
      names: TomelDocuments.list.map((doc) => doc.name),
      fileHidden: document.getElementById('backstage').classList.contains('hidden'),
      window: document.title,
      later: (await zirnShell.invoke('launch_pdfs', {})),
    };`);
  assert.equal(state.title, 'Could not open');
  assert.match(state.text, /^notes\.bin: /);
  assert.deepEqual(state.names, ['report.pdf']);
  assert.equal(state.fileHidden, true, 'the File page closes once a document opened');
  assert.equal(state.window, 'report.pdf \u00b7 Tomel');
  assert.deepEqual(state.later, { opened: [], refused: [] }, 'the page already asked for the launch documents');

  await keys(Key.ESCAPE);
  await until_(`return !document.querySelector('${QUESTION}')`);
});

test('one shortcut per family on the real PDF: zoom, last page, back, find', async () => {
  await until_('return TomelDocuments.active && TomelDocuments.active.pageCount === 5');
  await value('TomelDocuments.active.scroller.focus(); return true;');
  const read = () => value(`const d = TomelDocuments.active; return {
    page: d.page, label: document.getElementById('zoom-label').textContent, box: document.getElementById('page-input').value,
    back: document.getElementById('nav-back').disabled, search: !document.getElementById('nav-pane').hidden && TomelNav.mode };`);
  const start = await read();
  await keys([Key.CONTROL, '=']);
  await until_(`return document.getElementById('zoom-label').textContent !== ${JSON.stringify(start.label)}`);
  await keys([Key.CONTROL, '0']);
  await until_('return document.getElementById("zoom-label").textContent === "100%"');
  await keys(Key.END);
  await until_('return TomelDocuments.active.page === 5');
  assert.equal((await read()).box, '5');
  assert.equal((await read()).back, false, 'the jump was recorded');
  await keys([Key.ALT, Key.ARROW_LEFT]);
  await until_('return TomelDocuments.active.page === 1');
  await keys([Key.CONTROL, 'f']);
  await until_('return document.activeElement && document.activeElement.id === "search-query"');
});

test('a submitted form never loads the page again: the document and the filled fields stay', async () => {
  await value(`window.__stayed = true; window.__submits = [];
    document.addEventListener('submit', (e) => __submits.push([e.target.id, e.defaultPrevented]));
    TomelWindow.showBackstage(true, 'print'); return true;`);
  await until_('return document.querySelector(".backstage-page.active").dataset.page === "print"');
  const range = await app.web.findElement(By.id('print-range'));
  await range.click();
  await range.sendKeys('2-3', Key.ENTER);
  // Enter starts a print, and Print… stays disabled until it has ended.
  await until_('return !TomelPrint.state.busy && !document.getElementById("print-go").disabled');
  await app.web.findElement(By.id('print-go')).click();
  await value('for (const form of document.forms) form.requestSubmit(); return true;');
  await app.frames(2);
  const after = await value(`return { stayed: window.__stayed === true, submits: __submits, docs: TomelDocuments.list.map((d) => d.name),
    range: document.getElementById('print-range').value };`);
  const forms = await value('return Array.from(document.forms, (f) => [f.id, true]);');
  assert.deepEqual(after.submits, [['print-options', true], ['print-options', true], ...forms], 'each submit is held');
  assert.deepEqual({ ...after, submits: undefined }, { stayed: true, submits: undefined, docs: ['report.pdf'], range: '2-3' });
  await value('TomelWindow.showBackstage(false); return true;');
});

test('after a reload nothing reopens: the File page on Open, the other tabs closed', async () => {
  await reload();
  const state = await value(`
    const tab = (n) => document.querySelector('.ribbon-tab[data-tab="' + n + '"]');
    return {
      docs: TomelDocuments.list.length,
      shown: !document.getElementById('backstage').classList.contains('hidden'),
      page: document.querySelector('.backstage-page.active').dataset.page,
      current: tab('file').getAttribute('aria-current'),
      back: document.getElementById('backstage-back').hidden,
      tabs: ['home', 'annotate', 'forms', 'view'].map((n) => [tab(n).getAttribute('aria-disabled'), tab(n).title]),
      active: [...document.querySelectorAll('.ribbon-tab.active')].length,
      title: document.title, status: document.getElementById('sb-page').textContent,
      input: document.documentElement.dataset.input,
      height: document.documentElement.style.getPropertyValue('--zt-tabs-height'),
    };`);
  assert.equal(state.docs, 0);
  assert.equal(state.shown, true);
  assert.equal(state.page, 'open');
  assert.equal(state.current, 'page');
  assert.equal(state.back, true);
  assert.deepEqual(state.tabs, Array(4).fill(['true', 'Open a document first']));
  assert.equal(state.active, 0);
  assert.equal(state.title, 'Tomel');
  assert.equal(state.status, 'No document open');
  assert.equal(state.input, 'none');
  assert.match(state.height, /^\d+(\.\d+)?px$/);

  // Escape and the other tabs leave the File page where it is; Info falls back to Open.
  await keys(Key.ESCAPE);
  await app.web.findElement(By.css('.ribbon-tab[data-tab="view"]')).click();
  const after = await value(`
    const seen = [];
    document.addEventListener('backstage-page', (e) => seen.push(e.detail), { once: true });
    TomelWindow.showBackstagePage('info');
    return { shown: TomelWindow.backstageOpen(), active: [...document.querySelectorAll('.ribbon-tab.active')].length,
      page: document.querySelector('.backstage-page.active').dataset.page, item: document.querySelector('.backstage-item.active').dataset.page, seen };`);
  assert.deepEqual(after, { shown: true, active: 0, page: 'open', item: 'open', seen: ['open'] });
});

test('with no document pdf.js stays unloaded until something asks for the engine, then loads once', async () => {
  await reload();
  assert.deepEqual(await value(`return { docs: TomelDocuments.list.length, lib: typeof window.pdfjsLib,
    scripts: [...document.scripts].filter((s) => /engine|pdfjs/.test(s.src)).length }`), { docs: 0, lib: 'undefined', scripts: 0 });
  const got = await value(`const a = Tomel.engine();
    const b = Tomel.engine();
    const e = await a;
    return { same: a === b, global: window.pdfjsLib === e.pdfjsLib, viewer: typeof e.viewer.PDFViewer,
      open: typeof e.pdfjsLib.getDocument, cmaps: e.documentOptions.cMapUrl };`);
  assert.deepEqual(got, { same: true, global: true, viewer: 'function', open: 'function', cmaps: 'vendor/pdfjs/cmaps/' });
});

test('icons: an icon-only control keeps its words as its name, the others show them', async () => {
  const state = await value(`
    const of = (id) => { const e = document.getElementById(id); return [e.getAttribute('title'), e.getAttribute('aria-label'),
      !!e.querySelector('svg'), e.querySelector('span') ? e.querySelector('span').textContent : null]; };
    return ['cmd-open', 'nav-back', 'nav-prev', 'start-open', 'rotate-left', 'sb-find', 'inspector-delete'].map(of);`);
  assert.deepEqual(state, [
    ['Open (Ctrl+O)', 'Open', true, null],
    ['Previous location (Alt+Left)', 'Previous location', true, null],
    ['Previous page', 'Previous page', true, null],
    ['Open file', 'Open file', true, 'Open file'],
    ['Rotate the view left; the file is not changed', 'Rotate left', true, 'Rotate left'],
    ['Find (Ctrl+F)', 'Find (Ctrl+F)', true, null],
    ['Delete', 'Delete', true, 'Delete'],
  ]);
});

test('the focus ring shows after a key press and hides after a pointer press', async () => {
  const ring = () => value(`const f = document.activeElement;
    return [document.documentElement.dataset.input, f.textContent.trim(), getComputedStyle(f).outlineStyle];`);
  const openItem = app.web.findElement(By.css('.backstage-item[data-page="open"]'));
  await openItem.click();
  assert.deepEqual(await ring(), ['pointer', 'Open', 'none']);
  await keys(Key.TAB);
  const keyed = await ring();
  assert.deepEqual([keyed[0], keyed[2]], ['keys', 'solid']);
  await keys(Key.SHIFT);
  assert.equal((await ring())[0], 'keys', 'a modifier alone changes nothing');
  await openItem.click();
  assert.deepEqual(await ring(), ['pointer', 'Open', 'none']);
});

test('the Account page without the account module, then with one', async () => {
  const summary = () => value('return [document.getElementById("account-summary").textContent, document.getElementById("btn-sign-in").hidden, document.getElementById("btn-sign-out").hidden];');
  await value('window.Account = undefined; TomelWindow.showBackstagePage("account"); return true;');
  assert.deepEqual(await summary(), ['Signing in is not available in this window.', false, true]);
  const cases = [
    ['async remembered() { return { name: "Ada Byron", username: "ada" }; }', ['Signed in as Ada Byron.', true, false]],
    ['async remembered() { return { username: "ada" }; }', ['Signed in as ada.', true, false]],
    ['async remembered() { return null; }', ['Not signed in. Everything in Tomel works without an account.', false, true]],
    ['async remembered() { return null; }, sessionEnded() { return { reason: "The account site no longer knows this device." }; }',
      ['The account site no longer knows this device. You have been signed out on this machine. Signing in again is all that is needed.', false, true]],
    ['async remembered() { throw new Error("x"); }', ['The account could not be read on this machine.', false, true]],
  ];
  for (const [account, shown] of cases) {
    await value(`window.Account = { ${account} }; TomelWindow.showBackstagePage("account"); return true;`);
    await until_(`return document.getElementById("account-summary").textContent === ${JSON.stringify(shown[0])}`);
    assert.deepEqual(await summary(), shown, account);
  }
  await value('window.Account = { async remembered() { return null; }, async signIn(id, name) { throw new Error("The browser did not answer (" + id + ", " + name + ")."); } }; return true;');
  await app.web.findElement(By.id('btn-sign-in')).click();
  await until_('return document.getElementById("account-summary").textContent.startsWith("The browser")');
  assert.equal((await summary())[0], 'The browser did not answer (tomel, Tomel).');
});

// ---- the start sequence, with fakes ------------------------------------------------

test('the start sequence: modules in order, the launch documents opened before the drafts are offered', async () => {
  await rewire({ launch: [{ opened: [{ id: 'a'.repeat(32), name: 'first.pdf' }], refused: [] }] });
  const order = (await log()).filter((l) => /\.init$|^wheel|^collapse|^pane|^reveal|^on loaded|^invoke launch|^take|^taken|^offer|^TomelForms.adopt/.test(l));
  assert.deepEqual(order, [
    'reveal.mount',
    'collapse zirntomel.ribbonCollapsed',
    'pane nav-handle --pane-nav tomel.nav 160 480 232 start',
    'pane inspector-handle --pane-inspector tomel.inspector 220 520 280 end',
    'TomelMenu.init', 'on loaded',
    'TomelDocuments.init', 'TomelStart.init', 'TomelNav.init',
    'wheel.attach',
    'on loaded',
    'TomelAnnotateUI.init', 'TomelForms.init', 'TomelSettings.init', 'TomelPrint.init', 'TomelProperties.init',
    'TomelCertificates.init', 'TomelSync.init', 'TomelSignUI.init', 'TomelSignaturesPane.init',
    'TomelSaving.init',
    'invoke launch_pdfs',
    'TomelPhone.init',
    'take 1/0', 'TomelForms.adopt first.pdf', 'taken', 'offerDrafts',
  ]);
  const all = await log();
  assert.ok(all.indexOf('on active') > all.indexOf('TomelNav.init') && all.indexOf('on active') < all.indexOf('wheel.attach'),
    'the command layer starts between the navigation pane and the wheel zoom');
  assert.ok(all.indexOf('TomelAnnotateUI.adopt first.pdf') < all.indexOf('TomelForms.adopt first.pdf'));
  assert.equal(await value('return document.getElementById("backstage").classList.contains("hidden")'), true);

  // A document handed to the running application: launch_pdfs again, no second offer.
  await value(`window.__log.length = 0; window.__launch.push({ opened: [{ id: 'b'.repeat(32), name: 'second.pdf' }], refused: [] });
    window.dispatchEvent(new Event('tomel-opened')); return true;`);
  await until_('return window.__log.includes("taken")');
  assert.deepEqual((await log()).filter((l) => /^invoke launch|^take|^offer/.test(l)), ['invoke launch_pdfs', 'take 1/0', 'taken']);
});

test('with nothing to open at start the drafts are still offered', async () => {
  await rewire();
  const lines = await log();
  assert.ok(!lines.some((l) => l.startsWith('take')));
  assert.ok(lines.indexOf('offerDrafts') > lines.indexOf('invoke launch_pdfs'));
});

test('the File page over a document: Info, Escape back to the tab in front, Open again after the last closes', async () => {
  await rewire();
  await open({ name: 'a.pdf' });
  const fileShown = () => value('return TomelWindow.backstageOpen();');
  const front = () => value('return [...document.querySelectorAll(".ribbon-tab.active, .ribbon-panel.active")].map((e) => e.dataset.tab);');
  assert.equal(await fileShown(), false);
  assert.deepEqual(await value('return [...document.querySelectorAll(".ribbon-tab")].map((t) => t.getAttribute("aria-disabled"))'), [null, 'false', 'false', 'false', 'false']);

  await app.web.findElement(By.css('.ribbon-tab[data-tab="view"]')).click();
  assert.deepEqual(await front(), ['view', 'view']);
  await app.web.findElement(By.css('.ribbon-tab[data-tab="file"]')).click();
  assert.equal(await fileShown(), true);
  assert.deepEqual(await value('return [document.querySelector(".backstage-page.active").dataset.page, document.getElementById("backstage-back").hidden]'), ['info', false]);
  await keys(Key.ESCAPE);
  assert.equal(await fileShown(), false);
  assert.deepEqual(await front(), ['view', 'view']);

  await app.web.findElement(By.css('.ribbon-tab[data-tab="file"]')).click();
  await app.web.findElement(By.css('.ribbon-tab[data-tab="annotate"]')).click();
  assert.equal(await fileShown(), false);
  assert.deepEqual(await front(), ['annotate', 'annotate']);

  // Closed through the saving module, as the tab's close button does.
  await app.web.findElement(By.css('.ribbon-tab[data-tab="file"]')).click();
  await app.web.findElement(By.css('.backstage-item[data-page="open"]')).click();
  await app.web.findElement(By.id('bs-close')).click();
  assert.ok((await log()).includes('close a.pdf'));
  assert.deepEqual(await value('return [TomelWindow.backstageOpen(), document.querySelector(".backstage-page.active").dataset.page, document.getElementById("backstage-back").hidden, document.querySelector(".ribbon-tab[data-tab=home]").getAttribute("aria-disabled")]'),
    [true, 'open', true, 'true']);
});

test('web links: http, https and mailto go to the browser; any other scheme is dropped', async () => {
  await value(`for (const a of ['https://example.org/a', 'HTTP://127.0.0.1/b', 'mailto:someone@example.org', 'ftp://example.org/c', 'javascript:alert(1)', 'file:///etc/passwd'])
    TomelDocuments.emit('external-link', a); return true;`);
  await value('document.getElementById("help-online").click(); return true;');
  await until_('return window.__log.filter((l) => l.startsWith("invoke open_in_browser")).length === 4');
  assert.deepEqual((await log()).filter((l) => l.startsWith('invoke open_in_browser')), [
    'invoke open_in_browser https://example.org/a', 'invoke open_in_browser HTTP://127.0.0.1/b',
    'invoke open_in_browser mailto:someone@example.org', 'invoke open_in_browser https://www.kestrune.example/help/tomel/',
  ]);
});

// ---- the command layer, with fake documents ------------------------------------------------

const controls = `(...ids) => ids.map((id) => { const e = document.getElementById(id); return [id, e.disabled, e.getAttribute('title'), e.hidden]; })`;

test('controls follow the active document: PDF, then a book, an XPS document, and back', async () => {
  await rewire();
  const ids = ['fit-page', 'cmd-print', 'tool-hand', 'layout-select', 'cover-check', 'page-look-select', 'actual-size', 'nav-prev', 'nav-next'];
  const state = async () => value(`return { c: (${controls})(...arguments[0]),
    forms: document.querySelector('.ribbon-tab[data-tab=forms]').hidden,
    front: document.querySelector('.ribbon-tab.active') && document.querySelector('.ribbon-tab.active').dataset.tab,
    reading: document.querySelector('.ribbon-group[data-book-only]').hidden,
    spacing: document.getElementById('book-spacing').value, margin: document.getElementById('book-margin').value,
    own: document.getElementById('book-publisher').checked,
    position: document.getElementById('sb-page').textContent, permission: document.getElementById('sb-permission').hidden,
    caption: document.querySelector('.kz-titlebar-title').textContent };`, ids);

  await open({ name: 'paper.pdf' });
  await value('window.__pdf = TomelDocuments.active; TomelWindow.highlightTab("forms"); return true;');
  const pdf = await state();
  assert.deepEqual(pdf.c, [
    ['fit-page', false, 'Fit page', false], ['cmd-print', false, 'Print (Ctrl+P)', false],
    ['tool-hand', false, 'Hand: drag to move the page', false], ['layout-select', false, 'Page layout', false],
    ['cover-check', true, null, false], ['page-look-select', false, 'Page appearance: on screen only; printing and saving keep the original colours', false],
    ['actual-size', false, 'Actual size (Ctrl+0)', false], ['nav-prev', true, 'Previous page', false], ['nav-next', false, 'Next page', false],
  ]);
  assert.deepEqual([pdf.forms, pdf.front, pdf.reading, pdf.position, pdf.permission, pdf.caption],
    [false, 'forms', true, 'Page 1 of 10', false, 'paper.pdf \u00b7 Tomel']);

  await open({ name: 'novel.epub', kind: 'epub', permissions: { copy: true, print: false, annotate: true } });
  const book = await state();
  assert.deepEqual(book.c.map(([id, off, title]) => [id, off, title]), [
    ['fit-page', true, "A book's pages are laid out to fit the window"], ['cmd-print', true, 'Printing books is not available yet'],
    ['tool-hand', true, 'A book turns its pages; there is nothing to drag'],
    ['layout-select', true, 'A book shows two pages side by side when the window is wide'],
    ['cover-check', true, 'A book shows two pages side by side when the window is wide'],
    ['page-look-select', true, "A book's page colour is in the reading settings"],
    ['actual-size', false, 'Actual size (Ctrl+0)'], ['nav-prev', true, 'Previous page'], ['nav-next', false, 'Next page'],
  ]);
  assert.deepEqual([book.forms, book.front, book.reading, book.spacing, book.margin, book.own, book.position, book.permission],
    [true, 'home', false, '1.8', 'wide', false, 'Location 1 of 10', true]);

  await open({ name: 'plan.xps', kind: 'xps', permissions: { print: true, copy: true } });
  await until_('return document.getElementById("cmd-print").disabled === false');
  const xps = await state();
  assert.deepEqual(xps.c[1].slice(0, 3), ['cmd-print', false, 'Print (Ctrl+P)']);
  assert.equal(xps.c[0][2], "A book's pages are laid out to fit the window");

  await value('TomelDocuments.activate(window.__pdf); return true;');
  await until_('return document.getElementById("cmd-print").title === "Print (Ctrl+P)"');
  assert.deepEqual((await state()).c, pdf.c, 'every tooltip and state comes back');
  await value('document.getElementById("layout-select").value = "spread"; document.getElementById("layout-select").dispatchEvent(new Event("change")); return true;');
  assert.deepEqual(await value('return [window.__pdf.layout.spread, document.getElementById("cover-check").disabled]'), ['odd', false]);
});

test('what the PDF allows: the permission word, Print and Copy', async () => {
  const cases = [
    [{ certified: true, signatures: 1 }, 'Certified: read-only', 'This PDF was certified by its author with no changes allowed. Open the Signatures pane to see who certified it.'],
    [{ signatures: 1, permissions: { copy: true, print: false, annotate: true } }, 'Signed', 'This PDF has a signature. Open the Signatures pane to see who signed it and whether it changed since.'],
    [{ signatures: 3 }, 'Signed', 'This PDF has 3 signatures. Open the Signatures pane to see who signed it and whether it changed since.'],
    [{ permissions: { copy: false, print: false, annotate: false } }, 'Restricted', 'This PDF does not allow copying, printing, annotating.'],
    [{ permissions: { copy: true, print: true, annotate: false } }, 'Restricted', 'This PDF does not allow annotating.'],
    [{ readOnly: 'The folder cannot be written.' }, 'Read-only file', 'The folder cannot be written. Changes must be saved to a copy.'],
    [{}, 'Editing allowed', 'This PDF allows copying, printing and annotating.'],
  ];
  for (const [o, text, tip] of cases) {
    await open(o);
    await until_(`return document.getElementById('sb-permission').textContent === ${JSON.stringify(text)}`);
    const [permission, print] = await value(`return [document.getElementById('sb-permission').title,
      [document.getElementById('cmd-print').disabled, document.getElementById('cmd-print').title]];`);
    assert.equal(permission, tip, JSON.stringify(o));
    const printing = !o.permissions || o.permissions.print !== false;
    assert.deepEqual(print, printing ? [false, 'Print (Ctrl+P)'] : [true, 'This PDF does not allow printing']);
  }
});

test('a PDF that refuses copying: Copy is off, Ctrl+C and the copy event copy nothing, the page box still copies', async () => {
  await open({ name: 'locked.pdf', permissions: { copy: false, print: true, annotate: true } });
  const probe = `
    const view = TomelDocuments.active.view;
    getSelection().selectAllChildren(view);
    await new Promise((r) => setTimeout(r, 0));
    const press = (target) => { const e = new KeyboardEvent('keydown', { key: 'c', ctrlKey: true, bubbles: true, cancelable: true }); target.dispatchEvent(e); return e.defaultPrevented; };
    const copy = (target) => { const e = new ClipboardEvent('copy', { bubbles: true, cancelable: true }); target.dispatchEvent(e); return e.defaultPrevented; };
    const button = document.getElementById('cmd-copy');
    const out = { pages: press(view), event: copy(view), button: [button.disabled, button.title] };
    const box = document.getElementById('page-input');
    out.box = press(box);
    return out;`;
  assert.deepEqual(await value(probe), { pages: true, event: true, button: [true, 'This PDF does not allow copying its text'], box: false });
  await open({ name: 'open.pdf' });
  await until_('return !document.getElementById("cmd-copy").title.startsWith("This PDF")');
  assert.deepEqual(await value(probe), { pages: false, event: false, button: [false, 'Copy selected text (Ctrl+C)'], box: false });
  await value('getSelection().removeAllRanges(); await new Promise((r) => setTimeout(r, 0)); return true;');
  assert.deepEqual(await value('return [document.getElementById("cmd-copy").disabled, document.getElementById("cmd-copy").title]'),
    [true, 'Select some text to copy it']);
});

test('zoom read-outs: lists, the custom entry, the logarithmic slider', async () => {
  const read = () => value(`const s = document.getElementById('sb-zoom');
    return [document.getElementById('zoom-select').value, document.getElementById('view-zoom-select').selectedOptions[0].textContent,
      document.getElementById('zoom-label').textContent, s.value, s.getAttribute('aria-valuetext')];`);
  const zoom = (v) => value('TomelDocuments.active.setZoom(arguments[0]); return true;', v);
  await zoom(1);
  assert.deepEqual(await read(), ['1', '100%', '100%', '53', '100%']);
  await zoom(1.1);
  assert.deepEqual(await read(), ['custom', '110%', '110%', '55', '110%']);
  await zoom(1.25);
  assert.deepEqual(await read(), ['1.25', '125%', '125%', '58', '125%']);
  await zoom('page-width');
  assert.equal((await read())[0], 'page-width');
  await value('const s = document.getElementById("sb-zoom"); s.value = "50"; s.dispatchEvent(new Event("input")); return true;');
  assert.equal(await value('return TomelDocuments.active.scale'), 0.89);
  await value('const l = document.getElementById("view-zoom-select"); l.value = "3"; l.dispatchEvent(new Event("change")); return true;');
  assert.deepEqual((await read()).slice(0, 3), ['3', '300%', '300%']);
});

test('the key map acts on the active document only where it should', async () => {
  await value('for (const d of TomelDocuments.list) d.scroller.remove(); TomelDocuments.list.length = 0; return true;');
  await open({ name: 'one.pdf' }, { name: 'two.pdf' }, { name: 'three.pdf' });
  await value('window.__docs3 = TomelDocuments.list.slice(); window.__docs3[2].setLayout({ scroll: "paged" }); return true;');
  // Each row: key init, where from, then what is checked afterwards.
  const press = `(init, target) => { const e = new KeyboardEvent('keydown', Object.assign({ bubbles: true, cancelable: true }, init));
    (target || document.body).dispatchEvent(e); return e.defaultPrevented; }`;
  const run = (init, then, target) => value(`document.body.focus(); const p = (${press})(arguments[0], ${target || 'null'});
    const d = TomelDocuments.active; return [p, ${then}];`, init);
  assert.deepEqual(await run({ key: 'Tab', ctrlKey: true }, 'd.name'), [true, 'one.pdf'], 'from the last to the first');
  assert.deepEqual(await run({ key: 'Tab', ctrlKey: true, shiftKey: true }, 'd.name'), [true, 'three.pdf']);
  assert.deepEqual(await run({ key: 'Unidentified', keyCode: 9, ctrlKey: true }, 'd.name'), [true, 'one.pdf'], 'Tab by its key code');
  await value('TomelDocuments.activate(window.__docs3[2]); return true;');
  assert.deepEqual(await run({ key: ' ' }, 'd.page'), [true, 2], 'paged: space turns the page');
  assert.deepEqual(await run({ key: 'ArrowRight' }, 'd.page'), [true, 3]);
  assert.deepEqual(await run({ key: 'PageUp' }, 'd.page'), [true, 2]);
  assert.deepEqual(await run({ key: 'End' }, 'd.page'), [true, 10]);
  assert.deepEqual(await run({ key: 'Home', ctrlKey: true }, 'd.page'), [false, 10], 'Ctrl+Home is not a page key');
  assert.deepEqual(await run({ key: 'Home' }, 'd.page'), [true, 1]);
  assert.deepEqual(await run({ key: 'ArrowLeft', altKey: true }, 'd.page'), [true, 10], 'Previous location');
  assert.deepEqual(await run({ key: 'ArrowRight', altKey: true }, 'd.page'), [true, 1], 'Next location');
  assert.deepEqual(await run({ key: 'End' }, 'd.page', 'document.getElementById("recent-search")'), [false, 1], 'not from a text field');
  await value('TomelDocuments.activate(window.__docs3[0]); return true;');
  assert.deepEqual(await run({ key: ' ' }, 'd.page'), [false, 1], 'continuous: space scrolls');
  assert.deepEqual(await run({ key: '=', ctrlKey: true }, 'd.scale'), [true, 1.1]);
  assert.deepEqual(await run({ key: '_', ctrlKey: true, shiftKey: true }, 'd.scale'), [true, 1]);
  assert.deepEqual(await run({ key: 'f', ctrlKey: true }, 'window.__log[window.__log.length - 1]'), [true, 'nav.find']);
  assert.deepEqual(await run({ key: 'p', ctrlKey: true }, 'TomelWindow.backstageOpen() && document.querySelector(".backstage-page.active").dataset.page'), [true, 'print']);
  await value('TomelWindow.showBackstage(false); return true;');
  assert.deepEqual(await run({ key: 'w', ctrlKey: true }, 'TomelDocuments.list.length'), [true, 2]);
  assert.deepEqual(await run({ key: 'o', ctrlKey: true, shiftKey: true }, 'window.__log[window.__log.length - 1]'), [true, 'pick']);
});

test('the page box: labels, the alert line, Escape', async () => {
  await open({ name: 'labels.pdf', labels: ['i', 'ii', '1', '2', '3', '4', '5', '6', '7', '8'] });
  const box = app.web.findElement(By.id('page-input'));
  const read = () => value('return [TomelDocuments.active.page, document.getElementById("page-input").value, document.getElementById("page-error").hidden, document.getElementById("page-error").textContent, document.activeElement.className];');
  await box.click();
  await keys('0', Key.ENTER);
  assert.deepEqual(await read(), [1, '0', false, 'There is no page 0. Pages run from 1 to 10.', 'ribbon-input page-input']);
  await keys(Key.ESCAPE);
  assert.deepEqual((await read()).slice(0, 3), [1, '1', true]);
  await box.click();
  await keys(Key.BACK_SPACE, 'ii', Key.ENTER);
  assert.deepEqual(await read(), [2, '2', true, '', 'doc-scroller']);
  assert.equal(await value('return document.getElementById("sb-page").textContent'), 'Page 2 of 10 \u00b7 label ii');
});

test('a control marked for later stays off with its sentence until its module takes it', async () => {
  const read = () => value(`return (${controls})('cmd-save', 'form-save-copy');`);
  assert.deepEqual((await read()).map((c) => c.slice(0, 3)), [['cmd-save', true, 'Saving is not ready yet'], ['form-save-copy', true, 'Saving is not ready yet']]);
  await value('for (const id of ["cmd-save", "form-save-copy"]) document.getElementById(id).removeAttribute("data-later"); TomelDocuments.activate(TomelDocuments.active); return true;');
  assert.deepEqual((await read()).map((c) => c.slice(0, 3)), [['cmd-save', false, 'Save (Ctrl+S)'], ['form-save-copy', false, 'Save a copy (Ctrl+Shift+S)']]);
  await app.web.findElement(By.id('cmd-save')).click();
  assert.ok((await log()).includes('save labels.pdf'));
});

test('reading mode, the theme list and the page appearance carried to the next PDF', async () => {
  await value('TomelCommands.run("reading-mode"); return true;');
  assert.deepEqual(await value('return [document.body.classList.contains("reading-mode"), document.getElementById("reading-mode").getAttribute("aria-pressed"), document.activeElement.id]'),
    [true, 'true', 'exit-reading']);
  await keys(Key.ESCAPE);
  assert.deepEqual(await value('return [document.body.classList.contains("reading-mode"), document.getElementById("reading-mode").getAttribute("aria-pressed")]'),
    [false, 'false']);
  await value('TomelCommands.run("reading-mode"); TomelCommands.run("reading-mode"); return true;');
  assert.equal(await value('return document.activeElement === TomelDocuments.active.scroller'), true, 'leaving it goes back to the pages');

  const theme = async (v) => value('const t = document.getElementById("theme-select"); t.value = arguments[0]; t.dispatchEvent(new Event("change")); return document.documentElement.getAttribute("data-theme");', v);
  assert.equal(await theme('dark'), 'dark');
  const system = await value('return matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : null;');
  assert.equal(await theme('system'), system);
  assert.equal(await theme('light'), null);
  await until_('return window.__log.filter((l) => l.startsWith("invoke set_setting uiTheme")).length === 3');
  assert.deepEqual((await log()).filter((l) => l.startsWith('invoke set_setting')),
    ['invoke set_setting uiTheme=dark', 'invoke set_setting uiTheme=system', 'invoke set_setting uiTheme=light']);

  await value('const l = document.getElementById("page-look-select"); l.value = "dim"; l.dispatchEvent(new Event("change")); return true;');
  assert.equal(await value('return localStorage.getItem("tomel.view")'), '{"dim":true}');
  await open({ id: 'c'.repeat(32), name: 'next.pdf' });
  assert.deepEqual(await value('return [TomelDocuments.active.name, TomelDocuments.active.scroller.classList.contains("dim"), document.getElementById("page-look-select").value]'),
    ['next.pdf', true, 'dim']);
  await value('localStorage.removeItem("tomel.view"); return true;');
});

// ---- dialogs ------------------------------------------------------------------------------

test('a question: the primary button has the focus, Escape answers cancel, the opener gets the focus back', async () => {
  await reload();
  await value(`window.__answer = 'pending';
    const opener = document.getElementById('recent-clear'); opener.focus();
    TomelDialog.ask({ title: 'Unsaved changes', text: ['One.', '<b>Two</b>'], cancel: 'cancel',
      buttons: [{ label: 'Cancel', value: 'no' }, { label: 'Discard', value: 'discard', danger: true }, { label: 'Save', value: 'save', primary: true }] })
      .then((a) => { window.__answer = a; });
    return true;`);
  await app.web.wait(until.elementLocated(By.css('dialog.tomel-dialog[open]')), 5000);
  const shown = await value(`const d = document.querySelector('dialog.tomel-dialog[open]');
    return { focus: document.activeElement.textContent, texts: [...d.querySelectorAll('p')].map((p) => p.textContent),
      bold: d.querySelectorAll('b').length, buttons: [...d.querySelectorAll('button')].map((b) => [b.className, b.dataset.value]),
      named: document.getElementById(d.getAttribute('aria-labelledby')).textContent };`);
  assert.deepEqual(shown, {
    focus: 'Save', texts: ['One.', '<b>Two</b>'], bold: 0, named: 'Unsaved changes',
    buttons: [['ribbon-btn', 'no'], ['ribbon-btn danger-action', 'discard'], ['ribbon-btn brand-action', 'save']],
  });
  // The rest of the page is out of reach while the question is open.
  for (const k of [Key.TAB, Key.TAB, Key.TAB, Key.TAB, [Key.SHIFT, Key.TAB], [Key.SHIFT, Key.TAB]]) {
    await keys(k);
    assert.equal(await value(`return !!document.activeElement.closest('${QUESTION}')`), true);
  }
  await keys(Key.ESCAPE);
  await until_('return window.__answer !== "pending"');
  assert.deepEqual(await value(`return [window.__answer, !!document.querySelector('${QUESTION}'), document.activeElement.id]`), ['cancel', false, 'recent-clear']);
});

test('a question answers Enter with the primary, Escape with nothing when no cancel is given, and an act may keep it open', async () => {
  const ask = (options) => value(`window.__answer = 'pending'; TomelDialog.ask(${options}).then((a) => { window.__answer = a; }); return true;`);
  await ask('{ title: "Saved", buttons: [{ label: "OK", value: "ok", primary: true }], cancel: "ok" }');
  await keys(Key.ENTER);
  await until_('return window.__answer !== "pending"');
  assert.equal(await value('return window.__answer'), 'ok');

  await ask('{ title: "Close?", buttons: [{ label: "Close", value: null }] }');
  await keys(Key.ESCAPE);
  await until_('return window.__answer !== "pending"');
  assert.equal(await value('return window.__answer === undefined'), true);

  await ask(`{ title: "Name", buttons: [{ label: "Save", primary: true, act: (b) => { b.dataset.tries = (Number(b.dataset.tries) || 0) + 1;
    return b.dataset.tries === '3' ? { saved: true } : undefined; } }] }`);
  await keys(Key.ENTER);
  await keys(Key.ENTER);
  assert.equal(await value('return [window.__answer, document.querySelector("dialog[open] button").dataset.tries].join()'), 'pending,2');
  await keys(Key.ENTER);
  await until_('return window.__answer !== "pending"');
  assert.deepEqual(await value('return window.__answer'), { saved: true });
});

test('a question asked from inside another is announced by its own title', async () => {
  await value(`TomelDialog.ask({ title: 'Sign with a certificate', buttons: [{ label: 'Cancel', value: 'c' }] });
    TomelDialog.ask({ title: 'Certificates', buttons: [{ label: 'Close', value: 'x', primary: true }] }); return true;`);
  const named = await value(`return [...document.querySelectorAll('dialog.tomel-dialog[open]')].map((d) => {
    const id = d.getAttribute('aria-labelledby'); return [document.querySelectorAll('[id="' + id + '"]').length, document.getElementById(id).textContent]; });`);
  assert.deepEqual(named, [[1, 'Sign with a certificate'], [1, 'Certificates']]);
  await keys(Key.ESCAPE);
  assert.equal(await value('return [...document.querySelectorAll("dialog.tomel-dialog[open] h2")].map((h) => h.textContent).join()'), 'Sign with a certificate', 'the newest answers first');
  await keys(Key.ESCAPE);
  assert.equal(await value(`return document.querySelectorAll('${QUESTION}').length`), 0);
});

// ---- right-click menus ----------------------------------------------------------------------

const menuState = `() => { const m = document.querySelector('.context-menu');
  const f = document.activeElement.querySelector && document.activeElement.querySelector('.context-menu-label');
  return m && { label: m.getAttribute('aria-label'), focus: f ? f.textContent : null,
    items: [...m.children].map((e) => e.classList.contains('context-menu-separator') ? '-' : [e.querySelector('.context-menu-label').textContent, e.getAttribute('aria-disabled') === 'true', e.title]) }; }`;

test('a text field\'s menu, driven by keys; the engine\'s own menu never appears', async () => {
  await value(`window.__engine = []; window.addEventListener('contextmenu', (e) => window.__engine.push(e.defaultPrevented)); return true;`);
  const field = app.web.findElement(By.id('recent-search'));
  await field.click();
  await field.sendKeys('hello');
  await app.web.actions().contextClick(field).perform();
  await app.web.wait(until.elementLocated(By.css('.context-menu')), 5000);
  assert.deepEqual(await value(`return (${menuState})();`), {
    label: 'Tomel', focus: 'Paste',
    items: [['Cut', true, 'Select some text to cut it.'], ['Copy', true, 'Select some text to copy it.'], ['Paste', false, ''], '-', ['Select All', false, '']],
  });
  await keys(Key.ARROW_DOWN);
  assert.equal((await value(`return (${menuState})();`)).focus, 'Select All', 'the separator is skipped');
  await keys(Key.ARROW_DOWN);
  assert.equal((await value(`return (${menuState})();`)).focus, 'Cut', 'wrapping to the top');
  await keys('s');
  assert.equal((await value(`return (${menuState})();`)).focus, 'Select All', 'type-ahead');
  await keys(Key.ENTER);
  assert.deepEqual(await value('const f = document.getElementById("recent-search"); return [!!document.querySelector(".context-menu"), document.activeElement.id, f.selectionStart, f.selectionEnd];'),
    [false, 'recent-search', 0, 5]);

  // Over the File page, away from any field: nothing of ours, nothing of the engine's.
  await app.web.actions().contextClick(app.web.findElement(By.css('.start-welcome h1'))).perform();
  assert.equal(await value('return !!document.querySelector(".context-menu")'), false);
  assert.deepEqual(await value('return window.__engine'), [true, true]);
});

test('Shift+F10 opens the menu at the focused field; Escape closes it and gives the focus back', async () => {
  await value('const f = document.getElementById("recent-search"); f.focus(); f.setSelectionRange(1, 3); return true;');
  await keys([Key.SHIFT, Key.F10]);
  await app.web.wait(until.elementLocated(By.css('.context-menu')), 5000);
  const placed = await value(`const m = document.querySelector('.context-menu').getBoundingClientRect(); const f = document.getElementById('recent-search').getBoundingClientRect();
    return [Math.round(m.left - f.left - 24), Math.round(m.top - f.top - Math.min(f.height, 24)), (${menuState})().focus, document.querySelectorAll('.context-menu').length];`);
  assert.deepEqual(placed, [0, 0, 'Cut', 1], 'at the field\'s left plus 24 and its top plus the smaller of its height and 24');
  await keys(Key.ESCAPE);
  assert.deepEqual(await value('return [!!document.querySelector(".context-menu"), document.activeElement.id, TomelWindow.backstageOpen()]'),
    [false, 'recent-search', true], 'Escape closes the menu and nothing else');
});

test('over a document: the page menu by keys, and the text menu for a selection', async () => {
  await rewire();
  await open({ name: 'menu.pdf' });
  const view = app.web.findElement(By.css('#viewer-host .doc-view'));
  await app.web.actions().contextClick(view).perform();
  await app.web.wait(until.elementLocated(By.css('.context-menu')), 5000);
  const page = await value(`return (${menuState})();`);
  assert.deepEqual(page.items, [
    ['Rotate left', false, ''], ['Rotate right', false, ''], '-', ['Go to page\u2026', false, ''], '-', ['Print this page\u2026', false, ''],
  ]);
  assert.equal(page.focus, 'Rotate left');
  await keys('g', Key.ENTER);
  assert.deepEqual(await value('return [!!document.querySelector(".context-menu"), document.activeElement.id]'), [false, 'page-input']);

  await app.web.actions().contextClick(view).perform();
  await app.web.wait(until.elementLocated(By.css('.context-menu')), 5000);
  await keys(Key.ARROW_DOWN, Key.ENTER);
  assert.equal(await value('return TomelDocuments.active.rotation'), 90, 'Rotate right pressed its ribbon button');
  assert.ok((await log()).includes('nav.drawThumbs'));

  await value('getSelection().selectAllChildren(TomelDocuments.active.view); return true;');
  await app.web.actions().contextClick(view).perform();
  await app.web.wait(until.elementLocated(By.css('.context-menu')), 5000);
  const text = await value(`return (${menuState})();`);
  assert.deepEqual(text.items.map((i) => (i === '-' ? i : i.slice(0, 2))), [
    ['Copy', false], '-', ['Highlight', true], ['Underline', true], ['Strike through', true], ['Add note', true], '-',
    ['Search for \u201cThe quick brown fox jumps o\u2026\u201d', false],
  ]);
  // The entry says what its ribbon button says while it is off.
  assert.equal(text.items[2][2], await value('return document.getElementById("ann-highlight").title;'));
  await keys(Key.END, Key.ENTER);
  assert.equal(await value('return document.getElementById("search-query").value'), 'The quick brown fox jumps over the lazy dog on this fake page.');
  assert.ok((await log()).includes('nav.show search true'));
});
