// The program's executable: a sane process, the display, the single-instance hand-over, and only
// in a first instance the program library, which runs the application.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <gtk/gtk.h>

#include "base/diagnostics.hpp"
#include "base/identity.hpp"
#include "shell/launch_options.hpp"
#include "shell/program_library.hpp"
#include "shell/single_instance.hpp"

namespace {

using namespace quarn;

// A closed standard stream would otherwise be taken by the next file we open.
void reopen_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) continue;
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void build_failed(const std::string& why) {
  base::diagnostic(std::string(shell::kBuildFailed) + ": ", why);
  end_process(shell::kFatalExit);
}

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_standard_streams();
  // Before the display and the bus: these answer without a session and while an instance runs.
  if (auto answer = shell::early_answer({argv, argv + argc})) {
    bool printed = std::fputs(answer->c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
    end_process(printed ? 0 : 1);
  }
  // A write to a closed pipe or socket fails instead of ending the process; children get the
  // default back from the spawner.
  signal(SIGPIPE, SIG_IGN);
  // Most of our threads are runtime workers and lanes that allocate little; an arena each would
  // hold more than they use. Set before GTK starts its threads.
  mallopt(M_ARENA_MAX, 2);

  // GTK takes the launcher's token out of the environment as it opens the display.
  std::string activation_token = shell::launch_activation_token();
  if (!gtk_init_check(nullptr, nullptr))
    build_failed(shell::no_display_error(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")));
  shell::SingleInstance::Options single;
  single.identifier = base::kAppIdentifier;
  single.activation_token = std::move(activation_token);
  auto instance = shell::SingleInstance::start(std::move(single));
  if (!instance) build_failed(instance.error());
  if ((*instance)->role() == shell::SingleInstance::Role::Secondary) end_process(0);

  auto entry = shell::open_program_library(QUARN_PROGRAM_LIBRARY);
  if (!entry) build_failed(entry.error());
  (*entry)(instance->release());
}
