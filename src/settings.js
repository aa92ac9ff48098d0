// Stand-in until its module is written: publishes an empty TomelSettings.
window.TomelSettings = Object.freeze({});
