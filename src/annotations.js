// Stand-in until its module is written: publishes an empty TomelAnnotations.
window.TomelAnnotations = Object.freeze({});
