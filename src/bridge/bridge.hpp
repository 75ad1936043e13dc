#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "base/result.hpp"
#include "permissions/check.hpp"
#include "shell/invocation.hpp"
#include "shell/window.hpp"

namespace quarn::bridge {

// The page bridge: installs the page-side bundle and the facility page APIs into each web view,
// carries every call to native code, judges it against the permission table before anything
// else runs, and hands it to the router or a facility. Every call gets exactly one answer.
// Cheap to copy; copies share one state. Use on the UI thread only.
class Bridge {
 public:
  // Returns false, leaving the call untouched, when the name is not one of its commands; the
  // bridge then answers "Command {} not found".
  using Router = std::function<bool(shell::Invocation&)>;
  // Facility calls ("plugin:<facility>|<command>"), with the admission that let them through.
  // Returns false, leaving the call untouched, for a command it does not know: "Command {} not found".
  using Facilities = std::function<bool(shell::Invocation&, const permissions::Admission&)>;
  // The permission decision; until set_permissions or set_decide, every call is refused.
  using Decide = std::function<base::Result<permissions::Admission>(
      std::string_view command_key, std::string_view window_label, std::string_view page_url)>;

  Bridge();

  void set_router(Router router);
  void set_facilities(Facilities facilities);
  void set_decide(Decide decide);
  // Judges calls against table (permissions::admit) and trusts the origins it grants anything to.
  void set_permissions(std::shared_ptr<const permissions::PermissionTable> table);
  // Only documents of these origins ("scheme://host[:port]") get the view's key; calls from
  // any other document are refused as not allowed before the decision runs. Defaults to none.
  // Applies to views attached later.
  void set_trusted_origins(std::vector<std::string> origins);

  // Call once for each new web view, before the window's own init scripts are added: it adds
  // the bundle (keyed in documents of trusted origins, keyless elsewhere) and the five facility
  // page APIs as the first user scripts (top-level document only) and registers the transport
  // on manager. window is held weakly; calls are judged by its label and by
  // window->committed_url(), the URL committed for the current document.
  void attach(WebKitWebView* view, WebKitUserContentManager* manager, std::shared_ptr<shell::Window> window);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn::bridge
