// Stand-in until its module is written: publishes an empty ZirnUpdateGate.
window.ZirnUpdateGate = Object.freeze({});
