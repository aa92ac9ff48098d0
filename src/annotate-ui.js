// Stand-in until its module is written: publishes an empty TomelAnnotateUI.
window.TomelAnnotateUI = Object.freeze({});
