// The About page, the same in every application of the maker, so that a
// problem report can quote which code was running: the application and its
// version, the suite, the release or "development build", and the build's
// details. Copy details puts the facts on the clipboard as plain lines; Check
// for updates appears where the page has an update check.
//
// Interface (global ZirnAbout):
//   fill(host) -> promise     empties host and draws the page from about_info
//   lines(info) -> texts      the facts as the copied lines
//   updateWording(kind, detail) -> the status text of a check's outcome
//   FRAMEWORK                 the window-shell framework's short name (the info's last key)
(() => {
  'use strict';

  const FRAMEWORK = 'WebKitGTK';
  const COPY_RESET_MS = 2000;

  const text = (v) => (v === undefined || v === null ? '' : String(v));

  function commitText(info, words) {
    const state = text(info.gitState);
    if (state.startsWith('git failed')) return 'unknown (' + state + ')';
    return text(info.commit) + (info.modified === true ? words : '');
  }

  function timeText(value) {
    const t = text(value);
    if (!t) return '';
    const date = new Date(t);
    if (Number.isNaN(date.getTime())) return t;
    try { return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }); } catch (_) { return date.toLocaleString(); }
  }

  const userAgent = () => (typeof navigator !== 'undefined' && navigator.userAgent ? String(navigator.userAgent) : '');

  function engineText() {
    const m = /AppleWebKit\/[0-9][0-9.]*/.exec(userAgent());
    return m ? m[0].replace('/', ' ') : '';
  }

  function lines(info) {
    const i = info || {};
    const release = text(i.release);
    const built = text(i.built);
    return [
      text(i.app) + ' ' + text(i.version),
      'Kestrune ' + text(i.suiteVersion) + (release ? ' (' + release + ')' : ', development build'),
      'Build ' + (text(i.build) || 'not recorded') + ', commit ' + commitText(i, ' with uncommitted changes'),
      'Built ' + (built ? built + ' ' : '') + 'for ' + text(i.target) + ' (' + text(i.profile) + ')',
      FRAMEWORK + ' ' + text(i[FRAMEWORK]),
      userAgent(),
    ];
  }

  function updateWording(kind, detail) {
    switch (kind) {
      case 'latest': return 'You have the latest version';
      case 'unreachable': return 'Could not reach the update server';
      case 'managed': return text(detail);
      case 'unsupported': return 'This build cannot update itself';
      case 'available': return 'Version ' + text(detail) + ' is available';
      default: return '';
    }
  }

  function el(tag, className, content) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  }

  function facts(rows) {
    const list = el('dl', 'about-facts');
    for (const [label, value] of rows) {
      if (!value) continue;
      list.append(el('dt', '', label), el('dd', '', value));
    }
    return list;
  }

  function copyButton(info) {
    const button = el('button', 'about-copy', 'Copy details');
    button.type = 'button';
    let timer = null;
    button.addEventListener('click', async () => {
      let done = false;
      try {
        const clip = typeof navigator !== 'undefined' ? navigator.clipboard : null;
        if (clip && typeof clip.writeText === 'function') {
          await clip.writeText(lines(info).join('\n'));
          done = true;
        }
      } catch (_) { /* said below */ }
      button.textContent = done ? 'Copied' : 'Could not reach the clipboard';
      clearTimeout(timer);
      timer = setTimeout(() => { button.textContent = 'Copy details'; }, COPY_RESET_MS);
    });
    return button;
  }

  function leaveAbout() {
    for (const id of ['backstage-back', 'bs-back']) {
      const back = document.getElementById(id);
      if (back && !back.hidden) { back.click(); return; }
    }
  }

  function updateControls() {
    const button = el('button', 'about-update', 'Check for updates');
    button.type = 'button';
    const status = el('p', 'about-update-status');
    status.setAttribute('role', 'status');
    button.addEventListener('click', async () => {
      if (button.disabled) return;
      button.disabled = true;
      status.textContent = 'Checking for updates...';
      let offered = false;
      try {
        await window.checkForUpdates({
          interactive: true,
          report: (kind, detail) => {
            status.textContent = updateWording(kind, detail);
            if (kind === 'available') offered = true;
          },
        });
      } catch (_) {
        status.textContent = 'The check for updates failed';
      }
      button.disabled = false;
      if (offered) leaveAbout();
    });
    return [button, status];
  }

  async function fill(host) {
    if (!host) return;
    host.textContent = '';
    const shell = window.zirnShell;
    const invoke = shell && typeof shell.invoke === 'function' ? shell.invoke : null;
    if (!invoke) { host.append(el('p', '', 'Build details are available in the desktop app.')); return; }
    let info;
    try {
      info = await invoke('about_info', {});
    } catch (e) {
      host.textContent = '';
      host.append(el('p', '', 'The build details could not be read: ' + (typeof e === 'string' ? e : text(e && e.message !== undefined ? e.message : e))));
      return;
    }
    // Another fill may have started while this one waited.
    host.textContent = '';
    const i = info || {};
    host.append(el('p', 'about-app', text(i.app) + ' ' + text(i.version)));
    host.append(facts([['Suite', 'Kestrune ' + text(i.suiteVersion)], ['Release', text(i.release) || 'Development build']]));
    const build = el('details', 'about-build');
    build.append(el('summary', '', 'Build details'));
    const profile = text(i.profile);
    build.append(facts([
      ['Build', text(i.build) || 'not recorded'],
      ['Commit', commitText(i, ' (with uncommitted changes)')],
      ['Committed', timeText(i.commitDate)],
      ['Built', timeText(i.built)],
      ['Platform', text(i.target) + (profile !== 'release' ? ', ' + profile + ' build' : '')],
      [FRAMEWORK, text(i[FRAMEWORK])],
      ['Engine', engineText()],
    ]));
    host.append(build, copyButton(i));
    const android = /android/i.test(text(i.target)) || /android/i.test(userAgent());
    if (typeof window.checkForUpdates === 'function' && !android) host.append(...updateControls());
  }

  // Folding About sections fill themselves each time they open; bound here,
  // since the page's policy may forbid inline scripts.
  function bindFolds() {
    for (const fold of document.querySelectorAll('.about-fold')) {
      fold.addEventListener('toggle', () => {
        if (!fold.open) return;
        const body = fold.querySelector('#about-body') || fold.querySelector('.about-body');
        if (body) fill(body);
      });
    }
  }
  if (typeof document !== 'undefined') {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bindFolds);
    else bindFolds();
  }

  window.ZirnAbout = Object.freeze({ fill, lines, updateWording, FRAMEWORK });
})();
