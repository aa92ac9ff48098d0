// Stand-in until its module is written: publishes an empty Account.
window.Account = Object.freeze({});
