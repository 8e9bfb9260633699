#include "support/json.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "support/quote.hpp"
#include "support/text.hpp"

namespace morvane::support {
namespace {

using JSON = nlohmann::json;

// Walks the document once, assigning members of the top-level object as they
// come, so that document order decides which duplicate wins.
class RecordSax : public nlohmann::json_sax<JSON> {
 public:
  explicit RecordSax(std::span<const JSONField> fields) : fields_(fields) {}

  std::optional<std::string> syntaxError;
  std::optional<std::string> typeError;

  bool null() override {
    if (depth_ == 1 && current_ != nullptr) {
      if (current_->kind == JSONField::Kind::string) {
        current_->text->clear();
      } else {
        current_->list->clear();
      }
    } else if (depth_ == 2 && inList_) {
      current_->list->emplace_back();
    }
    return true;
  }
  bool boolean(bool) override { return scalar("bool"); }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool string(string_t& value) override {
    if (depth_ == 0) return topLevelMismatch("string");
    if (depth_ == 1 && current_ != nullptr) {
      if (current_->kind == JSONField::Kind::string) {
        *current_->text = std::move(value);
      } else {
        mismatch("string");
      }
    } else if (depth_ == 2 && inList_) {
      current_->list->push_back(std::move(value));
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ >= kMaxJSONDepth) return tooDeep();
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && current_ != nullptr) mismatch("object");
    if (depth_ == 2 && inList_) elementMismatch("object");
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ >= kMaxJSONDepth) return tooDeep();
    if (depth_ == 0) {
      topLevelMismatch("array");
    } else if (depth_ == 1 && current_ != nullptr) {
      if (current_->kind == JSONField::Kind::stringList) {
        current_->list->clear();
        inList_ = true;
      } else {
        mismatch("array");
      }
    } else if (depth_ == 2 && inList_) {
      elementMismatch("array");
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) inList_ = false;
    return true;
  }

  bool key(string_t& key) override {
    if (depth_ != 1) return true;
    current_ = nullptr;
    for (const JSONField& f : fields_) {
      if (f.name == key) {
        current_ = &f;
        return true;
      }
    }
    for (const JSONField& f : fields_) {
      if (jsonNameFoldEquals(key, f.name)) {
        current_ = &f;
        return true;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntaxError = jsonReaderMessage(e.what());
    return false;
  }

 private:
  bool tooDeep() {
    syntaxError = jsonTooDeepMessage();
    return false;
  }
  bool scalar(const char* kind) {
    if (depth_ == 0) return topLevelMismatch(kind);
    if (depth_ == 1 && current_ != nullptr) mismatch(kind);
    if (depth_ == 2 && inList_) elementMismatch(kind);
    return true;
  }
  bool topLevelMismatch(const char* kind) {
    if (!typeError) typeError = concat("cannot unmarshal ", kind, " into a value of type object");
    return true;
  }
  void mismatch(const char* kind) {
    if (typeError) return;
    typeError = concat("cannot unmarshal ", kind, " into ", quote(current_->name), " of type ",
                       current_->kind == JSONField::Kind::string ? "string" : "list of strings");
  }
  void elementMismatch(const char* kind) {
    current_->list->emplace_back();
    if (!typeError) {
      typeError = concat("cannot unmarshal ", kind, " into an element of ", quote(current_->name),
                         " of type string");
    }
  }

  std::span<const JSONField> fields_;
  const JSONField* current_ = nullptr;
  std::size_t depth_ = 0;
  bool inList_ = false;
};

// Counts the arrays and objects open and refuses one past the bound.
struct DepthBound {
  std::size_t depth = 0;
  bool enter(std::optional<std::string>& error) {
    if (depth >= kMaxJSONDepth) {
      error = jsonTooDeepMessage();
      return false;
    }
    ++depth;
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }
};

// Builds the value as the reader's own DOM builder does, but stops at the depth
// bound, and keeps an eye out for repeated member names at one depth. Objects
// at that depth never nest in one another, so one set of names serves.
class BoundedDom {
 public:
  using number_integer_t = JSON::number_integer_t;
  using number_unsigned_t = JSON::number_unsigned_t;
  using number_float_t = JSON::number_float_t;
  using string_t = JSON::string_t;
  using binary_t = JSON::binary_t;

  BoundedDom(JSON& root, std::optional<std::size_t> strictDepth)
      : dom_(root, /*allow_exceptions=*/false), strictDepth_(strictDepth) {}

  std::optional<std::string> error;
  std::optional<std::string> duplicate;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (!bound_.enter(error)) return false;
    if (strictDepth_ && bound_.depth - 1 == *strictDepth_) names_.clear();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (strictDepth_ && bound_.depth - 1 == *strictDepth_ && !duplicate && !names_.insert(k).second)
      duplicate = k;
    return dom_.key(k);
  }
  bool end_object() { return bound_.leave() && dom_.end_object(); }
  bool start_array(std::size_t n) { return bound_.enter(error) && dom_.start_array(n); }
  bool end_array() { return bound_.leave() && dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = jsonReaderMessage(e.what());
    return false;
  }

 private:
  nlohmann::detail::json_sax_dom_parser<JSON> dom_;
  std::optional<std::size_t> strictDepth_;
  DepthBound bound_;
  std::set<std::string> names_;
};

// Checks syntax and depth without building anything.
class BoundedCheck : public nlohmann::json_sax<JSON> {
 public:
  std::optional<std::string> error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return bound_.enter(error); }
  bool end_object() override { return bound_.leave(); }
  bool start_array(std::size_t) override { return bound_.enter(error); }
  bool end_array() override { return bound_.leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = jsonReaderMessage(e.what());
    return false;
  }

