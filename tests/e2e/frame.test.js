// The page frame in the real window: every asset it names loads, nothing is
// refused, the ids the page's scripts look up are there once each, and the
// theme attribute swaps the palette.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness');

let app;
before(async () => {
  app = await launch();
  await app.frames(2);
});
after(async () => { if (app) await app.close(); });

// Looked up by id by the modules that fill and wire the frame.
const IDS = [
  'update-bar', 'update-text', 'update-later', 'update-site', 'update-install',
  'editor', 'workspace', 'statusbar', 'exit-reading', 'save-note',
  'cmd-open', 'cmd-save', 'cmd-print', 'cmd-undo', 'cmd-redo', 'nav-prev', 'page-input', 'page-total',
  'nav-next', 'nav-back', 'nav-forward', 'nav-first', 'nav-last', 'page-error', 'tool-select', 'tool-hand',
  'tool-annotation', 'cmd-copy', 'zoom-out', 'zoom-select', 'zoom-in', 'fit-page', 'fit-width', 'actual-size',
  'cmd-find', 'quick-highlight', 'quick-note', 'quick-pen',
  'ann-select', 'ann-highlight', 'ann-underline', 'ann-strike', 'ann-note', 'ann-textbox', 'ann-pen', 'ann-eraser',
  'ann-line', 'ann-arrow', 'ann-rect', 'ann-ellipse', 'ann-colour', 'ann-opacity', 'ann-width', 'ann-fill',
  'ann-edit', 'ann-duplicate', 'ann-delete', 'ann-keep', 'ann-undo', 'ann-redo',
  'form-highlight', 'form-prev', 'form-next', 'form-check', 'form-clear', 'form-reset', 'form-save',
  'form-save-copy', 'sign-place', 'sign-manage', 'sign-certificates',
  'layout-select', 'scroll-select', 'direction-select', 'cover-check', 'view-zoom-out', 'view-zoom-select',
  'view-zoom-in', 'view-fit-page', 'view-fit-width', 'view-actual-size', 'book-spacing', 'book-margin',
  'book-page', 'book-publisher', 'rotate-left', 'rotate-right', 'panel-nav-check', 'panel-inspector-check',
  'nav-mode-select', 'reading-mode', 'full-screen', 'theme-select', 'page-look-select', 'show-annotations-check',
  'nav-pane', 'nav-title', 'nav-count', 'nav-close', 'nav-body', 'thumbs', 'bm-expand', 'bm-collapse', 'bm-tree',
  'bm-empty', 'search-query', 'search-case', 'search-words', 'search-prev', 'search-next', 'search-status',
  'search-cancel', 'search-results', 'comments-search', 'comments-type', 'comments-author', 'comments-sort',
  'comments-list', 'comments-empty', 'sigs-list', 'sigs-empty', 'sigs-summary', 'thumb-scale', 'thumb-size',
  'nav-handle', 'doc-area', 'doc-tabs', 'form-note', 'form-note-text', 'form-note-close', 'viewer-host',
  'inspector-handle', 'inspector', 'inspector-title', 'inspector-close', 'inspector-body', 'inspector-footer',
  'inspector-apply', 'inspector-cancel', 'inspector-delete',
  'sigdetail-handle', 'sigdetail', 'sigdetail-title', 'sigdetail-close', 'sigdetail-body', 'sigdetail-done',
  'sign-pane', 'sign-pane-title', 'sign-pane-close', 'sign-style', 'sign-where', 'sign-x', 'sign-y', 'sign-w',
  'sign-h', 'sign-keep', 'sign-snap', 'sign-field-note', 'sign-cancel', 'sign-cert', 'sign-done',
  'sb-page', 'sb-tool', 'sb-permission', 'sb-background', 'sb-find', 'sb-zoom-out', 'sb-zoom', 'sb-zoom-in',
  'zoom-label', 'sb-save',
  'password-dialog', 'password-form', 'password-title', 'password-note', 'password-input', 'password-show',
  'password-error', 'password-cancel', 'password-open',
  'backstage', 'backstage-back', 'start', 'start-empty', 'start-open', 'bs-close', 'drop-zone', 'drop-title',
  'drop-note', 'start-problem', 'recent-search', 'recent-clear', 'recent-table', 'recent-rows', 'recent-empty',
  'info-name', 'info-title', 'info-author', 'info-card', 'info-save-copy', 'info-properties',
  'bs-save-copy', 'bs-export-annotations', 'print-options', 'print-blocked', 'print-all-label',
  'print-current-label', 'print-range', 'print-range-error', 'print-range-note', 'print-markup-row',
  'print-markup', 'print-markup-note', 'print-paper', 'print-orientation', 'print-fit', 'print-go', 'print-stop',
  'print-cancel', 'print-status', 'print-summary', 'print-preview', 'bs-share',
  'account-summary', 'btn-sign-in', 'btn-sign-out', 'settings-nav', 'settings-sections', 'settings-apply',
  'settings-cancel', 'settings-defaults', 'settings-state',
  'help-start', 'help-reading', 'help-annotations', 'help-forms', 'help-signing', 'help-saving', 'help-keys',
  'help-about', 'help-about-page', 'help-online', 'about-body', 'print-root', 'print-page-style',
];

