// Markdown in the real window: a file written at test time, with front
// matter, a picture beside it, formulas, code and a link to a second file,
// opens from the start-up list as a book of sections; the link opens the
// second file in a tab of its own; nothing the file carries runs or fetches.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch } = require('./harness');
const { png } = require('./book-fixtures');

let app;
let dir;

const NOTES = `---
title: Field Notes
author: Rae Writer
Tags: [rivers, 'mills', ]
date: 2024-05-06
---

# Notes from the river

Written over one summer; see [the second part](second%20part.md#start), [plain text](other.txt) and [the web](https://example.org/notes).

## Picture

![A dot](pics/dot.png) beside ![far away](https://example.org/far.png)

## Formulas

Inline $e^{i\\pi} + 1 = 0$ and one that cannot be drawn: $\\notacommand{x}$.

\`\`\`math
\\sum_{k=1}^n k = \\frac{n(n+1)}{2}
\`\`\`

## Code

\`\`\`js
function greet(name) {
  return 'hello ' + name;
}
\`\`\`

\`\`\`mermaid
graph TD; A-->B;
\`\`\`

<script>window.top.__mdPwned = 'script'</script><img src="missing.png" onerror="window.top.__mdPwned = 'onerror'">
`;

const run = (body, ...params) => app.value(body, ...params);
const waitFor = (body, ms = 15000, ...args) => app.web.wait(async () => !!(await app.run(body, ...args)).value, ms,
  'waiting for: ' + body);

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-markdown-'));
  fs.mkdirSync(path.join(dir, 'pics'));
  fs.writeFileSync(path.join(dir, 'pics', 'dot.png'), png(120, 60, (x) => (x < 60 ? [200, 40, 40] : [40, 40, 200])));
  fs.writeFileSync(path.join(dir, 'Field notes.md'), NOTES);
  fs.writeFileSync(path.join(dir, 'second part.md'), '# Second part\n\nThe weir, the heron and the mill.\n\n' +
    '## Upstream\n\nThe banks.\n\n### The mill\n\n' + 'Stones turning. '.repeat(400) + '\n');
  fs.writeFileSync(path.join(dir, 'other.txt'), 'plain\n');
  app = await launch({ args: [path.join(dir, 'Field notes.md')] });
  await app.until("const d = TomelDocuments.list[0]; return (!!d && d.loc !== null) || (d ? 'placing' : 'opening');", { what: 'the notes opened' });
  await run(`window.__t = {
    doc: (name) => TomelDocuments.list.find((d) => d.name === name),
    shown: (d) => d.renderer.getContents()[0].doc,
    async go(d, section) { await d.goToDestination(section + '#'); return __t.shown(d); },
  };`);
});

after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a Markdown file opens as sections cut at its headings, with contents and front matter', async () => {
  const got = await run(`const d = __t.doc('Field notes.md');
    return { kind: d.kind, sections: d.book.sections.length, outline: d.outline(), meta: d.metadata(),
      first: __t.shown(d).body.textContent };`);
  assert.equal(got.kind, 'markdown');
  // One h1 and three h2: cut at the h2s, the text before the first one a section of its own.
  assert.equal(got.sections, 4);
  assert.deepEqual(got.outline, [{ title: 'Notes from the river', dest: '0#notes-from-the-river', items: [
    { title: 'Picture', dest: '1#picture', items: [] },
    { title: 'Formulas', dest: '2#formulas', items: [] },
    { title: 'Code', dest: '3#code', items: [] },
  ] }]);
  assert.deepEqual(got.meta, {
    title: 'Field Notes', author: 'Rae Writer', publisher: '', language: '', published: '2024-05-06', identifier: '',
    description: '', tags: 'rivers, mills',
    frontMatter: "title: Field Notes\nauthor: Rae Writer\nTags: [rivers, 'mills', ]\ndate: 2024-05-06\n",
  });
  assert.ok(got.first.includes('Written over one summer'));
  assert.ok(!got.first.includes('Picture'), 'the next section is not on this page');
});

