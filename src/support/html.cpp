#include "support/html.hpp"

#include <array>

namespace morvane::support {
namespace {

// Which bytes each form replaces: the markup form &, <, >, " and '; the
// template form those, + and NUL as well.
constexpr std::array<bool, 256> specialBytes(bool asTemplate) {
  std::array<bool, 256> special{};
  for (const unsigned char c : {'&', '<', '>', '"', '\''}) special[c] = true;
  if (asTemplate) {
    special[static_cast<unsigned char>('+')] = true;
    special[0] = true;
  }
  return special;
}

constexpr std::array<bool, 256> kMarkupSpecial = specialBytes(false);
constexpr std::array<bool, 256> kTemplateSpecial = specialBytes(true);

std::string_view replacement(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '+':
      return "&#43;";
    default:  // NUL
      return "\xEF\xBF\xBD";
  }
}

// Copies the runs between special bytes whole: tokens and JSON are long runs
// with a quote here and there.
void appendEscaped(std::string& out, std::string_view text, const std::array<bool, 256>& special) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!special[static_cast<unsigned char>(text[i])]) continue;
    out.append(text.data() + run, i - run);
    out += replacement(text[i]);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void appendMarkupEscaped(std::string& out, std::string_view text) {
  appendEscaped(out, text, kMarkupSpecial);
}

void appendTemplateEscaped(std::string& out, std::string_view text) {
  appendEscaped(out, text, kTemplateSpecial);
}

}  // namespace morvane::support
