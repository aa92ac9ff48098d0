// The sync view under node: folding a run's result into styles changed
// meanwhile, one run at a time, what the Signatures dialog is told about
// each style, relative times, and the dialogs' checks before any command.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');
const { fakeWindow, memoryStorage, FakeEvent } = require('./fake-dom');

const same = (a, b, m) => assert.deepEqual(JSON.parse(JSON.stringify(a)), b, m);
const READY = { signedIn: true, account: 'ada', on: true, unlocked: true, remembered: false, lastRun: '', canRemember: true, stranded: 0 };

// The questions the module asks, answered by the test.
function dialogs() {
  const open = [];
  const waiting = [];
  return {
    ask(o) {
      return new Promise((resolve) => {
        const d = { o, resolve, body: o.body };
        const w = waiting.shift();
        if (w) w(d); else open.push(d);
      });
    },
    next() { return open.length ? Promise.resolve(open.shift()) : new Promise((r) => waiting.push(r)); },
    get pending() { return open.length; },
  };
}

async function press(d, label) {
  const b = d.o.buttons.find((x) => x.label === label);
  assert.ok(b, 'a button ' + label + ' in ' + d.o.title);
  const button = { disabled: false, textContent: label };
  const r = typeof b.act === 'function' ? await b.act(button) : b.value;
  if (r !== undefined) d.resolve(r);
  return r;
}

const field = (d, id) => d.body.querySelector('#' + id);
const problemOf = (d) => { const p = d.body.querySelector('.sync-error'); return p.hidden ? '' : p.textContent; };

// A page with the saved styles, the sync module and a native side that
// answers from `answers` (a function or a value per command) and records calls.
function page(styles, answers) {
  const timers = [];
  const asks = dialogs();
  const localStorage = memoryStorage(styles ? { 'ui.tomel.signatures': JSON.stringify({ version: 1, styles, defaultId: styles[0] && styles[0].id }) } : {});
  const win = fakeWindow({
    localStorage,
    URL,
    TomelDialog: { ask: (o) => asks.ask(o) },
    // The styles store's own read-backs of its writes are not sync's timers.
    setTimeout: (fn, ms) => { const t = { fn, ms, live: true, store: /\bsignatures\.js:/.test(new Error().stack.split('\n')[2]) }; timers.push(t); return t; },
    clearTimeout: (t) => { if (t) t.live = false; },
  });
  const S = load('signatures.js', 'TomelSignatures', win);
  S.load();
  const calls = [];
  const invoke = (command, args) => {
    calls.push([command, JSON.parse(JSON.stringify(args || {}))]);
    const a = answers[command];
    if (a instanceof Error) return Promise.reject(a.message);
    return Promise.resolve(typeof a === 'function' ? a(args) : a);
  };
  const Sync = load('sync.js', 'TomelSync', win);
  return { S, Sync, calls, invoke, asks, win, live: () => timers.filter((t) => t.live && !t.store), named: (c) => calls.filter((x) => x[0] === c) };
}

// Lets the module's chained answers run out.
async function settle(p) {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  assert.equal(p.Sync.running, false);
}

const style = (id, more) => ({ id, name: 'Style ' + id, kind: 'draw', strokes: [[0, 0, 5, 5]], ...more });
const synced = (id, rev, more) => style(id, { sync: { off: false, uuid: 'u-' + id, rev, vault: 'v1', hash: 'h' + rev }, ...more });

test('folding a run into the styles as they are now', () => {
  const { Sync } = page([], {});
  const a = synced('a', 1), b = synced('b', 1), c = synced('c', 1), d = synced('d', 1);
  const cases = [
    // [what, current, sent, returned, expected]
    ['unchanged styles take what came back', [a, b], [a, b], [synced('a', 2), synced('b', 2)], [synced('a', 2), synced('b', 2)]],
    ['renamed meanwhile: the new name with the run\'s bookkeeping',
      [{ ...a, name: 'Renamed' }], [a], [synced('a', 2)], [{ ...synced('a', 2), name: 'Renamed' }]],
    ['deleted meanwhile stays deleted', [b], [a, b], [synced('a', 2), b], [b]],
    ['unticked meanwhile stays off', [{ ...a, sync: { ...a.sync, off: true } }], [a], [synced('a', 2)],
      [{ ...synced('a', 2), sync: { ...synced('a', 2).sync, off: true } }]],
    ['sent and not returned: deleted by the run', [a, b], [a, b], [a], [a]],
    ['sent, not returned, but changed meanwhile: kept', [a, { ...b, name: 'Kept' }], [a, b], [a], [a, { ...b, name: 'Kept' }]],
    ['made meanwhile, and new from the account, keep their places', [a, c], [a], [a, d], [a, c, d]],
  ];
  for (const [what, current, sent, returned, expected] of cases) same(Sync.fold(current, sent, returned), expected, what);
});

