// Stand-in until its module is written: publishes an empty ZirnReveal.
window.ZirnReveal = Object.freeze({});
