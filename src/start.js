// The File page's Open section: the recent list with search, pins, the ⋯
// menu, locate, remove and clear, and the one road by which newly chosen
// files are opened and their problems shown (the open dialog, drops, the
// recent list, the documents named at start, restored drafts). Rows carry
// only their key; every action asks the native side for that one row again.
// Names and folders come from outside and go into the page as text only.
//
// Interface (global TomelStart):
//   rows, pins                    the last recent_pdfs answer; the pinned keys in pin order
//   invoke, openChosen            from init; openChosen(chosen[]) -> problem lines
//   emitProblems(lines)           called when a take had problems (init's onProblems)
//   init({invoke, openChosen, onProblems})
//   refresh()                     reloads rows and pins, then draws
//   draw()                        redraws from rows, pins and the search text
//   pick(), openRecent(row), locate(row), forget(row), clear(), askClear()
//   setPinned(key, on)            draws at once, then stores "ui.tomel.pins"
//   take(choice)                  opens a Choice and reports what failed
//   problem(lines)                fills the problem box (a dialog when it is out of sight)
(() => {
  'use strict';

  const PINS = 'ui.tomel.pins';
  const $ = (id) => document.getElementById(id);
  const has = (obj, name) => !!obj && typeof obj[name] === 'function';
  const messageOf = (e) => (typeof e === 'string' ? e : e && e.message !== undefined ? String(e.message) : String(e));
  const stringsOnly = (list) => list.filter((k) => typeof k === 'string');

  let turn = 0;  // the latest refresh wins

  function iconMarkup(name) {
    const set = window.ShellIcons && window.ShellIcons.ICONS;
    return (set && set[name]) || '';
  }

  function button(className, text) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = className;
    if (text !== undefined) b.textContent = text;
    return b;
  }

  function label(el, text) {
    el.title = text;
    el.setAttribute('aria-label', text);
  }

  function openMenu(items, anchor, name) {
    const menu = window.ContextMenu;
    if (!has(menu, 'open')) return false;
    const r = anchor.getBoundingClientRect();
    menu.open(items, { x: r.left, y: r.bottom, label: name, returnFocus: anchor });
    return true;
  }

  function rowMenu(row, anchor) {
    openMenu([
      { label: row.pinned ? 'Unpin' : 'Pin', icon: 'star', action: () => start.setPinned(row.key, !row.pinned) },
      {
        label: row.missing ? 'Locate file\u2026' : 'Open',
        icon: 'folderOpen',
        action: () => (row.missing ? start.locate(row) : start.openRecent(row)),
      },
      { separator: true },
      { label: 'Remove from recent', icon: 'trash', action: () => start.forget(row) },
    ], anchor, row.name);
  }

  function drawRow(row) {
    const tr = document.createElement('tr');
    tr.dataset.key = row.key;
    if (row.missing) tr.classList.add('missing');

    const nameCell = document.createElement('td');
    const open = button('recent-open', row.name);
    open.title = row.missing ? row.name + ' is not where it was. Use \u22ef to locate it.' : 'Open ' + row.name;
    open.addEventListener('click', () => start.openRecent(row));
    nameCell.append(open);
    if (row.missing) {
      const note = document.createElement('span');
      note.className = 'recent-missing';
      note.textContent = 'Not found';
      nameCell.append(note);
    }

    const placeCell = document.createElement('td');
    const place = document.createElement('span');
    place.className = 'recent-place';
    place.textContent = row.place;
    place.title = row.place;
    placeCell.append(place);

    const whenCell = document.createElement('td');
    whenCell.textContent = window.Tomel.whenOpened(row.opened);

    const actions = document.createElement('td');
    actions.className = 'recent-actions-cell';
    const pin = button('recent-pin');
    pin.innerHTML = iconMarkup('star');  // the icon set's constant, never outside text
    pin.setAttribute('aria-pressed', row.pinned ? 'true' : 'false');
    label(pin, row.pinned ? 'Unpin ' + row.name : 'Pin ' + row.name + ' to the top');
    pin.addEventListener('click', () => start.setPinned(row.key, !row.pinned));
    const more = button('recent-more', '\u22ef');
    label(more, 'More actions for ' + row.name);
    more.setAttribute('aria-haspopup', 'menu');
    more.addEventListener('click', () => rowMenu(row, more));
    actions.append(pin, more);

    tr.append(nameCell, placeCell, whenCell, actions);
    return tr;
  }

  // Out of sight when the File page is closed over a document.
  const onScreen = (el) => el.getClientRects().length > 0;

  async function storePins() {
    if (!start.invoke) return;
    try {
      await start.invoke('set_setting', { key: PINS, value: start.pins.slice() });
    } catch (_) { /* the change lasts until the next refresh */ }
  }

  const start = {
    rows: [],
    pins: [],
    invoke: null,
    openChosen: null,
    emitProblems: () => {},

    init(options) {
      const o = options || {};
      start.invoke = typeof o.invoke === 'function' ? o.invoke : null;
      start.openChosen = typeof o.openChosen === 'function' ? o.openChosen : null;
      if (typeof o.onProblems === 'function') start.emitProblems = o.onProblems;
      const search = $('recent-search');
      if (search) search.addEventListener('input', () => start.draw());
      const clear = $('recent-clear');
      if (clear) clear.addEventListener('click', () => start.askClear());
      const shell = window.zirnShell;
      if (shell && shell.event) {
        shell.event.listen('tomel-dropped', (event) => {
          document.body.classList.remove('dragging');
          start.take(event && event.payload);
        });
      }
      const webview = shell && shell.webview && shell.webview.getCurrentWebview();
      if (webview && has(webview, 'onDragDropEvent')) {
        webview.onDragDropEvent((event) => {
          const type = event && event.payload && event.payload.type;
          if (type === 'enter' || type === 'over') document.body.classList.add('dragging');
          else if (type === 'leave' || type === 'drop') document.body.classList.remove('dragging');
        });
        // A drag whose source dies sends no leave; the page sees no pointer
        // moves while a drag is over it, so the first one means it is gone.
        document.addEventListener('pointermove', () => {
          if (document.body.classList.contains('dragging')) document.body.classList.remove('dragging');
        }, { passive: true });
      }
    },

    async refresh() {
      const mine = ++turn;
      let rows = [];
      let pins = [];
      if (start.invoke) {
        try {
          const answer = await start.invoke('recent_pdfs', {});
          if (Array.isArray(answer)) rows = answer;
        } catch (_) { /* an empty list */ }
        try {
          const stored = await start.invoke('get_setting', { key: PINS });
          if (Array.isArray(stored)) pins = stringsOnly(stored);
        } catch (_) { /* no pins */ }
      }
      if (mine !== turn) return;
      start.rows = rows;
      start.pins = pins;
      start.draw();
    },

    draw() {
      const body = $('recent-rows');
      const table = $('recent-table');
      const empty = $('recent-empty');
      const search = $('recent-search');
      const clear = $('recent-clear');
      const any = start.rows.length > 0;
      const shown = any ? window.Tomel.recentShown(start.rows, start.pins, search ? search.value : '') : [];
      if (search) search.disabled = !any;
      if (clear) clear.disabled = !any;
      if (table) table.hidden = shown.length === 0;
      if (empty) {
        empty.textContent = any ? 'No recent file has that in its name.' : 'Files you open appear here.';
        empty.hidden = shown.length > 0;
      }
      if (body) body.replaceChildren(...shown.map(drawRow));
    },

    async pick() {
      if (!start.invoke) return;
      let choice;
      try {
        choice = await start.invoke('pick_pdfs', {});
      } catch (e) {
        start.problem('The file picker could not open: ' + messageOf(e));
        return;
      }
      await start.take(choice);
    },

    async openRecent(row) {
      if (row.missing) return start.locate(row);
      return askForRow('open_recent_pdf', row);
    },

    locate(row) {
      return askForRow('locate_recent_pdf', row);
    },

    async forget(row) {
      try {
        await start.invoke('forget_recent_pdf', { key: row.key });
      } catch (e) {
        start.problem(row.name + ': ' + messageOf(e));
        return;
      }
      await start.setPinned(row.key, false);
      await start.refresh();
    },

    async clear() {
      try {
        await start.invoke('clear_recent_pdfs', {});
      } catch (e) {
        start.problem('The recent list could not be cleared: ' + messageOf(e));
        return;
      }
      start.pins = [];
      await storePins();
      await start.refresh();
    },

    askClear() {
      const anchor = $('recent-clear');
      const asked = anchor && openMenu([
        { label: 'Clear the recent list. Files are not deleted.', icon: 'trash', danger: true, action: () => start.clear() },
        { label: 'Cancel', action: () => {} },
      ], anchor, 'Clear recent list');
      if (!asked) start.clear();
    },

    async setPinned(key, on) {
      start.pins = start.pins.filter((k) => k !== key);
      if (on) start.pins.push(key);
      start.draw();
      await storePins();
    },

    async take(choice) {
      if (!choice) return;
      const lines = (choice.refused || []).map((r) => r.name + ': ' + r.reason + '.');
      if (Array.isArray(choice.opened) && choice.opened.length && start.openChosen) {
        try {
          const more = await start.openChosen(choice.opened);
          if (Array.isArray(more)) lines.push(...more);
        } catch (e) {
          lines.push(messageOf(e));
        }
      }
      start.problem(lines);
      if (lines.length) start.emitProblems(lines);
      await start.refresh();
    },

    problem(lines) {
      const list = (Array.isArray(lines) ? lines : [lines])
        .filter((l) => l !== undefined && l !== null && String(l) !== '')
        .map(String);
      const text = list.join('\n');
      const box = $('start-problem');
      if (box) {
        box.textContent = text;
        box.hidden = !text;
      }
      if (text && (!box || !onScreen(box)) && has(window.TomelDialog, 'ask')) {
        window.TomelDialog.ask({
          title: 'Could not open',
          text: list,
          buttons: [{ label: 'OK', value: true, primary: true }],
          cancel: true,
        });
      }
    },
  };

  async function askForRow(command, row) {
    let choice;
    try {
      choice = await start.invoke(command, { key: row.key });
    } catch (e) {
      start.problem(row.name + ': ' + messageOf(e));
      return;
    }
    await start.take(choice);
  }

  window.TomelStart = start;
})();