test('a run while one is out is made once afterwards, and changes made meanwhile survive it', async () => {
  let finish;
  const outcome = (appearances) => ({ state: 'ok', message: '', appearances, status: {}, sent: 1, received: 0, removed: 0, copies: 0, certificatesChanged: false });
  const p = page([synced('a', 1), synced('b', 1), synced('c', 1)], {
    sync_status: READY,
    sync_run: (args) => (p.named('sync_run').length === 1
      ? new Promise((r) => { finish = () => r(outcome([...args.appearances.map((s) => synced(s.id, 2)), synced('x', 1, { name: 'Style a (from Laptop)' })])); })
      : outcome(args.appearances)),
  });
  const { S, Sync } = p;
  Sync.init({ invoke: p.invoke });
  for (let i = 0; i < 5 && !finish; i++) await new Promise((r) => setImmediate(r));
  assert.ok(finish, 'the first run is out');
  assert.equal(Sync.running, true);
  S.rename('a', 'Renamed');
  S.remove('b');
  Sync.setStyle('c', false);
  assert.equal(await Sync.run(), null, 'a second run answers the last outcome, none yet');
  finish();
  for (let i = 0; i < 10 && p.named('sync_status').length < 2; i++) await new Promise((r) => setImmediate(r));
  await new Promise((r) => setImmediate(r));
  assert.equal(Sync.running, false);
  same(S.styles.map((s) => [s.id, s.name, s.sync.rev, s.sync.off]),
    [['a', 'Renamed', 2, false], ['c', 'Style c', 2, true], ['x', 'Style a (from Laptop)', 1, false]]);
  assert.equal(p.named('sync_run').length, 1);
  // The changes' own timers were replaced by the one follow-up run.
  const live = p.live();
  assert.equal(live.length, 1);
  assert.equal(live[0].ms, 200);
  live[0].live = false;
  await live[0].fn();
  const second = p.named('sync_run')[1][1].appearances;
  same(second.map((s) => [s.id, s.name, s.sync.off]), [['a', 'Renamed', false], ['c', 'Style c', true], ['x', 'Style a (from Laptop)', false]]);
  assert.equal(p.live().length, 0, 'storing a run\'s result schedules nothing');
});

test('a failed run keeps the styles as sent and says so in every cell', async () => {
  const before = [synced('a', 1)];
  const p = page(before, { sync_status: READY, sync_run: new Error('offline:The account site could not be reached.') });
  p.Sync.init({ invoke: p.invoke });
  for (let i = 0; i < 10 && p.named('sync_status').length < 2; i++) await new Promise((r) => setImmediate(r));
  await new Promise((r) => setImmediate(r));
  same(p.S.styles, before);
  assert.equal(p.Sync.last.state, 'error');
  assert.equal(p.Sync.last.message, 'The account site could not be reached.');
  assert.equal(p.Sync.describe(p.S.get('a')).text, 'Not synced');
});

test('a Sync box tells the native side about the account item at once, and goes back when it cannot', async () => {
  let refuse = false;
  const p = page([synced('a', 1), style('n')], {
    sync_status: { ...READY, unlocked: false },
    sync_style_set: () => (refuse ? Promise.reject('Another Tomel window is changing the sync settings. Try again in a moment.') : null),
  });
  p.Sync.init({ invoke: p.invoke });
  await settle(p);
  const errors = [];
  p.win.console = { ...console, error: (e) => errors.push(e) };
  assert.equal(await p.Sync.setStyle('a', false), true);
  same(p.named('sync_style_set').map((c) => c[1]), [{ item: 'u-a', on: false }], 'told while sync is locked, before any run');
  assert.equal(p.S.get('a').sync.off, true);
  assert.equal(await p.Sync.setStyle('a', true), true);
  same(p.named('sync_style_set')[1][1], { item: 'u-a', on: true });
  // A style with no account item has nothing to tell.
  assert.equal(await p.Sync.setStyle('n', false), true);
  assert.equal(p.named('sync_style_set').length, 2);
  assert.equal(p.S.get('n').sync.off, true);

  refuse = true;
  assert.equal(await p.Sync.setStyle('a', false), false);
  assert.equal(p.S.get('a').sync.off, false, 'the box goes back');
  assert.equal(JSON.parse(p.win.localStorage.getItem('ui.tomel.signatures')).styles[0].sync.off, false);
});