test('the picture beside the file is read through the window, a web picture is a note', async () => {
  const got = await run(`const d = __t.doc('Field notes.md');
    const doc = await __t.go(d, 1);
    const img = doc.querySelector('img');
    if (!img.complete) await new Promise((r) => { img.onload = r; img.onerror = r; });
    const note = doc.querySelector('.tomel-blocked');
    return { src: img.getAttribute('src').slice(0, 5), width: img.naturalWidth, srcset: img.hasAttribute('srcset'),
      note: note.textContent, label: note.getAttribute('aria-label'), role: note.getAttribute('role') };`);
  assert.deepEqual(got, { src: 'blob:', width: 120, srcset: false,
    note: 'far away: Picture from the web, not loaded: https://example.org/far.png',
    label: 'far away', role: 'img' });
});

test('formulas are MathML in the math font, and one that cannot be drawn keeps its source', async () => {
  const got = await run(`const d = __t.doc('Field notes.md');
    const doc = await __t.go(d, 2);
    await doc.fonts.ready;
    const error = doc.querySelector('.tomel-math-error');
    const block = doc.querySelector('div.tomel-math');
    return {
      inline: !!doc.querySelector('p > span.tomel-math math'),
      block: !!(block && block.querySelector('math[display="block"]')),
      preLeft: doc.querySelectorAll('pre').length,
      error: error && [error.textContent, error.getAttribute('title')],
      font: Array.from(doc.fonts, (f) => f.family.replace(/"/g, '') + ' ' + f.status),
      family: doc.defaultView.getComputedStyle(doc.querySelector('math')).fontFamily,
    };`);
  assert.equal(got.inline, true);
  assert.equal(got.block, true, 'the fenced math block is display MathML');
  assert.equal(got.preLeft, 0, 'and it took the place of its whole pre');
  assert.deepEqual(got.error, ['\\notacommand{x}', 'This formula could not be drawn']);
  assert.deepEqual(got.font, ['Tomel Math loaded']);
  assert.match(got.family, /Tomel Math/);
});

test('code is coloured for its language and a Mermaid block is shown as code under its caption', async () => {
  const got = await run(`const d = __t.doc('Field notes.md');
    const doc = await __t.go(d, 3);
    const code = doc.querySelector('code.language-js');
    const figure = doc.querySelector('figure.tomel-mermaid');
    return { hljs: code.classList.contains('hljs'), keyword: code.querySelector('.hljs-keyword').textContent,
      text: code.textContent, caption: figure.firstElementChild.textContent, mermaid: figure.querySelector('pre > code').textContent };`);
  assert.deepEqual(got, { hljs: true, keyword: 'function', text: "function greet(name) {\n  return 'hello ' + name;\n}\n",
    caption: 'Mermaid diagram', mermaid: 'graph TD; A-->B;\n' });
});

test('what the file carries runs nothing', async () => {
  const got = await run(`const d = __t.doc('Field notes.md');
    const pages = await Promise.all(d.book.sections.map((s) => s.createDocument()));
    await __t.go(d, 3);
    return { pwned: window.__mdPwned === undefined ? null : window.__mdPwned,
      scripts: pages.reduce((n, p) => n + p.querySelectorAll('script').length, 0),
      handlers: pages.flatMap((p) => Array.from(p.querySelectorAll('*')).flatMap((el) => Array.from(el.attributes, (a) => a.name)))
        .filter((n) => /^on/i.test(n)),
      policy: pages.every((p) => p.head.querySelector('meta[http-equiv="Content-Security-Policy"]').content
        === TomelBookSafety.SECTION_POLICY) };`);
  assert.deepEqual(got, { pwned: null, scripts: 0, handlers: [], policy: true });
});

