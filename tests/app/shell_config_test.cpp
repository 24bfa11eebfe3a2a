/*
 * Checks the rules that sort addresses into the app's own pages and links for the browser, and
 * that map a path's extension to a content type.
 */
#include "app/shell_config.h"

#include <gtest/gtest.h>

namespace tdm {
namespace {

TEST(ShellConfig, OnlyThePagesOwnOriginIsTheApp) {
  // The host must match whole: `localhost.example` and `localhost:8080` both begin with the right
  // text and are still refused, as is the right host under https.
  struct Case {
    const char* uri;
    bool app;
  } cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost/js/list.js?v=1", true},
      {"app://localhost", true},
      {"app://localhost.example/index.html", false},
      {"app://localhost:8080/index.html", false},
      {"app://other/index.html", false},
      {"https://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
}

TEST(ShellConfig, OnlyWebLinksGoToTheBrowser) {
  EXPECT_TRUE(is_web_link("https://example.org/a"));
  // The scheme is compared without regard to case.
  EXPECT_TRUE(is_web_link("HTTP://example.org/"));
  EXPECT_FALSE(is_web_link("file:///etc/passwd"));
  EXPECT_FALSE(is_web_link("ftp://example.org/a"));
  EXPECT_FALSE(is_web_link("javascript:alert(1)"));
}

TEST(ShellConfig, ContentTypeByExtension) {
  // The last two rows fix the edge cases: an upper-case extension still counts, and a path without
  // one falls back to plain bytes.
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/styles.css", "text/css"},
      {"/js/list.js", "text/javascript"},
      {"/icon.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/APP.JS", "text/javascript"},
      {"/notes", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace tdm
