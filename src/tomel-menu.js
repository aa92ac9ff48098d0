// Stand-in until its module is written: publishes an empty TomelMenu.
window.TomelMenu = Object.freeze({});
