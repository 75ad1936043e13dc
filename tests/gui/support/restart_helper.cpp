// A program that restarts itself once: each start appends "<pid> <argc>" to the file named by
// its first argument; the first start asks for a restart, the second exits with 7.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "shell/gtk_platform.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int starts = 0;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) ++starts;
  }
  std::ofstream(argv[1], std::ios::app) << getpid() << " " << argc << "\n";
  auto platform = quarn::shell::GtkPlatform::create({"app.quarn.test.restart", "<html></html>"});
  if (!platform) {
    std::fprintf(stderr, "%s\n", platform.error().c_str());
    return 3;
  }
  auto shell = *platform;
  auto ran = shell->run([&]() -> quarn::base::Status {
    if (starts == 0) shell->restart();
    else shell->exit(7);
    return {};
  });
  return ran ? *ran : 4;
}
