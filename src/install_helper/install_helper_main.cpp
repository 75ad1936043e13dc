// The install helper that pkexec runs as root. The product's checks with the key and version
// it was built with and installs with /usr/bin/apt-get, whatever its caller says; the test and
// demo builds' (QUARN_TEST_INSTALL_OPTIONS) may be given a key and an apt-get of the test's own.

#include "base/identity.hpp"
#include "manifest/update_pubkey.hpp"
#include "updates/install_helper.hpp"

int main(int argc, char** argv) {
  using namespace quarn;
  updates::HelperSettings settings;
  settings.public_key = std::string(manifest::update_pubkey());
  settings.package_name = std::string(base::kDebianPackageName);
  auto running = base::SemVer::parse(base::kVersion);
  if (!running) return updates::kHelperRefused;
  settings.running = std::move(*running);
#ifdef QUARN_TEST_INSTALL_OPTIONS
  settings.takes_test_options = true;
#endif
  return updates::install_helper_main(argc, argv, std::move(settings));
}
