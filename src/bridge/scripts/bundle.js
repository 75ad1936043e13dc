// The page-side bundle: window.desktopBridge.core.invoke. The build names the message handler;
// the key and the origins are filled in for each web view.
// Everything the bundle uses is taken before the page's own scripts run, so a page that
// replaces JSON, btoa or the handler later cannot read the key off a message.
(function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers["@BRIDGE_HANDLER@"];
  if (!handler || window.desktopBridge) return;
  var post = handler.postMessage.bind(handler);
  var key = "@BRIDGE_KEY@";
  var origins = @BRIDGE_ORIGINS@;
  // The URL patterns that brought the key here cannot tell ports apart.
  if (origins && origins.indexOf(location.protocol + "//" + location.host) < 0) return;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var reject = Promise.reject.bind(Promise);
  var isView = ArrayBuffer.isView;
  var fromCharCode = String.fromCharCode;
  var encode = window.btoa.bind(window);
  var define = Object.defineProperty;
  var freeze = Object.freeze;

  function base64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return encode(text);
  }

  function bytesOf(args) {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    if (isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return null;
  }

  function settle(reply) {
    if (typeof reply !== "string" || reply.length === 0) throw "the bridge gave no answer";
    if (reply.charAt(0) !== "e") return parse(reply);
    throw reply.slice(1);
  }

  function lost(error) {
    throw String(error && error.message !== undefined ? error.message : error);
  }

  function invoke(name, args) {
    var message;
    try {
      var bytes = bytesOf(args);
      message = key + (bytes
          ? stringify([String(name), null, base64(bytes)])
          : stringify([String(name), args === undefined ? {} : args]));
    } catch (error) {
      return reject(String(error && error.message !== undefined ? error.message : error));
    }
    return post(message).then(settle, lost);
  }

  var bridge = {};
  define(bridge, "core", { value: freeze({ invoke: invoke }), enumerable: true });
  define(window, "desktopBridge", { value: bridge, enumerable: true });
})();
