// Stand-in until its module is written: publishes an empty RegistryMenu.
window.RegistryMenu = Object.freeze({});
