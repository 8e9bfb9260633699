#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace morvane::support {

// The deepest nesting of arrays and objects that any reading takes. Real
// documents nest a handful of levels; the bound keeps every later walk over a
// read value (copying, printing and comparing all recurse) on a small stack.
inline constexpr std::size_t kMaxJSONDepth = 64;

// The message of a document nested deeper than kMaxJSONDepth.
std::string jsonTooDeepMessage();

// One member of a JSON object that a record decoder fills in.
struct JSONField {
  enum class Kind { string, stringList, boolean };
  std::string_view name;
  Kind kind;
  std::string* text = nullptr;               // for Kind::string
  std::vector<std::string>* list = nullptr;  // for Kind::stringList
  bool* flag = nullptr;                      // for Kind::boolean
};

inline JSONField stringField(std::string_view name, std::string* target) {
  return {name, JSONField::Kind::string, target, nullptr};
}
inline JSONField stringListField(std::string_view name, std::vector<std::string>* target) {
  return {name, JSONField::Kind::stringList, nullptr, target};
}
inline JSONField booleanField(std::string_view name, bool* target) {
  return {name, JSONField::Kind::boolean, nullptr, nullptr, target};
}

// Decodes one JSON value into the fields of a record, the way a lenient record
// decoder does: a member name matches a field exactly or, failing that, without
// regard to letter case; members without a field are skipped; a member given
// twice takes its last value; null leaves a field (or a list element) empty; a
// top-level null decodes to nothing. Errors: the reader's message for text that
// is not exactly one JSON value (syntax errors win), otherwise the first member
// of the wrong type ("cannot unmarshal number into "issuer" of type string").
// A document nested deeper than kMaxJSONDepth fails as a syntax error does.
Result<void> decodeJSONRecord(std::string_view document, std::span<const JSONField> fields);

// Reads `text` as exactly one JSON value, refusing a NUL byte first (refuseNul).
// Errors: the reader's message, or jsonTooDeepMessage() once an array or object
// opens deeper than kMaxJSONDepth.
Result<nlohmann::json> parseJSON(std::string_view text);

// As parseJSON, and notes in `duplicate` the first member name given twice in
// an object nested `strictDepth` deep (0: the document itself); objects
// elsewhere keep the later value. The reading goes on to its end, so a syntax
// error still wins over a duplicate.
Result<nlohmann::json> parseJSON(std::string_view text, std::size_t strictDepth,
                                 std::optional<std::string>& duplicate);

// True when `key` equals the ASCII name `name` under simple Unicode case folding
// (so the Kelvin sign matches "k" and the long s matches "s").
bool jsonNameFoldEquals(std::string_view key, std::string_view name) noexcept;

// The member `name` of a JSON object: the exact name first, else one that
// differs only in letter case (as jsonNameFoldEquals); nullptr when absent.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view name);

// A document read as a record decoder reads an object: errors of the reading
// pass through, a null document is an empty object, and any other value that
// is not an object fails ("cannot unmarshal array into a value of type object").
Result<nlohmann::json> objectDocument(Result<nlohmann::json> document);

// parseJSON, then objectDocument.
Result<nlohmann::json> parseJSONObject(std::string_view text);

// The text of the member `name` of an object (found as findMember finds it):
// "" when absent or null. Error: "cannot unmarshal number into "name" of type
// string".
Result<std::string> stringMember(const nlohmann::json& object, std::string_view name);

// Whether `text` is exactly a JSON number literal (no white space around it).
bool isJSONNumberLiteral(std::string_view text) noexcept;

// Whether `text` is exactly one JSON value nested at most kMaxJSONDepth deep;
// the reader's message (or jsonTooDeepMessage()) when not.
Result<void> validateJSON(std::string_view text);

// The JSON reader takes a NUL byte for the end of the text, so "{}\0junk" would
// read as "{}". JSON has no place for a raw NUL (not even in a string), so every
// reading refuses a text that holds one, first: "parse error at offset <n>:
// invalid character U+0000 (NUL)".
Result<void> refuseNul(std::string_view text);

// The JSON reader's message for an exception, without its "[json.exception...] "
// tag and cut to a readable length.
std::string jsonReaderMessage(std::string_view what);

}  // namespace morvane::support
