#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "support/error.hpp"

namespace morvane::server {

// The server's TLS context (TLS 1.2 and later): the certificate (then its
// chain) and the matching private key (PKCS #1, PKCS #8 or SEC 1), all PEM.
// Errors: "open <file>: <cause>", "tls: failed to find any PEM data in
// certificate input", "tls: failed to find any PEM data in key input", "tls:
// private key does not match public key".
support::Result<boost::asio::ssl::context> loadTLSContext(const std::string& certFile,
                                                          const std::string& keyFile);

}  // namespace morvane::server
