// The page's side of signature sync. The page never holds the vault key or
// the account token: it sends its saved signing styles to `sync_run`, keeps
// the list that comes back, and asks the person for passphrases in the
// dialogs below. Everything else is the native side's.
//
// Interface (global TomelSync):
//   status, notes, last, running; init({invoke}), start(), refresh(check),
//   ready(), describe(style) -> {box, enabled, text}, when(iso), setStyle(id, on) -> Promise<held>,
//   schedule(ms), run(), setup(), unlock(why), unlockOld(why), attention(outcome),
//   settings(), on(fn) -> stop listening; fold(current, sent, returned), split(error),
//   damagedText(status)
(() => {
  'use strict';

  const RESET = 'Certificates your other devices got from your account stay locked on each of them until your old sync passphrase is entered there.';
  const SIGNED_OUT = Object.freeze({ signedIn: false, account: '', on: false, unlocked: false, remembered: false, lastRun: '', canRemember: false, stranded: 0, damaged: '' });
  const RUN_SOON = 1500, AFTER_RUN = 200;

  const state = {
    invoke: null, status: null, notes: {}, last: null, running: false,
    timer: null, again: false, applying: false, asking: false,
  };
  const listeners = [];

  const has = (o, k) => !!o && typeof o[k] === 'function';
  const S = () => window.TomelSignatures;
  const ask = (o) => window.TomelDialog.ask(o);

  function call(command, args) {
    if (typeof state.invoke !== 'function') return Promise.reject(new Error('Sync needs the desktop app.'));
    try {
      return Promise.resolve(state.invoke(command, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // "word:Words a person reads" from the native side; anything else has no word.
  function split(error) {
    const text = typeof error === 'string' ? error : error && typeof error.message === 'string' ? error.message : String(error);
    const m = /^([a-z][a-z-]*):\s*([\s\S]*)$/.exec(text);
    return m ? { word: m[1], text: m[2] } : { word: '', text };
  }

  function notify() {
    for (const fn of listeners.slice()) {
      try { fn(); } catch (e) { console.error(e); }
    }
  }

  function on(fn) {
    if (typeof fn !== 'function') return () => {};
    listeners.push(fn);
    return () => { const at = listeners.indexOf(fn); if (at >= 0) listeners.splice(at, 1); };
  }

  // ---- status ------------------------------------------------------------------------

  function statusOf(answer) {
    const a = answer && typeof answer === 'object' ? answer : {};
    return {
      signedIn: a.signedIn === true,
      account: typeof a.account === 'string' ? a.account : '',
      on: a.on === true,
      unlocked: a.unlocked === true,
      remembered: a.remembered === true,
      lastRun: typeof a.lastRun === 'string' ? a.lastRun : '',
      canRemember: a.canRemember === true,
      stranded: Number.isInteger(a.stranded) && a.stranded > 0 ? a.stranded : 0,
      damaged: typeof a.damaged === 'string' ? a.damaged : '',
    };
  }

  async function refresh(check) {
    const before = state.status;
    let next;
    try {
      next = statusOf(await call('sync_status', { check: !!check }));
      // Only the account check learns the name; keep the one we had.
      if (!check && before && before.signedIn && next.signedIn && !next.account) next.account = before.account;
    } catch (_) {
      next = { ...SIGNED_OUT };
    }
    state.status = next;
    notify();
    return next;
  }

  const ready = () => !!(state.status && state.status.signedIn && state.status.on && state.status.unlocked);

  function when(iso, now) {
    if (typeof iso !== 'string' || !iso) return '';
    const t = new Date(iso);
    if (Number.isNaN(t.getTime())) return '';
    const today = now && typeof now.getTime === 'function' ? now : new Date();
    const ago = today.getTime() - t.getTime();
    if (ago < 90 * 1000) return 'just now';
    if (ago < 60 * 60 * 1000) return Math.round(ago / 60000) + ' minutes ago';
    if (ago < 2 * 24 * 60 * 60 * 1000 && t.getDate() === today.getDate()) {
      return 'today at ' + t.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    }
    return 'on ' + t.toLocaleDateString();
  }

  function describe(style) {
    const s = state.status;
    const sync = style && style.sync && typeof style.sync === 'object' ? style.sync : {};
    if (!s || !s.on) return { box: false, enabled: false, text: 'Local only' };
    if (sync.off === true) return { box: false, enabled: true, text: 'Local only' };
    const kept = (text) => ({ box: true, enabled: true, text });
    const note = style && Object.prototype.hasOwnProperty.call(state.notes, style.id) ? state.notes[style.id] : '';
    if (note) return kept(String(note));
    if (!s.signedIn) return kept('Waiting for sign-in');
    if (!s.unlocked) return kept('Locked on this device');
    if (state.last && state.last.state !== 'ok') return kept(state.last.state === 'offline' ? 'Waiting for connection' : 'Not synced');
    if (!sync.rev || !sync.vault) return kept(state.running ? 'Syncing\u2026' : 'Waiting to sync');
    return kept('Synced ' + when(s.lastRun));
  }

  // The native side learns at once about a style linked to an account item,
  // so one unticked and then deleted before the next run leaves the item to
  // the other devices. When it cannot be told, the box goes back; the
  // promise answers whether the change held.
  function setStyle(id, keep) {
    const sigs = S();
    const style = sigs && sigs.get(id);
    if (!style) return Promise.resolve(false);
    const was = style.sync && typeof style.sync === 'object' ? style.sync : {};
    style.sync = { ...was, off: !keep };
    sigs.store();
    if (typeof was.uuid !== 'string' || !was.uuid) return Promise.resolve(true);
    return call('sync_style_set', { item: was.uuid, on: !!keep }).then(() => true, (e) => {
      console.error(e);
      const now = sigs.get(id);
      if (now && now.sync && typeof now.sync === 'object' && now.sync.off === !keep) {
        now.sync = { ...now.sync, off: was.off === true };
        try { sigs.store(); } catch (_) { /* kept for this session; the store says why */ }
      }
      return false;
    });
  }

  // ---- runs ----------------------------------------------------------------------------

  function schedule(ms) {
    if (!ready()) return;
    if (state.timer) clearTimeout(state.timer);
    state.timer = setTimeout(() => { state.timer = null; run(); }, Number.isFinite(ms) ? ms : RUN_SOON);
  }

  const idOf = (s) => (s && typeof s === 'object' && typeof s.id === 'string' ? s.id : null);

  // What a run returned, laid over the styles as they are now: a style changed
  // or deleted while the run was out keeps that change.
  function fold(current, sent, returned) {
    const text = (s) => JSON.stringify(s);
    const sentBy = new Map(sent.filter(idOf).map((s) => [s.id, s]));
    const backBy = new Map(returned.filter(idOf).map((s) => [s.id, s]));
    const out = [];
    const here = new Set();
    for (const now of current) {
      const id = idOf(now);
      if (id) here.add(id);
      const was = id ? sentBy.get(id) : undefined;
      if (!was) { out.push(now); continue; }
      const changed = text(now) !== text(was);
      const back = backBy.get(id);
      if (!back) { if (changed) out.push(now); continue; }
      if (!changed) { out.push(back); continue; }
      // Whether a style syncs is the person's choice, so their off wins.
      const sync = back.sync && typeof back.sync === 'object' ? { ...back.sync } : (now.sync && { ...now.sync });
      if (now.sync && typeof now.sync.off === 'boolean' && sync) sync.off = now.sync.off;
      const kept = { ...now };
      if (sync) kept.sync = sync;
      out.push(kept);
    }
    for (const back of returned) {
      const id = idOf(back);
      if (id && !sentBy.has(id) && !here.has(id)) out.push(back);
    }
    return out;
  }

  function keep(list) {
    const sigs = S();
    state.applying = true;
    try {
      sigs.styles = list;
      if (!list.some((s) => s.id === sigs.defaultId)) sigs.defaultId = list[0] ? list[0].id : null;
      sigs.store();
    } catch (_) {
      // The account still has them; the next run tries again.
    } finally {
      state.applying = false;
    }
  }

  async function run() {
    if (state.running) { state.again = true; return state.last; }
    if (!state.status) await refresh(false);
    if (!state.status || !state.status.on) return null;
    state.running = true;
    notify();
    const sigs = S();
    if (has(sigs, 'load')) sigs.load();
    const sent = JSON.parse(JSON.stringify(sigs ? sigs.styles : []));
    let outcome;
    try {
      outcome = await call('sync_run', { appearances: sent });
      if (!outcome || typeof outcome !== 'object') throw new Error('The sync run gave no answer.');
    } catch (e) {
      outcome = { state: 'error', message: split(e).text, appearances: sent, status: {} };
    }
    state.running = false;
    state.last = outcome;
    state.notes = outcome.status && typeof outcome.status === 'object' ? { ...outcome.status } : {};
    const returned = Array.isArray(outcome.appearances) ? outcome.appearances : sent;
    if (sigs && (outcome.state === 'ok' || returned.length !== sent.length || JSON.stringify(returned) !== JSON.stringify(sent))) {
      if (has(sigs, 'load')) sigs.load();
      keep(fold(sigs.styles, sent, returned));
    }
    if (outcome.certificatesChanged && has(window.TomelCertificates, 'reload')) {
      try { await window.TomelCertificates.reload(); } catch (_) { /* the view reads it again when shown */ }
    }
    await refresh(false);
    if (outcome.state === 'vault-gone' || outcome.state === 'vault-changed') attention(outcome);
    if (state.again) { state.again = false; schedule(AFTER_RUN); }
    notify();
    return outcome;
  }

  function start() {
    return refresh(false).then(() => (ready() ? run() : null));
  }

  function init(options) {
    state.invoke = options && options.invoke;
    const sigs = S();
    if (has(sigs, 'on')) sigs.on(() => { if (!state.applying) schedule(); });
    start().catch((e) => console.error(e));
  }

  // ---- dialog parts ----------------------------------------------------------------------

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === 'className') node.className = v;
      else if (k === 'hidden') node.hidden = !!v;
      else node.setAttribute(k, v);
    }
    for (const c of children) node.append(c && typeof c === 'object' && 'nodeType' in c ? c : document.createTextNode(String(c)));
    return node;
  }

  const para = (text) => el('p', {}, text);
  const info = (text, id) => el('div', id ? { className: 'sync-info', id } : { className: 'sync-info' }, text);
  const note = (text) => el('p', { className: 'sync-note' }, text);

  // The native side never overwrites a sync.json it cannot read: it keeps it
  // aside, and the person is told where.
  function damagedText(status) {
    const name = status && status.damaged;
    if (!name) return '';
    if (name === 'sync.json') {
      return 'Tomel cannot read its sync settings on this device (sync.json), so sync shows as off. '
        + 'Turning sync on keeps the unreadable file in Tomel\u2019s data folder as \u201csync.json.damaged\u201d.';
    }
    return 'Tomel could not read its earlier sync settings on this device and kept them in its data folder as \u201c'
      + name + '\u201d. Certificates from an earlier sync setup may need them.';
  }
  function damagedInfo(status) {
    const node = info(damagedText(status), 'sync-damaged');
    node.hidden = !damagedText(status);
    return node;
  }

  function secret(id, label, autocomplete) {
    const input = el('input', { type: 'password', id, autocomplete, spellcheck: 'false' });
    const name = el('span', { className: 'sig-label' }, label);
    const wrap = el('label', { className: 'sig-row' }, name, input);
    return { wrap, input, name };
  }

  function tick(id, label, checked) {
    const input = el('input', { type: 'checkbox', id });
    input.checked = !!checked;
    return { wrap: el('label', { className: 'sig-check' }, input, el('span', {}, label)), input };
  }

  function problem() {
    const line = el('p', { className: 'sync-error', role: 'alert', hidden: true });
    return {
      line,
      say(text) { line.textContent = text; line.hidden = false; },
      clear() { line.textContent = ''; line.hidden = true; },
    };
  }

  const length = (text) => Array.from(text).length;

  // Secrets are cleared from the fields once a dialog is answered.
  function forget(...fields) {
    for (const f of fields) f.input.value = '';
  }

  function newPassChecks(first, second, say) {
    if (length(first.input.value) < 8) {
      say('The sync passphrase needs at least 8 characters.');
      first.input.focus();
      return false;
    }
    if (first.input.value !== second.input.value) {
      say('The two passphrases are not the same.');
      second.input.focus();
      return false;
    }
    return true;
  }

  async function busy(button, words, work) {
    const was = button.textContent;
    button.disabled = true;
    button.textContent = words;
    try {
      return await work();
    } finally {
      button.disabled = false;
      button.textContent = was;
    }
  }

  // A dialog's command: its button busy meanwhile, a refusal said in the problem line.
  function attempt(button, words, trouble, work) {
    return busy(button, words, async () => {
      try {
        return await work();
      } catch (e) {
        trouble.say(split(e).text);
        return undefined;
      }
    });
  }

  async function host() {
    try {
      const site = has(window.Account, 'site') ? await window.Account.site() : '';
      return new URL(site).hostname || site;
    } catch (_) {
      return 'your account site';
    }
  }

  // ---- dialogs ----------------------------------------------------------------------------

  async function signInFirst() {
    const name = await host();
    const body = el('div', { className: 'sync-dialog' },
      para('Use your saved signatures and certificates on your other devices with your ' + name + ' account.'),
      info('Signing in is optional. Creating, placing and saving signatures works fully on this device without an account.'),
      note('Your browser will open ' + name + '. Your signatures are then encrypted with a sync passphrase that only you know.'));
    const choice = await ask({
      title: 'Sync signatures across devices', body, className: 'sync-ask', cancel: null,
      buttons: [{ label: 'Continue without signing in', value: null }, { label: 'Sign in with ' + name, value: 'sign-in', primary: true }],
    });
    if (choice !== 'sign-in') return false;
    try {
      await window.Account.signIn('tomel', 'Tomel');
    } catch (e) {
      await ask({ title: 'Not signed in', text: split(e).text, cancel: null, buttons: [{ label: 'Close', value: null, primary: true }] });
    }
    return (await refresh(true)).signedIn;
  }

  async function showRecovery(key) {
    const kept = tick('sync-recovery-kept', 'I have kept a copy of my recovery key', false);
    const trouble = problem();
    const output = el('output', { id: 'sync-recovery-key', className: 'sync-recovery' }, key);
    const body = el('div', { className: 'sync-dialog' },
      para('If you forget your sync passphrase, this key opens your synced signatures instead. Tomel shows it once.'),
      output,
      note('Keep it somewhere safe and apart from this device, such as a password manager or a printed page.'),
      kept.wrap, trouble.line);
    kept.input.addEventListener('change', () => trouble.clear());
    await ask({
      title: 'Your recovery key', body, escape: false,
      buttons: [
        {
          label: 'Copy',
          act: async () => {
            try {
              await navigator.clipboard.writeText(key);
              trouble.clear();
            } catch (_) {
              trouble.say('Could not reach the clipboard. Select the key and copy it yourself.');
            }
            return undefined;
          },
        },
        { label: 'Done', primary: true, act: () => (kept.input.checked ? true : (trouble.say('Tick the box once you have kept a copy.'), undefined)) },
      ],
    });
    output.textContent = '';
  }

  async function setup() {
    const status = state.status || SIGNED_OUT;
    const pass = secret('sync-pass', 'Create sync passphrase', 'new-password');
    const again = secret('sync-pass-again', 'Confirm sync passphrase', 'new-password');
    const recovery = tick('sync-make-recovery', 'Also make a recovery key, in case I forget the passphrase', true);
    const remember = tick('sync-remember', 'Keep sync unlocked on this device', true);
    remember.wrap.hidden = !status.canRemember;
    const kept = tick('sync-pass-kept', 'I have kept a safe copy of my passphrase', false);
    const trouble = problem();
    const body = el('div', { id: 'sync-setup', className: 'sync-dialog' },
      para('Your saved signatures and certificate keys are encrypted on this device before they go to your account.'),
      info('Only your devices with this passphrase can open them. Kestrune never receives the passphrase and cannot read your signatures.'),
      note('This is not your account password, and resetting your account password does not unlock them. Use at least 8 characters.'),
      damagedInfo(status), pass.wrap, again.wrap, recovery.wrap, remember.wrap, kept.wrap, trouble.line);
    let made = null;
    const answer = await ask({
      title: 'Protect your synced signatures', body, cancel: null,
      buttons: [
        { label: 'Not now', value: null },
        {
          label: 'Turn on sync', primary: true,
          act: async (button) => {
            trouble.clear();
            if (!newPassChecks(pass, again, trouble.say)) return undefined;
            if (!kept.input.checked) { trouble.say('Tick the box once you have kept a copy of the passphrase.'); return undefined; }
            return busy(button, 'Turning on\u2026', async () => {
              try {
                made = await call('sync_setup', {
                  passphrase: pass.input.value, recovery: recovery.input.checked,
                  rememberKey: !!status.canRemember && remember.input.checked,
                });
                return 'done';
              } catch (e) {
                const { word, text } = split(e);
                if (word === 'exists') return 'exists';
                trouble.say(text);
                return undefined;
              }
            });
          },
        },
      ],
    });
    forget(pass, again);
    if (answer === 'exists') return unlock('Your account already has synced signatures. Enter the sync passphrase you set on your other device.');
    if (answer !== 'done') return false;
    if (made && typeof made.recoveryKey === 'string' && made.recoveryKey) await showRecovery(made.recoveryKey);
    await refresh(false);
    await run();
    return true;
  }

  async function unlock(why) {
    const status = state.status || SIGNED_OUT;
    const field = secret('sync-unlock-pass', 'Sync passphrase', 'current-password');
    let byKey = false;
    const swap = el('button', { type: 'button', id: 'sync-use-recovery', className: 'link-btn' }, 'Use my recovery key instead');
    swap.addEventListener('click', () => {
      byKey = !byKey;
      field.name.textContent = byKey ? 'Recovery key' : 'Sync passphrase';
      field.input.type = byKey ? 'text' : 'password';
      field.input.setAttribute('autocomplete', byKey ? 'off' : 'current-password');
      swap.textContent = byKey ? 'Use my passphrase instead' : 'Use my recovery key instead';
      field.input.value = '';
      field.input.focus();
    });
    const remember = tick('sync-unlock-remember', 'Keep sync unlocked on this device', true);
    remember.wrap.hidden = !status.canRemember;
    const trouble = problem();
    const body = el('div', { id: 'sync-unlock', className: 'sync-dialog' },
      para(why || 'Enter the sync passphrase you set on another device to use your synced signatures and certificates here.'),
      field.wrap, swap, remember.wrap,
      info('Only devices with this passphrase can open your synced signatures. Kestrune does not receive the passphrase.'),
      trouble.line);
    const answer = await ask({
      title: 'Unlock synced signatures', body, cancel: null,
      buttons: [
        { label: 'Not now', value: null },
        {
          label: 'Unlock on this device', primary: true,
          act: async (button) => {
            trouble.clear();
            const value = byKey ? field.input.value.trim() : field.input.value;
            if (!value) { trouble.say(byKey ? 'Enter your recovery key.' : 'Enter your sync passphrase.'); field.input.focus(); return undefined; }
            return attempt(button, 'Unlocking\u2026', trouble, async () => {
              await call('sync_unlock', { secret: value, recovery: byKey, rememberKey: !!status.canRemember && remember.input.checked });
              return byKey ? 'key' : 'passphrase';
            });
          },
        },
      ],
    });
    forget(field);
    if (!answer) return false;
    await refresh(false);
    if (answer === 'key') {
      const choose = await ask({
        title: 'Choose a new passphrase',
        text: 'You unlocked with your recovery key. Choose a new sync passphrase now, so your other devices can use it.',
        cancel: null,
        buttons: [{ label: 'Later', value: null }, { label: 'Choose passphrase', value: 'choose', primary: true }],
      });
      if (choose === 'choose') await changePassphrase();
    }
    await run();
    return true;
  }

  async function unlockOld(why) {
    const field = secret('sync-old-pass', 'Earlier sync passphrase', 'current-password');
    const trouble = problem();
    const body = el('div', { id: 'sync-unlock-old', className: 'sync-dialog' },
      para(why || 'Some certificates came from your account before sync was set up again on another device. Enter the sync passphrase you used then to keep using them.'),
      field.wrap,
      note('Tomel then keeps them under your current sync passphrase. Kestrune does not receive either passphrase.'),
      trouble.line);
    const answer = await ask({
      title: 'Certificates from your earlier sync setup', body, cancel: null,
      buttons: [
        { label: 'Not now', value: null },
        {
          label: 'Keep certificates', primary: true,
          act: async (button) => {
            trouble.clear();
            if (!field.input.value) { trouble.say('Enter the sync passphrase you used before.'); field.input.focus(); return undefined; }
            return attempt(button, 'Keeping\u2026', trouble, async () => {
              await call('sync_unlock_old', { passphrase: field.input.value });
              return true;
            });
          },
        },
      ],
    });
    forget(field);
    if (answer !== true) return false;
    if (has(window.TomelCertificates, 'reload')) {
      try { await window.TomelCertificates.reload(); } catch (_) { /* read again when shown */ }
    }
    await refresh(false);
    schedule(AFTER_RUN);
    return true;
  }

  async function changePassphrase() {
    const first = secret('sync-new-pass', 'New sync passphrase', 'new-password');
    const second = secret('sync-new-pass-again', 'Confirm new passphrase', 'new-password');
    const trouble = problem();
    const body = el('div', { className: 'sync-dialog' }, first.wrap, second.wrap,
      note('Your other devices ask for the new passphrase the next time they need it. Your signatures are not sent again.'),
      trouble.line);
    const answer = await ask({
      title: 'Change sync passphrase', body, cancel: null,
      buttons: [
        { label: 'Cancel', value: null },
        {
          label: 'Change passphrase', primary: true,
          act: async (button) => {
            trouble.clear();
            if (!newPassChecks(first, second, trouble.say)) return undefined;
            return attempt(button, 'Changing\u2026', trouble, async () => {
              await call('sync_change_passphrase', { passphrase: first.input.value });
              return 'changed';
            });
          },
        },
      ],
    });
    forget(first, second);
    return answer === 'changed' ? 'changed' : null;
  }

  async function turnOff() {
    const remove = tick('sync-delete-account-copy', 'Also delete them from my Kestrune account, on every device', false);
    const warning = info('If you set sync up again afterwards with a new passphrase: ' + RESET, 'sync-reset-warning');
    warning.hidden = true;
    remove.input.addEventListener('change', () => { warning.hidden = !remove.input.checked; });
    const body = el('div', { className: 'sync-dialog' },
      para('Your saved signatures and certificates stay on this device.'),
      remove.wrap, warning,
      note('Deleting from the account cannot be undone. Your other devices keep the copies they have and stop syncing.'));
    const choice = await ask({
      title: 'Turn off signature sync', body, cancel: null,
      buttons: [{ label: 'Cancel', value: null, primary: true }, { label: 'Turn off sync', value: 'off', danger: true }],
    });
    if (choice !== 'off') return false;
    try {
      await call('sync_turn_off', { deleteAccountCopy: remove.input.checked });
    } catch (e) {
      await ask({ title: 'Sync is still on', text: split(e).text, cancel: null, buttons: [{ label: 'Close', value: null, primary: true }] });
    }
    state.notes = {};
    state.last = null;
    await refresh(false);
    return !(state.status && state.status.on);
  }

  async function attention(outcome) {
    if (state.asking || !outcome) return;
    state.asking = true;
    try {
      if (outcome.state === 'vault-changed') {
        await unlock(outcome.message || undefined);
        return;
      }
      if (outcome.state !== 'vault-gone') return;
      const choice = await ask({
        title: 'Set up signature sync again',
        text: ['Your Kestrune account no longer has the signatures you synced from this device.',
          'Tomel still has them here. Set sync up again to put them back in your account.',
          'If you choose a new passphrase: ' + RESET],
        cancel: null,
        buttons: [{ label: 'Not now', value: null }, { label: 'Set up sync', value: 'setup', primary: true }],
      });
      if (choice !== 'setup') return;
      try {
        await call('sync_turn_off', { deleteAccountCopy: false });
      } catch (e) {
        await ask({ title: 'Sync is still on', text: split(e).text, cancel: null, buttons: [{ label: 'Close', value: null, primary: true }] });
        return;
      }
      await refresh(false);
      await setup();
    } finally {
      state.asking = false;
    }
  }

  function settingsLine() {
    const last = state.last;
    if (last && last.state !== 'ok') return last.message || 'Not synced yet.';
    const lastRun = state.status && state.status.lastRun;
    return lastRun ? 'Signatures and certificates synced ' + when(lastRun) + '.' : 'Not synced yet.';
  }

  async function settings() {
    let status = await refresh(true);
    if (!status.signedIn) {
      if (!(await signInFirst())) return null;
      status = state.status;
    }
    if (!status.on) return setup();
    if (!status.unlocked) return unlock();

    const line = el('p', { id: 'sync-settings-state', role: 'status' }, settingsLine());
    const keepOld = el('button', { type: 'button', id: 'sync-keep-old', className: 'ribbon-btn' }, 'Enter old passphrase');
    const strandedText = el('span');
    const stranded = el('div', { id: 'sync-stranded', className: 'sync-info' }, strandedText, keepOld);
    const drawStranded = () => {
      const n = state.status ? state.status.stranded : 0;
      stranded.hidden = !n;
      strandedText.textContent = n === 1 ? '1 certificate from your earlier sync setup is locked.'
        : n + ' certificates from your earlier sync setup are locked.';
    };
    drawStranded();
    const button = (id, label) => el('button', { type: 'button', id, className: 'ribbon-btn' }, label);
    const now = button('sync-now', 'Sync now');
    const change = button('sync-change-pass', 'Change passphrase');
    const recovery = button('sync-new-recovery', 'New recovery key');
    const lock = button('sync-lock', 'Lock on this device');
    const off = button('sync-off', 'Turn off sync');
    off.classList.add('danger-action');
    const account = state.status.account ? state.status.account : 'your Kestrune account';
    const body = el('div', { id: 'sync-settings', className: 'sync-dialog' },
      para('Signed in as ' + account), line, stranded, damagedInfo(state.status),
      el('div', { className: 'sync-actions' }, now, change, recovery, lock, off),
      note('Untick Sync beside a signature or certificate to keep it on this device only.'));
    const options = {
      title: 'Signature sync', body, cancel: null,
      buttons: [{ label: 'Close', primary: true, act: () => options.cancel }],
    };

    keepOld.addEventListener('click', async () => {
      if (await unlockOld()) {
        stranded.hidden = true;
        line.textContent = 'Those certificates are now kept under your current passphrase.';
      }
    });
    now.addEventListener('click', async () => {
      now.disabled = true;
      line.textContent = 'Syncing\u2026';
      try { await run(); } finally { now.disabled = false; }
      line.textContent = settingsLine();
      drawStranded();
    });
    change.addEventListener('click', async () => {
      if ((await changePassphrase()) === 'changed') line.textContent = 'The sync passphrase was changed.';
    });
    recovery.addEventListener('click', async () => {
      let key;
      try {
        key = await call('sync_new_recovery');
      } catch (e) {
        line.textContent = split(e).text;
        return;
      }
      await showRecovery(String(key));
      line.textContent = 'Your old recovery key no longer works.';
    });
    lock.addEventListener('click', async () => {
      try {
        await call('sync_lock');
      } catch (e) {
        line.textContent = split(e).text;
        return;
      }
      await refresh(false);
      line.textContent = 'Locked. Tomel asks for the sync passphrase the next time it syncs.';
      for (const b of [now, change, recovery, lock]) b.disabled = true;
      options.cancel = 'locked';
    });
    off.addEventListener('click', async () => {
      await turnOff();
      if (state.status && !state.status.on) {
        line.textContent = 'Sync is off on this device.';
        for (const b of [now, change, recovery, lock, off]) b.disabled = true;
      }
    });
    return ask(options);
  }

  window.TomelSync = Object.freeze({
    get status() { return state.status; },
    get notes() { return state.notes; },
    get last() { return state.last; },
    get running() { return state.running; },
    init, start, refresh, ready, describe, when, setStyle, schedule, run,
    setup, unlock, unlockOld, attention, settings, on, fold, split, damagedText,
  });
})();
