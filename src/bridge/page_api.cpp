#include "bridge/page_api.hpp"

#include "base/fatal.hpp"

#include <cstdlib>
#include <cstdio>

#include "base/json.hpp"

namespace quarn::shell {
namespace {

constexpr std::string_view kKeyPlaceholder = "@BRIDGE_KEY@";
constexpr std::string_view kOriginsPlaceholder = "@BRIDGE_ORIGINS@";
// Stands where a key would: the same length, and never a key (keys are hex digits).
constexpr char kNoKeyCharacter = '-';

// Everything the bundle uses is taken before the page's own scripts run, so a page that
// replaces JSON, btoa or the handler later cannot read the key off a message.
constexpr std::string_view kBundle = R"js((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.quarnBridge;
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
)js";

constexpr std::string_view kDeepLink = R"js((function () {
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
)js";

constexpr std::string_view kNotification = R"js((function () {
  "use strict";
  var bridge = window.desktopBridge;
  if (!bridge || !bridge.core || bridge.notification) return;
  var invoke = bridge.core.invoke;
  function command(name) {
    return function (args) {
      return invoke("plugin:notification|" + name, args === undefined ? {} : args);
    };
  }
  Object.defineProperty(bridge, "notification", {
    enumerable: true,
    value: Object.freeze({
      batch: command("batch"),
      cancel: command("cancel"),
      checkPermissions: command("check_permissions"),
      createChannel: command("create_channel"),
      deleteChannel: command("delete_channel"),
      getActive: command("get_active"),
      getPending: command("get_pending"),
      isPermissionGranted: command("is_permission_granted"),
      listChannels: command("list_channels"),
      notify: command("notify"),
      permissionState: command("permission_state"),
      registerActionTypes: command("register_action_types"),
      registerListener: command("register_listener"),
      removeActive: command("remove_active"),
      requestPermission: command("request_permission"),
      show: command("show")
    })
  });
})();
)js";

// Link clicks the page leaves alone go to the desktop's opener when they would leave the page:
// target "_blank", or Ctrl or Shift held.
constexpr std::string_view kOpener = R"js((function () {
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
)js";

constexpr std::string_view kUpdater = R"js((function () {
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
)js";

constexpr std::string_view kWindowState = R"js((function () {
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
)js";

std::string filled_bundle(std::string_view key, std::string_view origins) {
  std::string text(kBundle);
  auto at = text.find(kKeyPlaceholder);
  text.replace(at, kKeyPlaceholder.size(), key);
  at = text.find(kOriginsPlaceholder);
  text.replace(at, kOriginsPlaceholder.size(), origins);
  return text;
}

}  // namespace

std::string bundle_script(std::string_view key, const std::vector<std::string>& origins) {
  // The key lands inside a script literal: anything but hex digits is a programming error.
  bool hex = key.size() == kBridgeKeyLength;
  for (char c : key) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) {
    base::fatal_error("bridge: malformed view key");
  }
  return filled_bundle(key, base::Json(origins).dump());
}

std::string keyless_bundle_script() {
  return filled_bundle(std::string(kBridgeKeyLength, kNoKeyCharacter), "null");
}

const std::array<std::string_view, 5>& facility_page_scripts() {
  static const std::array<std::string_view, 5> scripts = {kDeepLink, kNotification, kOpener, kUpdater, kWindowState};
  return scripts;
}

}  // namespace quarn::shell
