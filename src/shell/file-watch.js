// Stand-in until its module is written: publishes an empty ZirnFileWatch.
window.ZirnFileWatch = Object.freeze({});
