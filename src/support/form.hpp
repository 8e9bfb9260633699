#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/name_value_pairs.hpp"
namespace morvane::support {

// The largest form body that is read; a larger one contributes nothing.
inline constexpr std::size_t kMaxFormBody = 10 << 20;

// How much of a printed form an error message echoes (see formatForm).
inline constexpr std::size_t kFormEchoLimit = 4 << 10;

// A request's form by the form-value rule, read in place: for POST, PUT and
// PATCH, a form-encoded body's pairs, then the query's, then a multipart
// body's values; otherwise the query's alone. Nothing is decoded or collected
// until a FormReader walks it, so a body of millions of tiny fields costs no
// more than its own bytes.
struct Form {
  std::string_view method;
  std::string_view contentType;
  std::string_view body;
  bool bodyTooLarge = false;
  std::string_view rawQuery;
};

// Walks a form's values in order, one at a time. Pairs that do not decode (a
// bad percent escape, a semicolon in the pair) are left out; a multipart body
// stops at its first malformed part. The views next() gives stay valid until
// its next call: a decoded text lives in the reader, an undecoded one in the
// form's own texts.
class FormReader {
 public:
  explicit FormReader(const Form& form);
  // The values of a multipart/form-data body alone, for `boundary`.
  FormReader(std::string_view multipartBody, std::string_view boundary);
  bool next(std::string_view& name, std::string_view& value);
  // Reads on to the next value of `name`, passing the others by without
  // decoding them; nullopt at the end. The view lasts as next()'s do.
  std::optional<std::string_view> find(std::string_view name);

 private:
  void startParts(std::string_view body, std::string_view boundary);
  bool nextPair(std::string_view& source, std::string_view& name, std::string_view& value);
  bool findPair(std::string_view& source, std::string_view wanted, std::string_view& value);
  bool nextPart(std::string_view& name, std::string_view& value);

  enum class Stage { body, query, multipart, done };
  Stage stage_ = Stage::body;
  std::string_view body_;
  std::string_view query_;
  std::string_view parts_;  // the multipart body after its first delimiter
  std::string next_;        // CR LF "--" boundary: what ends a part
  std::string name_;
  std::string value_;
};

// Appends the pairs of a URL query or form-encoded body. Pairs that do not
// decode (a bad percent escape, a semicolon in the pair) are left out.
void parseQuery(std::string_view query, NameValuePairs& out);

// For readers that refuse a whole text for one bad pair, where those above
// leave the pair out: the pieces of a query or form-encoded text between its
// "&"s, in order, empty ones passed by, each as written.
class QueryPieces {
 public:
  explicit QueryPieces(std::string_view text) noexcept : rest_(text) {}
  // The next piece; false at the end.
  bool next(std::string_view& piece) noexcept;

 private:
  std::string_view rest_;
};

// A piece split at its first "=" (none: all of it is the name, the value
// empty), each side decoded ("+" and percent escapes) into its scratch text
// when it needs to be. False when an escape does not decode.
bool decodeQueryPair(std::string_view piece, std::string& nameScratch, std::string& valueScratch,
                     std::string_view& name, std::string_view& value);

// Appends the values of a multipart/form-data body (parts without a file name)
// for the given boundary. Parsing stops at the first malformed part.
void parseMultipart(std::string_view body, std::string_view boundary, NameValuePairs& out);

// The whole form as a list (see Form). Every value is copied: for small forms.
NameValuePairs parseForm(std::string_view method, std::string_view contentType,
                         std::string_view body, bool bodyTooLarge, std::string_view rawQuery);

// The first value of `name`, or "".
std::string_view firstValue(const NameValuePairs& form, std::string_view name) noexcept;

// The form as map["name":["v1" "v2"] "other":["v"]], names sorted, every
// name and value quoted. A form that prints longer than `limit` bytes is cut
// there (at a character's start) and marked with "... (form cut at <limit>
// bytes)"; whatever its size, only what can reach the first `limit` bytes is
// kept while it is read.
std::string formatForm(const NameValuePairs& form, std::size_t limit = kFormEchoLimit);
std::string formatForm(const Form& form, std::size_t limit = kFormEchoLimit);

// The media type of a Content-Type value, lower-cased, and its boundary
// parameter; an empty type when malformed. Leniently, malformed means no "/"
// with text on both sides of it before any ";"; strictly, also type or subtype
// not a token, or parameters that are not token "=" token or quoted text,
// separated by ";".
struct MediaType {
  std::string type;
  std::string boundary;
};
enum class MediaTypeRule { lenient, strict };
MediaType parseMediaType(std::string_view contentType, MediaTypeRule rule = MediaTypeRule::lenient);

}  // namespace morvane::support
