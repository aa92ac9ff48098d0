// The Settings page in the real window: each control changes what it names,
// the settings and reading positions survive a restart, a store that cannot
// be written says so, Restore defaults keeps the author, the recent list
// clears, and the Default application row asks GIO and sets the default.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { launch, scratch, shot } = require('./harness');
const { makePdf } = require('../../tools/make_test_pdfs');
const F = require('./book-fixtures');

const { apps, folder } = scratch('tomel-settings-');

const APP_ID = 'org.tomel.Tomel';
const pdf = (words, pages) => makePdf({
  pages: Array.from({ length: pages }, (_, i) => ({ text: [{ x: 72, y: 720, size: 18, str: words + ' ' + (i + 1) }] })),
});

async function start({ args = [], env = {} } = {}) {
  const app = await launch({ args, env });
  apps.push(app);
  await app.web.manage().window().setRect({ x: 0, y: 0, width: 1400, height: 1000 });
  await app.until('return !!window.TomelWindow && !!TomelSettings.ready;', { what: 'the page starts' });
  await app.value('await TomelSettings.ready; return true;');
  const names = args.map((f) => path.basename(f));
  // Loaded, given its starting page and shown, so page changes are remembered from here on.
  await app.until(`return arguments[0].every((n) => TomelDocuments.list.some((d) => d.name === n && 'leftAt' in d))
    && (arguments[0].length === 0 || !!TomelDocuments.active);`,
    { what: 'the documents open' }, names);
  return app;
}

async function quit(app) {
  const i = apps.indexOf(app);
  if (i >= 0) apps.splice(i, 1);
  await app.close();
}

const openSection = (app, id) => app.value(`TomelWindow.showBackstage(true, 'settings');
  document.querySelector('#settings-nav .settings-tab[data-section="' + arguments[0] + '"]').click(); return true;`, id);

// Sets a control as a person would, through its own events.
const setControl = (app, id, value) => app.value(`const el = document.getElementById(arguments[0]);
  if (el.type === 'checkbox') el.checked = arguments[1]; else el.value = String(arguments[1]);
  el.dispatchEvent(new Event(el.type === 'text' ? 'input' : 'change', { bubbles: true }));
  return document.getElementById('settings-state').textContent;`, id, value);

async function applyForm(app, want = 'Applied.') {
  await app.value(`document.getElementById('settings-apply').click(); return true;`);
  await app.until(`const t = document.getElementById('settings-state').textContent; return t.startsWith(arguments[0]) ? true : t;`,
    { what: 'the settings are applied' }, want);
  return app.value(`return document.getElementById('settings-state').textContent;`);
}

const stored = (app, key) => app.value(`return zirnShell.invoke('get_setting', { key: arguments[0] });`, key);

