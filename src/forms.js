// Stand-in until its module is written: publishes an empty TomelForms.
window.TomelForms = Object.freeze({});
