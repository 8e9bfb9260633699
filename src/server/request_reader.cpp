#include "server/request_reader.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

#include "support/form.hpp"
#include "support/url.hpp"

namespace morvane::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Outcome = RequestRead::Outcome;

// Completes a Request from its target; false when the target is unusable.
bool readTarget(Request& request) {
  std::string_view target = request.target;
  // In origin form "//x" is a path, not an authority: the slashes beyond the
  // first are set aside while the rest parses as a rooted path.
  std::size_t extraSlashes = 0;
  if (target.starts_with("//")) {
    extraSlashes = target.find_first_not_of('/');
    if (extraSlashes == std::string_view::npos) extraSlashes = target.size();
    --extraSlashes;
    target.remove_prefix(extraSlashes);
  }
  auto url = support::parseURL(target);
  if (!url || target.empty() || (target[0] != '/' && url->scheme.empty())) return false;
  if (url->path.empty()) {
    request.path.assign("/");
  } else {
    request.path.assign(extraSlashes, '/').append(url->path);
  }
  request.rawQuery.assign(url->rawQuery);
  return true;
}

bool isFormMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// What to do with a request body: keep it whole for the form-value rule, up to
// the form limit, or skip it up to the drain limit. A declared length past the
// limit is not read at all.
struct BodyPlan {
  bool formBody = false;
  std::size_t limit = 0;
  bool tooLarge = false;
};

BodyPlan planBody(const Request& request, boost::optional<std::uint64_t> length,
                  const ServerLimits& limits) {
  BodyPlan plan;
  const std::string mediaType = support::parseMediaType(request.header("Content-Type")).type;
  plan.formBody =
      isFormMethod(request.method) &&
      (mediaType == "application/x-www-form-urlencoded" || mediaType == "multipart/form-data");
  plan.limit = plan.formBody ? support::kMaxFormBody : limits.drainLimit;
  plan.tooLarge = length && *length > plan.limit;
  return plan;
}

// What comes of a header block that could not be read: 431 past the limit,
// 400 for a malformed one, nothing when the browser left.
Outcome headerFailure(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return Outcome::headerTooLarge;
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return Outcome::badRequest;
  }
  return Outcome::dropped;
}

// A header line that begins with a space or a tab continues the one before
// it (obs-fold). The parser would join them; a proxy in front may not, and
// then the two disagree on what the fields say (Transfer-Encoding above
// all). RFC 9112 section 5.2 lets a server refuse it.
bool hasObsFold(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

}  // namespace

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int v,
                                    error_code&) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  version = static_cast<unsigned>(v);
}

