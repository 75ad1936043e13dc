/*
 * Decodes, validates, trims, counts and cuts UTF-8 text held in string views. Validation, lossy
 * decoding and Unicode trimming all go through decode_step, so they agree on what a valid scalar
 * is; each caller decides what an error means: stop, fail or substitute U+FFFD. Counting and
 * cutting skip decoding and look only for bytes that are not continuation bytes. The trimming and
 * cutting functions return views into the caller's text, which must outlive them.
 */
#include "base/utf8.hpp"

namespace quarn::base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of the WHATWG UTF-8 decoder. Returns the scalar, or nullopt for an error; `pos`
// stops before a byte that must be read again, so each maximal invalid subpart is one error.
std::optional<char32_t> decode_step(std::string_view bytes, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(pos++);
  if (lead < 0x80) return lead;
  int needed = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    // E0 followed by 80 to 9F would be an overlong form, and ED followed by A0 to BF a surrogate,
    // so the second byte's range is narrowed.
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
    return std::nullopt;
  }
  for (int seen = 0; seen < needed; ++seen) {
    if (pos >= bytes.size()) return std::nullopt;
    unsigned char next = byte(pos);
    if (next < lower || next > upper) return std::nullopt;
    // The narrowing applies to the second byte alone. For E2 82 AC, code goes from 0x2 to 0x82 to
    // 0x20AC.
    lower = 0x80;
    upper = 0xBF;
    code = (code << 6) | (next & 0x3F);
    ++pos;
  }
  return code;
}

}  // namespace

// The end of text and invalid input both give nullopt, but at the end pos stays put, while an
// error moves it past at least one byte. Callers can compare pos with the size beforehand to tell
// them apart.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  return decode_step(text, pos);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (!decode_step(bytes, pos)) return false;
  }
  return true;
}

// Does not check c: surrogates or values above U+10FFFF would be written as invalid UTF-8.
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

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    if (auto c = decode_step(bytes, pos)) {
      // A valid scalar is copied as its original bytes, with no need to encode it again.
      out.append(bytes.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

std::u32string decode_utf8_lossy_u32(std::string_view bytes) {
  std::u32string out;
  // Each step consumes at least one byte and yields one scalar, so this capacity is enough.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) out.push_back(decode_step(bytes, pos).value_or(kReplacement));
  return out;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes on a copy of the position, so that a scalar which ends the trimming stays in the
    // result.
    std::size_t next = pos;
    auto c = decode_step(text, next);
    if (!c || !is_unicode_white_space(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the lead byte of the last scalar.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    auto c = decode_step(text.substr(0, end), pos);
    // The scalar must end exactly at end. For the bytes 20 80, stepping back reaches the space,
    // but decoding stops at 1 rather than 2, so nothing is trimmed.
    if (!c || pos != end || !is_unicode_white_space(*c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

std::string_view trim_ascii_space(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Counts bytes that do not have the form 10xxxxxx, one per scalar in valid text: "é" is C3 A9 and
// counts once.
std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts just before the first scalar over the limit, never inside one. With "aéb" and a limit
      // of 2, this is reached at index 3, keeping "aé".
      if (seen == max_scalars) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace quarn::base
