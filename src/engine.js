// The PDF engine loader, the one module that imports pdf.js. The viewer
// component reads the library from the global `pdfjsLib`, so that global is
// set before the component is imported.
//
// Publishes: window.pdfjsLib; resolves Tomel.engine() once with
//   {pdfjsLib, viewer, documentOptions, worker()}
// where documentOptions go to every getDocument call, and worker() gives the
// one worker every document shares (a new one if the last was destroyed).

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
// one worker serves every document; closing a document leaves it running.
// The first may have been started while the page loaded (tomel.js); pdf.js
// does not end a worker it was handed, so its destroy ends that one too.
let shared = null;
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

window.Tomel.engineLoaded(Object.freeze({ pdfjsLib, viewer, documentOptions, worker }));