test('the Sync and Status cells take the first rule that holds', async () => {
  const offline = { state: 'offline', message: 'No connection.', appearances: [], status: {} };
  const noted = { state: 'ok', message: '', appearances: [synced('a', 1)], status: { a: 'Kept a copy: both devices changed it' } };
  const cases = [
    // [what, status (null: the ask fails), run outcome or null, style, expected {box, enabled, text}]
    ['no status', null, null, synced('a', 1), [false, false, 'Local only']],
    ['sync off', { ...READY, on: false }, null, synced('a', 1), [false, false, 'Local only']],
    ['kept on this device', READY, null, style('a', { sync: { off: true } }), [false, true, 'Local only']],
    ['a note from the last run', READY, noted, synced('a', 1), [true, true, 'Kept a copy: both devices changed it']],
    ['signed out', { ...READY, signedIn: false }, null, synced('a', 1), [true, true, 'Waiting for sign-in']],
    ['locked', { ...READY, unlocked: false }, null, synced('a', 1), [true, true, 'Locked on this device']],
    ['offline', READY, offline, synced('a', 1), [true, true, 'Waiting for connection']],
    ['never synced', READY, null, style('a'), [true, true, 'Waiting to sync']],
    ['synced', { ...READY, lastRun: new Date().toISOString() }, null, synced('a', 1), [true, true, 'Synced just now']],
  ];
  for (const [what, status, outcome, s, expected] of cases) {
    // Ready, the page runs at start: the outcome given, else an ok run that changes nothing.
    const p = page([s], { sync_status: status || new Error('no'), sync_run: outcome || { state: 'ok', appearances: [s], status: {} } });
    p.Sync.init({ invoke: p.invoke });
    await settle(p);
    const d = p.Sync.describe(s);
    same([d.box, d.enabled, d.text], expected, what);
  }
});

test('a status that cannot be read is signed out; one without the check keeps the known account name', async () => {
  let answer = { ...READY, account: 'ada@example.org' };
  const p = page([], { sync_status: () => (answer instanceof Error ? Promise.reject(answer.message) : answer) });
  p.Sync.init({ invoke: p.invoke });
  await p.Sync.refresh(true);
  answer = { ...READY, account: '' };
  assert.equal((await p.Sync.refresh(false)).account, 'ada@example.org');
  answer = { ...READY, signedIn: false, account: '' };
  assert.equal((await p.Sync.refresh(false)).account, '');
  answer = new Error('settings unreadable');
  same(await p.Sync.refresh(false), { signedIn: false, account: '', on: false, unlocked: false, remembered: false, lastRun: '', canRemember: false, stranded: 0, damaged: '' });
  assert.equal(p.Sync.ready(), false);
  p.Sync.schedule(10);
  assert.equal(p.live().length, 0, 'no run is scheduled unless ready');
});

test('relative times', () => {
  const { Sync } = page([], {});
  const now = new Date(2026, 11, 16, 15, 30, 0);
  const ago = (ms) => new Date(now.getTime() - ms).toISOString();
  assert.equal(Sync.when(ago(30 * 1000), now), 'just now');
  assert.equal(Sync.when(ago(89 * 1000), now), 'just now');
  assert.equal(Sync.when(ago(150 * 1000), now), '3 minutes ago');
  assert.equal(Sync.when(ago(59 * 60 * 1000), now), '59 minutes ago');
  assert.match(Sync.when(ago(3 * 3600 * 1000), now), /^today at \d\d.\d\d/);
  assert.match(Sync.when(ago(20 * 3600 * 1000), now), /^on /, 'yesterday is not today');
  assert.match(Sync.when(ago(5 * 86400 * 1000), now), /^on /);
  for (const bad of ['', 'yesterday', null, 12]) assert.equal(Sync.when(bad, now), '');
});

