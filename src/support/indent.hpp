#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace morvane::support {

// Indents one JSON value with two spaces per level and no prefix, copying
// every element byte for byte (member order, repeated members, escapes and
// number spellings stay as written). White space between elements is
// replaced; empty objects and arrays become "{}" and "[]"; no final newline.
// The text must be valid JSON; errors name the offset where it is not.
//
// The indented text grows with depth times length (a 1 MiB text of nested
// arrays would need hundreds of gigabytes), so it is refused once it would
// pass maxSize bytes.
inline constexpr std::size_t kMaxIndentedSize = std::size_t{16} << 20;
Result<std::string> indentJSON(std::string_view json, std::size_t maxSize = kMaxIndentedSize);

}  // namespace morvane::support
