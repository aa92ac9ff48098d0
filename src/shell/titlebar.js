// Stand-in until its module is written: publishes an empty ZirnTitlebar.
window.ZirnTitlebar = Object.freeze({});
