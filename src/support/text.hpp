#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/name_value_pairs.hpp"

namespace morvane::support {

// Case folding of the ASCII letters A to Z alone, as HTTP field names and
// tokens, URL schemes and hosts compare; every other byte stays.
constexpr char asciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char asciiUpper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
void lowerASCII(std::string& text) noexcept;
std::string asciiLowered(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// Trims: each takes the bytes it names off both ends of the text.
// SP and HTAB: HTTP's optional whitespace, around a field value, a list item,
// a parameter or a cookie pair.
std::string_view trimSpaceTab(std::string_view text) noexcept;
// SP and HTAB, and at the end CR and LF too: a header line as it arrived,
// its line end included.
std::string_view trimHeaderLine(std::string_view text) noexcept;
// SP, HTAB, CR and LF: JSON's whitespace, around a document.
std::string_view trimJSONSpace(std::string_view text) noexcept;
// SP, HTAB, CR, LF, VT and FF (C's isspace in the "C" locale): a number
// written as a string, as lenient readers take it.
std::string_view trimASCIISpace(std::string_view text) noexcept;
// The bytes of `bytes` taken off the end alone: a line of a file without
// the blanks after it.
std::string_view trimEndOf(std::string_view text, std::string_view bytes) noexcept;

// A C0 control byte or DEL: what ends a header field or breaks a URL.
constexpr bool isControl(char c) noexcept {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}
bool hasControl(std::string_view text) noexcept;

// Decimal numbers as the protocols write them: digits alone, at least one,
// no sign, space or other byte.
bool isDigits(std::string_view text) noexcept;
// The value of such digits when it is at most `max`; none otherwise.
std::optional<std::uint64_t> parseDigits(std::string_view text,
                                         std::uint64_t max = UINT64_MAX) noexcept;
// A base-10 integer as a whole, with an optional "+" or "-"; none when it
// does not fit 64 bits (`outOfRange` is then set, when given).
std::optional<std::int64_t> parseInteger(std::string_view text,
                                         bool* outOfRange = nullptr) noexcept;

// Whether a comma-separated header value ("keep-alive, close") holds the
// token, compared without case, each item trimmed of SP and HTAB.
bool hasListToken(std::string_view list, std::string_view token) noexcept;

// The first value of a header field by its name, compared without case;
// empty when there is none.
std::string_view fieldValue(const NameValuePairs& fields, std::string_view name) noexcept;

// A byte an HTTP token may hold (RFC 9110 tchar).
bool isTokenChar(char c) noexcept;
bool isToken(std::string_view text) noexcept;

// The largest cut at or before `at` (at most text.size()) that does not split
// a UTF-8 sequence: it backs off over at most three continuation bytes.
std::size_t utf8Cut(std::string_view text, std::size_t at) noexcept;

// The standard reason phrase of an HTTP status ("Not Found"), or "".
std::string_view reasonPhrase(int status) noexcept;

}  // namespace morvane::support
