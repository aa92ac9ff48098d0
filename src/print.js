// Stand-in until its module is written: publishes an empty TomelPrint.
window.TomelPrint = Object.freeze({});
