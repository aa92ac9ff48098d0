// Keeping the program current without interrupting reading or signing. One
// quiet check runs a while after start; a failed check is logged and
// swallowed, since being offline is not the person's problem. A newer version
// is offered in the bar and never applied without asking; a copy that cannot
// rewrite itself offers the download page instead, and a package-managed copy
// sends nothing to the update service at all.
//
// Interface: the page-wide checkForUpdates({interactive, report}) -> promise
// of the update or null; report(kind, detail) gets "managed", "unsupported",
// "unreachable", "latest" (with the sentence) or "available" (with the version).
(() => {
  'use strict';

  const FIRST_CHECK_MS = 45000;
  const OFFER_RETRY_MS = 60000;
  const UNSUPPORTED = 'This copy of Tomel cannot update itself.';

  const $ = (id) => document.getElementById(id);
  const shell = window.zirnShell;
  const invoke = shell && typeof shell.invoke === 'function' ? shell.invoke : null;
  const gate = window.ZirnUpdateGate && typeof window.ZirnUpdateGate.managed === 'function' ? window.ZirnUpdateGate : null;
  const log = (...args) => console.log('[updates]', ...args);
  const messageOf = (e) => (typeof e === 'string' ? e : (e && e.message !== undefined ? String(e.message) : String(e)));

  const state = { inPlace: true, asked: false, site: null, offered: null };

  function say(text) {
    const saving = window.TomelSaving;
    if (saving && typeof saving.say === 'function') saving.say(text);
  }

  async function askInPlace() {
    state.asked = true;
    try {
      state.inPlace = invoke ? (await invoke('can_update_in_place', {})) === true : false;
    } catch (_) {
      state.inPlace = false;
    }
  }

  async function updateSite(updater) {
    if (!updater || typeof updater.check !== 'function' || typeof updater.site !== 'function') return null;
    try {
      const site = await updater.site();
      return typeof site === 'string' && site ? site : null;
    } catch (_) {
      return null;
    }
  }

  function hostOf(site) {
    try { return new URL(site).hostname || site; } catch (_) { return site; }
  }

  function dialogOpen() {
    if (document.querySelector('dialog[open]')) return true;
    return Array.from(document.querySelectorAll('.modal')).some((m) => !m.hidden && m.getClientRects().length > 0);
  }

  const bar = () => $('update-bar');
  const setText = (text) => { const t = $('update-text'); if (t) t.textContent = text; };

  function offer(update) {
    if (dialogOpen()) {
      log('a dialog is open; the offer waits until it closes');
      setTimeout(() => offer(update), OFFER_RETRY_MS);
      return;
    }
    state.offered = update;
    setText('Tomel ' + update.version + ' is available.');
    const install = $('update-install');
    const site = $('update-site');
    if (install) { install.hidden = !state.inPlace; install.disabled = false; }
    if (site) site.hidden = state.inPlace;
    if (bar()) bar().hidden = false;
  }

  async function settle() {
    const saving = window.TomelSaving;
    if (!saving || typeof saving.settleBeforeRestart !== 'function') return true;
    try {
      return (await saving.settleBeforeRestart()) === true;
    } catch (e) {
      log('settling documents failed:', e);
      return false;
    }
  }

  async function install(update) {
    const button = $('update-install');
    if (!(await settle())) { setText('The update waits until your documents are saved or closed.'); return; }
    if (button) button.disabled = true;
    try {
      let total = 0;
      let received = 0;
      await update.downloadAndInstall((event) => {
        const data = (event && event.data) || {};
        if (event.event === 'Started') {
          total = Number(data.contentLength) || 0;
          setText('Downloading...');
        } else if (event.event === 'Progress') {
          received += Number(data.chunkLength) || 0;
          setText(total > 0 ? 'Downloading... ' + Math.round((received / total) * 100) + '%' : 'Downloading...');
        } else if (event.event === 'Finished') {
          setText('Installing...');
        }
      });
      if (!(await settle())) {
        setText('The update is installed and applies when Tomel next starts.');
        if (button) button.hidden = true;
        return;
      }
      setText('Restarting into the new version...');
      await shell.process.relaunch();
    } catch (e) {
      log('install failed:', e);
      if (button) button.disabled = false;
      setText('That update could not be installed.');
      if (bar()) bar().hidden = false;
      say('Could not install the update: ' + messageOf(e));
    }
  }

  async function checkForUpdates(options) {
    const o = options || {};
    const interactive = !!o.interactive;
    const report = typeof o.report === 'function' ? o.report : null;
    const tell = (kind, sentence) => {
      if (!interactive) return;
      if (report) report(kind, sentence);
      else say(sentence);
    };
    if (gate && (await gate.managed(invoke))) { tell('managed', gate.MESSAGE); return null; }
    const updater = shell && shell.updater;
    const site = await updateSite(updater);
    if (!site) { tell('unsupported', UNSUPPORTED); return null; }
    state.site = site;
    let update;
    try {
      update = await updater.check();
    } catch (e) {
      log('check failed:', e);
      tell('unreachable', 'Could not reach ' + hostOf(site) + ' to check for updates.');
      return null;
    }
    if (!update) { tell('latest', 'Tomel is up to date.'); return null; }
    log('update available:', update.version);
    // An offer made before the first quiet check still knows which button fits.
    if (!state.asked) await askInPlace();
    offer(update);
    if (interactive && report) report('available', update.version);
    return update;
  }

  function wire() {
    const on = (id, fn) => { const el = $(id); if (el) el.addEventListener('click', fn); };
    on('update-later', () => { if (bar()) bar().hidden = true; });
    on('update-site', async () => {
      try {
        await invoke('open_in_browser', { url: state.site + '/download/' });
      } catch (e) {
        log('could not open the download page:', e);
      }
      if (bar()) bar().hidden = true;
    });
    on('update-install', () => { if (state.offered) install(state.offered); });
  }

  function start() {
    setTimeout(async () => {
      await askInPlace();
      try { await checkForUpdates({ interactive: false }); } catch (e) { log('check failed:', e); }
    }, FIRST_CHECK_MS);
  }

  wire();
  if (document.readyState === 'complete') start();
  else window.addEventListener('load', start, { once: true });
  window.checkForUpdates = checkForUpdates;
})();
