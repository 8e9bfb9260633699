#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/http.hpp"
#include "support/error.hpp"
#include "support/logger.hpp"

namespace morvane::client {

// The exchange log: wraps a transport and writes each request before it is
// sent, and each response once it has been read whole, as one log entry each
// in HTTP/1.x wire form. The Authorization value and every client_secret,
// client_assertion and token of a form-encoded body are masked in the log, and
// only there.
// (`debugTransport` and its `t` keep their lower-case spelling on purpose.)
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
