// The book section sanitiser. A book's sections are untrusted markup that
// foliate-js shows as blob: documents in frames sharing the page's origin, so
// this must hold even without any policy: nothing in a section may run, and
// nothing may reach outside the book.
//
// It works on parsed documents and on the engine's own CSS parser: style
// sheets and style attributes are parsed by the CSSOM, rewritten there, and
// only the engine's canonical serialisation is ever read back, so CSS escapes
// (`\75 rl(`, `@\69mport`) are already decoded when URLs are looked for.
//
//   SECTION_POLICY           the policy put first into every HTML section
//   safeCSS(text)            -> the style sheet with every outside reference gone
//   safeDocument(doc)        -> doc, made safe in place
//   safeMarkup(text, type)   -> text: parsed as type (XHTML by default), made
//                               safe, serialised; markup that does not parse
//                               is read as HTML and comes back as HTML
//   mediaEssence(type)       -> a declared media type as the engine reads it:
//                               no parameters, lower case
//   itemKind(type)           -> what a book's item is to the loader: "script"
//                               (never loaded), "style", "html", "svg", "xml",
//                               "picture", "font", "media" or "other"
// The same are the global TomelBookSafety.

const XHTML = 'http://www.w3.org/1999/xhtml';
const SVG = 'http://www.w3.org/2000/svg';
const XLINK = 'http://www.w3.org/1999/xlink';

export const SECTION_POLICY = "default-src 'none'; script-src 'none'; img-src blob: data:; " +
  "style-src blob: 'unsafe-inline'; font-src blob: data:; media-src blob:; form-action 'none'; base-uri 'none'";

// Dropped with everything inside them.
export const GONE = Object.freeze(['script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'base', 'portal',
  'noscript', 'template']);
const RESOURCE_ATTRS = new Set(['src', 'poster', 'data', 'background', 'lowsrc', 'dynsrc', 'longdesc', 'manifest',
  'codebase', 'archive', 'icon', 'profile', 'ping', 'action', 'formaction', 'cite']);
const PICTURE_TYPES = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'avif', 'bmp', 'svg+xml'];

// The book's own resources: fragments, blobs, pictures inlined as data.
function inBook(reference) {
  const r = String(reference).trim().toLowerCase();
  if (r === '' || r.startsWith('#') || r.startsWith('blob:')) return true;
  if (!r.startsWith('data:image/')) return false;
  const rest = r.slice('data:image/'.length);
  return PICTURE_TYPES.some((t) => rest.startsWith(t + ';') || rest.startsWith(t + ','));
}

// Web and mail targets go to the system browser; the Mobipocket and KF8
// positions are resolved by foliate-js on a click and never loaded.
function linkable(target) {
  const t = String(target).trim();
  const lower = t.toLowerCase();
  if (inBook(t) || lower.startsWith('https://') || lower.startsWith('http://') || lower.startsWith('mailto:')) {
    return true;
  }
  return /^filepos:[0-9]+$/.test(t) || /^kindle:pos:fid:\w+:off:\w+$/i.test(t);
}

// --- media types -------------------------------------------------------------
// A book declares its items' types; a blob typed "Application/XHTML+XML" or
// "application/xhtml+xml; charset=utf-8" is still a document to the engine,
// so every decision is taken on the essence.

export function mediaEssence(type) {
  return String(type === undefined || type === null ? '' : type).split(';')[0].trim().toLowerCase();
}

export function itemKind(type) {
  const t = mediaEssence(type);
  if (/(java|ecma|j|live)script/.test(t)) return 'script';
  if (t === 'text/css') return 'style';
  if (t === 'text/html') return 'html';
  if (t === 'image/svg+xml') return 'svg';
  if (t === 'application/xhtml+xml' || t === 'application/xml' || t === 'text/xml' || t.endsWith('+xml')) return 'xml';
  if (t.startsWith('image/')) return 'picture';
  if (t.startsWith('font/') || t.startsWith('application/font-') || t.startsWith('application/x-font') ||
      t === 'application/vnd.ms-opentype') return 'font';
  if (t.startsWith('audio/') || t.startsWith('video/')) return 'media';
  return 'other';
}

// --- CSS tokens ------------------------------------------------------------
// The tokenizer of CSS Syntax Level 3, used only to find where URLs stand in
// text the engine has parsed already, and in SVG presentation attributes,
// which the engine parses as CSS values.

const isDigit = (c) => c >= '0' && c <= '9';
const isHex = (c) => isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
const isWhite = (c) => c === ' ' || c === '\t' || c === '\n';
const isIdentStart = (c) => c !== undefined && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c === '_' ||
  c.charCodeAt(0) >= 0x80);