test('each control changes what it names; reading defaults and the last page hold for documents opened at the next start', async () => {
  const dir = folder();
  const home = folder();
  const env = { XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data') };
  const file = path.join(dir, 'long.pdf');
  fs.writeFileSync(file, pdf('Long', 6));
  const app = await start({ args: [file], env });

  await openSection(app, 'general');
  assert.equal(await setControl(app, 'set-general-theme', 'dark'), 'Changes not applied yet.');
  assert.equal(await app.value(`return document.getElementById('settings-apply').disabled;`), false);
  const width = await app.value('return window.innerWidth;');
  await setControl(app, 'set-general-scale', 125);
  await applyForm(app);
  assert.equal(await app.value('return document.documentElement.getAttribute("data-theme");'), 'dark');
  assert.equal(await stored(app, 'uiTheme'), 'dark');
  // The web view's zoom: the same window holds fewer CSS pixels.
  await app.until(`return Math.abs(window.innerWidth * 1.25 - arguments[0]) < 4 ? true : window.innerWidth;`,
    { what: 'the web view zooms to 125%' }, width);
  await shot(app, 'settings-dark-125');
  await setControl(app, 'set-general-scale', 100);
  await applyForm(app);
  await app.until(`return Math.abs(window.innerWidth - arguments[0]) < 4 ? true : window.innerWidth;`,
    { what: 'the web view zooms back' }, width);

  await openSection(app, 'accessibility');
  await setControl(app, 'set-accessibility-contrast', true);
  await setControl(app, 'set-accessibility-reduceMotion', 'on');
  await setControl(app, 'set-accessibility-systemText', false);
  await applyForm(app);
  assert.deepEqual(await app.value(`const r = document.documentElement;
    return [r.classList.contains('more-contrast'), r.classList.contains('reduce-motion'), r.getAttribute('data-system-text')];`),
  [true, true, 'off']);

  await openSection(app, 'recovery');
  await setControl(app, 'set-recovery-interval', 15);
  await applyForm(app);
  assert.deepEqual(await app.value('return [TomelSaving.draftsEnabled, TomelSaving.draftDelay];'), [true, 15000]);
  await setControl(app, 'set-recovery-enabled', false);
  assert.equal(await app.value(`return document.getElementById('set-recovery-interval').disabled;`), true);
  await applyForm(app);
  assert.equal(await app.value('return TomelSaving.draftsEnabled;'), false);
  assert.match(await app.value(`return document.getElementById('set-source').textContent;`),
    /^\u201clong\.pdf\u201d can be saved in place\. /);

  await openSection(app, 'annotation');
  await setControl(app, 'set-annotation-author', '  Ann Reader ');
  await setControl(app, 'set-annotation-pen', '120,176,255');
  await setControl(app, 'set-annotation-width', 4);
  await setControl(app, 'set-annotation-keepTool', true);
  await applyForm(app);
  assert.deepEqual(await app.value(`const layer = TomelDocuments.list[0].annotations;
    return [TomelAnnotateUI.author, Array.from(layer.defaults.pen.color), layer.defaults.pen.thickness, layer.keepTool,
      document.getElementById('ann-keep').checked];`), ['Ann Reader', [120, 176, 255], 4, true, true]);
  // The Note colour's default is no swatch: it is offered as Tomel's own.
  assert.equal(await app.value(`const s = document.getElementById('set-annotation-note');
    return s.options[s.selectedIndex].textContent;`), 'Tomel default');

  await openSection(app, 'reading');
  await setControl(app, 'set-reading-zoom', '2');
  assert.equal(await app.value(`return document.getElementById('set-reading-cover').disabled;`), true);
  await setControl(app, 'set-reading-layout', 'spread');
  assert.equal(await app.value(`return document.getElementById('set-reading-cover').disabled;`), false);
  await applyForm(app);

  // The open document keeps its view; its page is remembered.
  await app.value(`TomelWindow.showBackstage(false); TomelDocuments.list[0].goToPage(5, { jump: true }); return true;`);
  await app.until(`const p = await zirnShell.invoke('get_setting', { key: 'ui.tomel.positions' });
    const rows = Object.values(p || {}); return rows.length === 1 && rows[0].page === 5 ? true : rows;`,
  { what: 'the position is stored' });
  await quit(app);

  const book = path.join(dir, 'river.epub');
  fs.writeFileSync(book, F.epub({ title: 'River', chapters: [{ id: 'c1', title: 'One', paragraphs: [F.prose(1, 60), F.prose(2, 60)] }] }));
  const settings = JSON.parse(fs.readFileSync(path.join(env.XDG_CONFIG_HOME, APP_ID, 'settings.json'), 'utf8'));
  settings['ui.tomel.settings'].book.fontScale = 150;
  fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, APP_ID, 'settings.json'), JSON.stringify(settings));
  const next = await start({ args: [file, book], env });
  const view = await next.value(`const d = TomelDocuments.list.find((x) => x.name === 'long.pdf');
    const b = TomelDocuments.list.find((x) => x.name === 'river.epub');
    return { page: d.page, leftAt: d.leftAt, scale: d.scale, spread: d.layout.spread, font: b.reading.fontScale,
      theme: document.documentElement.getAttribute('data-theme'), author: TomelAnnotateUI.author };`);
  assert.deepEqual(view, { page: 5, leftAt: 5, scale: 2, spread: 'odd', font: 150, theme: 'dark', author: 'Ann Reader' });
  await quit(next);
});

