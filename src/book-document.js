// Stand-in until its module is written: publishes an empty TomelBookDocument.
window.TomelBookDocument = Object.freeze({});