test('every style sheet and script the page names is served', async () => {
  const { value } = await app.run(`
    const urls = [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.href)
      .concat([...document.scripts].map((s) => s.src));
    const out = [];
    for (const url of urls) out.push([url, (await fetch(url)).status]);
    return { out, sheets: [...document.querySelectorAll('link[rel=stylesheet]')].filter((l) => !l.sheet).map((l) => l.href) };`);
  assert.equal(value.out.filter(([url]) => /\.js$/.test(url)).length, 45);
  assert.deepEqual(value.out.filter(([, status]) => status !== 200), []);
  assert.deepEqual(value.sheets, []);
});

test('the page loads with no console error and no policy refusal', async () => {
  const bad = app.consoleLines().filter((l) => /CONSOLE (\w+ )?(ERROR|WARN)|Refused|Content Security Policy/i.test(l));
  assert.deepEqual(bad, []);
});

test('each id the scripts look up is in the page exactly once', async () => {
  const { value } = await app.run(`
    const counts = {};
    for (const el of document.querySelectorAll('[id]')) counts[el.id] = (counts[el.id] || 0) + 1;
    return counts;`);
  assert.deepEqual(Object.entries(value).filter(([, n]) => n > 1), []);
  assert.deepEqual(IDS.filter((id) => value[id] !== 1), []);
});

test('the ribbon has its five tabs and a panel for each but File', async () => {
  const { value } = await app.run(`
    return {
      tabs: [...document.querySelectorAll('.ribbon-tabs > .ribbon-tab')].map((t) => [t.dataset.tab, t.textContent.trim()]),
      panels: [...document.querySelectorAll('.ribbon-content > .ribbon-panel')].map((p) => p.dataset.tab),
      // As the markup starts; the wiring then shows the File page, which leaves no tab marked.
      active: [...new DOMParser().parseFromString(await (await fetch('index.html')).text(), 'text/html')
        .querySelectorAll('.ribbon-tab.active, .ribbon-panel.active')].map((e) => e.dataset.tab),
      destination: [...document.querySelectorAll('.ribbon-tab[data-destination]')].map((t) => t.dataset.tab),
    };`);
  assert.deepEqual(value.tabs, [['file', 'File'], ['home', 'Home'], ['annotate', 'Annotate'], ['forms', 'Forms'], ['view', 'View']]);
  assert.deepEqual(value.panels, ['home', 'annotate', 'forms', 'view']);
  assert.deepEqual(value.active, ['home', 'home']);
  assert.deepEqual(value.destination, ['file']);
});

test('every icon the markup names is in the icon set', async () => {
  const { value } = await app.run(`
    const names = [...new Set([...document.querySelectorAll('[data-icon]')].map((e) => e.dataset.icon))];
    return { missing: names.filter((n) => !Icons.ICONS[n]), same: Icons === ShellIcons, count: names.length };`);
  assert.deepEqual(value.missing, []);
  assert.equal(value.same, true);
  assert.ok(value.count > 0);
});

test('data-theme "dark" swaps the palette on the root and back', async () => {
  const { value } = await app.run(`
    const root = document.documentElement;
    const read = () => {
      const s = getComputedStyle(root);
      return {
        surface: s.getPropertyValue('--kz-ui-surface').trim(),
        accent: s.getPropertyValue('--kz-ui-accent').trim(),
        accentText: s.getPropertyValue('--kz-ui-accent-text').trim(),
        scheme: s.colorScheme,
        body: getComputedStyle(document.body).backgroundColor,
      };
    };
    const light = read();
    root.setAttribute('data-theme', 'dark');
    const dark = read();
    root.setAttribute('data-theme', 'light');
    const named = read();
    root.removeAttribute('data-theme');
    return { light, dark, named };`);
  assert.deepEqual(value.light, { surface: '#ffffff', accent: '#8c6e00', accentText: '#7a5f00', scheme: 'light', body: 'rgb(244, 246, 250)' });
  assert.equal(value.dark.surface, '#16213e');
  assert.equal(value.dark.accent, '#e1c63a');
  assert.equal(value.dark.accentText, '#e1c63a');
  assert.equal(value.dark.scheme, 'dark');
  assert.equal(value.dark.body, 'rgb(15, 12, 41)');
  // Only "dark" selects the dark palette.
  assert.deepEqual(value.named, value.light);
});
