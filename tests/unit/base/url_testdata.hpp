/*
 * Loads a JSON array of test entries and checks single entries against the URL parser. load
 * reports trouble through its error text, while the three checkers return an empty string for a
 * pass and a description of the difference otherwise, so callers can collect results without a
 * test framework. The checkers read required members with at(), which throws when one is missing.
 * They keep no state between entries.
 */
#pragma once

// Runs entries of the web-platform-tests URL data against quarn::base::Url.

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/form_urlencoded.hpp"
#include "base/url.hpp"

namespace quarn::base::url_testdata {

// The parsed file, or nullopt with `error` set.
inline std::optional<nlohmann::json> load(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << file.rdbuf();
  // The last argument turns exceptions off, so malformed text comes back as a discarded value and
  // is reported through `error` like a wrong top-level type.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    error = "not a JSON array: " + path;
    return std::nullopt;
  }
  return parsed;
}

// An absent port becomes "", the form in which a port accessor with text results shows it.
inline std::string port_text(const Url& url) { return url.port() ? std::to_string(*url.port()) : std::string(); }

// Checks one object of urltestdata.json; returns "" when it passes, else what differed.
inline std::string check_url_entry(const nlohmann::json& entry) {
  std::string input = entry.at("input").get<std::string>();
  bool expect_failure = entry.value("failure", false);
  std::optional<Url> base;
  // contains() has to come first: operator[] on a const json object requires the key to exist.
  if (entry.contains("base") && !entry["base"].is_null()) {
    auto parsed_base = Url::parse(entry["base"].get<std::string>());
    // An entry expected to fail also passes when its base is what fails.
    if (!parsed_base) return expect_failure ? std::string() : "base failed: " + parsed_base.error();
    base = std::move(*parsed_base);
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (expect_failure) return url ? "expected failure, got " + url->href() : std::string();
  if (!url) return "failed: " + url.error();

  std::string diff;
  // Compares only the keys an entry gives as strings and appends to `diff`, so one entry can
  // report several differences.
  auto expect = [&](const char* key, const std::string& actual) {
    if (!entry.contains(key) || !entry[key].is_string()) return;
    std::string wanted = entry[key].get<std::string>();
    if (wanted != actual) diff += std::string(key) + ": got \"" + actual + "\" want \"" + wanted + "\"; ";
  };
  expect("href", url->href());
  expect("protocol", url->protocol());
  expect("username", url->username());
  expect("password", url->password());
  expect("host", url->host());
  expect("hostname", url->hostname());
  expect("port", port_text(*url));
  expect("pathname", url->pathname());
  expect("search", url->search());
  expect("hash", url->hash());
  expect("origin", url->origin().ascii_serialization());
  // The pairs are decoded and serialised again, which checks query_pairs() and not just the raw
  // query.
  expect("searchParams", serialize_form_urlencoded(url->query_pairs()));
  return diff;
}

// An object of toascii.json, checked through the host of "https://" + input + "/x".
inline std::string check_toascii_entry(const nlohmann::json& entry) {
  std::string input = entry.at("input").get<std::string>();
  auto url = Url::parse("https://" + input + "/x");
  // A null output means that the host must be refused.
  if (entry["output"].is_null()) return url ? "expected failure, got " + url->href() : std::string();
  std::string output = entry["output"].get<std::string>();
  if (!url) return "failed: " + url.error();
  // The path is compared as well because an input containing "/" or "?" could end the host early
  // and move text into later parts.
  if (url->host() != output || url->hostname() != output || url->pathname() != "/x" ||
      url->href() != "https://" + output + "/x") {
    return "got " + url->href() + " want https://" + output + "/x";
  }
  return {};
}

// An object of percent-encoding.json: the UTF-8 output in a special URL's query and fragment.
inline std::string check_percent_encoding_entry(const nlohmann::json& entry) {
  std::string input = entry.at("input").get<std::string>();
  std::string output = entry.at("output").at("utf-8").get<std::string>();
  // The input is used twice and both results must equal one output, so it suits only characters
  // that the query and fragment sets treat alike.
  auto url = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
  if (!url) return "failed: " + url.error();
  if (url->search() != "?" + output) return "search: got " + url->search() + " want ?" + output;
  if (url->hash() != "#" + output) return "hash: got " + url->hash() + " want #" + output;
  return {};
}

}  // namespace quarn::base::url_testdata