const isIdentChar = (c) => isIdentStart(c) || isDigit(c) || c === '-';
const isNonPrintable = (c) => {
  const n = c.charCodeAt(0);
  return n <= 8 || n === 0x0b || (n >= 0x0e && n <= 0x1f) || n === 0x7f;
};

function tokenize(input) {
  const s = String(input).replaceAll('\r\n', '\n').replaceAll('\r', '\n').replaceAll('\f', '\n')
    .replaceAll('\0', '\uFFFD');
  const tokens = [];
  let i = 0;
  const validEscape = (a, b) => a === '\\' && b !== '\n' && b !== undefined;
  const startsIdent = (a, b, c) => {
    if (a === '-') return isIdentStart(b) || b === '-' || validEscape(b, c);
    if (isIdentStart(a)) return true;
    return validEscape(a, b);
  };
  const startsNumber = (a, b, c) => {
    if (a === '+' || a === '-') return isDigit(b) || (b === '.' && isDigit(c));
    if (a === '.') return isDigit(b);
    return isDigit(a);
  };
  const escaped = () => {  // after the backslash
    if (i >= s.length) return '\uFFFD';
    if (!isHex(s[i])) return s[i++];
    let hex = '';
    while (hex.length < 6 && isHex(s[i])) hex += s[i++];
    if (isWhite(s[i])) i++;
    const n = parseInt(hex, 16);
    return n === 0 || (n >= 0xd800 && n <= 0xdfff) || n > 0x10ffff ? '\uFFFD' : String.fromCodePoint(n);
  };
  const identSequence = () => {
    let out = '';
    for (;;) {
      if (isIdentChar(s[i])) out += s[i++];
      else if (validEscape(s[i], s[i + 1])) { i++; out += escaped(); } else return out;
    }
  };
  const string = (quote) => {
    let value = '';
    for (;;) {
      const c = s[i];
      if (c === undefined) return { t: 'string', v: value };
      if (c === quote) { i++; return { t: 'string', v: value }; }
      if (c === '\n') return { t: 'bad-string', v: value };
      if (c === '\\') {
        if (s[i + 1] === undefined) i++;
        else if (s[i + 1] === '\n') i += 2;
        else { i++; value += escaped(); }
      } else { value += c; i++; }
    }
  };
  const badUrlRemnant = () => {
    for (;;) {
      if (i >= s.length || s[i] === ')') { i++; return; }
      if (validEscape(s[i], s[i + 1])) { i++; escaped(); } else i++;
    }
  };
  const url = () => {
    let value = '';
    while (isWhite(s[i])) i++;
    for (;;) {
      const c = s[i];
      if (c === undefined) return { t: 'url', v: value };
      if (c === ')') { i++; return { t: 'url', v: value }; }
      if (isWhite(c)) {
        while (isWhite(s[i])) i++;
        if (s[i] === ')' || s[i] === undefined) { if (s[i] === ')') i++; return { t: 'url', v: value }; }
        badUrlRemnant();
        return { t: 'bad-url' };
      }
      if (c === '"' || c === "'" || c === '(' || isNonPrintable(c)) { badUrlRemnant(); return { t: 'bad-url' }; }
      if (c === '\\') {
        if (validEscape(c, s[i + 1])) { i++; value += escaped(); } else { badUrlRemnant(); return { t: 'bad-url' }; }
      } else { value += c; i++; }
    }
  };
  const identLike = () => {
    const name = identSequence();
    if (name.toLowerCase() === 'url' && s[i] === '(') {
      i++;
      while (isWhite(s[i]) && isWhite(s[i + 1])) i++;
      const q = isWhite(s[i]) ? s[i + 1] : s[i];
      if (q === '"' || q === "'") return { t: 'function', v: name };
      return url();
    }
    if (s[i] === '(') { i++; return { t: 'function', v: name }; }
    return { t: 'ident', v: name };
  };
  const numeric = () => {
    const from = i;
    if (s[i] === '+' || s[i] === '-') i++;
    while (isDigit(s[i])) i++;
    if (s[i] === '.' && isDigit(s[i + 1])) { i++; while (isDigit(s[i])) i++; }
    if ((s[i] === 'e' || s[i] === 'E') && (isDigit(s[i + 1]) ||
        ((s[i + 1] === '+' || s[i + 1] === '-') && isDigit(s[i + 2])))) {
      i += 2;
      while (isDigit(s[i])) i++;
    }
    const number = s.slice(from, i);
    if (startsIdent(s[i], s[i + 1], s[i + 2])) return { t: 'dimension', v: number, unit: identSequence() };
    if (s[i] === '%') { i++; return { t: 'percentage', v: number }; }
    return { t: 'number', v: number };
  };
  const next = () => {
    const c = s[i];
    if (c === '/' && s[i + 1] === '*') {
      const end = s.indexOf('*/', i + 2);
      i = end < 0 ? s.length : end + 2;
      return { t: 'comment' };
    }
    if (isWhite(c)) { while (isWhite(s[i])) i++; return { t: 'ws' }; }
    if (c === '"' || c === "'") { i++; return string(c); }
    if (c === '#') {
      if (isIdentChar(s[i + 1]) || validEscape(s[i + 1], s[i + 2])) { i++; return { t: 'hash', v: identSequence() }; }
      i++;
      return { t: 'delim', v: c };
    }
    if ('(),:;[]{}'.includes(c)) { i++; return { t: c }; }
    if (c === '+' || c === '.') {
      if (startsNumber(c, s[i + 1], s[i + 2])) return numeric();
      i++;
      return { t: 'delim', v: c };
    }
    if (c === '-') {
      if (startsNumber(c, s[i + 1], s[i + 2])) return numeric();
      if (s[i + 1] === '-' && s[i + 2] === '>') { i += 3; return { t: 'cdc' }; }
      if (startsIdent(c, s[i + 1], s[i + 2])) return identLike();
      i++;
      return { t: 'delim', v: c };
    }
    if (c === '<' && s.startsWith('!--', i + 1)) { i += 4; return { t: 'cdo' }; }
    if (c === '@') {
      if (startsIdent(s[i + 1], s[i + 2], s[i + 3])) { i++; return { t: 'at', v: identSequence() }; }
      i++;
      return { t: 'delim', v: c };
    }
    if (c === '\\') {
      if (validEscape(c, s[i + 1])) return identLike();
      i++;
      return { t: 'delim', v: c };
    }
    if (isDigit(c)) return numeric();
    if (isIdentStart(c)) return identLike();
    i++;
    return { t: 'delim', v: c };
  };
  while (i < s.length) {
    const start = i;
    const token = next();
    token.raw = s.slice(start, i);
    tokens.push(token);
  }
  return tokens;
}

