/*
 * Reads the page's background colour from its style sheet and converts it to sRGB. The parser
 * moves one position through the text, past the token, the function name and three numbers, up to
 * the closing bracket. A colour written in another form gives no value.
 */
#include "app/page_theme.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

namespace tdm {
namespace {

// Reads one number at `pos`, with an optional trailing "%" (scaled to a fraction) or "deg".
std::optional<double> read_number(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  // strtod needs a terminated string, which a view does not promise; the copy is kept to 32
  // characters, not the rest of the sheet.
  const std::string rest(text.substr(pos, 32));
  char* end = nullptr;
  const double value = std::strtod(rest.c_str(), &end);
  if (end == rest.c_str()) return std::nullopt;
  pos += static_cast<std::size_t>(end - rest.c_str());
  if (pos < text.size() && text[pos] == '%') {
    ++pos;
    // "98%" and "0.98" both give 0.98.
    return value / 100;
  }
  if (text.substr(pos, 3) == "deg") pos += 3;
  return value;
}

double to_srgb(double linear) {
  // OKLCH can describe colours outside sRGB; their channels are cut to 0..1.
  const double c = std::clamp(linear, 0.0, 1.0);
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}

// OKLCH -> OKLab -> linear sRGB (the matrices of the OKLab definition) -> sRGB.
Rgb oklch_to_srgb(double l, double c, double h) {
  // With c at 0, a and b vanish and the hue has no effect: l = 1 gives three cubes of 1, and each
  // row below then sums to about 1, which is white.
  const double hue = h * std::numbers::pi / 180;
  const double a = c * std::cos(hue);
  const double b = c * std::sin(hue);
  const double l_ = std::pow(l + 0.3963377774 * a + 0.2158037573 * b, 3);
  const double m_ = std::pow(l - 0.1055613458 * a - 0.0638541728 * b, 3);
  const double s_ = std::pow(l - 0.0894841775 * a - 1.2914855480 * b, 3);
  return {to_srgb(4.0767416621 * l_ - 3.3077115913 * m_ + 0.2309699292 * s_),
          to_srgb(-1.2684380046 * l_ + 2.6097574011 * m_ - 0.3413193965 * s_),
          to_srgb(-0.0041960863 * l_ - 0.7034186147 * m_ + 1.7076147010 * s_)};
}

}  // namespace

std::optional<Rgb> page_background(std::string_view style_sheet) {
  constexpr std::string_view kToken = "--background:";
  // The first declaration in the sheet is the one used; later ones are not looked at.
  const std::size_t at = style_sheet.find(kToken);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at + kToken.size();
  while (pos < style_sheet.size() && style_sheet[pos] == ' ') ++pos;
  constexpr std::string_view kFunction = "oklch(";
  if (style_sheet.substr(pos, kFunction.size()) != kFunction) return std::nullopt;
  pos += kFunction.size();
  std::optional<double> l = read_number(style_sheet, pos);
  std::optional<double> c = l ? read_number(style_sheet, pos) : std::nullopt;
  std::optional<double> h = c ? read_number(style_sheet, pos) : std::nullopt;
  while (pos < style_sheet.size() && style_sheet[pos] == ' ') ++pos;
  // h is set only when l and c were read too, so this one test covers all three. A fourth part,
  // such as an alpha value, also ends here without a colour.
  if (!h || pos >= style_sheet.size() || style_sheet[pos] != ')') return std::nullopt;
  return oklch_to_srgb(*l, *c, *h);
}

}  // namespace tdm
