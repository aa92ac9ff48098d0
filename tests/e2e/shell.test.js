// The shell in the real window: the page's policy, the bridge, the permission
// check, events and drops.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, dragAndDrop } = require('./harness');

let app;
before(async () => { app = await launch(); });
after(async () => { if (app) await app.close(); });

test('the window opens at its configured size', async () => {
  // The page's size: with the integrated caption the X window also holds GTK's frame.
  const { value } = await app.run('return zirnShell.window.getCurrentWindow().innerSize()');
  assert.deepEqual(value, { width: 1360, height: 860 });
});

test('the entry page carries the policy with every script hash, style-src untouched', async () => {
  const { value } = await app.run(`
    const r = await fetch('/index.html');
    return { csp: r.headers.get('content-security-policy'), type: r.headers.get('content-type') };`);
  assert.match(value.type, /^text\/html/);
  const directives = Object.fromEntries(value.csp.split('; ').map((d) => {
    const [name, ...sources] = d.split(' ');
    return [name, sources];
  }));
  assert.deepEqual(directives['style-src'], ["'self'", "'unsafe-inline'", 'blob:']);
  assert.deepEqual(directives['script-src'].slice(0, 2), ["'self'", "'wasm-unsafe-eval'"]);
  const hashes = directives['script-src'].slice(2);
  assert.ok(hashes.length > 0);
  for (const h of hashes) assert.match(h, /^'sha256-[A-Za-z0-9+/]{43}='$/);
  assert.deepEqual(directives['object-src'], ["'none'"]);
});

test('an inline script is refused by the policy', async () => {
  const { value } = await app.run(`
    const violation = new Promise((resolve) =>
      document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true }));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    const directive = await Promise.race([violation, new Promise((r) => setTimeout(() => r('none'), 3000))]);
    return { directive, ran: window.__inlineRan === true };`);
  assert.equal(value.ran, false);
  assert.match(value.directive, /script-src/);
});

test('unknown assets are not found rather than the entry page', async () => {
  const { value } = await app.run(`
    const r = await fetch('/no-such-script.js');
    return { status: r.status, type: r.headers.get('content-type') };`);
  assert.equal(value.status, 404);
});

test('a 20 MB raw body comes back intact, with its headers', async () => {
  const value = await app.task(`
    const size = 20 * 1024 * 1024;
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i += 4096) crypto.getRandomValues(bytes.subarray(i, Math.min(size, i + 4096)));
    step();
    const back = new Uint8Array(await zirnShell.probe('echo', bytes));
    step();
    const digest = async (b) => { const d = await crypto.subtle.digest('SHA-256', b); step(); return Array.from(new Uint8Array(d)).join(','); };
    const headers = await zirnShell.probe('headers', new Uint8Array([1]), { headers: { 'tomel-id': 'abc', 'tomel-name': 'Été.pdf' } });
    return { same: back.length === size && (await digest(bytes)) === (await digest(back)), headers };`,
    { what: 'a 20 MB body there and back' });
  assert.equal(value.same, true);
  assert.equal(value.headers['tomel-id'], 'abc');
  assert.equal(value.headers['content-type'], 'application/octet-stream');
});

test('a command that does not exist is rejected by name', async () => {
  const { value } = await app.run(`
    const out = [];
    for (const name of ['no_such_command', 'Launch_pdfs']) {
      try { await zirnShell.invoke(name, {}); out.push('answered'); } catch (e) { out.push(e); }
    }
    return out;`);
  assert.deepEqual(value, ['Command no_such_command not found', 'Command Launch_pdfs not found']);
});

test('a call without the window secret is refused', async () => {
  const { value } = await app.run(`
    const r = await fetch('/__ipc/launch_pdfs', { method: 'POST', body: '{}', headers: { 'content-type': 'application/json' } });
    const frame = document.createElement('iframe');
    frame.src = URL.createObjectURL(new Blob(['<p>book</p>'], { type: 'text/html' }));
    document.body.appendChild(frame);
    await new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    const inFrame = typeof frame.contentWindow.zirnShell;
    frame.remove();
    return { status: r.status, body: await r.json(), inFrame };`);
  assert.equal(value.status, 403);
  assert.match(value.body, /did not come from the application's window/);
  assert.equal(value.inFrame, 'undefined');
});

test('shell operations outside the grant are refused, granted ones work', async () => {
  let value = await app.run(`
    const out = {};
    for (const op of ['maximise', 'setSize', 'hide']) {
      try { await zirnShell.operation('window', op, {}); out[op] = 'allowed'; } catch (e) { out[op] = e; }
    }
    const win = zirnShell.window.getCurrentWindow();
    await win.setTitle('Tomel — test');
    out.title = await win.title();
    await win.setTitle('Tomel');
    out.size = await win.innerSize();
    return out;`);
  assert.equal(value.error, undefined);
  value = value.value;
  for (const op of ['maximise', 'setSize', 'hide']) assert.match(value[op], new RegExp('^window\\.' + op + ' not allowed'));
  assert.equal(value.title, 'Tomel — test');
  assert.ok(value.size.width > 0);
});

test('files dropped on the window reach the page as ids', async () => {
  const dir = fs.mkdtempSync(path.join(app.home, 'drop-'));
  const doc = path.join(dir, 'Quarterly report.pdf');
  fs.writeFileSync(doc, '%PDF-1.7\n%%EOF\n');
  await app.run(`
    window.__drops = [];
    window.__drags = [];
    await zirnShell.event.listen('tomel-dropped', (e) => window.__drops.push(e.payload));
    await zirnShell.webview.getCurrentWebview().onDragDropEvent((e) => window.__drags.push(e.payload.type));`);

  await dragAndDrop(doc);
  await app.web.wait(async () => (await app.run('return window.__drops.length')).value > 0, 10000);
  const { value } = await app.run('return { drops: window.__drops, drags: window.__drags };');
  assert.equal(value.drops.length, 1);
  assert.equal(value.drops[0].opened.length, 1);
  assert.equal(value.drops[0].opened[0].name, 'Quarterly report.pdf');
  assert.match(value.drops[0].opened[0].id, /^[0-9a-f]{32}$/);
  assert.deepEqual(value.drops[0].refused, []);
  assert.ok(value.drags.includes('enter'));
  assert.ok(!value.drops[0].opened[0].name.includes('/'), 'the page never sees the path');
});
