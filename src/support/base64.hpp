#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace morvane::support {

// The two alphabets of RFC 4648: standard ("+/", section 4) and URL-safe
// ("-_", section 5).
enum class Base64Alphabet { standard, url };

struct Base64Form {
  Base64Alphabet alphabet = Base64Alphabet::standard;
  // Padded: "=" fills the last group to four symbols, and a text must be whole
  // groups. Unpadded: no "=" at all.
  bool padded = true;
  // CR and LF are passed over wherever they stand (unpadded only).
  bool skipLineBreaks = false;
};

inline constexpr Base64Form kBase64Std{.alphabet = Base64Alphabet::standard, .padded = true};
inline constexpr Base64Form kBase64URL{.alphabet = Base64Alphabet::url, .padded = false};

std::string encodeBase64(std::string_view bytes, Base64Form form);
// The same, appended to `out`.
void appendBase64(std::string& out, std::string_view bytes, Base64Form form);

// Canonical decoding only: every byte outside the alphabet (a misplaced "="
// included) is an error, and so are leftover bits that are not zero and a last
// group of one symbol. The message names an offset: "illegal base64 data at
// input byte 4".
Result<std::string> decodeBase64(std::string_view text, Base64Form form);

}  // namespace morvane::support
