// What a package says of itself: dpkg-deb's field output read strictly, and the fields weighed
// against the announced release and the running version.

#include "updates/control.hpp"

#include <gtest/gtest.h>

namespace quarn::updates {
namespace {

// Checks the two steps that judge a downloaded package: parse_control_fields turns dpkg-deb's text
// into a name and a version or refuses it, and check_package_control weighs such a pair against
// the expected name, the announced version and the running one. Each test walks a table of its own
// and shares no state with the other. Error texts are pinned, by their common opening in the first
// table and in full in the second, so rewording a message breaks a row here.
TEST(ControlFields, ReadsDpkgDebOutputAndNothingElse) {
  // The row without a final newline has both fields in full and is still refused, since output
  // that was cut short could look the same.
  struct Case {
    std::string name, text;
    std::optional<PackageControl> fields;  // nullopt: refused
  } cases[] = {
      {"as dpkg-deb prints them", "Package: quarn-staging\nVersion: 1.4.30\n", PackageControl{"quarn-staging", "1.4.30"}},
      {"other order and case", "version: 1.4.30\nPACKAGE: quarn-staging\n", PackageControl{"quarn-staging", "1.4.30"}},
      {"empty", "", std::nullopt},
      {"no final newline", "Package: quarn-staging\nVersion: 1.4.30", std::nullopt},
      {"version missing", "Package: quarn-staging\n", std::nullopt},
      {"package twice", "Package: quarn-staging\nPackage: quarn-other\nVersion: 1.4.30\n", std::nullopt},
      {"another field", "Package: quarn-staging\nVersion: 1.4.30\nDepends: libc6\n", std::nullopt},
      {"a continued value", "Package: quarn-staging\n more\nVersion: 1.4.30\n", std::nullopt},
      {"an empty value", "Package: \nVersion: 1.4.30\n", std::nullopt},
      {"two words", "Package: quarn staging\nVersion: 1.4.30\n", std::nullopt},
      {"a control character", "Package: quarn-staging\x1b[2J\nVersion: 1.4.30\n", std::nullopt},
      {"no blank after the colon", "Package:quarn-staging\nVersion: 1.4.30\n", std::nullopt},
      {"a blank line", "Package: quarn-staging\n\nVersion: 1.4.30\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_control_fields(c.text);
    if (!c.fields) {
      ASSERT_FALSE(parsed) << c.name;
      // Only the opening is compared; the reason after it may differ from row to row.
      EXPECT_TRUE(parsed.error().starts_with("the update package's control fields cannot be read: ")) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->package, c.fields->package) << c.name;
    EXPECT_EQ(parsed->version, c.fields->version) << c.name;
  }
}

TEST(ControlFields, OnlyThisPackageAtTheAnnouncedNewerVersionFits) {
  // Dereferenced unchecked, as the literal is a valid semantic version.
  const auto running = *base::SemVer::parse("1.4.29");
  // The rows also fix the order of the checks: 1.4.28 announced as 1.4.30 is older than the
  // running 1.4.29 too, yet the error names the announced version. That comparison is of text, so
  // 1.4.30+b does not pass for 1.4.30+a although they rank the same. By precedence 1.4.29-rc.1
  // comes before 1.4.29, so it is not newer.
  struct Case {
    std::string name, package, version, announced, error;  // error empty: fits
  } cases[] = {
      {"the announced release", "quarn-staging", "1.4.30", "1.4.30", ""},
      {"an older release under a newer version", "quarn-staging", "1.4.28", "1.4.30",
       "the update package is version 1.4.28, not the announced 1.4.30"},
      {"a newer release than announced", "quarn-staging", "1.4.31", "1.4.30",
       "the update package is version 1.4.31, not the announced 1.4.30"},
      {"another package", "quarn-other", "1.4.30", "1.4.30", "the update package is quarn-other, not quarn-staging"},
      {"the running version", "quarn-staging", "1.4.29", "1.4.29",
       "the update package's version 1.4.29 is not newer than the running 1.4.29"},
      {"older than running", "quarn-staging", "1.4.28", "1.4.28",
       "the update package's version 1.4.28 is not newer than the running 1.4.29"},
      {"a pre-release of the running version", "quarn-staging", "1.4.29-rc.1", "1.4.29-rc.1",
       "the update package's version 1.4.29-rc.1 is not newer than the running 1.4.29"},
      {"same precedence, other build text", "quarn-staging", "1.4.30+b", "1.4.30+a",
       "the update package is version 1.4.30+b, not the announced 1.4.30+a"},
      {"a Debian version", "quarn-staging", "1:1.4.30", "1:1.4.30",
       "the update package's version is not a semantic version: 1:1.4.30"},
  };
  for (const auto& c : cases) {
    auto fits = check_package_control({c.package, c.version}, "quarn-staging", c.announced, running);
    if (c.error.empty()) {
      // The message is built only when the expectation fails, so error() is not asked of a result
      // that has none.
      EXPECT_TRUE(fits) << c.name << ": " << fits.error();
    } else {
      ASSERT_FALSE(fits) << c.name;
      EXPECT_EQ(fits.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarn::updates
