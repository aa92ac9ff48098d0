// Stand-in until its module is written: publishes an empty ZirnCloseGuard.
window.ZirnCloseGuard = Object.freeze({});
