/*
 * Checks that the registered page assets serve the index under both of its paths and refuse
 * unknown or parent-relative ones.
 */
#include "app/page_assets.h"

#include <gtest/gtest.h>

#include <glib.h>

namespace tdm {
namespace {

TEST(PageAssets, ServesTheBundledPage) {
  ASSERT_TRUE(register_page_assets().ok());
  for (const char* path : {"/", "/index.html"}) {
    Result<PageAsset> page = find_page_asset(path);
    ASSERT_TRUE(page.ok()) << path;
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_GT(g_bytes_get_size(page->bytes), 0u);
    // The lookup hands its caller a reference to the bytes, released here.
    g_bytes_unref(page->bytes);
  }
  EXPECT_FALSE(find_page_asset("/missing.js").ok());
  EXPECT_FALSE(find_page_asset("/../index.html").ok());
}

}  // namespace
}  // namespace tdm
