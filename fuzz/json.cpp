// The JSON reader against the library behind it: for any text, parseJSON
// takes it exactly when the library does (short of a NUL byte and of the
// depth bound, which only parseJSON has) and reads the same value, to the
// type of every number, or fails with the library's own message.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "support/json.hpp"

namespace {

bool sameValue(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !sameValue(*x, *y)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > 64 << 10) return 0;
  const std::string_view text = fuzz::text(data, size);
  if (text.find('\0') != std::string_view::npos) return 0;
  const auto got = support::parseJSON(text);
  if (!got && got.error().message() == support::jsonTooDeepMessage()) return 0;
  std::optional<nlohmann::json> expected;
  std::string error;
  try {
    expected = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    error = support::jsonReaderMessage(e.what());
  }
  fuzz::check(got.has_value() == expected.has_value(), "read exactly when the library reads");
  if (got) {
    fuzz::check(sameValue(*got, *expected), "the library's value");
  } else {
    fuzz::check(got.error().message() == error, "the library's message");
  }
  // The strict form reads the same.
  std::optional<std::string> duplicate;
  const auto strict = support::parseJSON(text, 0, duplicate);
  fuzz::check(strict.has_value() == got.has_value() && (!strict || sameValue(*strict, *got)),
              "the strict form reads the same");
  return 0;
}
