// Claims re-indentation. Whenever the token page would indent a text (it
// checks the text is JSON first), the indented text must be JSON with the same
// elements in the same order, every string and number spelled as before.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.hpp"
#include "support/indent.hpp"
#include "support/json.hpp"

namespace {

using nlohmann::json;

// The elements of a JSON text as a flat list of events.
class Events final : public nlohmann::json_sax<json> {
 public:
  std::vector<std::string> list;

  bool null() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override {
    return add("int " + std::to_string(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return add("uint " + std::to_string(value));
  }
  bool number_float(number_float_t, const string_t& spelling) override {
    return add("float " + spelling);
  }
  bool string(string_t& value) override { return add("string " + value); }
  bool binary(binary_t&) override { return add("binary"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& value) override { return add("key " + value); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool add(std::string event) {
    list.push_back(std::move(event));
    return true;
  }
};

// The events of `text`, or nothing when it is not one JSON value.
std::optional<std::vector<std::string>> events(std::string_view text) {
  Events sax;
  if (!json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false)) {
    return std::nullopt;
  }
  return std::move(sax.list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  // Indentation grows with depth times length; the token page shows claims of
  // an ID token, far below this.
  if (size > 16 << 10) return 0;
  const std::string_view input = fuzz::text(data, size);

  // A small bound, so that texts past it are common.
  constexpr std::size_t bound = 64 << 10;
  auto indented = support::indentJSON(input, bound);
  if (!support::validateJSON(input)) return 0;
  if (!indented) {
    fuzz::check(indented.error().message() == "indented text longer than 65536 bytes",
                "valid JSON is refused only for its length");
    const auto larger = support::indentJSON(input, 16 * bound);
    fuzz::check(!larger || larger->size() > bound, "a text within the bound is not refused");
    return 0;
  }
  fuzz::check(indented->size() <= bound, "the text stays within the bound");
  const auto before = events(input);
  const auto after = events(*indented);
  fuzz::check(before.has_value(), "JSON the validator accepts reads as JSON");
  fuzz::check(after.has_value(), "indented JSON is JSON");
  fuzz::check(*before == *after, "indented JSON has the same elements in the same order");
  fuzz::check(!indented->ends_with('\n'), "no final newline");
  return 0;
}
