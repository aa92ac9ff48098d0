// The update flow against a scripted updater: what a managed copy sends
// (nothing), what each outcome tells, and an offer that waits for a dialog.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');
const { fakeWindow, build } = require('./fake-dom');

function world({ managed = false, site = 'https://updates.example.org', check = async () => null, inPlace = false } = {}) {
  const timers = [];
  const logs = [];
  const win = fakeWindow({
    setTimeout: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
    clearTimeout: () => {},
    console: { log: (...a) => logs.push(a.join(' ')), error: () => {} },
  });
  win.URL = URL;
  const { document } = win;
  document.body.appendChild(build(document, ['div', { id: 'update-bar', hidden: true },
    ['span', { id: 'update-text' }], ['button', { id: 'update-later' }], ['button', { id: 'update-site', hidden: true }],
    ['button', { id: 'update-install' }]]));
  const calls = [];
  const checks = [];
  const notices = [];
  win.TomelSaving = { say: (t) => notices.push(t) };
  win.zirnShell = {
    invoke: async (name, args) => {
      calls.push({ name, args });
      if (name === 'package_managed') { if (managed === 'fails') throw 'no'; return managed; }
      if (name === 'can_update_in_place') return inPlace;
      return null;
    },
    updater: { site: async () => site, check: async () => { checks.push(1); return check(); } },
  };
  load('shell/update-gate.js', 'ZirnUpdateGate', win);
  load('updates.js', 'checkForUpdates', win);
  const $ = (id) => document.getElementById(id);
  return { win, timers, logs, calls, checks, notices, $, check: (o) => win.checkForUpdates(o) };
}

const outcome = async (w, options = {}) => {
  const told = [];
  const update = await w.check({ interactive: true, report: (kind, detail) => told.push([kind, detail]), ...options });
  return { update, told };
};

test('a package-managed copy asks the updater nothing, asked for or automatic', async () => {
  const w = world({ managed: true });
  assert.deepEqual((await outcome(w)).told, [['managed', "Updates for this copy come from your system's package manager"]]);
  // The automatic check, 45 s after load.
  const first = w.timers.find((t) => t.ms === 45000);
  assert.ok(first, 'the quiet check is scheduled');
  await first.fn();
  assert.equal(w.checks.length, 0);
  assert.equal(w.calls.filter((c) => c.name === 'package_managed').length, 1, 'the gate asks once');
  assert.deepEqual(w.notices, []);
});

test('each outcome of a check is told to the report, or as a notice, and nothing when quiet', async () => {
  const fails = world({ check: async () => { throw 'the update service could not be reached (refused)'; } });
  assert.deepEqual((await outcome(fails)).told, [['unreachable', 'Could not reach updates.example.org to check for updates.']]);
  assert.ok(fails.logs.some((l) => l.startsWith('[updates] check failed:')));
  await fails.check({ interactive: true });
  assert.deepEqual(fails.notices, ['Could not reach updates.example.org to check for updates.']);
  await fails.check({ interactive: false });
  assert.equal(fails.notices.length, 1);

  assert.deepEqual((await outcome(world())).told, [['latest', 'Tomel is up to date.']]);
  const none = world({ site: null });
  assert.deepEqual((await outcome(none)).told, [['unsupported', 'This copy of Tomel cannot update itself.']]);
  assert.equal(none.checks.length, 0);
  // A gate that cannot answer lets the check go ahead.
  const unsure = world({ managed: 'fails' });
  assert.deepEqual((await outcome(unsure)).told, [['latest', 'Tomel is up to date.']]);
});

test('a newer version is offered with Open downloads where the copy cannot rewrite itself', async () => {
  const w = world({ check: async () => ({ version: '0.9.0' }) });
  const { update, told } = await outcome(w);
  assert.equal(update.version, '0.9.0');
  assert.deepEqual(told, [['available', '0.9.0']]);
  assert.equal(w.$('update-bar').hidden, false);
  assert.equal(w.$('update-text').textContent, 'Tomel 0.9.0 is available.');
  assert.equal(w.$('update-site').hidden, false);
  assert.equal(w.$('update-install').hidden, true);
  w.$('update-site').click();
  await new Promise((r) => setImmediate(r));
  assert.equal(w.calls.find((c) => c.name === 'open_in_browser').args.url, 'https://updates.example.org/download/');
  assert.equal(w.$('update-bar').hidden, true);
});

test('an offer found while a dialog is open waits until it closes', async () => {
  const w = world({ check: async () => ({ version: '0.9.0' }) });
  const dialog = build(w.win.document, ['dialog', { open: true }]);
  w.win.document.body.appendChild(dialog);
  await outcome(w);
  assert.equal(w.$('update-bar').hidden, true);
  assert.ok(w.logs.includes('[updates] a dialog is open; the offer waits until it closes'));
  const retry = w.timers.filter((t) => t.ms === 60000);
  assert.equal(retry.length, 1);
  retry[0].fn();
  assert.equal(w.$('update-bar').hidden, true, 'still open: waits again');
  assert.equal(w.timers.filter((t) => t.ms === 60000).length, 2);
  dialog.open = false;
  w.timers.filter((t) => t.ms === 60000)[1].fn();
  assert.equal(w.$('update-bar').hidden, false);
  assert.equal(w.$('update-text').textContent, 'Tomel 0.9.0 is available.');
});
