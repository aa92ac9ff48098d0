// A small stand-in for the DOM, enough for the shell modules' logic under
// node: a tree with attributes, classes, events in capture and bubble order,
// compound selectors (tag, .class, [attr], [attr=value], comma lists) and
// a layout that only knows whether an element has a box. Widths are whatever
// a test says they are.
'use strict';

const vm = require('node:vm');

class FakeEvent {
  constructor(type, init = {}) {
    Object.assign(this, { bubbles: true, cancelable: true, ...init });
    this.type = type;
    this.defaultPrevented = false;
    this.stopped = false;
    this.target = null;
    this.currentTarget = null;
  }
  preventDefault() { if (this.cancelable) this.defaultPrevented = true; }
  stopPropagation() { this.stopped = true; }
  stopImmediatePropagation() { this.stopped = true; this.immediate = true; }
}

// What page scripts construct themselves: the DOM's defaults (neither bubbling
// nor cancelable unless asked), dispatched through this fake tree.
class DomEvent extends FakeEvent {
  constructor(type, init = {}) { super(type, { bubbles: false, cancelable: false, ...init }); }
}
class DomCustomEvent extends DomEvent {
  constructor(type, init = {}) { super(type, init); this.detail = init.detail !== undefined ? init.detail : null; }
}

function parseCompound(text) {
  const sel = { tag: null, classes: [], attrs: [] };
  const re = /^([a-zA-Z][\w-]*)|\.([\w-]+)|\[([\w-]+)(?:=(?:"([^"]*)"|'([^']*)'|([^\]]*)))?\]|#([\w-]+)/g;
  let m;
  let consumed = 0;
  while ((m = re.exec(text)) !== null) {
    if (m.index !== consumed) break;
    consumed = re.lastIndex;
    if (m[1]) sel.tag = m[1].toUpperCase();
    else if (m[2]) sel.classes.push(m[2]);
    else if (m[3]) sel.attrs.push([m[3], m[4] ?? m[5] ?? m[6]]);
    else if (m[7]) sel.attrs.push(['id', m[7]]);
  }
  if (consumed !== text.length) throw new Error('fake DOM cannot read the selector ' + text);
  return sel;
}

function matchesOne(el, sel) {
  if (sel.tag && el.tagName !== sel.tag) return false;
  for (const c of sel.classes) if (!el.classList.contains(c)) return false;
  for (const [name, value] of sel.attrs) {
    if (!el.hasAttribute(name)) return false;
    if (value !== undefined && el.getAttribute(name) !== value) return false;
  }
  return true;
}

const compile = (selector) => selector.split(',').map((s) => parseCompound(s.trim()));

class FakeNode {
  constructor(doc) {
    this.ownerDocument = doc;
    this.parentNode = null;
    this.childNodes = [];
    this.listeners = [];
  }
  get nextSibling() {
    const p = this.parentNode;
    if (!p) return null;
    return p.childNodes[p.childNodes.indexOf(this) + 1] || null;
  }
  get parentElement() { return this.parentNode && this.parentNode.nodeType === 1 ? this.parentNode : null; }
  appendChild(node) { return this.insertBefore(node, null); }
  append(...nodes) {
    for (const n of nodes) this.appendChild(typeof n === 'string' ? new FakeText(this.ownerDocument, n) : n);
  }
  insertBefore(node, ref) {
    if (node.parentNode) node.parentNode.removeChild(node);
    const at = ref ? this.childNodes.indexOf(ref) : -1;
    if (ref && at < 0) throw new Error('reference node is not a child');
    if (at < 0) this.childNodes.push(node);
    else this.childNodes.splice(at, 0, node);
    node.parentNode = this;
    return node;
  }
  removeChild(node) {
    const at = this.childNodes.indexOf(node);
    if (at < 0) throw new Error('not a child');
    this.childNodes.splice(at, 1);
    node.parentNode = null;
    return node;
  }
  remove() { if (this.parentNode) this.parentNode.removeChild(this); }
  contains(node) {
    for (let n = node; n; n = n.parentNode) if (n === this) return true;
    return false;
  }
  addEventListener(type, fn, opt) {
    const capture = typeof opt === 'boolean' ? opt : !!(opt && opt.capture);
    this.listeners.push({ type, fn, capture });
  }
  removeEventListener(type, fn, opt) {
    const capture = typeof opt === 'boolean' ? opt : !!(opt && opt.capture);
    this.listeners = this.listeners.filter((l) => !(l.type === type && l.fn === fn && l.capture === capture));
  }
  dispatchEvent(event) {
    event.target = this;
    const path = [];
    for (let n = this; n; n = n.parentNode) path.push(n);
    if (this.ownerDocument && this.ownerDocument.defaultView && path[path.length - 1] === this.ownerDocument) {
      path.push(this.ownerDocument.defaultView);
    }
    const run = (node, capture) => {
      for (const l of node.listeners.slice()) {
        if (l.type !== event.type || (node !== this && l.capture !== capture)) continue;
        event.currentTarget = node;
        l.fn.call(node, event);
        if (event.immediate) return;
      }
    };
    for (let i = path.length - 1; i > 0 && !event.stopped; i--) run(path[i], true);
    if (!event.stopped) run(this, null);
    if (event.bubbles) for (let i = 1; i < path.length && !event.stopped; i++) run(path[i], false);
    return !event.defaultPrevented;
  }
}

class FakeText extends FakeNode {
  constructor(doc, text) { super(doc); this.nodeType = 3; this.data = text; }
  get textContent() { return this.data; }
}

class FakeElement extends FakeNode {
  constructor(doc, tag) {
    super(doc);
    this.nodeType = 1;
    this.tagName = tag.toUpperCase();
    this.attrs = new Map();
    this.rect = { left: 0, top: 0, width: 10, height: 10 };
    this.displayNone = false;
    const el = this;
    const props = new Map();
    this.style = {
      setProperty: (k, v) => props.set(k, String(v)),
      getPropertyValue: (k) => props.get(k) || '',
      removeProperty: (k) => props.delete(k),
      get left() { return props.get('left') || ''; },
      set left(v) { props.set('left', v); },
      get right() { return props.get('right') || ''; },
      set right(v) { props.set('right', v); },
      props,
    };
    this.classList = {
      contains: (c) => el.classNames().includes(c),
      add: (...cs) => { const s = new Set(el.classNames()); cs.forEach((c) => s.add(c)); el.className = [...s].join(' '); },
      remove: (...cs) => { el.className = el.classNames().filter((c) => !cs.includes(c)).join(' '); },
      toggle: (c, force) => {
        const on = force === undefined ? !el.classList.contains(c) : !!force;
        if (on) el.classList.add(c); else el.classList.remove(c);
        return on;
      },
    };
  }
  classNames() { return (this.attrs.get('class') || '').split(/\s+/).filter(Boolean); }
  get className() { return this.attrs.get('class') || ''; }
  set className(v) { this.attrs.set('class', String(v)); }
  get id() { return this.attrs.get('id') || ''; }
  set id(v) { this.attrs.set('id', String(v)); }
  get title() { return this.attrs.get('title') || ''; }
  set title(v) { this.attrs.set('title', String(v)); }
  get hidden() { return this.attrs.has('hidden'); }
  set hidden(v) { if (v) this.attrs.set('hidden', ''); else this.attrs.delete('hidden'); }
  get disabled() { return this.attrs.has('disabled'); }
  set disabled(v) { if (v) this.attrs.set('disabled', ''); else this.attrs.delete('disabled'); }
  get open() { return this.attrs.has('open'); }
  set open(v) {
    const was = this.open;
    if (v) this.attrs.set('open', ''); else this.attrs.delete('open');
    if (was !== !!v) this.dispatchEvent(new FakeEvent('toggle', { bubbles: false }));
  }
  getAttribute(n) { return this.attrs.has(n) ? this.attrs.get(n) : null; }
  setAttribute(n, v) {
    if (n === 'open') { this.open = true; return; }
    this.attrs.set(n, String(v));
  }
  removeAttribute(n) {
    if (n === 'open') { this.open = false; return; }
    this.attrs.delete(n);
  }
  hasAttribute(n) { return this.attrs.has(n); }
  toggleAttribute(n, force) {
    const on = force === undefined ? !this.hasAttribute(n) : !!force;
    if (on) this.setAttribute(n, ''); else this.removeAttribute(n);
    return on;
  }
  get children() { return this.childNodes.filter((n) => n.nodeType === 1); }
  get firstElementChild() { return this.children[0] || null; }
  get firstChild() { return this.childNodes[0] || null; }
  get textContent() { return this.childNodes.map((n) => n.textContent).join(''); }
  set textContent(v) {
    for (const n of this.childNodes) n.parentNode = null;
    this.childNodes = [];
    if (v !== '') this.appendChild(new FakeText(this.ownerDocument, String(v)));
  }
  matches(selector) { return compile(selector).some((s) => matchesOne(this, s)); }
  closest(selector) {
    const sels = compile(selector);
    for (let n = this; n && n.nodeType === 1; n = n.parentNode) if (sels.some((s) => matchesOne(n, s))) return n;
    return null;
  }
  querySelectorAll(selector) {
    const sels = compile(selector);
    const out = [];
    const walk = (node) => {
      for (const c of node.childNodes) {
        if (c.nodeType !== 1) continue;
        if (sels.some((s) => matchesOne(c, s))) out.push(c);
        walk(c);
      }
    };
    walk(this);
    return out;
  }
  querySelector(selector) { return this.querySelectorAll(selector)[0] || null; }
  // A box exists unless this or an ancestor is hidden, not displayed, or
  // inside a closed details other than as its summary.
  getClientRects() {
    for (let n = this; n && n.nodeType === 1; n = n.parentNode) {
      if (n.hidden || n.displayNone) return [];
      const p = n.parentNode;
      if (p && p.nodeType === 1 && p.tagName === 'DETAILS' && !p.open && n.tagName !== 'SUMMARY') return [];
    }
    return [this.getBoundingClientRect()];
  }
  getBoundingClientRect() {
    const r = this.rect;
    return { left: r.left, top: r.top, width: r.width, height: r.height, right: r.left + r.width, bottom: r.top + r.height, x: r.left, y: r.top };
  }
  focus() { this.ownerDocument.activeElement = this; }
  click() { this.dispatchEvent(new FakeEvent('click', { detail: 1 })); }
}

class FakeDocument extends FakeNode {
  constructor() {
    super(null);
    this.ownerDocument = this;
    this.nodeType = 9;
    this.readyState = 'complete';
    this.documentElement = new FakeElement(this, 'html');
    this.appendChild(this.documentElement);
    this.head = this.documentElement.appendChild(new FakeElement(this, 'head'));
    this.body = this.documentElement.appendChild(new FakeElement(this, 'body'));
    this.activeElement = this.body;
    this.fonts = { ready: Promise.resolve() };
    this.defaultView = null;
  }
  createElement(tag) { return new FakeElement(this, tag); }
  createTextNode(text) { return new FakeText(this, text); }
  createElementNS(_, tag) { return new FakeElement(this, tag); }
  querySelectorAll(s) { return this.documentElement.matches(s) ? [this.documentElement, ...this.documentElement.querySelectorAll(s)] : this.documentElement.querySelectorAll(s); }
  querySelector(s) { return this.querySelectorAll(s)[0] || null; }
  getElementById(id) { return this.querySelector('#' + id); }
}

// Builds elements from a nested description: [tag, {attr: value}, ...children]
// where a child is another description or a string (a text node).
function build(doc, spec) {
  if (typeof spec === 'string') return doc.createTextNode(spec);
  const [tag, attrs, ...kids] = spec;
  const el = doc.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, v === true ? '' : v);
  for (const k of kids) el.appendChild(build(doc, k));
  return el;
}

