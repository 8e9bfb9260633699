/*
 * Reads JSON text in three ways: into a DOM value, into the fields of a record, or for validity
 * alone. Each way first passes refuseNul and then holds nesting to kMaxJSONDepth. A DOM reading
 * tries FastReader and, when that declines, starts again from the first byte with BoundedDom, so
 * syntax messages come from the second reading. The other two drive SAX handlers, where a callback
 * that returns false stops the reader. The member helpers work on a value already built, and match
 * names exactly before they fold case.
 */
#include "support/json.hpp"

#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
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
  // Keeps a view of the fields and writes through their pointers, so the array and its targets
  // must outlive the reading.
  explicit RecordSax(std::span<const JSONField> fields) : fields_(fields) {}

  // A syntax error stops the reading. A type error is only noted and the reading goes on, which is
  // how a syntax error further along can still win.
  std::optional<std::string> syntaxError;
  std::optional<std::string> typeError;

  bool null() override {
    // Depth 1 is a member's value and depth 2 with inList_ is an element of a list field. Anything
    // deeper, or under a member without a field, falls through and is ignored.
    if (depth_ == 1 && current_ != nullptr) {
      switch (current_->kind) {
        case JSONField::Kind::string:
          current_->text->clear();
          break;
        case JSONField::Kind::stringList:
          current_->list->clear();
          break;
        case JSONField::Kind::boolean:
          *current_->flag = false;
          break;
      }
    } else if (depth_ == 2 && inList_) {
      current_->list->emplace_back();
    }
    return true;
  }
  bool boolean(bool value) override {
    if (depth_ == 1 && current_ != nullptr && current_->kind == JSONField::Kind::boolean) {
      *current_->flag = value;
      return true;
    }
    return scalar("bool");
  }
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
    // The element still gets an empty string, so later elements keep their positions. What the
    // nested object holds sits at depth 3 and is skipped.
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
      // Depth still rises to 1 here, but current_ stays null because no key is met at that depth,
      // so the array's contents are walked for syntax alone.
      topLevelMismatch("array");
    } else if (depth_ == 1 && current_ != nullptr) {
      if (current_->kind == JSONField::Kind::stringList) {
        // Emptied on opening, so a repeated member replaces the list instead of adding to it:
        // {"a":["x"],"a":["y"]} leaves just "y".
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
    // An array nested in the list closes back to depth 2 and leaves the flag set; the list's own
    // end returns to depth 1 and clears it.
    if (depth_ == 1) inList_ = false;
    return true;
  }

  bool key(string_t& key) override {
    // Keys of nested objects must not touch current_, which stands for the top-level member being
    // read.
    if (depth_ != 1) return true;
    current_ = nullptr;
    // The exact pass runs over all fields before the folding one. With fields "id" and "ID", the
    // key "ID" picks the second, although the first would match by folding.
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
  // Returns true although the type is wrong, so that the rest of the text is still checked for
  // syntax.
  bool topLevelMismatch(const char* kind) {
    if (!typeError) typeError = concat("cannot unmarshal ", kind, " into a value of type object");
    return true;
  }
  void mismatch(const char* kind) {
    // The first mismatch is the one reported. The field itself keeps whatever value it had.
    if (typeError) return;
    std::string_view type = "string";
    if (current_->kind == JSONField::Kind::stringList) type = "list of strings";
    if (current_->kind == JSONField::Kind::boolean) type = "bool";
    typeError =
        concat("cannot unmarshal ", kind, " into ", quote(current_->name), " of type ", type);
  }
  void elementMismatch(const char* kind) {
    current_->list->emplace_back();
    if (!typeError) {
      typeError = concat("cannot unmarshal ", kind, " into an element of ", quote(current_->name),
                         " of type string");
    }
  }

  std::span<const JSONField> fields_;
  // The field of the latest top-level key, or null when that key has none. It points into fields_.
  const JSONField* current_ = nullptr;
  std::size_t depth_ = 0;
  bool inList_ = false;
};

// Counts the arrays and objects open and refuses one past the bound.
struct DepthBound {
  std::size_t depth = 0;
  bool enter(std::optional<std::string>& error) {
    // Tested before counting, so 64 open containers pass and the 65th is refused. A refused one is
    // not counted and needs no leave().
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

  // The builder writes into `root` by reference, so `root` must outlive this object.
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
    // bound_.depth already counts the object just opened, hence the minus one. Clearing here keeps
    // siblings apart: at strict depth 1, {"a":{"x":1},"b":{"x":2}} has no duplicate.
    if (strictDepth_ && bound_.depth - 1 == *strictDepth_) names_.clear();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    // Once a duplicate is noted the test stops before the insert, so the first one is kept. The
    // key goes on to the builder either way, and the later value replaces the earlier.
    if (strictDepth_ && bound_.depth - 1 == *strictDepth_ && !duplicate && !names_.insert(k).second)
      duplicate = k;
    return dom_.key(k);
  }
  bool end_object() { return bound_.leave() && dom_.end_object(); }
  bool start_array(std::size_t n) { return bound_.enter(error) && dom_.start_array(n); }
  bool end_array() { return bound_.leave() && dom_.end_array(); }
  // Takes the error here instead of passing it to dom_, so the message is shortened and the reader
  // returns false rather than throwing.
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

// Reads the documents met on every login (token answers, claims, headers)
// in one pass over the text, with no token buffer of the reader's: the same
// value as BoundedDom builds, the same duplicate noted. Whatever it does not
// take as it stands (any error, a \u escape, nesting past the bound, a number
// that does not convert exactly) it leaves to the full reader, which reads
// the text again and says what is wrong with it.
class FastReader {
 public:
  // Holds bare pointers into `text`, which must stay alive and unchanged during read().
  FastReader(std::string_view text, std::optional<std::size_t> strictDepth)
      : p_(text.data()), end_(text.data() + text.size()), strictDepth_(strictDepth) {}

  std::optional<std::string> duplicate;

  // False: not taken, `out` holds no meaning.
  bool read(JSON& out) {
    if (!value(out, 0)) return false;
    // White space may follow the value, but anything else, as in "{} x", makes the reading
    // decline.
    skipSpace();
    return p_ == end_;
  }

 private:
  void skipSpace() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) noexcept {
    // The remaining length is compared first so that the view never reaches past the end. What
    // follows the word is not looked at here: in "truex" the caller finds the "x" where a
    // delimiter or the end should be.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // `depth` is the number of containers around this value. object() and array() pass depth + 1 and
  // refuse at the bound, which also limits the recursion.
  bool value(JSON& out, std::size_t depth) {
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(JSON& out, std::size_t depth) {
    if (depth >= kMaxJSONDepth) return false;
    ++p_;
    out = JSON::object();
    auto& members = out.get_ref<JSON::object_t&>();
    const bool strict = strictDepth_ && *strictDepth_ == depth;
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      std::string name;
      if (p_ == end_ || *p_ != '"' || !string(name)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      // A name seen before yields its existing slot, which the value below overwrites, so the last
      // value wins as in the full reader. The duplicate's name is taken from the map because
      // `name` may have been moved from.
      auto [at, added] = members.try_emplace(std::move(name));
      if (strict && !added && !duplicate) duplicate = at->first;
      if (!value(at->second, depth + 1)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      // After a comma the loop demands another quoted name, so a trailing comma as in {"a":1,} is
      // declined.
      if (*p_++ != ',') return false;
    }
  }

  bool array(JSON& out, std::size_t depth) {
    if (depth >= kMaxJSONDepth) return false;
    ++p_;
    out = JSON::array();
    auto& elements = out.get_ref<JSON::array_t&>();
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // The new element is filled in place. The reference holds because the nested call grows
      // other containers, not this vector.
      if (!value(elements.emplace_back(), depth + 1)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // A string at the opening quote, its runs of plain characters copied whole.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      skipPlain();
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (++p_ == end_) return false;
        // The escapes of one character; \u and anything else go to the full reader.
        constexpr std::string_view kEscapes = "\"\\/bfnrt", kMeant = "\"\\/\b\f\n\r\t";
        // The two strings pair up by position: "n" is found at index 5, and index 5 of kMeant is
        // the line feed.
        const std::size_t k = kEscapes.find(*p_++);
        if (k == std::string_view::npos) return false;
        out += kMeant[k];
        continue;
      }
      if (c < 0x80) return false;  // a control character
      // What is left is a byte from 0x80 up. One sequence is decoded to check it, then its
      // original bytes are copied, so invalid UTF-8 is never accepted here.
      const DecodedRune rune = decodeRune(std::string_view(p_, end_));
      if (!rune.valid) return false;
      out.append(p_, rune.width);
      p_ += rune.width;
    }
  }

  static bool plain(unsigned char c) noexcept {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }

  // Past the plain characters at p_, sixteen at a time where it can: a token
  // is a long run of them.
  void skipPlain() noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // A block is loaded only when 16 bytes remain, so no read passes end_. The loop after the
    // blocks handles the tail, or the whole run where SSE2 is not available.
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // As signed bytes, those below 0x20 and those from 0x80 on are both less than 0x20.
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, space));
      // Bit n of the mask stands for byte n, so the count of trailing zeros is the distance to the
      // first stop byte: with stops at 5 and 9 it is 5.
      if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ != end_ && plain(static_cast<unsigned char>(*p_))) ++p_;
  }

  // A number as the full reader converts it: an integer that fits its type
  // (unsigned without a sign, signed with one), else a finite double.
  bool number(JSON& out) {
    const char* start = p_;
    const auto digits = [&] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    // A leading zero stands alone. For "01" the number ends after the 0, and the caller declines
    // at the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      digits();
    }
    // A fraction or an exponent makes the number a double even when its value is whole, as in 1.0
    // or 1e2.
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integral = false;
    }
    // An integer too large for its type falls through to the double below: 18446744073709551615
    // stays unsigned, while 18446744073709551616 becomes a double.
    if (integral) {
      if (negative) {
        JSON::number_integer_t v = 0;
        if (const auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      } else {
        JSON::number_unsigned_t v = 0;
        if (const auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      }
    }
    double v = 0;
    const auto r = std::from_chars(start, p_, v);
    // Values such as 1e999 are out of range for a double, so they are declined and the full reader
    // words the error.
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(v)) return false;
    out = v;
    return true;
  }

  const char* p_;
  const char* end_;
  std::optional<std::size_t> strictDepth_;
};

