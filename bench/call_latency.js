// The time one small call takes from the page and back, through the call
// channel the page uses for calls with JSON arguments, against the same call
// over the scheme road, whose requests and answers pass the window's main
// loop: once with the window idle, once while it paints every frame (an
// animation over the whole window, as scrolling a document does). Calls go one
// after another, the two roads interleaved in blocks of 20, each block timed
// whole; the ratio is the scheme's median over the channel's.
//
// xvfb-run -a -s "-screen 0 1920x1080x24" node bench/call_latency.js
//   TOMEL_BUILD_DIR picks the build; CALLS the calls a road makes in each state (400).
'use strict';

const os = require('node:os');
const { launch } = require('../tests/e2e/harness');

const CALLS = Number(process.env.CALLS) || 400;
const BLOCK = 20;

async function measure(app, painting) {
  return app.value(`
    const host = document.body;
    let cover = null;
    if (${painting}) {
      cover = document.createElement('div');
      cover.style.cssText = 'position:fixed;inset:0;z-index:99999;pointer-events:none;'
        + 'background:linear-gradient(90deg,#fff0,#08f4);animation:latency-paint 0.5s linear infinite alternate';
      const style = document.createElement('style');
      style.textContent = '@keyframes latency-paint { from { opacity: 0.2 } to { opacity: 0.9 } }';
      cover.append(style);
      host.append(cover);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    }
    const times = { channel: [], scheme: [] };
    for (let done = 0; done < ${CALLS}; done += ${BLOCK}) {
      for (const road of (done / ${BLOCK}) % 2 ? ['scheme', 'channel'] : ['channel', 'scheme']) {
        // The page's clock counts whole milliseconds: a block is timed, not a call.
        const t = performance.now();
        for (let i = 0; i < ${BLOCK}; i++) {
          // Options send a call over the scheme even where the channel is present.
          await zirnShell.invoke('launch_pdfs', {}, road === 'scheme' ? {} : undefined);
        }
        times[road].push((performance.now() - t) / ${BLOCK});
      }
    }
    if (cover) cover.remove();
    return times;`);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const app = await launch();
  const results = [];
  try {
    await app.ready();
    await app.value('await zirnShell.invoke("launch_pdfs", {}); return true;');
    for (const painting of [false, true]) {
      const load = os.loadavg()[0].toFixed(1);
      results.push({ painting, load, times: await measure(app, painting) });
    }
  } finally {
    await app.close();
  }
  for (const { painting, load, times } of results) {
    console.log(`one small call and its answer, ${CALLS} a road, window ${painting ? 'painting every frame' : 'idle'} (load ${load}):`);
    for (const road of ['channel', 'scheme']) {
      const xs = times[road];
      const sorted = [...xs].sort((a, b) => a - b);
      console.log(`  ${road.padEnd(8)} median ${median(xs).toFixed(2)} ms a call  [blocks from ${sorted[0].toFixed(2)} to ${sorted[sorted.length - 1].toFixed(2)}]`);
    }
    console.log(`  ratio scheme / channel: ${(median(times.scheme) / median(times.channel)).toFixed(2)}`);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
