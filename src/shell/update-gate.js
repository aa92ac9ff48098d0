// Whether this copy came from a system package manager, asked once: then it
// never asks the update service anything, automatic or asked for. Neither the
// marker files nor the variable change while the program runs.
//
// Interface (global ZirnUpdateGate):
//   MESSAGE                  the sentence a managed copy says instead of checking
//   managed(invoke) -> promise of bool (true only for the command's boolean true;
//                       a failing command lets the check go ahead)
//   create() -> a fresh gate with its own remembered answer
(() => {
  'use strict';

  const MESSAGE = "Updates for this copy come from your system's package manager";

  function create() {
    let answer = null;
    function managed(invoke) {
      if (!answer) {
        answer = typeof invoke === 'function'
          ? Promise.resolve().then(() => invoke('package_managed', {})).then((v) => v === true, () => false)
          : Promise.resolve(false);
      }
      return answer;
    }
    return Object.freeze({ MESSAGE, managed, create });
  }

  window.ZirnUpdateGate = create();
})();
