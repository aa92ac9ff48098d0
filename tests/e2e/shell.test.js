// The shell in the real window: the page's policy, the bridge, the permission
// check, events and drops.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch, dragAndDrop } = require('./harness');
const { APP_ID } = require('./desktop');

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch (_) { return false; } };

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

// Bytes answers travel through a module the engine loads into its web
// process; only the injected interface may hold its function.
test('the call bridge is loaded, out of reach of page and frame scripts, and answers as the scheme does', async () => {
  const children = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try { return fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1] === String(app.pid); } catch (_) { return false; }
  });
  const loaded = children.some((p) => {
    try { return fs.readFileSync(`/proc/${p}/maps`, 'utf8').includes('libzirn_webext.so'); } catch (_) { return false; }
  });
  assert.equal(loaded, true, 'no web process of the window holds the bridge module');

  const { value } = await app.run(`
    const reach = [typeof window.__zirnCall, typeof window.__zirnGiveBackMemory];
    for (const src of [URL.createObjectURL(new Blob(['<p>book</p>'], { type: 'text/html' })), 'about:blank']) {
      const frame = document.createElement('iframe');
      frame.src = src;
      const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
      document.body.appendChild(frame);
      await loaded;
      reach.push(typeof frame.contentWindow.__zirnCall, typeof frame.contentWindow.top.__zirnCall);
      frame.remove();
    }
    const answer = async (args, options) => {
      try { await zirnShell.invoke('read_range', args, options); return 'answered'; } catch (e) { return e; }
    };
    const errors = [];
    // The last travels in a memory file beside its frame: it is longer than a frame holds.
    for (const args of [{ id: 'nope', start: 0, length: 1 }, { id: 5, start: 0, length: 1 }, { start: 0 }, { id: 'x'.repeat(100000), start: 0, length: 1 }]) {
      errors.push([await answer(args), await answer(args, {})]);
    }
    // A JSON answer longer than a frame holds, written and read back on both roads.
    const big = { words: Array.from({ length: 6000 }, (_, i) => 'word ' + i) };
    const key = 'ui.tomel.bridgeProbe';
    await zirnShell.invoke('set_setting', { key, value: big });
    const back = [await zirnShell.invoke('get_setting', { key }), await zirnShell.invoke('get_setting', { key }, {})];
    const bigBack = back.map((v) => JSON.stringify(v) === JSON.stringify(big));
    return { reach, errors, bigBack, size: JSON.stringify(big).length };`);
  assert.deepEqual(value.reach, ['undefined', 'undefined', 'undefined', 'undefined', 'undefined', 'undefined']);
  assert.equal(value.errors.length, 4);
  for (const [bridged, scheme] of value.errors) {
    assert.equal(typeof bridged, 'string');
    assert.notEqual(bridged, 'answered');
    assert.equal(bridged, scheme);
  }
  assert.ok(value.size > 64 * 1024, 'the setting is longer than a frame');
  assert.deepEqual(value.bigBack, [true, true]);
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

test('a wrongly typed argument to a shell operation is an error naming it, and the window lives on', async () => {
  const value = await app.value(`
    const win = zirnShell.window.getCurrentWindow();
    const view = zirnShell.webview.getCurrentWebview();
    const calls = [
      ['zoom', () => view.setZoom(undefined)],
      ['zoomNaN', () => view.setZoom(NaN)],
      ['zoomFar', () => view.setZoom(40)],
      ['colour', () => win.setBackgroundColor(['a', 'b', 'c'])],
      ['title', () => win.setTitle(5)],
      ['fullscreen', () => win.setFullscreen('yes')],
      ['edge', () => win.startResizeDragging('Up')],
      ['point', () => zirnShell.operation('window', 'monitorFromPoint', { x: '1' })],
      ['join', () => zirnShell.operation('path', 'join', { paths: 'a/b' })],
      ['exit', () => zirnShell.process.exit('now')],
    ];
    const out = {};
    for (const [name, call] of calls) {
      try { await call(); out[name] = 'answered'; } catch (e) { out[name] = e; }
    }
    out.titleAfter = await win.title();
    out.size = await win.innerSize();
    return out;`);
  const args = (key, op, reason) => `invalid args \`${key}\` for command \`${op}\`: ${reason}`;
  assert.deepEqual(value, {
    zoom: args('factor', 'webview.setZoom', 'command webview.setZoom missing required key factor'),
    zoomNaN: args('factor', 'webview.setZoom', 'expected a number, found null'),
    zoomFar: args('factor', 'webview.setZoom', 'expected a factor above 0.2 and below 5, found 40.0'),
    colour: args('colour', 'window.setBackgroundColour',
      'expected [red, green, blue] or [red, green, blue, alpha] of integers 0 to 255, or a colour text, found the string "a"'),
    title: args('title', 'window.setTitle', 'expected a string, found the integer 5'),
    fullscreen: args('fullscreen', 'window.setFullscreen', 'expected a boolean, found the string "yes"'),
    edge: args('direction', 'window.startResizeDragging',
      'expected one of North, South, East, West, NorthWest, NorthEast, SouthWest, SouthEast, found the string "Up"'),
    point: args('x', 'window.monitorFromPoint', 'expected a number, found the string "1"'),
    join: args('paths', 'path.join', 'expected an array of strings, found the string "a/b"'),
    exit: args('code', 'process.exit', 'expected an integer from -2147483648 to 2147483647, found the string "now"'),
    titleAfter: 'Tomel',
    size: { width: 1360, height: 860 },
  });
  assert.ok(alive(app.pid), 'the application is still running');
});

