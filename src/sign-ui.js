// Stand-in until its module is written: publishes an empty TomelSignUI.
window.TomelSignUI = Object.freeze({});
