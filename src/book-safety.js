// Stand-in until its module is written: publishes an empty TomelBookSafety.
window.TomelBookSafety = Object.freeze({});
