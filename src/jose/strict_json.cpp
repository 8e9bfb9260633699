/*
 * Runs the shared JSON reader and turns the repeated member name it reports through an
 * out-parameter into an error.
 */
#include "jose/strict_json.hpp"

#include <optional>
#include <string>

#include "support/json.hpp"
#include "support/quote.hpp"

namespace morvane::jose {

support::Result<nlohmann::json> parseStrictJSON(std::string_view text, int strictDepth,
                                                std::string_view what) {
  std::optional<std::string> duplicate;
  auto value = support::parseJSON(text, static_cast<std::size_t>(strictDepth), duplicate);
  // The reader's own failure comes first and goes back unchanged, without `what`, even if a
  // duplicate was noted too.
  if (!value) return value;
  if (duplicate)
    return support::fail(
        support::concat("duplicate member ", support::quote(*duplicate), " in ", what));
  return value;
}

}  // namespace morvane::jose