// `duplicate` may be null when the caller does not want it. It is assigned only on success, and
// then replaces whatever it held, even with nothing.
Result<JSON> parseBounded(std::string_view text, std::optional<std::size_t> strictDepth,
                          std::optional<std::string>* duplicate) {
  if (auto ok = refuseNul(text); !ok) return std::unexpected(ok.error());
  JSON value;
  try {
    if (FastReader fast(text, strictDepth); fast.read(value)) {
      if (duplicate != nullptr) *duplicate = std::move(fast.duplicate);
      return value;
    }
  } catch (const std::exception&) {
    // Out of memory: the full reader meets it too, and says so below.
  }
  // The declined attempt may have left a half-built value, so the full reader starts from a fresh
  // one.
  value = JSON();
  BoundedDom dom(value, strictDepth);
  try {
    if (!JSON::sax_parse(text.begin(), text.end(), &dom, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      // The handler sets its message both for syntax errors and for the depth bound; the fixed
      // text covers a stop without one.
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
  // `name` advances by bytes and `key` by decoded characters, so their lengths cannot be compared
  // up front: the Kelvin sign is three bytes in UTF-8 and matches the single byte "k".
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
  // Bytes left over mean that `key` is longer than `name`.
  return i == key.size();
}

std::string jsonReaderMessage(std::string_view what) {
  // Drops everything through the first "] ", so "[json.exception.parse_error.101] parse error"
  // becomes "parse error".
  if (what.starts_with("[json.exception.")) {
    if (const std::size_t end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  // The reader quotes the token it stopped at, which may be megabytes long.
  constexpr std::size_t kMax = 240;
  if (what.size() > kMax) return concat(what.substr(0, kMax), "...");
  return std::string(what);
}

// `object` must really be an object, since key() throws on iterators of other values. The pointer
// leads into `object` and is good only while that member lives. Without an exact match the first
// folded one in the map's sorted order is taken: for "id", "ID" comes before "Id" wherever they
// stood in the text.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (jsonNameFoldEquals(it.key(), name)) return &*it;
  }
  return nullptr;
}

Result<JSON> objectDocument(Result<JSON> document) {
  if (!document) return document;
  // Null is handled before the type test, which would otherwise reject it.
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
  // Absent and null give the same empty string, so a caller that must tell them apart needs
  // findMember.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string())
    return fail(
        concat("cannot unmarshal ", v->type_name(), " into ", quote(name), " of type string"));
  return v->get<std::string>();
}

bool isJSONNumberLiteral(std::string_view s) noexcept {
  std::size_t i = 0;
  // Checks the bound itself, so each use below may ask about an index at or past the end.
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
  // Whatever the grammar did not consume makes the answer false: "01" stops at index 1 of 2, and
  // "1 " at the space.
  return i == s.size();
}

Result<void> refuseNul(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {};
  return fail(
      concat("parse error at offset ", std::to_string(nul), ": invalid character U+0000 (NUL)"));
}

// Runs the full reader with a handler that stores no values, so numbers and strings are checked
// but no DOM is built.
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

// Fields are filled while the text is read, so a decode that fails may already have changed some
// of them.
Result<void> decodeJSONRecord(std::string_view document, std::span<const JSONField> fields) {
  if (auto ok = refuseNul(document); !ok) return ok;
  RecordSax sax(fields);
  try {
    JSON::sax_parse(document.begin(), document.end(), &sax, nlohmann::detail::input_format_t::json,
                    /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(jsonReaderMessage(e.what()));
  }
  // Tested first because both can be set: in {"a":1 with a string field "a", the type error is met
  // before the missing brace.
  if (sax.syntaxError) return fail(std::move(*sax.syntaxError));
  if (sax.typeError) return fail(std::move(*sax.typeError));
  return {};
}

}  // namespace morvane::support
