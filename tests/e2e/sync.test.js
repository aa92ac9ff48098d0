// Signature sync in the real window, against the fake account service:
// signed in, sync is turned on from the Signatures dialog with a passphrase,
// the recovery key is shown once (Escape does not close it), the saved style
// reaches the account only as an envelope, Sync now says "Synced just now",
// and with the service gone the Status cells wait for a connection.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { launch } = require('./harness');
const { accountWorld } = require('./account-fakes');

let world;
let app;
after(async () => {
  if (app) await app.close();
  if (world) await world.stop();
});

const xdo = (...args) => execFileSync('xdotool', args.map(String));
const statusCells = 'return [...document.querySelectorAll("#sig-table .sig-sync-status")].map((c) => c.textContent);';
const shown = (id) => `const e = document.getElementById(${JSON.stringify(id)}); return !!e && !!e.closest("dialog[open]");`;
const click = (selector) => app.value(`document.querySelector(${JSON.stringify(selector)}).click(); return true;`);
const dialogButton = (title, label) => app.value(`const d = [...document.querySelectorAll("dialog[open]")]
  .find((x) => x.querySelector("h2").textContent === ${JSON.stringify(title)});
  const b = d && [...d.querySelectorAll(".dialog-actions button")].find((x) => x.textContent === ${JSON.stringify(label)});
  if (!b) return false; b.click(); return true;`);

const screenshot = (name) => world.shot(app, name);

test('turning on sync, the recovery key once, Sync now, then offline', async () => {
  world = await accountWorld();
  const { fake, profile } = world;
  app = await launch({ env: profile.env });

  await app.task('await Account.signIn("tomel", "Tomel"); return true;', { what: 'signed in through the browser' });
  await app.value(`TomelSignatures.save({ id: TomelSignatures.newId(), name: 'Ada signs here', kind: 'draw', strokes: [[10, 10, 60, 30, 120, 12]],
    showName: false, showDate: false, showReason: false, layout: 'above' }, true); return true;`);
  await app.value('TomelSignUI.manage(); return true;');
  await app.until(`const t = document.getElementById("sig-sync-state"); return (t && t.textContent === "Signed in as ada@example.org \\u00b7 Sync is off") || (t && t.textContent);`,
    { what: 'the banner knows the account and that sync is off' });
  assert.deepEqual(await app.value(statusCells), ['Local only']);
  assert.equal(await app.value('return document.querySelector("#sig-table .sig-sync-box").disabled;'), true);

  // Turn on sync: the passphrase checks run in the page, the vault is made natively.
  assert.equal(await app.value('return document.getElementById("sig-sync").textContent;'), 'Turn on sync');
  await click('#sig-sync');
  await app.until(shown('sync-setup'), { what: 'the set-up dialog' });
  await app.value(`document.getElementById("sync-pass").value = "short";
    document.getElementById("sync-pass-again").value = "short"; return true;`);
  await dialogButton('Protect your synced signatures', 'Turn on sync');
  await app.until('const p = document.querySelector("#sync-setup .sync-error"); return (!p.hidden && p.textContent === "The sync passphrase needs at least 8 characters.") || p.textContent;',
    { what: 'a short passphrase refused' });
  await app.value(`document.getElementById("sync-pass").value = "correct horse battery";
    document.getElementById("sync-pass-again").value = "correct horse battery";
    document.getElementById("sync-pass-kept").checked = true; return true;`);
  await screenshot('sync-setup');
  await dialogButton('Protect your synced signatures', 'Turn on sync');
  await app.until(shown('sync-recovery-key'), { what: 'the recovery key shown' });
  const key = await app.value('return document.getElementById("sync-recovery-key").textContent;');
  assert.match(key, /^[A-Z2-7]{4}(-[A-Z2-7]{1,4}){6}$/);
  await screenshot('sync-recovery-key');
  xdo('key', 'Escape');
  await app.frames(3);
  assert.equal(await app.value(shown('sync-recovery-key')), true, 'Escape leaves the key on screen');
  await dialogButton('Your recovery key', 'Done');
  assert.equal(await app.value('return document.querySelector("#sync-recovery-key").closest("dialog").querySelector(".sync-error").textContent;'),
    'Tick the box once you have kept a copy.');
  await app.value('document.getElementById("sync-recovery-kept").checked = true; return true;');
  await dialogButton('Your recovery key', 'Done');

  // The first run follows the set-up: the style is in the account, sealed.
  await app.until(`const c = [...document.querySelectorAll("#sig-table .sig-sync-status")].map((x) => x.textContent);
    return (c.length === 1 && c[0] === "Synced just now") || c.join();`, { what: 'the style synced' });
  assert.equal(await app.value('return document.getElementById("sig-sync").textContent;'), 'Sync settings');
  const stored = JSON.stringify(await (await fetch(fake.site + '/__fake/vault')).json());
  assert.ok(stored.length > 200, 'the account holds the vault');
  for (const secret of ['Ada signs here', 'correct horse battery', key]) assert.ok(!stored.includes(secret), 'the account never sees ' + secret);
  await screenshot('sync-synced');

  // Sync now from the settings dialog.
  await click('#sig-sync');
  await app.until(shown('sync-now'), { what: 'the sync settings' });
  await click('#sync-now');
  await app.until(`const t = document.getElementById("sync-settings-state").textContent;
    return t === "Signatures and certificates synced just now." || t;`, { what: 'Sync now' });
  await screenshot('sync-settings');

  // The service gone: the run cannot reach it.
  await fake.stop();
  await click('#sync-now');
  await app.until(`return !document.getElementById("sync-now").disabled && document.getElementById("sync-settings-state").textContent !== "Syncing\\u2026";`,
    { what: 'the offline run ended' });
  assert.equal(await app.value('return TomelSync.last.state;'), 'offline');
  await dialogButton('Signature sync', 'Close');
  await app.until(`const c = [...document.querySelectorAll("#sig-table .sig-sync-status")].map((x) => x.textContent);
    return (c[0] === "Waiting for connection") || c.join();`, { what: 'waiting for a connection' });
});
