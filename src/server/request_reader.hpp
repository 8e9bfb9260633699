#pragma once

// Reading one request from the bytes of a connection: the header block under
// its limits, the target, then the body by its plan (a form body kept, any
// other skipped up to the drain limit, too large past its limit), and what
// comes of it. A session feeds the reader from its socket; readRequest feeds
// it from memory. Either way the decisions are the reader's.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/http.hpp"
#include "server/limits.hpp"

namespace morvane::server {

// What reading one request from a buffer comes to (see readRequest).
struct RequestRead {
  enum class Outcome {
    complete,        // a whole request: the handler would run
    incomplete,      // the bytes end before the request does
    badRequest,      // answered 400, then the connection closes
    headerTooLarge,  // answered 431, then the connection closes
    dropped,         // the connection closes without an answer (a broken body)
    overloaded,      // answered 503 (the connections hold too much at once), then it closes
  };
  Outcome outcome = Outcome::incomplete;
  std::size_t consumed = 0;  // bytes of the buffer the request took
  bool keepAlive = false;    // for a complete request: whether the connection goes on
};

// Reads one request from the front of `bytes` into `request` through the
// RequestReader below, which the sessions feed from their sockets, under the
// same limits: the header block, the target, then the body (kept for a form
// body, skipped otherwise, too large past its limit). This feeds it from
// memory, for tests and fuzzing.
RequestRead readRequest(std::string_view bytes, Request& request, const ServerLimits& limits = {});

// A request parser that writes straight into a Request the session reuses
// for every request of its connection, so a keep-alive connection settles
// into allocating nothing for the request line and the header fields. (Beast's
// own field container also refuses values past 64 KiB with an exception.)
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& request, std::size_t maxFields)
      : request_(request), maxFields_(maxFields) {}
  unsigned version = 11;
  bool keepBody = false;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int v,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    declaredLength_ = length ? static_cast<std::size_t>(*length) : 0;
  }
  std::size_t on_body_impl(string_view data, error_code&) override {
    if (keepBody) keep(data);
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
    if (keepBody) keep(data);
    return data.size();
  }
  void on_finish_impl(error_code&) override {}

  void keep(string_view data);

  Request& request_;
  std::size_t maxFields_;
  std::size_t fields_ = 0;
  std::size_t declaredLength_ = 0;
  bool transferEncoding_ = false;
  bool headerDone_ = false;
};

// Reads one request into a Request, from bytes fed to it as they come.
class RequestReader {
 public:
  using Outcome = RequestRead::Outcome;

  // Begins the next request of a connection in `request`, emptied for it.
  RequestReader(Request& request, const ServerLimits& limits);

  // Reads what it can of `bytes` (the connection's unread bytes, from the
  // first) and returns how many it took. While outcome() is incomplete, the
  // rest of them and the bytes that come next are fed again.
  std::size_t read(std::string_view bytes);

  // The request would need more bytes at once than the connection holds.
  void overflow();
  // The request would need more bytes than the server's connections may hold together.
  void overloaded();

  Outcome outcome() const noexcept { return outcome_; }
  // Once the header block is read, the body's bytes are under way.
  bool readingBody() const noexcept { return headerRead_ && outcome_ == Outcome::incomplete; }
  // Whether the connection goes on after a complete request.
  bool keepAlive() const noexcept { return keepAlive_; }
  // The HTTP version of the reply: the request's, or 1.1 for a header block
  // that could not be read.
  unsigned version() const noexcept { return headerRead_ ? parser_.version : 11; }

 private:
  void headerRead();
  void fail(const boost::beast::error_code& ec);

  Request& request_;
  const ServerLimits& limits_;
  RequestParser parser_;
  Outcome outcome_ = Outcome::incomplete;
  bool headerRead_ = false;
  bool formBody_ = false;
  bool keepAlive_ = false;
};

// The answer to a request refused while it was read (badRequest: 400,
// headerTooLarge: 431); the connection closes after it.
void refusalReply(Reply& reply, RequestRead::Outcome outcome);

}  // namespace morvane::server