// Functions whose string (or substituted) arguments are addresses.
const IMAGE_FUNCTIONS = new Set(['image-set', '-webkit-image-set', 'image']);
const SUBSTITUTIONS = new Set(['var', 'env', 'attr']);
const CLOSER = { function: ')', '(': ')', '[': ']', '{': '}' };

// The index after the block that token `from` opens.
function blockEnd(tokens, from) {
  const stack = [CLOSER[tokens[from].t]];
  let k = from + 1;
  for (; k < tokens.length && stack.length; k++) {
    const t = tokens[k].t;
    if (CLOSER[t]) stack.push(CLOSER[t]);
    else if (t === stack[stack.length - 1]) stack.pop();
  }
  return k;
}

// [from, to) ranges of tokens that name an address outside the book.
function outsideRanges(tokens) {
  const ranges = [];
  for (let k = 0; k < tokens.length; k++) {
    const tok = tokens[k];
    if (tok.t === 'url') {
      if (!inBook(tok.v)) ranges.push([k, k + 1]);
      continue;
    }
    if (tok.t !== 'function') continue;
    const name = tok.v.toLowerCase();
    const end = blockEnd(tokens, k);
    if (name === 'url' || name === 'src') {
      const arg = tokens.slice(k + 1, end).find((x) => x.t !== 'ws' && x.t !== 'comment');
      if (!arg || arg.t !== 'string' || !inBook(arg.v)) ranges.push([k, end]);
      k = end - 1;
    } else if (IMAGE_FUNCTIONS.has(name)) {
      let outside = false;
      // Only its own arguments: a nested url() is judged on its own, a
      // substitution may bring in any string.
      for (let m = k + 1; m < end - 1; m++) {
        const inner = tokens[m];
        if (inner.t === 'string' && !inBook(inner.v)) outside = true;
        if (inner.t === 'function' && SUBSTITUTIONS.has(inner.v.toLowerCase())) outside = true;
        if (CLOSER[inner.t]) m = blockEnd(tokens, m) - 1;
      }
      if (outside) { ranges.push([k, end]); k = end - 1; }
    }
  }
  return ranges;
}

