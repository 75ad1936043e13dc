#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace quarn::shell {

// Serves the shell's own content origin on context: every path of kContentOrigin answers the
// embedded fallback page as text/html. The request path never reaches the file system; other
// hosts of the scheme are refused.
void register_content_scheme(WebKitWebContext* context, std::string page);

// Whether uri names the shell's content origin (the scheme and host of kContentOrigin).
bool is_content_origin_uri(std::string_view uri);

}  // namespace quarn::shell
