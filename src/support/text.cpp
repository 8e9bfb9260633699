/*
 * Byte-level helpers for HTTP-style text: case folding, trimming, number parsing, header lookups
 * and status phrases. The trims and fieldValue return views into the caller's data and copy
 * nothing, so that data has to outlive the result. Letters and digits are tested by ASCII range
 * and not through the locale, so bytes of 0x80 and above count as no letter, digit or space.
 */
#include "support/text.hpp"

#include <algorithm>
#include <charconv>

namespace morvane::support {

void lowerASCII(std::string& text) noexcept {
  for (char& c : text) c = asciiLower(c);
}

std::string asciiLowered(std::string_view text) {
  std::string out(text);
  lowerASCII(out);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  // The form of std::equal with both ends also compares lengths, so a text does not match a longer
  // one that merely starts with it.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

namespace {

// Emptiness is tested first on each turn, as front() and back() need a byte. A text made of
// trimmed bytes alone ends as an empty view.
template <class Front, class Back>
std::string_view trimmed(std::string_view s, Front front, Back back) noexcept {
  while (!s.empty() && front(s.front())) s.remove_prefix(1);
  while (!s.empty() && back(s.back())) s.remove_suffix(1);
  return s;
}

constexpr bool isSpaceTab(char c) noexcept {
  return c == ' ' || c == '\t';
}
constexpr bool isLineSpace(char c) noexcept {
  return isSpaceTab(c) || c == '\r' || c == '\n';
}
constexpr bool isCSpace(char c) noexcept {
  return isLineSpace(c) || c == '\v' || c == '\f';
}

}  // namespace

std::string_view trimSpaceTab(std::string_view s) noexcept {
  return trimmed(s, isSpaceTab, isSpaceTab);
}

std::string_view trimHeaderLine(std::string_view s) noexcept {
  // CR and LF go only from the end: "\tx \r\n" becomes "x", while a CR at the front stays.
  return trimmed(s, isSpaceTab, isLineSpace);
}

std::string_view trimJSONSpace(std::string_view s) noexcept {
  return trimmed(s, isLineSpace, isLineSpace);
}

std::string_view trimASCIISpace(std::string_view s) noexcept {
  return trimmed(s, isCSpace, isCSpace);
}

std::string_view trimEndOf(std::string_view text, std::string_view bytes) noexcept {
  // `bytes` is searched as a set, so the order of its bytes does not matter. npos means that no
  // byte is to be kept.
  const std::size_t last = text.find_last_not_of(bytes);
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

bool hasControl(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), isControl);
}

bool isDigits(std::string_view text) noexcept {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parseDigits(std::string_view text, std::uint64_t max) noexcept {
  if (!isDigits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests the next step before taking it, so that value * 10 + digit neither passes `max` nor
    // wraps. With max 255, "256" reaches value 25 and digit 6, and 25 > (255 - 6) / 10 = 24
    // refuses it. digit > max comes first because max - digit would wrap otherwise.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parseInteger(std::string_view text, bool* outOfRange) noexcept {
  // from_chars takes "-" but not "+".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this test "+-5" would be read as -5 once the plus is gone.
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The flag is only ever set to true, so a caller has to start it at false to tell a number that
  // is too large from text that is no number.
  if (ec == std::errc::result_out_of_range && outOfRange != nullptr) *outOfRange = true;
  // from_chars stops at the first byte it cannot use, so an `end` short of the text's end means
  // trailing bytes, as in "12x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool hasListToken(std::string_view list, std::string_view token) noexcept {
  // With no comma left, substr(0, npos) takes the whole rest, so the last item is compared before
  // the loop ends. Empty items are compared too, so an empty token matches an empty list.
  for (;;) {
    const std::size_t comma = list.find(',');
    if (equalsIgnoreCase(trimSpaceTab(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// A field present with an empty value reads the same as a missing one.
std::string_view fieldValue(const NameValuePairs& fields, std::string_view name) noexcept {
  for (const auto& [key, value] : fields) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool isTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

std::string_view reasonPhrase(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

std::size_t utf8Cut(std::string_view text, std::size_t at) noexcept {
  std::size_t cut = std::min(at, text.size());
  // A cut must not stand before a continuation byte (10xxxxxx). With the bytes 61 C3 A9, a cut at
  // 2 stands before A9 and moves back to 1. Three steps are enough for the longest valid sequence,
  // four bytes; a longer run of continuation bytes is not valid UTF-8, and the cut stays inside
  // it.
  for (std::size_t back = 0; back < 3 && cut > 0 && cut < text.size(); ++back) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  return cut;
}

}  // namespace morvane::support
