/*
 * Runs verify_minisign against keys and signatures made by the real minisign program, and checks
 * the exact text of each refusal. The suite's set-up makes two key pairs and signs one package
 * with key a, with key b, and with key a in the legacy format. The tests read those files as text,
 * split them into lines, change a line or a decoded byte, and join them again, so that a forged
 * input is wrong in one known place. The files on disk are shared between the tests, which edit
 * copies in memory.
 */
#include <gtest/gtest.h>

#include <sodium.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "helpers.hpp"
#include "updates/minisign.hpp"

namespace quarn::updates {
namespace {

namespace fs = std::filesystem;

std::string base64(std::string_view bytes) {
  // The length from libsodium counts the closing NUL: 42 bytes make 56 digits, so 57 characters
  // are reserved and the last is dropped again.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string unbase64(std::string_view text) {
  // Four digits hold three bytes, so a buffer as long as the text is more than enough; it is cut
  // to the decoded length at the end.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // With no end pointer passed, libsodium fails unless the whole text was decoded, so trailing
  // rubbish in a fixture is caught.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "test fixture is not base64: " << text;
  }
  out.resize(length);
  return out;
}

// getline drops the newlines and yields no empty line after the last one, so join_lines gives back
// the same text as long as it ended in a newline.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

void write(const fs::path& path, std::string_view bytes) {
  // The stream is a temporary and closes at the end of the statement, so the bytes are on file
  // before minisign is started to read them.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Throwaway keys and signatures made by the minisign program in a private directory.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libsodium has to be initialised before its other functions are used. A result of 1 means it
    // already was, so just a negative one is a failure.
    ASSERT_GE(sodium_init(), 0);
    temp_.emplace();
    dir_ = temp_->path();

    // A package larger than one hash block, so a check that hashed only a prefix would show.
    package_.resize(200 * 1024);
    // The pattern repeats every 251 bytes, starting 7, 138, 18. As 251 is prime, it does not line
    // up with hash blocks, so skipped or exchanged blocks would change the hash.
    for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>((i * 131 + 7) % 251);
    write(dir_ / "package.deb", package_);

    for (const char* name : {"a", "b"}) {
      // -W makes keys without a password, so neither this nor the signing below stops at a prompt.
      run({"-G", "-W", "-p", (dir_ / (std::string(name) + ".pub")).string(), "-s",
           (dir_ / (std::string(name) + ".key")).string()});
    }
    // The -t text becomes the trusted comment, which a later case replaces with another version.
    run({"-S", "-s", (dir_ / "a.key").string(), "-m", (dir_ / "package.deb").string(), "-x",
         (dir_ / "good.minisig").string(), "-t", "quarn 1.4.30"});
    // A sound signature of the same package; the key is all that differs.
    run({"-S", "-s", (dir_ / "b.key").string(), "-m", (dir_ / "package.deb").string(), "-x",
         (dir_ / "other.minisig").string()});
    // -l signs the package itself instead of its hash. The signature is genuine, so a refusal has
    // to come from the format.
    run({"-S", "-l", "-s", (dir_ / "a.key").string(), "-m", (dir_ / "package.deb").string(), "-x",
         (dir_ / "legacy.minisig").string()});
  }

  static void TearDownTestSuite() { temp_.reset(); }

  // A failed ASSERT returns from this function alone. The set-up carries on after it, with the
  // failure already recorded.
  static void run(std::vector<std::string> args) {
    // The program goes in front as argv[0], so args[1] in the failure message is the mode, such as
    // -G or -S.
    args.insert(args.begin(), QUARN_MINISIGN);
    auto child = base::spawn({.argv = args});
    ASSERT_TRUE(child.has_value()) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status.has_value()) << status.error();
    ASSERT_TRUE(status->success()) << "minisign " << args[1] << ": " << status->to_string();
  }

  static std::string file(const std::string& name) {
    auto text = base::read_file(dir_ / name);
    // ASSERT cannot be used in a function that returns a value, so a missing file is recorded as a
    // failure and read as empty text.
    EXPECT_TRUE(text.has_value()) << name;
    return text.value_or("");
  }

  // The configured form: the base64 of the whole public-key file.
  static std::string configured_key(const std::string& name) { return base64(file(name + ".pub")); }

  // Held in an optional so that the folder lives from set-up to tear-down and not until the
  // program exits.
  static inline std::optional<test::TempDir> temp_;
  static inline fs::path dir_;
  static inline std::string package_;
};

