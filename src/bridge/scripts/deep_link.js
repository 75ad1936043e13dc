(function () {
  "use strict";
  var bridge = window.desktopBridge;
  if (!bridge || !bridge.core || bridge.deepLink) return;
  var invoke = bridge.core.invoke;
  function command(name) {
    return function (args) {
      return invoke("plugin:deep-link|" + name, args === undefined ? {} : args);
    };
  }
  Object.defineProperty(bridge, "deepLink", {
    enumerable: true,
    value: Object.freeze({
      getCurrent: command("get_current"),
      register: command("register"),
      unregister: command("unregister"),
      isRegistered: command("is_registered")
    })
  });
})();
