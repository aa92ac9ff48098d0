// The PDF engine loader, the one module that imports pdf.js. The viewer
// component reads the library from the global `pdfjsLib`, so that global is
// set before the component is imported.
//
// Publishes: window.pdfjsLib; resolves Tomel.engine() once with
//   {pdfjsLib, viewer, documentOptions, worker(), takeWorker()}
// where documentOptions go to every getDocument call, and worker() gives the
// one worker every document shares (a new one if the last was destroyed);
// takeWorker() gives it with a hold that ends it when the last is given back.

const pdfjsLib = await import('./vendor/pdfjs/pdf.mjs');
globalThis.pdfjsLib = pdfjsLib;
pdfjsLib.GlobalWorkerOptions.workerSrc = 'vendor/pdfjs/pdf.worker.mjs';
const viewer = await import('./vendor/pdfjs/pdf_viewer.mjs');

// The worker imports the image decoders' JavaScript fallbacks from wasmUrl,
// and a relative address would resolve against the worker's own folder.
const wasmUrl = new URL('vendor/pdfjs/wasm/', document.baseURI).href;

const documentOptions = Object.freeze({
  cMapUrl: 'vendor/pdfjs/cmaps/',
  cMapPacked: true,
  standardFontDataUrl: 'vendor/pdfjs/standard_fonts/',
  wasmUrl,
  isEvalSupported: false,
  enableXfa: false,
});

// Starting a worker costs a second or so of parsing its script under load:
// one worker serves every document. It keeps a script heap of its own (about
// ten megabytes more after thirty documents), so it ends when the last
// document that took it gives it back, and the next document starts afresh.
// The first may have been started while the page loaded (tomel.js); pdf.js
// does not end a worker it was handed, so its destroy ends that one too.
let shared = null;
let users = 0;
function adopt(port) {
  const adopted = new pdfjsLib.PDFWorker({ name: 'tomel-pdf', port });
  const destroy = adopted.destroy.bind(adopted);
  adopted.destroy = () => { destroy(); port.terminate(); };
  return adopted;
}
function worker() {
  if (!shared || shared.destroyed) {
    const early = window.Tomel.takeEarlyWorker();
    shared = early ? adopt(early) : new pdfjsLib.PDFWorker({ name: 'tomel-pdf' });
  }
  return shared;
}
// A document takes the worker for as long as it is open; the hold's giveBack()
// counts once however often it is called.
function takeWorker() {
  const taken = worker();
  users += 1;
  let given = false;
  return {
    worker: taken,
    giveBack() {
      if (given) return;
      given = true;
      users -= 1;
      if (users === 0 && shared === taken) {
        shared = null;
        taken.destroy();
      }
    },
  };
}

window.Tomel.engineLoaded(Object.freeze({ pdfjsLib, viewer, documentOptions, worker, takeWorker }));
