/*
 * Turns four environment variables into start-up hooks. They are read once, while the hooks are
 * built, and the lambdas keep copies, so a hook that runs later does not touch the environment.
 * One hook rewrites the updater's settings; the other is added only when a CA file is named and
 * makes the web context accept that certificate for two hosts.
 */
#include "app/test_trust.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "base/diagnostics.hpp"
#include "base/glib_holders.hpp"
#include "base/url.hpp"
#include "origin/default_origin.hpp"
#include "updates/facility.hpp"
#include "updates/install_helper.hpp"

namespace quarn::app {

namespace {

constexpr const char* kCaVariable = "QUARN_TEST_CA_FILE";
constexpr const char* kEndpointVariable = "QUARN_TEST_UPDATE_ENDPOINT";
constexpr const char* kPubkeyVariable = "QUARN_TEST_UPDATE_PUBKEY";
constexpr const char* kInstallerDirVariable = "QUARN_TEST_INSTALLER_DIR";
constexpr const char* kLoopbackAddress = "127.0.0.1";

// An empty variable counts as unset, so a blank QUARN_TEST_CA_FILE adds no platform hook.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

StartupHooks test_trust_hooks() {
  StartupHooks hooks;
  auto ca = variable(kCaVariable);
  auto endpoint = variable(kEndpointVariable);
  auto pubkey = variable(kPubkeyVariable);
  auto installers = variable(kInstallerDirVariable);
  hooks.update_settings = [ca, endpoint, pubkey, installers](updates::FacilitySettings& settings) {
    if (endpoint) settings.endpoint = *endpoint;
    if (pubkey) settings.public_key = *pubkey;
    // Assigned unconditionally, unlike the endpoint and the key: with no CA file named, this
    // clears the setting.
    settings.extra_ca_file = ca;
    std::filesystem::path apt_get{updates::kAptGet};
    if (installers) {
      settings.pkexec = std::filesystem::path(*installers) / "pkexec";
      apt_get = std::filesystem::path(*installers) / "apt-get";
    }
    settings.install_helper = QUARN_TEST_INSTALL_HELPER;
    // Has to follow the key override above, so that the helper gets the key the settings ended up
    // with. apt_get is still kAptGet when no installer folder was named.
    settings.install_helper_options = {"--key", settings.public_key, "--apt-get", apt_get.string()};
  };
  if (!ca) return hooks;
  std::string path = *ca;
  // Applied when the web views' context is made: a launch that only hands over never reads it.
  hooks.platform_created = [path](shell::GtkPlatform& platform) {
    platform.on_web_context([path](WebKitWebContext* context) {
      GError* error = nullptr;
      auto certificate = base::GRef<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(path.c_str(), &error));
      // Owns the error on both paths, while the raw pointer stays readable for the message below.
      base::GErrorPtr owned_error(error);
      if (!certificate) {
        base::diagnostic("test build: cannot read ", path + ": " + (error ? error->message : "unknown error"));
        return;
      }
      // The certificate names the host; the origin may carry a port as well.
      auto origin = base::Url::parse(std::string(origin::default_origin()));
      // The built-in host name stands in when the default origin does not parse.
      std::string host = origin ? origin->hostname() : std::string(origin::default_host());
      webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), host.c_str());
      webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), kLoopbackAddress);
    });
  };
  return hooks;
}

}  // namespace quarn::app
