// The page's background colour, read from its own style sheet, so that the window and the view
// paint it from their first frame instead of white until the page has loaded.
#pragma once

#include <optional>
#include <string_view>

namespace tdm {

struct Rgb {
  double red = 0;  // sRGB, 0 to 1
  double green = 0;
  double blue = 0;
};

// The `--background` token of a style sheet, written as "oklch(L C H)" (L from 0 to 1 or a
// percentage, hue in degrees), in sRGB; nothing when the token is missing or written otherwise.
std::optional<Rgb> page_background(std::string_view style_sheet);

// Today's `--background` of ui/styles.css, for a bundle without a readable sheet.
inline constexpr Rgb kFallbackBackground = {0.039, 0.039, 0.039};

}  // namespace tdm
