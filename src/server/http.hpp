#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/form.hpp"

namespace morvane::server {

using support::FormValues;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The first value of a field by case-insensitive name; empty if absent.
std::string_view fieldValue(const Fields& fields, std::string_view name) noexcept;

// One request as a handler sees it.
class Request {
 public:
  std::string method;
  std::string target;    // as received
  std::string path;      // decoded
  std::string rawQuery;  // without "?"
  Fields headers;
  std::string body;           // read only when the form-value rule needs it
  bool bodyTooLarge = false;  // a form body past the limit: it contributes nothing
  bool tls = false;
  // Fires when the browser disconnects while the handler runs.
  std::stop_token stop;

  std::string_view header(std::string_view name) const noexcept {
    return fieldValue(headers, name);
  }

  // Empties the request for the next one on the connection, keeping the
  // memory of its texts and fields.
  void reset();

  // The form-value rule: the form is parsed on the first call; the value is
  // the first given for the name, or "".
  std::string_view formValue(std::string_view name);
  const FormValues& form();

 private:
  std::optional<FormValues> form_;
};

// A reply under construction. The body is either owned text or a shared,
// immutable page that is sent without a copy.
struct Reply {
  int status = 200;
  Fields headers;
  std::string body;
  std::shared_ptr<const std::string> sharedBody;

  void setHeader(std::string_view name, std::string_view value);
  std::string_view bodyView() const noexcept {
    return sharedBody ? std::string_view(*sharedBody) : body;
  }
};

// The plain-text error reply: the status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", the message and "\n".
void errorReply(Reply& reply, int status, std::string_view message);

// The redirect reply to `url` with `status`. A relative URL is resolved
// against the request path; non-ASCII bytes of Location are written %xx. A GET
// gets a short text/html body linking the URL, a HEAD the content type only.
void redirectReply(Reply& reply, const Request& request, std::string_view url, int status);

using Handler = std::function<void(Reply&, Request&)>;

}  // namespace morvane::server
