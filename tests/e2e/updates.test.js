// The About page and the update check in the real window, against a fake
// update service on 127.0.0.1 that logs every request: this build's facts,
// Copy details with and without a clipboard, each answer of the service, the
// quiet check a while after start, and a package-managed copy that asks the
// service nothing at all.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, shot } = require('./harness');

const apps = [];
const servers = [];
const dirs = [];
after(async () => {
  for (const app of apps) await app.close();
  for (const s of servers) s.close();
  for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
});

// Answers 204 (current) or a newer version, as `mode` says; logs each path asked.
async function fakeService() {
  const service = { log: [], mode: 'latest' };
  const server = http.createServer((req, res) => {
    service.log.push(req.url);
    if (service.mode === 'latest') { res.writeHead(204); res.end(); return; }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ version: '0.9.0', notes: 'Fixes' }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  servers.push(server);
  service.origin = 'http://127.0.0.1:' + server.address().port;
  service.stop = () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
  return service;
}

async function start(env) {
  const app = await launch({ env });
  apps.push(app);
  await app.until('return typeof window.checkForUpdates === "function" && !!window.TomelWindow;', { what: 'the page starts' });
  return app;
}

async function openAbout(app) {
  await app.value(`TomelWindow.showBackstage(true, 'about'); return true;`);
  await app.until(`return !!document.querySelector('#about-body .about-app');`, { what: 'the About page is filled' });
}

// Presses Check for updates and answers the status once the button is enabled again.
async function checkFromAbout(app) {
  await app.value(`document.querySelector('#about-body .about-update').click(); return true;`);
  await app.until(`const b = document.querySelector('#about-body .about-update');
    return !b.disabled || document.querySelector('#about-body .about-update-status').textContent;`, { what: 'the check ends' });
  return app.value(`return document.querySelector('#about-body .about-update-status').textContent;`);
}

const rows = (app) => app.value(`const out = {};
  for (const dl of document.querySelectorAll('#about-body .about-facts')) {
    for (const dt of dl.querySelectorAll('dt')) out[dt.textContent] = dt.nextElementSibling.textContent;
  }
  return out;`);

// A stand-in for the person's browser: the desktop's default for web
// addresses, which writes down each address it is given.
function fakeBrowser() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-updates-'));
  dirs.push(home);
  const data = path.join(home, 'data');
  const config = path.join(home, 'config');
  fs.mkdirSync(path.join(data, 'applications'), { recursive: true });
  fs.mkdirSync(config, { recursive: true });
  const opened = path.join(home, 'opened.txt');
  const script = path.join(home, 'browser.sh');
  fs.writeFileSync(script, '#!/bin/sh\nprintf "%s\\n" "$1" >> "' + opened + '"\n', { mode: 0o755 });
  fs.writeFileSync(path.join(data, 'applications', 'fake-browser.desktop'), '[Desktop Entry]\nType=Application\n'
    + 'Name=Fake Browser\nExec=' + script + ' %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
  fs.writeFileSync(path.join(config, 'mimeapps.list'), '[Default Applications]\n'
    + 'x-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\n');
  return { env: { XDG_DATA_HOME: data, XDG_CONFIG_HOME: config }, opened: () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '') };
}

