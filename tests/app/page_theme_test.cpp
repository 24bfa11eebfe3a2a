/*
 * Checks that the page's background colour is read out of style sheet text and converted from
 * OKLCH to sRGB, that other notations give no colour, and that the built-in fallback agrees with
 * the real sheet.
 */
#include "app/page_theme.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tdm {
namespace {

// For a grey, linear light is the lightness cubed: 0.145 gives about 0.00305, which lies on the
// straight part of the sRGB curve, and times 12.92 that is 0.0394.
TEST(PageTheme, BackgroundTokenInSrgb) {
  struct Case {
    const char* sheet;
    double red, green, blue;
  } cases[] = {
      // Greys: the page's own dark background, white and black.
      {":root { --background: oklch(0.145 0 0); }", 0.0394, 0.0394, 0.0394},
      {":root{--background:oklch(1 0 0)}", 1, 1, 1},
      {"--background: oklch(0% 0 0);", 0, 0, 0},
      // A colour: pure sRGB red, as CSS Color 4 writes it in OKLCH.
      {"--background: oklch(0.62796 0.25768 29.2339deg);", 1, 0, 0},
  };
  for (const Case& c : cases) {
    std::optional<Rgb> rgb = page_background(c.sheet);
    ASSERT_TRUE(rgb) << c.sheet;
    EXPECT_NEAR(rgb->red, c.red, 0.01) << c.sheet;
    EXPECT_NEAR(rgb->green, c.green, 0.01) << c.sheet;
    EXPECT_NEAR(rgb->blue, c.blue, 0.01) << c.sheet;
  }
}

TEST(PageTheme, NoColourWhenTheTokenIsMissingOrWrittenOtherwise) {
  // In turn: no text, another token only, a hex colour, a missing component, and components that
  // are not numbers.
  for (const char* sheet : {"", ":root { --card: oklch(0.2 0 0); }", "--background: #0a0a0a;",
                            "--background: oklch(0.145 0);", "--background: oklch(a b c);"}) {
    EXPECT_FALSE(page_background(sheet)) << sheet;
  }
}

TEST(PageTheme, TheFallbackIsThePageSheetsColour) {
  std::ifstream file(TDM_PAGE_DIR "/styles.css");
  std::stringstream sheet;
  sheet << file.rdbuf();
  std::optional<Rgb> rgb = page_background(sheet.str());
  ASSERT_TRUE(rgb);
  // The tolerance is about half an 8-bit colour step (1/255 is roughly 0.0039), so the fallback
  // must be updated whenever the sheet's colour changes visibly.
  EXPECT_NEAR(rgb->red, kFallbackBackground.red, 0.002);
  EXPECT_NEAR(rgb->green, kFallbackBackground.green, 0.002);
  EXPECT_NEAR(rgb->blue, kFallbackBackground.blue, 0.002);
}

}  // namespace
}  // namespace tdm