test('a store that cannot be written says so; Restore defaults keeps the author; the recent list clears', async () => {
  const home = folder();
  const config = path.join(home, 'config');
  // A folder where the settings file should be: every write fails, every read finds nothing.
  fs.mkdirSync(path.join(config, APP_ID, 'settings.json'), { recursive: true });
  const app = await start({ env: { XDG_CONFIG_HOME: config } });
  await openSection(app, 'general');
  await setControl(app, 'set-general-theme', 'dark');
  const said = await applyForm(app, 'Applied for now, but the settings could not be stored: ');
  assert.ok(said.length > 'Applied for now, but the settings could not be stored: '.length, said);
  // Applied for this run all the same.
  assert.equal(await app.value('return document.documentElement.getAttribute("data-theme");'), 'dark');
  fs.rmSync(path.join(config, APP_ID, 'settings.json'), { recursive: true });

  await openSection(app, 'annotation');
  await setControl(app, 'set-annotation-author', 'Ann');
  await setControl(app, 'set-annotation-width', 6);
  await applyForm(app);
  await app.value(`document.getElementById('settings-defaults').click(); return true;`);
  assert.deepEqual(await app.value(`return [document.getElementById('set-annotation-author').value,
    document.getElementById('set-annotation-width').value, document.getElementById('set-general-theme').value,
    document.getElementById('settings-apply').disabled, document.getElementById('settings-state').textContent];`),
  ['Ann', '2', 'light', false, 'Defaults filled in. Apply to use them. Your author name is kept.']);
  await app.value(`document.getElementById('settings-cancel').click(); return true;`);
  assert.equal(await app.value(`return document.getElementById('set-annotation-width').value;`), '6');

  // The recent list: one row from a document opened and closed, then cleared after the question.
  const dir = folder();
  const file = path.join(dir, 'once.pdf');
  fs.writeFileSync(file, pdf('Once', 1));
  await quit(app);
  const next = await start({ args: [file], env: { XDG_CONFIG_HOME: config, XDG_DATA_HOME: path.join(home, 'data') } });
  await next.until(`const rows = await zirnShell.invoke('recent_pdfs', {}); return rows.length === 1 ? true : rows.length;`,
    { what: 'the document is in the recent list' });
  await openSection(next, 'general');
  await next.value(`document.getElementById('set-clear-recent').click(); return true;`);
  await next.until(`const d = [...document.querySelectorAll('dialog[open]')].find((x) => x.querySelector('h2')
    && x.querySelector('h2').textContent === 'Clear recent history'); if (!d) return false;
    d.querySelector('button[data-value="clear"]').click(); return true;`, { what: 'the question is asked' });
  await next.until(`return document.getElementById('settings-state').textContent === 'The recent list is empty.'
    || document.getElementById('settings-state').textContent;`, { what: 'the list is cleared' });
  assert.deepEqual(await next.value(`return zirnShell.invoke('recent_pdfs', {});`), []);
  await quit(next);
});

test('the 201st remembered document forgets the oldest position', async () => {
  const home = folder();
  const config = path.join(home, 'config');
  const positions = {};
  for (let i = 1; i <= 200; i++) positions['old-' + i] = { page: 2, at: 1000 + i };
  fs.mkdirSync(path.join(config, APP_ID), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(config, APP_ID, 'settings.json'), JSON.stringify({ 'ui.tomel.positions': positions }));
  const dir = folder();
  const file = path.join(dir, 'new.pdf');
  fs.writeFileSync(file, pdf('New', 3));
  const app = await start({ args: [file], env: { XDG_CONFIG_HOME: config } });
  await app.value(`TomelDocuments.list[0].goToPage(3, { jump: true }); return true;`);
  await app.until(`const p = await zirnShell.invoke('get_setting', { key: 'ui.tomel.positions' });
    return p && !p['old-1'] ? true : Object.keys(p || {}).length;`, { what: 'the positions are stored' });
  const kept = await stored(app, 'ui.tomel.positions');
  assert.equal(Object.keys(kept).length, 200);
  assert.ok(kept['old-2'] && kept['old-200']);
  const key = await app.value('return TomelDocuments.list[0].opened.key;');
  assert.equal(kept[key].page, 3);
  await quit(app);
});

test('the Default application row asks GIO and makes Tomel the app for PDFs', async () => {
  const home = folder();
  const data = path.join(home, 'data');
  const config = path.join(home, 'config');
  fs.mkdirSync(path.join(data, 'applications'), { recursive: true });
  fs.mkdirSync(config, { recursive: true });
  const entry = (id, name) => fs.writeFileSync(path.join(data, 'applications', id),
    `[Desktop Entry]\nType=Application\nName=${name}\nExec=true %F\nMimeType=application/pdf;\n`);
  entry('other-viewer.desktop', 'Other Viewer');
  fs.writeFileSync(path.join(config, 'mimeapps.list'), '[Default Applications]\napplication/pdf=other-viewer.desktop\n');
  const env = { XDG_DATA_HOME: data, XDG_CONFIG_HOME: config, XDG_DATA_DIRS: '/usr/share' };

  const bare = await start({ env });
  await openSection(bare, 'default-app');
  await bare.until(`return document.getElementById('set-default-app').textContent.length > 0;`, { what: 'the row is drawn' });
  assert.equal(await bare.value(`return document.getElementById('set-default-app').textContent;`),
    'PDF files open with other-viewer. Tomel is not installed as an application yet, so it cannot be chosen here; install it with the Kestrune installer.');
  await quit(bare);

  entry(APP_ID + '.desktop', 'Tomel');
  const app = await start({ env });
  await openSection(app, 'default-app');
  await app.until(`return !!document.getElementById('set-make-default');`, { what: 'the button is offered' });
  assert.deepEqual(await app.value(`return [document.querySelector('#set-default-app p').textContent,
    document.getElementById('set-make-default').textContent];`), ['PDF files open with other-viewer.', 'Use Tomel for PDF files']);
  await app.value(`document.getElementById('set-make-default').click(); return true;`);
  await app.until(`return document.getElementById('set-default-app').textContent === 'Tomel opens PDF files.'
    || document.getElementById('set-default-app').textContent;`, { what: 'Tomel becomes the default' });
  assert.match(fs.readFileSync(path.join(config, 'mimeapps.list'), 'utf8'), new RegExp('application/pdf=' + APP_ID.replace(/\./g, '\\.') + '\\.desktop'));
  await quit(app);
});

