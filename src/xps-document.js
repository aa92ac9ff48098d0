// Stand-in until its module is written: publishes an empty TomelXpsDocument.
window.TomelXpsDocument = Object.freeze({});
