// A program that loads the web engine and libcurl late, as the shell's programs do: its calls go
// through stand-ins written at build time, which must pass every argument and result through
// unchanged.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "shell/late_libraries.hpp"

namespace {

TEST(LateLibraries, ACallBeforeLoadingEndsTheProcessWithAMessage) {
  // A fresh process, which has loaded nothing yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(webkit_get_major_version(),
               "a function of a library loaded late was called before load_late_libraries\\(\\)");
}

TEST(LateLibraries, CallsReachEachLibraryOnceLoaded) {
  ASSERT_TRUE(quarn::shell::load_late_libraries());
  ASSERT_TRUE(quarn::shell::load_late_libraries()) << "a second load must change nothing";

  EXPECT_EQ(webkit_get_major_version(), static_cast<guint>(WEBKIT_MAJOR_VERSION));
  // Variadic.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", "/nonexistent/late/data", "base-cache-directory", "/nonexistent/late/cache", nullptr);
  ASSERT_NE(manager, nullptr);
  gchar* data = nullptr;
  gchar* cache = nullptr;
  g_object_get(manager, "base-data-directory", &data, "base-cache-directory", &cache, nullptr);
  EXPECT_STREQ(data, "/nonexistent/late/data");
  EXPECT_STREQ(cache, "/nonexistent/late/cache");
  g_free(data);
  g_free(cache);
  g_object_unref(manager);

  JSCContext* context = jsc_context_new();
  JSCValue* value = jsc_context_evaluate(context, "6 * 7", -1);
  EXPECT_EQ(jsc_value_to_int32(value), 42);
  g_object_unref(value);
  g_object_unref(context);

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "X-Late", "yes");
  EXPECT_STREQ(soup_message_headers_get_one(headers, "x-late"), "yes");
  soup_message_headers_unref(headers);

  // Variadic both ways: a pointer set, then read back.
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  int mark = 0;
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PRIVATE, &mark), CURLE_OK);
  void* back = nullptr;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, &mark);
  char* escaped = curl_easy_escape(easy, "a b", 3);
  EXPECT_STREQ(escaped, "a%20b");
  curl_free(escaped);
  curl_easy_cleanup(easy);
}

}  // namespace
