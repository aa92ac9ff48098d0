// Rendered Markdown as a book foliate-js can show: sections cut at the top
// headings, contents from the headings, metadata from the front matter, code
// coloured by highlight.js and formulas drawn by KaTeX as MathML, both done
// here before a section is shown (no script runs inside one), pictures beside
// the file read through the caller, links to other Markdown files marked for
// the viewer. The file is parsed once, up front, for the cuts and contents;
// each section's page is built the first time it is shown or searched. The
// HTML is untrusted: every section passes the book sanitiser, and web pictures
// are never fetched.
//
// Exports (the same, without mathFontURL, are the global TomelMarkdown):
//   makeMarkdownBook({rendered: {html, frontMatter}, name, picture(path) -> bytes})
//       -> book {metadata, frontMatter, dir, sections, toc, resolveHref,
//                splitTOCHref, getTOCFragment, isExternal, destroy}
//   prepare(html, {picture, blobs, hljs, katex}) -> parsed document
//   split(body) -> [[node]], cutLevel(body) -> 1 | 2 | 0
//   readFrontMatter(raw) -> {field: text | [text]}
//   nest([{level, label, href}]) -> [{label, href, subitems | null}]
//   mathFontURL() -> blob: address of the math font, or ""
//   codeStyles() -> {light, dark} highlight style sheets as text
//   LINKED, MERMAID_CAPTION
import { GONE, safeCSS, safeDocument } from './book-safety.js';

export const LINKED = '#tomel-md:';
export const MERMAID_CAPTION = 'Mermaid diagram';
const BASE = 'vendor/markdown/';
const base = new URL(BASE, import.meta.url);

const PAGE_STYLE = `
body { max-width: 46em; margin: 0 auto; font-family: system-ui, sans-serif; line-height: 1.55; overflow-wrap: break-word; }
pre { padding: .8em 1em; border-radius: 6px; overflow-x: auto; font-size: .88em; background: rgba(127, 127, 127, .09); }
code { font-family: ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace; font-size: .92em; }
:not(pre) > code { background: rgba(127, 127, 127, .16); border-radius: 4px; padding: .1em .3em; }
.tomel-table { overflow-x: auto; margin: 1em 0; }
table { border-collapse: collapse; }
th, td { border: 1px solid rgba(127, 127, 127, .45); padding: .35em .7em; }
th { background: rgba(127, 127, 127, .12); }
blockquote { margin: 1em 0; padding: 0 1em; border-left: .25em solid rgba(127, 127, 127, .45); }
img { max-width: 100%; }
.tomel-blocked { display: inline-block; border: 1px dashed rgba(127, 127, 127, .7); padding: .2em .5em; font-size: .85em; }
.markdown-alert { margin: 1em 0; padding: .5em 1em; border-left: .25em solid #1a73e8; }
.markdown-alert-warning, .markdown-alert-caution { border-left-color: #d93025; }
.markdown-alert-tip { border-left-color: #188038; }
.markdown-alert-title { font-weight: 600; }
.task-list-item { list-style: none; }
.task-list-item > input[type="checkbox"] { margin: 0 .45em 0 -1.45em; }
dt { font-weight: 600; }
dd { margin-left: 1.5em; }
.tomel-mermaid { margin: 1em 0; }
.tomel-mermaid figcaption { font-size: .8em; opacity: .7; margin-bottom: .3em; }
div.tomel-math { overflow-x: auto; }
.tomel-math-error { color: #c5221f; }
@media (max-width: 599px) { pre { white-space: pre-wrap; } }
`;

const PICTURE_TYPES = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
  svg: 'image/svg+xml', avif: 'image/avif', bmp: 'image/bmp', ico: 'image/x-icon',
};
const MARKDOWN_FILE = /\.(md|markdown|mdown|mkd)$/i;
const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;

const messageOf = (e) => (typeof e === 'string' ? e : (e && e.message !== undefined ? e.message : String(e)));
const decoded = (text) => { try { return decodeURIComponent(text); } catch (_) { return text; } };

