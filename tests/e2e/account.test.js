// Signing in from the Account page in the real window: the fake account
// service on 127.0.0.1, a stand-in browser first on PATH that follows the
// authorize address back to the loopback listener. Then a restart, the
// service gone (offline), and signing out; the name line beside it.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, BUILD } = require('./harness');

const APP_ID = process.env.TOMEL_APP_ID || 'org.tomel.Tomel';

// The fake account service, steered and read over its own two addresses.
async function startFake() {
  const proc = spawn(path.join(BUILD, 'fake_account'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    proc.stdout.once('data', (d) => resolve(Number(String(d).trim())));
    proc.once('error', reject);
  });
  const site = 'http://127.0.0.1:' + port;
  return {
    proc, site,
    async log() { return (await fetch(site + '/__fake/log')).json(); },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const gone = new Promise((r) => proc.once('exit', r));
      proc.stdin.end();
      await gone;
    },
  };
}

// A Secret Service of the test's own (a private session bus, an unlocked
// keyring in the profile), so the token outlives a restart as it does for a user.
async function startKeyring(root) {
  const env = { ...process.env, HOME: root, XDG_DATA_HOME: path.join(root, 'keyring-data'), XDG_RUNTIME_DIR: path.join(root, 'keyring-run') };
  fs.mkdirSync(env.XDG_DATA_HOME, { recursive: true, mode: 0o700 });
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolve, reject) => {
    bus.stdout.once('data', (d) => resolve(String(d).trim().split('\n')[0]));
    bus.once('error', reject);
  });
  env.DBUS_SESSION_BUS_ADDRESS = address;
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  keyring.stdin.end('tomel-test\n');
  // Ready once the secrets service has its name on the bus.
  const end = Date.now() + 20000;
  for (;;) {
    const names = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.ListNames'], { env, encoding: 'utf8' });
    if (names.includes('org.freedesktop.secrets')) break;
    if (Date.now() > end) throw new Error('the keyring did not start');
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    address,
    stop() { keyring.kill('SIGTERM'); bus.kill('SIGTERM'); },
  };
}

