// The PDF engine loader, the one module that imports pdf.js. The viewer
// component reads the library from the global `pdfjsLib`, so that global is
// set before the component is imported.
//
// Publishes: window.pdfjsLib; resolves Tomel.engine() once with
//   {pdfjsLib, viewer, documentOptions}
// where documentOptions go to every getDocument call.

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

window.Tomel.engineLoaded(Object.freeze({ pdfjsLib, viewer, documentOptions }));