// A window around a fresh document, ready to run scripts in (a vm context):
// animation frames run when the test says.
function fakeWindow(extra = {}) {
  const document = new FakeDocument();
  const frames = [];
  const win = new FakeNode(document);
  document.defaultView = win;
  Object.assign(win, {
    document,
    innerWidth: 1200,
    innerHeight: 800,
    requestAnimationFrame: (fn) => { frames.push(fn); return frames.length; },
    getComputedStyle: (el) => ({ visibility: el.invisible ? 'hidden' : 'visible' }),
    setTimeout,
    clearTimeout,
    navigator: { platform: 'Linux x86_64', userAgent: 'test' },
    Event: DomEvent,
    CustomEvent: DomCustomEvent,
    EventTarget: class EventTarget extends FakeNode { constructor() { super(null); } },
    flushFrames() { while (frames.length) frames.shift()(performance.now()); },
    pendingFrames: () => frames.length,
    console,
    ...extra,
  });
  return vm.createContext(win);
}

function memoryStorage(initial = {}) {
  const map = new Map(Object.entries(initial));
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => { map.set(k, String(v)); },
    removeItem: (k) => { map.delete(k); },
  };
}

module.exports = { FakeEvent, FakeElement, FakeDocument, build, fakeWindow, memoryStorage };
