
(function () {
  function invoke(command, args) {
    window.desktopBridge.core.invoke(command, args).catch(function (error) {
      console.error("Quarn desktop open failed:", error);
    });
  }
  var native = window.open;
  window.open = function (url) {
    var u = url == null ? "" : String(url);
    if (window.desktopBridge && window.desktopBridge.core) {
      if (/^(https?|ssh|vscode|cursor):/i.test(u)) {
        invoke("open_external", { url: u });
        return null;
      }
      if (u.charAt(0) === "/" && u.charAt(1) !== "/") {
        invoke("open_child_window", { path: u });
        return null;
      }
    }
    return native ? native.apply(window, arguments) : null;
  };
})();
