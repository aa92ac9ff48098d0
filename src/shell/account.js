// The account as the page knows it: the browser sign-in (an authorization
// code with a proof key, S256), who is signed in, signing out, and the last
// answer remembered in the settings so the page knows who is signed in while
// offline. The token never comes here: every call that needs it is a native
// command, and the window may not read the setting that holds it.
//
// Interface (global Account):
//   signIn(app, appName, {onStep}) -> account | null   rejects with a text to show
//   signOut()                      forgets here whatever the site says
//   refresh() -> account | null    asks the site, falls back to the remembered one
//   whoAmI() -> text | null        remembered() -> account | null
//   site() -> text                 destinations() -> []
//   sessionEnded() -> {reason, at} | null
//   untilClosed() -> text | null   why this sign-in lasts only until Tomel closes (no keyring)
//   streamingUnavailable           {reason, at} | null
//   displayName(account) -> text
(() => {
  'use strict';

  const DEFAULT_SITE = 'https://account.kestrune.example';
  const ENDED = 'The site no longer recognises this device.';
  const NO_STREAMING = 'This site does not serve streaming.';

  let ended = null;
  let untilClosed = null;
  let streaming = null;

  function invoke(command, args) {
    const shell = window.zirnShell;
    if (!shell || typeof shell.invoke !== 'function') return Promise.reject('this needs the desktop app');
    try {
      return Promise.resolve(shell.invoke(command, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  const textOf = (e, fallback) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : fallback);

  function base64url(bytes) {
    let s = '';
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function randomText(n) {
    const bytes = new Uint8Array(n);
    window.crypto.getRandomValues(bytes);
    return base64url(bytes);
  }

  async function challengeFor(verifier) {
    const digest = await window.crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
    return base64url(new Uint8Array(digest));
  }

  function platformName() {
    const nav = window.navigator || {};
    const hinted = nav.userAgentData && nav.userAgentData.platform;
    if (typeof hinted === 'string' && hinted.trim()) return hinted;
    const legacy = typeof nav.platform === 'string' ? nav.platform.trim().split(/\s+/)[0] : '';
    return legacy || 'a computer';
  }

  async function site() {
    try {
      const value = await invoke('get_setting', { key: 'accountSite' });
      // Trimmed as the native side trims it, so the browser and the client talk to one site.
      if (typeof value === 'string' && value.trim()) {
        const trimmed = value.trim().replace(/\/+$/, '');
        if (trimmed) return trimmed;
      }
    } catch (_) { /* the default */ }
    return DEFAULT_SITE;
  }

  async function remembered() {
    try {
      for (const key of ['accountState', 'accountCache']) {
        const value = await invoke('get_setting', { key });
        if (value && typeof value === 'object') return value;
      }
    } catch (_) { /* nothing remembered */ }
    return null;
  }

  async function refresh() {
    let answer;
    try {
      answer = await invoke('account_whoami');
    } catch (_) {
      return remembered();
    }
    if (!answer || !answer.status) return null;
    if (answer.status === 401) {
      ended = { reason: ENDED, at: Date.now() };
      untilClosed = null;
      return null;
    }
    if (answer.status < 200 || answer.status > 299) return remembered();
    ended = null;
    const body = answer.body;
    if (!body || typeof body !== 'object') return remembered();
    const record = {
      username: typeof body.username === 'string' ? body.username : '',
      name: typeof body.name === 'string' ? body.name : '',
      at: Date.now(),
    };
    try {
      await invoke('set_setting', { key: 'accountState', value: record });
    } catch (_) {
      return remembered();
    }
    return body;
  }

  function displayName(account) {
    if (!account) return '';
    const name = typeof account.name === 'string' ? account.name.trim() : '';
    if (name) return name;
    let user = typeof account.username === 'string' ? account.username.trim() : '';
    const at = user.indexOf('@');
    if (at >= 0) user = user.slice(0, at);
    return user;
  }

  // The site's own words, marked as the site's and bounded (the listener
  // already cuts them; a shorter bound here keeps the page's line short).
  const SITE_WORDS_LIMIT = 300;
  function siteSaid(text) {
    const chars = Array.from(String(text));
    const words = chars.length > SITE_WORDS_LIMIT ? chars.slice(0, SITE_WORDS_LIMIT - 1).join('') + '\u2026' : chars.join('');
    return 'The account site did not sign you in. It said: \u201c' + words + '\u201d';
  }

  async function signIn(app, appName, options) {
    const step = options && typeof options.onStep === 'function' ? options.onStep : () => {};
    const appId = app || 'tomel';
    const base = await site();
    const port = await invoke('begin_sign_in');
    const redirect = port === 0 ? 'kestrune-' + appId + '://account/callback' : 'http://127.0.0.1:' + port + '/callback';
    const verifier = randomText(32);
    const challenge = await challengeFor(verifier);
    const state = randomText(16);
    const device = appName ? appName + ' on ' + platformName() : platformName();
    const params = [['redirect', redirect], ['device', device], ['app', appId], ['challenge', challenge], ['state', state]];
    const address = base + '/account/authorize/?' + params.map(([k, v]) => k + '=' + encodeURIComponent(v)).join('&');
    await invoke('open_in_browser', { url: address });
    step('Waiting for your browser...');
    let callback;
    try {
      // The listener hands back only the callback that carries this state.
      callback = await invoke('await_sign_in', { signInState: state });
    } catch (_) {
      await invoke('cancel_sign_in').catch(() => {});
      throw new Error('The sign-in was not completed.');
    }
    step('Finishing...');
    const cb = callback || {};
    if (typeof cb.state !== 'string' || !cb.state || cb.state !== state) {
      throw new Error('That sign-in did not match the one this app started.');
    }
    if (typeof cb.error === 'string' && cb.error) throw new Error(siteSaid(cb.error));
    if (typeof cb.code !== 'string' || !cb.code) throw new Error('The browser came back without a code.');
    let kept;
    try {
      kept = await invoke('account_exchange', { code: cb.code, verifier });
    } catch (e) {
      throw new Error(textOf(e, 'The site would not issue a token.'));
    }
    untilClosed = kept && typeof kept.untilClosed === 'string' && kept.untilClosed ? kept.untilClosed : null;
    return refresh();
  }

  async function signOut() {
    try { await invoke('account_sign_out'); } catch (_) { /* forgotten here before the network */ }
    ended = null;
    untilClosed = null;
  }

  async function whoAmI() {
    const name = displayName(await refresh());
    return name || null;
  }

  async function destinations() {
    let answer;
    try {
      answer = await invoke('account_destinations');
    } catch (_) {
      return [];
    }
    if (!answer || !answer.status) return [];
    if (answer.status === 404) {
      streaming = { reason: NO_STREAMING, at: Date.now() };
      return [];
    }
    if (answer.status < 200 || answer.status > 299) return [];
    streaming = null;
    const list = answer.body && answer.body.destinations;
    return Array.isArray(list) ? list : [];
  }

  // Rejections of the native side arrive as texts; signIn rejects with errors of the same words.
  const wrapped = (fn) => (...args) => fn(...args).catch((e) => { throw e instanceof Error ? e : new Error(textOf(e, String(e))); });

  window.Account = Object.freeze({
    signIn: wrapped(signIn),
    signOut,
    refresh,
    whoAmI,
    remembered,
    site,
    destinations,
    sessionEnded: () => ended,
    untilClosed: () => untilClosed,
    get streamingUnavailable() { return streaming; },
    displayName,
  });
})();
