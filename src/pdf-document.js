// Stand-in until its module is written: publishes an empty TomelPdfDocument.
window.TomelPdfDocument = Object.freeze({});
