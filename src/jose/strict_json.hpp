#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "support/error.hpp"

namespace morvane::jose {

// Parses JSON (nested at most support::kMaxJSONDepth deep), refusing a member
// given twice in any object at `strictDepth` (0: the document itself; objects
// elsewhere keep the later value). Errors: "duplicate member <quoted> in
// <what>", or the JSON reader's message (support::parseJSON's).
support::Result<nlohmann::json> parseStrictJSON(std::string_view text, int strictDepth,
                                                std::string_view what);

}  // namespace morvane::jose
