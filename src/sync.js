// Stand-in until its module is written: publishes an empty TomelSync.
window.TomelSync = Object.freeze({});
