// Link clicks the page leaves alone go to the desktop's opener when they would leave the page:
// target "_blank", or Ctrl or Shift held.
(function () {
  "use strict";
  var bridge = window.desktopBridge;
  if (!bridge || !bridge.core || bridge.opener) return;
  var invoke = bridge.core.invoke;
  var schemes = { "http:": true, "https:": true, "mailto:": true, "tel:": true };

  function openUrl(url) {
    return invoke("plugin:opener|open_url", { url: url });
  }
  function revealItemInDir(path) {
    return invoke("plugin:opener|reveal_item_in_dir", { path: path });
  }

  function linkOf(event) {
    var path = event.composedPath ? event.composedPath() : [event.target];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node instanceof HTMLAnchorElement && node.hasAttribute("href")) return node;
    }
    return null;
  }

  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = linkOf(event);
    if (!link) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    if (!schemes[link.protocol]) return;
    event.preventDefault();
    openUrl(link.href).catch(function (error) {
      console.error("link open failed:", error);
    });
  });

  Object.defineProperty(bridge, "opener", {
    enumerable: true,
    value: Object.freeze({ openUrl: openUrl, revealItemInDir: revealItemInDir })
  });
})();
