// Stand-in until its module is written: publishes an empty TomelSaving.
window.TomelSaving = Object.freeze({});
