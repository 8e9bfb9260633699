#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::support {

// Form values in the order they were given; a name may repeat.
using FormValues = std::vector<std::pair<std::string, std::string>>;

// The largest form body that is read; a larger one contributes nothing.
inline constexpr std::size_t kMaxFormBody = 10 << 20;

// Appends the pairs of a URL query or form-encoded body. Pairs that do not
// decode (a bad percent escape, a semicolon in the pair) are left out.
void parseQuery(std::string_view query, FormValues& out);

// Appends the values of a multipart/form-data body (parts without a file name)
// for the given boundary. Parsing stops at the first malformed part.
void parseMultipart(std::string_view body, std::string_view boundary, FormValues& out);

// The form of a request by the form-value rule: for POST, PUT and PATCH, a
// form-encoded body's pairs, then the query's, then a multipart body's values;
// otherwise the query's alone.
FormValues parseForm(std::string_view method, std::string_view contentType, std::string_view body,
                     bool bodyTooLarge, std::string_view rawQuery);

// The first value of `name`, or "".
std::string_view firstValue(const FormValues& form, std::string_view name) noexcept;

// The form as map["name":["v1" "v2"] "other":["v"]], names sorted, every
// name and value quoted.
std::string formatForm(const FormValues& form);

// The media type of a Content-Type value, lower-cased, and its boundary
// parameter; an empty type when malformed.
struct MediaType {
  std::string type;
  std::string boundary;
};
MediaType parseMediaType(std::string_view contentType);

}  // namespace morvane::support