// Serialisation back to text. A token that holds "<" is written anew with
// that character escaped, so that no "</style" can close the element the
// text goes into when a section is serialised as HTML.
function escapeName(name, first) {
  let out = '';
  [...name].forEach((c, n) => {
    const code = c.codePointAt(0);
    if (c === '<') out += '\\3c ';
    else if (code < 0x20 || code === 0x7f || (first && n === 0 && isDigit(c)) ||
             (first && n === 1 && name[0] === '-' && isDigit(c))) out += '\\' + code.toString(16) + ' ';
    else if (isIdentChar(c)) out += c;
    else out += '\\' + c;
  });
  return first && name === '-' ? '\\-' : out;
}

function quoted(value) {
  let out = '"';
  for (const c of value) {
    const code = c.codePointAt(0);
    if (c === '"' || c === '\\') out += '\\' + c;
    else if (c === '<' || code < 0x20 || code === 0x7f) out += '\\' + code.toString(16) + ' ';
    else out += c;
  }
  return out + '"';
}

function emit(tokens) {
  let out = '';
  tokens.forEach((tok, k) => {
    if (tok.raw !== undefined && !tok.raw.includes('<')) { out += tok.raw; return; }
    switch (tok.t) {
      case 'ident': out += escapeName(tok.v, true); break;
      case 'function': out += escapeName(tok.v, true) + '('; break;
      case 'at': out += '@' + escapeName(tok.v, true); break;
      case 'hash': out += '#' + escapeName(tok.v, false); break;
      case 'dimension': out += tok.v + escapeName(tok.unit, true); break;
      case 'string': out += quoted(tok.v); break;
      case 'url': out += 'url(' + quoted(tok.v) + ')'; break;
      case 'delim': out += tok.v === '<' && tokens[k + 1] && tokens[k + 1].t !== 'ws' ? '< ' : tok.v; break;
      case 'cdo': out += '<!-- '; break;
      default: out += ''; // a bad string or address: nothing a browser would read
    }
  });
  return out;
}

const BLANK_URL = { t: 'url', v: '', raw: 'url("")' };

function withoutOutside(tokens) {
  const ranges = outsideRanges(tokens);
  if (!ranges.length) return null;
  const out = [];
  let k = 0;
  for (const [from, to] of ranges) {
    out.push(...tokens.slice(k, from), BLANK_URL);
    k = to;
  }
  out.push(...tokens.slice(k));
  return out;
}

const reachesOutside = (text) => outsideRanges(tokenize(text)).length > 0;

// --- CSSOM -----------------------------------------------------------------

let scratch = null;
// A document without a browsing context: what is parsed in it loads nothing.
function scratchDocument() {
  if (!scratch) scratch = document.implementation.createHTMLDocument('');
  return scratch;
}

// Every address outside the book becomes url(""); a block the engine will not
// take back that way is emptied. A block that cannot be written at all is
// left to its rule's own check.
function cleanDeclarations(style) {
  const rewritten = withoutOutside(tokenize(style.cssText));
  if (!rewritten) return;
  try {
    style.cssText = emit(rewritten);
    if (reachesOutside(style.cssText)) style.cssText = '';
  } catch (_) { /* the rule goes instead */ }
}

function dropRule(owner, index, rule) {
  try {
    if (typeof CSSKeyframesRule !== 'undefined' && owner instanceof CSSKeyframesRule) owner.deleteRule(rule.keyText);
    else owner.deleteRule(index);
  } catch (_) { /* the owner's own check drops it */ }
}

function cleanRules(owner) {
  const rules = owner.cssRules;
  for (let k = rules.length - 1; k >= 0; k--) {
    const rule = rules[k];
    if (rule instanceof CSSImportRule) {
      if (!String(rule.href).trim().toLowerCase().startsWith('blob:')) dropRule(owner, k, rule);
      continue;
    }
    // Its address names a namespace; nothing is loaded from it.
    if (rule instanceof CSSNamespaceRule) continue;
    if (rule.style) cleanDeclarations(rule.style);
    if (rule.cssRules) cleanRules(rule);
    if (reachesOutside(rule.cssText)) dropRule(owner, k, rule);
  }
}

export function safeCSS(text) {
  const doc = scratchDocument();
  const style = doc.createElement('style');
  style.textContent = String(text);
  doc.head.appendChild(style);
  try {
    const sheet = style.sheet;
    if (!sheet) return '';
    cleanRules(sheet);
    return Array.from(sheet.cssRules, (rule) => emit(tokenize(rule.cssText))).join('\n');
  } finally {
    style.remove();
  }
}

