/*
 * Checks how the tray library is found by trying names in order, and which of its log messages
 * still reach standard error once it is open. A name counts only if the library opens and has the
 * needed functions; if none does, the error lists what was tried. `said_of` logs messages in the
 * library's domain and returns what was printed.
 */
#include "local_tray/indicator.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

// What the messages of the library's log domain put on standard error.
std::string said_of(std::initializer_list<const char*> messages) {
  // Text buffered earlier must go to the real standard error, not into the capture.
  std::fflush(stderr);
  FILE* file = std::tmpfile();
  // Keeps the real standard error open under another number, so that it can be put back
  // afterwards.
  const int saved = ::dup(2);
  ::dup2(::fileno(file), 2);
  for (const char* message : messages) g_log("libayatana-appindicator", G_LOG_LEVEL_WARNING, "%s", message);
  // Flushed while descriptor 2 still points to the file; later the text would miss the capture.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string said;
  // The duplicated descriptor shares its position with `file`, which now stands at the end of what
  // was written.
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) said += static_cast<char>(c);
  std::fclose(file);
  return said;
}

TEST(IndicatorLibrary, OnlyTheLibrarysDeprecationWarningIsDropped) {
  const char* names[] = {kIndicatorLibraries[0]};
  // Opened before anything is logged, so the messages are judged as they come out with the library
  // in use.
  ASSERT_TRUE(open_indicator_library(names));
  const std::string said = said_of({
      "libayatana-appindicator is deprecated. Please use libayatana-appindicator-glib in newly written code.",
      "libayatana-appindicator is deprecated.",
      "Unable to get the session bus",
  });
  // "Please use" occurs only in the long message. The shorter one begins with the same words and
  // must survive, so matching on that beginning would not do.
  EXPECT_EQ(said.find("Please use"), std::string::npos) << said;
  EXPECT_NE(said.find("libayatana-appindicator-WARNING **: "), std::string::npos) << said;
  EXPECT_NE(said.find("libayatana-appindicator is deprecated.\n"), std::string::npos) << said;
  EXPECT_NE(said.find("Unable to get the session bus"), std::string::npos) << said;
}

}  // namespace
}  // namespace quarn::local_tray
