// The account service's stand-ins for the window tests: the fake account
// service on 127.0.0.1, a private keyring, and a profile whose browser
// follows the authorize address back to the loopback listener.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { BUILD } = require('./harness');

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



// The fake service, a profile that uses it and a keyring of its own, ended
// together; shot() keeps a screenshot in the profile (and in TOMEL_SHOTS).
async function accountWorld() {
  const fake = await startFake();
  const profile = makeProfile(fake.site);
  const keyring = await startKeyring(profile.root);
  profile.env.DBUS_SESSION_BUS_ADDRESS = keyring.address;
  return {
    fake, profile, keyring,
    async shot(app, name) {
      await app.frames(2);
      const file = path.join(profile.root, name + '.png');
      execFileSync('import', ['-window', 'root', '-display', process.env.DISPLAY, file]);
      if (process.env.TOMEL_SHOTS) fs.copyFileSync(file, path.join(process.env.TOMEL_SHOTS, name + '.png'));
    },
    async stop() {
      keyring.stop();
      await fake.stop().catch(() => {});
      fs.rmSync(profile.root, { recursive: true, force: true });
    },
  };
}
module.exports = { startFake, startKeyring, makeProfile, accountWorld, APP_ID };
