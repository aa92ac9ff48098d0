// Stand-in until its module is written: publishes an empty RibbonFit.
window.RibbonFit = Object.freeze({});