 private:
  DepthBound bound_;
};

Result<JSON> parseBounded(std::string_view text, std::optional<std::size_t> strictDepth,
                          std::optional<std::string>* duplicate) {
  if (auto ok = refuseNul(text); !ok) return std::unexpected(ok.error());
  JSON value;
  BoundedDom dom(value, strictDepth);
  try {
    if (!JSON::sax_parse(text.begin(), text.end(), &dom, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return fail(dom.error ? std::move(*dom.error) : std::string("invalid JSON"));
    }
  } catch (const std::exception& e) {
    return fail(jsonReaderMessage(e.what()));
  }
  if (duplicate != nullptr) *duplicate = std::move(dom.duplicate);
  return value;
}

}  // namespace

std::string jsonTooDeepMessage() {
  return concat("JSON nested deeper than ", std::to_string(kMaxJSONDepth), " levels");
}

Result<JSON> parseJSON(std::string_view text) {
  return parseBounded(text, std::nullopt, nullptr);
}

Result<JSON> parseJSON(std::string_view text, std::size_t strictDepth,
                       std::optional<std::string>& duplicate) {
  return parseBounded(text, strictDepth, &duplicate);
}

bool jsonNameFoldEquals(std::string_view key, std::string_view name) noexcept {
  std::size_t i = 0;
  for (const char expected : name) {
    if (i >= key.size()) return false;
    const char want = asciiLower(expected);
    const DecodedRune d = decodeRune(key.substr(i));
    char32_t got = d.rune;
    if (got >= U'A' && got <= U'Z') got = got - U'A' + U'a';
    if (got == 0x212A) got = U'k';  // KELVIN SIGN
    if (got == 0x017F) got = U's';  // LATIN SMALL LETTER LONG S
    if (!d.valid || got != static_cast<unsigned char>(want)) return false;
    i += d.width;
  }
  return i == key.size();
}

std::string jsonReaderMessage(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (const std::size_t end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  // The reader quotes the token it stopped at, which may be megabytes long.
  constexpr std::size_t kMax = 240;
  if (what.size() > kMax) return concat(what.substr(0, kMax), "...");
  return std::string(what);
}

const nlohmann::json* findMember(const nlohmann::json& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (jsonNameFoldEquals(it.key(), name)) return &*it;
  }
  return nullptr;
}

Result<JSON> objectDocument(Result<JSON> document) {
  if (!document) return document;
  if (document->is_null()) return JSON::object();
  if (!document->is_object())
    return fail(concat("cannot unmarshal ", document->type_name(), " into a value of type object"));
  return document;
}

Result<JSON> parseJSONObject(std::string_view text) {
  return objectDocument(parseJSON(text));
}

Result<std::string> stringMember(const JSON& object, std::string_view name) {
  const JSON* v = findMember(object, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string())
    return fail(
        concat("cannot unmarshal ", v->type_name(), " into ", quote(name), " of type string"));
  return v->get<std::string>();
}

bool isJSONNumberLiteral(std::string_view s) noexcept {
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

Result<void> refuseNul(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {};
  return fail(
      concat("parse error at offset ", std::to_string(nul), ": invalid character U+0000 (NUL)"));
}

Result<void> validateJSON(std::string_view text) {
  if (auto ok = refuseNul(text); !ok) return ok;
  BoundedCheck check;
  try {
    if (JSON::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false)) {
      return {};
    }
  } catch (const std::exception& e) {
    return fail(jsonReaderMessage(e.what()));
  }
  return fail(check.error ? std::move(*check.error) : std::string("invalid JSON"));
}

Result<void> decodeJSONRecord(std::string_view document, std::span<const JSONField> fields) {
  if (auto ok = refuseNul(document); !ok) return ok;
  RecordSax sax(fields);
  try {
    JSON::sax_parse(document.begin(), document.end(), &sax, nlohmann::detail::input_format_t::json,
                    /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(jsonReaderMessage(e.what()));
  }
  if (sax.syntaxError) return fail(std::move(*sax.syntaxError));
  if (sax.typeError) return fail(std::move(*sax.typeError));
  return {};
}

}  // namespace morvane::support
