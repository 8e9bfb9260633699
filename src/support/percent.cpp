/*
 * Converts between raw bytes and their hexadecimal or %XX form. The escaping functions append to
 * the caller's string. The decoders check digits as they go and stop at the first bad one.
 */
#include "support/percent.hpp"

namespace morvane::support {

std::optional<std::string> decodeHex(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hexValue(digits[i]), lo = hexValue(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return bytes;
}

void appendPercentByte(std::string& out, unsigned char c, HexCase hexCase) {
  const char* const digits = hexCase == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const char escape[3] = {'%', digits[c >> 4], digits[c & 0xF]};
  out.append(escape, sizeof escape);
}

void appendPercentEscaped(std::string& out, std::string_view text, const PercentEscaping& how) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only the "%" is let through here. The two digits after it are judged by `keep` on later
    // passes, so `keep` must hold them for the escape to survive whole.
    const bool validEscape = how.keepValidEscapes && c == '%' && i + 2 < text.size() &&
                             isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]);
    if (how.keep.contains(c) || validEscape) {
      out.push_back(static_cast<char>(c));
    } else {
      appendPercentByte(out, c, how.hexCase);
    }
  }
}

// `out` views either `s` or `scratch`, so both must outlive it and `scratch` must not change while
// it is read. On false, `out` is untouched and `scratch` may hold a partly decoded text.
bool queryUnescape(std::string_view s, std::string& scratch, std::string_view& out) {
  if (s.find_first_of("%+") == std::string_view::npos) {
    out = s;
    return true;
  }
  scratch.clear();
  scratch.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
      scratch.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      scratch.push_back(c == '+' ? ' ' : c);
    }
  }
  out = scratch;
  return true;
}

}  // namespace morvane::support