// ---- support files, once per window -------------------------------------------

const scripts = new Map();
function loadScript(file) {
  if (!scripts.has(file)) {
    scripts.set(file, new Promise((resolve, reject) => {
      const el = document.createElement('script');
      el.src = new URL(file, base).href;
      el.onload = () => resolve();
      el.onerror = () => reject(new Error('could not load ' + file));
      document.head.append(el);
    }));
  }
  return scripts.get(file);
}

let fontURL = null;
export function mathFontURL() {
  if (!fontURL) {
    // A section's policy takes fonts only from blob: addresses.
    fontURL = fetch(new URL('STIXTwoMath-Regular.woff2', base))
      .then((res) => (res.ok ? res.arrayBuffer() : Promise.reject(new Error(String(res.status)))))
      .then((bytes) => URL.createObjectURL(new Blob([bytes], { type: 'font/woff2' })), () => '');
  }
  return fontURL;
}

let styles = null;
export function codeStyles() {
  if (!styles) {
    const text = (file) => fetch(new URL(file, base)).then((res) => (res.ok ? res.text() : ''), () => '');
    styles = Promise.all([text('highlight-light.min.css'), text('highlight-dark.min.css')])
      .then(([light, dark]) => ({ light, dark }));
  }
  return styles;
}

// ---- front matter ----------------------------------------------------------------

const LINE_BREAK = /[\r\n\u2028\u2029]/;
function unquote(text) {
  const first = text[0];
  return text.length >= 2 && (first === '"' || first === "'") && text[text.length - 1] === first ? text.slice(1, -1) : text;
}

export function readFrontMatter(raw) {
  const fields = {};
  if (!raw) return fields;
  let listKey = null;
  for (const line of String(raw).split(/\r?\n/)) {
    const item = /^\s*-\s+(.*?)\s*$/.exec(line);
    if (item && listKey !== null && !LINE_BREAK.test(item[1])) {
      fields[listKey].push(unquote(item[1]));
      continue;
    }
    const key = /^([A-Za-z][A-Za-z0-9_-]*)\s*:(.*)$/.exec(line);
    if (!key || LINE_BREAK.test(key[2])) {
      listKey = null;
      continue;
    }
    const name = key[1].toLowerCase();
    const value = key[2].trim();
    listKey = null;
    if (value === '') {
      fields[name] = [];
      listKey = name;
    } else if (value.startsWith('[') && value.endsWith(']')) {
      fields[name] = value.slice(1, -1).split(',').map((p) => unquote(p.trim())).filter((p) => p !== '');
    } else {
      fields[name] = unquote(value);
    }
  }
  return fields;
}

// ---- preparing the HTML --------------------------------------------------------------

// The part of an address that names a file beside the document, or null.
function relativePath(address) {
  const text = String(address).trim();
  if (text === '' || text[0] === '#' || text[0] === '/' || text[0] === '\\' || SCHEME.test(text)) return null;
  return text.split('#')[0].split('?')[0];
}

function note(doc, alt, text) {
  const span = doc.createElement('span');
  span.className = 'tomel-blocked';
  span.setAttribute('role', 'img');
  span.setAttribute('aria-label', alt || 'picture');
  span.textContent = (alt ? alt + ': ' : '') + text;
  return span;
}

