// The account view's logic without a window: the sign-in's proof key and
// authorize address, each way a callback is refused, who-am-I's answers and
// the remembered account, and the name-in-documents control's line.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { load } = require('./load');
const { fakeWindow, FakeEvent } = require('./fake-dom');

const settle = () => new Promise((r) => setImmediate(r));
// Values made in the script's own realm compare by their JSON.
const same = (got, want, what) => assert.deepEqual(JSON.parse(JSON.stringify(got)), want, what);

// A native side answering from `answers` (a value, or a function of the
// arguments; a thrown text is the command's failure) and keeping every call.
function account(answers = {}) {
  const calls = [];
  const settings = { ...(answers.settings || {}) };
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (name === 'get_setting' && !(name in answers)) return settings[args.key] ?? null;
    if (name === 'set_setting' && !(name in answers)) { settings[args.key] = args.value; return null; }
    const a = answers[name];
    return typeof a === 'function' ? a(args, calls) : a;
  };
  const win = fakeWindow({
    zirnShell: { invoke }, crypto: crypto.webcrypto, btoa, TextEncoder,
  });
  return { A: load('shell/account.js', 'Account', win), calls, settings, win };
}

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const authorizeParams = (calls) => {
  const url = calls.find(([n]) => n === 'open_in_browser')[1].url;
  return { url, params: [...new URL(url).searchParams] };
};

