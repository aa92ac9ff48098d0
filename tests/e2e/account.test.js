// Signing in from the Account page in the real window: the fake account
// service on 127.0.0.1, a stand-in browser first on PATH that follows the
// authorize address back to the loopback listener. Then a restart, the
// service gone (offline), and signing out; the name line beside it.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { launch } = require('./harness');
const { accountWorld } = require('./account-fakes');

let world;
let app;
after(async () => {
  if (app) await app.close();
  if (world) await world.stop();
});

const summary = 'return document.getElementById("account-summary").textContent';
const nameLine = 'return document.querySelector("[data-name-in-documents] p.backstage-note").textContent';

async function showAccount() {
  await app.value('TomelWindow.showBackstage(true, "account"); return true;');
  await app.until(`const s = document.getElementById("account-summary").textContent;
    return s !== "Checking…" || s;`, { what: 'the Account page filled' });
}

const screenshot = (name) => world.shot(app, name);

test('signing in through the browser, staying signed in across a restart and offline, then signing out', async () => {
  world = await accountWorld();
  const { fake, profile } = world;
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

test('without a keyring the person is told the sign-in lasts until Tomel closes, and after a restart both views say signed out', async () => {
  if (app) await app.close();
  if (world) await world.stop();
  world = await accountWorld();
  const env = { ...world.profile.env, ZIRN_TOMEL_KEYRING: 'off' };
  const signedIn = 'return (await zirnShell.invoke("sync_status", { check: false })).signedIn';
  app = await launch({ env });
  await showAccount();
  assert.match(await app.value('return document.querySelector("[data-name-in-documents]").textContent'),
    /Tomel records this name in the PDFs it saves, as the last person to save them\./);

  await app.value('document.getElementById("btn-sign-in").click(); return true;');
  await app.until(`const s = document.getElementById("account-summary").textContent;
    return s === "Signed in as Ada Lovelace. There is no keyring on this computer that Tomel can use, so this sign-in lasts until Tomel closes." || s;`,
  { what: 'signed in for this run' });
  assert.equal(await app.value(signedIn), true);

  await app.close();
  app = await launch({ env });
  await showAccount();
  assert.equal(await app.value(summary), 'Not signed in. Everything in Tomel works without an account.');
  assert.equal(await app.value(signedIn), false);
});
