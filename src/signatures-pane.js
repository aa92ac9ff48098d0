// Stand-in until its module is written: publishes an empty TomelSignaturesPane.
window.TomelSignaturesPane = Object.freeze({});
