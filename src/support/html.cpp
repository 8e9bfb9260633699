#include "support/html.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first special byte of `text` from `i` on (its size when none), sixteen
// bytes at a time where it can.
std::size_t findSpecial(std::string_view text, std::size_t i, const ByteSet& special,
                        bool templateForm) noexcept {
#if defined(__SSE2__)
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto same = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  for (; text.size() - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit =
        _mm_or_si128(_mm_or_si128(same(v, '&'), same(v, '<')),
                     _mm_or_si128(_mm_or_si128(same(v, '>'), same(v, '"')), same(v, '\'')));
    if (templateForm) hit = _mm_or_si128(hit, _mm_or_si128(same(v, '+'), same(v, '\0')));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  (void)templateForm;
#endif
  while (i < text.size() && !special.contains(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Copies the runs between special bytes whole: tokens and JSON are long runs
// with a quote here and there.
void appendEscaped(std::string& out, std::string_view text, const ByteSet& special,
                   bool templateForm) {
  std::size_t run = 0;
  for (std::size_t i = findSpecial(text, 0, special, templateForm); i < text.size();
       i = findSpecial(text, run, special, templateForm)) {
    out.append(text.data() + run, i - run);
    out += replacement(text[i]);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void appendMarkupEscaped(std::string& out, std::string_view text) {
  appendEscaped(out, text, kMarkupSpecial, false);
}

void appendTemplateEscaped(std::string& out, std::string_view text) {
  appendEscaped(out, text, kTemplateSpecial, true);
}

}  // namespace morvane::support
