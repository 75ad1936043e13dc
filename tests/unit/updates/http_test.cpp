// HTTPS requests against a real server on loopback with a certificate made for the test.

#include "updates/http.hpp"

#include <gtest/gtest.h>

#include "update_world.hpp"

namespace quarn::updates::test {
namespace {

// One server serves the whole suite: starting it per test would repeat the set-up for nothing, as
// the tests only send requests. What differs from test to test is the request, which is built
// afresh each time and then adjusted.
class HttpGet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { release_.start(); }
  static void TearDownTestSuite() { release_.stop(); }

  static HttpRequest request(const std::string& path) {
    HttpRequest r;
    r.url = release_.url(path);
    r.what = "Download request";
    // 1 MiB leaves ample room for the 300 KiB package, so the cap matters only where a test lowers
    // it.
    r.max_bytes = 1024 * 1024;
    // The server's certificate is unknown to the system store, so a request without this file
    // fails in TLS, as the last HttpGet test shows.
    r.extra_ca_file = release_.cert().string();
    // Ends the wait on the gated path, and is the "1 s" in the expected stall text.
    r.stall_after = std::chrono::seconds(1);
    return r;
  }

  struct Chunks {
    std::uint64_t bytes = 0;
    std::size_t calls = 0;
    // One entry per call, so a total that changes or vanishes midway shows up.
    std::vector<std::optional<std::uint64_t>> totals;
  };
  // The callback holds a reference, so `chunks` must outlive the request it is passed to.
  static ChunkCallback recorder(Chunks& chunks) {
    return [&chunks](std::size_t length, std::optional<std::uint64_t> total) {
      chunks.bytes += length;
      ++chunks.calls;
      chunks.totals.push_back(total);
    };
  }

  static inline Release release_;
};

TEST_F(HttpGet, AnnouncedBodyArrivesInChunksWithItsTotal) {
  Chunks chunks;
  auto body = http_get(request("quarn.deb"), recorder(chunks));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, bytes_of(release_.package));
  EXPECT_EQ(chunks.bytes, release_.package.size());
  EXPECT_GT(chunks.calls, 1u) << "a 300 KiB body in one chunk shows no progress";
  // An empty optional compares unequal to a number, so a missing total fails here too.
  for (auto total : chunks.totals) EXPECT_EQ(total, release_.package.size());
}

TEST_F(HttpGet, BodyWithoutContentLengthHasNoTotal) {
  Chunks chunks;
  auto body = http_get(request("nolength/quarn.deb"), recorder(chunks));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), release_.package.size());
  // Without this check the loop below would pass on a callback that never ran.
  ASSERT_FALSE(chunks.totals.empty());
  for (auto total : chunks.totals) EXPECT_EQ(total, std::nullopt);
}

TEST_F(HttpGet, FailuresEndWithTheirTexts) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"status/404", "`Download request failed with status: 404 Not Found`"},
      {"status/500", "`Download request failed with status: 500 Internal Server Error`"},
      {"status/599", "`Download request failed with status: 599`"},
      {"missing.deb", "`Download request failed with status: 404 Not Found`"},
      {"redirect?to=http://127.0.0.1:1/quarn.deb", "refused a redirect to a non-https address: http://127.0.0.1:1/quarn.deb"},
      {"gated/quarn.deb", "the transfer stalled: nothing arrived for 1 s"},
      // Without a length, only TLS's close_notify tells a whole body from one cut short.
      {"cut/quarn.deb", "Download request failed: the response ended without TLS close_notify, so it may be cut short"},
  };
  for (const auto& c : cases) {
    Chunks chunks;
    auto body = http_get(request(c.path), recorder(chunks));
    ASSERT_FALSE(body) << c.path;
    EXPECT_EQ(body.error(), c.error) << c.path;
    // Limited to the status paths, because a stalled or cut transfer may hand over bytes before it
    // fails.
    if (c.path.starts_with("status/")) {
      EXPECT_EQ(chunks.calls, 0u) << "an error page is no package: " << c.path;
    }
  }
}

TEST_F(HttpGet, HttpsRedirectIsFollowed) {
  // Two hops: the first redirect leads to a second one, and that one to the package.
  auto body = http_get(request("redirect?to=" + release_.url("redirect?to=" + release_.url("quarn.deb"))));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, bytes_of(release_.package));
}

TEST_F(HttpGet, PlainHttpAddressIsRefusedBeforeAnyRequest) {
  auto r = request("quarn.deb");
  // The port is the live server's and the path exists, so the scheme is the one thing wrong with
  // the address.
  r.url = "http://127.0.0.1:" + std::to_string(release_.port) + "/quarn.deb";
  auto body = http_get(r);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "refused a non-https address: " + r.url);
}

TEST_F(HttpGet, NothingPastTheAnnouncedLengthIsTaken) {
  auto body = http_get(request("longer/quarn.deb"));
  // Either refused or cut at the announced length; never the longer body.
  if (body) {
    // The server announces ten bytes fewer than the package has.
    EXPECT_EQ(body->size(), release_.package.size() - 10);
  } else {
    EXPECT_EQ(body.error(), "the response is longer than it announced");
  }
}

TEST_F(HttpGet, BodiesOverTheCapAreRefused) {
  // One path announces its length and the other does not, so the cap has to hold with and without
  // a length to judge by beforehand.
  for (std::string path : {"quarn.deb", "nolength/quarn.deb"}) {
    auto r = request(path);
    r.max_bytes = 100 * 1024;
    Chunks chunks;
    auto body = http_get(r, recorder(chunks));
    ASSERT_FALSE(body) << path;
    EXPECT_EQ(body.error(), "the response is larger than the limit of 102400 bytes") << path;
    // Bytes past the cap must not even be reported as progress.
    EXPECT_LE(chunks.bytes, r.max_bytes) << path;
  }
}

TEST_F(HttpGet, TimeoutLimitsTheWholeRequest) {
  auto r = request("gated/quarn.deb");
  // With the helper's stall limit of 1 s still set, both limits would fall due at about the same
  // moment and either text could come back.
  r.stall_after = std::chrono::seconds(0);
  r.timeout = std::chrono::milliseconds(1000);
  auto body = http_get(r);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "the request timed out after 1 s");
}

TEST_F(HttpGet, ServerOutsideTheSystemStoreIsNotTrusted) {
  auto r = request("quarn.deb");
  r.extra_ca_file.reset();
  auto body = http_get(r);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("Download request failed: ")) << body.error();
}

// The two long numbers sit on either side of the 64-bit limit: 2^64 - 1 is still a length, one
// more is refused rather than wrapped round to 0.
TEST(ContentLength, OnlyAnUnsignedDecimalCounts) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {"0", 0},
      {"307200", 307200},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"12 34", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  // The quotes make an empty value or one with spaces visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.size) << "'" << c.value << "'";
}

}  // namespace
}  // namespace quarn::updates::test