test('a link to another Markdown file opens it in a tab of its own; others stay links or go to the window', async () => {
  const links = await run(`const d = __t.doc('Field notes.md');
    const doc = await __t.go(d, 0);
    return Array.from(doc.querySelectorAll('a[href]'), (a) => a.getAttribute('href'));`);
  // Any other address beside the file leads nowhere from a blob: page: the sanitiser drops it.
  assert.deepEqual(links, ['#tomel-md:second%2520part.md', 'https://example.org/notes']);

  // A second view of the same file, whose window routes are recorded.
  const routed = await run(`const base = __t.doc('Field notes.md'); const seen = [];
    const d = new TomelBookDocument({ id: base.id, name: base.name, opened: base.opened, invoke: zirnShell.invoke,
      host: document.getElementById('viewer-host'),
      openExternal: (href) => seen.push(['external', href]), openLinked: (p) => seen.push(['linked', p]) });
    d.keepId = true;
    await d.load();
    for (const a of __t.shown(d).querySelectorAll('a[href]')) a.click();
    await new Promise((r) => setTimeout(r, 0));
    await d.destroy();
    return seen;`);
  assert.deepEqual(routed, [['linked', 'second%20part.md'], ['external', 'https://example.org/notes']]);

  await run(`const doc = await __t.go(__t.doc('Field notes.md'), 0); doc.querySelector('a[href^="#tomel-md:"]').click();`);
  await waitFor(`const d = __t.doc("second part.md");
    return !!d && TomelDocuments.active === d && d.loc !== null;`);
  const second = await run(`const d = __t.doc('second part.md');
    return { kind: d.kind, text: __t.shown(d).body.textContent, tabs: TomelDocuments.list.map((x) => x.name) };`);
  assert.equal(second.kind, 'markdown');
  assert.ok(second.text.includes('The weir, the heron and the mill.'));
  assert.deepEqual(second.tabs, ['Field notes.md', 'second part.md']);
});

test('a Contents entry inside one not opened yet gets its row, marked, when that one opens', async () => {
  await run(`TomelDocuments.activate(__t.doc('second part.md')); TomelNav.show('bookmarks', true);`);
  const links = () => run('return Array.from(document.querySelectorAll("#bm-tree .bm-link"), (b) => [b.textContent, b.classList.contains("current")]);');
  await waitFor('return document.querySelectorAll("#bm-tree .bm-link").length === 2;');
  assert.deepEqual((await links()).map(([t]) => t), ['Second part', 'Upstream']);
  await run(`await __t.doc('second part.md').goToDestination('1#the-mill');`);
  await waitFor(`const i = __t.doc('second part.md').loc.tocItem; return !!i && i.label === 'The mill';`);
  await waitFor('return !document.querySelector("#bm-tree .bm-link.current");');
  await run(`Array.from(document.querySelectorAll('#bm-tree li'))
    .find((li) => li.querySelector('.bm-link').textContent === 'Upstream').querySelector('.bm-twist').click();`);
  assert.deepEqual(await links(), [['Second part', false], ['Upstream', false], ['The mill', true]]);
});

