// Start-up of the page: proves the bridge by one command round trip and
// listens for files dropped on the window.
(() => {
  'use strict';
  const shell = window.zirnShell;
  const status = document.getElementById('bridge-status');
  const invoke = shell ? shell.invoke : null;
  const say = (text) => { if (status) status.textContent = text; };

  async function start() {
    if (!invoke) {
      say('Running outside the application window.');
      return;
    }
    try {
      await invoke('launch_pdfs', {});
      say('Ready.');
    } catch (message) {
      say(String(message));
    }
    shell.event.listen('tomel-dropped', (event) => {
      const choice = event.payload || { opened: [], refused: [] };
      say('Dropped: ' + choice.opened.map((c) => c.name).join(', '));
    });
  }

  window.TomelWindow = Object.freeze({ invoke });
  start();
})();
