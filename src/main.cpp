// The program's entry: a sane process first, then start-up.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "app/startup.hpp"

#ifdef QUARN_TEST_TRUST
#include "app/test_trust.hpp"
#endif

namespace {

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

}  // namespace

int main() {
  reopen_closed_standard_streams();
  // A write to a closed pipe or socket fails instead of ending the process; children get the
  // default back from the spawner.
  signal(SIGPIPE, SIG_IGN);
#ifdef QUARN_TEST_TRUST
  quarn::run(quarn::test_trust_hooks());
#else
  quarn::run();
#endif
}
