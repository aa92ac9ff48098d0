// Stand-in until its module is written: publishes an empty ContextMenu.
window.ContextMenu = Object.freeze({});
