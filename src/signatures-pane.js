// The Signatures pane: every certificate signature of the active PDF with
// what the native check found, one signature's details beside the document,
// and the word for a signed document in the status bar. It is also where the
// person trusts a signer or stops trusting one.
//
// Integrity (is the content as signed?) and trust (is the signer known?) are
// kept apart in every sentence: a self-signed certificate only says who the
// signer claims to be. Each status shows its word and symbol as well as its
// colour. One check is cached per document until the next save (saving
// clears doc.signatureCheck) or a trust change.
//
// Every name, reason, location and subject comes from the file: text nodes
// only, on one line, cut to a length that leaves the verdict in view. The
// verdict has a box of its own, so no name can pass for it.
//
// TomelSignaturesPane:
//   docs, invoke, selected, trusted
//   init({docs, invoke})
//   check(doc, again) -> Promise of {signatures, locked, error?}
//   summary(doc) -> Promise of one line for Document properties
//   draw(), count(), select(order), closeDetails(), drawDetails(), markCurrent()
//   recheckAll(), trust(report), untrust(report), drawStatus(), when(text)
(() => {
  'use strict';

  const STATUS = {
    valid: { symbol: '\u2713', word: 'Valid' },
    changed: { symbol: '!', word: 'Changed after signing' },
    unknown: { symbol: '?', word: 'Unknown signer' },
    invalid: { symbol: '\u00d7', word: 'Invalid' },
    cannot: { symbol: '\u2013', word: 'Cannot check' },
  };
  const ORDER = ['valid', 'changed', 'unknown', 'invalid', 'cannot'];
  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const NO_SIGNATURES = 'This PDF has no certificate signatures. Visual signatures placed on pages are listed under Comments.';

  const $ = (id) => document.getElementById(id);
  const has = (o, name) => !!o && typeof o[name] === 'function';
  const messageOf = (e) => (typeof e === 'string' ? e : e && e.message !== undefined ? String(e.message) : String(e));
  // Backend failures start with a code word the person need not read.
  const withoutCode = (text) => String(text).replace(/^[a-z-]+:\s*/, '');
  const capital = (s) => (s ? s.charAt(0).toUpperCase() + s.slice(1) : s);
  const plural = (n, one, many) => (has(window.Tomel, 'plural') ? window.Tomel.plural(n, one, many) : n + ' ' + (n === 1 ? one : many));
  const statusOf = (r) => STATUS[r.status] || STATUS.cannot;
  // How much of a name from the file is shown: in the list, and in the details and questions.
  const LIST_NAME = 80;
  const DETAIL_NAME = 300;
  // Line breaks, controls and direction overrides would let a name draw lines
  // or turn the words around it.
  const LAYOUT_CHARS = /[\p{Cc}\p{Zl}\p{Zp}\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]+/gu;
  function outside(text, max) {
    const flat = String(text === null || text === undefined ? '' : text).replace(LAYOUT_CHARS, ' ').replace(/\s+/g, ' ').trim();
    const chars = Array.from(flat.length > max * 4 ? flat.slice(0, max * 4) : flat);
    return chars.length > max ? chars.slice(0, max - 1).join('').trimEnd() + '\u2026' : chars.join('');
  }

  const pane = {
    docs: null,
    invoke: null,
    selected: null,
    trusted: [],
  };
  let drawing = 0;
  let statusDrawing = 0;

  const active = () => (pane.docs ? pane.docs.active : null);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  // The count of "/ByteRange" taken at opening misses a signature kept in a
  // compressed object stream: a form with a signature field is checked too.
  async function hasSignatureField(doc) {
    if (!doc.pdf || !has(doc.pdf, 'getFieldObjects')) return false;
    let fields = null;
    try { fields = await doc.pdf.getFieldObjects(); } catch (_) { fields = null; }
    if (!fields || typeof fields !== 'object') return false;
    // The renderer answers a Map of field names to their widgets.
    const lists = typeof fields.values === 'function' ? Array.from(fields.values()) : Object.values(fields);
    return lists.some((list) => Array.isArray(list) && list.some((f) => !!f && f.type === 'signature'));
  }

  function check(doc, again) {
    if (!doc) return Promise.resolve({ signatures: [], locked: false });
    if (!again && doc.signatureCheck) return doc.signatureCheck;
    // Before its renderer has the file, an unsigned-looking document cannot tell yet.
    if (!doc.signed && !doc.pdf) return Promise.resolve({ signatures: [], locked: false });
    doc.signatureCheck = Promise.resolve(doc.signed || hasSignatureField(doc))
      .then((ask) => (!ask ? { signatures: [], locked: false } : Promise.resolve()
        .then(() => pane.invoke('signatures_check', { id: doc.id }))
        .then(
          (answer) => ({ signatures: Array.isArray(answer && answer.signatures) ? answer.signatures : [], locked: !!(answer && answer.locked) }),
          (e) => ({ signatures: [], locked: false, error: withoutCode(messageOf(e)) }),
        )))
      .then((result) => {
        if (result.signatures.length) doc.signed = true;
        if (!result.error) doc.signatureCount = result.signatures.length;
        return result;
      });
    return doc.signatureCheck;
  }

  const needingAttention = (list) => list.filter((r) => r.status !== 'valid').length;

  async function summary(doc) {
    const result = await check(doc);
    if (result.error) return 'Tomel could not check them: ' + result.error;
    const list = result.signatures;
    if (!list.length) return '';
    const counts = ORDER.filter((s) => list.some((r) => r.status === s))
      .map((s) => list.filter((r) => r.status === s).length + ' ' + STATUS[s].word.toLowerCase());
    return plural(list.length, 'signature', 'signatures') + ': ' + counts.join(', ');
  }

  function dateText(date) {
    if (has(window.TomelSignatures, 'dateText')) return window.TomelSignatures.dateText(date);
    return date.getDate() + ' ' + MONTHS[date.getMonth()] + ' ' + date.getFullYear();
  }

  function when(text) {
    if (!text) return '';
    const date = new Date(text);
    if (Number.isNaN(date.getTime())) return '';
    const two = (n) => String(n).padStart(2, '0');
    return dateText(date) + ', ' + two(date.getHours()) + ':' + two(date.getMinutes());
  }

  function meaning(r) {
    if (r.status === 'invalid') return r.problem ? capital(outside(r.problem, DETAIL_NAME)) : 'Signature does not match signed content';
    if (r.status === 'cannot') return 'Tomel cannot check it: ' + outside(r.problem, DETAIL_NAME);
    return (r.status === 'changed' ? 'Document changed after this signature' : 'Signature intact') + ' \u00b7 ' +
      (r.trusted ? 'Signer trusted' : 'Identity not trusted');
  }

  function statusMark(r, className) {
    const s = statusOf(r);
    const node = el('span', className || 'sig-status');
    node.appendChild(el('span', 'sig-symbol', s.symbol));
    node.appendChild(document.createTextNode(' ' + s.word));
    return node;
  }

  const fingerprintText = (fp) => String(fp || '').toUpperCase().match(/.{1,2}/g)?.join(':') || '';
  const fingerprintOf = (r) => (r.certificate && r.certificate.fingerprint) || '';
  const own = (r) => !!r.trusted && !pane.trusted.some((t) => t.fingerprint === fingerprintOf(r));

  async function loadTrusted() {
    try {
      const list = await pane.invoke('signers_trusted', {});
      return Array.isArray(list) ? list : [];
    } catch (e) {
      return [];
    }
  }

  function item(r, doc) {
    const li = el('li', 'sig-item status-' + r.status + (r.order === pane.selected ? ' current' : ''));
    li.setAttribute('data-order', String(r.order));
    const signer = el('strong', 'sig-signer', outside(r.signer, LIST_NAME) || 'Unknown signer');
    signer.dir = 'auto';
    li.appendChild(signer);
    const verdict = el('div', 'sig-verdict');
    verdict.appendChild(statusMark(r));
    verdict.appendChild(el('span', 'sig-line', meaning(r)));
    li.appendChild(verdict);
    let meta = r.visible && r.page ? 'Page ' + r.page : 'Not shown on a page';
    if (r.signedAt && when(r.signedAt)) meta += ' \u00b7 Signed ' + when(r.signedAt);
    li.appendChild(el('span', 'sig-meta', meta));
    const show = el('button', 'ribbon-btn sig-show', 'Show details');
    show.type = 'button';
    show.addEventListener('click', (e) => {
      e.stopPropagation();
      select(r.order);
    });
    li.appendChild(show);
    li.addEventListener('click', () => {
      pane.selected = r.order;
      markCurrent();
      if (!$('sigdetail').hidden) drawDetails();
      if (r.page && has(doc, 'goToPage')) doc.goToPage(r.page, { jump: true });
    });
    return li;
  }

  async function draw() {
    const mine = ++drawing;
    const doc = active();
    const list = $('sigs-list');
    const empty = $('sigs-empty');
    const summaryLine = $('sigs-summary');
    if (!list) return;
    const result = await check(doc);
    if (mine !== drawing || active() !== doc) return;
    pane.trusted = await loadTrusted();
    if (mine !== drawing || active() !== doc) return;

    list.textContent = '';
    const reports = result.signatures.slice().sort((a, b) => a.order - b.order);
    if (empty) {
      empty.hidden = reports.length > 0;
      empty.textContent = reports.length ? '' : result.error ? "Tomel could not check this file's signatures. " + result.error : NO_SIGNATURES;
    }
    for (const r of reports) list.appendChild(item(r, doc));
    if (summaryLine) {
      let line = '';
      if (reports.length) {
        const attention = needingAttention(reports);
        line = plural(reports.length, 'signature', 'signatures') +
          (attention === 0 ? ' \u00b7 all valid' : ' \u00b7 ' + attention + ' need' + (attention === 1 ? 's' : '') + ' attention');
        if (result.locked) line += ' \u00b7 Certified: no changes allowed';
      }
      summaryLine.textContent = line;
    }
    if (has(window.TomelNav, 'drawCount')) window.TomelNav.drawCount();
    if (pane.selected !== null && !$('sigdetail').hidden) drawDetails();
  }

  function count() {
    const doc = active();
    if (!doc) return 0;
    if (typeof doc.signatureCount === 'number') return doc.signatureCount;
    return doc.signed ? Number(doc.opened && doc.opened.signatures) || 0 : 0;
  }

  function markCurrent() {
    const list = $('sigs-list');
    if (!list) return;
    for (const li of list.querySelectorAll('.sig-item')) {
      li.classList.toggle('current', li.getAttribute('data-order') === String(pane.selected));
    }
  }

  function showPanel(on) {
    for (const id of ['sigdetail', 'sigdetail-handle']) {
      const node = $(id);
      if (node) node.hidden = !on;
    }
  }

  function select(order) {
    pane.selected = order;
    markCurrent();
    showPanel(true);
    if (has(window.TomelAnnotateUI, 'showInspector')) window.TomelAnnotateUI.showInspector(false);
    drawDetails();
  }

  function closeDetails() {
    showPanel(false);
  }

  function kindText(kind) {
    if (kind === 'ETSI.CAdES.detached') return 'PAdES (CAdES detached)';
    if (kind === 'adbe.pkcs7.detached') return 'PKCS#7 detached';
    return kind;
  }

  function explanation(r) {
    if (r.integrity === 'intact') return 'The document is as it was when this signature was made.';
    if (r.integrity === 'changed') {
      return 'The part this signature covers is as it was signed, but changes were added after it: annotations, form values or other changes. Tomel does not yet tell which changes the signer allowed.';
    }
    if (r.integrity === 'altered') return 'The document was altered after it was signed, or the signature is damaged: ' + r.problem + '.';
    return 'Tomel cannot check this signature: ' + r.problem + '.';
  }

  function trustSentence(r) {
    const c = r.certificate;
    if (own(r)) return 'This certificate is one of yours, kept on this device.';
    if (r.trusted) return 'You trust this signer on this device.';
    const issuer = outside(c.issuer, DETAIL_NAME);
    if (c.selfSigned) return 'The certificate is self-signed, so it says who the signer claims to be and nothing more. Trust it only if you know it came from them.';
    return 'The certificate was issued by ' + (issuer || 'an issuer') + ', which this device does not trust. Tomel does not check certificate authorities in this release.';
  }

  function actionButton(label, id, act) {
    const b = el('button', 'ribbon-btn', label);
    b.type = 'button';
    if (id) b.id = id;
    b.addEventListener('click', act);
    return b;
  }

  async function drawDetails() {
    const doc = active();
    const body = $('sigdetail-body');
    if (!body) return;
    const result = await check(doc);
    if (active() !== doc) return;
    const r = result.signatures.find((s) => s.order === pane.selected);
    if (!r) {
      closeDetails();
      return;
    }
    body.textContent = '';
    const facts = el('dl', 'inspector-facts');
    // Every value here but the status comes from the file or is made from it.
    const fact = (label, value) => {
      const text = outside(value, DETAIL_NAME);
      if (!text) return;
      facts.appendChild(el('dt', '', label));
      const dd = el('dd', '', text);
      dd.dir = 'auto';
      facts.appendChild(dd);
    };
    const c = r.certificate;
    fact('Signer', r.signer);
    const status = el('dd', 'sig-status status-' + r.status);
    status.appendChild(el('span', 'sig-symbol', statusOf(r).symbol));
    status.appendChild(document.createTextNode(' ' + statusOf(r).word));
    facts.appendChild(el('dt', '', 'Status'));
    facts.appendChild(status);
    if (c) {
      const name = outside(c.name, DETAIL_NAME);
      const organisation = outside(c.organisation, DETAIL_NAME);
      fact('Certificate', name ? name + (organisation && organisation !== name ? ', ' + organisation : '') : organisation);
      fact('Issuer', c.selfSigned ? 'Self-signed' : c.issuer);
    }
    fact('Time', when(r.signedAt));
    fact('Reason', r.reason);
    fact('Location', r.location);
    fact('Field', r.field ? outside(r.field, DETAIL_NAME) + (r.page ? ', page ' + r.page : '') : '');
    fact('Kind', kindText(r.kind));
    body.appendChild(facts);

    body.appendChild(el('p', 'sig-explain', explanation(r)));
    if (c && r.integrity !== 'altered') body.appendChild(el('p', 'sig-explain', trustSentence(r)));
    if (fingerprintOf(r)) {
      const p = el('p', 'sig-fingerprint', 'SHA-256 fingerprint');
      p.appendChild(el('code', '', fingerprintText(fingerprintOf(r))));
      body.appendChild(p);
    }
    const actions = el('div', 'sig-actions');
    if (r.certificateDer && !r.trusted && r.integrity !== 'altered') {
      actions.appendChild(actionButton('Trust this signer\u2026', 'sig-trust', () => trust(r)));
    }
    if (r.trusted && !own(r)) actions.appendChild(actionButton('Stop trusting this signer', 'sig-untrust', () => untrust(r)));
    if (r.page) {
      actions.appendChild(actionButton('Go to signature', '', () => {
        if (has(doc, 'goToPage')) doc.goToPage(r.page, { jump: true });
      }));
    }
    if (actions.childNodes.length) body.appendChild(actions);
  }

  function ask(options) {
    return has(window.TomelDialog, 'ask') ? window.TomelDialog.ask(options) : Promise.resolve(options.cancel);
  }

  async function trust(r) {
    const fp = fingerprintOf(r);
    const answer = await ask({
      title: 'Trust this signer',
      text: [
        'Trust \u201c' + (outside(r.signer, LIST_NAME) || 'Unknown signer') + '\u201d on this device? Signatures made with this certificate will show as from a known signer.',
        fp ? 'Check the fingerprint with them first, by phone or in person: ' + fingerprintText(fp)
          : 'Tomel could not read this certificate\u2019s details, so there is no fingerprint to compare with them.',
      ],
      buttons: [{ label: 'Trust', value: 'trust', primary: true }, { label: 'Cancel', value: 'cancel' }],
      cancel: 'cancel',
    });
    if (answer !== 'trust') return;
    try {
      await pane.invoke('signer_trust', { certificate: r.certificateDer });
    } catch (e) {
      await ask({ title: 'Not trusted', text: withoutCode(messageOf(e)), buttons: [{ label: 'OK', value: 'ok', primary: true }], cancel: 'ok' });
      return;
    }
    await recheckAll();
  }

  async function untrust(r) {
    try {
      await pane.invoke('signer_untrust', { fingerprint: fingerprintOf(r) });
    } catch (e) {
      // Nothing changed; the redraw shows the list as it is.
    }
    await recheckAll();
  }

  async function recheckAll() {
    for (const doc of (pane.docs && pane.docs.list) || []) if (doc.signed) doc.signatureCheck = null;
    await Promise.all([draw(), drawStatus()]);
  }

  async function drawStatus() {
    const mine = ++statusDrawing;
    const doc = active();
    const button = $('sb-permission');
    if (!button || !doc || doc.certified) return;
    const result = await check(doc);
    if (mine !== statusDrawing || active() !== doc || result.error) return;
    const list = result.signatures;
    if (!list.length) return;
    const attention = needingAttention(list);
    if (attention === 0) button.textContent = 'Signed \u00b7 valid';
    else if (list.length === 1) button.textContent = 'Signed \u00b7 ' + statusOf(list[0]).word.toLowerCase();
    else button.textContent = 'Signed \u00b7 ' + attention + ' need' + (attention === 1 ? 's' : '') + ' attention';
  }

  function init(options) {
    pane.docs = options.docs;
    pane.invoke = options.invoke;
    for (const id of ['sigdetail-close', 'sigdetail-done']) {
      const b = $(id);
      if (b) b.addEventListener('click', closeDetails);
    }
    const permission = $('sb-permission');
    if (permission) {
      permission.addEventListener('click', () => {
        const doc = active();
        if (doc && doc.signed && has(window.TomelNav, 'show')) window.TomelNav.show('signatures', true);
      });
    }
    if (window.Panes && has(window.Panes, 'resizable') && $('sigdetail-handle')) {
      window.Panes.resizable({ handle: $('sigdetail-handle'), variable: '--pane-inspector', key: 'tomel.inspector', edge: 'end', min: 220, max: 520, initial: 280 });
    }
    if (has(pane.docs, 'on')) {
      pane.docs.on('active', () => {
        pane.selected = null;
        closeDetails();
        drawStatus();
      });
      pane.docs.on('loaded', (doc) => {
        if (doc === active()) drawStatus();
      });
    }
  }

  pane.init = init;
  pane.check = check;
  pane.summary = summary;
  pane.draw = draw;
  pane.count = count;
  pane.select = select;
  pane.closeDetails = closeDetails;
  pane.drawDetails = drawDetails;
  pane.markCurrent = markCurrent;
  pane.recheckAll = recheckAll;
  pane.trust = trust;
  pane.untrust = untrust;
  pane.drawStatus = drawStatus;
  pane.when = when;

  window.TomelSignaturesPane = Object.seal(pane);
})();