test('a book opens again at its remembered place, unless returning to it is turned off', async () => {
  const dir = folder();
  const home = folder();
  const env = { XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data') };
  const book = path.join(dir, 'chapters.epub');
  const chapters = [1, 2, 3].map((n) => ({ id: 'c' + n, title: 'Chapter ' + n, paragraphs: [F.prose(n, 80), F.prose(n + 10, 80)] }));
  fs.writeFileSync(book, F.epub({ title: 'Chapters', chapters }));
  const app = await start({ args: [book], env });
  const key = await app.value('return TomelDocuments.list[0].opened.key;');
  await app.value(`await TomelDocuments.list[0].goToPage(TomelDocuments.list[0].pageCount); return true;`);
  await app.until(`const p = await zirnShell.invoke('get_setting', { key: 'ui.tomel.positions' });
    const row = p && p[arguments[0]]; return !!(row && row.cfi && row.page === TomelDocuments.list[0].page) || row || null;`,
  { what: 'the place is stored' }, key);
  const left = await app.value('const d = TomelDocuments.list[0]; return { page: d.page, cfi: TomelSettings.bookPlace(d.opened.key) };');
  assert.ok(left.page > 1 && typeof left.cfi === 'string', JSON.stringify(left));
  await quit(app);

  const again = await start({ args: [book], env });
  await again.until(`return TomelDocuments.list[0].page === arguments[0] || TomelDocuments.list[0].page;`,
    { what: 'the book returns to its place' }, left.page);
  await openSectionAndTurnOff(again);
  await quit(again);

  const fresh = await start({ args: [book], env });
  assert.equal(await fresh.value('return TomelSettings.bookPlace(TomelDocuments.list[0].opened.key);'), null);
  assert.equal(await fresh.value('return TomelDocuments.list[0].page;'), 1);
  await quit(fresh);
});

async function openSectionAndTurnOff(app) {
  await openSection(app, 'reading');
  await setControl(app, 'set-reading-restorePosition', false);
  await applyForm(app);
}

test('the recovery drafts row lists a draft and discards it after the question', async () => {
  const dir = folder();
  const file = path.join(dir, 'draft.pdf');
  fs.writeFileSync(file, pdf('Draft', 1));
  const app = await start({ args: [file] });
  await app.value(`const d = TomelDocuments.list[0];
    d.annotations.add(TomelAnnotations.create('rectangle', 1, { rect: [100, 100, 200, 160] }, 'Tester'));
    TomelSaving.edited(d); return true;`);
  await app.until(`const rows = await zirnShell.invoke('list_recoveries', {}); return rows.length === 1 || rows.length;`,
    { what: 'the draft is written' });
  await openSection(app, 'recovery');
  await app.until(`return !!document.querySelector('#set-drafts .settings-draft');`, { what: 'the drafts row is drawn' });
  const line = await app.value(`const l = document.querySelector('#set-drafts .settings-draft');
    return [l.querySelector('span').textContent, [...l.querySelectorAll('button')].map((b) => b.textContent)];`);
  assert.match(line[0], /^draft\.pdf \u00b7 .+\d/);
  assert.deepEqual(line[1], ['Restore', 'Discard\u2026']);
  await app.value(`[...document.querySelectorAll('#set-drafts button')].find((b) => b.textContent === 'Discard\u2026').click(); return true;`);
  await app.until(`const d = [...document.querySelectorAll('dialog[open]')].find((x) => x.querySelector('h2')
    && x.querySelector('h2').textContent === 'Discard recovery draft'); if (!d) return false;
    const said = d.querySelector('p').textContent;
    if (said !== 'The unsaved changes kept for \u201cdraft.pdf\u201d will be gone. This cannot be undone.') return said;
    d.querySelector('button[data-value="discard"]').click(); return true;`, { what: 'the question is asked' });
  await app.until(`return document.getElementById('set-drafts').textContent === 'There are no recovery drafts.'
    || document.getElementById('set-drafts').textContent;`, { what: 'the row is drawn again' });
  assert.deepEqual(await app.value(`return zirnShell.invoke('list_recoveries', {});`), []);
  await quit(app);
});
