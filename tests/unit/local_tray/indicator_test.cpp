#include "local_tray/indicator.hpp"

#include <gtest/gtest.h>

namespace quarn::local_tray {
namespace {

TEST(IndicatorLibrary, NoneOpenedNamesEveryTryAndThePackage) {
  const char* names[] = {"libquarn-no-such-tray.so.1", "libquarn-no-such-tray.so"};
  auto opened = open_indicator_library(names);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("libayatana-appindicator3-1"), std::string::npos) << opened.error();
  for (const char* name : names) EXPECT_NE(opened.error().find(name), std::string::npos) << opened.error();
}

TEST(IndicatorLibrary, ALibraryWithoutTheFunctionsIsPassedOver) {
  // libm opens but is no tray library; the next name is the real one.
  const char* names[] = {"libm.so.6", kIndicatorLibraries[0]};
  auto opened = open_indicator_library(names);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->name, kIndicatorLibraries[0]);
  EXPECT_NE(opened->indicator_new, nullptr);
}

}  // namespace
}  // namespace quarn::local_tray