function highlightCode(doc, hljs) {
  for (const code of Array.from(doc.querySelectorAll('pre > code'))) {
    const found = Array.from(code.classList).map((c) => /^language-([A-Za-z0-9_+#.-]+)$/.exec(c)).find((m) => m);
    const language = found ? found[1].toLowerCase() : '';
    const pre = code.parentElement;
    if (language === 'mermaid') {
      const figure = doc.createElement('figure');
      figure.className = 'tomel-mermaid';
      const caption = doc.createElement('figcaption');
      caption.textContent = MERMAID_CAPTION;
      pre.replaceWith(figure);
      figure.append(caption, pre);
    } else if (language && language !== 'math' && hljs && hljs.getLanguage(language)) {
      try {
        // highlight.js escapes the text itself; the markup is its own spans.
        code.innerHTML = hljs.highlight(code.textContent, { language, ignoreIllegals: true }).value;
        code.classList.add('hljs');
      } catch (_) { /* left plain */ }
    }
  }
}

function drawFormulas(doc, katex) {
  if (!katex) return;
  for (const el of Array.from(doc.querySelectorAll('[data-math-style]'))) {
    const display = el.getAttribute('data-math-style') === 'display';
    const parent = el.parentElement;
    const replaced = display && parent && parent.localName === 'pre' ? parent : el;
    try {
      const mathml = katex.renderToString(el.textContent, { output: 'mathml', displayMode: display, throwOnError: true,
        trust: false, strict: 'ignore', maxSize: 50, maxExpand: 1000 });
      const box = doc.createElement(display ? 'div' : 'span');
      box.className = 'tomel-math';
      box.innerHTML = mathml;
      replaced.replaceWith(box);
    } catch (_) {
      el.classList.add('tomel-math-error');
      el.setAttribute('title', 'This formula could not be drawn');
    }
  }
}

// One after another, in document order.
async function loadPictures(doc, picture, blobs) {
  for (const img of Array.from(doc.querySelectorAll('img[src]'))) {
    const src = img.getAttribute('src');
    if (/^data:image\//i.test(src.trim())) continue;
    const alt = img.getAttribute('alt') || '';
    const path = relativePath(src);
    if (path === null) {
      img.replaceWith(note(doc, alt, 'Picture from the web, not loaded: ' + src));
      continue;
    }
    try {
      const bytes = await picture(path);
      const dot = path.lastIndexOf('.');
      const type = PICTURE_TYPES[dot >= 0 ? path.slice(dot + 1).toLowerCase() : ''] || 'application/octet-stream';
      const url = URL.createObjectURL(new Blob([bytes], { type }));
      blobs.push(url);
      img.setAttribute('src', url);
      img.removeAttribute('srcset');
    } catch (e) {
      img.replaceWith(note(doc, alt, 'Picture not shown: ' + path + ' (' + messageOf(e) + ')'));
    }
  }
}

// Everything done to the rendered HTML before it is made safe, in place in
// `doc`: for the whole document (prepare) or for one section as it is built.
async function prepareIn(doc, { picture, blobs = [], hljs = null, katex = null } = {}) {
  for (const a of Array.from(doc.querySelectorAll('a.anchor[data-heading-content]'))) a.remove();
  highlightCode(doc, hljs);
  drawFormulas(doc, katex);
  for (const table of Array.from(doc.querySelectorAll('table'))) {
    const box = doc.createElement('div');
    box.className = 'tomel-table';
    table.replaceWith(box);
    box.append(table);
  }
  await loadPictures(doc, typeof picture === 'function' ? picture : () => Promise.reject(new Error('no reader')), blobs);
  for (const a of Array.from(doc.querySelectorAll('a[href]'))) {
    const path = relativePath(a.getAttribute('href'));
    if (path !== null && MARKDOWN_FILE.test(decoded(path))) a.setAttribute('href', LINKED + encodeURIComponent(path));
  }
  return doc;
}

const parse = (html) => new DOMParser().parseFromString('<!DOCTYPE html><html><head></head><body>' + html + '</body></html>', 'text/html');

export function prepare(html, options) {
  return prepareIn(parse(html), options);
}

// ---- sections and contents ---------------------------------------------------------------

const isElement = (node) => node.nodeType === 1;
const topLevel = (body, name) => Array.from(body.children).filter((el) => el.localName === name).length;

export function cutLevel(body) {
  if (topLevel(body, 'h1') >= 2) return 1;
  if (topLevel(body, 'h2') >= 2) return 2;
  return 0;
}

export function split(body) {
  const level = cutLevel(body);
  const sections = [];
  let current = [];
  for (const node of Array.from(body.childNodes)) {
    if (level && isElement(node) && node.localName === 'h' + level && current.some(isElement)) {
      sections.push(current);
      current = [];
    }
    current.push(node);
  }
  sections.push(current);
  return sections.filter((nodes) => nodes.some(isElement) || nodes.some((n) => n.textContent.trim() !== ''));
}

export function nest(flat) {
  const root = [];
  const open = [];
  for (const { level, label, href } of flat) {
    const entry = { label, href, subitems: [] };
    while (open.length && open[open.length - 1].level >= level) open.pop();
    (open.length ? open[open.length - 1].entry.subitems : root).push(entry);
    open.push({ level, entry });
  }
  const finish = (list) => {
    for (const entry of list) entry.subitems = entry.subitems.length ? finish(entry.subitems) : null;
    return list;
  };
  return finish(root);
}

const text = (value) => (typeof value === 'string' ? value : '');
const withoutExtension = (name) => {
  const s = String(name || '');
  const dot = s.lastIndexOf('.');
  return dot > 0 ? s.slice(0, dot) : s;
};

// What the sanitiser drops together with everything inside it: a heading or
// an id in there is never shown, so it is neither in the contents nor a target.
const NEVER_SHOWN = GONE.join(', ');
const HEADING = /^h[1-4]$/;

// The elements with an id that are, or are inside, one of those.
function neverShown(body) {
  const hidden = new Set();
  for (const box of body.querySelectorAll(NEVER_SHOWN)) {
    hidden.add(box);
    for (const el of box.querySelectorAll('[id]')) hidden.add(el);
  }
  return hidden;
}

// Every element of `nodes` (top-level nodes) that matches `selector`, in order.
function within(nodes, selector) {
  const out = [];
  for (const node of nodes) {
    if (!isElement(node)) continue;
    if (node.matches(selector)) out.push(node);
    for (const el of node.querySelectorAll(selector)) out.push(el);
  }
  return out;
}

const escapeAttribute = (text) => text.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

// The reading position's measure, known before a section is built: the length
// of its part of the rendered HTML, from one section's opening heading, as the
// renderer writes it, to the next. Null when a heading is not found that way
// (raw HTML): the sections' text lengths are taken instead.
function sourceSizes(html, sections) {
  const starts = [0];
  let from = 0;
  for (let i = 1; i < sections.length; i++) {
    const heading = sections[i].find(isElement);
    if (!heading || !heading.id) return null;
    const at = html.indexOf('<' + heading.localName + ' id="' + escapeAttribute(heading.id) + '"', from);
    if (at < 0) return null;
    starts.push(at);
    from = at + 1;
  }
  starts.push(html.length);
  return sections.map((_, i) => Math.max(1, starts[i + 1] - starts[i]));
}

// The page style, the same for every section, passes the sanitiser once.
const safeStyles = new Map();
function safeStyle(text) {
  if (!safeStyles.has(text)) safeStyles.set(text, safeCSS(text));
  return safeStyles.get(text);
}

// One section's page, built from its nodes (moved out of the parsed
// document, which holds no other copy) the first time it is asked for:
// code, formulas and pictures are done for the sections a reader opens or
// searches, not for the whole file before the first one shows.
async function sectionPage(nodes, { title, language, fontStyle, options }) {
  const doc = document.implementation.createHTMLDocument(title);
  doc.documentElement.setAttribute('lang', language || 'en');
  const charset = doc.createElement('meta');
  charset.setAttribute('charset', 'utf-8');
  doc.head.prepend(charset);
  for (const node of nodes) doc.body.append(doc.adoptNode(node));
  await prepareIn(doc, options);
  safeDocument(doc);
  // Its own style sheets were made safe above; this one was made safe once for all.
  const hasMath = !!doc.querySelector('math');
  const style = doc.createElement('style');
  style.textContent = safeStyle(PAGE_STYLE + (hasMath ? await fontStyle() : ''));
  doc.head.append(style);
  return '<!DOCTYPE html>' + doc.documentElement.outerHTML;
}

export async function makeMarkdownBook({ rendered, name, picture }) {
  const html = (rendered && rendered.html) || '';
  const frontMatter = (rendered && typeof rendered.frontMatter === 'string') ? rendered.frontMatter : '';
  const [hljs, katex] = await Promise.all([
    loadScript('highlight.min.js').then(() => window.hljs || null, () => null),
    loadScript('katex.min.js').then(() => window.katex || null, () => null),
  ]);
  const blobs = [];
  // A section built after the book is closed (a search still running) makes no blob: address.
  let closed = false;
  const read = (path) => (closed ? Promise.reject(new Error('the document is closed')) : picture(path));
  const options = { picture: typeof picture === 'function' ? read : null, blobs, hljs, katex };
  const parsed = parse(html);
  let fontRule = null;
  const fontStyle = () => {
    if (!fontRule) {
      fontRule = mathFontURL().then((font) => (font
        ? '@font-face { font-family: "Tomel Math"; src: url("' + font + '") format("woff2"); font-display: block; }\n'
          + 'math { font-family: "Tomel Math", math; }\n'
        : ''));
    }
    return fontRule;
  };

  const fields = readFrontMatter(frontMatter);
  const firstHeading = parsed.querySelector('h1');
  const title = text(fields.title) || (firstHeading ? firstHeading.textContent.trim() : '') || withoutExtension(name);
  const language = text(fields.lang) || text(fields.language) || '';

  const ids = new Map();
  const entries = [];
  const cut = split(parsed.body);
  const sizes = sourceSizes(html, cut);
  const hidden = neverShown(parsed.body);
  const sections = cut.map((nodes, index) => {
    for (const el of within(nodes, '[id]')) {
      if (hidden.has(el)) continue;
      if (!ids.has(el.id)) ids.set(el.id, index);
      if (HEADING.test(el.localName)) {
        entries.push({ level: Number(el.localName[1]), label: el.textContent.trim() || '(untitled)', href: index + '#' + el.id });
      }
    }
    const size = sizes ? sizes[index] : nodes.reduce((n, node) => n + node.textContent.length, 0) + 1;
    let page = null;
    let url = null;
    let waiting = nodes;
    const built = () => {
      if (!page) {
        page = sectionPage(waiting, { title, language, fontStyle, options });
        waiting = null;
      }
      return page;
    };
    return {
      id: index,
      linear: 'yes',
      size,
      async load() {
        const markup = await built();
        if (closed) throw new Error('the document is closed');
        if (!url) {
          url = URL.createObjectURL(new Blob([markup], { type: 'text/html' }));
          blobs.push(url);
        }
        return url;
      },
      createDocument: async () => new DOMParser().parseFromString(await built(), 'text/html'),
    };
  });

  const authors = Array.isArray(fields.authors) ? fields.authors.join(', ') : '';
  const tags = Array.isArray(fields.tags) ? fields.tags : (typeof fields.tags === 'string' ? [fields.tags] : []);
  const fragment = (id) => (id ? (doc) => doc.getElementById(id) : () => 0);
  return {
    metadata: {
      title,
      author: text(fields.author) || authors,
      language,
      published: text(fields.date),
      subject: tags,
      description: text(fields.description),
    },
    frontMatter,
    dir: 'ltr',
    sections,
    toc: nest(entries),
    resolveHref(href) {
      const [before, id = ''] = String(href).split('#');
      if (before === '') return { index: ids.has(id) ? ids.get(id) : 0, anchor: fragment(id) };
      if (!/^\d+$/.test(before) || Number(before) >= sections.length) return null;
      return { index: Number(before), anchor: fragment(id) };
    },
    splitTOCHref(href) {
      const [index, id] = String(href).split('#');
      return [Number(index), id];
    },
    getTOCFragment: (doc, id) => doc.getElementById(id),
    isExternal: (uri) => SCHEME.test(String(uri)) || String(uri).startsWith(LINKED),
    destroy() {
      closed = true;
      for (const url of blobs.splice(0)) URL.revokeObjectURL(url);
    },
  };
}

window.TomelMarkdown = Object.freeze({
  makeMarkdownBook, prepare, split, cutLevel, readFrontMatter, nest, codeStyles, LINKED, MERMAID_CAPTION,
});
