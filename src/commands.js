// Stand-in until its module is written: publishes an empty TomelCommands.
window.TomelCommands = Object.freeze({});
