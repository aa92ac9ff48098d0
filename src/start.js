// Stand-in until its module is written: publishes an empty TomelStart.
window.TomelStart = Object.freeze({});
