// What there is to know about the active document, read-only: the File
// page's Info page and the Document properties dialog with Copy details. A
// PDF's details come from its Info dictionary and XMP metadata as pdf.js
// reads them, its page sizes and permissions; a book's from its own
// metadata. Every value from a file goes into the page as text.
//
// Interface (global TomelProperties):
//   init({docs})               wires the Info page's buttons and the File page's "info" page
//   gather(doc) -> details     {title, author, fields: [[label, value]], permissions: [[label, bool]],
//                               signatures, restricted, signed, certified, readOnly, book, kindName}
//   text(details)              the plain text Copy details writes
//   sizeText(width, height)    "216 × 279 mm (8.5 × 11 in), Letter"
//   allows(details)            the one sentence of what the document allows
//   showInfo(), show()
(() => {
  'use strict';

  const R = window.Tomel;
  const $ = (id) => document.getElementById(id);
  const has = (obj, name) => !!obj && typeof obj[name] === 'function';
  const MEASURED = 500;
  const PAPER_SLACK = 3;
  const KINDS = { epub: 'EPUB book', fb2: 'FictionBook', mobi: 'Kindle book', cbz: 'Comic book', xps: 'XPS document', markdown: 'Markdown file' };
  const PERMISSIONS = [
    ['copy', 'Copying text', 'copying'],
    ['print', 'Printing', 'printing'],
    ['annotate', 'Annotating', 'annotation'],
    ['fill', 'Filling forms', 'form filling'],
    ['edit', 'Changing pages and content', null],
  ];

  let docs = null;

  const clean = (v) => (v === null || v === undefined ? '' : String(v).trim());
  const inches = (points) => String(Math.round((points / 72) * 100) / 100);

  function sizeText(width, height) {
    let text = Math.round((width * 25.4) / 72) + ' \u00d7 ' + Math.round((height * 25.4) / 72) + ' mm ('
      + inches(width) + ' \u00d7 ' + inches(height) + ' in)';
    let name = null;
    const near = (a, b) => Math.abs(a - b) <= PAPER_SLACK;
    for (const paper of Object.values(R.PAPER)) {
      if ((near(width, paper.width) && near(height, paper.height)) || (near(width, paper.height) && near(height, paper.width))) {
        name = paper.name;
      }
    }
    if (name) text += ', ' + name;
    return text;
  }

  function dateText(raw) {
    const at = raw ? R.pdfDate(raw) : null;
    if (!at) return '';
    try {
      return at.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
    } catch (_) {
      return at.toLocaleString();
    }
  }

  const folderOf = (doc) => clean(doc.opened && doc.opened.location);
  const placeOf = (doc) => (folderOf(doc) ? folderOf(doc) + '/' + doc.name : doc.name);

  function sizeField(doc) {
    const bytes = Number(doc.opened && doc.opened.size);
    if (!Number.isFinite(bytes) || bytes < 0) return '';
    return R.fileSize(bytes) + ' (' + bytes.toLocaleString() + ' bytes)';
  }

  // XMP first, then the Info dictionary.
  function pick(meta, xmpKey, infoKey) {
    const xmp = meta.metadata && has(meta.metadata, 'get') ? meta.metadata.get(xmpKey) : null;
    const fromXmp = Array.isArray(xmp) ? xmp.map(clean).filter(Boolean).join(', ') : clean(xmp);
    if (fromXmp) return fromXmp;
    const info = meta.info || {};
    return typeof info[infoKey] === 'string' ? clean(info[infoKey]) : '';
  }

  async function pageSizes(doc) {
    const count = doc.pageCount || 0;
    const measured = Math.min(count, MEASURED);
    const groups = new Map();
    let first = null;
    for (let n = 1; n <= measured; n++) {
      const page = await doc.pdf.getPage(n);
      const v = page.getViewport({ scale: 1 });
      if (!first) first = v;
      groups.set(Math.round(v.width) + 'x' + Math.round(v.height), true);
    }
    if (!first) return '';
    const text = sizeText(first.width, first.height);
    if (groups.size === 1) return text;
    return text + ' on page 1; ' + groups.size + ' sizes'
      + (measured < count ? ' in the first ' + MEASURED + ' pages' : ' in all');
  }

  async function signaturesText(doc) {
    const count = Number(doc.opened && doc.opened.signatures) || 0;
    if (!count && !doc.signed) return 'None';
    const pane = window.TomelSignaturesPane;
    let line = '';
    if (has(pane, 'summary')) {
      try { line = clean(await pane.summary(doc)); } catch (_) { line = ''; }
    }
    return line || R.plural(Math.max(count, 1), 'signature', 'signatures');
  }

  async function gather(doc) {
    const readOnly = clean(doc.opened && doc.opened.read_only) || null;
    const common = [['Filename', doc.name], ['Location', folderOf(doc)], ['File size', sizeField(doc)]];
    const keep = (pairs) => pairs.filter(([, v]) => clean(v) !== '').map(([k, v]) => [k, String(v)]);
    if (doc.kind !== 'pdf') {
      const m = (has(doc, 'metadata') ? doc.metadata() : null) || {};
      const kindName = KINDS[doc.kind] || 'Book';
      const fields = keep([...common, ['Kind', kindName], [doc.fixed ? 'Pages' : 'Locations', doc.pageCount],
        ['Title', clean(m.title)], ['Author', clean(m.author)], ['Publisher', clean(m.publisher)],
        ['Language', clean(m.language)], ['Published', clean(m.published)], ['Identifier', clean(m.identifier)],
        ['Description', clean(m.description)], ['Tags', clean(m.tags)], ['Front matter', m.frontMatter || '']]);
      return {
        title: clean(m.title), author: clean(m.author), fields, permissions: [], signatures: 'None',
        restricted: false, signed: false, certified: false, readOnly, book: true, kindName,
      };
    }
    let meta = {};
    try { meta = (await doc.pdf.getMetadata()) || {}; } catch (_) { meta = {}; }
    const info = meta.info || {};
    const title = pick(meta, 'dc:title', 'Title');
    const author = pick(meta, 'dc:creator', 'Author');
    let sizes = '';
    try { sizes = await pageSizes(doc); } catch (_) { sizes = ''; }
    let p = {};
    try { p = (await doc.permissions()) || {}; } catch (_) { p = {}; }
    const certified = !!doc.certified;
    const allowed = (key) => p[key] !== false && !(certified && (key === 'annotate' || key === 'fill' || key === 'edit'));
    const version = clean(info.PDFFormatVersion);
    const fields = keep([...common, ['Page count', doc.pageCount], ['PDF version', version ? 'PDF ' + version : ''],
      ['Page size', sizes], ['Title', title], ['Author', author],
      ['Subject', pick(meta, 'dc:description', 'Subject')], ['Keywords', pick(meta, 'pdf:keywords', 'Keywords')],
      ['Created by', typeof info.Creator === 'string' ? clean(info.Creator) : ''],
      ['Produced by', typeof info.Producer === 'string' ? clean(info.Producer) : ''],
      ['Created', dateText(info.CreationDate)], ['Modified', dateText(info.ModDate)]]);
    return {
      title, author, fields,
      permissions: PERMISSIONS.map(([key, label]) => [label, allowed(key)]),
      signatures: await signaturesText(doc),
      restricted: !!p.restricted, signed: !!doc.signed, certified, readOnly, book: false,
    };
  }

  function list(words) {
    if (words.length <= 1) return words.join('');
    if (words.length === 2) return words[0] + ' and ' + words[1];
    return words.slice(0, -1).join(', ') + ' and ' + words[words.length - 1];
  }

  const capital = (s) => (s ? s[0].toUpperCase() + s.slice(1) : s);

  function allows(details) {
    const byLabel = new Map(details.permissions);
    const yes = [];
    const no = [];
    // The sentence names the four things a reader does; changing pages is the table's alone.
    for (const [, label, word] of PERMISSIONS) if (word) (byLabel.get(label) === false ? no : yes).push(word);
    if (!no.length) return 'Copying, printing, annotation and form filling allowed.';
    let text = yes.length ? capital(list(yes)) + ' allowed; ' : '';
    text += (yes.length ? list(no) : capital(list(no))) + ' not allowed';
    return text + (details.certified ? ': the author certified it with no changes allowed.' : '.');
  }

  function text(details) {
    const lines = details.fields.map(([k, v]) => k + ': ' + v);
    if (!details.book) {
      lines.push('', 'Permissions');
      for (const [label, ok] of details.permissions) lines.push(label + ': ' + (ok ? 'allowed' : 'not allowed'));
      lines.push('', 'Digital signatures: ' + details.signatures);
    }
    return lines.join('\n');
  }

  // ---- the Info page ---------------------------------------------------------------

  function line(words) {
    const p = document.createElement('p');
    p.textContent = words;
    return p;
  }

  async function showInfo() {
    const doc = docs && docs.active;
    if (!doc) return;
    let details;
    try { details = await gather(doc); } catch (e) { console.error(e); return; }
    if (!docs || docs.active !== doc) return;
    const name = $('info-name');
    if (name) name.textContent = doc.name;
    const put = (id, value, empty) => {
      const input = $(id);
      if (!input) return;
      input.value = value;
      input.placeholder = empty;
    };
    put('info-title', details.title, 'No title in the file');
    put('info-author', details.author, 'No author in the file');
    const card = $('info-card');
    if (!card) return;
    const size = sizeField(doc) ? R.fileSize(Number(doc.opened.size)) : '';
    const lines = [];
    if (details.book) {
      lines.push(details.kindName + ' \u00b7 ' + R.plural(doc.pageCount, 'location', 'locations') + (size ? ' \u00b7 ' + size : ''));
      lines.push('Location: ' + placeOf(doc));
      lines.push('Tomel never changes a book; notes and highlights are kept beside it.');
    } else {
      lines.push('PDF document \u00b7 ' + R.plural(doc.pageCount, 'page', 'pages') + (size ? ' \u00b7 ' + size : ''));
      lines.push('Location: ' + placeOf(doc));
      lines.push(allows(details));
      lines.push('Digital signatures: ' + (details.signed ? details.signatures : 'none'));
    }
    if (details.readOnly) lines.push(details.readOnly + ' Changes are saved to a copy.');
    card.replaceChildren(...lines.map(line));
  }

  // ---- the dialog ------------------------------------------------------------------

  function table(rows, caption) {
    const t = document.createElement('table');
    t.className = 'properties-table';
    if (caption) {
      const c = document.createElement('caption');
      c.textContent = caption;
      t.append(c);
    }
    const body = document.createElement('tbody');
    for (const [label, value] of rows) {
      const tr = document.createElement('tr');
      const th = document.createElement('th');
      th.scope = 'row';
      th.textContent = label;
      const td = document.createElement('td');
      td.textContent = value;
      tr.append(th, td);
      body.append(tr);
    }
    t.append(body);
    return t;
  }

  // The clipboard first; where it refuses, the engine's own copy of a selected text area.
  async function copyText(words) {
    const board = navigator.clipboard;
    if (board && typeof board.writeText === 'function') {
      try { await board.writeText(words); return true; } catch (_) { /* the engine's copy next */ }
    }
    const area = document.createElement('textarea');
    area.value = words;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    area.style.pointerEvents = 'none';
    document.body.append(area);
    area.select();
    let done = false;
    try { done = document.execCommand('copy'); } catch (_) { done = false; }
    area.remove();
    return done;
  }

  async function show() {
    const doc = docs && docs.active;
    const Dialog = window.TomelDialog;
    if (!doc || !has(Dialog, 'ask')) return undefined;
    const details = await gather(doc);
    const body = document.createElement('div');
    body.className = 'properties-body';
    body.append(table(details.fields));
    if (!details.book) {
      body.append(table(details.permissions.map(([label, ok]) => [label, ok ? 'Allowed' : 'Not allowed']), 'Permissions'));
      body.append(table([['Digital signatures', details.signatures]], 'Signatures'));
    }
    const said = document.createElement('p');
    said.className = 'properties-copied';
    said.setAttribute('role', 'status');
    body.append(said);
    return Dialog.ask({
      title: 'Document properties',
      className: 'properties-dialog',
      body,
      cancel: 'close',
      buttons: [
        {
          label: 'Copy details',
          act: async () => {
            said.textContent = (await copyText(text(details))) ? 'Copied.' : 'The details could not be copied.';
            return undefined;
          },
        },
        { label: 'Close', value: 'close', primary: true },
      ],
    });
  }

  function init(options) {
    docs = (options && options.docs) || null;
    const props = $('info-properties');
    if (props) props.addEventListener('click', () => { show(); });
    const copy = $('info-save-copy');
    if (copy) {
      copy.addEventListener('click', () => {
        const saving = window.TomelSaving;
        if (has(saving, 'saveCopy') && docs && docs.active) saving.saveCopy(docs.active);
      });
    }
    document.addEventListener('backstage-page', (event) => { if (event.detail === 'info') showInfo(); });
  }

  window.TomelProperties = Object.freeze({ init, gather, text, sizeText, allows, showInfo, show });
})();