test('the book builder cuts, titles, reads front matter and rewrites links and pictures as it should', async () => {
  const got = await run(`const M = TomelMarkdown;
    const body = (html) => new DOMParser().parseFromString('<body>' + html + '</body>', 'text/html').body;
    const cut = (html) => M.split(body(html)).map((nodes) => nodes.filter((n) => n.nodeType === 1).map((n) => n.localName).join(' '));
    const titleOf = async (html, frontMatter, name) => (await M.makeMarkdownBook({ rendered: { html, frontMatter }, name,
      picture: () => Promise.reject(new Error('none')) })).metadata.title;
    const prepared = await M.prepare('<p><a href="other.MD#part">a</a> <a href="other.txt">b</a> <a href="#here">c</a>'
      + ' <img src="data:image/png;base64,iVBORw0KGgo=" alt="inline"> <img src="ftp://far/x.png"></p>',
      { picture: () => Promise.reject(new Error('none')), blobs: [] });
    return {
      cuts: [cut('<h1>a</h1><p>x</p><h2>b</h2><p>y</p><h2>c</h2><h2>d</h2>'), cut('<p>lead</p><h1>a</h1><p>x</p><h1>b</h1>'),
        cut('<p>only</p><p>text</p>'), cut('<h2>a</h2>  <h2>b</h2>')],
      levels: ['<h1>a</h1><h1>b</h1>', '<h1>a</h1><h2>b</h2><h2>c</h2>', '<h1>a</h1><h2>b</h2>'].map((h) => M.cutLevel(body(h))),
      titles: [await titleOf('<p>x</p>', null, 'plain notes.md'), await titleOf('<p>x</p>', 'title: Given', 'plain notes.md'),
        await titleOf('<h1> Heading </h1>', '', 'plain.md')],
      fields: [M.readFrontMatter("tags: [a, 'b', ]"), M.readFrontMatter('Tags: x\\nauthors:\\n  - "One"\\n  - Two\\nlater: "q"'),
        M.readFrontMatter('list:\\nplain line\\n- not an item'), M.readFrontMatter('')],
      nested: M.nest([{ level: 1, label: 'a', href: '0#a' }, { level: 3, label: 'b', href: '0#b' }, { level: 2, label: 'c', href: '1#c' },
        { level: 1, label: 'd', href: '2#d' }]),
      hrefs: Array.from(prepared.querySelectorAll('a'), (a) => a.getAttribute('href')),
      inline: prepared.querySelector('img').getAttribute('src').slice(0, 10),
      note: prepared.querySelector('.tomel-blocked').textContent,
    };`);
  assert.deepEqual(got.cuts, [['h1 p', 'h2 p', 'h2', 'h2'], ['p', 'h1 p', 'h1'], ['p p'], ['h2', 'h2']]);
  assert.deepEqual(got.levels, [1, 2, 0]);
  assert.deepEqual(got.titles, ['plain notes', 'Given', 'Heading']);
  assert.deepEqual(got.fields, [{ tags: ['a', 'b'] }, { tags: 'x', authors: ['One', 'Two'], later: 'q' }, { list: [] }, {}]);
  assert.deepEqual(got.nested, [
    { label: 'a', href: '0#a', subitems: [{ label: 'b', href: '0#b', subitems: null }, { label: 'c', href: '1#c', subitems: null }] },
    { label: 'd', href: '2#d', subitems: null },
  ]);
  assert.deepEqual(got.hrefs, ['#tomel-md:other.MD', 'other.txt', '#here']);
  assert.equal(got.inline, 'data:image');
  assert.equal(got.note, 'Picture from the web, not loaded: ftp://far/x.png');
});

