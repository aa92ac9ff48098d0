// Commands through the real bridge: exact names, a raw body with its headers,
// the settings file behind the allow-list, and a web address handed to the
// desktop's default browser.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./harness');

let app;
before(async () => { app = await launch(); });
after(async () => { if (app) await app.close(); });

// Calls each [command, args, options] and gives back {ok} or {error} per call.
async function calls(list) {
  const { value, error } = await app.run(`
    const out = [];
    for (const [name, args, options] of arguments[0]) {
      const body = args && args.bytes ? new Uint8Array(args.bytes) : args;
      try { out.push({ ok: await zirnShell.invoke(name, body, options) }); } catch (e) { out.push({ error: e }); }
    }
    return out;`, list);
  assert.equal(error, undefined);
  return value;
}

test('a name that differs from a command in any way is not found', async () => {
  const names = ['file_watch', 'Get_setting', 'get_setting ', 'get_settin', 'GET_SETTING'];
  const out = await calls(names.map((n) => [n, {}]));
  assert.deepEqual(out, names.map((n) => ({ error: `Command ${n} not found` })));
});

test('a raw document body and its headers reach the readers', async () => {
  const pdf = { bytes: Array.from(Buffer.from('%PDF-1.7\n%%EOF\n')) };
  const id = '0123456789abcdef0123456789abcdef';
  const out = await calls([
    ['sign_pdf', pdf, {}],
    ['sign_pdf', pdf, { headers: { 'tomel-id': 'caf\u00e9', 'tomel-token': 't' } }],
    ['sign_pdf', pdf, { headers: { 'tomel-id': id } }],
    ['sign_pdf', pdf, { headers: { 'tomel-id': id, 'tomel-token': 'a\tb' } }],
    // A body that is no document fails before any dialog opens.
    ['save_copy', { not: 'a document' }, {}],
    ['open_in_browser', pdf, {}],
  ]);
  assert.deepEqual(out, [
    { error: 'the call did not say its tomel-id' },
    { error: 'the call did not say its tomel-id' },
    { error: 'the call did not say its tomel-token' },
    { error: 'Start signing again.' },
    { error: 'the save did not include the document' },
    { error: 'invalid args `url` for command `open_in_browser`: command open_in_browser expected a value for key url but the IPC call used a bytes payload' },
  ]);
});

test('settings persist in settings.json and the token is out of the page\'s reach', async () => {
  const out = await calls([
    ['set_setting', { key: 'ui.tomel.settings', value: { z: 1, a: { y: true, b: [2, 1] } } }],
    ['get_setting', { key: 'ui.tomel.settings' }],
    ['get_setting', { key: 'accountToken' }],
    ['set_setting', { key: 'accountToken', value: 'from-the-page' }],
    ['set_setting', { key: 'accountSite', value: 'https://elsewhere.example' }],
    ['get_setting', { key: 'uiTheme' }],
  ]);
  const refused = { error: 'That setting is not available to the window.' };
  assert.deepEqual(out, [{ ok: null }, { ok: { a: { b: [2, 1], y: true }, z: 1 } }, refused, refused, refused, { ok: null }]);
  // Keys sorted at every depth, the order the page reads them back in.
  assert.deepEqual(Object.keys(out[1].ok), ['a', 'z']);
  const config = app.folders.XDG_CONFIG_HOME;
  const [appDir] = fs.readdirSync(config).filter((d) => fs.existsSync(path.join(config, d, 'settings.json')));
  const text = fs.readFileSync(path.join(config, appDir, 'settings.json'), 'utf8');
  assert.equal(text, '{\n  "ui.tomel.settings": {\n    "a": {\n      "b": [\n        2,\n        1\n      ],\n      "y": true\n    },\n    "z": 1\n  }\n}');
  assert.ok(!text.includes('from-the-page'));
});

test('a secure address opens in the desktop\'s browser as one argument', async () => {
  // A stand-in browser, made the default https handler of this run's profile.
  const seen = path.join(app.home, 'browser-saw.txt');
  const script = path.join(app.home, 'fake-browser');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s|%s' "$#" "$1" > '${seen}.part' && mv '${seen}.part' '${seen}'\n`, { mode: 0o700 });
  const apps = path.join(app.folders.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;\n`);
  fs.writeFileSync(path.join(app.folders.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n');

  const address = "https://accounts.example/sign-in?a=1&b=$(id);'x'";
  const out = await calls([
    ['open_in_browser', { url: 'http://127.0.0.1:1@elsewhere.example/' }],
    ['open_in_browser', { url: `  ${address}\n` }],
  ]);
  assert.deepEqual(out, [{ error: 'Only a secure web address can be opened' }, { ok: null }]);
  await app.web.wait(async () => fs.existsSync(seen), 10000);
  assert.equal(fs.readFileSync(seen, 'utf8'), '1|' + address);
});
