// The page's wiring, and the last classic script: it gives every control its
// icon, runs the File page and the ribbon tabs, fills the Account page, sends
// web links to the system browser, starts every other module in a fixed
// order, then shows the File page on Open, opens the documents the process
// was started with and offers the recovery drafts. It holds no feature of its
// own. Modules that are not built yet publish empty globals, so each is
// started only when the member it is called through is there.
//
// Interface (global TomelWindow, published last):
//   invoke                      the shell's command call, or null outside the shell
//   showBackstage(show, page)   opens ("info" with a document, else "open") or closes the File page
//   showBackstagePage(name)     shows one page of the File page
//   highlightTab(name)          marks that ribbon tab and its panel active
//   backstageOpen()             whether the File page is showing
// Events: "backstage-page" on the document (detail: the page's name) each
// time a File page is shown; listens for the window event "tomel-opened".
(() => {
  'use strict';

  // The makers' online help; a deployment may point it elsewhere.
  const HELP_ADDRESS = 'https://www.kestrune.example/help/tomel/';

  const shell = window.zirnShell;
  const invoke = shell && typeof shell.invoke === 'function' ? shell.invoke : null;
  const has = (obj, name) => !!obj && typeof obj[name] === 'function';
  const $ = (id) => document.getElementById(id);
  const root = document.documentElement;

  const Docs = window.TomelDocuments;
  const Start = window.TomelStart;
  const Nav = window.TomelNav;
  const Commands = window.TomelCommands;
  const Saving = window.TomelSaving;

  const backstage = $('backstage');
  const backButton = $('backstage-back');
  const strip = document.querySelector('.ribbon-tabs');
  const tabs = Array.from(document.querySelectorAll('.ribbon-tab[data-tab]'));
  const panels = Array.from(document.querySelectorAll('.ribbon-panel[data-tab]'));
  const fileTab = tabs.find((t) => t.dataset.tab === 'file') || null;
  let tabBefore = 'home';

  const documentOpen = () => !!(Docs && Docs.active);

  // With documents on the command line the start view is not built before
  // their first page: it is shown only if none of them opens.
  let startViewWaits = !!(window.Tomel && window.Tomel.launchHint);
  function showStartViewUnlessOpen() {
    if (!startViewWaits) return;
    startViewWaits = false;
    if (!documentOpen()) showBackstage(true, 'open');
  }

  // ---- 1. icons -----------------------------------------------------------

  function applyIcons() {
    const set = window.Icons && window.Icons.ICONS;
    if (!set) return;
    for (const el of document.querySelectorAll('[data-icon]')) {
      const markup = set[el.dataset.icon];
      if (!markup) continue;
      const words = el.textContent.trim();
      const name = el.getAttribute('title') || words;
      if (name && !el.hasAttribute('aria-label')) el.setAttribute('aria-label', words || name);
      if (!el.hasAttribute('title') && name) el.setAttribute('title', name);
      const iconOnly = el.classList.contains('icon-only') || el.classList.contains('status-btn') || !words;
      // The markup is the icon set's own constant; the words go back as text.
      el.innerHTML = markup;
      if (!iconOnly) {
        const span = document.createElement('span');
        span.textContent = words;
        el.appendChild(span);
      }
    }
  }

  // ---- 2. the File page and the tabs ------------------------------------------

  // A root variable that changes restyles the whole window: written only when it does.
  function setTabsHeight() {
    if (!strip) return;
    const height = strip.getBoundingClientRect().height + 'px';
    if (root.style.getPropertyValue('--zt-tabs-height') !== height) root.style.setProperty('--zt-tabs-height', height);
  }

  function highlightTab(name) {
    for (const t of tabs) t.classList.toggle('active', t.dataset.tab === name);
    for (const p of panels) p.classList.toggle('active', p.dataset.tab === name);
  }

  const backstageOpen = () => !!backstage && !backstage.classList.contains('hidden');

  function showBackstagePage(name) {
    const items = Array.from(document.querySelectorAll('.backstage-item[data-page]'));
    const item = items.find((i) => i.dataset.page === name);
    const page = item && !item.disabled ? name : 'open';
    for (const i of items) i.classList.toggle('active', i.dataset.page === page);
    for (const p of document.querySelectorAll('.backstage-page[data-page]')) p.classList.toggle('active', p.dataset.page === page);
    if (page === 'about' && has(window.ZirnAbout, 'fill') && $('about-body')) window.ZirnAbout.fill($('about-body'));
    if (page === 'account') fillAccount();
    document.dispatchEvent(new CustomEvent('backstage-page', { detail: page }));
  }

  function showBackstage(show, page) {
    const open = documentOpen();
    if (!show && !open) return;
    if (!backstage) return;
    backstage.classList.toggle('hidden', !show);
    if (backButton) backButton.hidden = !open;
    if (show) {
      setTabsHeight();
      showBackstagePage(page || (open ? 'info' : 'open'));
      const current = tabs.find((t) => t.classList.contains('active'));
      if (current && current.dataset.tab !== 'file') tabBefore = current.dataset.tab;
      for (const t of tabs) t.classList.remove('active');
      if (fileTab) fileTab.setAttribute('aria-current', 'page');
      if (has(Start, 'refresh')) Start.refresh();
    } else {
      if (fileTab) fileTab.removeAttribute('aria-current');
      // The remembered tab may have gone away meanwhile (Forms, for a book).
      const before = tabs.find((t) => t.dataset.tab === tabBefore);
      highlightTab(before && !before.hidden ? tabBefore : 'home');
    }
  }

  function drawTabs() {
    const open = documentOpen();
    for (const t of tabs) {
      if (t === fileTab) continue;
      t.setAttribute('aria-disabled', String(!open));
      if (open) t.removeAttribute('title');
      else t.setAttribute('title', 'Open a document first');
    }
  }

  function wireTabs() {
    for (const t of tabs) {
      t.addEventListener('click', () => {
        if (t === fileTab) { showBackstage(true); return; }
        if (!documentOpen()) return;
        tabBefore = t.dataset.tab;
        if (backstageOpen()) showBackstage(false);
        else highlightTab(tabBefore);
      });
    }
  }

  function wireFilePage() {
    if (backButton) backButton.addEventListener('click', () => showBackstage(false));
    const upper = document.querySelector('.backstage-nav:not(.backstage-nav-foot)');
    if (has(window.ZirnReveal, 'mount') && upper) {
      window.ZirnReveal.mount({
        nav: upper,
        panel: backstage,
        enabled: documentOpen,
        reveal: () => (invoke && documentOpen() ? invoke('reveal_in_folder', { id: Docs.active.id }) : Promise.resolve(null)),
        say: (text) => { if (has(Saving, 'say')) Saving.say(text); },
      });
    }
    for (const item of document.querySelectorAll('.backstage-item[data-page]')) {
      item.addEventListener('click', () => showBackstagePage(item.dataset.page));
    }
    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || !backstageOpen() || !documentOpen()) return;
      if (document.querySelector('dialog[open]')) return;
      showBackstage(false);
    });
  }

  // ---- 5. the Account page ------------------------------------------------------

  async function fillAccount() {
    const summary = $('account-summary');
    const signIn = $('btn-sign-in');
    const signOut = $('btn-sign-out');
    const say = (text) => { if (summary) summary.textContent = text; };
    const account = window.Account;
    if (!has(account, 'remembered')) { say('Signing in is not available in this window.'); return; }
    let who;
    try {
      who = await account.remembered();
    } catch (_) {
      say('The account could not be read on this machine.');
      return;
    }
    if (signIn) signIn.hidden = !!who;
    if (signOut) signOut.hidden = !who;
    if (who) {
      const lasts = has(account, 'untilClosed') ? account.untilClosed() : null;
      say('Signed in as ' + (who.name || who.username) + '.' + (lasts ? ' ' + lasts : ''));
      return;
    }
    const ended = has(account, 'sessionEnded') ? await account.sessionEnded() : null;
    say(ended && ended.reason
      ? ended.reason + ' You have been signed out on this machine. Signing in again is all that is needed.'
      : 'Not signed in. Everything in Tomel works without an account.');
  }

  // The native store keeps a settings file it cannot read beside it and
  // starts from the defaults; it sends this once, when it does so.
  function listenForSettingsKeptAside() {
    if (!shell || !shell.event || !has(shell.event, 'listen')) return;
    shell.event.listen('settings-kept-aside', (event) => {
      const kept = event && event.payload && typeof event.payload.kept === 'string' ? event.payload.kept : 'settings.json.damaged';
      const text = 'Tomel could not read its settings, so it uses the defaults. The unreadable file is kept as \u201c' + kept + '\u201d.';
      if (has(Saving, 'say')) Saving.say(text);
    });
  }

  // The name a save records follows the account.
  function refreshNameLine() {
    if (has(window.ZirnNameInDocuments, 'refreshMounted')) window.ZirnNameInDocuments.refreshMounted();
  }

  function wireAccount() {
    const account = () => window.Account;
    const summary = $('account-summary');
    const signIn = $('btn-sign-in');
    const signOut = $('btn-sign-out');
    if (signIn) {
      signIn.addEventListener('click', async () => {
        if (!has(account(), 'signIn')) return;
        if (summary) summary.textContent = 'Waiting for the browser\u2026';
        try {
          await account().signIn('tomel', 'Tomel');
        } catch (error) {
          if (summary) summary.textContent = error && error.message !== undefined ? error.message : String(error);
          return;
        }
        fillAccount();
        refreshNameLine();
      });
    }
    if (signOut) {
      signOut.addEventListener('click', async () => {
        if (!has(account(), 'signOut')) return;
        try { await account().signOut(); } catch (_) { /* forgotten here either way */ }
        fillAccount();
        refreshNameLine();
      });
    }
  }

  // ---- 6. web links and 7. the help page ---------------------------------------------

  function openExternal(address) {
    const url = String(address === undefined || address === null ? '' : address);
    if (!/^(https?|mailto):/i.test(url) || !invoke) return;
    Promise.resolve().then(() => invoke('open_in_browser', { url })).catch(() => {});
  }

  function wireHelp() {
    for (const link of document.querySelectorAll('.help-toc a[href^="#"]')) {
      link.addEventListener('click', (event) => {
        event.preventDefault();
        const topic = $(link.getAttribute('href').slice(1));
        if (!topic) return;
        topic.scrollIntoView({ block: 'start' });
        const heading = topic.querySelector('h1, h2, h3, h4');
        if (heading) heading.focus({ preventScroll: true });
      });
    }
    const about = $('help-about-page');
    if (about) about.addEventListener('click', () => showBackstagePage('about'));
    const online = $('help-online');
    if (online) online.addEventListener('click', () => openExternal(HELP_ADDRESS));
  }

  // ---- 8. input mode ------------------------------------------------------------------

  function watchInput() {
    if (!root.hasAttribute('data-input')) root.setAttribute('data-input', 'none');
    window.addEventListener('keydown', (event) => {
      if (['Shift', 'Control', 'Alt', 'Meta'].includes(event.key)) return;
      root.setAttribute('data-input', 'keys');
    }, true);
    window.addEventListener('pointerdown', () => root.setAttribute('data-input', 'pointer'), true);
  }

  // ---- 9. the start sequence -------------------------------------------------------------

  const nonEmpty = (choice) => !!choice
    && ((Array.isArray(choice.opened) && choice.opened.length > 0) || (Array.isArray(choice.refused) && choice.refused.length > 0));

  async function openChosen(list) {
    if (!has(Docs, 'openChosen')) return [];
    const before = new Set(Docs.list || []);
    const lines = await Docs.openChosen(list);
    const added = (Docs.list || []).filter((d) => !before.has(d));
    if (has(Commands, 'applyRememberedView')) for (const doc of added) Commands.applyRememberedView(doc);
    if (added.length) {
      startViewWaits = false;
      showBackstage(false);
    } else {
      // Before the problems are told: the start view's box holds them.
      showStartViewUnlessOpen();
    }
    return lines || [];
  }

  function startWheelZoom() {
    const zoom = window.ZirnWheelZoom;
    if (!has(zoom, 'attach')) return;
    const doc = () => (Docs && Docs.active) || null;
    const book = () => { const d = doc(); return !!d && d.kind !== 'pdf' && d.kind !== 'xps'; };
    const rules = window.Tomel || {};
    window.TomelWheelZoom = zoom.attach({
      get: () => { const d = doc(); return d ? d.scale : 0; },
      set: (value) => { const d = doc(); if (d && has(d, 'setZoom')) d.setZoom(value); },
      min: () => (book() ? 0.5 : rules.ZOOM_MIN),
      max: () => (book() ? 3 : rules.ZOOM_MAX),
      scroller: () => (book() ? null : (doc() && doc().scroller) || null),
      enabled: () => !!doc() && !backstageOpen() && !document.querySelector('dialog[open]'),
    });
  }

  function followDocuments() {
    if (!has(Docs, 'on')) return;
    if (has(Saving, 'close')) Docs.requestClose = (doc) => Saving.close(doc);
    Docs.on('external-link', openExternal);
    Docs.on('problems', (lines) => { if (has(Start, 'problem')) Start.problem(lines); });
    Docs.on('opening', (doc) => { if (has(Nav, 'expect')) Nav.expect(doc); });
    Docs.on('active', (doc) => {
      if (has(Nav, 'setDocument')) Nav.setDocument(doc);
      drawTabs();
      // Each kind shows its own controls (a book's Reading group), which changes no ribbon width the fitting watches.
      // Fitting takes a pass of layout per round: it waits for the document's
      // first page to be drawn and painted, so that page comes first.
      if (has(window.RibbonFit, 'relayout')) {
        (has(Docs, 'whenShown') ? Docs.whenShown(doc) : Promise.resolve()).then(() => window.RibbonFit.relayout());
      }
      if (!doc) showBackstage(true, 'open');
    });
    Docs.on('rotation', () => { if (has(Nav, 'drawThumbs')) Nav.drawThumbs(); });
  }

  // The engine a launched document will want starts loading while the
  // settings are read. The name only guesses the kind (the content decides
  // it natively): a wrong guess costs a load, nothing else.
  function warmEngines(choice) {
    if (!has(window.Tomel, 'viewersFor')) return;
    const extensions = (choice && Array.isArray(choice.opened) ? choice.opened : []).map((c) => {
      const name = String(c && c.name);
      const dot = name.lastIndexOf('.');
      return dot > 0 ? name.slice(dot + 1) : '';
    });
    const wants = window.Tomel.viewersFor(extensions);
    if (wants.pdf && has(window.Tomel, 'engine')) window.Tomel.engine().then((engine) => engine.worker(), () => {});
    if (wants.book && has(window.TomelBookDocument, 'warm')) window.TomelBookDocument.warm();
  }

  // The documents named at start, or by a later launch that handed them over.
  async function takeLaunched(asked) {
    if (!invoke) return;
    try {
      const choice = await (asked || invoke('launch_pdfs', {}));
      if (!(choice && Array.isArray(choice.opened) && choice.opened.length)) showStartViewUnlessOpen();
      if (nonEmpty(choice) && has(Start, 'take')) await Start.take(choice);
    } catch (_) { /* nothing opened; the drafts are still offered at start */ }
    showStartViewUnlessOpen();
  }

  async function launch() {
    if (!invoke) return;
    const asked = invoke('launch_pdfs', {});
    asked.then(warmEngines, () => {});
    // Documents open with the stored settings (reading defaults, last page):
    // each opening waits for them beside its own request (documents.js).
    await takeLaunched(asked);
    if (has(Saving, 'offerDrafts')) {
      try { await Saving.offerDrafts(); } catch (error) { console.error('The recovery drafts could not be offered:', error); }
    }
  }

  // A submitted form would load the page again and close every document:
  // no form of the page navigates, whatever its module does with the submit.
  window.addEventListener('submit', (event) => event.preventDefault(), true);
  listenForSettingsKeptAside();
  applyIcons();
  wireFilePage();
  wireAccount();
  wireTabs();
  if (has(window.ZirnRibbonCollapse, 'init')) window.ZirnRibbonCollapse.init({ storageKey: 'zirntomel.ribbonCollapsed' });
  if (has(window.Panes, 'resizable')) {
    window.Panes.resizable({ handle: $('nav-handle'), variable: '--pane-nav', key: 'tomel.nav', min: 160, max: 480, initial: 232 });
    window.Panes.resizable({ handle: $('inspector-handle'), variable: '--pane-inspector', key: 'tomel.inspector', edge: 'end', min: 220, max: 520, initial: 280 });
  }
  if (has(window.TomelMenu, 'init')) window.TomelMenu.init({ docs: Docs });
  if (has(Docs, 'init')) Docs.init(invoke);
  if (has(Start, 'init')) Start.init({ invoke, openChosen });
  if (has(Nav, 'init')) {
    Nav.init({
      openExternal,
      onChange: (mode, open) => {
        const check = $('panel-nav-check');
        const select = $('nav-mode-select');
        if (check) check.checked = !!open;
        if (select && mode) select.value = mode;
      },
    });
  }
  if (has(Commands, 'init')) Commands.init({ docs: Docs, nav: Nav, invoke });
  startWheelZoom();
  if (has(Docs, 'on')) {
    Docs.on('loaded', (doc) => {
      if (has(window.TomelAnnotateUI, 'adopt')) window.TomelAnnotateUI.adopt(doc);
      if (has(window.TomelForms, 'adopt')) window.TomelForms.adopt(doc);
    });
  }
  const starts = [
    ['TomelAnnotateUI', { docs: Docs, invoke }], ['TomelForms', { docs: Docs }], ['TomelSettings', { docs: Docs, invoke }],
    ['TomelPrint', { docs: Docs }], ['TomelProperties', { docs: Docs }], ['TomelCertificates', { invoke }],
    ['TomelSync', { invoke }], ['TomelSignUI', { docs: Docs, invoke }], ['TomelSignaturesPane', { docs: Docs, invoke }],
  ];
  for (const [name, options] of starts) if (has(window[name], 'init')) window[name].init(options);
  wireHelp();
  followDocuments();
  window.addEventListener('resize', setTabsHeight);
  drawTabs();
  if (!startViewWaits) showBackstage(true, 'open');
  if (has(Saving, 'init')) {
    Saving.init({ docs: Docs, invoke, openChosen: (list) => (has(Start, 'take') ? Start.take({ opened: list, refused: [] }) : []) });
  }
  launch();
  window.addEventListener('tomel-opened', () => takeLaunched());
  watchInput();

  window.TomelWindow = Object.freeze({ invoke, showBackstage, showBackstagePage, highlightTab, backstageOpen });

  if (has(window.TomelPhone, 'init')) window.TomelPhone.init();
})();