TEST_F(MinisignTest, OnlyAnIntactPrehashedSignatureByTheKeyIsAccepted) {
  const std::string good = file("good.minisig");
  const std::string key = configured_key("a");
  // A public-key file has two lines, an untrusted comment and the key; this is the second.
  const std::string key_line = split_lines(file("a.pub"))[1];

  std::string flipped = package_;
  // The last byte, so a hash that stopped short of the end would miss the change.
  flipped.back() ^= 0x01;

  auto edited_comment = split_lines(good);
  // The signature over the package stays valid. The global signature on the fourth line is what
  // covers this comment.
  edited_comment[2] = "trusted comment: quarn 9.9.9";

  // B's signature wearing A's key id: passes the id check, fails on the signature itself.
  auto forged_id = split_lines(file("other.minisig"));
  std::string blob = unbase64(forged_id[1]);
  std::string a_blob = unbase64(key_line);
  // The decoded line starts with two bytes for the algorithm and eight for the key id; the
  // signature follows.
  blob.replace(2, 8, a_blob.substr(2, 8));
  forged_id[1] = base64(blob);

  auto garbled = split_lines(good);
  garbled[1][10] = '*';
  auto short_line = split_lines(good);
  // The 74 bytes of this line make 100 characters, the last of them "=". Dropping it spoils the
  // padding and leaves the digits as they were.
  short_line[1].pop_back();
  auto global_garbled = split_lines(good);
  // Four digits fewer are still valid base64 but decode to 61 bytes instead of 64, so the length
  // has to be checked.
  global_garbled[3] = global_garbled[3].substr(4);
  auto unknown_alg = split_lines(good);
  std::string unknown_blob = unbase64(unknown_alg[1]);
  unknown_blob[1] = 'X';
  unknown_alg[1] = base64(unknown_blob);
  auto no_prefix = split_lines(good);
  no_prefix[2] = "quarn 1.4.30";

  std::string a_pub = file("a.pub");
  std::string garbled_key_line = a_pub;
  // The fifth character of the key line. The file is encoded again afterwards, so the outer base64
  // is sound and the fault shows when the inner line is decoded.
  garbled_key_line[garbled_key_line.find('\n') + 5] = '!';
  std::string legacy_alg_key = a_pub;
  {
    auto lines = split_lines(a_pub);
    std::string raw = unbase64(lines[1]);
    // Turns the key's "Ed" into "ED", the mark of a prehashed signature, and leaves the length and
    // key bytes alone.
    raw[1] = 'D';
    lines[1] = base64(raw);
    legacy_alg_key = join_lines(lines);
  }

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    std::string key;
    const char* error;  // nullptr: accepted
  };
  // Each refused case departs from the good one in a single input, so its text tells which check
  // stopped it. The 2000 letters A are valid base64, as is the bare key line, so those keys are
  // refused for what they decode to.
  const std::vector<Case> cases = {
      {"good signature", package_, good, key, nullptr},
      {"good signature without its final newline", package_, good.substr(0, good.size() - 1), key, nullptr},
      {"one flipped byte of the package", flipped, good, key, "The update signature does not match the package"},
      {"empty package", "", good, key, "The update signature does not match the package"},
      {"signature by another key", package_, file("other.minisig"), key,
       "The update signature was made by another key"},
      {"another key's signature under this key's id", package_, join_lines(forged_id), key,
       "The update signature does not match the package"},
      {"edited trusted comment", package_, join_lines(edited_comment), key,
       "The update signature's trusted comment does not match its global signature"},
      {"legacy signature", package_, file("legacy.minisig"), key,
       "The update signature is in the legacy format, which is not accepted"},
      {"unknown algorithm", package_, join_lines(unknown_alg), key, "The update signature uses an unknown algorithm"},
      {"garbled signature line", package_, join_lines(garbled), key, "The update signature is not a minisign signature"},
      {"signature line one character short", package_, join_lines(short_line), key,
       "The update signature is not a minisign signature"},
      {"garbled global signature", package_, join_lines(global_garbled), key,
       "The update signature is not a minisign signature"},
      {"trusted comment without its label", package_, join_lines(no_prefix), key,
       "The update signature is not a minisign signature"},
      {"signature missing its last line", package_, good.substr(0, good.rfind('\n', good.size() - 2) + 1), key,
       "The update signature is not a minisign signature"},
      {"signature with a line added", package_, good + "extra\n", key, "The update signature is not a minisign signature"},
      {"empty signature", package_, "", key, "The update signature is not a minisign signature"},
      {"oversized signature", package_, good + std::string(20000, 'A'), key,
       "The update signature is not a minisign signature"},
      {"key that is not base64", package_, good, key.substr(0, 40) + "*" + key.substr(41),
       "The update public key is not valid base64"},
      {"empty key", package_, good, "", "The update public key is not valid base64"},
      {"key file with a garbled key line", package_, good, base64(garbled_key_line),
       "The update public key is not a minisign public key"},
      {"bare key line without the comment line", package_, good, base64(key_line),
       "The update public key is not a minisign public key"},
      {"key line given unencoded", package_, good, key_line, "The update public key is not a minisign public key"},
      {"key of another algorithm", package_, good, base64(legacy_alg_key),
       "The update public key is not an Ed25519 minisign key"},
      {"oversized key", package_, good, std::string(2000, 'A'), "The update public key is not a minisign public key"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size());
    auto result = verify_minisign(data, c.signature, c.key);
    if (c.error == nullptr) {
      // The message is evaluated on failure alone, which matters because a result that holds a
      // value has no error to read.
      EXPECT_TRUE(result.has_value()) << result.error();
      continue;
    }
    if (result.has_value()) {
      // Recorded without stopping, so the remaining cases still run and error() is not asked of an
      // accepted signature.
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(result.error(), c.error);
  }
}

