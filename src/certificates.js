// Stand-in until its module is written: publishes an empty TomelCertificates.
window.TomelCertificates = Object.freeze({});
