#pragma once

#include <memory>
#include <span>
#include <string>

#include "cli/command.hpp"
#include "client/issuer_client.hpp"
#include "oidc/provider.hpp"
#include "oidc/verifier.hpp"
#include "server/http.hpp"
#include "support/error.hpp"

namespace morvane {

// The application record: one per process, written during start-up only and
// read by every handler afterwards.
struct app {
  std::string clientID;
  std::string clientSecret;
  std::string redirectURI;
  std::shared_ptr<const oidc::TokenVerifier> verifier;
  std::shared_ptr<const oidc::ProviderMetadata> provider;
  bool offlineAsScope = false;
  std::shared_ptr<client::IssuerClient> client;  // absent until start-up chooses one

  // "/" and every path no other route takes: the login page, whatever the
  // method, path, query or body.
  void handleIndex(server::Reply& reply, server::Request& request) const;
};

// The settings that only the start-up routine reads.
struct Settings {
  std::string issuerURL;
  std::string listen;
  std::string rootCAs;
  std::string tlsCert;
  std::string tlsKey;
  bool debug = false;
};

// Builds the morvane command: its flags are bound to a fresh `app` record and
// settings that the command owns, and its run action is the start-up routine.
cli::Command cmd();

// The start-up routine. Refuses positional arguments, checks the redirect URI
// and the listen address, then discovers the issuer and serves. Returns only
// with an error: a start-up failure or the end of serving.
support::Result<void> runStartup(app& a, const Settings& settings,
                                 std::span<const std::string> positional);

}  // namespace morvane
