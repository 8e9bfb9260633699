#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "client/http.hpp"
#include "server/routes.hpp"
#include "testing/scripted_transport.hpp"

namespace morvane::testing_support {

// What the tests' issuer says about itself in its discovery document.
struct Discovery {
  std::string issuer = "http://127.0.0.1:5556/vesk";
  std::string authorizationEndpoint = "http://127.0.0.1:5556/vesk/auth";
  std::string tokenEndpoint = "http://127.0.0.1:5556/vesk/token";
  std::string jwksURI = "http://127.0.0.1:5556/vesk/keys";
  std::vector<std::string> scopesSupported;  // empty: the member is left out
  std::string userInfoEndpoint;              // empty: the member is left out
  std::string endSessionEndpoint;            // empty: the member is left out
  std::string parEndpoint;         // pushed_authorization_request_endpoint; empty: left out
  std::optional<bool> requirePAR;  // require_pushed_authorization_requests
  std::optional<bool> issParameterSupported;  // authorization_response_iss_parameter_supported
  // token_endpoint_auth_signing_alg_values_supported; empty: left out
  std::vector<std::string> assertionAlgs;
  // dpop_signing_alg_values_supported; empty: left out
  std::vector<std::string> dpopAlgs;
  std::string introspectionEndpoint;  // empty: left out
  std::string revocationEndpoint;     // empty: left out

  // The same endpoints, /auth, /token and /keys, under another issuer URL.
  static Discovery under(const std::string& issuerURL);

  // The document: issuer, the three endpoints, and each member above when set.
  std::string json() const;
};

// An issuer made of a script: it answers the discovery of `discovery` itself
// and hands every other request to `script`. Every request is recorded.
std::shared_ptr<ScriptedTransport> scriptedIssuer(Discovery discovery,
                                                  ScriptedTransport::Script script);

// The flags the tests' application starts with, and the bounds no flag sets.
struct AppFlags {
  std::string clientID = "morvane";
  std::string clientSecret = "s3cret";
  std::string redirectURI = "http://127.0.0.1:5555/callback";
  std::string issuerURL = "http://127.0.0.1:5556/vesk";
  std::chrono::milliseconds issuerBound = std::chrono::seconds(30);
  std::chrono::milliseconds keyFetchBound = oidc::kKeyFetchBound;
  std::chrono::milliseconds callbackBound = std::chrono::seconds(60);
  std::string clientKeyFile;  // --client-key
  std::string clientKeyID;    // --client-key-id
  std::string dpopKeyFile;    // --dpop-key
};

// The application record and its routes, built the way the program builds
// them (buildApp) over `transport`, which must answer the discovery of
// flags.issuerURL. A failed build fails the test. The routes refer to the
// record, so the object stays where it was made.
class BuiltApp {
 public:
  explicit BuiltApp(std::shared_ptr<client::Transport> transport, const AppFlags& flags = {});
  BuiltApp(const BuiltApp&) = delete;
  BuiltApp& operator=(const BuiltApp&) = delete;

  app a;
  server::RouteTable routes;  // "/", "/login" and the callback; a server may take them
};

// The text of a page's code block labelled `label`, its escapes undone;
// nullopt when the page has no such block.
std::optional<std::string> codeBlock(const std::string& page, std::string_view label);

}  // namespace morvane::testing_support
