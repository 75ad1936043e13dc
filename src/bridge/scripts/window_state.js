(function () {
  "use strict";
  var bridge = window.desktopBridge;
  if (!bridge || !bridge.core || bridge.windowState) return;
  var invoke = bridge.core.invoke;
  function command(name) {
    return function (args) {
      return invoke("plugin:window-state|" + name, args === undefined ? {} : args);
    };
  }
  Object.defineProperty(bridge, "windowState", {
    enumerable: true,
    value: Object.freeze({
      filename: command("filename"),
      restoreState: command("restore_state"),
      saveWindowState: command("save_window_state")
    })
  });
})();