void RequestParser::on_field_impl(http::field field, string_view name, string_view value,
                                  error_code& ec) {
  // A chunked body's trailer fields are not the request's header fields.
  if (headerDone_) return;
  // Each field costs two texts of its own: a header block of tiny fields
  // would cost many times its bytes.
  if (fields_ == maxFields_) {
    ec = http::error::header_limit;
    return;
  }
  if (field == http::field::transfer_encoding) transferEncoding_ = true;
  support::NameValuePairs& fields = request_.headers;
  if (fields_ < fields.size()) {
    fields[fields_].first.assign(name.data(), name.size());
    fields[fields_].second.assign(value.data(), value.size());
  } else {
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  ++fields_;
}

void RequestParser::on_header_impl(error_code& ec) {
  // Beast frames a request whose Transfer-Encoding does not end in "chunked"
  // by its Content-Length, or as bodiless: a front end that goes by the
  // Transfer-Encoding would see other requests in the same bytes. Such a
  // request has no reliable length at all.
  if (transferEncoding_ && !chunked()) {
    ec = http::error::bad_transfer_encoding;
    return;
  }
  headerDone_ = true;
  // Drops the fields a longer earlier request left behind.
  request_.headers.resize(fields_);
}

// The body grows as its bytes come, never past its declared length: a
// length announced but never sent costs nothing, and a body sent whole
// ends in an allocation of its own size. Growing fourfold towards a
// declared length leaves few earlier buffers behind on the way.
void RequestParser::keep(string_view data) {
  std::string& body = request_.body;
  const std::size_t needed = body.size() + data.size();
  if (needed > body.capacity()) {
    const bool declared = declaredLength_ >= needed;
    std::size_t grown = std::max(needed, (declared ? 4 : 2) * body.capacity());
    if (declared) grown = std::min(grown, declaredLength_);
    body.reserve(grown);
  }
  body.append(data.data(), data.size());
}

RequestReader::RequestReader(Request& request, const ServerLimits& limits)
    : request_(request), limits_(limits), parser_(request, limits.maxHeaderFields) {
  request_.reset();
  parser_.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
  parser_.body_limit(boost::none);
}

std::size_t RequestReader::read(std::string_view bytes) {
  std::size_t taken = 0;
  while (outcome_ == Outcome::incomplete && taken < bytes.size()) {
    beast::error_code ec;
    const std::size_t n =
        parser_.put(boost::asio::const_buffer(bytes.data() + taken, bytes.size() - taken), ec);
    taken += n;
    if (ec == http::error::need_more) break;
    if (ec) {
      fail(ec);
    } else if (!headerRead_ && parser_.is_header_done()) {
      // The parser takes the header block in one piece, the one just read.
      if (hasObsFold(bytes.substr(taken - n, n))) {
        fail(http::error::bad_value);
        break;
      }
      headerRead();
    } else if (parser_.is_done()) {
      outcome_ = Outcome::complete;
    } else if (n == 0) {
      break;
    }
  }
  return taken;
}

// The header block is in: the target, whether the connection goes on, and
// the body's plan. A body too large to read ends the connection after the reply.
void RequestReader::headerRead() {
  headerRead_ = true;
  keepAlive_ = parser_.keep_alive();
  if (!readTarget(request_)) {
    outcome_ = Outcome::badRequest;
    keepAlive_ = false;
    return;
  }
  if (parser_.is_done()) {
    outcome_ = Outcome::complete;
    return;
  }
  const BodyPlan plan = planBody(request_, parser_.content_length(), limits_);
  formBody_ = plan.formBody;
  if (plan.tooLarge) {
    request_.bodyTooLarge = formBody_;
    keepAlive_ = false;
    outcome_ = Outcome::complete;
    return;
  }
  parser_.keepBody = formBody_;
  parser_.body_limit(plan.limit);
  parser_.eager(true);
}

void RequestReader::overflow() {
  fail(http::error::buffer_overflow);
}

void RequestReader::overloaded() {
  keepAlive_ = false;
  outcome_ = Outcome::overloaded;
}

void RequestReader::fail(const beast::error_code& ec) {
  keepAlive_ = false;
  if (!headerRead_) {
    outcome_ = headerFailure(ec);
  } else if (ec == http::error::body_limit) {
    // Read up to its limit: the request goes on without it.
    request_.bodyTooLarge = formBody_;
    outcome_ = Outcome::complete;
  } else {
    outcome_ = Outcome::dropped;
  }
}

void refusalReply(Reply& reply, RequestRead::Outcome outcome) {
  if (outcome == Outcome::headerTooLarge) {
    errorReply(reply, 431, "431 Request Header Fields Too Large");
  } else if (outcome == Outcome::overloaded) {
    errorReply(reply, 503, "503 Service Unavailable: the server holds too many requests at once");
  } else {
    errorReply(reply, 400, "400 Bad Request");
  }
}

RequestRead readRequest(std::string_view bytes, Request& request, const ServerLimits& limits) {
  RequestReader reader(request, limits);
  const std::size_t consumed = reader.read(bytes);
  return {.outcome = reader.outcome(), .consumed = consumed, .keepAlive = reader.keepAlive()};
}

}  // namespace morvane::server
