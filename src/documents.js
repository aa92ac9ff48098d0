// Stand-in until its module is written: publishes an empty TomelDocuments.
window.TomelDocuments = Object.freeze({});
