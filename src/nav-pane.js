// Stand-in until its module is written: publishes an empty TomelNav.
window.TomelNav = Object.freeze({});