test('a sign-in sends a fresh proof key and state and trades the code for the token', async () => {
  const who = { username: 'ada@example.org', name: 'Ada Lovelace', extra: 1 };
  const { A, calls, settings } = account({
    settings: { accountSite: '  https://accounts.example/// ' },
    begin_sign_in: 49152,
    open_in_browser: null,
    await_sign_in: (_, c) => ({ code: 'the-code', state: new URL(c.findLast(([n]) => n === 'open_in_browser')[1].url).searchParams.get('state'), error: null }),
    account_exchange: null,
    account_whoami: { status: 200, body: who },
  });
  const steps = [];
  const got = await A.signIn('tomel', 'Tomel', { onStep: (t) => steps.push(t) });
  assert.deepEqual(got, who);
  assert.deepEqual(steps, ['Waiting for your browser...', 'Finishing...']);

  const { url, params } = authorizeParams(calls);
  assert.ok(url.startsWith('https://accounts.example/account/authorize/?redirect=http%3A%2F%2F127.0.0.1%3A49152%2Fcallback&'));
  assert.deepEqual(params.map(([k]) => k), ['redirect', 'device', 'app', 'challenge', 'state']);
  const p = Object.fromEntries(params);
  assert.equal(p.device, 'Tomel on Linux');
  assert.equal(p.app, 'tomel');
  assert.match(p.state, /^[A-Za-z0-9_-]{22}$/);
  // The listener is told which state to wait for.
  same(calls.find(([n]) => n === 'await_sign_in')[1], { signInState: p.state });
  const exchange = calls.find(([n]) => n === 'account_exchange')[1];
  assert.equal(exchange.code, 'the-code');
  assert.match(exchange.verifier, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(p.challenge, b64url(crypto.createHash('sha256').update(exchange.verifier).digest()));
  assert.equal(settings.accountState.username, 'ada@example.org');
  assert.equal(settings.accountState.name, 'Ada Lovelace');
  assert.equal(typeof settings.accountState.at, 'number');
  assert.equal(calls.some(([n, a]) => n === 'get_setting' && a.key === 'accountToken'), false);

  // Another attempt: everything fresh.
  await A.signIn('tomel', 'Tomel');
  const second = calls.filter(([n]) => n === 'open_in_browser')[1][1].url;
  assert.notEqual(new URL(second).searchParams.get('state'), p.state);
  assert.notEqual(new URL(second).searchParams.get('challenge'), p.challenge);
});

test('every callback that is not a match is refused before the token is asked for', async () => {
  const cases = [
    ['no state', { code: 'c', state: null, error: null }, 'That sign-in did not match the one this app started.'],
    ['an empty state', { code: 'c', state: '', error: null }, 'That sign-in did not match the one this app started.'],
    ['another state', { code: 'c', state: 'someone-elses', error: null }, 'That sign-in did not match the one this app started.'],
    ['an error beside a code', { code: 'c', state: 'SAME', error: 'access_denied' },
      'The account site did not sign you in. It said: \u201caccess_denied\u201d'],
    ['an error of another sign-in', { code: null, state: 'someone-elses', error: 'Your account is locked. Call now.' },
      'That sign-in did not match the one this app started.'],
    ['an error without a state', { code: null, state: null, error: 'Your account is locked. Call now.' },
      'That sign-in did not match the one this app started.'],
    ['a long error', { code: null, state: 'SAME', error: 'x'.repeat(5000) },
      'The account site did not sign you in. It said: \u201c' + 'x'.repeat(299) + '\u2026\u201d'],
    ['no code', { code: '', state: 'SAME', error: null }, 'The browser came back without a code.'],
  ];
  for (const [what, cb, message] of cases) {
    const { A, calls } = account({
      begin_sign_in: 1234, open_in_browser: null,
      await_sign_in: (_, c) => {
        const state = new URL(c.findLast(([n]) => n === 'open_in_browser')[1].url).searchParams.get('state');
        return { ...cb, state: cb.state === 'SAME' ? state : cb.state };
      },
      account_exchange: null,
    });
    await assert.rejects(A.signIn('tomel', 'Tomel'), { message: message }, what);
    assert.equal(calls.some(([n]) => n === 'account_exchange'), false, what);
  }
});

test('failures along the sign-in come back as texts to show', async () => {
  const fail = (text) => () => { throw text; };
  const cases = [
    ['no listener', { begin_sign_in: fail('Could not listen: no') }, 'Could not listen: no', false],
    ['no browser', { begin_sign_in: 1, open_in_browser: fail('Only a secure web address can be opened') },
      'Only a secure web address can be opened', false],
    ['a wait that fails', { begin_sign_in: 1, open_in_browser: null, await_sign_in: fail('Sign-in timed out. Nothing was changed.') },
      'The sign-in was not completed.', true],
    ['a refused code', {
      begin_sign_in: 1, open_in_browser: null,
      await_sign_in: (_, c) => ({ code: 'c', state: new URL(c.findLast(([n]) => n === 'open_in_browser')[1].url).searchParams.get('state') }),
      account_exchange: fail('expired'),
    }, 'expired', false],
  ];
  for (const [what, answers, message, cancels] of cases) {
    const { A, calls } = account(answers);
    await assert.rejects(A.signIn('tomel', 'Tomel'), { message }, what);
    assert.equal(calls.some(([n]) => n === 'cancel_sign_in'), cancels, what);
  }
  // Without the desktop's command channel.
  const win = fakeWindow({ crypto: crypto.webcrypto, btoa, TextEncoder });
  const A = load('shell/account.js', 'Account', win);
  await assert.rejects(A.signIn('tomel', 'Tomel'), { message: 'this needs the desktop app' });
  assert.equal(await A.remembered(), null);
  assert.equal(await A.site(), 'https://account.kestrune.example');
});

test('who-am-I: the site\'s answer, else what was remembered; a 401 ends the session', async () => {
  const kept = { username: 'ada', name: 'Ada', at: 1 };
  const cases = [
    ['offline', () => { throw 'Could not reach account.kestrune.example.'; }, kept, null],
    ['no token', { status: 0, body: null }, null, null],
    ['a 500', { status: 500, body: null }, kept, null],
    ['revoked', { status: 401, body: null }, null, 'The site no longer recognises this device.'],
  ];
  for (const [what, answer, want, reason] of cases) {
    const { A } = account({ settings: { accountCache: kept }, account_whoami: answer });
    same(await A.refresh(), want, what);
    assert.equal(A.sessionEnded() && A.sessionEnded().reason, reason || null, what);
    assert.deepEqual(A.sessionEnded(), A.sessionEnded(), what);  // read, never used up
  }
  const { A } = account({ account_whoami: { status: 401 }, account_sign_out: () => { throw 'disk full'; } });
  await A.refresh();
  await A.signOut();
  assert.equal(A.sessionEnded(), null);

  assert.equal(A.displayName({ name: '   ', username: ' ada@example.org ' }), 'ada');
  assert.equal(A.displayName({ name: ' Ada ', username: 'x' }), 'Ada');
  assert.equal(A.displayName({}), '');
  assert.equal(A.displayName(null), '');
  const empty = account({ account_whoami: { status: 200, body: {} } }).A;
  assert.equal(await empty.whoAmI(), null);
});

test('the site is the setting trimmed, else the default; destinations never throw', async () => {
  const sites = [['  https://a.example//', 'https://a.example'], ['   ', 'https://account.kestrune.example'],
    ['///', 'https://account.kestrune.example'], [7, 'https://account.kestrune.example']];
  for (const [value, want] of sites) assert.equal(await account({ settings: { accountSite: value } }).A.site(), want);

  const { A } = account({ account_destinations: { status: 404, body: null } });
  same(await A.destinations(), []);
  assert.equal(A.streamingUnavailable.reason, 'This site does not serve streaming.');
  for (const answer of [{ status: 500 }, { status: 0 }, () => { throw 'offline'; }, { status: 200, body: {} }]) {
    same(await account({ account_destinations: answer }).A.destinations(), []);
  }
  const listed = account({ account_destinations: { status: 200, body: { destinations: [{ id: 'd' }] } } }).A;
  same(await listed.destinations(), [{ id: 'd' }]);
});

// The control, mounted by hand into a fake document.
async function control(answers) {
  const win = fakeWindow();
  const N = load('shell/name-in-documents.js', 'ZirnNameInDocuments', win);
  const into = win.document.body.appendChild(win.document.createElement('div'));
  const calls = [];
  const invoke = async (name, args) => {
    calls.push([name, args]);
    const a = answers[name];
    return typeof a === 'function' ? a(args) : a;
  };
  const c = await N.mount({ into, invoke, scope: 'Also for the others.' });
  const line = () => into.querySelectorAll('p.backstage-note')[0].textContent;
  return { N, c, into, calls, line };
}

test('the name line says what the next save records and the switch stays true to what was stored', async () => {
  const on = await control({ name_in_documents_get: true, name_in_documents_preview: 'Ada Lovelace', name_in_documents_set: null });
  assert.equal(on.N.LABEL, 'Put my name in documents I save');
  assert.equal(on.into.querySelector('label.name-in-documents').textContent, ' Put my name in documents I save');
  assert.equal(on.c.input.checked, true);
  assert.equal(on.line(), 'Documents you save record Ada Lovelace as the last person to save them.');
  assert.equal(on.into.querySelectorAll('p.backstage-note')[1].textContent, 'Also for the others.');

  on.c.input.checked = false;
  on.c.input.dispatchEvent(new FakeEvent('change'));
  await settle();
  same(on.calls.find(([n]) => n === 'name_in_documents_set'), ['name_in_documents_set', { on: false }]);
  assert.equal(on.line(), 'Documents you save record no name. The author you set in a document stays.');

  const nobody = await control({ name_in_documents_get: true, name_in_documents_preview: null });
  assert.equal(nobody.line(), 'There is no name to record on this computer, so documents you save record none.');

  const refused = await control({
    name_in_documents_get: false, name_in_documents_preview: 'Ada',
    name_in_documents_set: () => { throw 'Permission denied'; },
  });
  refused.c.input.checked = true;
  refused.c.input.dispatchEvent(new FakeEvent('change'));
  await settle();
  assert.equal(refused.c.input.checked, false);
  assert.equal(refused.line(), 'The setting was not saved: Permission denied');

  const missing = await control({ name_in_documents_get: () => { throw 'unknown command'; } });
  assert.equal(missing.c, null);
  assert.equal(missing.into.childNodes.length, 0);
});
