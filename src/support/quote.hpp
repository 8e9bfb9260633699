#pragma once

#include <span>
#include <string>
#include <string_view>

namespace morvane::support {

// One step of UTF-8 decoding. An invalid or truncated sequence, an overlong form,
// a surrogate or a value past U+10FFFF decodes as {U+FFFD, 1, false}.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
  bool valid;
};
DecodedRune decodeRune(std::string_view text) noexcept;

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t rune) noexcept;

// The "%q" form of a text: double quotes; \" and \\; \a \b \f \n \r \t \v; \xNN
// for a byte that is not valid UTF-8 and for other ASCII controls; \uNNNN or
// \UNNNNNNNN for other non-printable code points; printable Unicode unchanged.
std::string quote(std::string_view text);
void appendQuoted(std::string& out, std::string_view text);

// The "%q" form of one character: single quotes, \' escaped, " left alone.
// quoteChar takes the bytes of one character, or one byte that is not UTF-8.
std::string quoteRune(char32_t rune);
std::string quoteChar(std::string_view character);

// "%q" of a list: "[" the quoted elements separated by single spaces "]".
std::string quoteList(std::span<const std::string> items);

// "%v" of a list: "[" the elements unchanged, separated by single spaces "]".
std::string plainList(std::span<const std::string> items);

// How much of a body from the issuer an error message shows.
inline constexpr std::size_t kMaxBodyExcerpt = 1024;

// A body as an error message shows it: whole up to `max` bytes; longer, its
// first `max` bytes at most (never splitting a UTF-8 sequence), then
// "... (<n> bytes)" with the whole length. An issuer's body may be megabytes
// long, and one message may be handed to many waiting requests.
std::string bodyExcerpt(std::string_view body, std::size_t max = kMaxBodyExcerpt);

// The "%q" form of a text from outside (a cookie, a parameter) as an error
// message echoes it: whole up to `max` bytes; longer, its first `max` bytes at
// most (never splitting a UTF-8 sequence) quoted, then "... (<n> bytes)".
std::string quoteExcerpt(std::string_view text, std::size_t max = kMaxBodyExcerpt);

}  // namespace morvane::support
