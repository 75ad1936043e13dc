// Checks a release as the program would: the signature that latest.json carries in a platforms
// entry against the package, with the given public key (base64 of the key file).
//   verify_release <latest.json> <platforms key> <package> <public key base64>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "updates/minisign.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <latest.json> <platforms key> <package> <public key base64>\n", argv[0]);
    return 2;
  }
  auto manifest_text = quarn::base::read_file(argv[1]);
  auto package = quarn::base::read_file(argv[3]);
  if (!manifest_text || !package) {
    std::fprintf(stderr, "cannot read the release files\n");
    return 2;
  }
  std::string signature;
  try {
    signature = quarn::base::Json::parse(*manifest_text).at("platforms").at(argv[2]).at("signature");
  } catch (const quarn::base::Json::exception& error) {
    std::fprintf(stderr, "latest.json: %s\n", error.what());
    return 2;
  }
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(package->data()), package->size());
  auto verified = quarn::updates::verify_minisign(data, signature, argv[4]);
  if (!verified) {
    std::fprintf(stderr, "%s\n", verified.error().c_str());
    return 1;
  }
  return 0;
}
