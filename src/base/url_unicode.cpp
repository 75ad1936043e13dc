/*
 * Turns arbitrary bytes into code points or well-formed UTF-8, with U+FFFD standing in for
 * whatever does not decode. Both public decoders loop over decode_step, which consumes at least
 * the lead byte per call, so the loops end on any input. One collects the code points, the other
 * passes each straight to append_utf8.
 */
#include "base/url_unicode.hpp"

namespace quarn::base::url_unicode {

namespace {

// One step of the decoder; `pos` stops before a byte that has to be read again, so that
// each maximal invalid subpart costs one replacement.
char32_t decode_step(std::string_view bytes, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Reads without a bounds check, so callers must ensure pos < bytes.size().
  unsigned char lead = byte(pos++);
  if (lead < 0x80) return lead;
  int needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    // The narrowed ranges rule out overlong forms after E0 and F0, surrogates after ED and values
    // above U+10FFFF after F4.
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
    needed = 2;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
    needed = 3;
    code = lead & 0x07;
  } else {
    return kReplacement;
  }
  for (int seen = 0; seen < needed; ++seen) {
    if (pos >= bytes.size()) return kReplacement;
    unsigned char next = byte(pos);
    if (next < lower || next > upper) return kReplacement;
    // Only the first continuation byte has a narrowed range; later ones may be anything from 80 to
    // BF.
    lower = 0x80;
    upper = 0xBF;
    code = (code << 6) | (next & 0x3F);
    ++pos;
  }
  return code;
}

}  // namespace

std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) out.push_back(decode_step(bytes, pos));
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  // Only a starting size: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, decode_step(bytes, pos));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace quarn::base::url_unicode
