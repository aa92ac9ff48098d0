// Ending and restarting the process.
(() => {
  'use strict';
  const shell = window.zirnShell;
  if (!shell || shell.process) return;
  shell.process = Object.freeze({
    exit: (code) => shell.operation('process', 'exit', code === undefined ? {} : { code }),
    relaunch: () => shell.operation('process', 'restart'),
  });
})();
