/*
 * Writes text as quoted literals for messages. appendQuotedWith does the work for the quoting
 * functions: it copies runs of printable ASCII, hands what stops a run to decodeRune, then escapes
 * the code point or the bad byte. Printability comes from a table of ranges that isPrint searches.
 * The excerpt functions first shorten long input with utf8Cut, so that the cut itself does not
 * turn a character into bad-byte escapes.
 */
#include "support/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "support/text.hpp"

namespace morvane::support {
namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// The ranges have to be in ascending order and must not overlap, as isPrint looks at a single
// candidate range.
constexpr RuneRange kPrintable[] = {
#include "support/unicode_print.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` * 4 bits, highest digit first and with leading zeros: value 7 in 2
// digits gives "07".
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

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

// Escapes one decoded code point for a literal delimited by `delimiter`.
void appendEscapedRune(std::string& out, char32_t r, char delimiter) {
  // The delimiter and the backslash are printable, so they have to be caught before isPrint lets
  // them through bare.
  if (r == static_cast<char32_t>(delimiter) || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrint(r)) {
    appendUTF8(out, r);
    return;
  }
  switch (r) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

DecodedRune decodeRune(std::string_view s) noexcept {
  constexpr DecodedRune kBad{0xFFFD, 1, false};
  if (s.empty()) return kBad;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t width;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and bytes above 0xF4 only values past
  // U+10FFFF, so none of them counts as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (s.size() < width) return kBad;
  for (std::size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    r = (r << 6) | (b & 0x3F);
  }
  // `min` is the smallest value that needs this many bytes: E0 80 80 decodes to 0, below 0x800,
  // and is refused as overlong.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  return {r, width, true};
}

bool isPrint(char32_t rune) noexcept {
  // upper_bound finds the first range that starts past the rune, so the range before it is the
  // only one that can hold the rune. When there is none before it, the rune lies below the whole
  // table.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                             [](char32_t r, const RuneRange& range) { return r < range.lo; });
  return it != std::begin(kPrintable) && rune <= std::prev(it)->hi;
}

void appendQuotedWith(std::string& out, std::string_view text, char delimiter) {
  out.push_back(delimiter);
  while (!text.empty()) {
    // Printable ASCII is by far the common case: its runs are copied whole,
    // without the decoder.
    std::size_t run = 0;
    for (; run < text.size(); ++run) {
      const auto b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b >= 0x7F || b == static_cast<unsigned char>(delimiter) || b == '\\') break;
    }
    out.append(text.data(), run);
    text.remove_prefix(run);
    if (text.empty()) break;
    const auto b0 = static_cast<unsigned char>(text[0]);
    const DecodedRune d = decodeRune(text);
    if (!d.valid) {
      out += "\\x";
      appendHex(out, b0, 2);
    } else {
      appendEscapedRune(out, d.rune, delimiter);
    }
    // A bad sequence has width 1, so decoding starts again at the very next byte: E2 82 followed
    // by "A" gives \xe2\x82A.
    text.remove_prefix(d.width);
  }
  out.push_back(delimiter);
}

void appendQuoted(std::string& out, std::string_view text) {
  appendQuotedWith(out, text, '"');
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

std::string quoteChar(std::string_view character) {
  std::string out;
  appendQuotedWith(out, character, '\'');
  return out;
}

std::string quoteRune(char32_t rune) {
  // Encoded as it is, a surrogate would be refused by decodeRune and come out as separate \x
  // escapes, so U+FFFD takes its place.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = 0xFFFD;
  std::string encoded;
  appendUTF8(encoded, rune);
  return quoteChar(encoded);
}

std::string quoteList(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    appendQuoted(out, items[i]);
  }
  out.push_back(']');
  return out;
}

std::string plainList(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string quoteExcerpt(std::string_view text, std::size_t max) {
  if (text.size() <= max) return quote(text);
  // `max` counts bytes of the input, so the quoted part can be longer than `max` once escapes are
  // written.
  std::string out = quote(text.substr(0, utf8Cut(text, max)));
  out += "... (";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

std::string bodyExcerpt(std::string_view body, std::size_t max) {
  if (body.size() <= max) return std::string(body);
  std::string out(body.substr(0, utf8Cut(body, max)));
  out += "... (";
  out += std::to_string(body.size());
  out += " bytes)";
  return out;
}

}  // namespace morvane::support
