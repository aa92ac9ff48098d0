// Stand-in until its module is written: publishes an empty ZirnRibbonCollapse.
window.ZirnRibbonCollapse = Object.freeze({});
