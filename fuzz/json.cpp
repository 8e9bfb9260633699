// The JSON reader against the library behind it: for any text, parseJSON
// takes it exactly when the library does (short of a NUL byte and of the
// depth bound, which only parseJSON has) and reads the same value, to the
// type of every number, or fails with the library's own message.

#include "support/json.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "testing/same_json.hpp"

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
    fuzz::check(testing_support::sameJSON(*got, *expected), "the library's value");
  } else {
    fuzz::check(got.error().message() == error, "the library's message");
  }
  // The strict form reads the same.
  std::optional<std::string> duplicate;
  const auto strict = support::parseJSON(text, 0, duplicate);
  fuzz::check(strict.has_value() == got.has_value() &&
                  (!strict || testing_support::sameJSON(*strict, *got)),
              "the strict form reads the same");
  return 0;
}
