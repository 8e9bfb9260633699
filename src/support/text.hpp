#pragma once

#include <cstddef>
#include <string_view>

namespace morvane::support {

// ASCII case-insensitive equality, as HTTP compares field names and tokens.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// Without leading and trailing spaces and tabs.
std::string_view trimSpaceTab(std::string_view text) noexcept;

// A byte an HTTP token may hold (RFC 9110 tchar).
bool isTokenChar(char c) noexcept;
bool isToken(std::string_view text) noexcept;

// The largest cut at or before `at` (at most text.size()) that does not split
// a UTF-8 sequence: it backs off over at most three continuation bytes.
std::size_t utf8Cut(std::string_view text, std::size_t at) noexcept;

// The standard reason phrase of an HTTP status ("Not Found"), or "".
std::string_view reasonPhrase(int status) noexcept;

}  // namespace morvane::support
