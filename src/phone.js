// Stand-in until its module is written: publishes an empty TomelPhone.
window.TomelPhone = Object.freeze({});
