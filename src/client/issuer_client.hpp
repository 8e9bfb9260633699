#pragma once

#include <memory>
#include <string>

#include "client/http.hpp"
#include "support/logger.hpp"

namespace morvane::client {

// The HTTP client for every call to the issuer: a transport plus the
// client's own redirect handling and error form.
class IssuerClient {
 public:
  explicit IssuerClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  const std::shared_ptr<Transport>& transport() const noexcept { return transport_; }
  void setTransport(std::shared_ptr<Transport> transport) { transport_ = std::move(transport); }

  // Sends the request through the transport, following redirect replies: 301,
  // 302 and 303 continue as GET without a body (HEAD stays HEAD), 307 and 308
  // keep the method and body; a reply without Location ends the chain; meeting
  // the tenth redirect fails. Credentials are not carried to another host.
  // A redirect from https to http fails ("refusing to follow a redirect from
  // https to http <quoted location>"), and so does one that would take a
  // request carrying the client secret to another origin ("refusing to send
  // the client secret to another origin <quoted location>").
  // Errors read `Get "<url>": <cause>` with the method in this letter case.
  support::Task<support::Result<Response>> send(Request request) const;

 private:
  std::shared_ptr<Transport> transport_;
};

// A new client over the process's default transport (host roots, proxy from
// the environment).
std::shared_ptr<IssuerClient> defaultClient();

// A new client that trusts only the certificates of the PEM file at `path`,
// speaks HTTP/1.1 and keeps idle connections without limit. Errors:
// "failed to read root-ca: <system error naming the path>",
// "no certs found in root CA file <quoted path>".
support::Result<std::shared_ptr<IssuerClient>> httpClientForRootCAs(const std::string& path);

// The certificates of PEM text that a root pool accepts: blocks of type
// CERTIFICATE without headers whose content parses as X.509, each once, in
// order of appearance, as DER.
std::vector<std::string> certificatesFromPEM(std::string_view pem);

// The exchange log: wraps a transport and writes each request before it is
// sent, and each response once it has been read whole, as one log entry each
// in HTTP/1.x wire form. The Authorization value and every client_secret of a
// form-encoded body are masked in the log, and only there.
class debugTransport final : public Transport {
 public:
  explicit debugTransport(std::shared_ptr<Transport> t,
                          support::Logger& logger = support::standardLogger())
      : t(std::move(t)), logger_(logger) {}

  support::Task<support::Result<Response>> roundTrip(const Request& request) override;

  std::shared_ptr<Transport> t;

 private:
  support::Logger& logger_;
};

// The wire forms the exchange log writes, masking included.
support::Result<std::string> dumpRequest(const Request& request);
std::string dumpResponse(const Response& response);

// What the exchange log writes in place of a secret.
inline constexpr std::string_view kMask = "********";

}  // namespace morvane::client
