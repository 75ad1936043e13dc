(function () {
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