// libsodium's own decoder reads 0xaf as the digit "/": a text with it in place of a "/" decodes
// to the very key or signature, and must be refused as not base64 all the same.
TEST_F(MinisignTest, BytesBeyondTheBase64AlphabetAreRefused) {
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(package_.data()), package_.size());
  const std::string key = configured_key("a");

  // "???" at a multiple of three bytes into the key file encodes as "Pz8/".
  auto key_lines = split_lines(file("a.pub"));
  // "untrusted comment: ab" is 21 characters, a multiple of three, so the question marks start a
  // new group of four digits.
  key_lines[0] = "untrusted comment: ab???";
  std::string commented_key = base64(join_lines(key_lines));
  // Shows that the altered comment line does no harm by itself, so the refusal below is due to the
  // one replaced byte. The same is done for the signature further on.
  ASSERT_TRUE(verify_minisign(data, file("good.minisig"), commented_key));
  // Three past the start of "Pz8/" is the slash.
  commented_key[commented_key.find("Pz8/") + 3] = '\xaf';
  auto by_key = verify_minisign(data, file("good.minisig"), commented_key);
  ASSERT_FALSE(by_key) << "accepted";
  EXPECT_EQ(by_key.error(), "The update public key is not valid base64");

  // The global signature changes with the trusted comment; sign until it holds a "/".
  std::vector<std::string> lines;
  // Ed25519 gives the same signature for the same input, so the counter in the comment is what
  // brings a new one each time. Roughly one in four has no "/", so forty tries without success are
  // next to impossible.
  for (int i = 0; i < 40 && (lines.empty() || lines[3].find('/') == std::string::npos); ++i) {
    run({"-S", "-s", (dir_ / "a.key").string(), "-m", (dir_ / "package.deb").string(), "-x",
         (dir_ / "slash.minisig").string(), "-t", "quarn 1.4.30 #" + std::to_string(i)});
    lines = split_lines(file("slash.minisig"));
  }
  // If no try gave a slash, the index below would be npos, far outside the line.
  ASSERT_NE(lines[3].find('/'), std::string::npos);
  ASSERT_TRUE(verify_minisign(data, join_lines(lines), key));
  lines[3][lines[3].find('/')] = '\xaf';
  auto by_signature = verify_minisign(data, join_lines(lines), key);
  ASSERT_FALSE(by_signature) << "accepted";
  EXPECT_EQ(by_signature.error(), "The update signature is not a minisign signature");
}

}  // namespace
}  // namespace quarn::updates
