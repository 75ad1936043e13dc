// Runs a file in urltestdata.json's format and prints "N passed, M failed".

#include <iostream>

#include "url_testdata.hpp"

int main(int argc, char** argv) {
  // Exit status 2 is kept for wrong usage; 1 means unreadable data or at least one failed entry.
  if (argc != 2) {
    std::cerr << "usage: url_conformance FILE\n";
    return 2;
  }
  std::string error;
  auto data = quarn::base::url_testdata::load(argv[1], error);
  if (!data) {
    std::cerr << "url_conformance: " << error << "\n";
    return 1;
  }
  int passed = 0;
  int failed = 0;
  for (const auto& entry : *data) {
    // Elements that are not objects count neither as passed nor as failed.
    if (!entry.is_object()) continue;
    std::string diff;
    // A missing or mistyped member makes the json library throw; catching it here turns it into
    // one failed entry and lets the run go on.
    try {
      diff = quarn::base::url_testdata::check_url_entry(entry);
    } catch (const nlohmann::json::exception& e) {
      diff = std::string("malformed entry: ") + e.what();
    }
    if (diff.empty()) {
      ++passed;
    } else {
      ++failed;
      std::cout << "FAIL " << nlohmann::json(entry.value("input", std::string())).dump() << " base "
                << entry.value("base", nlohmann::json()).dump() << ": " << diff << "\n";
    }
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}
