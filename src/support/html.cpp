#include "support/html.hpp"

#include "support/percent.hpp"

namespace morvane::support {
namespace {

using namespace std::string_view_literals;

// The bytes each form replaces: the markup form &, <, >, " and '; the
// template form those, + and NUL as well.
constexpr ByteSet kMarkupSpecial = ByteSet::of("&<>\"'");
constexpr ByteSet kTemplateSpecial = ByteSet::of("&<>\"'+\0"sv);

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
void appendEscaped(std::string& out, std::string_view text, const ByteSet& special) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!special.contains(static_cast<unsigned char>(text[i]))) continue;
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