test('setting up checks the passphrase before any command, then shows the recovery key once', async () => {
  const p = page([], { sync_status: { ...READY, on: false, unlocked: false }, sync_setup: { recoveryKey: 'ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ', note: null } });
  p.Sync.init({ invoke: p.invoke });
  await p.Sync.refresh(false);
  const done = p.Sync.setup();
  const d = await p.asks.next();
  assert.equal(d.o.title, 'Protect your synced signatures');
  assert.equal(field(d, 'sync-pass').getAttribute('autocomplete'), 'new-password');
  assert.equal(field(d, 'sync-remember').parentNode.hidden, false, 'this device can remember');
  const steps = [
    ['1234567', '1234567', false, 'The sync passphrase needs at least 8 characters.'],
    ['\u{1F511}\u{1F511}\u{1F511}\u{1F511}\u{1F511}\u{1F511}\u{1F511}', '', false, 'The sync passphrase needs at least 8 characters.'],
    ['correct horse', 'correct house', false, 'The two passphrases are not the same.'],
    ['correct horse', 'correct horse', false, 'Tick the box once you have kept a copy of the passphrase.'],
  ];
  for (const [one, two, kept, said] of steps) {
    field(d, 'sync-pass').value = one;
    field(d, 'sync-pass-again').value = two;
    field(d, 'sync-pass-kept').checked = kept;
    assert.equal(await press(d, 'Turn on sync'), undefined);
    assert.equal(problemOf(d), said);
  }
  assert.equal(p.named('sync_setup').length, 0, 'nothing was sent');
  field(d, 'sync-pass-kept').checked = true;
  field(d, 'sync-remember').checked = false;
  assert.equal(await press(d, 'Turn on sync'), 'done');
  same(p.named('sync_setup')[0][1], { passphrase: 'correct horse', recovery: true, rememberKey: false });

  const key = await p.asks.next();
  assert.equal(field(d, 'sync-pass').value, '', 'the passphrase does not stay in the field');
  assert.equal(key.o.title, 'Your recovery key');
  assert.equal(key.o.escape, false, 'Escape does not close it');
  assert.equal(field(key, 'sync-recovery-key').textContent, 'ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ');
  assert.equal(await press(key, 'Done'), undefined);
  assert.equal(problemOf(key), 'Tick the box once you have kept a copy.');
  field(key, 'sync-recovery-kept').checked = true;
  assert.equal(await press(key, 'Done'), true);
  assert.equal(await done, true);
});

test('an account that already has a vault leads from set-up to unlock, and a recovery key asks for a new passphrase', async () => {
  const p = page([], {
    sync_status: { ...READY, on: false, unlocked: false, canRemember: false },
    sync_setup: new Error('exists:Your account already has a sync vault.'),
    sync_unlock: (args) => (args.secret === 'ABCD-EFGH' ? null : Promise.reject('wrong:That recovery key does not open the vault.')),
  });
  p.Sync.init({ invoke: p.invoke });
  await p.Sync.refresh(false);
  const done = p.Sync.setup();
  const d = await p.asks.next();
  field(d, 'sync-pass').value = field(d, 'sync-pass-again').value = 'long enough';
  field(d, 'sync-pass-kept').checked = true;
  assert.equal(await press(d, 'Turn on sync'), 'exists');

  const u = await p.asks.next();
  assert.equal(u.o.title, 'Unlock synced signatures');
  assert.equal(u.body.querySelector('p').textContent, 'Your account already has synced signatures. Enter the sync passphrase you set on your other device.');
  assert.equal(field(u, 'sync-unlock-remember').parentNode.hidden, true, 'nothing to remember with');
  field(u, 'sync-use-recovery').click();
  assert.equal(field(u, 'sync-unlock-pass').type, 'text');
  assert.equal(field(u, 'sync-use-recovery').textContent, 'Use my passphrase instead');
  assert.equal(await press(u, 'Unlock on this device'), undefined);
  assert.equal(problemOf(u), 'Enter your recovery key.');
  field(u, 'sync-unlock-pass').value = 'WRONG';
  assert.equal(await press(u, 'Unlock on this device'), undefined);
  assert.equal(problemOf(u), 'That recovery key does not open the vault.', 'shown without its word');
  field(u, 'sync-unlock-pass').value = '  ABCD-EFGH ';
  assert.equal(await press(u, 'Unlock on this device'), 'key');
  same(p.named('sync_unlock').at(-1)[1], { secret: 'ABCD-EFGH', recovery: true, rememberKey: false });

  const choose = await p.asks.next();
  assert.equal(choose.o.title, 'Choose a new passphrase');
  await press(choose, 'Later');
  assert.equal(await done, true);
});

