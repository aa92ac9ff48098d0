// Stand-in until its module is written: publishes an empty TomelProperties.
window.TomelProperties = Object.freeze({});
