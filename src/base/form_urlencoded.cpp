/*
 * Converts form-encoded text to name and value pairs and back. Parsing cuts at "&" and the first
 * "=" before it decodes the parts, so an escaped %26 or %3D stays inside its name or value. Order
 * and repeated names are kept.
 */
#include "base/form_urlencoded.hpp"

#include "base/url.hpp"
#include "base/utf8.hpp"

namespace quarn::base {

namespace {

std::string decode_part(std::string_view part) {
  std::string spaced(part);
  for (char& c : spaced) {
    // Must come before percent_decode, or a "+" written as %2B would become a space too.
    if (c == '+') c = ' ';
  }
  return decode_utf8_lossy(percent_decode(spaced));
}

}  // namespace

FormPairs parse_form_urlencoded(std::string_view input) {
  FormPairs pairs;
  while (!input.empty()) {
    std::size_t amp = input.find('&');
    std::string_view sequence = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    if (sequence.empty()) continue;
    std::size_t eq = sequence.find('=');
    std::string_view name = sequence.substr(0, eq);
    // "a=b=c" gives the value "b=c"; "a" alone gives an empty one.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
    pairs.emplace_back(decode_part(name), decode_part(value));
  }
  return pairs;
}

std::string form_urlencode(std::string_view text) { return percent_encode(text, EncodeSet::FormUrlencoded); }

std::string serialize_form_urlencoded(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair leaves "=" in out, so out is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

}  // namespace quarn::base
