/*
 * Checks package bytes held in memory against a signature text, turning the key and signature
 * texts into fixed-size arrays before any cryptographic check runs. verify_minisign drives the
 * steps: it starts libsodium, parses the key, then the signature, compares algorithm and key id,
 * and last checks two signatures, one over a hash of the data and one covering the trusted
 * comment. Both parsers split their text with lines_of and decode the binary fields with
 * decode_exact, so a wrong length or a stray character is refused there. The first step that fails
 * ends the check with its own fixed text.
 */
#include "updates/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.hpp"

namespace quarn::updates {

namespace {

// verify_minisign returns these texts unchanged, and run_install_helper prints the one it gets as
// its reason for refusing.
constexpr const char* kUnavailable = "Signature verification is not available: the crypto library failed to start";
constexpr const char* kKeyNotBase64 = "The update public key is not valid base64";
constexpr const char* kKeyMalformed = "The update public key is not a minisign public key";
constexpr const char* kKeyAlgorithm = "The update public key is not an Ed25519 minisign key";
constexpr const char* kSignatureMalformed = "The update signature is not a minisign signature";
constexpr const char* kLegacy = "The update signature is in the legacy format, which is not accepted";
constexpr const char* kSignatureAlgorithm = "The update signature uses an unknown algorithm";
constexpr const char* kOtherKey = "The update signature was made by another key";
constexpr const char* kBadSignature = "The update signature does not match the package";
constexpr const char* kBadComment = "The update signature's trusted comment does not match its global signature";

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// A public-key file is two short lines; a signature file carries a trusted comment of at most a
// few KiB. Anything longer is refused before it is decoded.
constexpr std::size_t kMaxKeyText = 1024;
constexpr std::size_t kMaxSignatureText = 16 * 1024;
// Counts the whole line, its prefix included.
constexpr std::size_t kMaxCommentLine = 8 * 1024;

constexpr std::size_t kAlgBytes = 2;
constexpr std::size_t kKeyIdBytes = 8;
// Algorithm, key id and key lie back to back without separators: 2 + 8 + 32 = 42 bytes. The
// signature blob has the same layout with a 64-byte signature at its end, 74 bytes in all.
constexpr std::size_t kKeyBlobBytes = kAlgBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSigBlobBytes = kAlgBytes + kKeyIdBytes + crypto_sign_BYTES;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
  std::array<unsigned char, kAlgBytes> algorithm;
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
  // A view into the text given to parse_signature, not a copy, so that text must outlive this
  // struct.
  std::string_view trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

// libsodium's decoder takes bytes beyond ASCII for base64 digits, which would let texts that
// are not base64 pass for a key or a signature; the alphabet is checked first.
bool only_base64_alphabet(std::string_view text) {
  for (unsigned char c : text) {
    bool ok = base::is_ascii_alnum(c) || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// Strict standard base64 of exactly `size` bytes: no white space, padding required.
std::optional<std::vector<unsigned char>> decode_exact(std::string_view text, std::size_t size) {
  // The encoded length counts a terminating NUL, hence the minus one. For 74 bytes the text must
  // be exactly 100 characters, the last one being padding.
  if (text.size() != sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL) - 1) return std::nullopt;
  if (!only_base64_alphabet(text)) return std::nullopt;
  std::vector<unsigned char> out(size);
  std::size_t length = 0;
  // With a null end pointer the decoder fails unless it consumes the whole text, so nothing can
  // trail the encoded value.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != size) {
    return std::nullopt;
  }
  return out;
}

// Splits text into its lines; a final newline ends the last line rather than opening another.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\nb\n" gives two lines and "a\n\nb" three, the middle one empty. A carriage return stays
  // part of its line, so a blob line ending in CRLF fails decode_exact's length check.
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

base::Result<PublicKey> parse_public_key(std::string_view encoded) {
  if (encoded.size() > kMaxKeyText) return base::fail(kKeyMalformed);
  // Base64 decodes to fewer bytes than it has characters, so the encoded size is always room
  // enough.
  std::vector<unsigned char> file(encoded.size());
  std::size_t file_size = 0;
  if (encoded.empty() || !only_base64_alphabet(encoded) ||
      sodium_base642bin(file.data(), file.size(), encoded.data(), encoded.size(), nullptr, &file_size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return base::fail(kKeyNotBase64);
  }
  // The key is encoded twice: the outer base64 gave the key file's text, whose second line is
  // base64 again. The lines are views into the local buffer, so the key's bytes are copied out
  // before returning.
  std::string_view text(reinterpret_cast<const char*>(file.data()), file_size);
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return base::fail(kKeyMalformed);
  auto blob = decode_exact(lines[1], kKeyBlobBytes);
  if (!blob) return base::fail(kKeyMalformed);
  if ((*blob)[0] != 'E' || (*blob)[1] != 'd') return base::fail(kKeyAlgorithm);
  PublicKey key{};
  std::memcpy(key.key_id.data(), blob->data() + kAlgBytes, kKeyIdBytes);
  std::memcpy(key.key.data(), blob->data() + kAlgBytes + kKeyIdBytes, key.key.size());
  return key;
}

base::Result<Signature> parse_signature(std::string_view text) {
  if (text.size() > kMaxSignatureText) return base::fail(kSignatureMalformed);
  auto lines = lines_of(text);
  // In order: untrusted comment, file signature, trusted comment, global signature. A missing or
  // extra line is refused, as is a blank line after the last one.
  if (lines.size() != 4) return base::fail(kSignatureMalformed);
  if (!lines[0].starts_with(kUntrustedPrefix) || lines[0].size() > kMaxCommentLine) {
    return base::fail(kSignatureMalformed);
  }
  if (!lines[2].starts_with(kTrustedPrefix) || lines[2].size() > kMaxCommentLine) {
    return base::fail(kSignatureMalformed);
  }
  auto blob = decode_exact(lines[1], kSigBlobBytes);
  auto global = decode_exact(lines[3], crypto_sign_BYTES);
  if (!blob || !global) return base::fail(kSignatureMalformed);
  Signature sig{};
  std::memcpy(sig.algorithm.data(), blob->data(), kAlgBytes);
  std::memcpy(sig.key_id.data(), blob->data() + kAlgBytes, kKeyIdBytes);
  std::memcpy(sig.signature.data(), blob->data() + kAlgBytes + kKeyIdBytes, crypto_sign_BYTES);
  // The prefix is cut off because the global signature covers only the comment's own text.
  sig.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  std::memcpy(sig.global_signature.data(), global->data(), crypto_sign_BYTES);
  return sig;
}

}  // namespace

base::Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                             std::string_view public_key) {
  // Returns 1 when the library was already started, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return base::fail(kUnavailable);
  auto key = parse_public_key(public_key);
  if (!key) return base::fail(key.error());
  auto sig = parse_signature(signature);
  if (!sig) return base::fail(sig.error());

  // "Ed" signs the file itself, so a package would have to be held whole twice to check it;
  // only the prehashed "ED" form is accepted.
  if (sig->algorithm == std::array<unsigned char, 2>{'E', 'd'}) return base::fail(kLegacy);
  if (sig->algorithm != std::array<unsigned char, 2>{'E', 'D'}) return base::fail(kSignatureAlgorithm);
  // The id is not proof of who signed, it only gives a clearer refusal than a failed signature
  // would. The checks below decide.
  if (sig->key_id != key->key_id) return base::fail(kOtherKey);

  // The prehashed form signs the unkeyed 64-byte BLAKE2b hash of the data. Another digest length
  // would give a different hash, and no valid signature would match.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data()) != 0) {
    return base::fail(kBadSignature);
  }

  // The global signature binds the trusted comment to the file signature.
  std::vector<unsigned char> signed_comment(sig->signature.begin(), sig->signature.end());
  // The order must be signature first, then comment: a 20-byte comment makes an 84-byte message. A
  // comment moved over from another signature fails here.
  signed_comment.insert(signed_comment.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key->key.data()) != 0) {
    return base::fail(kBadComment);
  }
  return {};
}

}  // namespace quarn::updates
