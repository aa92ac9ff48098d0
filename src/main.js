// Start-up of the page: proves the bridge by one command round trip and
// listens for files dropped on the window.
(() => {
  'use strict';
  const shell = window.zirnShell;
  const status = document.getElementById('bridge-status');
  const invoke = shell ? shell.invoke : null;

  async function start() {
    if (!invoke) {
      status.textContent = 'Running outside the application window.';
      return;
    }
    try {
      await invoke('launch_pdfs', {});
      status.textContent = 'Ready.';
    } catch (message) {
      status.textContent = String(message);
    }
    shell.event.listen('tomel-dropped', (event) => {
      const choice = event.payload || { opened: [], refused: [] };
      status.textContent = 'Dropped: ' + choice.opened.map((c) => c.name).join(', ');
    });
  }

  window.TomelWindow = Object.freeze({ invoke });
  start();
})();