test('every operation the page modules call is offered, and answers in this system\'s terms', async () => {
  const value = await app.value(`
    const op = zirnShell.operation;
    const out = {};
    const ask = async (name, call) => { try { out[name] = { value: await call() }; } catch (e) { out[name] = { error: e }; } };
    await ask('appName', () => zirnShell.app.getName());
    await ask('appVersion', () => zirnShell.app.getVersion());
    await ask('configDir', () => op('path', 'resolveDirectory', { directory: 'appConfig' }));
    await ask('dataFile', () => op('path', 'resolveDirectory', { directory: 'appData', path: 'drafts/a.json' }));
    await ask('unknownDir', () => op('path', 'resolveDirectory', { directory: 'secrets' }));
    await ask('join', () => op('path', 'join', { paths: ['/a', 'b', '../c.pdf'] }));
    await ask('base', () => op('path', 'basename', { path: '/a/c.pdf', ext: '.pdf' }));
    await ask('dir', () => op('path', 'dirname', { path: '/a/c.pdf' }));
    await ask('ext', () => op('path', 'extname', { path: '/a/c.pdf' }));
    await ask('absolute', () => op('path', 'isAbsolute', { path: 'a' }));
    await ask('normal', () => op('path', 'normalise', { path: '/a/./b/..' }));
    await ask('resolved', () => op('path', 'resolve', { paths: ['/x', 'y'] }));
    await ask('register', () => op('app', 'registerListener', { event: 'back-button', handler: 7 }));
    await ask('remove', () => op('app', 'removeListener', { event: 'back-button', handler: 7 }));
    await ask('removeAgain', () => op('app', 'removeListener', { event: 'back-button', handler: 7 }));
    await ask('resource', () => op('resources', 'close', { rid: 3 }));
    await ask('check', () => zirnShell.updater.check());
    await ask('install', () => op('updater', 'downloadAndInstall'));
    // An event emitted through the shell comes back to the page's listeners.
    const heard = [];
    const unlisten = await zirnShell.event.listen('probe-event', (e) => heard.push(e.payload));
    await ask('emit', () => op('event', 'emit', { event: 'probe-event', payload: { n: 1 } }));
    await ask('emitTo', () => op('event', 'emitTo', { target: 'main', event: 'probe-event', payload: 2 }));
    await ask('emitElsewhere', () => op('event', 'emitTo', { target: 'other', event: 'probe-event' }));
    for (let i = 0; i < 100 && heard.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
    unlisten();
    out.heard = heard;
    out.members = {
      dialog: Object.keys(zirnShell.dialog).sort(),
      process: Object.keys(zirnShell.process).sort(),
      updater: Object.keys(zirnShell.updater).sort(),
    };
    return out;`);
  const config = path.join(app.folders.XDG_CONFIG_HOME, APP_ID);
  const data = path.join(app.folders.XDG_DATA_HOME, APP_ID);
  assert.deepEqual(value, {
    appName: { value: 'ZirnTomel' },
    appVersion: { value: '0.8.0' },
    configDir: { value: config },
    dataFile: { value: path.join(data, 'drafts', 'a.json') },
    unknownDir: { error: '"secrets" is not a folder this system knows' },
    join: { value: '/a/c.pdf' },
    base: { value: 'c' },
    dir: { value: '/a' },
    ext: { value: 'pdf' },
    absolute: { value: false },
    normal: { value: '/a' },
    resolved: { value: '/x/y' },
    register: { value: null },
    remove: { value: null },
    removeAgain: { error: 'no listener 7 is registered for back-button' },
    resource: { error: 'no resource 3 is held by this window' },
    check: { error: 'no update service is configured for this build' },
    install: { error: 'no update service is configured for this build' },
    emit: { value: null },
    emitTo: { value: null },
    emitElsewhere: { error: 'there is no window "other" to emit to' },
    heard: [{ n: 1 }, 2],
    members: {
      dialog: ['ask', 'confirm', 'message', 'open', 'save'],
      process: ['exit', 'relaunch'],
      updater: ['check', 'download', 'downloadAndInstall', 'install', 'site'],
    },
  });
});

