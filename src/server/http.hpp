#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async.hpp"
#include "support/form.hpp"
#include "support/name_value_pairs.hpp"
#include "support/text.hpp"

namespace morvane::server {

// What a connection keeps of a request's memory for the next one; past it,
// the memory goes back when the request is done.
inline constexpr std::size_t kKeptRequestBytes = 64 << 10;

// One request as a handler sees it.
class Request {
 public:
  std::string method;
  std::string target;    // as received
  std::string path;      // decoded
  std::string rawQuery;  // without "?"
  support::NameValuePairs headers;
  std::string body;           // read only when the form-value rule needs it
  bool bodyTooLarge = false;  // a form body past the limit: it contributes nothing
  bool tls = false;
  // Fires when the browser disconnects while the handler runs.
  std::stop_token stop;

  std::string_view header(std::string_view name) const noexcept {
    return support::fieldValue(headers, name);
  }

  // Empties the request for the next one on the connection. The memory of
  // its texts and fields is kept for the next request, unless it has grown
  // past what an ordinary request needs: then it goes back at once.
  void reset();

  // The form-value rule: the value is the first given for the name, or "".
  // The form is read in place, one name at a time, and a name's value is kept
  // once found, so a large form costs its bytes and no more.
  std::string_view formValue(std::string_view name);
  support::Form form() const noexcept {
    return support::Form{method, header("Content-Type"), body, bodyTooLarge, rawQuery};
  }

  // A handler that goes on to wait (for the issuer) says so once it has read
  // what it needs of the form: the server then lets another large form be
  // read meanwhile. Reading the form later is allowed, only not cheap.
  void doneWithForm() {
    if (formDone_) std::exchange(formDone_, nullptr)();
  }
  void whenDoneWithForm(std::function<void()> f) { formDone_ = std::move(f); }

 private:
  std::function<void()> formDone_;
  // Names looked up and their first values; a deque, so that the values
  // handed out stay where they are.
  std::deque<std::pair<std::string, std::string>> values_;
};

// A reply under construction. The body is either owned text or a shared,
// immutable page that is sent without a copy.
struct Reply {
  int status = 200;
  support::NameValuePairs headers;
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

// The value of the first cookie named `name` in the request's Cookie fields
// (without the quotes around it, if any), or "" when there is none.
std::string_view cookieValue(const Request& request, std::string_view name);

// The attributes of a cookie for the path of `url` (an absolute URL), after
// its value: "; Path=<path>; Max-Age=<maxAge>; HttpOnly; SameSite=Lax", and
// "; Secure" when the URL is https. The path loses ";" and control bytes.
std::string cookieAttributes(std::string_view url, std::string_view maxAge);

// The redirect reply to `url` with `status`. A relative URL is resolved
// against the request path; non-ASCII bytes of Location are written %xx. A GET
// gets a short text/html body linking the URL, a HEAD the content type only.
void redirectReply(Reply& reply, const Request& request, std::string_view url, int status);

// The longest header field value the reply writer takes (it keeps a field's
// length in 16 bits, and its CR LF with it).
inline constexpr std::size_t kMaxReplyFieldBytes = 65533;

// Why `reply` cannot be written as it is, or "" when it can: a status outside
// 100 to 999; a header field whose name is not a token, or whose value holds
// CR, LF or NUL (either would end the field and let the rest read as fields
// of its own); a field named Date, Content-Length or Connection, which the
// writer sets itself; or a name or value past kMaxReplyFieldBytes. The
// message names the field, never its value.
std::string replyFault(const Reply& reply);

// Appends to `out` the status line and header block of `reply`: the reply's
// own fields, each value without the spaces and tabs around it, then
// "Date: <date>", "Content-Length: <bodySize>" and the Connection field that
// `keepAlive` calls for, byte for byte as Beast's writer makes them. The reply
// must be free of faults (replyFault).
void appendReplyHead(std::string& out, const Reply& reply, unsigned version, bool keepAlive,
                     std::string_view date, std::size_t bodySize);

// Why a request made by another site's page is refused, or "" when it is
// served: a POST (any method with `everyMethod`) whose Sec-Fetch-Site is
// neither "same-origin" nor "none" or, from a browser that sends no
// Sec-Fetch-Site, whose Origin is not the scheme (https on a TLS connection,
// http otherwise), host and port that its Host field names ("null" never
// is). A request with neither field (not a browser's) is served.
std::string crossSiteRefusal(const Request& request, bool everyMethod = false);

// A handler that answers at once: on the event loop that read the request,
// or, for a form body past 64 KiB, on one of the threads that take turns at
// large forms, so that reading it holds up no other connection.
using Handler = std::function<void(Reply&, Request&)>;

// A handler that may wait (for the issuer): a coroutine on the connection's
// loop, or for a large form on the large forms' threads as above; it ends on
// the connection's loop either way. The session keeps reading meanwhile; a
// browser that leaves fires the request's stop token.
using AsyncHandler = std::function<support::Task<void>(Reply&, Request&)>;

}  // namespace morvane::server
