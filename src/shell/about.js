// Stand-in until its module is written: publishes an empty ZirnAbout.
window.ZirnAbout = Object.freeze({});
