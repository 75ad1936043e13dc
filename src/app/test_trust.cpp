#include "app/test_trust.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <webkit2/webkit2.h>

#include "base/url.hpp"
#include "origin/default_origin.hpp"

namespace quarn {

namespace {

constexpr const char* kCaVariable = "QUARN_TEST_CA_FILE";
constexpr const char* kLoopbackAddress = "127.0.0.1";

}  // namespace

StartupHooks test_trust_hooks() {
  const char* file = std::getenv(kCaVariable);
  if (file == nullptr || *file == '\0') return {};
  std::string path(file);
  StartupHooks hooks;
  hooks.platform_created = [path](shell::GtkPlatform& platform) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(path.c_str(), &error);
    if (certificate == nullptr) {
      std::fprintf(stderr, "test build: cannot read %s: %s\n", path.c_str(), error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return;
    }
    // The certificate names the host; the origin may carry a port as well.
    auto origin = base::Url::parse(std::string(origin::default_origin()));
    std::string host = origin ? origin->hostname() : std::string(origin::default_host());
    webkit_web_context_allow_tls_certificate_for_host(platform.web_context(), certificate, host.c_str());
    webkit_web_context_allow_tls_certificate_for_host(platform.web_context(), certificate, kLoopbackAddress);
    g_object_unref(certificate);
  };
  return hooks;
}

}  // namespace quarn
