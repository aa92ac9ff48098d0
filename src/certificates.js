// The certificates on this device, as the page sees them: the Certificates
// dialog, the New certificate wizard, import, the two exports, unlocking,
// locking and deleting. Keys never reach the page: it sees only what a
// certificate says about its holder (CertInfo), and every such text (names,
// issuers, subjects) goes into the DOM as text. Passwords typed here go to
// the command and are not kept.
//
// Interface (global TomelCertificates):
//   init({invoke})
//   load(), reload() -> Promise of the list (empty when cert_list fails)
//   list; get(id) -> CertInfo | null; state(cert) -> status text;
//   usable(cert); dateText(stored time text) -> "5 Mar 2026" or ""
//   unlock(cert, why) -> Promise of the certificate as it now is, or null
//   create({name}) -> Promise of the new CertInfo, or null
//   importP12() -> Promise of the imported CertInfo, or null
//   exportP12(cert), exportPublic(cert)
//   syncCell(cert, changed) -> element
//   remove(cert) -> Promise of true when deleted
//   manage({selected, choose}) -> Promise of the chosen id (choose mode), else null
//   passwordLength(text) -> Unicode scalar values, as the native side counts
(() => {
  'use strict';

  const MIN = 8;
  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const CODES = /^(wrong-password|locked|vault-locked|old-vault):/;

  let invoke = null;
  let list = [];
  // The open Certificates dialogs, redrawn whenever the list is read again
  // (a certificate unlocked by the signing flow while the dialog is open).
  const watchers = new Set();

  const has = (obj, name) => !!obj && typeof obj[name] === 'function';
  const messageOf = (e) => (typeof e === 'string' ? e : e && e.message !== undefined ? String(e.message) : String(e));
  const withoutCode = (e) => messageOf(e).replace(CODES, '');
  const call = (name, args) => (invoke ? Promise.resolve().then(() => invoke(name, args || {})) : Promise.reject(new Error('Certificates are not available in this window.')));
  const quoted = (text) => '\u201c' + text + '\u201d';
  // Code points, so a character outside the Basic Multilingual Plane is one, as it is natively.
  const passwordLength = (text) => Array.from(String(text)).length;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  // ---- the list ---------------------------------------------------------------

  async function load() {
    try {
      const answer = await call('cert_list');
      list = Array.isArray(answer) ? answer : [];
    } catch (_) {
      list = [];
    }
    for (const redraw of watchers) redraw();
    return list;
  }

  const get = (id) => list.find((c) => c.id === id) || null;
  const usable = (c) => !!c && !c.expired && !c.notYetValid;

  function state(c) {
    if (c.expired) return 'Expired';
    if (c.notYetValid) return 'Not valid yet';
    if (c.stranded) return 'Private key locked \u00b7 from your earlier sync setup';
    if (c.fromAccount && c.unlocked) return 'Private key available \u00b7 from your account';
    if (c.fromAccount) return 'Private key locked \u00b7 unlock signature sync';
    if (c.remembered) return 'Private key available \u00b7 password remembered';
    if (c.unlocked) return 'Private key available';
    return 'Private key locked';
  }

  function dayText(date) {
    const signatures = window.TomelSignatures;
    if (has(signatures, 'dateText')) return signatures.dateText(date);
    return date.getDate() + ' ' + MONTHS[date.getMonth()] + ' ' + date.getFullYear();
  }

  function dateText(stored) {
    if (!stored) return '';
    const date = new Date(stored);
    return Number.isNaN(date.getTime()) ? '' : dayText(date);
  }

  function fingerprintText(hex) {
    const pairs = String(hex || '').slice(0, 32).toUpperCase().match(/../g) || [];
    return pairs.join(':') + '\u2026';
  }

  // ---- small dialog parts -------------------------------------------------------

  function field(label, type, value) {
    const wrap = el('label', 'sig-row');
    wrap.appendChild(el('span', 'sig-label', label));
    const input = document.createElement('input');
    input.type = type || 'text';
    if (value !== undefined) input.value = value;
    if (type === 'password') input.autocomplete = 'off';
    wrap.appendChild(input);
    return { wrap, input };
  }

  function check(label, checked) {
    const wrap = el('label', 'sig-check');
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.checked = !!checked;
    wrap.appendChild(input);
    wrap.appendChild(el('span', '', label));
    return { wrap, input };
  }

  function problemLine() {
    const p = el('p', 'sig-problem');
    p.setAttribute('role', 'alert');
    p.hidden = true;
    return {
      node: p,
      say(text, working) {
        p.textContent = text || '';
        p.hidden = !text;
        p.classList.toggle('working', !!working);
      },
    };
  }

  const notice = (title, text) => window.TomelDialog.ask({ title, text, buttons: [{ label: 'OK', value: true, primary: true }], cancel: true });

  // The saving module's status line; a notice where it is not there.
  function say(text) {
    const saving = window.TomelSaving;
    if (has(saving, 'say')) saving.say(text);
    else notice('Certificates', text);
  }

  const focusSoon = (input) => setTimeout(() => { if (input.isConnected) input.focus(); }, 0);

  async function finished(answer) {
    if (answer && answer.note) await notice('Password not remembered', answer.note);
    await load();
    return answer ? get(answer.id) || answer : null;
  }

  // ---- unlocking ------------------------------------------------------------------

  // A dialog whose primary button runs a command with the typed password: a
  // refusal shows under the field and the dialog stays; the field is emptied
  // however it ends.
  async function passwordDialog({ title, text, body, password, problem, label, run }) {
    focusSoon(password.input);
    const answer = await window.TomelDialog.ask({
      title,
      text,
      body,
      className: 'cert-dialog',
      cancel: null,
      buttons: [
        { label: 'Cancel', value: null },
        {
          label, primary: true,
          act: async (button) => {
            button.disabled = true;
            try {
              return await run();
            } catch (e) {
              problem.say(withoutCode(e));
              password.input.select();
              password.input.focus();
              return undefined;
            } finally {
              button.disabled = false;
            }
          },
        },
      ],
    });
    password.input.value = '';
    return answer ? finished(answer) : null;
  }

  async function unlock(cert, why) {
    if (!cert) return null;
    const sync = window.TomelSync;
    const viaSync = async (ask, text) => {
      const opened = await ask.call(sync, text);
      await load();
      return opened ? get(cert.id) : null;
    };
    if (cert.stranded && has(sync, 'unlockOld')) {
      return viaSync(sync.unlockOld, quoted(cert.name) + ' came from your account before sync was set up again. Enter the sync passphrase you used then to keep using it.');
    }
    if (cert.fromAccount && has(sync, 'unlock')) {
      return viaSync(sync.unlock, quoted(cert.name) + ' came from your Kestrune account. Enter your sync passphrase to use it on this device.');
    }
    const body = el('div', 'sig-create');
    const password = field('Certificate password', 'password');
    const remember = check('Remember the password on this device');
    const problem = problemLine();
    body.append(password.wrap, remember.wrap, problem.node);
    return passwordDialog({
      title: 'Unlock ' + quoted(cert.name),
      text: why || "Enter the password that protects this certificate's private key.",
      body, password, problem, label: 'Unlock',
      run: () => call('cert_unlock', { id: cert.id, password: password.input.value, remember: remember.input.checked }),
    });
  }

  // ---- the New certificate wizard -------------------------------------------------------

  const pad = (n) => String(n).padStart(2, '0');
  const isoDay = (d) => d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());

  // Today and the same day three years on (a 29 February start rolls on to 1 March).
  function defaultDays(now) {
    const today = now || new Date();
    const later = new Date(today.getFullYear() + 3, today.getMonth(), today.getDate());
    return { from: isoDay(today), until: isoDay(later) };
  }

  function noonText(day) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day || '');
    return m ? dayText(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12)) : '';
  }

  // The first thing wrong with a step's values, or "".
  function identityProblem(v) {
    if (!v.name) return 'Give the certificate a name: yours, as people know you.';
    if (v.email && !/^[^\s@]+@[^\s@]+$/.test(v.email)) return quoted(v.email) + ' is not an email address.';
    if (!v.validFrom || !v.validUntil || !(v.validUntil > v.validFrom)) return 'The certificate must be valid until a day after it starts.';
    return '';
  }

  function passwordProblem(password, confirm) {
    if (passwordLength(password) < MIN) return 'The password needs at least 8 characters.';
    if (password !== confirm) return 'The two passwords are not the same.';
    return '';
  }

  function wizardBody(start) {
    const days = defaultDays();
    const body = el('div', 'sig-create');
    const steps = el('ol', 'cert-steps');
    const stepNames = ['Identity', 'Protect key', 'Review'];
    const stepItems = stepNames.map((name, i) => steps.appendChild(el('li', '', (i + 1) + '. ' + name)));
    body.appendChild(steps);

    const one = el('div', 'cert-step');
    one.appendChild(el('p', '', 'Create a self-signed certificate for signing PDF documents.'));
    const grid = el('div', 'cert-grid');
    const name = field('Name', 'text', start.name || '');
    const email = field('Email', 'email');
    const from = field('Valid from', 'date', days.from);
    const until = field('Valid until', 'date', days.until);
    const org = field('Organisation', 'text');
    org.wrap.appendChild(el('span', 'sig-hint', 'Optional.'));
    const keyWrap = el('label', 'sig-row');
    keyWrap.appendChild(el('span', 'sig-label', 'Key type'));
    const keyType = document.createElement('select');
    for (const [value, label] of [['p256', 'ECDSA P-256 (recommended)'], ['rsa3072', 'RSA 3072-bit (for readers that need RSA)']]) {
      const option = el('option', '', label);
      option.value = value;
      keyType.appendChild(option);
    }
    keyWrap.appendChild(keyType);
    name.wrap.classList.add('cert-wide');
    grid.append(name.wrap, email.wrap, from.wrap, until.wrap, org.wrap, keyWrap);
    one.appendChild(grid);
    one.appendChild(el('div', 'cert-warning', 'This identity is self-signed. Other readers may report an unknown signer unless they trust the certificate.'));

    const two = el('div', 'cert-step');
    two.appendChild(el('p', '', "Protect the certificate's private key with a password."));
    const password = field('Certificate password', 'password');
    const confirm = field('Confirm password', 'password');
    const remember = check('Remember the password on this device');
    two.append(password.wrap, confirm.wrap,
      el('p', 'sig-hint', 'This password protects the key on this device and in .p12 exports. It is separate from your account password and your sync passphrase. Without \u201cRemember\u201d, Tomel asks for it once each session.'),
      remember.wrap,
      el('div', 'cert-warning', 'Keep the password somewhere safe. Tomel cannot read a protected key without it.'));

    const three = el('div', 'cert-step');
    three.appendChild(el('p', '', 'Check the certificate before it is made.'));
    const review = el('dl', 'cert-review');
    three.append(review, el('p', 'sig-hint', 'A self-signed certificate proves a document has not changed since you signed it. It does not prove who you are to anyone who does not already trust your certificate. Send them your public certificate (Export public certificate) if they need to.'));

    const problem = problemLine();
    body.append(one, two, three, problem.node);
    return {
      body, stepItems, pages: [one, two, three], problem, review,
      inputs: { name, email, from, until, org, keyType, password, confirm, remember },
    };
  }

  async function create(options) {
    const start = options || {};
    const w = wizardBody(start);
    const i = w.inputs;
    let step = 0;
    let busy = false;
    let left = null;
    let right = null;

    const identity = () => ({
      name: i.name.input.value.trim(), email: i.email.input.value.trim(), organisation: i.org.input.value.trim(),
      validFrom: i.from.input.value, validUntil: i.until.input.value, keyType: i.keyType.value,
    });

    function fillReview() {
      const v = identity();
      w.review.replaceChildren();
      const facts = [
        ['Name', v.name], ['Email', v.email], ['Organisation', v.organisation],
        ['Valid', noonText(v.validFrom) + ' to ' + noonText(v.validUntil)],
        ['Key type', v.keyType === 'rsa3072' ? 'RSA 3072-bit' : 'ECDSA P-256'],
        ['Issuer', 'Self-signed'],
        ['Kept', 'On this device, encrypted with your password' + (i.remember.input.checked ? '; the password remembered in the system keyring' : '')],
      ];
      for (const [label, value] of facts) {
        if (!value) continue;
        w.review.append(el('dt', '', label), el('dd', '', value));
      }
    }

    function show() {
      w.pages.forEach((page, n) => { page.hidden = n !== step; });
      w.stepItems.forEach((item, n) => {
        item.classList.toggle('current', n === step);
        if (n === step) item.setAttribute('aria-current', 'step'); else item.removeAttribute('aria-current');
      });
      if (left) left.textContent = step === 0 ? 'Cancel' : 'Back';
      if (right) right.textContent = ['Next: protect key', 'Next: review', 'Create certificate'][step];
      if (step === 2) fillReview();
      const first = [i.name.input, i.password.input, right][step];
      if (first) focusSoon(first);
    }

    async function make(button) {
      const v = identity();
      busy = true;
      button.disabled = true;
      w.problem.say(v.keyType === 'rsa3072' ? 'Making the key. An RSA key takes a few seconds\u2026' : 'Making the certificate\u2026', true);
      try {
        return await call('cert_create', { identity: v, password: i.password.input.value, remember: i.remember.input.checked });
      } catch (e) {
        w.problem.say(withoutCode(e));
        return undefined;
      } finally {
        busy = false;
        button.disabled = false;
      }
    }

    const asked = window.TomelDialog.ask({
      title: 'New certificate',
      body: w.body,
      className: 'cert-dialog',
      cancel: null,
      buttons: [
        {
          label: 'Cancel',
          act: () => {
            if (busy) return undefined;
            if (step === 0) return null;
            step -= 1;
            w.problem.say('');
            show();
            return undefined;
          },
        },
        {
          label: 'Next: protect key', primary: true,
          act: (button) => {
            if (busy) return undefined;
            if (step === 2) return make(button);
            const wrong = step === 0 ? identityProblem(identity()) : passwordProblem(i.password.input.value, i.confirm.input.value);
            w.problem.say(wrong);
            if (wrong) return undefined;
            if (step === 0) {
              i.name.input.value = i.name.input.value.trim();
              i.email.input.value = i.email.input.value.trim();
              i.org.input.value = i.org.input.value.trim();
            }
            step += 1;
            show();
            return undefined;
          },
        },
      ],
    });
    const buttons = w.body.closest('dialog').querySelectorAll('.dialog-actions button');
    [left, right] = buttons;
    show();
    const answer = await asked;
    i.password.input.value = '';
    i.confirm.input.value = '';
    return answer ? finished(answer) : null;
  }

  // ---- import ------------------------------------------------------------------------------

  async function importP12() {
    let picked;
    try {
      picked = await call('cert_pick');
    } catch (e) {
      await notice('Import .p12', messageOf(e));
      return null;
    }
    if (!picked) return null;
    const body = el('div', 'sig-create');
    const password = field('File password', 'password');
    const remember = check('Remember the password on this device');
    const problem = problemLine();
    body.append(el('p', 'cert-file', picked.name), password.wrap, remember.wrap,
      el('p', 'sig-hint', 'Tomel keeps the certificate and its key on this device under the same password. Importing a certificate does not make Tomel trust anyone.'),
      problem.node);
    return passwordDialog({
      title: 'Import .p12', body, password, problem, label: 'Import',
      run: () => call('cert_import', { token: picked.token, password: password.input.value, remember: remember.input.checked }),
    });
  }

  // ---- exports ----------------------------------------------------------------------------------

  async function exportP12(cert) {
    if (!cert) return null;
    const needsPassword = !cert.unlocked;
    const body = el('div', 'sig-create');
    const own = needsPassword ? field('Certificate password', 'password') : null;
    const filePassword = field('Password for the file', 'password');
    const confirm = field('Confirm password', 'password');
    const problem = problemLine();
    if (own) body.appendChild(own.wrap);
    body.append(filePassword.wrap, confirm.wrap, problem.node);
    focusSoon((own || filePassword).input);
    const CANCELLED = {};
    const answer = await window.TomelDialog.ask({
      title: 'Export .p12',
      text: 'The .p12 file contains the certificate and its private key. Anyone with the file and its password can sign as ' + quoted(cert.name) + '.',
      body,
      className: 'cert-dialog',
      cancel: null,
      buttons: [
        { label: 'Cancel', value: null },
        {
          label: 'Export\u2026', primary: true,
          act: async (button) => {
            const wrong = passwordProblem(filePassword.input.value, confirm.input.value);
            problem.say(wrong);
            if (wrong) return undefined;
            button.disabled = true;
            try {
              const saved = await call('cert_export', {
                id: cert.id, password: own ? own.input.value : null, exportPassword: filePassword.input.value, name: cert.name,
              });
              return saved || CANCELLED;
            } catch (e) {
              problem.say(withoutCode(e));
              return undefined;
            } finally {
              button.disabled = false;
            }
          },
        },
      ],
    });
    for (const f of [own, filePassword, confirm]) if (f) f.input.value = '';
    if (!answer || answer === CANCELLED) return null;
    say('Exported ' + quoted(cert.name) + ' with its key to ' + quoted(answer.name) + '.');
    return answer;
  }

  async function exportPublic(cert) {
    if (!cert) return null;
    let saved;
    try {
      saved = await call('cert_export_public', { id: cert.id, name: cert.name });
    } catch (e) {
      await notice('Export public certificate', messageOf(e));
      return null;
    }
    if (saved) say('Saved the public certificate of ' + quoted(cert.name) + ' as ' + quoted(saved.name) + '. Send it to people who need to trust your signatures.');
    return saved || null;
  }

  // ---- sync, delete ------------------------------------------------------------------------------

  const syncIsOn = () => { const s = window.TomelSync; return !!(s && s.status && s.status.on); };

  function syncCell(cert, changed) {
    const cell = el('span', 'sig-sync-cell');
    const on = syncIsOn();
    const box = check('Sync ' + cert.name, on && cert.syncOn);
    box.input.disabled = !on;
    // The name is for assistive technology; the column says what the box is.
    box.wrap.lastChild.hidden = true;
    box.input.setAttribute('aria-label', 'Sync ' + cert.name);
    box.wrap.title = on ? 'Keep this certificate and its private key in your account, encrypted' : 'Turn on signature sync to keep certificates in your account';
    box.wrap.addEventListener('click', (event) => event.stopPropagation());
    box.input.addEventListener('change', async () => {
      try { await call('cert_sync_set', { id: cert.id, on: box.input.checked }); } catch (_) { /* the reload shows what holds */ }
      await load();
      const sync = window.TomelSync;
      if (has(sync, 'schedule')) sync.schedule(300);
      if (typeof changed === 'function') changed();
    });
    const notes = (window.TomelSync && window.TomelSync.notes) || {};
    let word;
    if (!on || !cert.syncOn) word = 'Local only';
    else if (notes[cert.id]) word = notes[cert.id];
    else word = cert.synced ? 'Synced' : 'Waiting to sync';
    cell.append(box.wrap, el('span', 'sig-hint', word));
    return cell;
  }

  async function remove(cert) {
    if (!cert) return false;
    let last = 'You will no longer be able to sign with it here. Documents already signed with it stay validly signed.';
    if (cert.remembered) last += ' Its remembered password is forgotten too.';
    if (cert.synced && cert.syncOn && syncIsOn()) last += ' It is also removed from your Kestrune account and your other devices.';
    const choice = await window.TomelDialog.ask({
      title: 'Delete certificate',
      text: ['Delete ' + quoted(cert.name) + ' and its private key from this device?', last],
      cancel: null,
      buttons: [{ label: 'Delete', value: 'delete', danger: true }, { label: 'Cancel', value: null, primary: true }],
    });
    if (choice !== 'delete') return false;
    try {
      await call('cert_delete', { id: cert.id });
    } catch (e) {
      await notice('Delete certificate', messageOf(e));
      return false;
    }
    await load();
    return true;
  }

  // ---- the Certificates dialog ----------------------------------------------------------------------

  async function manage(options) {
    const o = options || {};
    await load();
    let selected = (get(o.selected) || list.find(usable) || list[0] || {}).id || null;

    const body = el('div', 'sig-manage');
    const tools = el('div', 'cert-tools');
    const tool = (label, brand) => {
      const b = el('button', 'ribbon-btn' + (brand ? ' brand-action' : ''), label);
      b.type = 'button';
      tools.appendChild(b);
      return b;
    };
    const bNew = tool('New certificate', true);
    const bImport = tool('Import .p12');
    const bExport = tool('Export .p12');
    const bPublic = tool('Export public certificate');
    tools.appendChild(el('span', 'cert-tools-gap'));
    const bLock = tool('Lock');
    const bDelete = tool('Delete');

    const table = el('table', 'cert-table sig-table');
    const head = table.appendChild(el('thead')).appendChild(el('tr'));
    for (const h of ['Certificate', 'Issuer', 'Valid until', 'Key/status', 'Sync']) head.appendChild(el('th', '', h));
    const rows = table.appendChild(el('tbody'));
    const empty = el('p', '', 'There are no certificates on this device. Make one with New certificate, or import a .p12 or .pfx from another program.');
    const detail = el('div', 'cert-detail');
    body.append(tools, table, empty, detail, el('p', 'sig-hint', 'A .p12 export contains the certificate and its private key. Protect it with a password.'));

    let useButton = null;
    const current = () => get(selected);

    function drawDetail() {
      const c = current();
      detail.replaceChildren();
      detail.hidden = !c;
      if (!c) return;
      detail.appendChild(el('h3', '', c.name + ' \u00b7 ' + (c.selfSigned ? 'Self-signed' : 'Issued by ' + c.issuer)));
      const dl = detail.appendChild(el('dl'));
      const valid = dateText(c.validFrom) + ' to ' + dateText(c.validUntil) + (c.expired ? ' (expired)' : c.notYetValid ? ' (not valid yet)' : '');
      const facts = [
        ['Organisation', c.organisation], ['Email', c.email], ['Valid', valid], ['Key type', c.keyType],
        ['Identity trust', c.selfSigned ? 'Unknown to readers that do not trust this certificate' : 'Trusted by readers that trust ' + c.issuer],
        ['Fingerprint', c.fingerprint ? fingerprintText(c.fingerprint) : ''],
      ];
      for (const [label, value] of facts) if (value) dl.append(el('dt', '', label), el('dd', '', value));
    }

    function drawButtons() {
      const c = current();
      for (const b of [bExport, bPublic, bDelete]) b.disabled = !c;
      bLock.disabled = !c || !c.unlocked || !!c.fromAccount;
      bLock.title = c && c.remembered ? 'Forget the remembered password; Tomel asks for it next time' : 'Forget the password for this session; Tomel asks for it next time';
      if (useButton) {
        useButton.disabled = !usable(c);
        useButton.title = c && !usable(c) ? 'This certificate is ' + state(c).toLowerCase() : '';
      }
    }

    function select(id, focus) {
      selected = id;
      for (const tr of rows.children) {
        const on = tr.dataset.id === id;
        tr.setAttribute('aria-selected', String(on));
        tr.tabIndex = on ? 0 : -1;
        if (on && focus) tr.focus();
      }
      drawDetail();
      drawButtons();
    }

    function draw() {
      if (!get(selected)) selected = list[0] ? list[0].id : null;
      rows.replaceChildren();
      table.hidden = list.length === 0;
      empty.hidden = list.length > 0;
      for (const c of list) {
        const tr = el('tr');
        tr.dataset.id = c.id;
        const who = el('td');
        who.appendChild(el('strong', '', c.name));
        if (c.email) who.append(' ', el('span', 'sig-hint', c.email));
        const status = el('td', usable(c) ? '' : 'cert-bad', state(c));
        const sync = el('td');
        sync.appendChild(syncCell(c, draw));
        tr.append(who, el('td', '', c.issuer), el('td', '', dateText(c.validUntil)), status, sync);
        tr.addEventListener('click', () => select(c.id, true));
        tr.addEventListener('dblclick', () => {
          if (!o.choose || !usable(c) || !useButton) return;
          select(c.id, false);
          useButton.click();
        });
        tr.addEventListener('keydown', (event) => {
          if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
          event.preventDefault();
          const at = list.findIndex((x) => x.id === c.id) + (event.key === 'ArrowDown' ? 1 : -1);
          if (at >= 0 && at < list.length) select(list[at].id, true);
        });
        rows.appendChild(tr);
      }
      select(selected, false);
    }

    // A flow, then the list as it now is, with what the flow gave selected.
    const after = (flow) => async () => {
      const result = await flow();
      await load();
      if (result && result.id) selected = result.id;
      draw();
    };
    bNew.addEventListener('click', after(() => create()));
    bImport.addEventListener('click', after(() => importP12()));
    bExport.addEventListener('click', after(() => exportP12(current())));
    bDelete.addEventListener('click', after(() => remove(current())));
    bPublic.addEventListener('click', () => exportPublic(current()));
    bLock.addEventListener('click', async () => {
      const c = current();
      if (!c) return;
      try { await call('cert_lock', { id: c.id }); } catch (_) { /* the reload shows what holds */ }
      await load();
      draw();
    });

    const buttons = [{ label: 'Close', value: null }];
    if (o.choose) buttons.push({ label: 'Use selected certificate', primary: true, act: () => (usable(current()) ? selected : undefined) });
    const asked = window.TomelDialog.ask({ title: 'Certificates', body, className: 'cert-manage-dialog', cancel: null, buttons });
    if (o.choose) useButton = body.closest('dialog').querySelector('.dialog-actions .brand-action');
    draw();
    watchers.add(draw);
    const chosen = await asked.finally(() => watchers.delete(draw));
    return o.choose && chosen ? chosen : null;
  }

  // ---- start ----------------------------------------------------------------------------------------

  // The ribbon's Certificates button belongs to the signing flow; until that
  // module is in the page, the button opens the dialog itself.
  function wireRibbon() {
    if (has(window.TomelSignUI, 'init')) return;
    const button = document.getElementById('sign-certificates');
    if (!button || button.dataset.certificates) return;
    button.dataset.certificates = 'wired';
    button.removeAttribute('data-later');
    button.setAttribute('data-ready-title', 'Certificates for signing');
    button.title = 'Certificates for signing';
    const docs = window.TomelDocuments;
    button.disabled = !(docs && docs.active);
    button.addEventListener('click', () => { manage({}); });
  }

  function init(options) {
    const o = options || {};
    invoke = typeof o.invoke === 'function' ? o.invoke : null;
    wireRibbon();
  }

  window.TomelCertificates = Object.freeze({
    init, load, reload: load, get, state, usable, dateText, unlock, create, importP12, exportP12, exportPublic,
    syncCell, remove, manage, passwordLength, defaultDays, identityProblem, passwordProblem, fingerprintText,
    get list() { return list; },
  });
})();
