// Stand-in until its module is written: publishes an empty TomelDialog.
window.TomelDialog = Object.freeze({});
