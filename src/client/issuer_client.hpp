#pragma once

#include <memory>
#include <string>

#include "client/http.hpp"

namespace morvane::client {

// The HTTP client for every call to the issuer: a transport plus the
// client's own redirect handling and error form.
class IssuerClient {
 public:
  explicit IssuerClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  const std::shared_ptr<Transport>& transport() const noexcept { return transport_; }

  // Sends the request through the transport, following redirect replies: 301,
  // 302 and 303 continue as GET without a body (HEAD stays HEAD), 307 and 308
  // keep the method and body; a reply without Location ends the chain; meeting
  // the tenth redirect fails. Credentials are not carried to another host.
  // A redirect from https to http fails ("refusing to follow a redirect from
  // https to http <quoted location>"), and so does one that would take a
  // request carrying a secret to another origin ("refusing to send <secretWhat>
  // to another origin <quoted location>").
  // The request's `timeout` bounds the whole chain: every redirect shares one
  // deadline (the request's own, when it has one).
  // Errors read `Get "<url>": <cause>` with the method in this letter case.
  support::Task<support::Result<Response>> send(Request request) const;

 private:
  std::shared_ptr<Transport> transport_;
};

// A new client over the process's default transport (host roots, proxy from
// the environment).
std::shared_ptr<IssuerClient> defaultClient();

}  // namespace morvane::client
