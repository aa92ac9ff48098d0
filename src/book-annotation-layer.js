// Stand-in until its module is written: publishes an empty TomelBookAnnotationLayer.
window.TomelBookAnnotationLayer = Object.freeze({});
