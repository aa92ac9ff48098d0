// The recent list on the start page, in the real window: documents opened
// from the command line and by a drop appear as rows, a pin holds a row at
// the top, the ⋯ menu removes one, the Clear menu empties the list, and a
// reload shows what was stored each time. The rows never carry a path.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch, dragAndDrop, By, until } = require('./harness');
const { makePdf } = require('../../tools/make_test_pdfs');

const onePagePdf = () => makePdf({ pages: [{ width: 200, height: 200 }] });

const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-recent-'));
const atStart = ['Annual report.pdf', 'Budget <b>draft.pdf'].map((name) => path.join(outside, name));
let dropped;  // the third document, brought in by a drop
let app;

before(async () => {
  for (const file of atStart) fs.writeFileSync(file, onePagePdf());
  app = await launch({ args: atStart });
  await app.run(`
    window.__drags = [];
    await zirnShell.webview.getCurrentWebview().onDragDropEvent(() =>
      window.__drags.push(document.body.classList.contains('dragging')));`);
});
after(async () => {
  if (app) await app.close();
  fs.rmSync(outside, { recursive: true, force: true });
});

const invoke = async (name, args) => (await app.run('return await zirnShell.invoke(arguments[0], arguments[1]);', name, args)).value;

// The table as drawn: what a user reads in each row.
async function drawn() {
  const { value } = await app.run(`
    const table = document.getElementById('recent-table');
    const empty = document.getElementById('recent-empty');
    return {
      rows: table.hidden ? [] : Array.from(document.querySelectorAll('#recent-rows tr')).map((tr) => ({
        name: tr.querySelector('.recent-open').textContent,
        place: tr.querySelector('.recent-place').textContent,
        when: tr.children[2].textContent,
        pinned: tr.querySelector('.recent-pin').getAttribute('aria-pressed') === 'true',
      })),
      empty: empty.hidden ? null : empty.textContent,
      html: document.getElementById('recent-rows').innerHTML,
    };`);
  return value;
}

async function waitForRows(n) {
  await app.web.wait(async () => (await drawn()).rows.length === n, 10000, 'the start page did not show ' + n + ' rows');
  return drawn();
}

async function showFilePage() {
  await app.web.findElement(By.css('.ribbon-tab[data-tab="file"]')).click();
  // With a document open the File page shows its Info page first.
  await app.web.findElement(By.css('.backstage-item[data-page="open"]')).click();
  await app.web.wait(until.elementLocated(By.css('#start.active')), 5000);
}

function rowButton(name, selector) {
  return app.web.findElement(By.xpath(`//tr[td/button[@class="recent-open" and text()=${JSON.stringify(name)}]]`))
    .then((tr) => tr.findElement(By.css(selector)));
}

async function chooseFromMenu(label) {
  const item = await app.web.wait(until.elementLocated(
    By.xpath(`//div[contains(@class,"context-menu")]//button[.//span[text()=${JSON.stringify(label)}]]`)), 5000);
  await item.click();
}

async function reload() {
  await app.web.navigate().refresh();
  await app.ready();
}

// Drops the file with the pointer; the page must have been marked as being
// dragged over before the drop.
async function drop(file) {
  await dragAndDrop(file);
  await app.web.wait(async () => (await app.run('return window.__drags.includes(true)')).value, 10000,
    'the page was not marked as dragged over');
}

test('documents opened at start and by a drop are listed, newest first, by name and folder only', async () => {
  await app.until('const n = TomelDocuments.list.length; return n === 2 || n;', { what: 'the start-up documents open' });
  fs.mkdirSync(path.join(app.home, 'Papers'));
  dropped = path.join(app.home, 'Papers', 'Minutes.pdf');
  fs.writeFileSync(dropped, onePagePdf());
  await drop(dropped);
  await app.until('const n = TomelDocuments.list.length; return n === 3 || n;', { what: 'the dropped document open' });
  assert.equal((await app.run("return document.body.classList.contains('dragging')")).value, false);

  await showFilePage();
  const { rows, empty, html } = await waitForRows(3);
  assert.equal(empty, null);
  assert.equal(rows[0].name, 'Minutes.pdf');
  assert.equal(rows[0].place, '~/Papers');
  assert.deepEqual(rows.slice(1).map((r) => r.name).sort(), ['Annual report.pdf', 'Budget <b>draft.pdf']);
  for (const r of rows.slice(1)) assert.equal(r.place, outside);
  for (const r of rows) assert.match(r.when, /^Today \d\d:\d\d$/);
  assert.ok(!rows.some((r) => r.pinned));
  // A name is text on the page, never markup; no path reaches the page.
  assert.ok(!html.includes('<b>'));
  assert.ok(!html.includes(dropped) && !atStart.some((f) => html.includes(f)));

  // Search looks only at names, case aside; no match says so; emptied, all rows return.
  const search = await app.web.findElement(By.id('recent-search'));
  await search.sendKeys('  BUDGET ');
  assert.deepEqual((await waitForRows(1)).rows.map((r) => r.name), ['Budget <b>draft.pdf']);
  await search.sendKeys('x');
  const none = await waitForRows(0);
  assert.equal(none.empty, 'No recent file has that in its name.');
  await app.run("const s = document.getElementById('recent-search'); s.value = ''; s.dispatchEvent(new Event('input'));");
  assert.equal((await waitForRows(3)).empty, null);
});

