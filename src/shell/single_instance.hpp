#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quarn::shell {

// The session-bus name the first instance owns: the identifier followed by ".SingleInstance".
std::string single_instance_bus_name(std::string_view identifier);
// The object path of the hand-over object: "/" and the identifier with "/" for ".", then "/SingleInstance".
std::string single_instance_object_path(std::string_view identifier);
// Interface and method of the hand-over call; the method takes (aay args, ay cwd) and answers ().
inline constexpr std::string_view kSingleInstanceMethod = "Launch";
// The same with the launcher's activation token: (aay args, ay cwd, s token). A launch that has
// a token calls it, and calls kSingleInstanceMethod when the running instance does not know it.
inline constexpr std::string_view kSingleInstanceActivatedMethod = "LaunchActivated";

// The token a launcher gave this process to bring a window to the front: XDG_ACTIVATION_TOKEN,
// else DESKTOP_STARTUP_ID, else "" (one over base::kMaxActivationToken counts as none). Read
// before GTK starts, since GTK takes both away.
std::string launch_activation_token();

// The single-instance facility. The first instance owns the bus name and, once it serves, handles
// hand-overs on a bus connection of its own, whose GMainContext runs on a thread of ours; a later
// launch hands its arguments and working directory to it and must then end with status 0. It
// needs GIO alone, so that a later launch hands over before anything else is loaded.
class SingleInstance {
 public:
  // Runs on the facility's bus thread; the later launch waits until it has returned.
  // activation_token: the later launch's launcher token, "" when it had none.
  using Callback =
      std::function<void(std::vector<std::string> args, std::string cwd, std::string activation_token)>;

  enum class Role {
    Primary,    // this process owns the name and serves later launches
    Secondary,  // the launch was handed over: end the process with status 0, build nothing
    Lone,       // no session bus: runs alone (one line went to standard error)
  };

  struct Options {
    std::string identifier;
    // This launch's arguments, program name first; default the process's own.
    std::optional<std::vector<std::string>> args;
    // This launch's working directory; default the current one.
    std::optional<std::string> cwd;
    // Handed over with the arguments when not empty.
    std::string activation_token;
  };

  // Claims the name, or hands this launch to its owner. Fails when the name is owned but the
  // hand-over call fails; the caller treats that as a facility that failed to initialize.
  static base::Result<std::unique_ptr<SingleInstance>> start(Options options);

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Releases the name and stops the bus thread (after a call in progress has finished).
  ~SingleInstance();

  Role role() const { return role_; }

  // Starts handling hand-overs with callback; those that came since start() have waited on the
  // bus and are handled first, in order. Once only; does nothing unless the role is Primary.
  void serve(Callback callback);

  struct Bus;

 private:
  explicit SingleInstance(Role role, std::unique_ptr<Bus> bus);
  Role role_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace quarn::shell
