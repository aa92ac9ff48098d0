// Ending and restarting the process.
(() => {
  'use strict';
  const shell = window.zirnShell;
  if (!shell || shell.process) return;
  shell.process = Object.freeze({
    exit: (code) => shell.operation('process', 'exit', { code: Number(code) || 0 }),
    relaunch: () => shell.operation('process', 'restart'),
  });
})();
