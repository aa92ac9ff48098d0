// Stand-in until its module is written: publishes an empty ZirnNameInDocuments.
window.ZirnNameInDocuments = Object.freeze({});