// A style attribute's declarations, parsed by the element itself where it
// has a style of its own (so the document's mode applies), else by a scratch one.
function safeStyleAttribute(el, attr) {
  let style = attr.namespaceURI === null && el.style instanceof CSSStyleDeclaration ? el.style : null;
  if (!style) {
    style = scratchDocument().createElement('span').style;
    style.cssText = attr.value;
  }
  cleanDeclarations(style);
  const text = style.cssText;
  if (attr.namespaceURI === null) el.setAttribute(attr.name, text);
  else el.setAttributeNS(attr.namespaceURI, attr.name, text);
}

// --- documents -------------------------------------------------------------

const byName = (doc, name) => Array.from(doc.getElementsByTagNameNS('*', name));
const lower = (s) => String(s).toLowerCase();

function attrValue(el, name) {
  for (const a of el.attributes) if (lower(a.localName) === name) return a.value;
  return null;
}

function cleanAttributes(el) {
  const local = lower(el.localName);
  const isLink = local === 'a' || local === 'area';
  for (const attr of Array.from(el.attributes)) {
    const name = lower(attr.localName);
    const value = attr.value;
    let keep = true;
    if (name.startsWith('on') || name === 'srcdoc') keep = false;
    else if (name === 'style') { safeStyleAttribute(el, attr); continue; }
    else if (name === 'srcset') keep = value.split(',').every((c) => inBook(c.trim().split(/[ \t\n\f\r]+/)[0]));
    else if (name === 'href') {
      keep = isLink ? linkable(value) : inBook(value);
      if (keep && attr.namespaceURI === XLINK) keep = inBook(value);
    } else if (RESOURCE_ATTRS.has(name)) keep = inBook(value);
    // SVG presentation attributes (cursor, mask, filter, animation values)
    // are CSS values, and some of them load what they name.
    else if (el.namespaceURI === SVG) keep = !reachesOutside(value);
    if (!keep) el.removeAttributeNode(attr);
  }
}

function putPolicy(doc) {
  const root = doc.documentElement;
  if (!root || lower(root.localName) !== 'html') return;
  let head = Array.from(root.children).find((c) => lower(c.localName) === 'head');
  if (!head) {
    head = doc.createElementNS(root.namespaceURI || XHTML, 'head');
    root.insertBefore(head, root.firstChild);
  }
  const meta = doc.createElementNS(XHTML, 'meta');
  meta.setAttribute('http-equiv', 'Content-Security-Policy');
  meta.setAttribute('content', SECTION_POLICY);
  head.insertBefore(meta, head.firstChild);
}

export function safeDocument(doc) {
  for (const name of GONE) for (const el of byName(doc, name)) el.remove();
  // A form could send what a reader types anywhere; its contents stay as text and controls.
  for (const form of byName(doc, 'form')) form.replaceWith(...form.childNodes);
  // <?xml-stylesheet?> would load a style sheet or a transform from anywhere.
  const pis = doc.createTreeWalker(doc, NodeFilter.SHOW_PROCESSING_INSTRUCTION);
  const instructions = [];
  while (pis.nextNode()) instructions.push(pis.currentNode);
  for (const pi of instructions) pi.remove();

  for (const meta of byName(doc, 'meta')) if (attrValue(meta, 'http-equiv') !== null) meta.remove();
  for (const link of byName(doc, 'link')) {
    const rel = lower(attrValue(link, 'rel') || '').split(/[ \t\n\f\r]+/);
    const href = (attrValue(link, 'href') || '').trim().toLowerCase();
    if (!rel.includes('stylesheet') || !href.startsWith('blob:')) link.remove();
  }
  // An animation could point a link anywhere after the check.
  for (const name of ['set', 'animate']) {
    for (const el of byName(doc, name)) {
      const target = lower(attrValue(el, 'attributename') || '');
      if (target.includes('href') || target.includes('src')) el.remove();
    }
  }
  for (const el of Array.from(doc.getElementsByTagName('*'))) cleanAttributes(el);
  // Setting the text also drops any elements a foreign-namespace style held.
  for (const style of byName(doc, 'style')) style.textContent = safeCSS(style.textContent);
  putPolicy(doc);
  return doc;
}

export function safeMarkup(text, type = 'application/xhtml+xml') {
  const parser = new DOMParser();
  const doc = parser.parseFromString(text, type);
  if (doc.getElementsByTagNameNS('*', 'parsererror').length) {
    const html = safeDocument(parser.parseFromString(text, 'text/html'));
    return '<!DOCTYPE html>' + html.documentElement.outerHTML;
  }
  return new XMLSerializer().serializeToString(safeDocument(doc));
}

window.TomelBookSafety = Object.freeze({ SECTION_POLICY, safeCSS, safeDocument, safeMarkup, mediaEssence, itemKind });
