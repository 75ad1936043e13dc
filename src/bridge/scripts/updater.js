(function () {
  "use strict";
  var bridge = window.desktopBridge;
  if (!bridge || !bridge.core || bridge.updater) return;
  var invoke = bridge.core.invoke;
  function command(name) {
    return function (args) {
      return invoke("plugin:updater|" + name, args === undefined ? {} : args);
    };
  }
  Object.defineProperty(bridge, "updater", {
    enumerable: true,
    value: Object.freeze({
      check: command("check"),
      download: command("download"),
      install: command("install"),
      downloadAndInstall: command("download_and_install")
    })
  });
})();
