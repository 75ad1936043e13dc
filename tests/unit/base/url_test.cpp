/*
 * Tests URL parsing, resolution, origins, hosts and percent-encoding in two ways. Three tests load
 * JSON data through load_data and pass each object to a checker from url_testdata; run_entries
 * gathers the differences into one report and treats inputs listed as unpassable by the Unicode
 * version of the linked ICU. The other tests hold small tables or single inputs with the exact
 * text, flag or error wanted. The tests share only constant data, so their order does not matter.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstring>
#include <map>
#include <set>

#include "url_testdata.hpp"

namespace quarn::base {
namespace {

// Entries of the outside data that this parser cannot pass, by input, with the reason and the
// ICU that fails them: those whose Unicode version is older than the one given. A listed entry
// that passes where it should fail fails the test too, so the list stays true.
struct Unpassable {
  std::string reason;
  UVersionInfo passes_from;  // the first Unicode version whose ICU passes the entry
};
// These entries expect the Unicode 15.1 IDNA mapping table (ICU 74 and later).
const Unpassable kIdna151 = {"needs the Unicode 15.1 IDNA mapping table", {15, 1, 0, 0}};
// Keyed by the exact input text, which run_entries looks up for whichever data file it is given.
// The map copies kIdna151 while it is built, so that constant has to stay defined above it.
const std::map<std::string, Unpassable> kKnownUnpassable = {
    // U+180E and U+206B became ignored code points.
    {"look\u180Eout.net", kIdna151},
    {"look\u206Bout.net", kIdna151},
    // U+04C0 now maps to U+04CF and U+2F868 to U+36FC; U+2183 became valid.
    {"\u04C0.com", kIdna151},
    {"\U0002F868.com", kIdna151},
    {"\u2183.com", kIdna151},
    // U+1E9E now maps to U+00DF instead of "ss".
    {"\u1E9E.com", kIdna151},
    {"\u1E9E.foo.com", kIdna151},
};

bool fails_here(const Unpassable& entry) {
  UVersionInfo unicode;
  u_getUnicodeVersion(unicode);
  // The version is four bytes with the major number first, so byte order is version order. {15, 0,
  // 0, 0} compares below {15, 1, 0, 0} and the entry has to fail; {15, 1, 0, 0} itself compares
  // equal and the entry has to pass.
  return std::memcmp(unicode, entry.passes_from, sizeof unicode) < 0;
}

// A data file of the repository's copy; a missing or unreadable one fails the test.
nlohmann::json load_data(const std::string& name) {
  std::string error;
  auto data = url_testdata::load(std::string(QUARN_URL_TESTDATA) + "/" + name, error);
  if (!data) {
    // ADD_FAILURE does not end the test, so an empty array goes back to the caller. run_entries
    // then counts no entries and its minimum fails as well.
    ADD_FAILURE() << error;
    return nlohmann::json::array();
  }
  return std::move(*data);
}

// `check` takes one entry and returns an empty string for a pass, else the difference. Nothing is
// asserted inside the loop, so a single run reports all mismatches together.
template <class Check>
void run_entries(const nlohmann::json& data, Check check, std::size_t min_entries) {
  std::size_t ran = 0;
  std::string report;
  std::set<std::string> failed_known;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    // Counted before the known failures are set aside, so the minimum measures the size of the
    // data and not how many entries passed.
    ++ran;
    std::string input = entry.at("input").get<std::string>();
    std::string diff = check(entry);
    auto known = kKnownUnpassable.find(input);
    // With a new enough ICU this condition is false, and a listed entry is judged like an unlisted
    // one.
    if (known != kKnownUnpassable.end() && fails_here(known->second)) {
      if (diff.empty()) report += "listed as unpassable but passes: " + nlohmann::json(input).dump() + "\n";
      continue;
    }
    if (!diff.empty()) report += nlohmann::json(input).dump() + ": " + diff + "\n";
  }
  EXPECT_GE(ran, min_entries) << "the data file looks truncated";
  EXPECT_TRUE(report.empty()) << report;
}

TEST(UrlTestData, EveryParsingEntryPasses) {
  // The last argument is a floor, not an exact count: the data may grow without a change here, but
  // a file cut short fails.
  run_entries(load_data("urltestdata.json"), url_testdata::check_url_entry, 800);
}

TEST(UrlTestData, EveryToAsciiEntryPasses) {
  run_entries(load_data("toascii.json"), url_testdata::check_toascii_entry, 80);
}

TEST(UrlTestData, EveryPercentEncodingEntryPasses) {
  run_entries(load_data("percent-encoding.json"), url_testdata::check_percent_encoding_entry, 5);
}

TEST(Url, FailuresCarryTheirTexts) {
  struct Case {
    const char* input;
    const char* text;
  };
  // Some inputs sit just past a limit: port 65536 is one more than 16 bits hold, and 256 is one
  // more than an IPv4 part written in four pieces may be. The last input begins with the bytes of
  // U+200D, a zero-width joiner with nothing before it to join.
  const Case cases[] = {
      {"/desktop", "relative URL without a base"},
      {"example.com/path", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"http:///", "empty host"},
      {"http://user@/", "empty host after credentials"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://a b/", "forbidden host code point"},
      {"sc://a<b/", "forbidden host code point"},
      {"http://\xE2\x80\x8D.example/", "invalid domain name"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    // The message is built only when the assertion fails, which is when url holds a value, so
    // href() is not called on an error.
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.text) << c.input;
  }
  auto opaque_base = Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque_base);
  // A base that parsed well can still be unusable: "mailto:" has no path segments against which
  // "x" could be resolved.
  auto relative = Url::parse("x", &*opaque_base);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "relative URL with an opaque base");
}

TEST(Url, AccessorsKeepNullAndEmptyApart) {
  // The path /a/../b/./c loses "a" to the ".." and drops the ".", leaving /b/c. The host is
  // lowercased, while the user name, password, query and fragment stay as written.
  auto url = Url::parse("https://user:pw@Example.COM:8443/a/../b/./c?x=1&y=%20+z#frag");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "https://user:pw@example.com:8443/b/c?x=1&y=%20+z#frag");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->port(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(url->query(), std::optional<std::string>("x=1&y=%20+z"));
  EXPECT_TRUE(url->is_special());
  // Both %20 and + decode to a space, so the value of y has two spaces before the z. The list is a
  // named variable because commas inside braces would split the macro's arguments.
  const std::vector<std::pair<std::string, std::string>> pairs = {{"x", "1"}, {"y", "  z"}};
  EXPECT_EQ(url->query_pairs(), pairs);

  // A bare "?" gives a query that is present but empty. search() returns "" here, so it cannot
  // tell this case from a missing query; query() and href() can.
  auto empty_query = Url::parse("https://example.com/?#");
  ASSERT_TRUE(empty_query);
  EXPECT_EQ(empty_query->query(), std::optional<std::string>(""));
  EXPECT_EQ(empty_query->search(), "");
  EXPECT_EQ(empty_query->href(), "https://example.com/?#");

  // 443 is the default port for https, so parsing drops it and port() is empty rather than 443.
  auto no_query = Url::parse("https://example.com:443");
  ASSERT_TRUE(no_query);
  EXPECT_FALSE(no_query->query().has_value());
  EXPECT_FALSE(no_query->port().has_value());
  EXPECT_TRUE(no_query->query_pairs().empty());

  // No slash follows the scheme's colon, so the rest is an opaque path and there is no host. The
  // same scheme followed by "//" gets a host below.
  auto opaque = Url::parse("quarn-staging:auth?code=abc");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->is_special());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->has_host());

  // The escape %2B must yield a real plus sign. Turning + into a space after percent-decoding
  // would give "a b" instead.
  auto deep_link = Url::parse("quarn-staging://auth?code=a%2Bb");
  ASSERT_TRUE(deep_link);
  EXPECT_EQ(deep_link->hostname(), "auth");
  EXPECT_EQ(deep_link->pathname(), "");
  ASSERT_EQ(deep_link->query_pairs().size(), 1u);
  EXPECT_EQ(deep_link->query_pairs()[0].second, "a+b");
}

TEST(Url, ResolvesAgainstABase) {
  auto base = Url::parse("https://staging.quarn.app/tasks/7?x=1#top");
  ASSERT_TRUE(base);
  struct Case {
    const char* input;
    const char* href;
  };
  // Each input replaces a different part of the base. "8" takes the place of the last segment,
  // "?y=2" keeps the path but drops the fragment, "#end" keeps path and query, and
  // "//other.example/p" keeps only the scheme. The three ".." segments are more than the path has,
  // and the result stops at the root.
  const Case cases[] = {
      {"/desktop", "https://staging.quarn.app/desktop"},
      {"8", "https://staging.quarn.app/tasks/8"},
      {"../../..", "https://staging.quarn.app/"},
      {"?y=2", "https://staging.quarn.app/tasks/7?y=2"},
      {"#end", "https://staging.quarn.app/tasks/7?x=1#end"},
      {"//other.example/p", "https://other.example/p"},
      {"http://a/", "http://a/"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input, &*base);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(UrlOrigin, TuplesSerialiseWithoutDefaultPorts) {
  struct Case {
    const char* input;
    const char* origin;
    bool opaque;
  };
  // A blob URL takes its origin from the URL inside it, but only the https one here gives a tuple;
  // the ftp one is opaque, although a plain ftp URL has a tuple origin. In "127.1" the last part
  // fills the remaining three bytes, giving 127.0.0.1. The literal with \xBC is split because the
  // "c" that follows is a hex digit and would join the escape.
  const Case cases[] = {
      {"https://Staging.Quarn.App:443/desktop", "https://staging.quarn.app", false},
      {"https://localhost:8443/x", "https://localhost:8443", false},
      {"http://127.1:80/", "http://127.0.0.1", false},
      {"ws://[0:0::1]:81/", "ws://[::1]:81", false},
      {"ftp://h:21/", "ftp://h", false},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example", false},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example", false},
      {"blob:https://example.com:443/uuid", "https://example.com", false},
      {"blob:ftp://host/path", "null", true},
      {"file:///etc/passwd", "null", true},
      {"data:text/plain,hi", "null", true},
      {"quarn-app://localhost/index.html", "null", true},
      {"about:blank", "null", true},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    Origin origin = url->origin();
    EXPECT_EQ(origin.ascii_serialization(), c.origin) << c.input;
    EXPECT_EQ(origin.is_opaque(), c.opaque) << c.input;
  }
}

TEST(UrlOrigin, EqualityFollowsTuplesAndOpaqueIdentity) {
  auto a = Url::parse("https://example.com/a");
  auto b = Url::parse("https://EXAMPLE.com:443/b?q");
  auto other_port = Url::parse("https://example.com:444/");
  auto other_scheme = Url::parse("http://example.com/");
  ASSERT_TRUE(a && b && other_port && other_scheme);
  EXPECT_EQ(a->origin(), b->origin());
  EXPECT_NE(a->origin(), other_port->origin());
  EXPECT_NE(a->origin(), other_scheme->origin());

  auto data = Url::parse("data:,x");
  ASSERT_TRUE(data);
  // Each origin() call on this URL makes a new opaque identity, so the result is stored once.
  // Copying keeps the identity, which is why `copy` is equal while a second call is not.
  Origin opaque = data->origin();
  Origin copy = opaque;
  EXPECT_EQ(opaque, copy);
  // Two opaque origins never match, even from the same URL and with the same serialisation.
  EXPECT_NE(opaque, data->origin());
  EXPECT_NE(opaque, Origin::opaque());
  EXPECT_NE(opaque, a->origin());
}

TEST(UrlHost, NumberFormsAndCompression) {
  struct Case {
    const char* input;
    bool opaque;
    const char* host;  // nullptr: failure
  };
  // A leading 0x means hexadecimal and a leading 0 octal, so 0x7f and 0177 are both 127, and 09 is
  // refused because 9 is no octal digit. "foo.09" fails too, since a host whose last part is
  // numeric has to be an IPv4 address. 4294967295 is the largest 32-bit value. In IPv6 the longest
  // run of zeros is compressed: [1:0:0:2:0:0:0:3] shortens its run of three, not the run of two.
  const Case cases[] = {
      {"0x7f.1", false, "127.0.0.1"},
      {"0177.0.0.01", false, "127.0.0.1"},
      {"4294967295", false, "255.255.255.255"},
      {"4294967296", false, nullptr},
      {"1.2.3.4.", false, "1.2.3.4"},
      {"1.2.3.4.5", false, nullptr},
      {"1.2.3.09", false, nullptr},
      {"foo.09", false, nullptr},
      {"[1:0:0:2:0:0:0:3]", false, "[1:0:0:2::3]"},
      {"[1:0:0:0:2:0:0:3]", false, "[1::2:0:0:3]"},
      {"[::ffff:192.168.0.1]", false, "[::ffff:c0a8:1]"},
      {"[0:0:0:0:0:0:0:0]", false, "[::]"},
      {"[1::2::3]", false, nullptr},
      {"ex%41mple.com", false, "example.com"},
      {"ex%41mple.com", true, "ex%41mple.com"},
      {"h\xC3\xA9", true, "h%C3%A9"},
  };
  // The same text can give different results by the flag: "ex%41mple.com" is decoded to
  // "example.com" as a domain, but keeps its escape as an opaque host.
  for (const auto& c : cases) {
    auto host = parse_host(c.input, c.opaque);
    if (c.host == nullptr) {
      EXPECT_FALSE(host.has_value()) << c.input << " gave " << *host;
    } else {
      ASSERT_TRUE(host.has_value()) << c.input << ": " << host.error();
      EXPECT_EQ(*host, c.host) << c.input;
    }
  }
}

// Letters are ASCII letters only: é (in UTF-8, or as the one byte Latin-1 gives it) is none.
TEST(Url, SchemesAreWrittenInASCII) {
  // Digits, "+", "-" and "." are accepted after the first letter; "1a" and "+a" below show that a
  // digit or plus cannot lead.
  for (std::string_view scheme : {"a", "quarn-staging", "web+x", "x1.y-z", "A"}) {
    EXPECT_TRUE(is_url_scheme(scheme)) << scheme;
  }
  for (std::string_view text : {"", "1a", "+a", "a b", "a:", "a_b", "\xC3\xA9", "a\xC3\xA9", "\xE9t\xE9", "a\xE9"}) {
    EXPECT_FALSE(is_url_scheme(text)) << text;
  }
}

TEST(UrlEncoding, SetsDifferWhereTheRulesSay) {
  // One string holds ASCII punctuation and a space, so the expected texts can be compared by
  // position. Going from Path to Userinfo to Component, each set adds to the one before, whereas
  // Fragment and Query each escape something the other leaves: the backtick and "#". Only
  // Component escapes "%"; the others leave it, so existing escapes are not encoded twice.
  const std::string sample = " \"#<>?`{}^'/:;=@[\\]|$%&+,!()~*";
  EXPECT_EQ(percent_encode(sample, EncodeSet::C0Control), sample);
  EXPECT_EQ(percent_encode(sample, EncodeSet::Fragment), "%20%22#%3C%3E?%60{}^'/:;=@[\\]|$%&+,!()~*");
  EXPECT_EQ(percent_encode(sample, EncodeSet::Query), "%20%22%23%3C%3E?`{}^'/:;=@[\\]|$%&+,!()~*");
  EXPECT_EQ(percent_encode(sample, EncodeSet::SpecialQuery), "%20%22%23%3C%3E?`{}^%27/:;=@[\\]|$%&+,!()~*");
  EXPECT_EQ(percent_encode(sample, EncodeSet::Path), "%20%22%23%3C%3E%3F%60%7B%7D%5E'/:;=@[\\]|$%&+,!()~*");
  EXPECT_EQ(percent_encode(sample, EncodeSet::Userinfo),
            "%20%22%23%3C%3E%3F%60%7B%7D%5E'%2F%3A%3B%3D%40%5B%5C%5D%7C$%&+,!()~*");
  EXPECT_EQ(percent_encode(sample, EncodeSet::Component),
            "%20%22%23%3C%3E%3F%60%7B%7D%5E'%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C!()~*");
  // Even the smallest set escapes 0x7F and each byte of a non-ASCII character, besides the control
  // codes.
  EXPECT_EQ(percent_encode("\x7F\xC3\xA9\x01", EncodeSet::C0Control), "%7F%C3%A9%01");
  // 0x4a is "J". An escape with wrong digits or cut off at the end is kept as plain text, not
  // treated as an error.
  EXPECT_EQ(percent_decode("%41%4a%zz%4"), "AJ%zz%4");
}

}  // namespace
}  // namespace quarn::base
