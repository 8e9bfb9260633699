#include "support/html.hpp"

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/percent.hpp"

namespace morvane::support {
namespace {

// The bytes a form replaces, found sixteen at a time where it can.
template <char... Bytes>
struct Special {
  static constexpr std::array<char, sizeof...(Bytes)> kBytes{Bytes...};
  static constexpr ByteSet kSet = ByteSet::of(std::string_view(kBytes.data(), kBytes.size()));

  // The first of them in `text` from `i` on, or its size.
  static std::size_t find(std::string_view text, std::size_t i) noexcept {
#if defined(__SSE2__)
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (; text.size() - i >= 16; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i hit = (_mm_setzero_si128() | ... | _mm_cmpeq_epi8(v, _mm_set1_epi8(Bytes)));
      if (const int mask = _mm_movemask_epi8(hit); mask != 0)
        return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (i < text.size() && !kSet.contains(static_cast<unsigned char>(text[i]))) ++i;
    return i;
  }
};

// The markup form replaces &, <, >, " and '; the template form those, + and
// NUL as well.
using MarkupSpecial = Special<'&', '<', '>', '"', '\''>;
using TemplateSpecial = Special<'&', '<', '>', '"', '\'', '+', '\0'>;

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
template <class Bytes>
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = Bytes::find(text, 0); i < text.size(); i = Bytes::find(text, run)) {
    out.append(text.data() + run, i - run);
    out += replacement(text[i]);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void appendMarkupEscaped(std::string& out, std::string_view text) {
  appendEscaped<MarkupSpecial>(out, text);
}

void appendTemplateEscaped(std::string& out, std::string_view text) {
  appendEscaped<TemplateSpecial>(out, text);
}

std::size_t templateEscapedSize(std::string_view text) noexcept {
  std::size_t size = text.size();
  for (std::size_t i = TemplateSpecial::find(text, 0); i < text.size();
       i = TemplateSpecial::find(text, i + 1)) {
    size += replacement(text[i]).size() - 1;
  }
  return size;
}

}  // namespace morvane::support
