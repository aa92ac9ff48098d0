// Stand-in until its module is written: publishes an empty Tomel.
window.Tomel = Object.freeze({});
