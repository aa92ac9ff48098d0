// Stand-in until its module is written: publishes an empty Panes.
window.Panes = Object.freeze({});
