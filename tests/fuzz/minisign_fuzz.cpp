// The minisign key and signature readers and the verifier over arbitrary bytes, given as
// "<base64 of a public-key file>\0<signature file>\0<message>", or, after a first byte 0xff,
// as changes to the fixed key file, signature file and message that tests/fuzz/minisign_seeds.sh
// made with the minisign program: one byte picks the file, then each (offset, offset, mask)
// triple flips bits in it. Nothing verifies unless it is the fixed triple in all that is signed:
// the key line, the signature line, the trusted comment, the global signature and every byte of
// the message. Untrusted comments are not signed, and a final newline only ends a line.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "updates/minisign.hpp"

namespace {

std::string read_file(const std::string& name) {
  std::ifstream in(std::string(QUARN_FUZZ_MINISIGN_DIR) + "/" + name, std::ios::binary);
  FUZZ_CHECK(in.good());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string_view> lines(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::optional<std::string> unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Fixed {
  std::string key_file = read_file("quarn.pub");
  std::string signature = read_file("package.minisig");
  std::string message = read_file("package");
  Fixed() {
    FUZZ_CHECK(sodium_init() >= 0);
    FUZZ_CHECK(quarn::updates::verify_minisign(bytes_of(message), signature, base64(key_file)).has_value());
  }
};

void check(const Fixed& fixed, std::string_view key, std::string_view signature, std::string_view message) {
  if (!quarn::updates::verify_minisign(bytes_of(message), signature, key)) return;
  FUZZ_CHECK(message == fixed.message);
  auto key_file = unbase64(key);
  FUZZ_CHECK(key_file.has_value());
  auto key_lines = lines(*key_file);
  FUZZ_CHECK(key_lines.size() == 2 && key_lines[1] == lines(fixed.key_file)[1]);
  auto signature_lines = lines(signature);
  auto fixed_signature_lines = lines(fixed.signature);
  FUZZ_CHECK(signature_lines.size() == 4);
  for (std::size_t i = 1; i < 4; ++i) FUZZ_CHECK(signature_lines[i] == fixed_signature_lines[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixed fixed;
  if (size >= 2 && data[0] == 0xff) {
    std::string files[] = {fixed.key_file, fixed.signature, fixed.message};
    std::string& file = files[data[1] % 3];
    for (std::size_t at = 2; at + 3 <= size; at += 3) {
      file[((std::size_t(data[at]) << 8) | data[at + 1]) % file.size()] ^= static_cast<char>(data[at + 2]);
    }
    check(fixed, base64(files[0]), files[1], files[2]);
    return 0;
  }
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = input.find('\0');
  auto second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  std::string_view key = input.substr(0, first);
  std::string_view signature = first == std::string_view::npos ? std::string_view() : input.substr(first + 1, second - first - 1);
  std::string_view message = second == std::string_view::npos ? std::string_view() : input.substr(second + 1);
  check(fixed, key, signature, message);
  return 0;
}
