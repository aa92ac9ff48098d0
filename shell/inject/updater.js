// The updater: check, download and install a signed update package. A check
// answers null or the update, which downloads and installs itself.
(() => {
  'use strict';
  const shell = window.zirnShell;
  if (!shell || shell.updater) return;
  const op = (name) => shell.operation('updater', name);
  shell.updater = Object.freeze({
    check: async () => {
      const found = await op('check');
      if (!found) return null;
      return Object.freeze({
        ...found,
        download: () => op('download'),
        install: () => op('install'),
        downloadAndInstall: () => op('downloadAndInstall'),
      });
    },
    download: () => op('download'),
    install: () => op('install'),
    downloadAndInstall: () => op('downloadAndInstall'),
    // The update service's origin, or null when this build has none.
    site: () => op('site'),
  });
})();