test('a message dialog answers the button pressed', async () => {
  const cases = [[{}, 'Return', 'Ok'], [{ buttons: 'OkCancel' }, 'Escape', 'Cancel'], [{ buttons: 'YesNo' }, 'Return', 'Yes']];
  for (const [options, key, want] of cases) {
    await app.value(`window.__answer = null;
      zirnShell.dialog.message('Dialog probe', { title: 'Dialog probe', ...arguments[0] })
        .then((a) => { window.__answer = a; }, (e) => { window.__answer = 'error: ' + e; });`, options);
    // No window manager here: the dialog is found by its title and given the
    // focus directly. A window found while GTK is still making or replacing it
    // can be gone by the next call, so each try starts with a fresh search.
    await app.web.wait(async () => {
      if ((await app.value('return window.__answer')) !== null) return true;
      try {
        const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Dialog probe$'], { encoding: 'utf8' })
          .trim().split('\n');
        const id = ids[ids.length - 1];
        execFileSync('xdotool', ['windowfocus', '--sync', id], { stdio: 'ignore' });
        execFileSync('xdotool', ['key', '--window', id, key], { stdio: 'ignore' });
      } catch (_) { /* not there yet, or already gone */ }
      await new Promise((r) => setTimeout(r, 200));
      return (await app.value('return window.__answer')) !== null;
    }, 15000, 'the dialog to answer');
    assert.equal(await app.value('return window.__answer'), want, JSON.stringify(options));
    // The next case must not find this dialog while it is still going away.
    await app.web.wait(async () => {
      try {
        execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Dialog probe$'], { stdio: 'ignore' });
        return false;
      } catch (_) { return true; }
    }, 10000, 'the dialog to close');
  }
});

test('windows without a title of their own show the application\'s name, never its identifier', async () => {
  // GTK titles an untitled window, such as the file chooser, with the application's
  // name; its X client leader carries that same default title.
  await app.value("await zirnShell.window.getCurrentWindow().setTitle('Tomel main window');");
  try {
    const named = (pattern) => {
      try { return execFileSync('xdotool', ['search', '--name', pattern], { encoding: 'utf8' }).trim(); } catch (_) { return ''; }
    };
    assert.equal(named('^' + APP_ID.replace(/\./g, '\\.') + '$'), '', 'no window is titled with the identifier');
    assert.notEqual(named('^Tomel$'), '', 'the default title is the name');
  } finally {
    await app.value("await zirnShell.window.getCurrentWindow().setTitle('Tomel');");
  }
});

test('the page cannot reload or submit itself away; the driver\'s reload still works', async () => {
  const refusals = () => app.consoleLines().filter((l) => l.includes("navigation: refused the page's own navigation")).length;
  // A submit button's submit is cancelled by the page itself before it could
  // navigate; what the page cannot cancel is refused by the shell.
  const submitted = await app.value(`const f = document.createElement('form'); const b = document.createElement('button');
    f.appendChild(b); document.body.appendChild(f);
    let cancelled = null;
    window.addEventListener('submit', (e) => { cancelled = e.defaultPrevented; }, { once: true });
    b.click(); f.remove();
    return cancelled;`);
  assert.equal(submitted, true, 'a form\'s submit button is cancelled by the page');
  const tries = [
    ['location.reload()', 'location.reload()'],
    ['form.submit()', `const f = document.createElement('form'); f.method = 'post'; document.body.appendChild(f); f.submit();`],
    ['an address of the page', "location.href = location.origin + '/index.html'"],
  ];
  await app.value('window.__sameDocument = true;');
  for (const [what, script] of tries) {
    const before = refusals();
    await app.value(`setTimeout(() => { ${script} }, 0);`);
    await app.web.wait(async () => refusals() > before, 10000, what + ' is refused');
    assert.equal(await app.value('return window.__sameDocument === true'), true, what + ' left the document in place');
  }
  // A fragment stays in the document.
  await app.value("location.hash = '#help-start'; location.hash = '';");
  assert.equal(await app.value('return window.__sameDocument === true'), true);

  await app.web.navigate().refresh();
  await app.ready();
  assert.equal(await app.value('return window.__sameDocument === undefined'), true, 'the driver reloaded the page');
});
