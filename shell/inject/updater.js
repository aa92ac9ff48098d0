// The updater: check, download and install a signed update package.
(() => {
  'use strict';
  const shell = window.zirnShell;
  if (!shell || shell.updater) return;
  shell.updater = Object.freeze({
    check: () => shell.operation('updater', 'check'),
    download: () => shell.operation('updater', 'download'),
    install: () => shell.operation('updater', 'install'),
    downloadAndInstall: () => shell.operation('updater', 'downloadAndInstall'),
  });
})();
