#include "jose/strict_json.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/quote.hpp"

namespace morvane::jose {

support::Result<nlohmann::json> parseStrictJSON(std::string_view text, int strictDepth,
                                                std::string_view what) {
  using nlohmann::json;
  if (auto ok = support::refuseNul(text); !ok) return std::unexpected(ok.error());
  std::vector<std::pair<int, std::set<std::string>>> objects;
  std::optional<std::string> duplicate;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      objects.emplace_back(depth, std::set<std::string>{});
    } else if (event == json::parse_event_t::object_end) {
      if (!objects.empty()) objects.pop_back();
    } else if (event == json::parse_event_t::key && !objects.empty() &&
               objects.back().first == strictDepth &&
               !objects.back().second.insert(parsed.get<std::string>()).second && !duplicate) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), callback);
    if (duplicate)
      return support::fail(
          support::concat("duplicate member ", support::quote(*duplicate), " in ", what));
    return value;
  } catch (const json::exception& e) {
    return support::fail(support::jsonReaderMessage(e.what()));
  }
}

}  // namespace morvane::jose
