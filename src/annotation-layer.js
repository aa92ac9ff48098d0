// Stand-in until its module is written: publishes an empty TomelAnnotationLayer.
window.TomelAnnotationLayer = Object.freeze({});
