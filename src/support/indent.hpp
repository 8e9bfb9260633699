#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace morvane::support {

// Indents one JSON value with two spaces per level and no prefix, copying
// every element byte for byte (member order, repeated members, escapes and
// number spellings stay as written). White space between elements is
// replaced; empty objects and arrays become "{}" and "[]"; no final newline.
// The text must be valid JSON; errors name the offset where it is not.
Result<std::string> indentJSON(std::string_view json);

}  // namespace morvane::support