test('sync settings: not signed in asks first; locking disables the run buttons and answers "locked"', async () => {
  let status = { ...READY, signedIn: false, on: false, unlocked: false };
  const p = page([], { sync_status: () => status, sync_lock: null, sync_run: { state: 'ok', appearances: [], status: {} } });
  p.win.Account = { site: async () => 'https://account.kestrune.example', signIn: async () => { status = { ...READY }; } };
  p.Sync.init({ invoke: p.invoke });
  const first = p.Sync.settings();
  const ask = await p.asks.next();
  assert.equal(ask.o.title, 'Sync signatures across devices');
  assert.equal(ask.body.querySelector('.sync-note').textContent,
    'Your browser will open account.kestrune.example. Your signatures are then encrypted with a sync passphrase that only you know.');
  await press(ask, 'Continue without signing in');
  assert.equal(await first, null);

  status = { ...READY };
  const open = p.Sync.settings();
  const d = await p.asks.next();
  assert.equal(d.o.title, 'Signature sync');
  assert.equal(field(d, 'sync-settings-state').textContent, 'Not synced yet.');
  assert.equal(field(d, 'sync-stranded').hidden, true);
  assert.equal(field(d, 'sync-damaged').hidden, true);
  status = { ...READY, unlocked: false };
  field(d, 'sync-lock').click();
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
  assert.equal(field(d, 'sync-settings-state').textContent, 'Locked. Tomel asks for the sync passphrase the next time it syncs.');
  same(['sync-now', 'sync-change-pass', 'sync-new-recovery', 'sync-lock', 'sync-off'].map((id) => field(d, id).disabled), [true, true, true, true, false]);
  await press(d, 'Close');
  assert.equal(await open, 'locked');
});

test('an account whose vault is gone asks to set up again; turning off says what stays', async () => {
  let status = { ...READY };
  const p = page([synced('a', 1)], {
    sync_status: () => status,
    sync_run: { state: 'vault-gone', message: 'Your account no longer has your synced signatures.', appearances: [synced('a', 1)], status: {} },
    sync_turn_off: (args) => { status = { ...READY, on: false, unlocked: false }; return args.deleteAccountCopy ? Promise.reject('busy:The account site is busy.') : null; },
  });
  p.Sync.init({ invoke: p.invoke });
  const again = await p.asks.next();
  assert.equal(again.o.title, 'Set up signature sync again');
  await press(again, 'Set up sync');
  const setup = await p.asks.next();
  assert.equal(setup.o.title, 'Protect your synced signatures');
  same(p.named('sync_turn_off').map((c) => c[1]), [{ deleteAccountCopy: false }], 'the account copy is not deleted');
  await press(setup, 'Not now');
  await settle(p);

  // Turning off: the warning follows the tick, and a failure is said.
  status = { ...READY };
  await p.Sync.refresh(false);
  const open = p.Sync.settings();
  const d = await p.asks.next();
  field(d, 'sync-off').click();
  const off = await p.asks.next();
  assert.equal(off.o.title, 'Turn off signature sync');
  assert.equal(field(off, 'sync-reset-warning').hidden, true);
  field(off, 'sync-delete-account-copy').checked = true;
  field(off, 'sync-delete-account-copy').dispatchEvent(new FakeEvent('change'));
  assert.equal(field(off, 'sync-reset-warning').hidden, false);
  await press(off, 'Turn off sync');
  const failed = await p.asks.next();
  assert.equal(failed.o.title, 'Sync is still on');
  same(failed.o.text, 'The account site is busy.');
  await press(failed, 'Close');
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
  assert.equal(field(d, 'sync-settings-state').textContent, 'Sync is off on this device.');
  assert.equal(field(d, 'sync-now').disabled, true);
  assert.equal(p.Sync.last, null, 'the last outcome is cleared');
  await press(d, 'Close');
  assert.equal(await open, null);
});

test('a sync.json the native side could not read is named in the setup and settings views', async () => {
  let status = { ...READY, on: false, unlocked: false, damaged: 'sync.json' };
  const p = page([], { sync_status: () => status, sync_run: { state: 'ok', appearances: [], status: {} } });
  p.Sync.init({ invoke: p.invoke });
  const setup = p.Sync.settings();
  const d = await p.asks.next();
  assert.equal(d.o.title, 'Protect your synced signatures');
  assert.equal(field(d, 'sync-damaged').hidden, false);
  assert.equal(field(d, 'sync-damaged').textContent,
    'Tomel cannot read its sync settings on this device (sync.json), so sync shows as off. Turning sync on keeps the unreadable file in Tomel\u2019s data folder as \u201csync.json.damaged\u201d.');
  await press(d, 'Not now');
  await setup;

  status = { ...READY, damaged: 'sync.json.damaged-2' };
  const open = p.Sync.settings();
  const s = await p.asks.next();
  assert.equal(s.o.title, 'Signature sync');
  assert.equal(field(s, 'sync-damaged').hidden, false);
  assert.match(field(s, 'sync-damaged').textContent, /kept them in its data folder as \u201csync\.json\.damaged-2\u201d\./);
  await press(s, 'Close');
  await open;
});
