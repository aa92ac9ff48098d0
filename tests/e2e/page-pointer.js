// Real pointer input on a PDF page through the X server: PDF points of a
// page on the screen, presses, drags and key strokes by xdotool. The page's
// own `__doc` and `__layer` globals name the document and its layer.
'use strict';

const { execFileSync } = require('node:child_process');

const xdo = (...args) => execFileSync('xdotool', args.map(String));
// The X server takes the pointer's steps in order; a short pause lets the
// engine see each as its own motion rather than one jump.
const pause = (ms = 40) => new Promise((r) => setTimeout(r, ms));

function pointer(app) {
  let origin = null;
  // The web view's origin on the screen, from one real pointer move.
  async function screenOf(client) {
    if (!origin) {
      await app.value(`window.__move = null;
        document.addEventListener('mousemove', (e) => { __move = [e.clientX, e.clientY]; }, true); return 1;`);
      xdo('mousemove', 300, 300);
      await pause();
      xdo('mousemove', 310, 320);
      await app.until('return !!__move && __move[0] !== 300;', { what: 'a pointer move reaches the page', step: 5000 });
      const [cx, cy] = await app.value('return __move;');
      origin = [310 - cx, 320 - cy];
    }
    return [Math.round(client[0] + origin[0]), Math.round(client[1] + origin[1])];
  }

  // A PDF point of page n on the screen.
  async function screen(x, y, n = 1) {
    const client = await app.value(`const view = __doc.viewer.getPageView(arguments[2] - 1);
      const div = view.div; const b = div.getBoundingClientRect();
      const [vx, vy] = __layer.toView(arguments[2], arguments[0], arguments[1]);
      return [b.left + div.clientLeft + vx * div.clientWidth / view.viewport.width,
        b.top + div.clientTop + vy * div.clientHeight / view.viewport.height];`, x, y, n);
    return screenOf(client);
  }

  async function watchUps() {
    await app.value(`if (window.__ups === undefined) {
      window.__ups = 0; __doc.scroller.addEventListener('pointerup', () => { window.__ups += 1; });
    } return true;`);
  }

  // Presses at `from`, passes through `via`, lets go at the last point (PDF points of page 1).
  async function gesture(from, ...via) {
    await watchUps();
    const ups = await app.value('return __ups;');
    const points = [];
    for (const p of [from, ...via]) points.push(await screen(p[0], p[1]));
    xdo('mousemove', ...points[0]);
    await pause();
    xdo('mousedown', 1);
    for (const p of points.slice(1)) {
      await pause();
      xdo('mousemove', ...p);
    }
    await pause();
    xdo('mouseup', 1);
    await app.until(`return __ups > ${ups};`, { what: 'the release reaches the page', step: 10000 });
  }

  return { screenOf, screen, gesture, watchUps };
}

const near = (assert, got, want, tol, what) => {
  assert.equal(got.length, want.length, what);
  got.forEach((v, i) => assert.ok(Math.abs(v - want[i]) <= tol, `${what}: ${JSON.stringify(got)} is not ${JSON.stringify(want)}`));
};

module.exports = { xdo, pause, pointer, near };
