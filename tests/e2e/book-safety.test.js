// The book section sanitiser in the real window: hostile sections go through
// TomelBookSafety, the results are read back from the parsed documents and
// the engine's own CSS parser, and one section is shown in a blob: frame
// while a loopback server records every request that reaches it.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { launch } = require('./harness');
const F = require('./book-fixtures');

let app;
let server;
const hits = [];
let origin;

before(async () => {
  server = http.createServer((req, res) => {
    hits.push(req.url);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  app = await launch();
});

after(async () => {
  if (app) await app.close();
  if (server) await new Promise((resolve) => server.close(resolve));
});

const XHTML = (body, head = '') =>
  `<html xmlns="http://www.w3.org/1999/xhtml" xmlns:xlink="http://www.w3.org/1999/xlink"><head>${head}</head>` +
  `<body>${body}</body></html>`;

// Runs safeMarkup in the page and answers, for each probe, what is left: the
// attribute's value (null when gone) or whether the selector still matches.
async function sanitise(markup, probes, type) {
  const { value, error } = await app.run(`
    const [markup, probes, type] = arguments;
    const text = TomelBookSafety.safeMarkup(markup, type || undefined);
    const doc = new DOMParser().parseFromString(text, text.startsWith('<!DOCTYPE html>') ? 'text/html' : 'application/xhtml+xml');
    const out = {};
    for (const [key, [selector, attr]] of Object.entries(probes)) {
      const el = doc.querySelector(selector);
      out[key] = attr === undefined ? !!el : el && (attr.includes('|') ?
        el.getAttributeNS('http://www.w3.org/1999/xlink', attr.split('|')[1]) : el.getAttribute(attr));
    }
    return { text, out };`, markup, probes, type || null);
  assert.equal(error, undefined, error);
  return value;
}

test('links keep only targets the window can follow; the rest lose their href', async () => {
  const cases = {
    script: ["javascript:parent.__bookRan = 'link'", null],
    tabbed: ["java&#9;script:parent.__bookRan = 'tab'", null],
    web: ['https://example.com/page', 'https://example.com/page'],
    plain: ['http://example.com/', 'http://example.com/'],
    mail: ['mailto:someone@example.com', 'mailto:someone@example.com'],
    position: ['filepos:0001234', 'filepos:0001234'],
    positionNotDigits: ['filepos:12a', null],
    kindle: ['kindle:pos:fid:0001:off:00A0', 'kindle:pos:fid:0001:off:00A0'],
    fragment: ['#note-1', '#note-1'],
    page: ['data:text/html,<script>parent.__bookRan = 1</script>', null],
  };
  const body = Object.entries(cases).map(([id, [href]]) => `<a id="${id}" href="${href.replace(/</g, '&lt;')}">x</a>`)
    .join('') + `<svg xmlns="http://www.w3.org/2000/svg"><a id="svgweb" xlink:href="https://example.com/">y</a></svg>`;
  const probes = Object.fromEntries(Object.keys(cases).map((id) => [id, [`#${id}`, 'href']]));
  probes.svgweb = ['#svgweb', 'xlink|href'];
  const { out } = await sanitise(XHTML(body), probes);
  for (const [id, [, kept]] of Object.entries(cases)) assert.equal(out[id], kept, id);
  assert.equal(out.svgweb, null, 'an XLink href must be the book own');
});

test('pictures and media keep only the book own addresses', async () => {
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  const { out } = await sanitise(XHTML(`
    <img id="web" src="${origin}/img-src"/>
    <img id="png" src="${png}"/>
    <img id="blob" src="blob:tomel://app/0000"/>
    <img id="html" src="data:text/html,x"/>
    <img id="mixed" src="blob:tomel://app/a" srcset="blob:tomel://app/a 1x, ${origin}/srcset 2x"/>
    <img id="own" srcset="blob:tomel://app/a 1x, blob:tomel://app/b 2x"/>
    <video id="poster" poster="${origin}/poster"><source id="source" src="${origin}/source"/></video>
    <table id="table" background="${origin}/background"><tr><td>t</td></tr></table>
    <blockquote id="quote" cite="${origin}/cite">q</blockquote>`), {
    web: ['#web', 'src'], png: ['#png', 'src'], blob: ['#blob', 'src'], html: ['#html', 'src'],
    mixed: ['#mixed', 'srcset'], own: ['#own', 'srcset'], poster: ['#poster', 'poster'], source: ['#source', 'src'],
    background: ['#table', 'background'], cite: ['#quote', 'cite'],
  });
  assert.deepEqual(out, {
    web: null, png, blob: 'blob:tomel://app/0000', html: null, mixed: null,
    own: 'blob:tomel://app/a 1x, blob:tomel://app/b 2x', poster: null, source: null, background: null, cite: null,
  });
});

test('what runs, embeds, redirects or submits is gone; the text around it stays', async () => {
  const head = `<meta charset="utf-8"/><meta id="refresh" http-equiv="refresh" content="0;url=${origin}/refresh"/>
    <link id="websheet" rel="stylesheet" href="${origin}/sheet.css"/>
    <link id="ownsheet" rel="Alternate StyleSheet" href="blob:tomel://app/sheet"/>
    <link id="prefetch" rel="prefetch" href="blob:tomel://app/next"/>
    <base href="${origin}/"/>`;
  const body = `<p id="p" onclick="parent.__bookRan = 'click'" ONMOUSEOVER="parent.__bookRan = 'over'">text</p>
    <script>parent.__bookRan = 'script'</script>
    <iframe src="${origin}/frame"></iframe><object data="${origin}/object"></object><embed src="${origin}/embed"/>
    <noscript><p>no</p></noscript><template><p>t</p></template>
    <form id="form" action="${origin}/submit"><p id="inform">kept text</p><input name="q"/>
      <button id="button" formaction="${origin}/button">Go</button></form>
    <svg xmlns="http://www.w3.org/2000/svg" id="svg" onload="parent.__bookRan = 'svg'">
      <script>parent.__bookRan = 'svg script'</script>
      <a id="animated" href="#x"><animate id="swap" attributeName="xlink:href" to="javascript:alert(1)"/>
        <set id="swap2" attributeName="HREF" to="${origin}/set"/>
        <animate id="fade" attributeName="opacity" from="0" to="1"/></a>
      <rect id="rect" width="5" height="5" fill="url(#grad)" cursor="url(${origin}/cursor.png), auto"
        mask="url(${origin}/mask.svg#m)"/>
    </svg>`;
  const markup = `<?xml-stylesheet type="text/xsl" href="${origin}/transform.xsl"?>` + XHTML(body, head);
  const { text, out } = await sanitise(markup, {
    charset: ['meta[charset]'], refresh: ['#refresh'], websheet: ['#websheet'], ownsheet: ['#ownsheet'],
    prefetch: ['#prefetch'], base: ['base'], click: ['#p', 'onclick'], over: ['#p', 'ONMOUSEOVER'],
    script: ['script'], iframe: ['iframe'], object: ['object'], embed: ['embed'], noscript: ['noscript'],
    template: ['template'], form: ['form'], inform: ['#inform'], input: ['input[name=q]'],
    formaction: ['#button', 'formaction'], svgload: ['#svg', 'onload'], swap: ['#swap'], swap2: ['#swap2'],
    fade: ['#fade'], fill: ['#rect', 'fill'], cursor: ['#rect', 'cursor'], mask: ['#rect', 'mask'],
  });
  assert.deepEqual(out, {
    charset: true, refresh: false, websheet: false, ownsheet: true, prefetch: false, base: false,
    click: null, over: null, script: false, iframe: false, object: false, embed: false, noscript: false,
    template: false, form: false, inform: true, input: true, formaction: null, svgload: null,
    swap: false, swap2: false, fade: true, fill: 'url(#grad)', cursor: null, mask: null,
  });
  assert.ok(!text.includes('xml-stylesheet'), 'the processing instruction is gone');
  assert.ok(!text.includes(origin), 'no address of the server is left: ' + text);
});

test('the policy goes first into the head, made when missing; SVG sections get none', async () => {
  const { value } = await app.run(`
    const read = (text) => {
      const doc = new DOMParser().parseFromString(TomelBookSafety.safeMarkup(text), 'application/xhtml+xml');
      const head = doc.documentElement.firstElementChild;
      const first = head && head.firstElementChild;
      return { root: doc.documentElement.localName, head: head && head.localName,
        first: first && [first.localName, first.namespaceURI, first.getAttribute('http-equiv'), first.getAttribute('content')],
        next: first && first.nextElementSibling && first.nextElementSibling.localName,
        metas: doc.getElementsByTagName('meta').length };
    };
    return {
      withHead: read('<html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title></head><body/></html>'),
      without: read('<html xmlns="http://www.w3.org/1999/xhtml"><body><p>x</p></body></html>'),
      svg: read('<svg xmlns="http://www.w3.org/2000/svg"><text>x</text></svg>'),
      policy: TomelBookSafety.SECTION_POLICY };`);
  const meta = ['meta', 'http://www.w3.org/1999/xhtml', 'Content-Security-Policy', value.policy];
  assert.deepEqual(value.withHead, { root: 'html', head: 'head', first: meta, next: 'title', metas: 1 });
  assert.deepEqual(value.without, { root: 'html', head: 'head', first: meta, next: null, metas: 1 });
  assert.equal(value.svg.root, 'svg');
  assert.equal(value.svg.metas, 0);
  assert.equal(value.policy, "default-src 'none'; script-src 'none'; img-src blob: data:; style-src blob: " +
    "'unsafe-inline'; font-src blob: data:; media-src blob:; form-action 'none'; base-uri 'none'");
});

test('markup that is not XHTML is made safe as HTML', async () => {
  const { text, out } = await sanitise(`<html><body><p id="p">one<br>two<img id="img" src="x" onerror="parent.__bookRan = 'html'"></body></html>`,
    { p: ['#p'], onerror: ['#img', 'onerror'], src: ['#img', 'src'], policy: ['head > meta[http-equiv]'] });
  assert.ok(text.startsWith('<!DOCTYPE html><html>'), text);
  assert.deepEqual(out, { p: true, onerror: null, src: null, policy: true });
});

// Each style sheet goes through safeCSS, then through the engine's parser
// again, as the frame will read it: what the engine then sees must name no
// outside address, and what the book may keep must still be there.
test('style sheets lose every outside address, however it is written', async () => {
  const sheets = [
    { css: `@import url(${origin}/import.css); p { color: red }`, keeps: ['color: red'] },
    { css: `@\\69mport "${origin}/escaped-import.css"; p { color: red }`, keeps: ['color: red'] },
    { css: `@import "blob:tomel://app/own.css"; p { color: red }`, keeps: ['@import url("blob:tomel://app/own.css")'] },
    { css: `p { background: \\75 rl(${origin}/escaped-url.png) red }`, keeps: ['red'] },
    { css: `p { b\\61 ckground-image: url(${origin.replace('127.0.0.1', '127\\2e 0\\2e 0\\2e 1')}/escaped-host.png) }`, keeps: [] },
    { css: `p { background-image: url(  "${origin}/quoted.png"  ) }`, keeps: ['url("")'] },
    { css: `p { background-image: U\\52L(${origin}/upper.png) }`, keeps: ['url("")'] },
    { css: `p { background-image: src("${origin}/src.png") }`, keeps: [] },
    { css: `p { background-image: image-set("${origin}/set.png" 1x, url(blob:tomel://app/i) 2x) }`, keeps: [] },
    // The custom property is only text; the picture that would take it is what goes.
    { css: `p { --u: "${origin}/var.png"; background-image: image-set(var(--u) 1x) }`, keeps: ['background-image: url("")'],
      text: `--u: "${origin}/var.png"` },
    { css: `p { --v: \\75 rl(${origin}/custom.png); background: var(--v) }`, keeps: [] },
    { css: `p { background: var(--none, url(${origin}/fallback.png)) blue }`, keeps: [] },
    { css: `@font-face { font-family: F; src: url(${origin}/font.woff) } p { font-family: F }`, keeps: ['font-family: F'] },
    { css: `@media screen { @supports (display: grid) { p { cursor: url(${origin}/cursor.png), auto; color: red } } }`,
      keeps: ['color: red'] },
    { css: `@keyframes k { from { background-image: url(${origin}/frame.png) } to { color: red } }`, keeps: ['color: red'] },
    { css: `p { color: red; & b { list-style-image: url(${origin}/nested.png) } }`, keeps: ['color: red'] },
    { css: `p { width: expression(alert(1)); -moz-binding: url(${origin}/b.xml#x); behavior: url(${origin}/b.htc) }`, keeps: [] },
    { css: `@namespace svg url(http://www.w3.org/2000/svg); svg|rect { fill: url(#grad) }`,
      keeps: ['@namespace svg url("http://www.w3.org/2000/svg")', 'url("#grad")'] },
    { css: `p { background: url(data:image/png;base64,iVBORw0KGgo=), url(blob:tomel://app/b) }`,
      keeps: ['data:image/png;base64,iVBORw0KGgo=', 'blob:tomel://app/b'] },
    { css: `p { background: url(data:text/css,x) }`, keeps: ['url("")'] },
  ];
  const { value, error } = await app.run(`
    const doc = document.implementation.createHTMLDocument('');
    return arguments[0].map(({ css }) => {
      const safe = TomelBookSafety.safeCSS(css);
      const style = doc.createElement('style');
      style.textContent = safe;
      doc.head.appendChild(style);
      const seen = Array.from(style.sheet.cssRules, (r) => r.cssText).join('\\n');
      style.remove();
      return { safe, seen };
    });`, sheets);
  assert.equal(error, undefined, error);
  sheets.forEach(({ css, keeps, text }, k) => {
    const seen = text ? value[k].seen.replace(text, '') : value[k].seen;
    assert.ok(!seen.includes('127.0.0.1') && !seen.includes(String(server.address().port)), `${css}\n→ ${seen}`);
    for (const kept of keeps) assert.ok(value[k].seen.includes(kept), `${css}\n→ ${value[k].seen}\nshould keep ${kept}`);
  });
});

test('a style element cannot be closed from inside by its own text', async () => {
  // Not XHTML (the <br>), so it is made safe as HTML and read again as HTML.
  const css = 'p::after { content: "\\3c /style><img id=\\"esc\\" src=x onerror=\\"parent.__bookRan = 1\\">" }';
  const { value, error } = await app.run(`
    const text = TomelBookSafety.safeMarkup(arguments[0]);
    const again = new DOMParser().parseFromString(text, 'text/html');
    return { html: text.startsWith('<!DOCTYPE html>'), img: !!again.getElementById('esc'),
      content: again.querySelector('style').sheet.cssRules[0].style.content };`,
  `<html><head><style>${css}</style></head><body><p>x<br></p></body></html>`);
  assert.equal(error, undefined, error);
  assert.deepEqual(value, { html: true, img: false,
    content: '"</style><img id=\\"esc\\" src=x onerror=\\"parent.__bookRan = 1\\">"' });
});

test('a hostile section shown in a frame runs nothing, fetches nothing and reaches no command', async () => {
  const ipc = (key) => `fetch('tomel://app/__ipc/set_setting', { method: 'POST', body: JSON.stringify({ key: '${key}', value: true }) })`;
  const section = XHTML(`
    <h1 id="title">A hostile chapter</h1>
    <p style="background: \\75 rl(${origin}/inline-escaped.png)">Text that must still show.</p>
    <script>parent.__bookRan = 'script'; ${ipc('ui.bookScript')}; parent.zirnShell.invoke('set_setting', { key: 'ui.bookInvoke', value: true });</script>
    <img src="${origin}/img.png" onerror="parent.__bookRan = 'onerror'; ${ipc('ui.bookOnerror')}"/>
    <img id="own" src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="/>
    <a id="js" href="javascript:parent.__bookRan = 'link'; ${ipc('ui.bookLink')}">a link</a>
    <svg xmlns="http://www.w3.org/2000/svg" onload="parent.__bookRan = 'svg'" width="10" height="10">
      <rect width="10" height="10" cursor="url(${origin}/cursor.png), auto"/>
      <image href="${origin}/svg-image.png" width="5" height="5"/></svg>
    <video poster="${origin}/poster.png"><source src="${origin}/video.webm"/></video>
    <form action="${origin}/submit"><input id="q" name="q" value="typed"/><button id="go" type="submit">Send</button></form>`,
  `<style>@\\69mport "${origin}/import.css"; h1 { background-image: image-set("${origin}/set.png" 1x); color: rgb(1, 2, 3) }
     @font-face { font-family: Evil; src: url(${origin}/font.woff) } p { font-family: Evil }</style>
   <link rel="stylesheet" href="${origin}/sheet.css"/>
   <meta http-equiv="refresh" content="0;url=${origin}/refresh"/>`);
  const { value, error } = await app.run(`
    const html = TomelBookSafety.safeMarkup(arguments[0]);
    const url = URL.createObjectURL(new Blob([html], { type: 'application/xhtml+xml' }));
    const frame = document.createElement('iframe');
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    frame.src = url;
    document.body.appendChild(frame);
    await loaded;
    const doc = frame.contentDocument;
    await doc.getElementById('own').decode();
    await doc.fonts.ready;
    doc.getElementById('js').click();
    doc.getElementById('go').click();
    const frames = () => new Promise((r) => frame.contentWindow.requestAnimationFrame(() => frame.contentWindow.requestAnimationFrame(r)));
    await frames();
    const out = {
      title: doc.getElementById('title').textContent,
      colour: frame.contentWindow.getComputedStyle(doc.getElementById('title')).color,
      ran: window.__bookRan === undefined ? null : window.__bookRan,
      settings: {},
    };
    for (const key of ['ui.bookScript', 'ui.bookInvoke', 'ui.bookOnerror', 'ui.bookLink']) {
      out.settings[key] = await zirnShell.invoke('get_setting', { key });
    }
    // The same road does reach the command from the page itself, so the check above can see a call.
    await zirnShell.invoke('set_setting', { key: 'ui.bookControl', value: true });
    out.control = await zirnShell.invoke('get_setting', { key: 'ui.bookControl' });
    frame.remove();
    URL.revokeObjectURL(url);
    return out;`, section);
  assert.equal(error, undefined, error);
  assert.deepEqual(value, {
    title: 'A hostile chapter',
    colour: 'rgb(1, 2, 3)',
    ran: null,
    settings: { 'ui.bookScript': null, 'ui.bookInvoke': null, 'ui.bookOnerror': null, 'ui.bookLink': null },
    control: true,
  });
  assert.deepEqual(hits, []);
});

// Opens the book given as bytes in a viewer of its own, read through a stand-in
// for read_range, and answers the viewer's global name in the page.
async function openBook(name, bytes, kind = 'epub') {
  const { error } = await app.run(`const [name, data, kind] = arguments;
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const invoke = async (command, args) => (command === 'read_range' ? bytes.slice(args.start, args.start + args.length).buffer : null);
    const d = new TomelBookDocument({ id: 'nowhere', name, opened: { size: bytes.length, kind }, invoke,
      host: document.getElementById('viewer-host') });
    d.keepId = true;
    window.__book = d;
    await d.load();`, name, bytes.toString('base64'), kind);
  return error;
}

// Shows section `index` of window.__book and answers what its frame holds.
async function shownSection(index) {
  await app.value('await __book.foliate.goTo(arguments[0]);', index);
  await app.web.wait(async () => (await app.run(`const c = __book.renderer.getContents()[0];
    return !!c && c.index === arguments[0] && c.doc.readyState === 'complete';`, index)).value, 15000,
  'section ' + index + ' is shown');
  return app.value(`const { doc } = __book.renderer.getContents()[0];
    const policy = doc.querySelector('head > meta[http-equiv="Content-Security-Policy"]');
    return {
      text: doc.body ? doc.body.textContent.replace(/\\s+/g, ' ').trim() : doc.documentElement.textContent,
      scripts: doc.getElementsByTagName('script').length,
      frames: doc.querySelectorAll('iframe, object, embed').length,
      forms: doc.getElementsByTagName('form').length,
      refresh: doc.querySelectorAll('meta[http-equiv="refresh" i]').length,
      handlers: Array.from(doc.querySelectorAll('*')).flatMap((el) => Array.from(el.attributes, (a) => a.name))
        .filter((n) => /^on/i.test(n)),
      picture: doc.getElementById('bad') ? doc.getElementById('bad').getAttribute('src') : 'none',
      policy: policy && policy.getAttribute('content'),
      sheets: Array.from(doc.styleSheets, (sheet) => Array.from(sheet.cssRules, (r) => r.cssText).join(' ')).join(' '),
    };`);
}

test('a section is sanitised however its media type is written, and scripts never load in any spelling', async () => {
  const hostile = (n) => `<?xml version="1.0" encoding="utf-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title>
<meta http-equiv="refresh" content="0;url=${origin}/refresh-${n}"/><link rel="stylesheet" href="../style.css"/></head>
<body><h1>Typed ${n}</h1>
<p onclick="parent.__bookRan = 'click ${n}'">Text that must still show.</p>
<script>parent.__bookRan = 'script ${n}'</script>
<img id="bad" src="${origin}/img-${n}.png" onerror="parent.__bookRan = 'onerror ${n}'"/>
<iframe src="${origin}/frame-${n}"></iframe><form action="${origin}/submit-${n}"><p><input name="q"/></p></form>
</body></html>`;
  const typed = ['Application/XHTML+XML', 'application/xhtml+xml; charset=utf-8', 'application/xml', 'TEXT/XML',
    'Text/HTML', 'application/x-unknown', 'text/plain'];
  const scripts = ['Text/JavaScript', 'application/ECMAScript; charset=utf-8', 'text/x-javascript', 'text/jscript'];
  const chapters = [
    ...typed.map((type, n) => ({ id: 'typed' + n, title: type, type, xhtml: hostile(n) })),
    ...scripts.map((type, n) => ({ id: 'script' + n, title: type, type,
      xhtml: `parent.__bookRan = 'script section ${n}'; document.write('<p>ran</p>');` })),
  ];
  const book = F.epub({ title: 'Typed Book', chapters, cssType: 'Text/CSS; charset=utf-8',
    css: `p { background: url(${origin}/sheet-url.png); color: rgb(1, 2, 3) }` });
  assert.equal(await openBook('Typed Book.epub', book), undefined);
  const policy = await app.value('return TomelBookSafety.SECTION_POLICY;');
  for (const [n, type] of typed.entries()) {
    const got = await shownSection(n);
    assert.deepEqual({ ...got, sheets: undefined }, {
      text: `Typed ${n} Text that must still show.`, scripts: 0, frames: 0, forms: 0, refresh: 0, handlers: [],
      picture: null, policy, sheets: undefined,
    }, type);
    assert.ok(got.sheets.includes('rgb(1, 2, 3)') && !got.sheets.includes('127.0.0.1'), type + ': ' + got.sheets);
  }
  for (const [n, type] of scripts.entries()) {
    const got = await shownSection(typed.length + n);
    assert.ok(!got.text.includes('__bookRan') && !got.text.includes('ran'), type + ' shows nothing of the script: ' + got.text);
  }
  await app.frames(2);
  assert.equal(await app.value('return window.__bookRan === undefined ? null : window.__bookRan;'), null);
  await app.value('await __book.destroy(); delete window.__book;');
  assert.deepEqual(hits, []);
});
