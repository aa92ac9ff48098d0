// The shell's page interface, injected into the top frame before the page's
// own scripts. It publishes one global, `zirnShell`.
//
// Every call carries this load's secret, which lives only in this closure:
// book frames share the page's origin, and a request without the secret is
// refused natively. The originals of fetch and JSON are captured now, before
// any other script can replace them, so the secret never passes through code
// another frame planted.
(() => {
  'use strict';
  if (window.top !== window || window.zirnShell) return;

  const SECRET = '__ZIRN_LOAD_SECRET__';
  const ORIGIN = location.origin;
  const fetchOriginal = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const ArrayBufferCtor = ArrayBuffer;
  const isView = ArrayBuffer.isView;
  const PromiseCtor = Promise;
  const setTimeoutOriginal = window.setTimeout.bind(window);

  // The web-process bridge, when the engine loaded it: taken into this closure
  // and removed from the window before any page or frame script can see it.
  const callBridge = typeof window.__zirnCall === 'function' ? window.__zirnCall : null;
  if (callBridge) delete window.__zirnCall;
  const giveBack = typeof window.__zirnGiveBackMemory === 'function' ? window.__zirnGiveBackMemory : null;
  if (giveBack) delete window.__zirnGiveBackMemory;

  function bridged(command, args) {
    const text = stringify(args === undefined ? {} : args);
    return new PromiseCtor((resolve, reject) => {
      // The answer arrives outside any task of the page, where the engine runs
      // no promise reactions: settling from a timer task lets them run.
      callBridge(SECRET, command, text, (kind, value) => setTimeoutOriginal(() => {
        // The bridge's buffer is pinned to its memory (it was filled natively),
        // so it could never be handed to a worker: the page gets a copy of its own.
        if (kind === 'bytes') { resolve(value.slice(0)); return; }
        let parsed = value;
        try { parsed = value === '' ? null : parse(value); } catch (_) { /* plain text */ }
        if (kind === 'json') resolve(parsed); else reject(parsed);
      }, 0));
    });
  }

  // WebKit crashes on Blob and File request bodies: bytes go as ArrayBuffers.
  async function bytesOf(body) {
    if (body instanceof ArrayBufferCtor) return body;
    if (isView(body)) return body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength);
    if (typeof Blob !== 'undefined' && body instanceof Blob) return await body.arrayBuffer();
    return null;
  }

  async function call(path, args, options) {
    const headers = { 'tomel-secret': SECRET };
    let body = await bytesOf(args);
    if (body) {
      headers['content-type'] = 'application/octet-stream';
      const extra = (options && options.headers) || {};
      for (const name of Object.keys(extra)) headers[String(name).toLowerCase()] = String(extra[name]);
    } else {
      headers['content-type'] = 'application/json';
      body = stringify(args === undefined ? {} : args);
    }
    const response = await fetchOriginal(ORIGIN + path, { method: 'POST', headers, body });
    const type = response.headers.get('content-type') || '';
    if (!response.ok) {
      const text = await response.text();
      let message = text;
      try { message = parse(text); } catch (_) { /* plain text */ }
      throw message;
    }
    if (type.startsWith('application/json')) {
      const text = await response.text();
      return text === '' ? null : parse(text);
    }
    return await response.arrayBuffer();
  }

  const probe = (what, args, options) => call('/__test/' + what, args, options);
  // Calls with JSON arguments take the bridge: its answers do not wait for the
  // window's main loop, which is busy while the window paints, and its bytes
  // do not come 8 KiB at a time. Raw bodies and their headers take the scheme.
  const invoke = (command, args, options) => (callBridge && !options
    && !(args instanceof ArrayBufferCtor) && !isView(args) && !(typeof Blob !== 'undefined' && args instanceof Blob)
    ? bridged(command, args)
    : call('/__ipc/' + encodeURIComponent(command), args, options));
  const op = (area, name, args) => call('/__shell/' + area + '/' + name, args || {});

  // Events: the native side calls __zirnShellEvent with the secret; the page
  // listens by name.
  const listeners = new Map();
  let nextId = 1;
  function listen(name, handler) {
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => { const set = listeners.get(name); if (set) set.delete(id); };
    return Promise.resolve(unlisten);
  }
  async function once(name, handler) {
    const unlisten = await listen(name, (event) => { unlisten(); handler(event); });
    return unlisten;
  }
  function deliver(name, payload) {
    const set = listeners.get(name);
    const results = [];
    if (!set) return results;
    for (const handler of Array.from(set.values())) {
      try { results.push(handler({ event: name, windowLabel: 'main', payload })); } catch (e) { console.error(e); }
    }
    return results;
  }

  // A close request waits for every listener: any may hold it (unsaved work).
  async function closeRequested() {
    let held = false;
    const event = { event: 'zirn://close-requested', payload: null, preventDefault() { held = true; } };
    const set = listeners.get('zirn://close-requested');
    if (set) {
      for (const handler of Array.from(set.values())) {
        try { await handler(event); } catch (e) { console.error(e); }
      }
    }
    if (!held) await op('window', 'destroy');
  }

  Object.defineProperty(window, '__zirnShellEvent', {
    value(secret, name, payload) {
      if (secret !== SECRET) return;
      if (name === 'zirn://close-requested') { closeRequested(); return; }
      deliver(name, payload);
    },
    writable: false, configurable: false, enumerable: false,
  });

  const windowEvent = (name) => (handler) => listen(name, handler);
  const currentWindow = Object.freeze({
    label: 'main',
    minimize: () => op('window', 'minimise'),
    toggleMaximize: () => op('window', 'toggleMaximise'),
    close: () => op('window', 'close'),
    destroy: () => op('window', 'destroy'),
    setTitle: (title) => op('window', 'setTitle', { title }),
    title: () => op('window', 'title'),
    startDragging: () => op('window', 'startDragging'),
    startResizeDragging: (direction) => op('window', 'startResizeDragging', { direction }),
    setFullscreen: (fullscreen) => op('window', 'setFullscreen', { fullscreen }),
    isFullscreen: () => op('window', 'isFullscreen'),
    isMaximized: () => op('window', 'isMaximised'),
    isMinimized: () => op('window', 'isMinimised'),
    isFocused: () => op('window', 'isFocused'),
    setBackgroundColor: (colour) => op('window', 'setBackgroundColour', { colour }),
    innerSize: () => op('window', 'innerSize'),
    outerSize: () => op('window', 'outerSize'),
    scaleFactor: () => op('window', 'scaleFactor'),
    theme: () => op('window', 'theme'),
    onResized: windowEvent('zirn://resized'),
    onFocusChanged: (handler) => listen('zirn://focus-changed', handler),
    onCloseRequested: windowEvent('zirn://close-requested'),
    listen: (name, handler) => listen(name, handler),
  });

  // Arguments go to the shell as given: it checks their types and answers a
  // wrong one with an error naming the argument.
  // Drag notices, so the page can light its drop zone; the drop itself reaches
  // the application natively.
  const currentWebview = Object.freeze({
    label: 'main',
    setZoom: (factor) => op('webview', 'setZoom', { factor }),
    onDragDropEvent: (handler) => {
      const names = ['enter', 'over', 'drop', 'leave'];
      const offs = names.map((type) => listen('zirn://drag-' + type, (e) => handler({ payload: { type, ...(e.payload || {}) } })));
      return Promise.all(offs).then((fns) => () => fns.forEach((f) => f()));
    },
  });

  const shell = {
    invoke,
    operation: op,
    probe,
    // The web process's allocator returns the memory it holds free (after documents close);
    // with `everything` (none left open) the engine's heap and caches are emptied too.
    giveBackMemory: (everything) => { if (giveBack) giveBack(everything === true); },
    event: Object.freeze({
      listen, once,
      emit: (name, payload) => { deliver(name, payload); return Promise.resolve(); },
    }),
    window: Object.freeze({ getCurrentWindow: () => currentWindow }),
    webview: Object.freeze({ getCurrentWebview: () => currentWebview }),
    app: Object.freeze({
      getName: () => op('app', 'name'),
      getVersion: () => op('app', 'version'),
      getIdentifier: () => op('app', 'identifier'),
    }),
  };
  Object.defineProperty(window, 'zirnShell', { value: shell, writable: false, configurable: false, enumerable: true });
})();
