// Stand-in until its module is written: publishes an empty TomelSignatures.
window.TomelSignatures = Object.freeze({});