// One profile for every start: settings, shared preferences and the browser
// stand-in, which fetches the authorize address and follows its redirect.
function makeProfile(site) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-account-'));
  const dirs = { XDG_CONFIG_HOME: path.join(root, 'config'), XDG_DATA_HOME: path.join(root, 'data'), LOCALAPPDATA: path.join(root, 'local') };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(dirs.XDG_CONFIG_HOME, APP_ID), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dirs.XDG_CONFIG_HOME, APP_ID, 'settings.json'), JSON.stringify({ accountSite: site }), { mode: 0o600 });

  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  const seen = path.join(root, 'browser-saw.txt');
  fs.writeFileSync(path.join(bin, 'fake-browser.js'), `
    const fs = require('node:fs');
    (async () => {
      fs.appendFileSync(${JSON.stringify(seen)}, process.argv[2] + '\\n');
      const asked = await fetch(process.argv[2], { redirect: 'manual' });
      const back = asked.headers.get('location');
      const page = await fetch(back, { redirect: 'manual' });
      fs.appendFileSync(${JSON.stringify(seen)}, back + '\\n' + (await page.text()) + '\\n');
    })().catch((e) => fs.appendFileSync(${JSON.stringify(seen)}, 'failed: ' + e + '\\n'));
  `);
  fs.writeFileSync(path.join(bin, 'fake-browser'), `#!/bin/sh\nexec ${process.execPath} ${path.join(bin, 'fake-browser.js')} "$1"\n`, { mode: 0o755 });
  const apps = path.join(dirs.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'fake-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=Fake browser\nExec=fake-browser %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
  fs.writeFileSync(path.join(dirs.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\n');
  return {
    root, seen,
    settingsFile: path.join(dirs.XDG_CONFIG_HOME, APP_ID, 'settings.json'),
    env: { ...dirs, PATH: bin + ':' + process.env.PATH, no_proxy: '127.0.0.1' },
  };
}

let fake;
let profile;
let app;
let keyring;
after(async () => {
  if (app) await app.close();
  if (keyring) keyring.stop();
  if (fake) await fake.stop().catch(() => {});
  if (profile) fs.rmSync(profile.root, { recursive: true, force: true });
});

const summary = 'return document.getElementById("account-summary").textContent';
const nameLine = 'return document.querySelector("[data-name-in-documents] p.backstage-note").textContent';

async function showAccount() {
  await app.value('TomelWindow.showBackstage(true, "account"); return true;');
  await app.until(`const s = document.getElementById("account-summary").textContent;
    return s !== "Checking…" || s;`, { what: 'the Account page filled' });
}

async function screenshot(name) {
  await app.frames(2);
  const file = path.join(profile.root, name + '.png');
  execFileSync('import', ['-window', 'root', '-display', process.env.DISPLAY, file]);
  if (process.env.TOMEL_SHOTS) fs.copyFileSync(file, path.join(process.env.TOMEL_SHOTS, name + '.png'));
}

test('signing in through the browser, staying signed in across a restart and offline, then signing out', async () => {
  fake = await startFake();
  profile = makeProfile(fake.site);
  keyring = await startKeyring(profile.root);
  profile.env.DBUS_SESSION_BUS_ADDRESS = keyring.address;
  app = await launch({ env: profile.env });

  assert.equal(await app.value('return window.isSecureContext && typeof crypto.subtle.digest === "function"'), true);
  await showAccount();
  assert.equal(await app.value(summary), 'Not signed in. Everything in Tomel works without an account.');
  await app.until('return !!document.querySelector("[data-name-in-documents] input")', { what: 'the name switch mounted' });

  await app.value('document.getElementById("btn-sign-in").click(); return true;');
  await app.until(`const s = document.getElementById("account-summary").textContent;
    return s === "Signed in as Ada Lovelace." || s;`, { what: 'signed in' });
  assert.equal(await app.value('return document.getElementById("btn-sign-in").hidden'), true);
  assert.equal(await app.value('return document.getElementById("btn-sign-out").hidden'), false);

  // What the browser and the service saw.
  const saw = fs.readFileSync(profile.seen, 'utf8');
  assert.match(saw, /^http:\/\/127\.0\.0\.1:\d+\/account\/authorize\/\?redirect=http%3A%2F%2F127\.0\.0\.1%3A\d+%2Fcallback&device=Tomel%20on%20/);
  assert.match(saw, /<title>You are signed in<\/title>/);
  const log = await fake.log();
  const token = log.find((r) => r.path === '/api/token/');
  assert.equal(token.userAgent, 'Kestrune/0.1.0');
  assert.match(JSON.parse(token.body).verifier, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(log.find((r) => r.path === '/api/whoami/').authorization, 'Bearer fake-token-1');
  const stored = fs.readFileSync(profile.settingsFile, 'utf8');
  assert.ok(!stored.includes('fake-token-1'), 'the token is not in the settings file');
  assert.equal(JSON.parse(stored).accountState.name, 'Ada Lovelace');

  // The name line follows the account at once.
  await app.until(`${nameLine.replace('return ', 'const t = ')};
    return t === "Documents you save record Ada Lovelace as the last person to save them." || t;`, { what: 'the name line' });
  await screenshot('account-signed-in');

  // Restart on the same profile: still signed in.
  await app.close();
  app = await launch({ env: profile.env });
  await showAccount();
  assert.equal(await app.value(summary), 'Signed in as Ada Lovelace.');
  // The token came back from the keyring: the site is asked with it.
  assert.equal(await app.value('const who = await Account.refresh(); return who && who.name;'), 'Ada Lovelace');
  assert.deepEqual((await fake.log()).filter((r) => r.path === '/api/whoami/').map((r) => r.authorization),
    ['Bearer fake-token-1', 'Bearer fake-token-1']);

  // The service gone: asking the site falls back to what was remembered.
  await fake.stop();
  assert.equal(await app.value('const who = await Account.refresh(); return who && who.name;'), 'Ada Lovelace');
  await app.value('TomelWindow.showBackstagePage("open"); return true;');
  await showAccount();
  assert.equal(await app.value(summary), 'Signed in as Ada Lovelace.');

  // Sign out works offline too: forgotten here.
  await app.value('document.getElementById("btn-sign-out").click(); return true;');
  await app.until(`const s = document.getElementById("account-summary").textContent;
    return s === "Not signed in. Everything in Tomel works without an account." || s;`, { what: 'signed out' });
  assert.equal(await app.value('return document.getElementById("btn-sign-in").hidden'), false);
  await app.until(`${nameLine.replace('return ', 'const t = ')};
    return (t !== "" && !t.includes("Ada Lovelace")) || t;`, { what: 'the name line without the account' });
  const left = JSON.parse(fs.readFileSync(profile.settingsFile, 'utf8'));
  assert.deepEqual(left, { accountSite: fake.site });
});
