// "%q" quoting: quote() must give printable, valid UTF-8 text that reads back
// to the input, and the UTF-8 decoder must agree with a plain one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.hpp"
#include "support/quote.hpp"

namespace {

// Holds the quoting functions and the rune decoder to a second, simpler implementation written
// here. The input is first walked sequence by sequence with both decoders side by side, then
// quoted whole, and the quoted text is checked for valid UTF-8 and control bytes and unquoted back
// to the same bytes. The first character alone and the input split at NUL bytes then go through
// the character and list forms. An invalid sequence is reported as U+FFFD with width 1 and `valid`
// false, which tells it from a real U+FFFD, three bytes wide and valid.
struct Decoded {
  char32_t rune;
  std::size_t width;
  bool valid;
};

// One UTF-8 sequence, decoded byte by byte: no overlong forms, no
// surrogates, nothing past U+10FFFF.
Decoded decodeOne(std::string_view s) {
  // `s` must not be empty; the callers test that first.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1, true};
  std::size_t extra = 0;
  char32_t rune = 0;
  // The smallest code point that needs this many bytes; a smaller result is an overlong form.
  char32_t least = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, rune = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, rune = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, rune = c & 0x07, least = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a sequence.
    return {0xFFFD, 1, false};
  }
  // The sequence is cut short by the end of the text. Only one byte is given up, so the bytes
  // after it are decoded afresh.
  if (s.size() <= extra) return {0xFFFD, 1, false};
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
    rune = rune << 6 | (b & 0x3F);
  }
  // C0 80 decodes to 0, below 0x80, and is refused here.
  if (rune < least || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF))
    return {0xFFFD, 1, false};
  return {rune, extra + 1, true};
}

// Ends because every decoded width is at least 1. Empty text is valid.
bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = decodeOne(s);
    if (!d.valid) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not check `r`: unquote refuses surrogates and values past U+10FFFF before calling.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Reads a double-quoted literal back; nullopt when it is not one.
std::optional<std::string> unquote(std::string_view q) {
  // The size test keeps a lone quote mark from serving as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A backslash just before the closing quote has nothing left to escape.
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    i += 2;
    std::size_t digits = 0;
    // `continue` goes on with the outer loop, as the escape is finished; `break` leaves only the
    // switch, with `digits` set for the hex escapes.
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\':
      case '"': out.push_back(e); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (i + digits > q.size()) return std::nullopt;
    char32_t value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int h = hexValue(q[i + k]);
      if (h < 0) return std::nullopt;
      // Eight digits fill the 32 bits exactly, so nothing is shifted out before the range check.
      value = value << 4 | static_cast<char32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(value));
    } else {
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      appendUTF8(out, value);
    }
  }
  return out;
}

bool hasControlByte(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // The cast matters: where char is signed, bytes from 0x80 up would be negative and count as
    // control bytes.
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > 64 << 10) return 0;
  const std::string_view input = fuzz::text(data, size);

  for (std::string_view rest = input; !rest.empty();) {
    const support::DecodedRune got = support::decodeRune(rest);
    const Decoded want = decodeOne(rest);
    fuzz::check(got.valid == want.valid && got.width == want.width && got.rune == want.rune,
                "decodeRune agrees with a plain UTF-8 decoder");
    // Steps by this file's own width, at least 1, so the loop ends whatever decodeRune returns.
    rest.remove_prefix(want.width);
  }

  const std::string quoted = support::quote(input);
  fuzz::check(validUTF8(quoted), "a quoted text is valid UTF-8");
  fuzz::check(!hasControlByte(quoted), "a quoted text holds no control byte");
  const std::optional<std::string> back = unquote(quoted);
  fuzz::check(back.has_value() && *back == input, "a quoted text reads back to the input");

  if (!input.empty()) {
    // One whole sequence, or a single byte when the input starts with an invalid one.
    const std::string_view first = input.substr(0, decodeOne(input).width);
    const std::string one = support::quoteChar(first);
    fuzz::check(one.size() >= 3 && one.front() == '\'' && one.back() == '\'',
                "a quoted character is in single quotes");
    fuzz::check(validUTF8(one) && !hasControlByte(one), "a quoted character is printable UTF-8");
  }

  std::vector<std::string> items;
  // NUL separates the items, so no item holds one.
  for (std::string_view piece : fuzz::split(input, [](char c) { return c == '\0'; }))
    items.emplace_back(piece);
  const std::string list = support::quoteList(items);
  fuzz::check(list.starts_with('[') && list.ends_with(']'), "a quoted list is in brackets");
  (void)support::plainList(items);
  return 0;
}
