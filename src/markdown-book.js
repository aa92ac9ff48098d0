// Stand-in until its module is written: publishes an empty TomelMarkdown.
window.TomelMarkdown = Object.freeze({});
