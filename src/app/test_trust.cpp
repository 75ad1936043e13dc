#include "app/test_trust.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <webkit2/webkit2.h>

#include "base/url.hpp"
#include "origin/default_origin.hpp"
#include "shell/glib_holders.hpp"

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
  // Applied when the web views' context is made: a launch that only hands over never reads it.
  hooks.platform_created = [path](shell::GtkPlatform& platform) {
    platform.on_web_context([path](WebKitWebContext* context) {
      GError* error = nullptr;
      auto certificate = shell::GRef<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(path.c_str(), &error));
      shell::GErrorPtr owned_error(error);
      if (!certificate) {
        std::fprintf(stderr, "test build: cannot read %s: %s\n", path.c_str(), error ? error->message : "unknown error");
        return;
      }
      // The certificate names the host; the origin may carry a port as well.
      auto origin = base::Url::parse(std::string(origin::default_origin()));
      std::string host = origin ? origin->hostname() : std::string(origin::default_host());
      webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), host.c_str());
      webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), kLoopbackAddress);
    });
  };
  return hooks;
}

}  // namespace quarn