test('a section is built when it is first shown or searched, and search, contents and links reach the others', async () => {
  const got = await run(`const base = __t.doc('Field notes.md');
    const rendered = await zirnShell.invoke('markdown_render', { id: base.id });
    const asked = [];
    const picture = (path) => { asked.push(path); return zirnShell.invoke('markdown_picture', { id: base.id, path }); };
    const book = await TomelMarkdown.makeMarkdownBook({ rendered, name: base.name, picture });
    const before = asked.length;
    const sizes = book.sections.map((s) => s.size);
    const raw = await TomelMarkdown.makeMarkdownBook({ rendered: { html: '<h1>a</h1><p>x</p><h1>b</h1>', frontMatter: null }, name: 'x.md' });
    await book.sections[0].load();
    const afterFirst = asked.length;
    const picturePage = await book.sections[1].createDocument();
    const again = await book.sections[1].load();
    const same = again === await book.sections[1].load();
    book.destroy();
    // A book closed before its sections were built reads nothing more and makes no address.
    const shut = await TomelMarkdown.makeMarkdownBook({ rendered, name: base.name, picture });
    shut.destroy();
    const late = (await shut.sections[1].createDocument()).querySelector('.tomel-blocked').textContent;
    const refused = await shut.sections[0].load().then(() => null, (e) => e.message);

    // A second view of the file, where only the first section has been shown.
    const d = new TomelBookDocument({ id: base.id, name: base.name, opened: base.opened, invoke: zirnShell.invoke,
      host: document.getElementById('viewer-host') });
    d.keepId = true;
    await d.load();
    const groups = [];
    const count = await d.search('greet', {}, (g) => groups.push(g), () => {});
    await d.showMatch(groups[0].items[0].cfi);
    const code = __t.shown(d).querySelector('code.language-js');
    const found = { count, label: groups[0].label, coloured: code.classList.contains('hljs') };
    await d.goToDestination('2#formulas');
    const formulas = !!__t.shown(d).querySelector('span.tomel-math math');
    const target = d.book.resolveHref('#code');
    await d.destroy();
    return { before, afterFirst, pictures: asked, note: picturePage.querySelector('.tomel-blocked').textContent, same,
      found, formulas, target: target.index, late, refused, html: rendered.html.length, sizes,
      rawSizes: raw.sections.map((s) => s.size) };`);
  assert.equal(got.before, 0, 'no picture is read before a section is shown');
  assert.equal(got.afterFirst, 0, 'the first section has none');
  assert.deepEqual(got.pictures, ['pics/dot.png'], 'the picture section read its picture once, for both its uses');
  assert.equal(got.note, 'far away: Picture from the web, not loaded: https://example.org/far.png');
  assert.equal(got.same, true);
  assert.deepEqual(got.found, { count: 1, label: 'Code', coloured: true });
  assert.equal(got.formulas, true);
  assert.equal(got.target, 3);
  assert.equal(got.late, 'A dot: Picture not shown: pics/dot.png (the document is closed)');
  assert.equal(got.refused, 'the document is closed');
  // Each section measures its part of the rendered HTML; raw headings without ids, their text.
  assert.equal(got.sizes.reduce((a, b) => a + b, 0), got.html);
  assert.ok(got.sizes.every((n) => n > 1), JSON.stringify(got.sizes));
  assert.deepEqual(got.rawSizes, [3, 2]);
});

test('what the sanitiser drops is not in the contents, and the bridge answers as the scheme does', async () => {
  const got = await run(`const book = await TomelMarkdown.makeMarkdownBook({ name: 'x.md', picture: () => Promise.reject(new Error('none')),
      rendered: { html: '<h2 id="a">A</h2><p>x</p><h2 id="b">B</h2><p id="late">late</p>'
        + '<noscript><h2 id="hid">Hidden</h2></noscript><object><h3 id="in">In</h3></object>', frontMatter: null } });
    const id = __t.doc('Field notes.md').id;
    const bridged = await zirnShell.invoke('markdown_render', { id });
    const scheme = await zirnShell.invoke('markdown_render', { id }, {});
    const refusal = async (options) => { try { await zirnShell.invoke('markdown_render', { id: 'nope' }, options); return null; } catch (e) { return e; } };
    return { toc: book.toc.map((e) => e.label), hidden: book.resolveHref('#hid').index, late: book.resolveHref('#late').index,
      same: JSON.stringify(bridged) === JSON.stringify(scheme), html: bridged.html.length > 0,
      refusals: [await refusal(undefined), await refusal({})] };`);
  assert.deepEqual(got.toc, ['A', 'B']);
  assert.equal(got.hidden, 0, 'an id the sanitiser drops is no target');
  assert.equal(got.late, 1);
  assert.equal(got.same, true);
  assert.equal(got.html, true);
  assert.equal(typeof got.refusals[0], 'string');
  assert.equal(got.refusals[0], got.refusals[1]);
});

test('what the window shows of a Markdown document', async () => {
  await run(`TomelDocuments.activate(__t.doc('Field notes.md')); await __t.go(__t.doc('Field notes.md'), 2);`);
  await app.frames(3);
  const shot = path.join(dir, 'markdown.png');
  execFileSync('import', ['-window', 'root', shot], { env: process.env });
  assert.ok(fs.statSync(shot).size > 0);
  if (process.env.TOMEL_SHOTS) fs.copyFileSync(shot, path.join(process.env.TOMEL_SHOTS, 'markdown.png'));
});
