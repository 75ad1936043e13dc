/*
 * Lets one process per identifier and session bus serve launches, and passes later launches on to
 * it. start() exports a hand-over object on its own bus connection, then asks for the name: the
 * winner becomes Primary, anyone else sends its launch to the winner and becomes Secondary, and
 * without a bus the process is Lone. Calls to a Primary wait in the dispatcher's context until
 * serve() sets the callback and starts the thread; there method_call() passes them to handle(),
 * which checks the caller's user, runs the callback and answers.
 */
#include "shell/single_instance.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <gio/gio.h>

#include "base/activation_token.hpp"
#include "base/ascii.hpp"
#include "base/bus.hpp"
#include "base/diagnostics.hpp"
#include "base/files.hpp"
#include "base/glib_holders.hpp"
#include "base/guarded.hpp"
#include "base/main_context_thread.hpp"

namespace quarn::shell {
namespace {

constexpr const char* kNoBus = "single-instance: no session bus, running as a lone instance: ";
constexpr const char* kHandOverFailed = "cannot hand the launch to the running instance: ";
constexpr const char* kClaimFailed = "cannot claim the single-instance name: ";
constexpr const char* kRegisterFailed = "cannot export the single-instance object: ";
constexpr const char* kForeignCaller = "the caller belongs to another user";
constexpr const char* kNoArguments = "cannot read the program's arguments: ";
constexpr const char* kSecondLaunch = "single-instance: the second-launch callback";
constexpr guint32 kDoNotQueue = 4;          // DBUS_NAME_FLAG_DO_NOT_QUEUE
constexpr guint32 kPrimaryOwner = 1;        // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
constexpr guint32 kAlreadyOwner = 4;        // DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER
constexpr gint kHandOverTimeoutMs = 25000;  // the running instance answers once it has handled the links

// Interface names allow letters, digits and "_" in each dot-separated element.
std::string interface_name(std::string_view identifier) {
  std::string name = single_instance_bus_name(identifier);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::string introspection_xml(const std::string& interface) {
  // GDBus checks an incoming call against this description before method_call() sees it, so
  // handle() can rely on the argument types. A change here must be matched by the parameter
  // formats in start() and the child indexes in handle().
  const std::string launch = "<arg type='aay' name='args' direction='in'/><arg type='ay' name='cwd' direction='in'/>";
  return "<node><interface name='" + interface + "'><method name='" + std::string(kSingleInstanceMethod) + "'>" +
         launch + "</method><method name='" + std::string(kSingleInstanceActivatedMethod) + "'>" + launch +
         "<arg type='s' name='token' direction='in'/></method></interface></node>";
}

bool unknown_method(GError* error) {
  return error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

// Arguments and paths travel as bytes, not as D-Bus strings, because a file name on Linux need not
// be valid UTF-8. The result is a floating reference, taken over by the container it is put into.
GVariant* bytes_variant(const std::string& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

std::string variant_bytes(GVariant* value) {
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(value, &size, 1);
  return size ? std::string(static_cast<const char*>(data), size) : std::string();
}

// Doubles the buffer, 4096 to 8192 and so on, while getcwd() reports ERANGE. Any other failure,
// such as a removed directory, gives "", and the launch is handed over with that.
std::string current_dir() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return std::string(buffer.c_str());
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string launch_activation_token() {
  for (const char* variable : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(variable);
    // A value that is empty, implausible or not UTF-8 is passed over and the next variable is
    // tried. The UTF-8 check matters later: start() sends the token as a D-Bus string, which must
    // be valid UTF-8.
    if (value && *value && base::plausible_activation_token(value) && g_utf8_validate(value, -1, nullptr)) return value;
  }
  return {};
}

std::string single_instance_bus_name(std::string_view identifier) {
  return std::string(identifier) + ".SingleInstance";
}

std::string single_instance_object_path(std::string_view identifier) {
  std::string path = "/";
  for (char c : identifier) {
    bool plain = base::is_ascii_alnum(c) || c == '_';
    // "org.example.my-app" becomes "/org/example/my_app/SingleInstance": an object path element
    // allows only ASCII letters, digits and "_".
    path += c == '.' ? '/' : plain ? c : '_';
  }
  return path + "/SingleInstance";
}

// The exported object is registered with this Bus's address as user data, so a Bus must stay where
// it was built: only the unique_ptr to it moves.
struct SingleInstance::Bus {
  // Runs the connection's calls to the exported object once the facility serves.
  base::MainContextThread dispatcher;
  base::GRef<GDBusConnection> connection;
  base::GOwned<GDBusNodeInfo, g_dbus_node_info_unref> node;
  guint registration = 0;
  Callback callback;
  std::string owned_name;  // set while this process owns the name

  ~Bus() {
    // The thread stops first, so that no handler is still using the callback or the connection
    // while they are taken down. start() can drop a Bus at any stage, hence the checks: there may
    // be no connection, no registration or no owned name.
    dispatcher.stop();
    if (connection) {
      if (registration) g_dbus_connection_unregister_object(connection.get(), registration);
      // Released and answered before we go on: a restart's new process claims it at once.
      if (!owned_name.empty()) {
        base::GVariantPtr released(g_dbus_connection_call_sync(
            connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", owned_name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr));
      }
      g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    }
  }

  // Only the session's own user may hand a launch over.
  bool caller_is_us(const char* sender) {
    // The bus itself is asked for the sender's user id, as the message carries only a connection
    // name. A call without a sender, or a query that fails, counts as a foreign caller.
    if (!sender) return false;
    base::GVariantPtr reply(g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixUser",
                                                  g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return false;
    guint32 uid = 0;
    g_variant_get(reply.get(), "(u)", &uid);
    return uid == ::getuid();
  }

  void handle(const char* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
    // Checked before the parameters are read or the callback runs. Answering gives up our
    // reference to the invocation, so each path answers exactly once and a refusal returns at
    // once.
    if (!caller_is_us(sender)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", kForeignCaller);
      return;
    }
    // Answered whatever happens here, so the second launch never waits out its timeout.
    base::guarded(kSecondLaunch, [&] {
      base::GVariantPtr args_value(g_variant_get_child_value(parameters, 0));
      base::GVariantPtr cwd_value(g_variant_get_child_value(parameters, 1));
      std::vector<std::string> args;
      gsize count = g_variant_n_children(args_value.get());
      for (gsize i = 0; i < count; ++i) {
        base::GVariantPtr arg(g_variant_get_child_value(args_value.get(), i));
        args.push_back(variant_bytes(arg.get()));
      }
      std::string cwd = variant_bytes(cwd_value.get());
      std::string token;
      // Launch brings two children and LaunchActivated three. A token over the limit is dropped
      // rather than cut, and the launch itself still goes through.
      if (g_variant_n_children(parameters) > 2) {
        base::GVariantPtr token_value(g_variant_get_child_value(parameters, 2));
        gsize length = 0;
        const gchar* text = g_variant_get_string(token_value.get(), &length);
        if (length <= base::kMaxActivationToken) token.assign(text, length);
      }
      if (callback) callback(std::move(args), std::move(cwd), std::move(token));
    });
    // Sent after the callback has returned, which keeps the later launch waiting until its
    // arguments are handled; null stands for the empty reply ().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    const std::string_view name(method);
    if (name != kSingleInstanceMethod && name != kSingleInstanceActivatedMethod) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    static_cast<Bus*>(self)->handle(sender, parameters, invocation);
  }
};

SingleInstance::SingleInstance(Role role, std::unique_ptr<Bus> bus) : role_(role), bus_(std::move(bus)) {}

SingleInstance::~SingleInstance() = default;

void SingleInstance::serve(Callback callback) {
  // The role is tested first because a Lone instance has no Bus. A second call must not reach the
  // assignment below, since the bus thread may be reading callback by then.
  if (role_ != Role::Primary || bus_->dispatcher.started()) return;
  // Set before the thread starts, so the handlers can read it without a lock.
  bus_->callback = std::move(callback);
  bus_->dispatcher.start();
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::start(Options options) {
  auto lone = [](const std::string& why) {
    base::diagnostic(kNoBus, why);
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Lone, nullptr));
  };
  std::vector<std::string> args;
  if (options.args) {
    args = std::move(*options.args);
  } else if (auto own = base::own_arguments()) {
    args = std::move(*own);
  } else {
    return base::fail(kNoArguments + own.error());
  }
  std::string cwd = options.cwd ? *options.cwd : current_dir();

  auto bus = std::make_unique<Bus>();
  GMainContext* context = bus->dispatcher.context();
  // Calls to the exported object are dispatched in the context that is the thread default
  // while it is registered: ours, run by the bus thread.
  g_main_context_push_thread_default(context);
  auto connection = base::connect_private_bus();
  if (!connection) {
    // Push and pop must pair up on this thread: each early return up to the registration pops
    // first, or the caller's later GIO work would go to the bus thread's context.
    g_main_context_pop_thread_default(context);
    return lone(base::error_text(std::move(connection.error())));
  }
  bus->connection = std::move(*connection);

  const std::string name = single_instance_bus_name(options.identifier);
  const std::string path = single_instance_object_path(options.identifier);
  const std::string interface = interface_name(options.identifier);
  GError* error = nullptr;
  bus->node.reset(g_dbus_node_info_new_for_xml(introspection_xml(interface).c_str(), &error));
  if (!bus->node) {
    g_main_context_pop_thread_default(context);
    return base::fail(kRegisterFailed + base::error_text(base::GErrorPtr(error)));
  }
  static const GDBusInterfaceVTable vtable = {&Bus::method_call, nullptr, nullptr, {}};
  // Registered before the name is claimed: a launch that finds the name taken may call at once,
  // and the object must be there by then. Calls wait until serve(), but the launch behind them
  // gives up after kHandOverTimeoutMs, 25 seconds.
  bus->registration = g_dbus_connection_register_object(bus->connection.get(), path.c_str(), bus->node->interfaces[0],
                                                        &vtable, bus.get(), nullptr, &error);
  g_main_context_pop_thread_default(context);
  if (!bus->registration) return base::fail(kRegisterFailed + base::error_text(base::GErrorPtr(error)));

  // Asked synchronously and without queueing, so two launches at once cannot both win.
  base::GVariantPtr reply(g_dbus_connection_call_sync(
      bus->connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error));
  if (!reply) return base::fail(kClaimFailed + base::error_text(base::GErrorPtr(error)));
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);

  // Any other answer means that another connection holds the name. owned_name is set in this
  // branch alone, which keeps the destructor of a later launch from releasing a name it does not
  // have.
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
    bus->owned_name = name;
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Primary, std::move(bus)));
  }

  auto hand_over = [&](bool with_token) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("aay"));
    for (const auto& arg : args) g_variant_builder_add_value(&builder, bytes_variant(arg));
    GVariant* parameters =
        with_token ? g_variant_new("(@aay@ays)", g_variant_builder_end(&builder), bytes_variant(cwd),
                                   options.activation_token.c_str())
                   : g_variant_new("(@aay@ay)", g_variant_builder_end(&builder), bytes_variant(cwd));
    const auto method = std::string(with_token ? kSingleInstanceActivatedMethod : kSingleInstanceMethod);
    return base::GVariantPtr(g_dbus_connection_call_sync(bus->connection.get(), name.c_str(), path.c_str(),
                                                   interface.c_str(), method.c_str(), parameters, G_VARIANT_TYPE("()"),
                                                   G_DBUS_CALL_FLAGS_NONE, kHandOverTimeoutMs, nullptr, &error));
  };
  const bool with_token = !options.activation_token.empty();
  reply = hand_over(with_token);
  // An instance of an older build, still running after an upgrade, knows only the plain call.
  if (!reply && with_token && unknown_method(error)) {
    // GIO wants an empty error slot for the next call. Only an unknown method is tried again:
    // after a timeout, say, the callback may already have run, and a retry could deliver the
    // launch twice.
    g_clear_error(&error);
    reply = hand_over(false);
  }
  if (!reply) return base::fail(kHandOverFailed + base::error_text(base::GErrorPtr(error)));
  return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Secondary, std::move(bus)));
}

}  // namespace quarn::shell