test('About shows this build; each answer of the update service; the quiet check after start', async () => {
  const service = await fakeService();
  const browser = fakeBrowser();
  const app = await start({ TOMEL_TEST_UPDATE_HOST: service.origin, ...browser.env });
  await app.web.manage().window().setRect({ x: 0, y: 0, width: 1400, height: 1000 });
  await openAbout(app);
  assert.equal(await app.value(`return document.querySelector('#about-body .about-app').textContent;`), 'Tomel 0.8.0');
  const facts = await rows(app);
  assert.equal(facts.Suite, 'Kestrune 0.8.0');
  assert.equal(facts.Release, 'Development build');
  assert.equal(facts.Build, 'not recorded');
  assert.match(facts.Commit, /^([0-9a-f]{10}( \(with uncommitted changes\))?|unknown \(git failed.*\))$/);
  assert.match(facts.Platform, /^x86_64-linux-gnu(, debug build)?$/);
  assert.match(facts.WebKitGTK, /^2\.\d+\.\d+$/);
  assert.match(facts.Engine, /^AppleWebKit \d/);
  await shot(app, 'about');

  // Copy details: the lines on the clipboard, or the sentence when there is none.
  // A real click, as a person's: the clipboard takes text only from a user's action.
  const [x, y] = await app.value(`const r = document.querySelector('#about-body .about-copy').getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`);
  execFileSync('xdotool', ['mousemove', String(x), String(y), 'click', '1']);
  await app.until(`const t = document.querySelector('#about-body .about-copy').textContent; return t !== 'Copy details' || t;`,
    { what: 'the details are copied' });
  assert.equal(await app.value(`return document.querySelector('#about-body .about-copy').textContent;`), 'Copied');
  const want = await app.value(`return ZirnAbout.lines(await zirnShell.invoke('about_info', {})).join('\\n');`);
  const got = execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8' });
  assert.equal(got, want);
  assert.match(got.split('\n')[3], /^Built for x86_64-linux-gnu \((release|debug)\)$/);
  const refused = await app.value(`Object.defineProperty(navigator, 'clipboard', { configurable: true, value: undefined });
    await ZirnAbout.fill(document.getElementById('about-body'));
    const b = document.querySelector('#about-body .about-copy');
    b.click();
    for (let i = 0; i < 100 && b.textContent === 'Copy details'; i++) await new Promise((r) => setTimeout(r, 50));
    return b.textContent;`);
  assert.equal(refused, 'Could not reach the clipboard');

  assert.equal(await checkFromAbout(app), 'You have the latest version');
  assert.deepEqual(service.log, ['/updates/tomel/linux/x86_64/0.8.0']);

  service.mode = 'newer';
  assert.equal(await checkFromAbout(app), 'Version 0.9.0 is available');
  assert.deepEqual(await app.value(`const $ = (id) => document.getElementById(id);
    return [$('update-bar').hidden, $('update-text').textContent, $('update-site').hidden, $('update-install').hidden];`),
  [false, 'Tomel 0.9.0 is available.', false, true]);
  await shot(app, 'update-bar');
  await app.value(`document.getElementById('update-site').click(); return true;`);
  await app.until(`return document.getElementById('update-bar').hidden;`, { what: 'the bar closes after Open downloads' });
  for (let i = 0; i < 300 && !browser.opened(); i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(browser.opened(), service.origin + '/download/\n');

  // The quiet check runs 45 s after the page loaded, by itself.
  const before = service.log.length;
  await app.until(`return performance.now() > 46000 || Math.floor(performance.now() / 1000);`, { what: 'the quiet check time comes' });
  for (let i = 0; i < 600 && service.log.length === before; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(service.log.length, before + 1, 'one quiet check');

  await service.stop();
  assert.equal(await checkFromAbout(app), 'Could not reach the update server');
  assert.equal(await app.value(`await checkForUpdates({ interactive: true }); return document.getElementById('save-note').textContent;`),
    'Could not reach 127.0.0.1 to check for updates.');
  await app.close();
  apps.splice(apps.indexOf(app), 1);
});

test('a package-managed copy sends nothing, asked for or automatic; a build without a service says it cannot update', async () => {
  const service = await fakeService();
  const managed = await start({ TOMEL_TEST_UPDATE_HOST: service.origin, KESTRUNE_PACKAGE_MANAGED: ' 1 ' });
  await openAbout(managed);
  assert.equal(await checkFromAbout(managed), "Updates for this copy come from your system's package manager");
  // Past the time of the quiet check.
  await managed.until(`return performance.now() > 50000 || Math.floor(performance.now() / 1000);`, { what: 'the quiet check time passes' });
  assert.deepEqual(service.log, []);
  await managed.close();
  apps.splice(apps.indexOf(managed), 1);

  const none = await start({ TOMEL_TEST_UPDATE_HOST: '' });
  await openAbout(none);
  assert.equal(await checkFromAbout(none), 'This build cannot update itself');
});
