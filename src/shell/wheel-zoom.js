// Stand-in until its module is written: publishes an empty ZirnWheelZoom.
window.ZirnWheelZoom = Object.freeze({});
