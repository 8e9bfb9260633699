#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/curl_transport.hpp"
#include "client/issuer_client.hpp"
#include "support/error.hpp"

namespace morvane::client {

// A new transport that trusts only the certificates of the PEM file at
// `path`, speaks HTTP/1.1 and keeps idle connections as the default transport
// does (at most 100, closed after 90 s without an exchange). Errors:
// "failed to read root-ca: <system error naming the path>",
// "no certs found in root CA file <quoted path>".
support::Result<std::shared_ptr<CurlTransport>> rootedTransport(const std::string& path);
// The same, in a client of its own.
support::Result<std::shared_ptr<IssuerClient>> httpClientForRootCAs(const std::string& path);

// The certificates of PEM text that a root pool accepts: blocks of type
// CERTIFICATE without headers whose content parses as X.509, each once, in
// order of appearance, as DER.
std::vector<std::string> certificatesFromPEM(std::string_view pem);

}  // namespace morvane::client