test('a drag whose source dies leaves the drop zone lit only until the pointer moves on', async () => {
  await app.run('window.__drags.length = 0;');
  await dragAndDrop(dropped, { abandon: true });
  await app.web.wait(async () => (await app.run('return window.__drags.includes(true)')).value, 10000,
    'the page was not marked as dragged over');
  const rows = (await drawn()).rows.length;
  const win = execFileSync('xdotool', ['search', '--pid', String(app.pid)], { encoding: 'utf8' }).trim().split('\n')[0];
  execFileSync('xdotool', ['mousemove', '--window', win, '400', '400']);
  execFileSync('xdotool', ['mousemove', '--window', win, '420', '410']);
  await app.web.wait(async () => (await app.run("return document.body.classList.contains('dragging')")).value === false,
    5000, 'the drop zone stayed lit');
  assert.equal((await drawn()).rows.length, rows, 'nothing was dropped');
});

test('a pinned row stays on top and a removed one stays gone after a reload', async () => {
  const before = (await drawn()).rows.map((r) => r.name);
  const last = before[2];
  await (await rowButton(last, '.recent-pin')).click();
  await app.web.wait(async () => (await drawn()).rows[0].name === last, 5000);
  let { rows } = await drawn();
  assert.deepEqual(rows.map((r) => [r.name, r.pinned]), [[last, true], [before[0], false], [before[1], false]]);

  await (await rowButton(before[0], '.recent-more')).click();
  await chooseFromMenu('Remove from recent');
  ({ rows } = await waitForRows(2));
  assert.deepEqual(rows.map((r) => [r.name, r.pinned]), [[last, true], [before[1], false]]);
  const pins = await invoke('get_setting', { key: 'ui.tomel.pins' });
  assert.equal(pins.length, 1);

  await reload();
  ({ rows } = await waitForRows(2));
  assert.deepEqual(rows.map((r) => [r.name, r.pinned]), [[last, true], [before[1], false]]);
  assert.deepEqual(await invoke('get_setting', { key: 'ui.tomel.pins' }), pins);
});

test('clearing empties the list and the pins, keeps the files, and stays so after a reload', async () => {
  await app.web.findElement(By.id('recent-clear')).click();
  await chooseFromMenu('Clear the recent list. Files are not deleted.');
  let view = await waitForRows(0);
  assert.equal(view.empty, 'Files you open appear here.');
  assert.equal((await app.run("return document.getElementById('recent-search').disabled")).value, true);
  assert.deepEqual(await invoke('get_setting', { key: 'ui.tomel.pins' }), []);
  for (const f of [...atStart, dropped]) assert.ok(fs.existsSync(f), f);

  await reload();
  await app.web.wait(async () => (await drawn()).empty !== null, 10000);
  view = await drawn();
  assert.deepEqual(view.rows, []);
  assert.equal(view.empty, 'Files you open appear here.');
  assert.deepEqual(await invoke('recent_pdfs', {}), []);
});

test('a file the renderer cannot show stays out of the list; the next good one goes in', async () => {
  // Recognised as a PDF by its header, so the native opening passes; pdf.js then refuses it.
  const damaged = path.join(outside, 'Damaged.pdf');
  fs.writeFileSync(damaged, '%PDF-1.7\nthis is no PDF body at all\n');
  const good = path.join(outside, 'Good.pdf');
  fs.writeFileSync(good, onePagePdf());
  const opened = (await app.run('return TomelDocuments.list.length')).value;

  await app.drop(damaged);
  await app.until(`const box = document.getElementById('start-problem');
    return (!box.hidden && box.textContent.includes('Damaged.pdf')) || box.textContent;`,
  { what: 'the damaged file refused' });
  assert.equal((await app.run('return TomelDocuments.list.length')).value, opened);
  assert.deepEqual(await invoke('recent_pdfs', {}), []);

  await app.drop(good);
  await app.until(`const n = TomelDocuments.list.length; return n === ${opened + 1} || n;`, { what: 'the good file open' });
  await app.until(`const rows = await zirnShell.invoke('recent_pdfs', {}); return rows.length > 0 || rows.length;`,
    { what: 'the good file recorded' });
  assert.deepEqual((await invoke('recent_pdfs', {})).map((r) => r.name), ['Good.pdf']);
});
